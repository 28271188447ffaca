"""Connects channels in a process of its own, so that each measurement starts from a fresh client
as the floor's does; run by bench_many.py, which has set the Channel Access environment.

    python3 bench/connect_once.py list|prepare <prefix> <n>

Opens <prefix>:MANY:0000 ... with CyZirv.open(list) ("list"), or with openPrepare, open(list) and
openNowAndWait ("prepare"), and prints the seconds that took, or "nan" when a channel did not connect.
"""
import sys
import time

import PyZirv


def main(mode, prefix, n):
    names = [f"{prefix}:MANY:{i:04d}" for i in range(n)]
    cz = PyZirv.CyZirv()
    t0 = time.perf_counter()
    if mode == "list":
        handles = cz.open(names)
    else:
        cz.openPrepare()
        handles = cz.open(names)
        cz.openNowAndWait(30.0)
    seconds = time.perf_counter() - t0
    print(seconds if all(cz.isConnected(h) for h in handles) else "nan")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
