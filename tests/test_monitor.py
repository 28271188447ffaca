"""Single-channel monitors against the test IOC: callables of one, two and three parameters,
stopping, error reports, IOC restarts, connection callbacks, the references kept for callables,
and the query methods."""
import gc
import os
import queue
import subprocess
import sys
import threading
import time
import weakref

import pytest

import PyZirv
from oracle import caget

TIMEOUT = 5.0
QUIET = 0.5            # how long a stopped monitor is watched for stray calls
RECONNECT = 30.0       # an IOC restart, then Channel Access finding the server again
START_SOURCE = ("monitorStart(handlePV, object cb=None," + " " * 13 + "DBR_TYPE dbr=DBR_TIME," + " " * 13
                + "unsigned int mask=DBE_VALUE|DBE_LOG|DBE_ALARM)")
BAD_SIGNATURE = ("The signature of the monitor callback function \t\t    given by the user is not supported."
                 " Valid fns are:" + " " * 21 + "1) callback(handle) or 2) callback(pvdata, handle, pv_name) ")
HANDLE_OR_PV = "First input argument, should be of type <class 'int'> if handle, else <class 'str'> if PV"


@pytest.fixture
def zirv(ioc):
    z = PyZirv.CyZirv()
    yield z
    z.monitorStopAll()


@pytest.fixture
def counter(zirv, ioc):
    return zirv.open(ioc.pv("COUNTER"))


def quiet(q):
    """True when nothing more arrives on q: drains it, then watches it for QUIET seconds."""
    while not q.empty():
        q.get_nowait()
    time.sleep(QUIET)
    return q.empty()


CALLABLES = [
    pytest.param(lambda q: (lambda h: q.put((h,))), 1, id="handle"),
    pytest.param(lambda q: (lambda h, pv: q.put((h, pv))), 2, id="handle-pv"),
    pytest.param(lambda q: (lambda h, pv, data: q.put((h, pv, data))), 3, id="handle-pv-pvdata"),
]


@pytest.mark.parametrize("make, nargs", CALLABLES)
def test_callable_receives_updates(zirv, ioc, counter, make, nargs):
    got = queue.Queue()
    mid = zirv.monitorStart(counter, make(got))
    events = [got.get(timeout=TIMEOUT) for _ in range(3)]
    assert all(len(e) == nargs and e[0] == counter for e in events)
    if nargs >= 2:
        assert {e[1] for e in events} == {ioc.pv("COUNTER")}
    if nargs == 3:
        assert all(isinstance(e[2], PyZirv.pvdata) for e in events)
        values = [e[2].value[0] for e in events]
        assert values == sorted(values) and values[0] < values[-1]
    assert mid in zirv.getMonitorIDs(counter)


@pytest.mark.parametrize("stop", [
    pytest.param(lambda z, h, mid: z.monitorStop(h, mid), id="by-id"),
    pytest.param(lambda z, h, mid: z.monitorStop(h), id="channel"),
    pytest.param(lambda z, h, mid: z.monitorStop(h, 0), id="channel-id-0"),
    pytest.param(lambda z, h, mid: z.monitorStopAll(), id="all"),
])
@pytest.mark.parametrize("make, nargs", CALLABLES)
def test_stopped_monitor_calls_nothing(zirv, counter, stop, make, nargs):
    got = queue.Queue()
    mid = zirv.monitorStart(counter, make(got))
    got.get(timeout=TIMEOUT)
    assert stop(zirv, counter, mid) == 1
    assert quiet(got)
    assert mid not in zirv.getMonitorIDs(counter)


def test_stop_by_id_keeps_the_other_monitor(zirv, counter):
    first, second = queue.Queue(), queue.Queue()
    a = zirv.monitorStart(counter, lambda h: first.put(h))
    zirv.monitorStart(counter, lambda h: second.put(h))
    zirv.monitorStop(counter, a)
    assert quiet(first)
    assert second.get(timeout=TIMEOUT) == counter


def test_stop_with_text_id_raises_and_stops_nothing(zirv, counter):
    got = queue.Queue()
    zirv.monitorStart(counter, lambda h, pv: got.put(h))
    with pytest.raises(Exception) as info:
        zirv.monitorStop(counter, "7")
    assert type(info.value) is Exception
    assert str(info.value) == ("EXCEPTION RAISED IN PyZirv def monitorStop. \n" + " " * 21
                               + "monitorPolicy ID (mpid) should be of type <class 'int'>")
    assert got.get(timeout=TIMEOUT) == counter


