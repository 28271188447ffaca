"""Library-wide timeouts and per-channel element counts."""
import pytest

import PyZirv

NOT_SERVED = "ZIRV:NOBODY:SERVES:COUNTS"


@pytest.fixture
def restore_timeouts(cz):
    """Timeouts are library-wide: put them back after each test."""
    before = cz.getTimeoutPut(), cz.getTimeoutGet(), cz.getSGTimeoutPut(), cz.getSGTimeoutGet()
    yield
    cz.setTimeout(before[0])
    cz.setSGTimeout(before[2])
    cz.setSelfGoverningTimeout(True)
    cz.setSGSelfGoverningTimeout(True)


@pytest.mark.parametrize("value", [0.5, 2, 1.25])
def test_set_and_get_timeouts(cz, ioc, restore_timeouts, value):
    cz.checkForHandle(ioc.pv("DBL"))
    assert cz.setTimeout(value) == 1
    assert cz.getTimeoutPut() == cz.getTimeoutGet() == float(value)
    assert type(cz.getTimeoutGet()) is float
    assert cz.setSGTimeout(value * 2) == 1
    assert cz.getSGTimeoutPut() == cz.getSGTimeoutGet() == float(value * 2)


def test_timeout_reaches_channels_opened_later(cz, ioc, restore_timeouts):
    cz.setTimeout(1.5)
    other = PyZirv.CyZirv()     # any object sees the library-wide value
    other.openNoWait()
    other.open(NOT_SERVED + ":LATER")   # a new record: it starts from the library-wide value
    other.openNowAndWait(0.05)
    assert other.getTimeoutPut() == 1.5 == cz.getTimeoutGet()


@pytest.mark.parametrize("arg", [None, False, True, [0], [], 0, "x"])
def test_self_governing_switches_take_truth_values(cz, restore_timeouts, arg):
    assert cz.setSelfGoverningTimeout(arg) == 1
    assert cz.setSGSelfGoverningTimeout(arg) == 1


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("method, arg, error", [
    ("setTimeout", "0.5", TypeError), ("setSGTimeout", None, TypeError),
    ("setSelfGoverningTimeout", Untruthful(), ZeroDivisionError),
    ("setSGSelfGoverningTimeout", Untruthful(), ZeroDivisionError),
])
def test_timeout_setters_refuse(cz, restore_timeouts, method, arg, error):
    before = cz.getTimeoutPut()
    with pytest.raises(error):
        getattr(cz, method)(arg)
    assert cz.getTimeoutPut() == before


# ---- element counts ----------------------------------------------------------------------

def test_set_nelem_shapes_reads(cz, ioc):
    h = cz.checkForHandle(ioc.pv("WF:LONG"))
    try:
        assert cz.setNelem(h, 3) == 3
        assert cz.getList(h) == [1, 2, 3]
        assert cz.setNelem(ioc.pv("WF:LONG"), 100) == 10    # clamped to the native count
        assert cz.setNelem(h, 2) == 2
        assert cz.setNelemToNative(h) == 10
        assert len(cz.getList(h)) == 10
        assert cz.setNelemCtrl(h, 4) == 4
    finally:
        cz.setNelemToNative(h)


def test_cache_counts(cz, ioc):
    h = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    cz.getList(h)       # a whole reply: the cache window is the count set (after a scalar read, one)
    assert cz.setNelemToRetrieveFromCache(h, 5) == 5
    assert cz.setNelemToRetrieveFromCacheToOne(h) == 5     # the count in force before
    assert cz.setNelemToRetrieveFromCache(h, -1) == 10    # the bits of 2**32-1: clamped to the native count
    assert cz.setNelemToRetrieveFromCache(h, 10) == 10
    assert len(cz.getArrayCache(h)) == 10


def test_set_nelem_to_native_opens_a_name(zirv, ioc):
    name = ioc.pv("WF:SHORT") + ".VAL"     # a name no other test opens
    assert zirv.getHandleFromPV(name) == 0
    assert zirv.setNelemToNative(name) == 10
    assert zirv.getHandleFromPV(name) != 0


TYPE_MSG = "First Input argument  should be of type <class 'int'> if handle, else <class 'str'> if PV"


