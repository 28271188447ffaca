"""A ZeroMQ publisher of BS stream messages for tests (format: docs/bs-stream.md).

Publisher binds a PUB socket on 127.0.0.1 and, on a thread of its own, sends its current
message every few milliseconds until stopped, so a subscriber that connects late still gets it;
or, numbering, a new message with the next pulse id each period (`sent`: the last one sent).

PulsePublisher runs this script in a subprocess, sending pulse_message(n) for n = 1, 2, 3, ...
as fast as a period allows, free of the test process's interpreter lock:
    python publisher.py PERIOD_SECONDS      (prints its address on the first line)
"""
import json
import struct
import sys
import threading
import time

import zmq


def channel(name, values, type="float64", shape=None, sec=1_700_000_000, nsec=5, encoding="little"):
    """One channel of a message: (header entry, value frame, time-stamp frame)."""
    fmt = {"float64": "d", "float32": "f", "int64": "q", "uint64": "Q", "int32": "i", "uint32": "I",
           "int16": "h", "uint16": "H", "int8": "b", "uint8": "B", "bool": "?"}
    if values is None:
        data = b""
    elif type == "string":
        data = values.encode()
    else:
        data = struct.pack(("<" if encoding == "little" else ">") + fmt[type] * len(values), *values)
    entry = {"name": name, "type": type, "shape": shape or [1 if values is None else max(len(values), 1)],
             "encoding": encoding, "compression": "none"}
    return entry, data, struct.pack("<QQ", sec, nsec)


def message(pulse_id, channels, sec=1_700_000_000, nsec=123):
    """The frames of one message from channel() tuples."""
    header = {"htype": "bsr-1.0", "pulse_id": pulse_id, "global_timestamp": {"sec": sec, "ns": nsec},
              "hash": "h1", "dh_compression": "none", "channels": [c[0] for c in channels]}
    frames = [json.dumps(header).encode()]
    for _, data, ts in channels:
        frames += [data, ts]
    return frames


class Publisher:
    def __init__(self, period=0.005):
        self._period = period
        self._make = None
        self.sent = 0
        self._ctx = zmq.Context()
        self._sock = self._ctx.socket(zmq.PUB)
        port = self._sock.bind_to_random_port("tcp://127.0.0.1")
        self.address = "tcp://127.0.0.1:%d" % port
        self._frames = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def publish(self, frames):
        with self._lock:
            self._frames = list(frames)

    def publish_numbered(self, make, period):
        """From now on one new message each `period` seconds: make(pulse_id) with 1, 2, 3, ..."""
        with self._lock:
            self._make, self._period = make, period

    def _run(self):
        while not self._stop.wait(self._period):
            with self._lock:
                frames, make = self._frames, self._make
            if make:
                frames = make(self.sent + 1)
            if frames:
                self._sock.send_multipart(frames)
                if make:
                    self.sent += 1

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        # destroy() closes every socket of the context with linger 0 before ending it; a plain
        # term() was seen to block for good at the end of a test. Bounded all the same: a test
        # must never hang on its peer.
        ender = threading.Thread(target=self._ctx.destroy, kwargs={"linger": 0}, daemon=True)
        ender.start()
        ender.join(timeout=5)


def pulse_length(pulse_id):
    """The length of channel PULSE:L in pulse_message(pulse_id)."""
    return 200 + pulse_id % 7


def pulse_message(pulse_id):
    """A message whose channels follow its pulse id: PULSE:L holds pulse_length(pulse_id) copies
    of the id, PULSE:P the id and its negative."""
    n = float(pulse_id)
    return message(pulse_id, [channel("PULSE:L", [n] * pulse_length(pulse_id)), channel("PULSE:P", [n, -n])])


LIFETIME = 120.0   # seconds: a subprocess whose test died never outlives it by long


def _serve_pulses(period):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUB)
    sock.setsockopt(zmq.SNDHWM, 100)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    print("tcp://127.0.0.1:%d" % port, flush=True)
    n, start = 0, time.monotonic()
    while time.monotonic() - start < LIFETIME:   # the test ends it sooner (terminate)
        n += 1
        sock.send_multipart(pulse_message(n))
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    _serve_pulses(float(sys.argv[1]))


class PulsePublisher:
    """This script in a subprocess, sending pulse_message(1), (2), ... every `period` seconds;
    `address` is its stream address."""

    def __init__(self, period=0.0005):
        import os
        import subprocess
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(period)],
                                      stdout=subprocess.PIPE, text=True)
        self.address = self._proc.stdout.readline().strip()

    def close(self):
        self._proc.terminate()
        self._proc.wait(10)
        self._proc.stdout.close()
