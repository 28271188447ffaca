"""Every benchmark row of the multi-channel road in one run, each as a ratio against libca driven from
C++ (bench/ca_floor.cpp) on the same IOC, in alternating rounds.

    PYTHONPATH=<build dir> python3 bench/run_all.py [--rounds R]

Starts one test IOC with 5,000 extra ao records, compiles the floor program once, and measures
with the code of bench_many.py (connects and batch reads), bench_monitor.py (CPU per monitor
event) and bench_read.py (the 1,000,000-double waveform). Prints two Markdown tables: every row
against its target, and the growth of the batch read and the connect from 10 to 5,000 channels.
Each figure is the median over R rounds (default 5); a ratio is the median of the rounds' ratios,
their spread in brackets.
"""
import argparse

import floor as bench  # first: sets the Channel Access environment before libca loads
import bench_many
import bench_monitor
import bench_read

SIZES = (10, 100, 1000, 5000)
TARGETS = {
    "getScalarList": "<= 1.3", "getScalarArray": "<= 1.3", "getCompoundList": "<= 1.5", "getPVList": "<= 1.5",
    "group read (getGroup)": "<= 1.5", "open(list)": "<= 1.2",
    "openPrepare + open + openNowAndWait": "<= 1.3", "two": "<= 3", "three": "<= 5",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    with bench.running_ioc(many=max(SIZES)) as (ioc, tmp):
        exe = bench.build_floor(tmp)
        import PyZirv
        cz = PyZirv.CyZirv()
        # The monitor first: no other channel of this client is open yet.
        cpu, heard = bench_monitor.measure(cz, ioc, exe, args.rounds)
        many = bench_many.measure(cz, ioc, exe, args.rounds, SIZES)
        wave = bench_read.measure(cz, ioc, exe, args.rounds, gets=0, waves=10)["waveform_read_s"]

    table = bench.Table(f"PyZirv against libca from C++, medians of {args.rounds} alternating rounds")
    bench_many.add_rows(table, many, bench_many.DETAIL, TARGETS)
    bench_monitor.add_rows(table, cpu, TARGETS)
    table.add("1,000,000-double waveform into NumPy", *wave, "ms", "<= 1.1")
    table.print()
    bench_monitor.print_heard(heard, bench_monitor.RATE)

    growth = bench.Table("Growth with the channel count")
    bench_many.add_growth(growth, many, SIZES)
    growth.print()


if __name__ == "__main__":
    main()
