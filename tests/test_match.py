"""Set-and-match against the test IOC: SP/RB (RB follows SP within the put) and SLOW:SP/SLOW:RB
(SLOW:RB moves 0.5 towards SLOW:SP every 0.05 s). Reaching the band, timing out, matching many
channels, the action writes of gameSetAndMatch, and the refusals of wrong arguments."""
import math
import threading
import time

import pytest

import PyZirv
from threads_helper import threads_running

SRC_SET_AND_MATCH = ("setAndMatch(handlePVSet, double valSet,handlePVMatch, double tolerance,"
                     "double timeout, bint printFlag)")
SRC_MATCH = "match(double valSet,  handlePVMatch, double tolerance, double timeout, bint printFlag)"
SRC_MATCH_MANY = "matchMany(list valSet,  list handlePVMatch, double tolerance, double timeout, bint printFlag)"
SRC_SET_MANY = ("setAndMatchMany(list handlePVSet, list valSet,  list handlePVMatch, double tolerance, "
                "double timeout, bint printFlag)")
SRC_GAME = ("gameSetAndMatch(list handlePVSet, list valSet,  list handlePVMatch, double tolerance, "
            "double timeout, bint printFlag)")
MEMBER = "should be of type <class 'int'> if handle, else <class 'str'> if PV"
LEN_SET_VAL = ("EXCEPTION RAISED IN PyZirv def setAndMatchMany. \n"
               "Lengths of first (handlePVSet) and second (valSet) input lists must match!")
LEN_SET_MATCH = ("EXCEPTION RAISED IN PyZirv def setAndMatchMany. \n"
                 "Lengths of first (handlePVSet) and third (handlePVMatch) input lists must match!")
LEN_MATCH_MANY = ("EXCEPTION RAISED IN PyZirv def matchMany. \n"
                  "Lengths of first (handlePVSet) and third (handlePVMatch) input lists must match!")


@pytest.fixture
def pv(ioc):
    return ioc.pv


@pytest.fixture(autouse=True)
def at_rest(cz, pv):
    """Both pairs at 0 before and after each test; STR back to its initial text."""
    def settle():
        cz.withExceptions(False)
        assert cz.setAndMatchMany([pv("SP"), pv("SLOW:SP")], [0.0, 0.0], [pv("RB"), pv("SLOW:RB")],
                                  0.0, 30.0, False) == 1
    settle()
    yield
    settle()
    assert cz.set(pv("STR"), "hello") == 1


def status_error(method, status):
    return rf"^EXCEPTION RAISED in PyZirv def {method}\. Status = {status}$"


@pytest.mark.parametrize("sp,rb,target,tolerance", [
    ("SP", "RB", 5, 0.1),              # an int target travels as the double 5.0
    ("SP", "RB", -2.25, 0.0),          # tolerance 0: the exact value
    ("SLOW:SP", "SLOW:RB", 2.0, 0.01),  # reached in steps
    ("SLOW:SP", "SLOW:RB", 1.75, 0.5),  # within the band before the end of the steps
])
def test_set_and_match_reaches_the_band(cz, pv, sp, rb, target, tolerance):
    assert cz.setAndMatch(pv(sp), target, pv(rb), tolerance, 10.0, False) == 1
    assert abs(cz.get(pv(rb)) - target) <= tolerance


def test_a_refused_write_is_reported_and_the_match_decides(cz, pv, capfd):
    # RO refuses writes; its readback already holds the value: the refusal is printed, and the
    # result is the match's.
    assert cz.setAndMatch(pv("RO"), 42.5, pv("RO"), 0.01, 2.0, False) == 1
    out = capfd.readouterr().out.splitlines()
    assert "WARNING: ECA_NOWTACCESS" in out and "Write access denied" in out


