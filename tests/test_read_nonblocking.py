"""CyZirv non-blocking reads against the test IOC: getNonBlocking with waitForGetEvent, getAsyn
with waitForBundledEvents, the values then taken from the cache, and printStatusIfError."""
import pytest

import PyZirv
from test_read import DBR_LONG, NOBODY, ca_put

EXC = "Exception raised in PyZirv:"
LIST_KINDS = ("First input argument should be a 'list' of of type <class 'int'> if handles "
              "or <class 'str'> if PVs")
WAIT_NOT_LIST = ("EXCEPTION RAISED IN PyZirv def waitForBundledEvents. \n"
                 "First input argument, should be <type 'list'> of handles or PVs")
WAIT_KINDS = ("EXCEPTION RAISED IN PyZirv def waitForBundledEvents. \n"
              "First input argument, should be a 'list' of of type <class 'int'> if handles "
              "or <class 'str'> if PVs")


def test_get_non_blocking_then_wait_gives_new_value(cz, ioc):
    pv = ioc.pv("LONG")
    h = cz.checkForHandle(pv)
    assert cz.get(h) == 42
    try:
        ca_put(pv, DBR_LONG, [7])
        assert cz.getNonBlocking(h) == 1
        cz.ca_flush_io()
        assert cz.waitForGetEvent(pv) == 1
        assert cz.getCache(h) == 7
    finally:
        ca_put(pv, DBR_LONG, [42])


def test_wait_without_flush_still_gets_the_reply(cz, ioc):
    h = cz.checkForHandle(ioc.pv("DBL"))
    assert cz.getNonBlocking(h) == 1
    assert cz.waitForGetEvent(h) == 1 and cz.getCache(h) == 1.5


@pytest.mark.parametrize("exceptions", [False, True])
def test_get_non_blocking_failure(cz, nobody, exceptions):
    cz.withExceptions(exceptions)
    try:
        if exceptions:
            with pytest.raises(Exception) as e:
                cz.getNonBlocking(nobody)
            assert type(e.value) is Exception
            assert str(e.value) == ("EXCEPTION RAISED in PyZirv def getNonBlocking."
                                    "                     Status = 600")
        else:
            assert cz.getNonBlocking(nobody) == 600
    finally:
        cz.withExceptions(False)


def test_wait_for_get_event_of_a_channel_not_connected(cz, nobody):
    assert cz.waitForGetEvent(nobody) == 600


def test_get_asyn_single_name(cz, ioc):
    assert cz.getAsyn(ioc.pv("STR")) == (1, [1])


@pytest.mark.parametrize("records", [["DBL", "LONG"], ["MBBO", "WF:DOUBLE", "DBL"]])
def test_bundle_of_names_and_handles(cz, ioc, records):
    names = [ioc.pv(r) for r in records]
    handles = [cz.checkForHandle(n) for n in names]
    assert cz.getAsyn(names) == (1, [1] * len(names))
    assert cz.waitForBundledEvents(handles) == (1, [1] * len(names))
    assert cz.getAsyn(tuple(handles)) == (1, [1] * len(names))      # a tuple of handles is taken
    assert cz.waitForBundledEvents(names) == (1, [1] * len(names))


def test_bundle_with_a_missing_reply(cz, ioc, nobody):
    h = cz.checkForHandle(ioc.pv("DBL"))
    assert cz.getAsyn([h, nobody]) == (600, [1, 600])
    assert cz.waitForBundledEvents([h, nobody]) == 600
    assert cz.getCache(h) == 1.5


@pytest.mark.parametrize("method,arg,error,text", [
    ("getAsyn", [], IndexError, None),
    ("waitForBundledEvents", [], IndexError, None),
    ("getAsyn", [3.5], Exception, f"{EXC} getAsyn {LIST_KINDS}"),
    ("waitForBundledEvents", [3.5], Exception, WAIT_KINDS),
    ("waitForBundledEvents", (1, 2), Exception, WAIT_NOT_LIST),
    ("getAsyn", ("A:B",), TypeError, "Expected list, got tuple"),
    ("getAsyn", [1, "A:B"], TypeError, None),
    ("getAsyn", [-1], OverflowError, None),
    ("getAsyn", 3.5, TypeError, None),
])
def test_bundle_bad_arguments(cz, method, arg, error, text):
    with pytest.raises(error) as e:
        getattr(cz, method)(arg)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text


def test_print_status_if_error(cz, ioc, nobody, capfd):
    h = cz.checkForHandle(ioc.pv("DBL"))
    assert cz.printStatusIfError([h, nobody], [1, 1.0]) is None
    assert capfd.readouterr().out == ""
    assert cz.printStatusIfError([h, nobody], [1, 600.7]) is None
    out = capfd.readouterr().out
    assert NOBODY in out and "IZIRV_CS_NEVER_CONN" in out and ioc.pv("DBL") not in out
    assert cz.printStatusIfError(nobody, 600) is None


