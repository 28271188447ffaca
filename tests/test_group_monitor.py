"""Group monitors with real updates from the test IOC."""
import gc
import queue
import uuid
import weakref

import pytest

import PyZirv

WAIT = 5.0   # generous bound for the first event; the counter record updates every 0.1 s
FIRST_ARG = ("First input argument, should be of type <class 'int'> if group handle, "
             "else <class 'str'> if group name")
BAD_SIGNATURE = ("The signature of the monitor callback function is not supported. \t\t\t\t\t\tSupported fns are:"
                 + " " * 49 + "1) callback(handle) or 2) callback(pvdata, handle, pv_name) ")


@pytest.fixture
def group(zirv, ioc):
    g = "mon_" + uuid.uuid4().hex[:8]
    zirv.groupDefine(g, [ioc.pv("COUNTER"), ioc.pv("DBL")])
    gh = zirv.groupOpen(g)
    yield g, gh, zirv.getHandlesFromWithinGroup(gh)
    zirv.groupClose(gh)


def members_monitored(zirv, handles):
    return [len(zirv.getMonitorIDs(h)) for h in handles]


def one(q):
    return lambda handle: q.put((handle,))


def two(q):
    return lambda handle, pv: q.put((handle, pv))


def three(q):
    return lambda handle, pv, data: q.put((handle, pv, data.value[0]))


@pytest.mark.parametrize("make", [one, two, three])
def test_group_monitor_delivers_updates_and_stops(zirv, ioc, group, make, capsys):
    g, gh, handles = group
    q = queue.Queue()
    status, statuses = zirv.groupMonitorStart(g, make(q))
    assert (status, statuses) == (1, [1, 1])
    assert members_monitored(zirv, handles) == [1, 1]
    out = capsys.readouterr().out
    assert out.count("============//1//") == 2 and out.count("SIGNATURE:") == 2
    seen = set()
    while handles[0] not in seen:                            # the counter keeps counting
        event = q.get(timeout=WAIT)
        assert event[0] in handles
        if len(event) > 1:
            assert event[1] == zirv.getPVFromHandle(event[0])
        seen.add(event[0])
    assert zirv.groupMonitorStop(gh) == (1, [1, 1])
    assert members_monitored(zirv, handles) == [0, 0]


@pytest.mark.parametrize("make", [one, two, three])
def test_closing_a_monitored_group_lets_go_of_its_callables(zirv, ioc, make):
    """A group close ends its member monitors: their callables, of every form, are let go, not
    kept (with all they refer to) until a monitor stop of each member."""
    refs = []
    for _ in range(3):
        g = "mon_" + uuid.uuid4().hex[:8]
        zirv.groupDefine(g, [ioc.pv("COUNTER"), ioc.pv("DBL")])
        gh = zirv.groupOpen(g)
        q = queue.Queue()           # its own: an event still queued for the last group's callable is no sign
        cb = make(q)
        refs.append(weakref.ref(cb))
        assert zirv.groupMonitorStart(gh, cb)[0] == 1
        q.get(timeout=WAIT)
        del cb
        assert zirv.groupClose(gh) == 1
    # The module keeps the last data callable it called (py_cb): a monitor of its own, heard after
    # every event of the closed groups, takes that place.
    last, h = queue.Queue(), zirv.open(ioc.pv("COUNTER"))
    monid = zirv.monitorStart(h, lambda handle, pv, data: last.put(data))
    last.get(timeout=WAIT)
    last.get(timeout=WAIT)          # an event after the start's own: the dispatcher has passed it
    zirv.monitorStop(h, monid)
    gc.collect()
    assert [ref() is not None for ref in refs] == [False, False, False]


def test_callable_list_gives_each_member_its_own(zirv, group):
    g, gh, handles = group
    q = queue.Queue()
    assert zirv.groupMonitorStartWithCBList(gh, cb=[lambda h, pv: q.put(pv), None])[0] == 1
    assert members_monitored(zirv, handles) == [1, 1]
    assert q.get(timeout=WAIT) == zirv.getPVFromHandle(handles[0])
    zirv.groupMonitorStop(g)


