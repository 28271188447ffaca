"""Many-channel benchmarks: PyZirv against libca driven from C++ (bench/ca_floor.cpp), same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_many.py [--channels N] [--reads M]

Starts the test IOC with N extra ao records MANY:0000 ... (ZIRV_IOC_MANY), compiles the floor
program and prints the time of both and their ratio (PyZirv / floor; 1.0 is the floor itself):
  - connecting N channels: CyZirv.open(list) + openNowAndWait until all are connected vs
    ca_create_channel each + one ca_pend_io (measured once: a fresh client per measurement);
  - bulk read of N doubles: CyZirv.getScalarList(handles, "float") vs ca_array_get each + one
    ca_pend_io, averaged over M reads.
"""
import argparse
import os
import time

import floor as bench  # first: sets the Channel Access environment before libca loads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, default=1000)
    ap.add_argument("--reads", type=int, default=200)
    args = ap.parse_args()
    n = args.channels
    os.environ["ZIRV_IOC_MANY"] = str(n)   # the IOC process inherits our environment

    with bench.running_ioc() as (ioc, tmp):
        floor = bench.run_floor(bench.build_floor(tmp), "many", ioc.prefix, n, args.reads)

        import PyZirv
        cz = PyZirv.CyZirv()
        names = [ioc.pv(f"MANY:{i:04d}") for i in range(n)]
        t0 = time.perf_counter()
        handles = cz.open(names)
        cz.openNowAndWait(30.0)
        connect_s = time.perf_counter() - t0
        assert all(cz.isConnected(h) for h in handles), "not all channels connected"

        values, status, _ = cz.getScalarList(handles, "float")   # warm: first replies, buffers
        assert status == 1 and values == [float(i) for i in range(n)], (status, values[:5])
        t0 = time.perf_counter()
        for _ in range(args.reads):
            cz.getScalarList(handles, "float")
        read_s = (time.perf_counter() - t0) / args.reads

    bench.print_header()
    bench.print_row(f"connect {n} channels", connect_s, floor["connect_many_s"])
    bench.print_row(f"bulk read of {n} doubles", read_s, floor["read_many_s"])


if __name__ == "__main__":
    main()
