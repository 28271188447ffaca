"""What the channel layer says about a channel in states a control room meets daily: connected
without a value yet, disconnected by a stopped IOC, its Channel Access id, and which open
channels match a list of name patterns.  Against the test IOC (tests/ioc/serve.py).
"""
import time

import pytest

import PyZirv
from oracle import caget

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
def code(zirv, zirv_error):
    """code(f, *args): the error code of the ZirvException f(*args) raises with exceptions on."""
    return lambda f, *args: zirv_error(zirv, f, *args).error_code


# ---- connected, no value yet --------------------------------------------------------------

def test_every_cache_path_of_a_channel_without_a_value_says_cache_empty(zirv, code, ioc):
    name = ioc.pv("LONG") + ".DRVH"      # a name no other test opens, so nothing read it yet
    h = zirv.checkForHandle(name)
    assert zirv.isConnected(h)
    for f, args in ((zirv.getCache, (h,)), (zirv.getCache, (h, "str")), (zirv.getArrayCache, (h,)),
                    (zirv.getPVCache, (h,))):
        assert code(f, *args) == CY.IZIRV_CACHE_EMPTY
    _, status, statuses = zirv.getScalarList([h], cacheFlag=True)
    assert status == statuses[0] == CY.IZIRV_CACHE_EMPTY
    assert zirv.getCache(h) is None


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

def test_disconnected_channel_has_no_type_and_reads_report_its_state(zirv, code, ioc):
    names = {"DBL": 6, "WF:DOUBLE": 6, "STR": 0}
    handles = {n: zirv.checkForHandle(ioc.pv(n)) for n in names}
    for n, h in handles.items():
        assert zirv.getDataTypeNative(h) == names[n]
    reads = [(zirv.get, ()), (zirv.get, ("str",)), (zirv.getList, ()), (zirv.getArray, ()),
             (zirv.getCache, ()), (zirv.getArrayCache, ()), (zirv.getPV, ()), (zirv.getPV, ("str",)),
             (zirv.getCtrl, ())]
    try:
        ioc.stop()
        assert wait_until(lambda: not any(zirv.isConnected(h) for h in handles.values()), TIMEOUT)
        for h in handles.values():
            info = zirv.getChannelInfo(h)
            assert (info.dataType, info.zirvConnectionState) == (-1, CY.IZIRV_CS_DISCONN)
            assert (info.accessRead, info.accessWrite) == (0, 0)     # as libca says of it
            assert zirv.getDataTypeNative(h) == -1
            for f, args in reads:
                assert code(f, h, *args) == CY.IZIRV_CS_DISCONN
            assert zirv.getPV(h).status == CY.IZIRV_CS_DISCONN    # the record says it too
        _, status, statuses = zirv.getScalarList(list(handles.values()))
        assert status != 1 and 1 not in statuses
        # Scalars alone (read by first elements) fail as the holder read with an array in front.
        scalars = [handles["DBL"], handles["STR"]]
        alone, behind = zirv.getCompoundList(scalars), zirv.getCompoundList([handles["WF:DOUBLE"]] + scalars)
        assert (repr(alone[0]), alone[1:]) == (repr(behind[0][1:]), (behind[1], behind[2][1:]))
        assert 1 not in alone[2]
    finally:
        ioc.start()
        back = wait_until(lambda: all(zirv.isConnected(h) for h in handles.values()), RECONNECT)
    assert back
    for n, h in handles.items():
        assert zirv.getDataTypeNative(h) == names[n]
        info = zirv.getChannelInfo(h)
        assert (info.accessRead, info.accessWrite) == (1, 1)
    assert zirv.get(handles["STR"]) == zirv.getCache(handles["STR"])
    # After the restart a batch read by held type gives what a second client reads.
    values, status, _ = zirv.getScalarList(list(handles.values()))
    expected = [caget(ioc.pv(n))["value"] for n in names]
    assert status == 1 and values == [v[0] if isinstance(v, list) else v for v in expected]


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
