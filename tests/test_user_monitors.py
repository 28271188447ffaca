"""Monitors as users run them: channels closed under running monitors."""
import gc
import queue
import time
import weakref

import pytest

TIMEOUT = 5.0
QUIET = 0.5     # how long a closed channel's monitor is watched for stray calls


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
