"""BS stream benchmark: one read of a 1,000,000-element image channel of each integer type (and
float64), PyZirv's getBS against a Python floor that receives the same frames with pyzmq and makes
the same Python list with numpy.frombuffer + tolist.

    PYTHONPATH=<build dir> python3 bench/bench_bs.py [--rounds R] [--reads N] [--cpus 12-14]

A publisher process (this file, "publish" mode) sends one message of one channel every PERIOD
seconds, numbered; a stand-in dispatcher (tests/peers/dispatcher.py) names it to PyZirv. For each
type, in R alternating rounds, the floor (this file, "floor" mode, a process of its own) and then
PyZirv each take N messages in a row; each reports the CPU time of its whole process (every
thread: PyZirv's receiver thread and ZeroMQ's I/O thread included) over those N reads, divided by
N. The floor's receive is pyzmq's zero-copy one (copy=False), so its figure is the least a Python
program pays for the list. A ratio is the median of the rounds' ratios, the middle half in
brackets (floor.Table).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import floor as bench  # first: sets the Channel Access environment before libca loads

ELEMENTS = 1_000_000
PERIOD = 0.15   # seconds between messages: more than one read of either side takes
TYPES = ["uint8", "int8", "bool", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float64"]
NAME = "BENCH:IMAGE"
FLOOR = "pyzmq + NumPy"


def frames(kind, pulse):
    """The frames of message `pulse`: one channel of ELEMENTS elements of `kind`, little-endian,
    values spread over the type's range (so that few of them are small cached Python ints)."""
    import numpy as np
    rng = np.random.default_rng(pulse % 4)
    if kind == "bool":
        data = rng.integers(0, 2, ELEMENTS).astype(np.bool_)
    elif kind == "float64":
        data = rng.random(ELEMENTS)
    else:
        info = np.iinfo(kind)
        data = rng.integers(info.min, info.max, ELEMENTS, dtype=kind, endpoint=True)
    header = {"htype": "bsr-1.0", "pulse_id": pulse, "global_timestamp": {"sec": 1_700_000_000, "ns": pulse},
              "hash": "h1", "dh_compression": "none",
              "channels": [{"name": NAME, "type": kind, "shape": [ELEMENTS], "encoding": "little",
                            "compression": "none"}]}
    import struct
    return [json.dumps(header).encode(), data.astype("<" + data.dtype.str[1:]).tobytes(),
            struct.pack("<QQ", 1_700_000_000, pulse)]


def publish_mode(kind):
    """Binds a PUB socket, prints its address, then sends a new message each PERIOD until killed."""
    import zmq
    sock = zmq.Context().socket(zmq.PUB)
    port = sock.bind_to_random_port("tcp://127.0.0.1")
    print(f"tcp://127.0.0.1:{port}", flush=True)
    made = [frames(kind, p) for p in range(4)]   # made once: the publisher's own cost stays out
    pulse = 0
    while True:
        pulse += 1
        msg = made[pulse % 4]
        header = json.loads(msg[0])
        header["pulse_id"] = pulse
        sock.send_multipart([json.dumps(header).encode()] + msg[1:])
        time.sleep(PERIOD)


def floor_mode(address, kind, reads):
    """Takes `reads` messages after one that warms up; prints the CPU seconds per message."""
    import numpy as np
    import zmq
    sock = zmq.Context().socket(zmq.SUB)
    sock.setsockopt(zmq.RCVHWM, 1)
    sock.connect(address)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    dtype = np.dtype("<" + np.dtype(kind).str[1:])

    def one():
        parts = sock.recv_multipart(copy=False)
        header = json.loads(bytes(parts[0].buffer))
        assert header["channels"][0]["name"] == NAME
        values = np.frombuffer(parts[1].buffer, dtype=dtype).tolist()
        assert len(values) == ELEMENTS
    one()
    cpu0 = time.process_time()
    for _ in range(reads):
        one()
    print(f"cpu_per_read_s {(time.process_time() - cpu0) / reads:.9g}")


def floor_cpu(address, kind, reads):
    out = subprocess.run([sys.executable, __file__, "floor", address, kind, str(reads)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


def pyzirv_cpu(cz, reads):
    """CPU seconds of this process per getBS of the image channel, after one that warms up."""
    def one():
        b = cz.getBS()
        assert b.status == 1, b.statusAsString
        return b
    b = one()
    assert len(b.pvdata[0].value) == ELEMENTS
    cpu0 = time.process_time()
    for _ in range(reads):
        one()
    return (time.process_time() - cpu0) / reads


def measure_type(kind, rounds, reads, tmp):
    from dispatcher import Dispatcher
    import PyZirv
    pub = subprocess.Popen([sys.executable, __file__, "publish", kind], stdout=subprocess.PIPE, text=True)
    disp = Dispatcher(Path(tmp))
    try:
        address = pub.stdout.readline().strip()
        disp.reply(json.dumps({"stream": address}))
        os.environ["ZIRV_DISPATCHER_URL"] = disp.url
        cz = PyZirv.CyZirv()
        assert cz.setBS([NAME], timeoutMS=2000) == 1
        for _ in range(50):   # the subscription connects in the background
            if cz.getBS().status == 1:
                break
        floors, ours = bench.alternate(rounds, lambda: floor_cpu(address, kind, reads), lambda: pyzirv_cpu(cz, reads))
        cz.closeBS()
        return ours, floors
    finally:
        pub.kill()
        pub.wait()
        disp.close()


def measure(rounds, reads, types=TYPES):
    """{type: (ours per round, floor per round)} of CPU seconds per read."""
    with tempfile.TemporaryDirectory() as tmp:
        return {kind: measure_type(kind, rounds, reads, tmp) for kind in types}


def add_rows(table, got, target="<= 1.3"):
    for kind, (ours, floors) in got.items():
        table.add(f"BS read of a 1,000,000-element {kind} channel", ours, floors, "ms", target)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "publish":
        return publish_mode(sys.argv[2])
    if len(sys.argv) > 1 and sys.argv[1] == "floor":
        return floor_mode(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reads", type=int, default=8)
    ap.add_argument("--types", default=",".join(TYPES))
    bench.add_cpus_option(ap)
    args = ap.parse_args()
    cpus = bench.pin_run(args.cpus)
    got = measure(args.rounds, args.reads, args.types.split(","))
    on = f", on CPUs {args.cpus or bench.PIN_CPUS}" if cpus else ""
    table = bench.Table(f"BS stream reads against pyzmq + numpy.frombuffer + tolist, medians of {args.rounds} "
                        f"alternating rounds{on}", floor=FLOOR)
    add_rows(table, got)
    table.print()


if __name__ == "__main__":
    main()