def test_set_and_match_by_handles(cz, pv):
    hs, hm = cz.checkForHandle(pv("SP")), cz.checkForHandle(pv("RB"))
    assert cz.setAndMatch(handlePVSet=hs, valSet=3.0, handlePVMatch=hm, tolerance=0.1, timeout=2.0,
                          printFlag=False) == 1


@pytest.mark.parametrize("exceptions", [False, True])
def test_set_and_match_times_out(cz, pv, capfd, exceptions):
    cz.withExceptions(exceptions)
    with pytest.raises(Exception, match=status_error("setAndMatch", 1034)) as e:
        cz.setAndMatch(pv("SLOW:SP"), 50.0, pv("SLOW:RB"), 0.01, 0.2, False)
    assert type(e.value) is Exception
    out = capfd.readouterr().out
    assert "*****TIMEOUT REACHED****** AFTER 0.2 (sec) " in out
    assert cz.get(pv("SLOW:RB")) < 50.0


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan])
def test_no_time_to_wait_is_a_timeout_even_when_matched(cz, pv, timeout):
    with pytest.raises(Exception, match=status_error("setAndMatch", 1034)):
        cz.setAndMatch(pv("SP"), 0.0, pv("RB"), 1.0, timeout, False)


def test_match_does_not_write(cz, pv):
    assert cz.set(pv("SP"), 4.0) == 1
    assert cz.match(4.0, pv("RB"), 0.01, 1.0, False) == 1
    with pytest.raises(Exception, match=status_error("match", 1034)):
        cz.match(7.0, pv("RB"), 0.01, 0.1, False)
    assert cz.get(pv("SP")) == 4.0


@pytest.mark.parametrize("call", [
    lambda cz, pv: cz.match(math.nan, pv("RB"), 1.0, 0.1, False),                  # a NaN target
    lambda cz, pv: cz.match(0.0, pv("RB"), math.nan, 0.1, False),                  # a NaN tolerance
    lambda cz, pv: cz.setAndMatch(pv("SP"), math.nan, pv("RB"), 1e300, 0.1, False),  # a NaN readback
    lambda cz, pv: cz.matchMany([0.0], [pv("RB")], math.nan, 0.1, False),
])
def test_nan_never_matches(cz, pv, call):
    with pytest.raises(Exception, match=r"Status = 1034$"):
        call(cz, pv)


def test_set_and_match_many_then_match_many(cz, pv):
    assert cz.setAndMatchMany([pv("SP"), pv("SLOW:SP")], [4.0, 1.5], [pv("RB"), pv("SLOW:RB")],
                              0.01, 10.0, False) == 1
    assert [cz.get(pv("RB")), cz.get(pv("SLOW:RB"))] == [4.0, 1.5]
    hm = cz.checkForHandle(pv("RB"))
    assert cz.matchMany([4.0, 1.5], [hm, pv("SLOW:RB")], 0.01, 1.0, False) == 1   # handles and names mixed
    with pytest.raises(Exception, match=status_error("matchMany", 1034)):
        cz.matchMany([4.0, 9.0], [hm, pv("SLOW:RB")], 0.01, 0.2, False)


def test_set_and_match_many_times_out(cz, pv, capfd):
    with pytest.raises(Exception, match=status_error("setAndMatchMany", 1034)):
        cz.setAndMatchMany([pv("SP"), pv("SLOW:SP")], [1.0, 40.0], [pv("RB"), pv("SLOW:RB")], 0.01, 0.2, False)
    out = capfd.readouterr().out
    assert "*****NOT ALL READBACK CHANNELS REACHED THEIR DESIRED VALUES WITHIN THE GIVEN TOLERANCE " \
           "AND TIME PERIOD*****" in out


# Waits on an array readback (its first element against 99, never reached) by each engine road.
ARRAY_WAITS = {
    "match": lambda z, pv: z.match(99.0, pv("WF:DOUBLE"), 0.01, 1.0, False),
    "matchMany": lambda z, pv: z.matchMany([99.0], [pv("WF:DOUBLE")], 0.01, 1.0, False),
    "setAndMatchMany": lambda z, pv: z.setAndMatchMany([pv("SP")], [99.0], [pv("WF:DOUBLE")], 0.01, 1.0, False),
}


