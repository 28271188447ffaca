"""Monitors as users run them: channels closed under running monitors, callables slower than
their monitor's events."""
import gc
import os
import queue
import subprocess
import sys
import threading
import time
import uuid
import weakref

import pytest
from oracle import caget

TIMEOUT = 5.0
QUIET = 0.5     # how long a closed channel's monitor is watched for stray calls
SLOW = 0.2      # what a slow callable takes per event
FLOOD_WRITES = 40           # 1,000,000-double waveforms the writer puts, one after the other
FLOOD_GROWTH = 1 << 29      # what this process's memory may grow by meanwhile (the events held
                            # are some 40 MB each: unmerged, they pass it by the 14th write)
FLOOD_TIMEOUT = 60.0
BURST = 2000                # scalar writes of the burst test, some 2,000 a second ...
BEHIND = 0.001              # ... and what its callable takes per event


def rss():
    """This process's resident memory in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# pyepics in a child process: puts sys.argv[2] values to sys.argv[1], each put completed before
# the next. A waveform gets value i in its first and last elements (zeros between), a scalar
# sys.argv[3] + i; i = 1, 2, ...  Prints "written" at the end.
_WRITER = r"""
import sys, numpy
from epics import ca
ch = ca.create_channel(sys.argv[1], connect=False, auto_cb=False)
assert ca.connect_channel(ch, timeout=5.0), "not connected"
n, writes, base = ca.element_count(ch), int(sys.argv[2]), float(sys.argv[3])
value = numpy.zeros(n)
for i in range(1, writes + 1):
    if n > 1:
        value[0] = value[-1] = i
        ca.put(ch, value, wait=True, timeout=20.0)
    else:
        ca.put(ch, base + i, wait=True, timeout=20.0)
