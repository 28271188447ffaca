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
import time

import floor as bench  # first: sets the Channel Access environment before libca loads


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

    with bench.running_ioc() as (ioc, tmp):
        floor = bench.run_floor(bench.build_floor(tmp), "read", ioc.pv("DBL"), ioc.pv("WF:BIG"),
                                args.gets, args.waves)

        import PyZirv
        cz = PyZirv.CyZirv()
        h, big = cz.checkForHandle(ioc.pv("DBL")), cz.checkForHandle(ioc.pv("WF:BIG"))
        ours = {
            "scalar_get_s": per_op(args.gets, lambda: cz.get(h)),
            "waveform_read_s": per_op(args.waves, lambda: cz.getArray(big)),
        }
        assert len(cz.getArray(big)) == 1_000_000

    bench.print_header()
    for key, label in (("scalar_get_s", "scalar get round trip"),
                       ("waveform_read_s", "1e6-double waveform into NumPy")):
        bench.print_row(label, ours[key], floor[key])


if __name__ == "__main__":
    main()
