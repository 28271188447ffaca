"""Read benchmarks: PyZirv against libca driven from C++ (bench/ca_floor.cpp), same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_read.py [--gets N] [--waves M]

Starts the test IOC (tests/ioc/serve.py, on 127.0.0.1 with free ports), compiles the floor
program with g++ against epicscorelibs, and prints for each measurement the time per
operation of both and their ratio (PyZirv / floor; 1.0 is the floor itself):
  - scalar get round trip: CyZirv.get of one double vs ca_get + ca_pend_io;
  - 1,000,000-element double waveform read into NumPy: CyZirv.getArray vs ca_array_get
    into one C++ buffer.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import conftest  # noqa: E402  (sets the Channel Access environment before libca loads)


def build_floor(out_dir):
    import epicscorelibs.path as p
    inc, lib = p.include_path, p.lib_path
    exe = Path(out_dir) / "ca_floor"
    subprocess.run(["g++", "-O2", "-std=c++17", str(HERE / "ca_floor.cpp"), "-o", str(exe),
                    f"-I{inc}", f"-I{inc}/os/Linux", f"-I{inc}/compiler/gcc",
                    f"-L{lib}", f"-Wl,-rpath,{lib}", "-lca", "-lCom"], check=True)
    return exe


def per_op(n, f):
    f()                                   # warm: connection, first reply, buffers
    t0 = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - t0) / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gets", type=int, default=2000)
    ap.add_argument("--waves", type=int, default=20)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        ioc = conftest.IocProcess(tmp)
        ioc.start()
        try:
            floor_exe = build_floor(tmp)
            out = subprocess.run([str(floor_exe), ioc.pv("DBL"), ioc.pv("WF:BIG"), str(args.gets),
                                  str(args.waves)], check=True, capture_output=True, text=True,
                                 env=os.environ).stdout
            floor = {k: float(v) for k, v in (line.split() for line in out.splitlines())}

            import PyZirv
            cz = PyZirv.CyZirv()
            h, big = cz.checkForHandle(ioc.pv("DBL")), cz.checkForHandle(ioc.pv("WF:BIG"))
            ours = {
                "scalar_get_s": per_op(args.gets, lambda: cz.get(h)),
                "waveform_read_s": per_op(args.waves, lambda: cz.getArray(big)),
            }
            assert len(cz.getArray(big)) == 1_000_000
        finally:
            ioc.stop()

    print(f"{'measurement':<34}{'PyZirv':>14}{'libca C++':>14}{'ratio':>8}")
    for key, label in (("scalar_get_s", "scalar get round trip"),
                       ("waveform_read_s", "1e6-double waveform into NumPy")):
        print(f"{label:<34}{ours[key] * 1e6:>11.1f} us{floor[key] * 1e6:>11.1f} us"
              f"{ours[key] / floor[key]:>8.2f}")


if __name__ == "__main__":
    main()
