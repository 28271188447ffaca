"""Many-channel benchmarks: PyZirv against libca driven from C++ (bench/ca_floor.cpp), same IOC, same run.

    PYTHONPATH=<build dir> python3 bench/bench_many.py [--channels N ...] [--rounds R] [--cpus 4-7|all]

Starts the test IOC with extra ao records MANY:0000 ... (ZIRV_IOC_MANY), compiles the floor
program and prints, over R alternating rounds, the median time of both and the median ratio
(PyZirv / floor; 1.0 is the floor itself), for each channel count N (default 1000):
  - connecting N channels from a fresh client (a process of its own, bench/connect_once.py):
    CyZirv.open(list), and openPrepare + open(list) + openNowAndWait, vs ca_create_channel each
    + one ca_pend_io; open(list) shown without the settling sleep it owes its callers (0.02 s once
    every channel has connected);
  - a batch read of N doubles: getScalarList, and for 1,000 channels also getScalarArray,
    getCompoundList, getPVList and getGroup of a group of the N channels, vs ca_array_get each +
    one ca_pend_io. Both sides read from a client of their own that connects for its blocks of a
    pair and exits after them (ca_floor "reads", bench/read_client.py), so that each reads as the
    server's one client from channels it has just connected (see measure_reads); the floor's
    blocks come first, 5 pairs of blocks a round. Both sides' blocks are made and
    summed up alike: 5 reads that warm up (caches, wake-ups after the other client ran), then a
    number of reads that shrinks as N grows (200 up to 250 channels, 50 for 1,000, 20 for 5,000),
    each timed on its own; the block's figure is the median of those, so that the reads the
    machine stalls (a descheduling, another process's burst) do not move it. A ratio is that of
    the two blocks of a pair, and the row shows the median of the pairs' ratios.
The first batch read (getScalarList) is also set against a third block, of the floor client making
the requests PyZirv makes (a DBR_TIME_DOUBLE get with a callback each, the record copied under a
lock): the same work asked of the server and of libca, so that what is left is PyZirv's own.
A connect has no such block: each is one fresh process on either side, so its rows pair each of
ours with the floor's connect just before, 2 pairs a round.
With --live: connecting 1,000, 10,000 and 20,000 channels (or --channels) with open(list) while a
circuit to the server is up (each side a fresh process that first opens and reads <prefix>:DBL,
connect_once.py live against ca_floor live), the RSS per open, read channel of the same processes,
and the fresh-process connect of 10,000 beside them; one pair a round, the floor first.
With --reads: only the getScalarList blocks (against both floors) at --channels, e.g. 10,000 and
20,000, without the connects.
OPENBLAS_NUM_THREADS is 1 unless set: NumPy's thread pool would otherwise spin on the pinned CPUs.
"""
import argparse
import math
import os
import subprocess
import sys
import time
from collections import defaultdict

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's pool would spin on the pinned CPUs
import floor as bench  # noqa: E402  first: sets the Channel Access environment before libca loads
from read_client import DETAIL, READS  # noqa: E402

QUIET_S = 0.5   # after the connecting clients exit, before our reads
READ_BLOCKS = 5     # pairs of read blocks per round
WARM_READS = 5      # untimed reads at the start of every block, both sides
CONNECT_PAIRS = 2   # pairs of connects per round
# (label, connect_once mode, the settling sleep taken off). open(list) ends with a sleep it owes
# its callers (0.02 s once every channel has connected): its row is shown without it. After
# openPrepare that sleep is 0.2 s, but libca connects the channels meanwhile, so that row is shown
# whole.
CONNECTS = [("open(list)", "list", 0.02), ("openPrepare + open + openNowAndWait", "prepare", 0.0)]
SAME = "same requests"  # the key of getScalarList set against the floor making PyZirv's requests