def test_notify_milliseconds_spaces_the_deliveries(zirv, counter):
    # The counter changes ten times a second: a monitor throttled to one call a second hears of
    # a few of its changes over 2.5 s (one at once, the next no sooner than a second later),
    # an unthrottled one of every change; the cache follows every change either way.
    throttled, every = queue.Queue(), queue.Queue()
    zirv.monitorStart(counter, lambda h, pv, data: throttled.put(data.value[0]), notify_milliseconds=1000)
    zirv.monitorStart(counter, lambda h, pv, data: every.put(data.value[0]), notify_milliseconds=0)
    first = throttled.get(timeout=TIMEOUT)
    time.sleep(2.5)
    heard = [first] + [throttled.get_nowait() for _ in range(throttled.qsize())]
    assert 2 <= len(heard) <= 4 and heard == sorted(heard)
    assert every.qsize() >= 10
    assert zirv.getPVCache(counter).value[0] > heard[-1]


def test_raising_callback_is_reported_and_next_event_delivered(zirv, counter, monkeypatch, capfd):
    seen, got = [], queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.object))

    def cb(h, pv):
        if not seen:
            raise RuntimeError("first event fails")
        got.put(h)
    zirv.monitorStart(counter, cb)
    assert got.get(timeout=TIMEOUT) == counter
    assert seen[0] == "PyZirv.cy_event_handler_wrapper"
    assert "RuntimeError: first event fails" in capfd.readouterr().err


def test_monitor_survives_ioc_restart(zirv, ioc, counter):
    got = queue.Queue()
    zirv.monitorStart(counter, lambda h, pv, data: got.put(data.value[0]))
    got.get(timeout=TIMEOUT)
    ioc.restart()      # the old IOC's circuit is gone well before the new one serves
    deadline = time.monotonic() + RECONNECT
    while not zirv.isConnected(counter):
        assert time.monotonic() < deadline, "no reconnection"
        time.sleep(0.02)
    # The new IOC's counter goes on counting through the same monitor (an earlier restart may
    # have left the old one as low as the new one, so the values alone tell nothing apart).
    # Events of the old IOC may still be on their way to the callable, so the count is looked
    # for among the next few events.
    last = got.get(timeout=TIMEOUT)
    for _ in range(20):
        value = got.get(timeout=TIMEOUT)
        if value > last:
            break
        last = value
    else:
        pytest.fail("the monitor does not count on after the restart")


def wait_for(got, wanted, timeout):
    """Reads got until `wanted` arrives (a callable may hear of one change more than once)."""
    deadline = time.monotonic() + timeout
    while got.get(timeout=max(0.01, deadline - time.monotonic())) != wanted:
        pass
    return True


def test_connection_callbacks_on_ioc_stop_and_start(zirv, ioc):
    got = queue.Queue()
    name = ioc.pv("BO") + ".VAL"       # a channel name no other test opens: its first connection is ours
    h = zirv.open(name, lambda handle, pv, status: got.put((handle, pv, status)))
    assert wait_for(got, (h, name, 602), TIMEOUT)
    try:
        ioc.stop()
        assert wait_for(got, (h, name, 604), TIMEOUT)
    finally:
        ioc.start()
    assert wait_for(got, (h, name, 602), RECONNECT)


@pytest.mark.parametrize("make, nargs", CALLABLES)
def test_stopped_monitor_releases_its_callable(zirv, counter, make, nargs):
    got = queue.Queue()
    cb = make(got)
    ref = weakref.ref(cb)
    mid = zirv.monitorStart(counter, cb)
    del cb
    gc.collect()
    got.get(timeout=TIMEOUT)            # the only reference left is the module's
    got.get(timeout=TIMEOUT)
    zirv.monitorStop(counter, mid)
    zirv.monitorStart(counter)          # py_cb now holds None instead
    gc.collect()
    assert ref() is None


