"""What the benchmarks share: the test IOC, the libca floor program (ca_floor.cpp), alternating
rounds and the printed tables.

Importing this module first sets the Channel Access environment (through tests/conftest.py), so it
must come before PyZirv is imported.
"""
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# NumPy's BLAS starts a thread per CPU at import, and those threads spin now and then although no
# benchmark does linear algebra: their CPU time would be counted to whichever process imported
# NumPy (ours, or a Python floor). One thread, for this process and every one it starts.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(HERE.parent / "tests"))
import conftest  # noqa: E402  (sets the Channel Access environment before libca loads)


@contextlib.contextmanager
def running_ioc(many=0):
    """(ioc, work dir): the test IOC on 127.0.0.1 with free ports, with `many` extra ao records
    MANY:0000 ... (value i), stopped on leaving."""
    if many:
        os.environ["ZIRV_IOC_MANY"] = str(many)   # the IOC process inherits our environment
    with tempfile.TemporaryDirectory() as tmp:
        ioc = conftest.IocProcess(tmp)
        ioc.start()
        try:
            yield ioc, tmp
        finally:
            ioc.stop()


# The CPUs a run keeps to by default, when this machine has them: the IOC, the floor's clients
# and ours then share a fixed small set instead of being spread and moved about by the scheduler
# among the other work of the machine, which steadies both sides' figures.
PIN_CPUS = "4-7"


def add_cpus_option(ap):
    ap.add_argument("--cpus", default=None,
                    help=f'CPUs the whole run keeps to (IOC, floor, PyZirv), e.g. "4-7"; "all" for no '
                         f'pinning; default {PIN_CPUS} when this machine has those CPUs, else all')


def pin_run(text):
    """Keeps this process, and every process and thread it starts from now on, to the CPUs of a
    list such as "4-7" or "0,2,4-5" (None: PIN_CPUS if this process may use them all; "all": no
    pinning). The CPUs kept to, or None."""
    if text == "all":
        return None
    cpus = set()
    for part in (text or PIN_CPUS).split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    if text is None and not cpus <= os.sched_getaffinity(0):
        return None
    for tid in os.listdir("/proc/self/task"):   # threads already running (a library's pool) too
        os.sched_setaffinity(int(tid), cpus)
    return cpus


def build_floor(out_dir):
    """Compiles ca_floor.cpp with g++ against epicscorelibs into out_dir; the program's path."""
    import epicscorelibs.path as p
    inc, lib = p.include_path, p.lib_path
    exe = Path(out_dir) / "ca_floor"
    subprocess.run(["g++", "-O2", "-std=c++17", str(HERE / "ca_floor.cpp"), "-o", str(exe),
                    f"-I{inc}", f"-I{inc}/os/Linux", f"-I{inc}/compiler/gcc",
                    f"-L{lib}", f"-Wl,-rpath,{lib}", "-lca", "-lCom", "-pthread"], check=True)
    return str(exe)


def run_floor(exe, *args):
    """Runs one measuring mode of the floor; its "key value" lines as a dict of floats."""
    out = subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True,
                         env=os.environ).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


@contextlib.contextmanager
def read_client(cmd):
    """A client process that stays with its channels connected and makes blocks of batch reads
    (ca_floor "reads", bench/read_client.py); yields read(k, warm, kind): the seconds of each of
    k reads made now, timed one by one after `warm` that are not. Lines before its "ready" (a
    module's greeting) are passed over."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        for line in p.stdout:
            if line.strip() == "ready":
                break
        else:
            raise AssertionError(f"the channels of {cmd[0]} did not connect")

        def read(k, warm=1, kind=""):
            p.stdin.write(f"{warm} {k} {kind}\n")
            p.stdin.flush()
            key, *took = p.stdout.readline().split()
            assert key == "read_many_s" and len(took) == k, (key, len(took))
            return [float(s) for s in took]
        yield read
    finally:
        p.stdin.close()
        p.wait(timeout=30)


def floor_reads(exe, prefix, n):
    """The floor's client that stays ("reads" mode) with n channels connected (read_client): a
    read's kind "same" makes the requests PyZirv's batch read makes (a DBR_TIME_DOUBLE get with a
    callback per channel), else plain DBR_DOUBLE gets."""
    return read_client([exe, "reads", prefix, str(n)])


def per_op(n, f):
    """Seconds per call of f over n calls, after one call that warms up (connection, first reply,
    buffers)."""
    f()
    t0 = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - t0) / n


def each_op(n, f, warm=1):
    """The seconds of each of n calls of f, timed one by one, after `warm` calls that are not
    (connection, first reply, buffers, caches after another process ran)."""
    for _ in range(warm):
        f()
    clock, took = time.perf_counter, []
    for _ in range(n):
        t0 = clock()
        f()
        took.append(clock() - t0)
    return took


def typical(took):
    """One block's figure from the times of its operations: their median, so that the few the
    machine stalls (a descheduling, another process's burst) do not move it. Ours and the
    floor's blocks are summed up by this alike."""
    return statistics.median(took)


def alternate(rounds, *measures):
    """Calls the measures in turn, `rounds` times over (the floor and PyZirv take turns, so a change
    of load on the machine falls on both); the results of each measure as one list."""
    results = [[] for _ in measures]
    for _ in range(rounds):
        for out, measure in zip(results, measures):
            out.append(measure())
    return results


class Table:
    """Rows of PyZirv against the floor, printed as a Markdown table: the medians of both and the
    median of the ratios of the pairs (rounds, or paired blocks), the middle half of those ratios
    in brackets (from the first quartile to the third)."""

    def __init__(self, title, first="measure", floor="libca C++"):
        self.title, self.first, self.floor, self.rows = title, first, floor, []

    def add(self, label, ours, floor, unit, target=""):
        """ours and floor: one value per pair, paired by index; unit "ms" or "us" (seconds in), or "B"
        (bytes in)."""
        ratios = [o / f for o, f in zip(ours, floor)]
        low, mid, high = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
        scale = {"ms": 1e3, "us": 1e6, "B": 1}[unit]
        shown = "{:,.0f} B" if unit == "B" else "{:.3g} " + unit
        self.rows.append([label, shown.format(statistics.median(ours) * scale),
                          shown.format(statistics.median(floor) * scale),
                          f"{mid:.2f} ({low:.2f}-{high:.2f})", target])

    def print(self):
        print(f"\n{self.title}\n")
        print(f"| {self.first} | PyZirv | {self.floor} | ratio | target |")
        print("|---|---|---|---|---|")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")


def print_header():
    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")


def print_row(label, ours_s, floor_s):
    """One line: seconds per operation of both, in microseconds, and their ratio."""
    print(f"{label:<34}{ours_s * 1e6:>11.1f} us{floor_s * 1e6:>11.1f} us{ours_s / floor_s:>8.2f}")
