"""Read benchmarks: PyZirv against libca driven from C++ (bench/ca_floor.cpp), same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_read.py [--gets N] [--waves M] [--rounds R]

Starts the test IOC (tests/ioc/serve.py, on 127.0.0.1 with free ports), compiles the floor
program with g++ against epicscorelibs, and prints for each measurement the median time per
operation of both over R alternating rounds and the median ratio (PyZirv / floor; 1.0 is the
floor itself):
  - scalar get round trip: CyZirv.get of one double vs ca_get + ca_pend_io;
  - 1,000,000-element double waveform read into NumPy: CyZirv.getArray vs ca_array_get
    into one C++ buffer; once with each result dropped at once, once as a loop that keeps each
    result until the next read replaces it.
"""
import argparse

import floor as bench  # first: sets the Channel Access environment before libca loads


def measure(cz, ioc, exe, rounds, gets, waves):
    """{key: (ours per round, floor per round)} for "scalar_get_s" and "waveform_read_s"."""
    h, big = cz.checkForHandle(ioc.pv("DBL")), cz.checkForHandle(ioc.pv("WF:BIG"))
    assert len(cz.getArray(big)) == 1_000_000

    def loop():
        # As a program's loop reads: each result is kept until the next one replaces it, so the
        # new array's storage cannot be the one just given back.
        a = None
        for _ in range(waves):
            a = cz.getArray(big, art="numpy")
        return a

    def ours():
        return {"scalar_get_s": bench.per_op(gets, lambda: cz.get(h)) if gets else 0.0,
                "waveform_read_s": bench.per_op(waves, lambda: cz.getArray(big)),
                "waveform_loop_s": bench.per_op(1, loop) / max(waves, 1)}
    floors, mine = bench.alternate(rounds, lambda: bench.run_floor(exe, "read", ioc.pv("DBL"), ioc.pv("WF:BIG"),
                                                                   max(gets, 1), waves), ours)
    for f in floors:
        f["waveform_loop_s"] = f["waveform_read_s"]   # the floor's loop reads into its one buffer either way
    keys = ("scalar_get_s", "waveform_read_s", "waveform_loop_s")
    return {k: ([m[k] for m in mine], [f[k] for f in floors]) for k in keys}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gets", type=int, default=2000)
    ap.add_argument("--waves", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    bench.add_cpus_option(ap)
    args = ap.parse_args()
    bench.pin_run(args.cpus)

    with bench.running_ioc() as (ioc, tmp):
        exe = bench.build_floor(tmp)
        import PyZirv
        got = measure(PyZirv.CyZirv(), ioc, exe, args.rounds, args.gets, args.waves)

    table = bench.Table("Reads of one channel")
    table.add("scalar get round trip", *got["scalar_get_s"], "us")
    table.add("1e6-double waveform into NumPy", *got["waveform_read_s"], "ms")
    table.add("1e6-double waveform into NumPy, a = getArray(h, art='numpy') in a loop", *got["waveform_loop_s"], "ms")
    table.print()


if __name__ == "__main__":
    main()
