"""Ctrl-C during the long waits: SIGINT ends a wait that runs with the interpreter lock released
within half a second, as KeyboardInterrupt, and the object keeps working afterwards.

Each case runs in a child process (SIGINT there cannot hit the test runner). The child opens its
channels, says READY and waits; the test holds the IOC stopped (SIGSTOP), so no reply comes, and
tells the child to go; one second into the wait a timer in the child sends it SIGINT. The child
reports how long the interrupt took to arrive, the test lets the IOC run again, and the child
makes the same call once more, which must succeed.
"""
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

PEERS = str(Path(__file__).parent / "peers")
LINE_WAIT = 15.0        # the waits run into 20 s timeouts: a child that is not interrupted says nothing
CHILD_WAIT = 60.0

CHILD = r"""
import json, os, signal, sys, tempfile, threading, time
from pathlib import Path
# A child started from a shell's background job inherits SIGINT ignored, and Python then sets no
# handler of its own: give it the interpreter's usual one, as a program started at a terminal has.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[3])
import PyZirv

prefix, case = sys.argv[1], sys.argv[2]
pv = lambda name: prefix + ":" + name
z = PyZirv.CyZirv()
z.setTimeout(20.0)
h = z.checkForHandle(pv("DBL"))
wf = z.checkForHandle(pv("WF:DOUBLE"))
sp, rb = z.checkForHandle(pv("SP")), z.checkForHandle(pv("RB"))
value = z.get(h)
assert value is not None
peers = []


def until(f, ok, seconds=15.0):
    # f() again and again (bounded) until ok(its result): a channel may need a moment to come back.
    deadline = time.monotonic() + seconds
    while True:
        r = f()
        if ok(r) or time.monotonic() > deadline:
            return r
        time.sleep(0.1)


def opening():
    opened = []

    def call():
        z.openNoWait()
        opened.append(z.open(pv("LONG")))    # searched for while the IOC is stopped
        z.openNowAndWait(20.0)
    return call, lambda: until(lambda: z.get(opened[0]), lambda v: v is not None) is not None


def bs():
    from dispatcher import Dispatcher
    from publisher import Publisher, channel, message
    d, p = Dispatcher(Path(tempfile.mkdtemp())), Publisher()
    peers.extend([d, p])
    os.environ["ZIRV_DISPATCHER_URL"] = d.url
    d.reply(json.dumps({"stream": p.address, "channels": ["STREAM:A"]}))
    assert z.setBS(["STREAM:A"], timeoutMS=20000) == 1   # the publisher sends nothing yet

    def again():
        p.publish(message(7, [channel("STREAM:A", [1.5])]))
        return until(z.getBS, lambda b: b.pulse_id == 7).getVal(0) == 1.5
    return z.getBS, again


def silent_dispatcher():
    # A dispatcher that takes the request and never answers: the exchange would run into its
    # 10 s time-out. Afterwards the same request to one that answers sets the stream up.
    import socket
    from dispatcher import Dispatcher
    from publisher import Publisher
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    d, p = Dispatcher(Path(tempfile.mkdtemp())), Publisher()
    peers.extend([silent, d, p])
    d.reply(json.dumps({"stream": p.address, "channels": ["STREAM:A"]}))
    os.environ["ZIRV_DISPATCHER_URL"] = "http://127.0.0.1:%d/xq/stream" % silent.getsockname()[1]

    def again():
        os.environ["ZIRV_DISPATCHER_URL"] = d.url
        return z.setBS(["STREAM:A"], timeoutMS=20000) == 1
    return lambda: z.setBS(["STREAM:A"], timeoutMS=20000), again


def cache_reader():
    # Another thread that reads the cache of the same object while the wait holds its facade.
    t = threading.Thread(target=lambda: (time.sleep(0.5), z.getCache(h)), daemon=True)
    peers.append(t)
    return lambda: (t.start(), z.get(h)), lambda: z.get(h) == value


def own_handler():
    # A SIGINT handler of the program's own runs once, after the wait, and what it raises wins.
    runs = []

    def handler(signum, frame):
        runs.append(z.getCache(h))           # the object is free again when it runs
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    return lambda: z.get(h), lambda: z.get(h) == value and runs == [value]


CASES = {
    "get, a handler of its own": own_handler,
    "get": lambda: (lambda: z.get(h), lambda: z.get(h) == value),
    "getArray": lambda: (lambda: z.getArray(wf), lambda: len(z.getArray(wf)) > 0),
    "getPVList": lambda: (lambda: z.getPVList([h, wf]), lambda: z.getPVList([h, wf])[1] == 1),
    "openNowAndWait": opening,
    "setAndMatch": lambda: (lambda: z.setAndMatch(sp, 3.0, rb, 0.1, 20.0, False),
                            lambda: z.setAndMatch(sp, 0.0, rb, 0.0, 20.0, False) == 1),
    "getBS": bs,
    "setBS, the dispatcher silent": silent_dispatcher,
    "get, a cache read waiting": cache_reader,
}
call, again = CASES[case]()
print("READY", flush=True)
sys.stdin.readline()                     # the IOC is stopped now
sent = []
threading.Timer(1.0, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
try:
    call()
    print("RETURNED", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED %.3f" % (time.monotonic() - sent[0]), flush=True)
sys.stdin.readline()                     # the IOC runs again
print("AGAIN", again(), flush=True)
for peer in peers:
    getattr(peer, "close", getattr(peer, "join", None))()
"""

CASES = ["get", "get, a handler of its own", "getArray", "getPVList", "openNowAndWait", "setAndMatch", "getBS",
         "setBS, the dispatcher silent", "get, a cache read waiting"]


class Child:
    """The child process, its lines read on a thread of their own so that every read is bounded."""

    def __init__(self, ioc, case):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, ioc.prefix, case, PEERS], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.strip()) for line in self.proc.stdout],
                         daemon=True).start()

    def line(self, word):
        """The child's next line that starts with word (what the module prints on the way is
        skipped); None when none comes within LINE_WAIT."""
        deadline = time.monotonic() + LINE_WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                return None
            if line.split(" ", 1)[0] in (word, "RETURNED"):
                return line

    def tell(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def end(self):
        """The child's exit code; None when it had to be killed."""
        try:
            return self.proc.wait(CHILD_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


@pytest.mark.parametrize("case", CASES)
def test_sigint_ends_a_long_wait(ioc, case):
    child = Child(ioc, case)
    try:
        assert child.line("READY") == "READY", child.proc.stderr.read() if child.proc.poll() is not None else ""
        with ioc.paused(resume_after=CHILD_WAIT):
            child.tell()
            interrupted = child.line("INTERRUPTED")
        child.tell()
        again = child.line("AGAIN")
    finally:
        code = child.end()
    stderr = child.proc.stderr.read()
    assert interrupted is not None and interrupted.startswith("INTERRUPTED"), (interrupted, again, code, stderr)
    assert float(interrupted.split()[1]) < 0.5
    assert again == "AGAIN True", stderr
    assert code == 0, stderr