@pytest.mark.parametrize("call, error, text", [
    (lambda z, h: z.setNelem(h, -1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda z, h: z.setNelem(h, 2**32), OverflowError, "value too large to convert to unsigned int"),
    (lambda z, h: z.setNelem(h, "3"), TypeError, None),
    (lambda z, h: z.setNelem(-1, 5), OverflowError, "can't convert negative value to unsigned int"),
    (lambda z, h: z.setNelem(2.0, 5), TypeError, f"Exception raised in PyZirv: setNelem \n{TYPE_MSG}"),
    (lambda z, h: z.setNelemCtrl(b"x", 5), TypeError,
     f"Exception raised in PyZirv: setNelemCtrl(handlePV, unsigned int nelem) \n{TYPE_MSG}"),
    (lambda z, h: z.setNelemToNative(None), TypeError, f"Exception raised in PyZirv: setNelemToNative \n{TYPE_MSG}"),
    (lambda z, h: z.setNelemToRetrieveFromCache(2.0, 5), TypeError,
     f"Exception raised in PyZirv: etNelemToRetrieveFromCache \n{TYPE_MSG}"),
    (lambda z, h: z.setNelemToRetrieveFromCache(h, 2**31), OverflowError, "value too large to convert to int"),
    (lambda z, h: z.setNelemToRetrieveFromCacheToOne([h]), TypeError,
     f"Exception raised in PyZirv: setNelemToRetrieveFromCacheToOne \n{TYPE_MSG}"),
    (lambda z, h: z.setNelemToRetrieveFromCache(0, 1), Exception,
     "EXCEPTION RAISED in PyZirv def setNelemToRetrieveFromCache"),
    (lambda z, h: z.setNelemToRetrieveFromCacheToOne(0), Exception,
     "EXCEPTION RAISED in PyZirv def setNelemToRetrieveFromCacheToOne"),
])
def test_count_argument_errors(cz, ioc, bad_call, call, error, text):
    h = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    bad_call(error, text, call, cz, h)


@pytest.mark.parametrize("call, source", [
    (lambda z: z.setNelem(0, 5), "setNelem"),
    (lambda z: z.setNelemCtrl(0, 5), "setNelemCtrl(handlePV, unsigned int nelem)"),
    (lambda z: z.setNelemToNative(0), "setNelemToNative"),
])
def test_handle_zero_raises_zirv_exception_with_exceptions_off(zirv, call, source):
    assert zirv.enableExceptions is False
    with pytest.raises(PyZirv.ZirvException) as e:
        call(zirv)
    assert (e.value.error_code, e.value.source, e.value.handle, e.value.name) == (1017, source, 0, None)
    assert e.value.type == "ZirvError"
    assert e.value.error_text == "ZIRV ERROR: EZIRV_INVALID_HANDLE"


def test_count_before_connection_gives_way_to_native(zirv):
    zirv.openNoWait()
    h = zirv.open(NOT_SERVED)
    zirv.openNowAndWait(0.05)
    assert zirv.setNelemToNative(h) == 1


@pytest.mark.parametrize("method", ["setTimeout", "setSGTimeout"])
def test_a_timeout_of_nan_is_refused(cz, restore_timeouts, method):
    cz.setTimeout(0.5)
    cz.setSGTimeout(0.5)
    with pytest.raises(ValueError) as e:
        getattr(cz, method)(float("nan"))
    assert str(e.value) == f"EXCEPTION RAISED IN PyZirv def {method}: a timeout of NaN seconds is no time"
    assert cz.getTimeoutPut() == cz.getTimeoutGet() == cz.getSGTimeoutPut() == cz.getSGTimeoutGet() == 0.5


@pytest.mark.parametrize("value", [float("inf"), -1.0, 1e300])
def test_out_of_range_timeouts_are_brought_into_range(cz, restore_timeouts, value):
    assert cz.setTimeout(value) == 1
    assert cz.setSGTimeout(value) == 1
    for t in (cz.getTimeoutPut(), cz.getTimeoutGet(), cz.getSGTimeoutPut(), cz.getSGTimeoutGet()):
        assert 0 < t < float("inf")
