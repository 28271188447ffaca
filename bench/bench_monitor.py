"""Monitor benchmark: CPU time per monitor event delivered to a Python callback, PyZirv against libca
driven from C++ (bench/ca_floor.cpp), side by side in one run.

    PYTHONPATH=<build dir> python3 bench/bench_monitor.py [--rate EVENTS_PER_S] [--seconds T] [--rounds R]

Starts the test IOC (tests/ioc/serve.py, on 127.0.0.1 with free ports; the plain ao record
MANY:0000 is the one written), and compiles the floor program. While a writer process (the
floor's "writer" mode) puts to the record at the given rate (100,000 a second by default; every
put changes the value, so every put posts an event), one subscriber at a time counts the events
of that record over a fixed window: the C++ counter (the floor's "counter" mode, whose callback
only counts), then PyZirv monitors with a two-parameter callable (handle, pv) and with a
three-parameter one (handle, pv, pvdata). Each reports the CPU time of its whole process over the
window divided by the events of the window. R alternating rounds; the medians, the median ratio,
and the events per second each subscriber heard are printed.
"""
import argparse
import statistics
import subprocess
import time

import floor as bench  # first: sets the Channel Access environment before libca loads

RATE = 100_000
RECORD = "MANY:0000"
KINDS = [("two", "callback(handle, pv)"), ("three", "callback(handle, pv, pvdata)")]


def writing(exe, pv, seconds, rate):
    """A writer process putting to pv for `seconds`."""
    return subprocess.Popen([exe, "writer", pv, str(seconds), str(rate)])


def floor_cpu(exe, pv, warm, window, rate):
    """(events per second, CPU seconds per event) of the C++ counter while a writer runs."""
    counter = subprocess.Popen([exe, "counter", pv, str(warm), str(window)], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)    # the counter has subscribed
    writer = writing(exe, pv, warm + window + 0.5, rate)
    out = counter.communicate()[0]
    writer.wait()
    got = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
    return got["events_per_s"], got["cpu_per_event_s"]


def pyzirv_cpu(cz, h, kind, exe, pv, warm, window, rate):
    """(events per second, CPU seconds per event) of this process with a PyZirv monitor."""
    count = [0]

    def two(handle, name):
        count[0] += 1

    def three(handle, name, data):
        count[0] += 1
    mid = cz.monitorStart(h, two if kind == "two" else three)
    writer = writing(exe, pv, warm + window + 0.5, rate)
    time.sleep(warm)
    n0, cpu0 = count[0], time.process_time()
    time.sleep(window)
    n, cpu = count[0] - n0, time.process_time() - cpu0
    writer.wait()
    cz.monitorStop(h, mid)
    return n / window, cpu / n


def measure(cz, ioc, exe, rounds, warm=0.5, window=2.0, rate=RATE):
    """{kind: (ours per round, floor per round)} of CPU seconds per event, and the median events
    per second heard by "floor" and by each kind."""
    pv = ioc.pv(RECORD)
    h = cz.checkForHandle(pv)
    floors, *ours = bench.alternate(rounds, lambda: floor_cpu(exe, pv, warm, window, rate),
                                    *[lambda k=k: pyzirv_cpu(cz, h, k, exe, pv, warm, window, rate) for k, _ in KINDS])
    cpu = {k: ([c for _, c in mine], [c for _, c in floors]) for (k, _), mine in zip(KINDS, ours)}
    cz.set(h, 0.0)   # the record's initial value again
    heard = {"floor": statistics.median(e for e, _ in floors)}
    heard.update({k: statistics.median(e for e, _ in mine) for (k, _), mine in zip(KINDS, ours)})
    return cpu, heard


def add_rows(table, cpu, targets=None):
    targets = targets or {}
    for kind, label in KINDS:
        table.add(f"CPU per monitor event, {label}", *cpu[kind], "us", targets.get(kind, ""))


def print_heard(heard, rate):
    labels = {"floor": "libca C++", **dict(KINDS)}
    print(f"\nmonitor events heard per second (writer at {rate:,.0f}/s): "
          + ", ".join(f"{labels[k]} {v:,.0f}" for k, v in heard.items()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=float, default=RATE)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=5)
    bench.add_cpus_option(ap)
    args = ap.parse_args()
    bench.pin_run(args.cpus)

    with bench.running_ioc(many=1) as (ioc, tmp):
        exe = bench.build_floor(tmp)
        import PyZirv
        cpu, heard = measure(PyZirv.CyZirv(), ioc, exe, args.rounds, window=args.seconds, rate=args.rate)

    table = bench.Table("Monitor events")
    add_rows(table, cpu)
    table.print()
    print_heard(heard, args.rate)


if __name__ == "__main__":
    main()