@pytest.mark.parametrize("how", ARRAY_WAITS)
def test_a_wait_on_an_array_readback_leaves_other_readers_the_whole_array(ioc, pv, how):
    """The engine compares an array readback's first element; another object reading the array
    from the cache meanwhile still gets every element."""
    waiter, reader = PyZirv.CyZirv(), PyZirv.CyZirv()
    h = reader.checkForHandle(pv("WF:DOUBLE"))
    whole = reader.getList(h)
    assert len(whole) == 10
    monitor = reader.monitorStart(h)        # the readback's own monitor: the wait adds none
    ended = threading.Event()

    def wait():
        try:
            with pytest.raises(Exception, match="Status = 1034$"):     # the time-out is raised
                ARRAY_WAITS[how](waiter, pv)
        finally:
            ended.set()
    try:
        deadline = time.monotonic() + 5.0
        while list(reader.getArrayCache(h)) != whole:       # the monitor's first event is in
            assert time.monotonic() < deadline
            time.sleep(0.01)
        reads = 0
        with threads_running([wait], join_timeout=10.0):
            while not ended.is_set() and reads < 2000:
                assert list(reader.getArrayCache(h)) == whole
                assert reader.getPVCache(h).value == whole
                reads += 1
                time.sleep(0.001)
        assert reads > 0
        assert list(reader.getArrayCache(h)) == whole
        assert waiter.match(1.0, h, 0.01, 1.0, False) == 1      # the first element is what is compared
    finally:
        reader.monitorStop(h, monitor)


def test_empty_lists_match_at_once(cz):
    assert cz.matchMany([], [], 0.1, 1.0, False) == 1
    assert cz.setAndMatchMany([], [], [], 0.1, 1.0, False) == 1


@pytest.mark.parametrize("action,text", [("GO", "GO"), (["GO"], "GO"), (1.5, "1.5"), (b"GO", "b'GO'"),
                                         ("  spaced  ", "spaced")])
def test_game_set_and_match_writes_the_action(cz, pv, action, text):
    assert cz.gameSetAndMatch([pv("SP")], [2.0], pv("STR"), action, [pv("RB")], 0.01, 2.0, False) == 1
    assert cz.get(pv("STR")) == text
    assert cz.get(pv("SP")) == 2.0


def test_game_set_and_match_skips_unpaired_actions(cz, pv):
    assert cz.gameSetAndMatch([pv("SP")], [2.0], [pv("STR"), pv("STR")], ["A"], [pv("RB")], 0.01, 2.0, False) == 1
    assert cz.get(pv("STR")) == "hello"


def test_print_flag_reports_progress(cz, pv, capfd):
    assert cz.setAndMatch(pv("SP"), 5.0, pv("RB"), 0.1, 2.0, True) == 1
    out = capfd.readouterr().out
    assert f"SETTING  PV={pv('SP')} to 5\n" in out
    assert f"READBACK PV={pv('RB')} tolerance= 0.1\n" in out
    assert "GAME SET AND MATCH: SET VALUE= 5 LAST VALUE READ= 5 TimeElapsed " in out
    assert "STOPPED MONITOR WITH ID =" in out


