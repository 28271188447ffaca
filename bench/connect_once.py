"""Connects channels in a process of its own, so that each measurement starts from a fresh client
as the floor's does; run by bench_many.py, which has set the Channel Access environment.

    python3 bench/connect_once.py list|prepare|live <prefix> <n>

Opens <prefix>:MANY:0000 ... with CyZirv.open(list) ("list"), or with openPrepare, open(list) and
openNowAndWait ("prepare"), and prints the seconds that took, or "nan" when a channel did not connect.
"live" first opens and reads <prefix>:DBL, so that the circuit to the server is up (a program that
opens channels as it goes), then opens the list with open(list) and prints "connect_live_s <s>" (or
nan) and "rss_per_channel_b <b>": the growth of the resident set from before the open to after
one getScalarList of the list, divided by n (the names are made before; the handles and values
the program then holds count).
"""
import os
import sys
import time

import PyZirv


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def main(mode, prefix, n):
    names = [f"{prefix}:MANY:{i:04d}" for i in range(n)]
    cz = PyZirv.CyZirv()
    if mode == "live":
        circuit = cz.open(f"{prefix}:DBL")
        cz.getScalarList([circuit])
        rss0 = rss_bytes()
    t0 = time.perf_counter()
    if mode == "prepare":
        cz.openPrepare()
        handles = cz.open(names)
        cz.openNowAndWait(30.0)
    else:
        handles = cz.open(names)
    seconds = time.perf_counter() - t0
    connected = all(cz.isConnected(h) for h in handles)
    if mode != "live":
        print(seconds if connected else "nan")
        return
    values = cz.getScalarList(handles)
    print(f"connect_live_s {seconds if connected else 'nan'}")
    print(f"rss_per_channel_b {(rss_bytes() - rss0) / n}")
    del values


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
