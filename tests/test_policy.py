"""Request, cache-wait and action-when-monitor policies, and the get and put completion callbacks,
against the test IOC."""
import os
import queue

import pytest

import PyZirv

TIMEOUT = 5.0


@pytest.fixture
def zirv(ioc):
    return PyZirv.CyZirv()


@pytest.fixture
def dbl(zirv, ioc):
    h = zirv.open(ioc.pv("DBL"))
    yield h
    zirv.setCallbackPut(h)
    zirv.set(h, 1.5)        # the value other tests expect


def test_get_completion_reaches_callable(zirv, dbl):
    got = queue.Queue()
    assert zirv.setCallbackGet(dbl, got.put) is None
    zirv.get(dbl)
    assert got.get(timeout=TIMEOUT) == dbl


def test_put_completion_reaches_callable(zirv, dbl):
    got = queue.Queue()
    assert zirv.setCallbackPut(dbl, got.put) is None
    zirv.set(dbl, 2.5)
    assert got.get(timeout=TIMEOUT) == dbl


def test_request_policy_callable_wins_over_method(zirv, dbl):
    got = queue.Queue()
    assert zirv.setChannelRequestPolicyGet(dbl, 0, 0, 1, got.put) is None
    zirv.get(dbl)
    assert got.get(timeout=TIMEOUT) == dbl


def test_callback_by_name_opens_the_channel(zirv, ioc):
    got = queue.Queue()
    name = ioc.pv("WF:SHORT")
    zirv.setCallbackGet(name, got.put)
    h = zirv.getHandleFromPV(name)
    assert h > 0
    zirv.get(h)
    assert got.get(timeout=TIMEOUT) == h


def test_default_callback_leaves_registry_entry(zirv, dbl):
    got = queue.Queue()
    zirv.setCallbackPut(dbl, got.put)
    zirv.setCallbackPut(dbl)                   # library's own completion handling again
    zirv.set(dbl, 3.5)
    zirv.setCallbackPut(dbl, got.put)          # the entry was kept, and is replaced
    zirv.set(dbl, 4.5)
    assert got.get(timeout=TIMEOUT) == dbl


@pytest.mark.parametrize("args, line", [
    ((5, 0, 0), "5 is an INVALID ChannelWhenToFlushSendBufferPolicyKind"),
    ((-1, 0, 0), "-1 is an INVALID ChannelWhenToFlushSendBufferPolicyKind"),
    ((0, 3, 0), "3 is an INVALID ChannelWaitForResponsePolicyKind"),
    ((0, 0, 7), "7 is an INVALID ChannelRequestPolicyKind"),
])
def test_request_policy_invalid_kinds_printed(zirv, dbl, capfd, args, line):
    zirv.setChannelRequestPolicyGet(dbl, *args)
    assert line in capfd.readouterr().out.splitlines()


def test_request_policy_zero_kinds_change_nothing(zirv, dbl, capfd):
    zirv.setChannelRequestPolicyGet(dbl, 0, 0, 0)
    zirv.get(dbl)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call, exc, text", [
    (lambda z: z.setCallbackGet(3.5, print), Exception,
     "Exception raised in PyZirv: setCallbackGet First input argument should be of type <class 'int'> if handle,"
     + " " * 17 + "else <class 'str'> if PV"),
    (lambda z: z.setCallbackPut(None, print), Exception,
     "Exception raised in PyZirv: setCallbackPut First input argument, should be of type <class 'int'> if handle,"
     + " " * 17 + "else <class 'str'> if PV"),
    (lambda z: z.setChannelRequestPolicyGet(3.5, 0, 0, 0), TypeError,
     "Exception raised in PyZirv: setChannelRequestPolicyGet \n"
     "First Input argument  should be of type <class 'int'> if handle, else <class 'str'> if PV"),
    (lambda z: z.setCallbackGet(-1, print), OverflowError, "can't convert negative value to unsigned int"),
    (lambda z: z.setChannelRequestPolicyGet(1, 2 ** 40, 0, 0), OverflowError,
     "value too large to convert to ChannelWhenToFlushSendBufferPolicyKind"),
    (lambda z: z.setGetCacheWaitPolicy(z.open(os.environ["ZIRV_TEST_PREFIX"] + ":DBL"), 2 ** 40), OverflowError,
     "value too large to convert to ChannelGetCacheWaitPolicyKind"),
    (lambda z: z.setGetActionWhenMonitorPolicyAllHandles("1"), TypeError, "an integer is required"),
])
def test_bad_arguments(zirv, ioc, call, exc, text):
    with pytest.raises(exc) as info:
        call(zirv)
    assert type(info.value) is exc and str(info.value) == text