def reads_for(n):
    """Timed reads in a block of n channels."""
    return max(20, min(200, 50_000 // n))


def connect_once(mode, prefix, n):
    """Seconds a fresh PyZirv process takes to connect n channels (connect_once.py)."""
    out = subprocess.run([sys.executable, str(bench.HERE / "connect_once.py"), mode, prefix, str(n)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    seconds = float(out.split()[-1])
    assert not math.isnan(seconds), f"not all {n} channels connected ({mode})"
    return seconds


def live_once(prefix, n):
    """(seconds, RSS bytes per channel) of a PyZirv process that opens n channels with open(list)
    on a live circuit (connect_once.py live)."""
    out = subprocess.run([sys.executable, str(bench.HERE / "connect_once.py"), "live", prefix, str(n)],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    got = {k: float(v) for k, *v in (line.split() for line in out.splitlines())
           if k in ("connect_live_s", "rss_per_channel_b") for v in v}
    assert not math.isnan(got["connect_live_s"]), f"not all {n} channels connected (live)"
    return got["connect_live_s"], got["rss_per_channel_b"]


LIVE_SIZES = (1000, 10_000, 20_000)   # the channel counts of the live-circuit rows
LIVE_FRESH = 10_000                   # ... and the one whose fresh-process connect is set beside them
LIVE = "open(list) on a live circuit"
RSS = "RSS per open, read channel"


def measure_live(ioc, exe, rounds, sizes=LIVE_SIZES):
    """{(label, n): (ours per pair, floor per pair)} for connecting n channels with open(list) while a
    circuit to their server is up (each side a fresh process that first opens and reads one other
    channel of the server), RSS bytes per channel of the same processes, and, for LIVE_FRESH, the
    connect from a fresh process with no circuit up. A pair a round, the floor first."""
    got = defaultdict(lambda: ([], []))
    circuit = ioc.pv("DBL")
    for _ in range(rounds):
        for n in sizes:
            floor = bench.run_floor(exe, "live", ioc.prefix, n, circuit)
            seconds, rss = live_once(ioc.prefix, n)
            got[LIVE, n][0].append(seconds)
            got[LIVE, n][1].append(floor["connect_live_s"])
            got[RSS, n][0].append(rss)
            got[RSS, n][1].append(floor["rss_per_channel_b"])
            if n == LIVE_FRESH:
                fresh = bench.run_floor(exe, "many", ioc.prefix, n, 1)
                got[CONNECTS[0][0], n][0].append(connect_once(CONNECTS[0][1], ioc.prefix, n))
                got[CONNECTS[0][0], n][1].append(fresh["connect_many_s"])
    return got


def add_live_rows(table, got, targets=None):
    """The live-circuit connect rows (less the settle), the fresh one beside them, and the RSS rows."""
    targets = targets or {}
    label, _, settle = CONNECTS[0]
    for key, n in sorted(got):
        if key == LIVE:
            table.add(f"connect {n:,} channels: {LIVE}, less its {settle:g} s settle", *less(got[key, n], settle),
                      "ms", targets.get(LIVE, ""))
        elif key == label:
            table.add(f"connect {n:,} channels: {label} from a fresh process, less its {settle:g} s settle",
                      *less(got[key, n], settle), "ms", targets.get(f"{label} fresh", ""))
    for key, n in sorted(got):
        if key == RSS:
            table.add(f"{RSS}, {n:,} channels", *got[key, n], "B", targets.get(RSS, ""))


def measure(ioc, exe, rounds, sizes):
    """{(label, n): (ours per pair, floor per pair)} for the connects and the batch reads."""
    got = defaultdict(lambda: ([], []))
    # Connects: a fresh client each, the floor's and ours in turn.
    for _ in range(rounds * CONNECT_PAIRS):
        for n in sizes:
            floor = bench.run_floor(exe, "many", ioc.prefix, n, 1)
            for label, mode, _ in CONNECTS[:2 if n == DETAIL else 1]:
                got[label, n][0].append(connect_once(mode, ioc.prefix, n))
                got[label, n][1].append(floor["connect_many_s"])
    # A client that has just exited leaves the server dropping its channels for a while.
    time.sleep(QUIET_S)
    measure_reads(ioc, exe, rounds, sizes, got)
    return got


def measure_reads(ioc, exe, rounds, sizes, got=None):
    """Adds to `got` (or a new {(label, n): (ours per pair, floor per pair)}) the batch reads of n
    channels: a pair of blocks is the floor client's (ca_floor "reads") and then ours
    (read_client.py), each a process that connects its channels, reads and exits, a settling
    while apart; every read method at DETAIL, else getScalarList alone, each beside the floor
    making the same requests."""
    got = defaultdict(lambda: ([], [])) if got is None else got
    for n in sizes:
        reads = READS[:len(READS) if n == DETAIL else 1]
        for _ in range(rounds * READ_BLOCKS):
            # Each side reads as the server's one client, from channels it has just connected:
            # with two clients on the same channels the server serves the one that connected
            # last faster (20,000 channels: whichever connected first took 1.2-1.5 times as long),
            # and how fast it serves one client's reads moves by some 10-20 % from one connection
            # of the client to the next (the same client, 20,000 channels: 2.6-3.5 ms of the
            # server's time a read), so each pair makes both sides connect anew.
            with bench.floor_reads(exe, ioc.prefix, n) as floor_read:
                floor_s = bench.typical(floor_read(reads_for(n), WARM_READS))
                same_s = bench.typical(floor_read(reads_for(n), WARM_READS, "same"))
            time.sleep(QUIET_S)
            with bench.read_client([sys.executable, str(bench.HERE / "read_client.py"), ioc.prefix, str(n)]) as read:
                for i, (label, _) in enumerate(reads):
                    got[label, n][0].append(bench.typical(read(reads_for(n), WARM_READS, i)))
                    got[label, n][1].append(floor_s)
            got[SAME, n][0].append(got[reads[0][0], n][0][-1])
            got[SAME, n][1].append(same_s)
            time.sleep(QUIET_S)
    return got


def add_rows(table, got, n, targets=None):
    """The rows of one channel count; targets: {label: text}."""
    targets = targets or {}
    for label, _, settle in CONNECTS:
        if (label, n) in got:
            less_settle = f", less its {settle:g} s settle" if settle else ""
            table.add(f"connect {n:,} channels: {label}{less_settle}", *less(got[label, n], settle), "ms",
                      targets.get(label, ""))
    for label, _ in READS:
        if (label, n) in got:
            table.add(f"batch read of {n:,} doubles: {label}", *got[label, n], "ms", targets.get(label, ""))


def less(rows, settle):
    """(ours, floor) with the settling sleep taken off each of ours."""
    ours, floor = rows
    return [o - settle for o in ours], floor


def add_growth(table, got, sizes, read_sizes=()):
    """The growth rows: the batch reads at `sizes` and `read_sizes` (measure_reads), the connects at
    `sizes`."""
    add_read_growth(table, got, sorted(set(sizes) | set(read_sizes)))
    connect = CONNECTS[0]
    for n in sizes:
        table.add(f"connect ({connect[0]}, less {connect[2]:g} s), {n:,} channels", *less(got[connect[0], n], connect[2]),
                  "ms")


def add_read_growth(table, got, sizes):
    """The getScalarList rows of each channel count in `got`: against the floor's plain reads, and
    against the floor making the same requests."""
    read = READS[0][0]
    sizes = [n for n in sizes if (read, n) in got]
    for n in sizes:
        table.add(f"batch read ({read}), {n:,} channels", *got[read, n], "ms")
    for n in sizes:
        table.add(f"batch read ({read}), {n:,} channels, against libca making the same requests", *got[SAME, n],
                  "ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--channels", type=int, nargs="+", default=[DETAIL])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--live", action="store_true",
                    help="only the live-circuit connect and RSS rows, at --channels (default 1,000, 10,000, 20,000)")
    ap.add_argument("--reads", action="store_true",
                    help="only the getScalarList rows (against both floors), at --channels")
    bench.add_cpus_option(ap)
    args = ap.parse_args()
    sizes = sorted(set(args.channels))
    bench.pin_run(args.cpus)
    if args.live:
        sizes = sorted(set(args.channels)) if args.channels != [DETAIL] else list(LIVE_SIZES)
        with bench.running_ioc(many=max(sizes)) as (ioc, tmp):
            got = measure_live(ioc, bench.build_floor(tmp), args.rounds, sizes)
        table = bench.Table("Connecting on a live circuit, and memory")
        add_live_rows(table, got)
        table.print()
        return

    with bench.running_ioc(many=max(sizes)) as (ioc, tmp):
        exe = bench.build_floor(tmp)
        if args.reads:
            got = measure_reads(ioc, exe, args.rounds, sizes)
            table = bench.Table("Batch reads")
            add_read_growth(table, got, sizes)
            table.print()
            return
        got = measure(ioc, exe, args.rounds, sizes)

    table = bench.Table("Many channels")
    for n in sizes:
        add_rows(table, got, n)
    table.print()


if __name__ == "__main__":
    main()