print("written", flush=True)
"""


def writer(pv, writes, base=0):
    return subprocess.Popen([sys.executable, "-c", _WRITER, pv, str(writes), str(base)],
                            stdout=subprocess.PIPE, text=True)


def quiet(q):
    """True when nothing more arrives on q: drains it, then watches it for QUIET seconds."""
    while not q.empty():
        q.get_nowait()
    time.sleep(QUIET)
    return q.empty()


@pytest.mark.parametrize("close", [
    pytest.param(lambda z, h: z.close(h), id="close"),
    pytest.param(lambda z, h: z.closeHandles([h]), id="closeHandles"),
    pytest.param(lambda z, h: z.closeChannelKeepHandle(h), id="closeChannelKeepHandle"),
])
@pytest.mark.parametrize("make", [
    pytest.param(lambda q: (lambda h: q.put(h)), id="handle"),
    pytest.param(lambda q: (lambda h, pv: q.put(h)), id="handle-pv"),
    pytest.param(lambda q: (lambda h, pv, data: q.put(h)), id="handle-pv-pvdata"),
])
def test_closing_monitored_channels_lets_go_of_their_callables(zirv, ioc, close, make):
    """A close ends the channel's monitors: their callables are called no more and are let go,
    not kept (with all they refer to) until a monitor stop. A program that opens, monitors and
    closes channels again and again does not pile them up."""
    got = queue.Queue()
    refs = []
    for _ in range(3):
        h = zirv.open(ioc.pv("COUNTER") + ".VAL")
        cb = make(got)
        refs.append(weakref.ref(cb))
        zirv.monitorStart(h, cb)
        assert got.get(timeout=TIMEOUT) == h
        del cb
        assert close(zirv, h) == 1
        zirv.close(h)               # a handle kept by the close goes too: later opens start afresh
        assert quiet(got)
    gc.collect()
    # The module's record of the last callable given to a monitor start (py_cb) keeps the newest.
    assert [ref() is not None for ref in refs[:-1]] == [False, False]


@pytest.mark.parametrize("dbr", [pytest.param(3, id="DBR_GR"), pytest.param(4, id="DBR_CTRL")])
@pytest.mark.parametrize("record, value, initial", [
    ("DBL", 7.25, 1.5),
    ("LONG", -17, 42),
    ("MBBO", "three", "one"),
    ("STR", "from a monitor", "hello"),
    ("WF:DOUBLE", [9.5, 8.5, 7.5], list(range(1, 11))),
])
def test_cache_follows_a_monitor_of_graphic_or_control_records(zirv, ioc, dbr, record, value, initial):
    """A monitor that asks for limits and units with each event keeps the channel's cache as
    current as any other: the cache reads give what the server holds (what a fresh read gives),
    not "cache empty" or a refusal."""
    got = queue.Queue()
    h = zirv.open(ioc.pv(record))
    zirv.monitorStart(h, lambda h, pv, data: got.put(data.value), dbr=dbr)
    try:
        got.get(timeout=TIMEOUT)
        assert zirv.set(h, value) == 1
        fresh = zirv.getPV(h)
        while got.get(timeout=TIMEOUT) != fresh.value:
            pass
        cached = zirv.getPVCache(h)
        assert (cached.status, cached.value) == (1, fresh.value)
        assert (cached.alarmStatus, cached.alarmSeverity) == (fresh.alarmStatus, fresh.alarmSeverity)
        assert list(zirv.getArrayCache(h)) == list(zirv.getArray(h))
        assert zirv.getCache(h) == zirv.get(h)
    finally:
        zirv.monitorStopAll()
        zirv.set(h, initial)


@pytest.mark.parametrize("how", ["monitor", "group"])
def test_slow_callables_on_a_fast_waveform_hold_bounded_memory_and_end_on_the_latest_value(zirv, ioc, how):
    """A callable slower than its monitor's events of a large waveform: the events it cannot
    take in time are merged into the one it has waiting (the newest value), so the process's
    memory stays bounded instead of growing by each event, and the callable ends on the last
    value written. Every form of callable goes through that rule: a single-channel or group
    monitor with a three-parameter one, and one- and two-parameter ones beside it."""
    pv = ioc.pv("WF:FLOOD")
    seen = []               # (first, last element) of each value the three-parameter callable got
    calls = {1: 0, 2: 0}
    done = threading.Event()

    def three(handle, name, data):
        seen.append((data.value[0], data.value[-1]) if data.nelem > 1 else None)
        if seen[-1] == (FLOOD_WRITES, FLOOD_WRITES):
            done.set()
        time.sleep(SLOW)

    def one(handle):
        calls[1] += 1
        time.sleep(SLOW)

    def two(handle, name):
        calls[2] += 1
        time.sleep(SLOW)

    h = zirv.open(pv)
    group = None
    if how == "group":
        name = "flood_" + uuid.uuid4().hex[:8]
        zirv.groupDefine(name, [pv])
        group = zirv.groupOpen(name)
        assert zirv.groupMonitorStart(group, three) == (1, [1])
    else:
        zirv.monitorStart(h, three)
    zirv.monitorStart(h, one)
    zirv.monitorStart(h, two)
    deadline = time.monotonic() + TIMEOUT
    while not seen and time.monotonic() < deadline:     # the value at the start, maybe a last run's
        time.sleep(0.01)
    assert seen
    seen.clear()
    done.clear()
    base = peak = rss()
    w = writer(pv, FLOOD_WRITES)
    try:
        deadline = time.monotonic() + FLOOD_TIMEOUT
        while not done.wait(0.02) and time.monotonic() < deadline and peak - base < FLOOD_GROWTH:
            peak = max(peak, rss())
        peak = max(peak, rss())
    finally:
        if peak - base >= FLOOD_GROWTH:
            w.kill()
        try:
            out = w.communicate(timeout=FLOOD_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            w.kill()
            out = w.communicate()[0]
        if group is not None:
            zirv.groupMonitorStop(group)
            zirv.groupClose(group)
        zirv.monitorStopAll()
    assert peak - base < FLOOD_GROWTH, f"memory grew by {(peak - base) >> 20} MiB"
    assert out.strip() == "written"
    assert seen[-1] == (FLOOD_WRITES, FLOOD_WRITES), (seen, calls, done.is_set(), (peak - base) >> 20)
    marks = [first for first, last in filter(None, seen) if first]
    assert marks == sorted(set(marks))      # newer values only, each once
    assert len(marks) < FLOOD_WRITES and calls[1] < FLOOD_WRITES and calls[2] < FLOOD_WRITES


@pytest.mark.parametrize("make", [
    pytest.param(lambda q: (lambda h: (q.put(None), time.sleep(BEHIND))), id="handle"),
    pytest.param(lambda q: (lambda h, pv: (q.put(None), time.sleep(BEHIND))), id="handle-pv"),
    pytest.param(lambda q: (lambda h, pv, data: (q.put(data.value[0]), time.sleep(BEHIND))), id="handle-pv-pvdata"),
])
def test_callable_behind_a_burst_of_scalars_gets_every_event_in_order(zirv, ioc, make):
    """A burst of scalar events that a callable takes longer over than they come keeps the queue
    far under its budget: every event reaches the callable, in the order written."""
    got = queue.Queue()
    h = zirv.open(ioc.pv("LONG"))
    start = zirv.get(h)
    zirv.monitorStart(h, make(got))
    try:
        assert got.get(timeout=TIMEOUT) in (None, start)      # the value at the start
        w = writer(ioc.pv("LONG"), BURST, start)
        assert w.communicate(timeout=FLOOD_TIMEOUT)[0].strip() == "written"
        values = [got.get(timeout=TIMEOUT) for _ in range(BURST)]
        assert quiet(got)
    finally:
        zirv.monitorStopAll()
        zirv.set(h, 42)
    assert values in ([None] * BURST, [start + i for i in range(1, BURST + 1)])


@pytest.mark.parametrize("dbr", [pytest.param(0, id="DBR_PLAIN"), pytest.param(1, id="DBR_STS"),
                                 pytest.param(2, id="DBR_TIME")])
@pytest.mark.parametrize("record", ["EDGE:WF:EMPTY", "EDGE:WF:PART", "WF:DOUBLE"])
def test_monitor_of_a_whole_array_hears_of_its_value_even_when_empty(zirv, ioc, dbr, record):
    """A monitor of a whole array has its first event at once, also when the server holds no
    element (a server sends no plain record of an empty array): the server's current value with
    zeros after it, as another client reads it; a plain record carries no alarms or stamp, as a
    plain monitor of a scalar shows."""
    name = ioc.pv(record)
    h, scalar = zirv.open(name), zirv.open(ioc.pv("DBL"))
    got = queue.Queue()
    try:
        zirv.monitorStart(h, lambda h, pv, data: got.put(data), dbr=dbr)
        zirv.monitorStart(scalar, lambda h, pv, data: got.put(data), dbr=dbr)
        events = {}
        while len(events) < 2:
            data = got.get(timeout=TIMEOUT)
            events.setdefault(data.nelem > 1, data)
    finally:
        zirv.monitorStopAll()
    served = caget(name)
    event, plain = events[True], events[False]
    assert event.nelem == served["count"]
    assert list(event.value) == served["value"] + [0.0] * (served["count"] - len(served["value"]))
    if dbr == 0:
        assert (event.alarmStatus, event.alarmSeverity, event.ts) == (plain.alarmStatus, plain.alarmSeverity, plain.ts)
    assert zirv.getPVCache(h).value == event.value


def test_a_stopped_monitors_queued_events_never_reach_a_callable_at_its_address(zirv, ioc):
    """Events of a stopped monitor still queued behind a busy callable are dropped, also when the
    address of the callable let go of is taken meanwhile by another one, of another monitor:
    that one hears only its own events, never the old monitor's (nor with the old arguments)."""
    gate, busy, unraisable = threading.Event(), threading.Event(), []
    blocker_h, old_h, new_h = (zirv.open(ioc.pv(n)) for n in ("DBL", "LONG", "LATE"))
    start = zirv.get(blocker_h)
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    first = [True]

    def blocker(h, pv):             # holds the dispatcher up on its second event
        if not first[0]:
            busy.set()
            gate.wait(TIMEOUT)
        first[0] = False

    heard = []
    try:
        zirv.monitorStart(blocker_h, blocker)
        old = lambda h, pv: heard.append(("old", h))    # noqa: E731
        old_id = zirv.monitorStart(old_h, old)
        time.sleep(QUIET)                               # both first events delivered
        zirv.set(blocker_h, start + 1)
        assert busy.wait(TIMEOUT)
        for i in range(5):                              # queued behind the blocker
            zirv.set(old_h, 100 + i)
        time.sleep(QUIET)
        zirv.monitorStop(old_h, old_id)
        zirv.monitorStop(new_h, zirv.monitorStart(new_h, blocker))   # the latest callable no longer old
        address = id(old)
        del old
        gc.collect()
        candidates, new = [], None
        for _ in range(100000):                         # a callable at the old one's address
            f = lambda h: heard.append(("new", h))      # noqa: E731
            if id(f) == address:
                new = f
                break
            candidates.append(f)
        if new is None:
            pytest.skip("no callable took the address of the one let go of")
        zirv.monitorStart(new_h, new)
        gate.set()
        time.sleep(QUIET)
        assert not unraisable, unraisable
        assert [x for x in heard if x[0] == "new"] in ([], [("new", new_h)])
        assert all(h == old_h for who, h in heard if who == "old")
    finally:
        gate.set()
        zirv.monitorStopAll()
        sys.unraisablehook = hook
        zirv.set(blocker_h, start)
        zirv.set(old_h, 42)