CACHE = ["Allowed ChannelGetCacheWaitPolicyKind are:", "The value entered was 7 hence assuming default value GET_CACHE_WAIT"]
ACTION = ["Allowed ChannelGetActionWhenMonitorPolicyKind are:",
          "The value entered was 7 hence assuming default value GET_FROM_IOC"]


@pytest.mark.parametrize("call, lines", [
    (lambda z, h: z.setGetCacheWaitPolicy(h, 7),
     ["WARNING: PyZirv def setGetCacheWaitPolicy(handle/PV, ChannelGetCacheWaitPolicyKind)", CACHE[0],
      "GET_CACHE_NO_CHECK (0), GET_CACHE_NO_WAIT (1),GET_CACHE_WAIT (2)", CACHE[1]]),
    (lambda z, h: z.setGetCacheWaitPolicyAllHandles(7),
     ["WARNING: PyZirv def setGetCacheWaitPolicyAllHandles(" + " " * 17 + "ChannelGetCacheWaitPolicyKind)",
      CACHE[0], "GET_CACHE_NO_CHECK (0), GET_CACHE_NO_WAIT (1)," + " " * 17 + "GET_CACHE_WAIT (2)", CACHE[1]]),
    (lambda z, h: z.setGetActionWhenMonitorPolicy(h, 7),
     ["WARNING: PyZirv def setGetActionWhenMonitorPolicy", ACTION[0], "GET_FROM_CACHE (0), GET_FROM_IOC (1)", ACTION[1]]),
    (lambda z, h: z.setGetActionWhenMonitorPolicyAllHandles(7),
     ["WARNING: PyZirv def setGetActionWhenMonitorPolicyAllHandles", ACTION[0], " GET_FROM_CACHE (0), GET_FROM_IOC (1)",
      ACTION[1]]),
    (lambda z, h: z.setGetCacheWaitPolicy(h, -1), ["-1 is an INVALID ChannelGetCacheWaitKind"]),
    (lambda z, h: z.setGetCacheWaitPolicyAllHandles(-1), ["-1 is an INVALID ChannelGetCacheWaitKind"]),
    (lambda z, h: z.setGetActionWhenMonitorPolicy(h, -1), ["-1 is an INVALID ChannelGetActionWhenMonitorKind"]),
    (lambda z, h: z.setGetActionWhenMonitorPolicyAllHandles(-1), ["-1 is an INVALID ChannelGetActionWhenMonitorKind"]),
    (lambda z, h: z.setGetCacheWaitPolicy(h, 2), []),
    (lambda z, h: z.setGetActionWhenMonitorPolicy(h, 0), []),
])
def test_cache_and_action_policies(zirv, dbl, capfd, call, lines):
    assert call(zirv, dbl) == 1
    assert capfd.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("base, used, lines", [
    (1, 1, []),
    (0, 0, []),
    (4, 2, ["WARNING: PyZirv def setDbrBase(handle/PV, DBR_TYPE)", "Allowed DBR_TYPEs are:",
            "DBR_PLAIN (0), DBR_STS(1), DBR_TIME(2)", "The value entered was 4 hence assuming DBR_TIME"]),
])
def test_dbr_base(zirv, ioc, capfd, base, used, lines):
    h = zirv.open(ioc.pv("WF:LONG"))
    try:
        assert zirv.setDbrBase(h, base) == 1
        assert capfd.readouterr().out.splitlines() == lines
        assert zirv.getDbrBase(h) == used
    finally:
        zirv.setDbrBase(h, 2)


def test_dbr_base_too_large(zirv, dbl):
    with pytest.raises(OverflowError, match="value too large to convert to DBR_TYPE"):
        zirv.setDbrBase(dbl, 2 ** 40)