@pytest.mark.parametrize("statuses,text", [
    (["x"], "Second input argument should be a <type 'list'> of of type <class 'int'>"),
    (3.5, "Second input argument should be <type 'list'> of of type <class 'int'>"),
    ((1,), "Second input argument should be <type 'list'> of of type <class 'int'>"),
])
def test_print_status_if_error_bad_status_list(cz, ioc, statuses, text):
    with pytest.raises(Exception) as e:
        cz.printStatusIfError([cz.checkForHandle(ioc.pv("DBL"))], statuses)
    assert type(e.value) is Exception and str(e.value) == f"{EXC} printStatusIfError {text}"


def test_print_status_if_error_bad_handle_list(cz):
    with pytest.raises(Exception) as e:
        cz.printStatusIfError([None], [1])
    assert str(e.value) == f"{EXC} printStatusIfError {LIST_KINDS}"


# ---- a cache read waiting for a get that is under way ----------------------------------------
# The IOC is held stopped (ioc.paused), so the reply to getNonBlocking comes only when it runs
# again. getCache waits holding the interpreter lock: the IOC is let go by another process.

WAIT_FAILED = "Instant::getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts)  status= "


@pytest.fixture
def pending(zirv, ioc):
    """LATE's handle under GET_CACHE_WAIT and its value; policies and timeouts put back afterwards."""
    cyzi = PyZirv.CyZi()
    h = zirv.checkForHandle(ioc.pv("LATE"))
    value = zirv.get(h)
    before = zirv.getTimeoutGet()
    assert zirv.setGetCacheWaitPolicy(h, cyzi.GET_CACHE_WAIT) == 1
    yield h, value
    zirv.setGetCacheWaitPolicy(h, cyzi.GET_CACHE_NO_CHECK)
    zirv.setSelfGoverningTimeout(True)
    zirv.setTimeout(before)


def test_cache_read_retries_a_late_reply_and_keeps_the_longer_timeout(zirv, ioc, pending, capfd):
    h, value = pending
    zirv.setTimeout(0.5)
    capfd.readouterr()
    with ioc.paused(resume_after=1.5):
        assert zirv.getNonBlocking(h) == 1
        assert zirv.getCache(h) == value     # 0.5 s ran out; the retry of 0.5 + 2 s took the reply
    out = capfd.readouterr().out
    assert "No of waitForGetEvent tries=1\n" in out
    assert f"Changing timeout for handle/pv {h}/{ioc.pv('LATE')} to: 2.5 seconds\n" in out
    with ioc.paused(resume_after=1.5):
        assert zirv.getNonBlocking(h) == 1
        assert zirv.getCache(h) == value     # the first wait is 2.5 s now
    assert "waitForGetEvent tries" not in capfd.readouterr().out


def test_cache_read_gives_up_after_its_tries(zirv, ioc, pending, capfd):
    h, value = pending
    zirv.setTimeout(0.1)
    capfd.readouterr()
    zirv.withExceptions(True)
    try:
        with ioc.paused():      # one pause throughout: no late reply may end a later wait
            assert zirv.getNonBlocking(h) == 1
            with pytest.raises(PyZirv.ZirvException) as e:
                zirv.getCache(h)             # waits of 0.1, 2.1 and 4.1 s
            zirv.withExceptions(False)
            out = capfd.readouterr().out
            # Self-governing is off for this channel now: one wait, no retry.
            assert zirv.getNonBlocking(h) == 1
            assert zirv.getCache(h) is None
            again = capfd.readouterr().out
    finally:
        zirv.withExceptions(False)
    assert e.value.error_code == PyZirv.CyZi().IZIRV_WAITING_FOR_PREV_CALLBACK == 704
    lines = out.splitlines()
    tail = lines[lines.index("No of waitForGetEvent tries=2"):]
    assert tail[:4] == ["No of waitForGetEvent tries=2",
                        "is the MAXIMUM allowed as configured through TimeoutPolicy! ",
                        "TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL",
                        "AND TIMEOUT RESTORED TO START VALUE OF 0.1"]
    assert tail[4] == "CURRENT STATUS OF HANDLE: "
    assert tail[-2:] == [WAIT_FAILED + "1021", "Returning IZIRV_WAITING_FOR_PREV_CALLBACK "]
    assert "waitForGetEvent tries" not in again
    assert again.splitlines()[-2:] == [WAIT_FAILED + "1021", "Returning IZIRV_WAITING_FOR_PREV_CALLBACK "]
    assert zirv.get(h) == value
