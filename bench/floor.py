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
def floor_reads(exe, prefix, n):
    """A floor client that stays ("reads" mode) with n channels connected; yields read(k), the
    seconds per batch read over k reads made now."""
    p = subprocess.Popen([exe, "reads", prefix, str(n)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True, env=os.environ)
    try:
        assert p.stdout.readline().strip() == "ready", "the floor's channels did not connect"

        def read(k):
            p.stdin.write(f"{k}\n")
            p.stdin.flush()
            key, value = p.stdout.readline().split()
            return float(value)
        yield read
    finally:
        p.stdin.close()
        p.wait(timeout=30)


def per_op(n, f):
    """Seconds per call of f over n calls, after one call that warms up (connection, first reply,
    buffers)."""
    f()
    t0 = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - t0) / n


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
    median of the ratios of the rounds (the spread of those ratios in brackets)."""

    def __init__(self, title, first="measure"):
        self.title, self.first, self.rows = title, first, []

    def add(self, label, ours, floor, unit, target=""):
        """ours and floor: one value per round, paired by round; unit "ms" or "us" (seconds in)."""
        ratios = sorted(o / f for o, f in zip(ours, floor))
        scale = {"ms": 1e3, "us": 1e6}[unit]
        self.rows.append([label, f"{statistics.median(ours) * scale:.3g} {unit}",
                          f"{statistics.median(floor) * scale:.3g} {unit}",
                          f"{statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})", target])

    def print(self):
        print(f"\n{self.title}\n")
        print(f"| {self.first} | PyZirv | libca C++ | ratio | target |")
        print("|---|---|---|---|---|")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")


def print_header():
    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")


def print_row(label, ours_s, floor_s):
    """One line: seconds per operation of both, in microseconds, and their ratio."""
    print(f"{label:<34}{ours_s * 1e6:>11.1f} us{floor_s * 1e6:>11.1f} us{ours_s / floor_s:>8.2f}")
