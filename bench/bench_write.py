"""Write benchmark: CyZirv.set of one double against libca driven from C++, same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_write.py [--puts N]

Starts the test IOC (tests/ioc/serve.py, 127.0.0.1, free ports), compiles the floor program
(bench/ca_floor.cpp, mode "write") with g++ against epicscorelibs, and prints the time per scalar
write round trip of both and their ratio (PyZirv / floor; 1.0 is the floor itself). CyZirv.set
sends under the facade's default put policy: a put with completion callback, flushed at once, not
waited for. The floor does the same per put (ca_array_put_callback of one DBR_DOUBLE, then
ca_flush_io); for scale it also prints the time of a put that waits for its completion. Both sides
end with every put completed before the clock stops. The values alternate so that every put
processes the record.
"""
import argparse
import time

import floor as bench  # first: sets the Channel Access environment before libca loads


def per_put(n, put, settle):
    put(0.5)                              # warm: connection, buffers
    settle()
    t0 = time.perf_counter()
    for i in range(n):
        put(1.25 if i & 1 else 2.5)
    settle()                              # every put has completed: a get follows them on the circuit
    return (time.perf_counter() - t0) / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--puts", type=int, default=2000)
    args = ap.parse_args()

    with bench.running_ioc() as (ioc, tmp):
        floor = bench.run_floor(bench.build_floor(tmp), "write", ioc.pv("SP"), args.puts)

        import PyZirv
        cz = PyZirv.CyZirv()
        h = cz.checkForHandle(ioc.pv("SP"))
        ours = per_put(args.puts, lambda v: cz.set(h, v), lambda: cz.get(h))
        assert cz.set(h, 3.0) == 1 and cz.get(h) == 3.0

    bench.print_header()
    bench.print_row("scalar set (sent, not waited for)", ours, floor["scalar_put_s"])
    print(f"{'(libca put waiting for completion)':<34}{'':>14}{floor['scalar_put_completed_s'] * 1e6:>11.1f} us")


if __name__ == "__main__":
    main()
