"""Soak: the test IOC restarted again and again under live monitors.

    python3 tests/soak/restarts.py            # short form: 5 restarts
    python3 tests/soak/restarts.py --long     # long form: 20 restarts

Monitors run on COUNTER (changes every 0.1 s) and DBL. Each cycle stops the IOC, waits until
both channels report the loss, starts it again and waits until they are back; then the COUNTER
monitor must deliver again (the new IOC counts from 0), a write to DBL must read back and reach
its monitor. Figures: restarts, the longest reconnection, events delivered, RSS growth.
"""
import queue
import threading
import time

import soaklib
from soaklib import SoakFailure, figure, wait_until

RECONNECT = 60.0      # libca finds a restarted server by its search backoff (no beacons here)
EVENT = 10.0


def main(long_form):
    restarts = 20 if long_form else 5
    ioc = soaklib.start_ioc()
    import PyZirv

    z = PyZirv.CyZirv()
    counter = z.open(soaklib.pv("COUNTER"))
    dbl = z.open(soaklib.pv("DBL"))
    wait_until(lambda: z.isConnected(counter) and z.isConnected(dbl), RECONNECT, "first connection")

    counts = queue.Queue()
    values = queue.Queue()
    delivered = [0]
    lock = threading.Lock()

    def on_counter(h, pv, data):
        with lock:
            delivered[0] += 1
        counts.put(data.value[0])

    def on_dbl(h, pv, data):
        with lock:
            delivered[0] += 1
        values.put(data.value[0])

    z.monitorStart(counter, on_counter)
    z.monitorStart(dbl, on_dbl)
    counts.get(timeout=EVENT)
    rss0 = soaklib.rss_mb()
    longest = 0.0

    for cycle in range(1, restarts + 1):
        ioc.stop()
        wait_until(lambda: not z.isConnected(counter) and not z.isConnected(dbl), EVENT,
                   f"cycle {cycle}: loss of the server seen")
        ioc.start()
        t0 = time.monotonic()
        wait_until(lambda: z.isConnected(counter) and z.isConnected(dbl), RECONNECT,
                   f"cycle {cycle}: reconnection")
        longest = max(longest, time.monotonic() - t0)

        # Live again: two fresh COUNTER events, counting up.
        while not counts.empty():
            counts.get_nowait()
        try:
            first, second = counts.get(timeout=EVENT), counts.get(timeout=EVENT)
        except queue.Empty:
            raise SoakFailure(f"cycle {cycle}: the COUNTER monitor is silent after the restart") from None
        if not second > first:
            raise SoakFailure(f"cycle {cycle}: COUNTER went from {first} to {second}")

        target = 10.0 + cycle + 0.25
        status = z.set(dbl, target)
        if status != 1:
            raise SoakFailure(f"cycle {cycle}: set DBL gave status {status}")
        got = z.get(dbl)
        if got != target:
            raise SoakFailure(f"cycle {cycle}: DBL read back {got!r}, wrote {target!r}")
        deadline = time.monotonic() + EVENT
        while True:
            try:
                v = values.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                raise SoakFailure(f"cycle {cycle}: the DBL monitor never delivered {target}") from None
            if v == target:
                break
        print(f"cycle {cycle}/{restarts}: back after {time.monotonic() - t0:.2f} s", flush=True)

    z.terminate()
    ioc.stop()
    figure("restarts", restarts)
    figure("longest reconnection s", f"{longest:.2f}")
    figure("monitor events delivered", delivered[0])
    figure("RSS growth MB", f"{soaklib.rss_mb() - rss0:.1f}")


if __name__ == "__main__":
    soaklib.run(main)
