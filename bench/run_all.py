"""Every benchmark row of the multi-channel road in one run, each as a ratio against libca driven from
C++ (bench/ca_floor.cpp) on the same IOC, in alternating rounds.

    PYTHONPATH=<build dir> python3 bench/run_all.py [--rounds R] [--cpus 4-7|all]

Starts one test IOC with 20,000 extra ao records, compiles the floor program once, and measures
with the code of bench_many.py (connects and batch reads up to 5,000 channels, batch reads alone at
10,000 and 20,000: measure_reads; connects on a live
circuit at 1,000, 10,000 and 20,000 channels, the fresh one at 10,000 and the RSS per open, read
channel: measure_live), bench_monitor.py (CPU per monitor event), bench_read.py (the
1,000,000-double waveform) and bench_bs.py (BS image channels, against a Python floor: pyzmq +
numpy.frombuffer + tolist). Prints three Markdown tables: every row against its target, the BS
reads, and the growth of the batch read (10 to 20,000 channels) and the connect (10 to 5,000).
Each figure is the median over the pairs of R rounds (default 5): one pair a round for the
monitor and the waveform, two for the connects, five pairs of batch-read blocks (how a block is timed
and summed up: bench_many.py). A ratio is the median of the pairs' ratios, the middle half of them
(first to third quartile) in brackets.

The whole run (the IOC, every floor and PyZirv process and thread) keeps to CPUs 4-7 when the
machine has them (floor.PIN_CPUS; --cpus gives others, "all" none): on a shared machine the
scheduler otherwise spreads and moves the clients and the server among the other work, and the
blocks of one batch read then spread about twice as wide. OPENBLAS_NUM_THREADS is 1 unless set, so
that NumPy's thread pool does not spin on those CPUs.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's pool would spin on the pinned CPUs
import floor as bench  # noqa: E402  # first: sets the Channel Access environment before libca loads
import bench_bs  # noqa: E402
import bench_many  # noqa: E402
import bench_monitor  # noqa: E402
import bench_read  # noqa: E402

SIZES = (10, 100, 1000, 5000)
READ_SIZES = (10_000, 20_000)   # batch reads alone (bench_many.measure_reads), for the growth table
TARGETS = {
    "getScalarList": "<= 1.3", "getScalarArray": "<= 1.3", "getCompoundList": "<= 1.5", "getPVList": "<= 1.5",
    "group read (getGroup)": "<= 1.5", "open(list)": "<= 1.2",
    "openPrepare + open + openNowAndWait": "<= 1.3", "two": "<= 2", "three": "<= 3",
    bench_many.LIVE: "<= 1.2", "open(list) fresh": "<= 1.1", bench_many.RSS: "<= 1,000 B",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    bench.add_cpus_option(ap)
    args = ap.parse_args()
    cpus = bench.pin_run(args.cpus)

    with bench.running_ioc(many=max(SIZES + bench_many.LIVE_SIZES)) as (ioc, tmp):
        exe = bench.build_floor(tmp)
        import PyZirv
        cz = PyZirv.CyZirv()
        # The monitor first: no other channel of this client is open yet.
        cpu, heard = bench_monitor.measure(cz, ioc, exe, args.rounds)
        many = bench_many.measure(ioc, exe, args.rounds, SIZES)
        many.update(bench_many.measure_reads(ioc, exe, args.rounds, READ_SIZES))
        reads = bench_read.measure(cz, ioc, exe, args.rounds, gets=0, waves=10)
        live = bench_many.measure_live(ioc, exe, args.rounds)

    bs = bench_bs.measure(args.rounds, reads=5)   # no IOC: a publisher of its own

    on = f", on CPUs {args.cpus or bench.PIN_CPUS}" if cpus else ""
    table = bench.Table(f"PyZirv against libca from C++, medians of {args.rounds} alternating rounds{on}")
    bench_many.add_rows(table, many, bench_many.DETAIL, TARGETS)
    bench_monitor.add_rows(table, cpu, TARGETS)
    table.add("1,000,000-double waveform into NumPy", *reads["waveform_read_s"], "ms", "<= 1.1")
    table.add("the same, a = getArray(h, art='numpy') in a loop", *reads["waveform_loop_s"], "ms", "<= 1.1")
    bench_many.add_live_rows(table, live, TARGETS)
    table.print()
    bench_monitor.print_heard(heard, bench_monitor.RATE)

    streams = bench.Table(f"BS stream reads against pyzmq + numpy.frombuffer + tolist (bench_bs.py), medians of "
                          f"{args.rounds} alternating rounds{on}", floor=bench_bs.FLOOR)
    bench_bs.add_rows(streams, bs)
    streams.print()

    growth = bench.Table("Growth with the channel count")
    bench_many.add_growth(growth, many, SIZES, READ_SIZES)
    growth.print()


if __name__ == "__main__":
    main()
