"""Soak: eight threads through shared and separate CyZirv objects while another process writes.

    python3 tests/soak/threads.py            # short form: 8 threads x 10 s
    python3 tests/soak/threads.py --long     # long form: 8 threads x 60 s

Even threads share one CyZirv object, odd threads have one each. Each thread owns a record
MANY:000<i>: it writes a new value, reads it back (get, getCache, getPVList), reads the DBL
waveform nobody writes (getArray into NumPy, getList) and reads MANY:0015, which a writer
process counts up, 1001, 1002, ... as fast as it can; each thread also monitors that record. Every
read-back is checked: an own value exactly, the waveform against 1..10, the counted record for
whole numbers that never go down (per thread, and per monitor). Figures: operations and checks,
the writer's writes, monitor events, RSS growth.
"""
import os
import subprocess
import sys
import threading
import time

import soaklib
from soaklib import SoakFailure, figure

THREADS = 8
COUNTED = "MANY:0015"
WAVE = list(range(1, 11))
START = 1000      # above the counted record's initial value, so that it only ever grows


def writer(seconds):
    """The writing process: counts COUNTED up until `seconds` have passed or stdin closes."""
    import PyZirv
    z = PyZirv.CyZirv()
    h = z.open(soaklib.pv(COUNTED))
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    k, deadline = START, time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < deadline:
        k += 1
        if z.set(h, float(k)) != 1:
            print(f"writer: set {k} failed", flush=True)
            sys.exit(1)
        time.sleep(0.0005)
    print(f"writes {k - START}", flush=True)
    z.terminate()


class Reader(threading.Thread):
    def __init__(self, index, obj, seconds):
        super().__init__(name=f"reader-{index}", daemon=True)
        self.index, self.z, self.seconds = index, obj, seconds
        self.ops = self.checks = self.events = 0
        self.failure = None
        self.last_event = 0.0

    def fail(self, text):
        raise SoakFailure(f"{self.name}: {text}")

    def on_count(self, h, pv, data):
        v = data.value[0]
        if v < self.last_event or v != int(v):      # callbacks of one monitor arrive in order
            self.failure = self.failure or SoakFailure(f"{self.name}: monitor saw {v} after {self.last_event}")
        self.last_event = v
        self.events += 1

    def run(self):
        try:
            self.loop()
        except BaseException as e:     # SystemError included: every error fails the run
            self.failure = self.failure or e

    def loop(self):
        z = self.z
        own = z.open(soaklib.pv(f"MANY:{self.index:04d}"))
        wave = z.open(soaklib.pv("WF:DOUBLE"))
        counted = z.open(soaklib.pv(COUNTED))
        monid = z.monitorStart(counted, self.on_count)
        last_count, n = 0.0, 0
        deadline = time.monotonic() + self.seconds
        while time.monotonic() < deadline and not self.failure:
            n += 1
            value = self.index * 1e6 + n + 0.5
            if z.set(own, value) != 1:
                self.fail(f"set {value} failed")
            for how, got in (("get", z.get(own)), ("getCache", z.getCache(own))):
                if got != value:
                    self.fail(f"{how} read back {got!r}, wrote {value!r}")
            records, status = z.getPVList([own, wave])
            if status != 1 or records[0].value != [value] or records[1].value != [WAVE]:  # lists in a list
                self.fail(f"getPVList gave status {status}, {records[0].value[:1]}, {records[1].value}")
            array = z.getArray(wave, art="numpy")
            if array.tolist() != WAVE or z.getList(wave) != WAVE:
                self.fail(f"the waveform read {array.tolist()}")
            c = z.get(counted)
            if c < last_count or c != int(c):
                self.fail(f"the counted record read {c} after {last_count}")
            last_count = c
            self.ops += 8
            self.checks += 7
        z.monitorStop(counted, monid)


def main(long_form):
    seconds = 60 if long_form else 10
    soaklib.start_ioc(many=16)
    import PyZirv

    proc = subprocess.Popen([sys.executable, __file__, "--writer", str(seconds + 30)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
    rss0 = soaklib.rss_mb()
    shared = PyZirv.CyZirv()
    readers = [Reader(i, shared if i % 2 == 0 else PyZirv.CyZirv(), seconds) for i in range(THREADS)]
    for r in readers:
        r.start()
    hung = []
    for r in readers:
        r.join(seconds + 60)
        if r.is_alive():
            hung.append(r.name)
    out, _ = proc.communicate(timeout=60)       # closing its stdin ends the writer
    if hung:
        raise SoakFailure(f"threads still running {seconds + 60} s after their end: {hung}")
    for r in readers:
        if r.failure:
            raise SoakFailure(f"{type(r.failure).__name__}: {r.failure}")
    if proc.returncode != 0 or "writes" not in out:
        raise SoakFailure(f"the writer process failed ({proc.returncode}): {out}")
    ops = sum(r.ops for r in readers)
    figure("threads x seconds", f"{THREADS} x {seconds}")
    figure("operations", ops)
    figure("operations per second", f"{ops / seconds:.0f}")
    figure("read-backs checked", sum(r.checks for r in readers))
    figure("monitor events checked", sum(r.events for r in readers))
    figure("writer writes", out.split()[-1])
    figure("RSS growth MB", f"{soaklib.rss_mb() - rss0:.1f}")
    shared.terminate()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--writer"]:
        writer(float(sys.argv[2]))
    else:
        soaklib.run(main)
