"""A server that comes back changed, or is gone: the caproto server (fixture `caproto`) restarted
with its WF:SIZED arrays of another size and SHAPED of another type, or stopped, read and monitored
by a client that stayed up, with pyepics in a child process (tests/oracle.py) as the second client
that says what the server now holds."""
import queue
import time

import pytest

import PyZirv
from ioc.caproto_serve import DBL_PREC, DBL_VALUE, KINDED_STATES, SHAPED_TEXT, SIZED_COUNT, SIZED_ENV, sized_values
from oracle import caget

RECONNECT = 30.0       # the server's restart, then Channel Access finding it again
TIMEOUT = 5.0


def served_again(server):
    """Returns once every channel of server that this process has open is connected again (the
    table of channels is the process's: later tests find these channels as a restart left them)."""
    zirv = PyZirv.CyZirv()
    deadline = time.monotonic() + RECONNECT
    while any(name.startswith(server.prefix + ":") for name in zirv.getDisconnectedHandles()[1]):
        assert time.monotonic() < deadline, "no reconnection"
        time.sleep(0.02)


@pytest.fixture
def resized(caproto, monkeypatch):
    """resize(n): restarts the caproto server with WF:SIZED and WF:SIZED:B of n elements (and
    SHAPED a text unless n is SIZED_COUNT); back to SIZED_COUNT afterwards, whatever happens."""
    now = [SIZED_COUNT]

    def resize(count):
        monkeypatch.setenv(SIZED_ENV, str(count))
        caproto.restart()
        now[0] = count
    yield resize
    if now[0] != SIZED_COUNT:
        resize(SIZED_COUNT)
    served_again(caproto)


def reconnected(zirv, *handles):
    deadline = time.monotonic() + RECONNECT
    while not all(zirv.isConnected(h) for h in handles):
        assert time.monotonic() < deadline, "no reconnection"
        time.sleep(0.02)


READS = {
    "getList": lambda z, h: z.getList(h),
    "getArray": lambda z, h: list(z.getArray(h)),
    "getArrayCache": lambda z, h: list(z.getArrayCache(h)),
    "getCompoundList": lambda z, h: z.getCompoundList([h])[0][0],
    "getPV": lambda z, h: z.getPV(h).value,
}


def whole_reads(zirv, h):
    return {how: read(zirv, h) for how, read in READS.items()}


