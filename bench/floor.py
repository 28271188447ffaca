"""What the benchmarks share: the test IOC, the libca floor program (ca_floor.cpp) and the table rows.

Importing this module first sets the Channel Access environment (through tests/conftest.py), so it
must come before PyZirv is imported.
"""
import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import conftest  # noqa: E402  (sets the Channel Access environment before libca loads)


@contextlib.contextmanager
def running_ioc():
    """(ioc, work dir): the test IOC on 127.0.0.1 with free ports, stopped on leaving."""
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


def print_header():
    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")


def print_row(label, ours_s, floor_s):
    """One line: seconds per operation of both, in microseconds, and their ratio."""
    print(f"{label:<34}{ours_s * 1e6:>11.1f} us{floor_s * 1e6:>11.1f} us{ours_s / floor_s:>8.2f}")
