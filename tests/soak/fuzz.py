"""Soak: an argument fuzz over every public CyZirv method, in subprocess batches.

    python3 tests/soak/fuzz.py                 # short form: 3,000 calls, seed 12
    python3 tests/soak/fuzz.py --long          # long form: 100,000 calls
    python3 tests/soak/fuzz.py --calls N --seed S --jobs J   # J batches at a time

Each batch is a child process that opens a few channels of the test IOC, then calls methods
picked from a fixed seed with 0 to 4 positional arguments (sometimes a keyword too) drawn from a
table of bad and good values. Before each call it reports the call to the parent on a pipe, so
the parent can name the call that crashed the child (it died by a signal or a sanitizer exit) or
hung (no word for HANG seconds). Exceptions are the expected answers, but a SystemError (a
method returned NULL without an error, or a value with one set) fails the run; so does a crash
or a hang. `terminate` ends every batch instead of standing among the calls, since it ends
Channel Access for the process.

Methods that wait as long as they are asked (pends, opens with a time-out, set-and-match, the
time-out setters) get no number above 2 s: a longer wait asked for is no hang. NaN, infinities
and negative values they get like every other method.
"""
import array
import concurrent.futures
import ctypes
import math
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

import soaklib
from soaklib import SoakFailure, figure

BATCH = 250
HANG = 60.0
WAITING = {
    "ca_pend_event", "ca_pend_io", "openNowAndWait", "openGroupNowAndWait", "openMonitorNowAndWait",
    "openGroupNowAndWaitForInputGroups", "setOpenDefaultPendTime", "setTimeout", "setSGTimeout",
    "setTimeoutMSBS", "setBS", "setAndMatch", "setAndMatchMany", "gameSetAndMatch", "match", "matchMany",
    "waitForBundledEvents", "waitForGetEvent", "initCallbackComplete",
}
LAST = {"terminate"}
KEYWORDS = ["dt", "cb", "force", "art", "timeout", "handlePV", "pv", "cacheFlag", "tolerance", "printFlag",
            "mask", "dbr", "notify_milliseconds", "keepGroupName", "nelem", "bogus"]


class Raising:
    """Every conversion it is asked for raises."""
    def __index__(self): raise ZeroDivisionError("index")
    def __int__(self): raise ZeroDivisionError("int")
    def __float__(self): raise ZeroDivisionError("float")
    def __len__(self): raise ZeroDivisionError("len")
    def __bool__(self): raise ZeroDivisionError("bool")
    def __iter__(self): raise ZeroDivisionError("iter")
    def __getitem__(self, i): raise ZeroDivisionError("getitem")
    def __eq__(self, other): raise ZeroDivisionError("eq")
    __hash__ = object.__hash__


class Str(str):
    pass


class Int(int):
    pass


def value_table(z, handles, names):
    import numpy

    def raising_cb(*a):
        raise RuntimeError("a callback that fails")

    def reentrant_cb(h, *a):
        z.get(h)

    return [
        None, True, False, 0, 1, -1, 2, 7, 2**31 - 1, 2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**63, -2**63, 2**64,
        0.0, -0.0, 0.5, -1.5, 1e300, -1e300, math.nan, math.inf, -math.inf, 5e-324,
        "", " ", "x", "X:Y", "\x00", "A\x00B", "é", "\udcff", "native", "int", "float", "str", "numpy",
        "array", "memoryview", "ctypes", "np.float32", "DBR_TIME", "A" * 100_000, "A" * 40, "A" * 39,
        b"", b"\x01\x02", b"A\x00", bytearray(b"x"), memoryview(b"\x01\x02"),
        [], [None], [0], [1, 2], [1.5, "x"], [[]], [[1, 2], [3]], ["A"] * 3, [2**40], list(range(300)),
        (), (1,), ("x",), {}, {1: 2}, {"x": 1}, {"x": "y"}, set(), object(), Raising(), Str("X:Y"), Int(1),
        numpy.zeros(0), numpy.arange(4.0), numpy.zeros((2, 2)), numpy.array(["a"]), numpy.float32(1.5),
        numpy.int64(2**40), array.array("d", [1.0, 2.0]), array.array("b"), (ctypes.c_double * 3)(),
        ctypes.c_int(5), (ctypes.c_char * 4)(), lambda *a: None, raising_cb, reentrant_cb, print, len,
        type, ZeroDivisionError, z,
        *handles, *names, names, handles, names[:1] + [handles[0]],
    ]


def bounded(method, v):
    """What a waiting method gets in place of a number that would make it wait long."""
    if method not in WAITING or isinstance(v, bool):
        return v
    try:
        f = float(v)
    except Exception:
        return v
    return 1.0 if f > 2.0 else v     # NaN compares false: it stays


def describe(name, args, kwargs):
    def short(v):
        r = repr(v)
        return r if len(r) <= 80 else r[:60] + f"...<{len(r)} chars>"
    parts = [short(a) for a in args] + [f"{k}={short(v)}" for k, v in kwargs.items()]
    return f"{name}({', '.join(parts)})"