# Arguments naming records of the test IOC are written "@SP"; the test puts the PV name in.
# method, arguments, exception type, text (None: any), (source, error info) of a ZirvException
WRONG = [
    ("match", (1.0, 3.5, 0.1, 1.0, True), TypeError,
     f"Exception raised in PyZirv: {SRC_MATCH} \nFirst Input argument  {MEMBER}", None),
    ("match", (1.0, -1, 0.1, 1.0, True), OverflowError, "can't convert negative value to unsigned int", None),
    ("match", ("x", "@RB", 0.1, 1.0, True), TypeError, None, None),
    ("setAndMatch", (3.5, 1.0, "@RB", 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_SET_AND_MATCH, "First input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV")),
    ("setAndMatch", ("@SP", 1.0, None, 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_SET_AND_MATCH, "Third input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV")),
    ("setAndMatch", ("@SP", 1.0, "@RB", "x", 1.0, False), TypeError, None, None),
    ("matchMany", ([1.0, 2.0], ["@RB"], 0.1, 1.0, False), Exception, LEN_MATCH_MANY, None),
    ("matchMany", ([], ["@RB"], 0.1, 1.0, False), Exception, LEN_MATCH_MANY, None),
    ("matchMany", ((1.0,), ["@RB"], 0.1, 1.0, False), TypeError,
     "Argument 'valSet' has incorrect type (expected list, got tuple)", None),
    ("matchMany", ([1.0], type("L", (list,), {})([1]), 0.1, 1.0, False), TypeError,
     "Argument 'handlePVMatch' has incorrect type (expected list, got L)", None),
    ("matchMany", (None, ["@RB"], 0.1, 1.0, False), TypeError, "object of type 'NoneType' has no len()", None),
    ("matchMany", ([1.0], [3.5], 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_MATCH_MANY, f"First input argument, {MEMBER}")),
    ("matchMany", (["x"], ["@RB"], 0.1, 1.0, False), TypeError, None, None),
    ("setAndMatchMany", (["A", "B"], [1.0], ["C", "D"], 0.1, 1.0, False), Exception, LEN_SET_VAL, None),
    ("setAndMatchMany", (["@SP"], [1.0], ["@RB", "@RB"], 0.1, 1.0, False), Exception, LEN_SET_MATCH, None),
    ("setAndMatchMany", ([3.5], [1.0], ["@RB"], 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_SET_MANY, f"ThandlePVSet list member  {MEMBER}")),
    ("setAndMatchMany", (["@SP"], [1.0], [3.5], 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_SET_MANY, f"handleMatch list member  {MEMBER}")),
    ("setAndMatchMany", (["@SP"], ["x"], ["@RB"], 0.1, 1.0, False), TypeError, None, None),
    ("gameSetAndMatch", (["@SP"], [1.0, 2.0], "@SP", "GO", ["@RB"], 0.1, 1.0, False), Exception, LEN_SET_VAL, None),
    ("gameSetAndMatch", (["@SP"], [1.0], 3.5, "GO", ["@RB"], 0.1, 1.0, False), PyZirv.ZirvException, None,
     (SRC_GAME, f"handlePVAction list member  {MEMBER}")),
    ("gameSetAndMatch", (["@SP"], [1.0], "@STR", "caf\u00e9", ["@RB"], 0.1, 1.0, False), UnicodeEncodeError,
     None, None),
    ("gameSetAndMatch", (["@SP"], [1.0], "@STR", "z" * 40, ["@RB"], 0.1, 1.0, False), ValueError, None, None),
]


def named(arg, pv):
    if isinstance(arg, str) and arg.startswith("@"):
        return pv(arg[1:])
    if type(arg) is list:
        return [named(a, pv) for a in arg]
    return arg


@pytest.mark.parametrize("exceptions", [False, True])
@pytest.mark.parametrize("method,args,error,text,fields", WRONG)
def test_wrong_arguments_are_refused_before_anything_is_written(cz, pv, method, args, error, text, fields,
                                                                exceptions):
    cz.withExceptions(exceptions)
    with pytest.raises(error) as e:
        getattr(cz, method)(*(named(a, pv) for a in args))
    if error is Exception:
        assert type(e.value) is Exception
    if text is not None:
        assert str(e.value) == text
    if fields is not None:
        x = e.value
        assert (x.type, x.source, x.handle, x.name, x.error_code, x.error_info) == (
            "ZirvError", fields[0], 0, None, -1, fields[1])
    assert cz.get(pv("SP")) == 0.0