def test_callable_shared_by_two_monitors_lives_while_one_runs(zirv, ioc, counter):
    got = queue.Queue()
    other = zirv.open(ioc.pv("DBL"))
    cb = lambda h, pv: got.put(h)  # noqa: E731
    ref = weakref.ref(cb)
    zirv.monitorStart(counter, cb)
    zirv.monitorStart(other, cb)        # the registry now ties cb to `other` only
    zirv.monitorStop(other)             # ... and drops that entry
    zirv.monitorStart(counter)
    del cb
    gc.collect()
    assert ref() is not None
    while not got.empty():
        got.get_nowait()
    assert got.get(timeout=TIMEOUT) == counter     # from the monitor still running


def test_callback_may_call_back_into_cyzirv(zirv, ioc, counter):
    got = queue.Queue()
    ids = []
    started = threading.Event()   # the first event may come before monitorStart has returned

    def cb(h, pv):
        got.put(zirv.open(ioc.pv("STR")))           # waits on the network from the callback
        started.wait(TIMEOUT)
        got.put(zirv.monitorStop(h, ids[0]))        # stops its own monitor
    ids.append(zirv.monitorStart(counter, cb))
    started.set()
    opened = got.get(timeout=TIMEOUT)
    assert opened > 0 and zirv.isConnected(opened)
    assert got.get(timeout=TIMEOUT) == 1
    assert quiet(got)


def test_data_events_of_different_sizes_keep_their_own_values(zirv, ioc):
    """Events of a ten-element and a one-element channel take turns in the reused queue slots:
    each record shows its own channel's elements, never cells left by the other."""
    wave, scalar = zirv.open(ioc.pv("WF:DOUBLE")), zirv.open(ioc.pv("DBL"))
    got = queue.Queue()
    for h in (wave, scalar):
        zirv.monitorStart(h, lambda h, pv, data: got.put((h, data.nelem, list(data.value))))
    try:
        for step in range(1, 4):
            zirv.set(wave, [float(10 * step + i) for i in range(10)])
            zirv.set(scalar, float(step))
        seen = {wave: [], scalar: []}
        deadline = time.monotonic() + TIMEOUT
        while (not seen[wave] or seen[wave][-1] != (10, [30.0 + i for i in range(10)])
               or not seen[scalar] or seen[scalar][-1] != (1, [3.0])):
            h, nelem, value = got.get(timeout=max(0.01, deadline - time.monotonic()))
            seen[h].append((nelem, value))
        assert all(n == 10 and len(v) == 10 for n, v in seen[wave])
        assert all(n == 1 and len(v) == 1 for n, v in seen[scalar])
    finally:
        zirv.monitorStopAll()
        zirv.set(wave, [float(i) for i in range(1, 11)])
        zirv.set(scalar, 1.5)

RECORD_FIELDS = ["value", "status", "statusAsString", "nelem", "alarmStatus", "alarmSeverity", "alarmStatusAsString",
                 "alarmSeverityAsString", "pulseID", "dataType", "dataTypeAsString", "ts", "tsDate", "tsDateAsString",
                 "bsDateAsString"]


@pytest.mark.parametrize("name, written, initial", [
    ("DBL", 95.25, 1.5),             # in the major alarm band
    ("LONG", 7, 42),
    ("STR", "abc", "hello"),
    ("MBBO", 2, 1),                  # enum states as text
    ("WF:CHAR", [5, 6, 7], list(range(1, 11))),
    ("WF:DOUBLE", [1.5, 2.5], [float(i) for i in range(1, 11)]),
])
def test_event_record_matches_a_read_of_the_same_value(zirv, ioc, name, written, initial):
    """The record an event hands a three-parameter callable holds, field for field, what a read
    of the same, unchanged value gives."""
    h = zirv.open(ioc.pv(name))
    got = queue.Queue()
    zirv.monitorStart(h, lambda h, pv, data: got.put(data))
    try:
        got.get(timeout=TIMEOUT)     # the value at the start
        zirv.set(h, written)
        event = got.get(timeout=TIMEOUT)
        time.sleep(QUIET)            # the last event is the value the read below sees
        while not got.empty():
            event = got.get_nowait()
        read = zirv.getPV(h)
        assert read.ts == event.ts, "the value changed meanwhile"
        assert {f: getattr(event, f) for f in RECORD_FIELDS} == {f: getattr(read, f) for f in RECORD_FIELDS}
    finally:
        zirv.monitorStopAll()
        zirv.set(h, initial)


