"""Every benchmark row in one run: PyZirv against libca driven from C++ (bench/ca_floor.cpp),
the same IOC, alternating rounds, medians.

    PYTHONPATH=<build dir> python3 bench/run_all.py [--rounds 5] [--reads 50] [--growth 10,100,1000,5000]

Starts the test IOC with 5,000 extra ao records MANY:0000 ... (ZIRV_IOC_MANY) and compiles the
floor program. Each round measures the floor and PyZirv one after the other, row by row; the table
gives the median of each side and the median of the per-round ratios (PyZirv / floor; 1.0 is the
floor itself). Connecting is measured in a fresh process on both sides (the channel table is the
process's), so every round connects channels nobody has opened yet. Then the growth table: the
batch read of n doubles for each n of --growth.

Rows:
  - batch read of 1,000 doubles: getScalarList(handles, "float") and getScalarArray vs one
    DBR_DOUBLE ca_array_get per channel and one ca_pend_io;
  - the same through getCompoundList, getPVList and a group read (getGroup);
  - connecting 1,000 channels: open(list), and openPrepare + open(list) + openNowAndWait, vs
    ca_create_channel each and one ca_pend_io. open(list) ends with the settling sleep the
    method owes its callers (0.02 s when every channel has connected, 0.2 s when not, as after
    openPrepare); the rows are taken without it;
  - CPU per monitor event, two- and three-parameter callables, while a writer posts events as fast
    as the IOC takes them: process CPU time over events delivered, vs the floor's subscriber;
  - a 1,000,000-double waveform into NumPy (getArray) vs ca_array_get into one C++ buffer.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

MANY = 5000
LIST_SETTLE_S = 0.02      # open(list)'s settling sleep once every channel has connected
PREPARED_SETTLE_S = 0.2   # ... and when they have not (deferred: nothing was sent yet)


def child(argv):
    """`--child <kind> <prefix> <n>`: one connect measurement in this fresh process; prints seconds."""
    kind, prefix, n = argv[0], argv[1], int(argv[2])
    import PyZirv
    cz = PyZirv.CyZirv()
    names = [f"{prefix}:MANY:{i:04d}" for i in range(n)]
    t0 = time.perf_counter()
    if kind == "list":
        handles = cz.open(names)
    else:
        cz.openPrepare()
        handles = cz.open(names)          # sent later: ends with the 0.2 s settle of a list not connected
        cz.openNowAndWait(30.0)
    seconds = time.perf_counter() - t0
    if not all(cz.isConnected(h) for h in handles):
        sys.exit("not all channels connected")
    print(seconds)


def run_child(kind, prefix, n):
    out = subprocess.run([sys.executable, __file__, "--child", kind, prefix, str(n)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout
    return float(out.split()[-1])


def per_call(reads, f):
    f()                                   # warm: first replies, buffers
    t0 = time.perf_counter()
    for _ in range(reads):
        f()
    return (time.perf_counter() - t0) / reads


def monitor_cpu(cz, h, three, exe, pv, warm, window):
    """Process CPU seconds per event delivered to a PyZirv callable while a writer runs."""
    count = [0]

    def two_args(handle, name):
        count[0] += 1

    def three_args(handle, name, data):
        count[0] += 1
    mid = cz.monitorStart(h, three_args if three else two_args)
    writer = subprocess.Popen([exe, "writer", pv, str(warm + window + 0.5)], env=os.environ)
    time.sleep(warm)
    before, cpu0 = count[0], time.process_time()
    time.sleep(window)
    events, cpu = count[0] - before, time.process_time() - cpu0
    writer.wait()
    cz.monitorStop(h, mid)
    return cpu / max(events, 1), events / window


def floor_monitor_cpu(exe, pv, warm, window, bench):
    counter = subprocess.Popen([exe, "counter", pv, str(warm), str(window)], stdout=subprocess.PIPE,
                               text=True, env=os.environ)
    time.sleep(0.3)    # the counter has subscribed
    writer = subprocess.Popen([exe, "writer", pv, str(warm + window + 0.5)], env=os.environ)
    out = counter.communicate()[0]
    writer.wait()
    values = {k: float(v) for k, v in (line.split() for line in out.splitlines())}
    return values["cpu_per_event_s"], values["events_per_s"]


class Row:
    def __init__(self, label, unit="ms", scale=1e3):
        self.label, self.unit, self.scale = label, unit, scale
        self.ours, self.floor, self.extra = [], [], ""

    def add(self, ours, floor):
        self.ours.append(ours)
        self.floor.append(floor)

    def line(self):
        o, f = statistics.median(self.ours), statistics.median(self.floor)
        ratios = [a / b for a, b in zip(self.ours, self.floor)]
        return (f"| {self.label} | {o * self.scale:.3g} {self.unit} | {f * self.scale:.3g} {self.unit} | "
                f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) |{self.extra}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reads", type=int, default=50)
    ap.add_argument("--growth", default="10,100,1000,5000")
    ap.add_argument("--monitor-seconds", type=float, default=2.0)
    args = ap.parse_args()
    growth = [int(x) for x in args.growth.split(",") if x]
    n = 1000
    os.environ["ZIRV_IOC_MANY"] = str(max([MANY, n] + growth))   # the IOC inherits our environment

    import floor as bench  # sets the Channel Access environment before libca loads
    with bench.running_ioc() as (ioc, tmp):
        exe = bench.build_floor(tmp)
        import PyZirv
        cz = PyZirv.CyZirv()
        names = [ioc.pv(f"MANY:{i:04d}") for i in range(max([n] + growth))]
        handles = cz.open(names)
        cz.openNowAndWait(30.0)
        assert all(cz.isConnected(h) for h in handles), "not all channels connected"
        hs = handles[:n]
        assert cz.getScalarList(hs, "float")[0] == [float(i) for i in range(n)]
        cz.groupDefine("BENCH", names[:n])
        gh = cz.groupOpen("BENCH")
        big = cz.checkForHandle(ioc.pv("WF:BIG"))
        dbl = cz.checkForHandle(ioc.pv("DBL"))

        rows = {k: Row(label) for k, label in [
            ("scalarList", "batch read of 1,000 doubles, `getScalarList`"),
            ("scalarArray", "batch read of 1,000 doubles, `getScalarArray`"),
            ("compound", "the same, `getCompoundList`"),
            ("pvList", "the same, `getPVList`"),
            ("group", "the same, group read `getGroup`"),
            ("openList", "connect 1,000 channels, `open(list)` (less its 0.02 s settle)"),
            ("openPrepare", "connect 1,000, `openPrepare` + `open(list)` + `openNowAndWait` (less the 0.2 s settle)"),
            ("wave", "1,000,000-double waveform into NumPy, `getArray`"),
        ]}
        rows["mon2"] = Row("CPU per monitor event, callback(handle, pv)", "us", 1e6)
        rows["mon3"] = Row("CPU per monitor event, callback(handle, pv, pvdata)", "us", 1e6)
        rates = {"floor": [], "mon2": [], "mon3": []}
        for _ in range(args.rounds):
            f = bench.run_floor(exe, "many", ioc.prefix, n, args.reads)
            rows["scalarList"].add(per_call(args.reads, lambda: cz.getScalarList(hs, "float")), f["read_many_s"])
            rows["scalarArray"].add(per_call(args.reads, lambda: cz.getScalarArray(hs, "float")), f["read_many_s"])
            rows["compound"].add(per_call(args.reads, lambda: cz.getCompoundList(hs, "float")), f["read_many_s"])
            rows["pvList"].add(per_call(args.reads, lambda: cz.getPVList(hs)), f["read_many_s"])
            rows["group"].add(per_call(args.reads, lambda: cz.getGroup(gh)), f["read_many_s"])
            rows["openList"].add(run_child("list", ioc.prefix, n) - LIST_SETTLE_S, f["connect_many_s"])
            f2 = bench.run_floor(exe, "many", ioc.prefix, n, 1)
            rows["openPrepare"].add(run_child("prepare", ioc.prefix, n) - PREPARED_SETTLE_S, f2["connect_many_s"])
            w = bench.run_floor(exe, "read", ioc.pv("DBL"), ioc.pv("WF:BIG"), 1, 10)
            rows["wave"].add(per_call(10, lambda: cz.getArray(big)), w["waveform_read_s"])
            warm, window = 0.5, args.monitor_seconds
            fc, fr = floor_monitor_cpu(exe, ioc.pv("DBL"), warm, window, bench)
            c2, r2 = monitor_cpu(cz, dbl, False, exe, ioc.pv("DBL"), warm, window)
            c3, r3 = monitor_cpu(cz, dbl, True, exe, ioc.pv("DBL"), warm, window)
            rows["mon2"].add(c2, fc)
            rows["mon3"].add(c3, fc)
            rates["floor"].append(fr)
            rates["mon2"].append(r2)
            rates["mon3"].append(r3)
        cz.set(dbl, 1.5)   # the record's initial value again
        for k in ("mon2", "mon3"):
            rows[k].extra = (f" {statistics.median(rates[k]):,.0f} events/s (floor "
                             f"{statistics.median(rates['floor']):,.0f})")

        grow = {m: Row(f"{m:,} channels") for m in growth}
        for _ in range(args.rounds):
            for m in growth:
                f = bench.run_floor(exe, "many", ioc.prefix, m, args.reads)
                sub = handles[:m]
                grow[m].add(per_call(args.reads, lambda: cz.getScalarList(sub, "float")), f["read_many_s"])
        cz.groupClose(gh)

    print(f"Medians of {args.rounds} alternating rounds on one IOC; ratio = PyZirv / libca from C++ "
          f"(median of the rounds' ratios, their range in brackets).\n")
    print("| measure | PyZirv | libca floor | ratio |")
    print("|---|---|---|---|")
    for r in rows.values():
        print(r.line())
    print("\nBatch read of n doubles (`getScalarList(handles, \"float\")`) as the list grows:\n")
    print("| channels | PyZirv | libca floor | ratio |")
    print("|---|---|---|---|")
    for r in grow.values():
        print(r.line())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
    else:
        main()
