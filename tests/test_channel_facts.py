"""What the channel layer says about a channel in states a control room meets daily: connected
without a value yet, disconnected by a stopped IOC, its Channel Access id, and which open
channels match a list of name patterns.  Against the test IOC (tests/ioc/serve.py).
"""
import time

import pytest

import PyZirv

TIMEOUT = 10.0
RECONNECT = 30.0        # an IOC restart, then Channel Access finding the server again
NOBODY = "ZIRVFACTS:NOT:SERVED"
CY = PyZirv.CyZi()


def wait_until(ready, timeout):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def raising(zirv):
    zirv.withExceptions(True)
    yield zirv
    zirv.withExceptions(False)


def error_code(call):
    with pytest.raises(PyZirv.ZirvException) as e:
        call()
    return e.value.error_code


# ---- connected, no value yet --------------------------------------------------------------

def test_every_cache_path_of_a_channel_without_a_value_says_cache_empty(raising, ioc):
    name = ioc.pv("LONG") + ".DRVH"      # a name no other test opens, so nothing read it yet
    h = raising.checkForHandle(name)
    assert raising.isConnected(h)
    for call in (lambda: raising.getCache(h), lambda: raising.getCache(h, "str"),
                 lambda: raising.getArrayCache(h), lambda: raising.getPVCache(h)):
        assert error_code(call) == CY.IZIRV_CACHE_EMPTY
    raising.withExceptions(False)
    _, status, statuses = raising.getScalarList([h], cacheFlag=True)
    assert status == statuses[0] == CY.IZIRV_CACHE_EMPTY
    assert raising.getCache(h) is None


# ---- the channel's id --------------------------------------------------------------------

def test_channel_id_is_the_channel_access_id_while_connected(zirv, ioc):
    a = zirv.checkForHandle(ioc.pv("DBL"))
    b = zirv.checkForHandle(ioc.pv("LONG"))
    ids = [zirv.getChannelInfo(h).channelID for h in (a, b)]
    assert all(ids) and ids[0] != ids[1]
    zirv.openNoWait()
    never = zirv.open(NOBODY)
    zirv.openNowAndWait(0.05)
    assert zirv.getChannelInfo(never).channelID == 0


def test_channel_id_is_cleared_by_a_close_that_keeps_the_handle(zirv, ioc):
    name = ioc.pv("MBBO") + ".VAL"
    h = zirv.checkForHandle(name)
    assert zirv.getChannelInfo(h).channelID != 0
    assert zirv.closeChannelKeepHandle(h) == 1
    try:
        assert zirv.getChannelInfo(h).channelID == 0
    finally:
        zirv.reconnect([h])


# ---- disconnected ----------------------------------------------------------------------------

def test_disconnected_channel_has_no_type_and_reads_report_its_state(raising, ioc):
    names = {"DBL": 6, "WF:DOUBLE": 6, "STR": 0}
    handles = {n: raising.checkForHandle(ioc.pv(n)) for n in names}
    for n, h in handles.items():
        assert raising.getDataTypeNative(h) == names[n]
    reads = [lambda h: raising.get(h), lambda h: raising.getList(h), lambda h: raising.getArray(h),
             lambda h: raising.get(h, "str"), lambda h: raising.getCache(h),
             lambda h: raising.getArrayCache(h)]
    try:
        ioc.stop()
        assert wait_until(lambda: not any(raising.isConnected(h) for h in handles.values()), TIMEOUT)
        for h in handles.values():
            info = raising.getChannelInfo(h)
            assert (info.dataType, info.zirvConnectionState) == (-1, CY.IZIRV_CS_DISCONN)
            assert raising.getDataTypeNative(h) == -1
            for read in reads:
                assert error_code(lambda: read(h)) == CY.IZIRV_CS_DISCONN
    finally:
        ioc.start()
        back = wait_until(lambda: all(raising.isConnected(h) for h in handles.values()), RECONNECT)
    assert back
    for n, h in handles.items():
        assert raising.getDataTypeNative(h) == names[n]
    assert raising.get(handles["STR"]) == raising.getCache(handles["STR"])


# ---- getChannelList ----------------------------------------------------------------------------

def test_channel_list_matches_patterns_against_open_channels(zirv, ioc):
    opened = [ioc.pv(n) for n in ("WF:SHORT", "WF:LONG", "SLOW:SP")]
    handles = zirv.checkForHandleList(opened)
    table = dict(zip(*zirv.getHandles()))
    wanted = [ioc.pv("WF:SHORT"), ioc.pv("WF:LONG")]
    got = zirv.getChannelList([ioc.pv("WF:[LS]*")])
    assert set(wanted) <= set(got)
    assert all(n in table.values() and n.startswith(ioc.pv("WF:")) for n in got)
    assert got == [table[h] for h in sorted(table) if table[h] in got]     # in handle order
    assert zirv.getChannelList([opened[2], opened[2], ioc.pv("SLOW:S?")]) == [opened[2]]
    assert zirv.getChannelList([ioc.pv("NOT:OPEN:*"), "ZIRV:NOTHING"]) == []
    assert zirv.getChannelList([]) == []
    assert zirv.closeChannelKeepHandle(handles[2]) == 1
    try:
        assert zirv.getChannelList([opened[2]]) == []       # closed, though its handle is kept
    finally:
        zirv.reconnect([handles[2]])