def test_pend_holding_the_lock_delays_delivery_only(zirv, counter):
    got = queue.Queue()
    zirv.monitorStart(counter, lambda h, pv: got.put(h))
    zirv.ca_pend_event(0.5)             # runs with the interpreter lock held
    assert got.get(timeout=TIMEOUT) == counter


def test_without_callable_registers_nothing_and_ids_rise(zirv, counter):
    a = zirv.monitorStart(counter)
    b = zirv.monitor(counter)
    assert b == a + 1
    assert {a, b} <= set(zirv.getMonitorIDs(counter))
    assert zirv.getNoMonitors(counter) >= 2


def test_monitor_uses_overridden_monitor_start(ioc):
    class Mine(PyZirv.CyZirv):
        def monitorStart(self, *args):
            return ("mine",) + args
    z = Mine()
    assert z.monitor(5, None) == ("mine", 5, None, 2, 7, 0)


def test_dbr_out_of_range_prints_warning_and_uses_time(zirv, counter, capsys):
    mid = zirv.monitorStart(counter, None, 5)
    assert capsys.readouterr().out.splitlines() == [
        f"***Warning*** from monitorStart for handle= {counter}",
        "dbr base type should be one of" + " " * 19 + "DBR_PLAIN, DBR_STS, DBR_TIME, DBR_GR, DBR_CTRL",
        "Assuming DBR_TIME"]
    assert zirv.getMonitorPolicyVector(counter, mid).zirvDbrType == 2


@pytest.mark.parametrize("mask, flags", [
    (7, (1, 1, 1, 0)), (8, (0, 0, 0, 1)), (5, (1, 0, 1, 0)),
])
def test_monitor_policy_vector(zirv, counter, mask, flags):
    mid = zirv.monitorStart(counter, lambda h: None, mask=mask)
    mp = zirv.getMonitorPolicyVector(counter, mid)
    assert (mp.monid, mp.mask, mp.userArgs, mp.status, mp.zirvDbrType) == (mid, mask, mid, 1, 2)
    assert (mp.dataType, mp.dbrDataType) == (6, 20)      # DBF_DOUBLE, DBR_TIME_DOUBLE
    assert (mp.maskHasDBE_VALUE, mp.maskHasDBE_LOG, mp.maskHasDBE_ALARM, mp.maskHasDBE_PROPERTY) == flags


def test_monitor_policy_vector_unknown_id_gives_defaults(zirv, counter):
    mp = zirv.getMonitorPolicyVector(counter, 4_000_000_000)
    assert (mp.dataType, mp.dbrDataType, mp.zirvDbrType, mp.nelem, mp.mask, mp.userArgs, mp.status,
            mp.monid) == (0, 0, 0, 1, 0, 0, 1, 0)


@pytest.mark.parametrize("call, source, info", [
    (lambda z: z.monitorStart(None), START_SOURCE,
     "First input argument, should be of type <class 'int'> if handle," + " " * 18 + "else <class 'str'> if PV"),
    (lambda z: z.monitorStop(3.5), "monitorStop(handlePV, mpid=None)",
     "First input argument, should be of type <class 'int'> if handle," + " " * 17 + "else <class 'str'> if PV"),
    (lambda z: z.getMonitorIDs([1]), "getMonitorIDs(handlePV)", HANDLE_OR_PV),
    (lambda z: z.getNoMonitors(b"x"), "getNoMonitors(handlePV)", HANDLE_OR_PV),
])
def test_wrong_channel_argument(zirv, call, source, info):
    with pytest.raises(PyZirv.ZirvException) as e:
        call(zirv)
    assert (e.value.type, e.value.source, e.value.error_info, e.value.error_code) == ("ZirvError", source, info, -1)


def test_policy_vector_wrong_channel_argument(zirv):
    with pytest.raises(Exception) as e:
        zirv.getMonitorPolicyVector(3.5, 1)
    assert type(e.value) is Exception
    assert str(e.value) == "EXCEPTION RAISED IN PyZirv def getMonitorPolicyVector \n" + HANDLE_OR_PV


class Unhashable(list):
    def __call__(self, h):
        pass


@pytest.mark.parametrize("cb, exc", [
    (lambda: None, PyZirv.ZirvException),
    (lambda a, b, c, d: None, PyZirv.ZirvException),
    (Unhashable(), TypeError),
])
def test_unsupported_callable_starts_nothing(zirv, counter, cb, exc):
    before = zirv.getNoMonitors(counter)
    with pytest.raises(exc) as e:
        zirv.monitorStart(counter, cb)
    if exc is PyZirv.ZirvException:
        assert (e.value.source, e.value.error_info) == (START_SOURCE, BAD_SIGNATURE)
    assert zirv.getNoMonitors(counter) == before