def child(seed, batch, count, report_fd):
    import PyZirv
    report = os.fdopen(report_fd, "w", buffering=1)
    z = PyZirv.CyZirv()
    names = [soaklib.pv(n) for n in ("DBL", "LONG", "STR", "MBBO", "WF:DOUBLE", "WF:CHAR", "COUNTER")]
    names.append("ZIRV:FUZZ:NOBODY")
    z.openNoWait()
    handles = [z.open(n) for n in names]
    z.openNowAndWait(0.5)      # the test IOC's channels connect at once; NOBODY never
    values = value_table(z, handles, names)
    methods = sorted(n for n in dir(PyZirv.CyZirv) if not n.startswith("_") and n not in LAST
                     and callable(getattr(PyZirv.CyZirv, n)))
    rng = random.Random(seed * 1_000_003 + batch)

    def call(name, args, kwargs):
        report.write(f"call {describe(name, args, kwargs)}\n")
        try:
            getattr(z, name)(*args, **kwargs)
        except SystemError as e:
            report.write(f"systemerror {describe(name, args, kwargs)}: {e}\n")
            os._exit(3)
        except BaseException:   # every other exception is an answer
            pass

    for _ in range(count):
        name = rng.choice(methods)
        args = [bounded(name, rng.choice(values)) for _ in range(rng.randint(0, 4))]
        kwargs = {}
        if rng.random() < 0.15:
            kwargs[rng.choice(KEYWORDS)] = bounded(name, rng.choice(values))
        call(name, args, kwargs)
    call("terminate", [rng.choice(values)] if rng.random() < 0.5 else [], {})
    report.write("done\n")
    report.close()
    os._exit(0)


def public_methods():
    """How many public methods CyZirv has, terminate included (imports PyZirv: call after the
    IOC environment is set)."""
    import PyZirv
    return sum(1 for n in dir(PyZirv.CyZirv) if not n.startswith("_") and callable(getattr(PyZirv.CyZirv, n)))


def run_batch(seed, batch, count, called):
    """Runs one child; returns its number of calls and adds the names of the methods it called to
    `called`; raises SoakFailure for a crash, hang or SystemError."""
    r, w = os.pipe()
    err = open(os.path.join(os.environ["ZIRV_FUZZ_LOGS"], f"batch-{batch}.err"), "w+b")
    proc = subprocess.Popen([sys.executable, __file__, "--child", str(seed), str(batch), str(count), str(w)],
                            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    os.close(w)
    last, calls, buf, done = "(before the first call)", 0, b"", False
    while True:
        ready, _, _ = select.select([r], [], [], HANG)
        if not ready:
            proc.kill()
            proc.wait()
            raise SoakFailure(f"batch {batch}: no progress for {HANG} s; hung in {last}")
        chunk = os.read(r, 65536)
        if not chunk:
            break
        buf += chunk
        *lines, buf = buf.split(b"\n")
        for line in lines:
            text = line.decode(errors="replace")
            if text.startswith("call "):
                last, calls = text[5:], calls + 1
                called.add(last.split("(", 1)[0])
            elif text.startswith("systemerror "):
                raise SoakFailure(f"batch {batch}: SystemError from {text[12:]}")
            elif text == "done":
                done = True
    os.close(r)
    try:
        rc = proc.wait(HANG)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SoakFailure(f"batch {batch}: did not exit after its last call") from None
    if rc != 0 or not done:
        err.seek(0)
        tail = err.read().decode(errors="replace")[-3000:]
        how = f"signal {signal.Signals(-rc).name}" if rc < 0 else f"exit {rc}"
        raise SoakFailure(f"batch {batch}: the child died ({how}) in {last}\n{tail}")
    err.close()
    return calls


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()        # nothing listens there afterwards: a stream request is refused at once
    return port


def main(long_form):
    argv = sys.argv[1:]
    calls = int(argv[argv.index("--calls") + 1]) if "--calls" in argv else (100_000 if long_form else 3_000)
    seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else 12
    jobs = int(argv[argv.index("--jobs") + 1]) if "--jobs" in argv else 1
    soaklib.start_ioc()
    logs = tempfile.mkdtemp(prefix="zirv-fuzz-")
    os.environ.update({
        "ZIRV_FUZZ_LOGS": logs,
        "ZIRV_DISPATCHER_URL": f"http://127.0.0.1:{closed_port()}/",   # only 127.0.0.1 is a target
        "ZIRV_GROUP_BASE_DIR": logs,
        "ZIRV_PULSE_ID_PV": soaklib.pv("COUNTER"),
    })
    sizes = [min(BATCH, calls - start) for start in range(0, calls, BATCH)]
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        called = set()
        runs = [pool.submit(run_batch, seed, b, n, called) for b, n in enumerate(sizes)]
        try:
            made = sum(r.result() - 1 for r in runs)     # the closing terminate is not counted
        except SoakFailure:
            for r in runs:
                r.cancel()
            raise
    batch = len(sizes)
    figure("calls", made)
    figure("batches", batch)
    figure("methods called", f"{len(called)} of {public_methods()}")    # terminate ends each batch
    figure("seed", seed)
    figure("calls per second", f"{made / (time.monotonic() - t0):.0f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(*(int(a) for a in sys.argv[2:6]))
    else:
        soaklib.run(main)