def event_with(events, wanted):
    """True once an event of `wanted` arrives (libca's own first event after a reconnection may
    come before it), within TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    while events.get(timeout=max(0.01, deadline - time.monotonic())) != wanted:
        pass
    return True


def test_reads_and_monitors_follow_a_server_back_with_another_array_size_or_type(zirv, caproto, resized):
    # Of two arrays alike, the client reads and monitors one whole and chose two elements of the other.
    whole, two, shaped = (caproto.pv(n) for n in ("WF:SIZED", "WF:SIZED:B", "SHAPED"))
    hw, h2, hs = zirv.checkForHandleList([whole, two, shaped])
    reconnected(zirv, hw, h2, hs)
    zirv.setNelemToNative(hw)        # whatever an earlier test chose
    events, typed = queue.Queue(), queue.Queue()
    zirv.monitorStart(hw, lambda h, pv, data: events.put(data.value))
    zirv.monitorStart(hs, lambda h, pv, data: typed.put(data.value))
    try:
        assert zirv.setNelem(h2, 2) == 2
        assert event_with(events, sized_values(SIZED_COUNT)) and event_with(typed, [DBL_VALUE])
        assert whole_reads(zirv, hw) == dict.fromkeys(READS, sized_values(SIZED_COUNT))
        for count, value in ((2 * SIZED_COUNT, SHAPED_TEXT), (SIZED_COUNT, DBL_VALUE)):   # grown, then shrunk again
            resized(count)
            reconnected(zirv, hw, h2, hs)
            served = caget(whole)["value"]
            assert served == sized_values(count) and caget(shaped)["value"] == value
            assert event_with(events, served)
            assert event_with(typed, [value]) and zirv.get(hs) == value
            assert whole_reads(zirv, hw) == dict.fromkeys(READS, served)
            assert zirv.getList(h2) == sized_values(2)
            written = [-v for v in served]
            assert zirv.set(hw, written) == 1
            assert event_with(events, written)
            assert zirv.getPVCache(hw).value == written
    finally:
        zirv.monitorStop(hw)
        zirv.monitorStop(hs)
        zirv.setNelemToNative(h2)


def test_list_read_again_follows_a_server_back_with_another_type(zirv, caproto, resized):
    # A list read again goes out as it was resolved the last time while no channel has changed:
    # a server back with SHAPED a text must be asked for a text, not the double of before.
    handles = zirv.checkForHandleList([caproto.pv("SHAPED"), caproto.pv("KINDED")])
    reconnected(zirv, *handles)
    for _ in range(3):
        assert zirv.getScalarList(handles) == ([DBL_VALUE, KINDED_STATES[1]], 1, [1, 1])
    for count, values in ((2 * SIZED_COUNT, [SHAPED_TEXT, DBL_VALUE]), (SIZED_COUNT, [DBL_VALUE, KINDED_STATES[1]])):
        resized(count)
        reconnected(zirv, *handles)
        for _ in range(2):
            assert zirv.getScalarList(handles) == (values, 1, [1, 1])


def answer_comes(query, h, wanted):
    """True once query(h) answers `wanted` (what a connection asks for comes after it), within TIMEOUT."""
    deadline = time.monotonic() + TIMEOUT
    while query(h) != wanted:
        assert time.monotonic() < deadline, f"{query.__name__} gives {query(h)}, not {wanted}"
        time.sleep(0.02)
    return True


def states_come(zirv, h, wanted):
    return answer_comes(zirv.getEnumStrings, h, wanted)


def test_enum_states_follow_a_server_back_with_another_type(zirv, caproto, resized):
    h = zirv.checkForHandle(caproto.pv("KINDED"))
    reconnected(zirv, h)
    assert states_come(zirv, h, KINDED_STATES) and zirv.getPV(h).value == [KINDED_STATES[1]]
    resized(2 * SIZED_COUNT)                 # now a double: its old states name nothing
    reconnected(zirv, h)
    assert zirv.getEnumStrings(h) == [] and zirv.getPV(h).value == [DBL_VALUE]
    assert zirv.getPV(h, "str").value == [caget(caproto.pv("KINDED"), 0)["value"]]
    resized(SIZED_COUNT)                     # an enum again, with its states
    reconnected(zirv, h)
    assert states_come(zirv, h, KINDED_STATES) and zirv.getPV(h).value == [KINDED_STATES[1]]


def test_precision_follows_a_server_back_with_a_text_for_a_double(zirv, caproto, resized):
    h = zirv.checkForHandle(caproto.pv("SHAPED"))
    reconnected(zirv, h)
    assert answer_comes(zirv.getPrecision, h, DBL_PREC) and zirv.getCtrl(h).precision == DBL_PREC
    resized(2 * SIZED_COUNT)                 # now a text: no precision, no units
    reconnected(zirv, h)
    assert zirv.get(h) == caget(caproto.pv("SHAPED"))["value"] == SHAPED_TEXT
    assert answer_comes(zirv.getPrecision, h, 0) and zirv.getUnits(h) == ""
    assert zirv.getCtrl(h).precision == 0 and zirv.getPrecision(h) == 0     # a control read of the text
    resized(SIZED_COUNT)                     # a double again
    reconnected(zirv, h)
    assert answer_comes(zirv.getPrecision, h, DBL_PREC)


# ---- a server gone --------------------------------------------------------------------------

def cache_statuses(zirv, handles, group):
    """The statuses every cache read gives for each of handles (members of group, in order)."""
    got = {
        "getPVCache": [zirv.getPVCache(h).status for h in handles],
        "getCtrlCache": [zirv.getCtrlCache(h).status for h in handles],
        "getPVList": [p.status for p in zirv.getPVList(handles, cacheFlag=True)[0]],
        "getPVGroupCache": [p.status for p in zirv.getPVGroupCache(group).pvdata],
        "getGroupCache": zirv.getGroupCache(group)[2],
    }
    for dt in ("native", "float", "str"):
        got["getScalarList " + dt] = zirv.getScalarList(handles, dt, cacheFlag=True)[2]
        got["getScalarArray " + dt] = zirv.getScalarArray(handles, dt, cacheFlag=True)[2]
        got["getCompoundList " + dt] = zirv.getCompoundList(handles, dt, cacheFlag=True)[2]
    return got


def test_cache_reads_of_a_channel_whose_server_is_gone(zirv, ioc, caproto, capsys):
    # A cache read of a channel whose server is gone gives the values it last had, with the
    # channel's connection state (604) as its status: the records, lists and groups say so for
    # the gone channels alone. getCache looks at the channel's native type first, which a
    # disconnection makes unknown, and so reports the connection state with no value.
    names = [ioc.pv("DBL"), caproto.pv("DBL"), caproto.pv("WF:VAR")]
    handles = zirv.checkForHandleList(names)
    reconnected(zirv, *handles)
    group = "ZIRV:GONE"
    zirv.groupDefine(group, names)
    gh = zirv.groupOpen(group)
    try:
        assert zirv.getGroup(gh)[1] == 1                   # the records hold values
        assert [zirv.getCtrl(h).status for h in handles] == [1, 1, 1]
        before = cache_statuses(zirv, handles, gh)
        assert before == {k: [1, 1, 1] for k in before}
        held = [zirv.getPVCache(h).value for h in handles]
        caproto.stop()
        deadline = time.monotonic() + TIMEOUT
        while any(zirv.isConnected(h) for h in handles[1:]):
            assert time.monotonic() < deadline, "no disconnection"
            time.sleep(0.02)
        assert [zirv.getCache(h) for h in handles] == [caget(names[0])["value"], None, None]
        assert [zirv.getPVCache(h).value for h in handles] == held
        assert cache_statuses(zirv, handles, gh) == {k: [1, 604, 604] for k in before}
    finally:
        zirv.groupClose(gh)
        caproto.start()
        served_again(caproto)
        capsys.readouterr()