def test_unknown_handle(zirv):
    assert zirv.monitorStart(4_000_000_000, lambda h: None) == 1017
    zirv.enableExceptions = True
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.monitorStart(4_000_000_000)
    assert (e.value.error_code, e.value.handle, e.value.source) == (1017, 4_000_000_000, START_SOURCE)


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(mask=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(dbr=2 ** 40), OverflowError, "value too large to convert to DBR_TYPE"),
    (dict(notify_milliseconds=70000), OverflowError, "value too large to convert to unsigned short"),
    (dict(mask="7"), TypeError, "an integer is required"),
])
def test_bad_numbers_start_nothing(zirv, counter, kwargs, exc, text):
    before = zirv.getNoMonitors(counter)
    with pytest.raises(exc, match=text):
        zirv.monitorStart(counter, **kwargs)
    assert zirv.getNoMonitors(counter) == before


EXIT_SCRIPT = """
import sys, time, PyZirv
z = PyZirv.CyZirv()
h = z.open(sys.argv[1])
def slow(handle, pv, data):
    time.sleep(float(sys.argv[2]))
z.monitorStart(h, slow)
z.monitorStart(h, lambda handle, pv: None)
time.sleep(0.5)
print("leaving")
"""


@pytest.mark.parametrize("pause", ["0", "0.3"])
def test_interpreter_exit_while_events_arrive(ioc, pause):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, ioc.pv("COUNTER"), pause], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "leaving"



THROTTLE = 1.0      # the gap of the throttled monitor below, in seconds
THROTTLED = [
    pytest.param(lambda z, h, q: (lambda h: q.put(z.getCache(h))), id="handle"),
    pytest.param(lambda z, h, q: (lambda h, pv: q.put(z.getCache(h))), id="handle-pv"),
    pytest.param(lambda z, h, q: (lambda h, pv, data: q.put(data.value[0])), id="handle-pv-pvdata"),
]


@pytest.mark.parametrize("make", THROTTLED)
def test_throttled_callable_ends_on_the_newest_value(zirv, ioc, make):
    """Changes that come sooner than a throttled monitor's gap after its last call are not lost
    to its callable: the newest of them reaches it once the gap has passed, also when the channel
    changes no more, so the callable ends on the value another client reads."""
    h = zirv.open(ioc.pv("LONG"))
    start = zirv.get(h)
    got = queue.Queue()
    zirv.monitorStart(h, make(zirv, h, got), notify_milliseconds=int(THROTTLE * 1000))
    try:
        assert got.get(timeout=TIMEOUT) == start        # the value at the start, called at once
        for value in (7, 8, 9):                         # all within the gap
            assert zirv.set(h, value) == 1
        calls = [got.get(timeout=TIMEOUT)]
        time.sleep(2 * THROTTLE)                        # no further change: nothing more is owed
        calls += [got.get_nowait() for _ in range(got.qsize())]
        assert calls[-1] == 9 == caget(ioc.pv("LONG"))["value"]
        assert len(calls) <= 2
    finally:
        zirv.monitorStopAll()
        zirv.set(h, start)


@pytest.mark.parametrize("stop", [
    pytest.param(lambda z, h, mid: z.monitorStop(h, mid), id="by-id"),
    pytest.param(lambda z, h, mid: z.close(h), id="close"),
])
def test_throttled_monitor_stopped_within_its_gap_calls_nothing_more(zirv, ioc, stop):
    h = zirv.open(ioc.pv("LONG"))
    start = zirv.get(h)
    got = queue.Queue()
    mid = zirv.monitorStart(h, lambda h, pv, data: got.put(data.value[0]), notify_milliseconds=int(THROTTLE * 1000))
    try:
        assert got.get(timeout=TIMEOUT) == start
        assert zirv.set(h, 7) == 1                      # within the gap: owed ...
        assert stop(zirv, h, mid) == 1                  # ... to a monitor that is no more
        time.sleep(2 * THROTTLE)
        assert got.empty()
    finally:
        zirv.monitorStopAll()
        zirv.set(ioc.pv("LONG"), start)