def test_no_callable_keeps_the_cache_current(zirv, group, capsys):
    g, gh, handles = group
    assert zirv.groupMonitor(gh) == (1, [1, 1])
    assert capsys.readouterr().out == ""
    first = zirv.getGroupCache(gh)[0][0]
    q = queue.Queue()
    zirv.groupMonitorStart(gh, lambda h: q.put(h))           # a second start adds monitors
    while zirv.getGroupCache(gh)[0][0] == first:
        q.get(timeout=WAIT)
    assert zirv.groupMonitorStop(gh)[0] == 1
    assert members_monitored(zirv, handles) == [0, 0]


def test_stop_leaves_single_channel_monitors_alone(zirv, group):
    g, gh, handles = group
    mid = zirv.monitorStart(handles[1])
    zirv.groupMonitorStart(gh)
    zirv.groupMonitorStop(gh)
    assert zirv.getMonitorIDs(handles[1]) == [mid]
    zirv.monitorStop(handles[1])


def test_bad_dbr_is_replaced_by_time(zirv, group, capsys):
    g, gh, handles = group
    assert zirv.groupMonitorStart(gh, dbr=5) == (1, [1, 1])
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == [f"***Warning*** from groupMonitorStart for handle(orPV)= {gh}",
                       "dbr base type should be one of DBR_PLAIN, DBR_STS, DBR_TIME, DBR_GR, DBR_CTRL",
                       "Assuming DBR_TIME"]
    zirv.groupMonitorStop(gh)


@pytest.mark.parametrize("cb", [lambda: None, lambda a, b, c, d: None])
def test_unsupported_signature_starts_nothing(zirv, group, cb):
    g, gh, handles = group
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.groupMonitorStart(gh, cb)
    assert (e.value.source, e.value.error_info) == ("groupMonitorStart(ghandleName, cb, dbr, mask)", BAD_SIGNATURE)
    assert members_monitored(zirv, handles) == [0, 0]


@pytest.mark.parametrize("cb, text", [
    (None, "EXCEPTION RAISED IN PyZirv def groupMonitorStartWithCBList. \nInput cb should be of type<list> "
           "and give the list of cb objects"),
    ([None], "EXCEPTION RAISED IN PyZirv def groupMonitorStartWithCBList. \nNo of group members doe not match "
             "the length of callback object list"),
])
def test_callable_list_refusals(zirv, group, bad_call, cb, text):
    g, gh, handles = group
    bad_call(Exception, text, zirv.groupMonitorStartWithCBList, gh, cb)
    assert members_monitored(zirv, handles) == [0, 0]


@pytest.mark.parametrize("call, exc", [
    (lambda z, gh: z.groupMonitorStart(gh, notify_milliseconds=65536), OverflowError),
    (lambda z, gh: z.groupMonitorStart(gh, mask=-1), OverflowError),
    (lambda z, gh: z.groupMonitorStart(-1), OverflowError),
    (lambda z, gh: z.groupMonitorStartWithCBList(gh, (None, None)), TypeError),
    (lambda z, gh: z.groupMonitorStop(gh, gh), TypeError),
])
def test_bad_arguments(zirv, group, call, exc):
    with pytest.raises(exc):
        call(zirv, group[1])


@pytest.mark.parametrize("method, source, info", [
    ("groupMonitorStart", "groupMonitorStart(ghandleName, cb, dbr, mask)", FIRST_ARG),
    ("groupMonitor", "groupMonitorStart(ghandleName, cb, dbr, mask)", FIRST_ARG),
    ("groupMonitorStartWithCBList", "groupMonitorStartWithCBList(ghandleName, cb,dbr, mask, notify_milliseconds)",
     FIRST_ARG),
    ("groupMonitorStop", "groupMonitorStop(ghandleName)",
     "First input argument, should be of type <class 'int'>if group handle, else <class 'str'> if group name"),
])
def test_wrong_group_argument(zirv, method, source, info):
    with pytest.raises(PyZirv.ZirvException) as e:
        getattr(zirv, method)(1.5)
    assert (e.value.type, e.value.source, e.value.error_info) == ("ZirvError", source, info)
