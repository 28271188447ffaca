"""A PyZirv client that stays for blocks of batch reads, as the floor's "reads" mode does; run by
bench_many.py, which has set the Channel Access environment.

    python3 bench/read_client.py <prefix> <n>

Opens <prefix>:MANY:0000 ... with CyZirv.open(list), checks one getScalarList of them (every
channel connected, value i at i), and at DETAIL channels defines the group of them that the group
read reads; then prints "ready" and, for each line "<warm> <k> <i>" on standard input, makes
`warm` reads with method i of READS that are not timed and k more each timed on its own, and
prints "read_many_s <s1> ... <sk>"; ends at the end of input. (It imports no other module of the
benchmarks: those choose the test IOC's ports anew when imported.)
"""
import sys
import time

DETAIL = 1000   # the channel count whose reads are measured with every batch read method
GROUP = "BENCH:MANY"
READS = [
    ("getScalarList", lambda cz, hs, gh: cz.getScalarList(hs)),
    ("getScalarArray", lambda cz, hs, gh: cz.getScalarArray(hs)),
    ("getCompoundList", lambda cz, hs, gh: cz.getCompoundList(hs)),
    ("getPVList", lambda cz, hs, gh: cz.getPVList(hs)),
    ("group read (getGroup)", lambda cz, hs, gh: cz.getGroup(gh)),
]


def main(prefix, n):
    import PyZirv
    names = [f"{prefix}:MANY:{i:04d}" for i in range(n)]
    cz = PyZirv.CyZirv()
    handles = cz.open(names)
    assert all(cz.isConnected(h) for h in handles), "not all channels connected"
    values, status, _ = cz.getScalarList(handles)   # warm: first replies, buffers
    assert status == 1 and values == [float(i) for i in range(n)], (status, values[:5])
    gh = cz.grouping(GROUP, names) if n == DETAIL else 0
    print("ready", flush=True)
    clock = time.perf_counter
    for line in sys.stdin:
        warm, k, i = map(int, line.split())
        read = READS[i][1]
        for _ in range(warm):
            read(cz, handles, gh)
        took = []
        for _ in range(k):
            t0 = clock()
            read(cz, handles, gh)
            took.append(clock() - t0)
        print("read_many_s", *took, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
