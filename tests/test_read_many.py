"""CyZirv reads of many channels against the test IOC: getPVList (pvdata records) and its
forwarders, getScalarList and getScalarArray (values, status, statusList) and theirs."""
import time

import pytest

import PyZirv
from test_read import DBR_LONG, NOBODY, ca_put, timeouts  # noqa: F401 (a fixture)
from test_values import EPICS_EPOCH, check_record_lists

EXC = "Exception raised in PyZirv:"
TEN = list(range(1, 11))


# ---- getPVList ----------------------------------------------------------------------------------

# record, dt, value field, dataType
PV_RECORDS = [
    ("DBL", "native", [1.5], 6),
    ("LONG", "native", [42], 5),
    ("LONG", "float", [42.0], 5),
    ("LONG", "ushort", [42], 5),           # code 3 on a channel that is no enum: ints
    ("STR", "native", ["hello"], 0),
    ("MBBO", "native", ["one"], 3),
    ("MBBO", "str", ["one"], 0),            # asked for as text: the server's state name
    ("MBBO", "int", [1], 3),
    ("WF:LONG", "native", [TEN], 5),       # several elements: one nested list
    ("WF:DOUBLE", "int", [TEN], 6),
]


@pytest.mark.parametrize("record,dt,value,data_type", PV_RECORDS)
def test_get_pv_list_records(cz, ioc, record, dt, value, data_type):
    for cache in (False, True):        # the cache holds what the live read brought
        records, status = cz.getPVList([ioc.pv(record)], dt, cache)
        (rec,) = records
        assert status == 1 and type(rec) is PyZirv.pvdata
        assert rec.value == value and [type(v) for v in rec.value] == [type(v) for v in value]
        assert (rec.status, rec.dataType, rec.nelem) == (1, data_type, len(value[0]) if data_type != 0 and
                                                          isinstance(value[0], list) else 1)
        assert rec.alarmSeverityAsString == "NO_ALARM" and len(rec.ts) == 2 and len(rec.tsDate) == 7


def test_get_pv_list_record_fields(cz, ioc):
    # What the record takes from its holder is what the one-channel record of the same reply
    # holds; the other fields keep the class defaults.
    pvs = ioc.pvs(["DBL", "WF:DOUBLE"])
    records, status = cz.getPVList(pvs)
    assert status == 1
    for pv, rec in zip(pvs, records):
        one = cz.getPVCache(pv)
        assert rec.value == (one.value if one.nelem == 1 else [one.value])
        for field in ("status", "nelem", "alarmStatus", "alarmSeverity", "alarmStatusAsString",
                      "alarmSeverityAsString", "dataType", "dataTypeAsString", "ts", "tsDate"):
            assert getattr(rec, field) == getattr(one, field), field
        assert rec.ts[0] > 0 and rec.tsDate == list(time.localtime(rec.ts[0] + EPICS_EPOCH)[:6]) + [rec.ts[1]]
        assert (rec.statusAsString, rec.pulseID, rec.tsDateAsString, rec.bsDateAsString) == ("IZIRV_NORMAL", 0, "", "")
    check_record_lists(lambda: cz.getPVList(pvs)[0][1])


def test_get_pv_list_mixed_types_and_single_arguments(cz, ioc):
    records, status = cz.getPVList(ioc.pvs(["DBL", "STR", "WF:SHORT"]))
    assert status == 1
    assert [r.dataTypeAsString for r in records] == ["DBF_DOUBLE", "DBF_STRING", "DBF_SHORT"]
    h = cz.checkForHandle(ioc.pv("LONG"))
    assert [r.value for r in cz.getPVList(h)[0]] == [[42]]
    assert [r.value for r in cz.getPVList(ioc.pv("LONG"))[0]] == [[42]]
    assert [r.value for r in cz.getPVList((h, h))[0]] == [[42], [42]]


def test_get_pv_list_failed_channel(cz, ioc, nobody, capfd):
    records, status = cz.getPVList([ioc.pv("DBL"), NOBODY])
    assert status == 600
    assert [r.status for r in records] == [1, 600]
    assert records[1].statusAsString == "IZIRV_NORMAL" and records[1].value == [0]
    out = capfd.readouterr().out
    assert f"Handle= {nobody} PV= {NOBODY}" in out and "with error status= 600" in out


def _record_fields(records):
    return [(r.value, r.status, r.nelem, r.alarmStatus, r.alarmSeverity, r.alarmStatusAsString,
             r.alarmSeverityAsString, r.dataType, r.dataTypeAsString, r.ts, r.tsDate) for r in records]


@pytest.mark.parametrize("method", ["getPVList", "getCompoundList", "getGroup"])
def test_holders_of_an_earlier_read_leave_nothing_behind(cz, ioc, method, capfd):
    # The holders of a read go back to the library and serve the next read of as many channels:
    # channels that fail there show what they showed before a read of good ones (an enumeration
    # with its states, a text with alarms, an array, numbers), nothing of theirs.
    good = ioc.pvs(["MBBO", "STR", "WF:LONG", "DBL", "LONG"])
    dead = [f"{NOBODY}:{i}" for i in range(5)]
    if method == "getPVList":
        def read(names):
            records, status = cz.getPVList(names)
            return _record_fields(records), status
    elif method == "getCompoundList":
        def read(names):
            values, status, statuses = cz.getCompoundList(names)
            return (values, statuses), status
    else:
        groups = {id(good): cz.grouping(f"REUSE:GOOD:{id(cz)}", good),
                  id(dead): cz.grouping(f"REUSE:DEAD:{id(cz)}", dead)}

        def read(names):
            values, status, statuses = cz.getGroup(groups[id(names)])
            return (values, statuses), status
    before = read(dead)
    assert before[1] != 1
    assert read(good)[1] == 1
    assert read(dead) == before
    capfd.readouterr()


def test_records_made_again_from_dropped_ones(cz, ioc):
    # Each read's records are dropped and the next read's are made of them: every field, the
    # class defaults included, as the first read had them; their lists stay the records' own.
    pvs = ioc.pvs(["DBL", "WF:DOUBLE", "MBBO", "STR"])
    full = lambda records: [(f, r.statusAsString, r.pulseID, r.tsDateAsString, r.bsDateAsString)
                            for f, r in zip(_record_fields(records), records)]
    first = full(cz.getPVList(pvs)[0])
    for _ in range(3):
        assert full(cz.getPVList(pvs)[0]) == first
    check_record_lists(lambda: cz.getPVList(pvs)[0][1])
    assert full(cz.getPVList(pvs)[0]) == first


def test_get_pv_list_follows_new_values(cz, ioc):
    pv = ioc.pv("LONG")
    try:
        ca_put(pv, DBR_LONG, [5])
        assert cz.getPVList([pv], cacheFlag=True)[0][0].value == [42]
        assert cz.getPVList([pv])[0][0].value == [5]
    finally:
        ca_put(pv, DBR_LONG, [42])


@pytest.mark.parametrize("forwarder,dt", [("getPVStrList", "str"), ("getPVIntList", "int"),
                                          ("getPVFloatList", "float")])
def test_pv_list_forwarders(cz, ioc, forwarder, dt):
    names = ioc.pvs(["DBL", "MBBO"])
    assert ([r.value for r in getattr(cz, forwarder)(names)[0]] ==
            [r.value for r in cz.getPVList(names, dt=dt)[0]])


@pytest.mark.parametrize("args,error,text", [
    (([],), IndexError, None),
    ((("A:B",),), TypeError, "Expected list, got tuple"),
    (([3.5],), Exception, f"{EXC} getPVList First input argument should be a 'list' of of type "
                          "<class 'int'>                 if handles, else <class 'str'> if PVs"),
    (([1, "A:B"],), TypeError, None),
    (([1], 5), TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
])
def test_get_pv_list_bad_arguments(cz, args, error, text):
    with pytest.raises(error) as e:
        cz.getPVList(*args)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text


# ---- getScalarList, getScalarArray --------------------------------------------------------------

SCALAR_RECORDS = ["DBL", "LONG", "STR", "MBBO", "WF:DOUBLE"]
# dt, expected values of SCALAR_RECORDS (an array channel gives its first element)
SCALARS = [
    ("native", [1.5, 42, "hello", "one", 1.0]),     # per holder, each by its own type
    ("ushort", [1, 42, 0, "one", 1]),               # per holder, code 3: enum states, else ints
    ("float", [1.5, 42.0, None, 1.0, 1.0]),         # typed paths: the server converts ...
    ("int", [1, 42, None, 1, 1]),                   # ... and refuses a number from "hello"
    ("str", ["1.500", "42", "hello", "one", "1"]),  # the server's text (PREC 3 and 0)
]


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
@pytest.mark.parametrize("dt,values", SCALARS)
def test_scalar_reads(cz, ioc, method, dt, values):
    names = ioc.pvs(SCALAR_RECORDS)
    got, status, statuses = getattr(cz, method)(names, dt)
    assert got[:2] == values[:2] and got[3:] == values[3:] and type(got[1]) is type(values[1])
    refused = values[2] is None
    assert statuses[:2] + statuses[3:] == [1] * 4 and (statuses[2] != 1) == refused
    assert status == statuses[2]
    cached = getattr(cz, method)(names, dt, True)
    # A channel whose latest read the server refused may report that refusal from its cache.
    assert cached[0] == got and cached[1] in ((1, statuses[2]) if refused else (1,))
    assert cached[2] in ([], [1] * 5) or refused


def test_scalar_read_restores_element_counts(cz, ioc):
    wf = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    cz.setNelem(wf, 5)
    try:
        for dt in ("native", "float"):
            assert cz.getScalarList([wf, wf, cz.checkForHandle(ioc.pv("DBL"))], dt)[0] == [1.0, 1.0, 1.5]
            assert len(cz.getList(wf)) == 5
    finally:
        cz.setNelem(wf, 10)


def test_scalar_read_of_a_channel_listed_twice(cz, ioc):
    h = cz.checkForHandle(ioc.pv("LONG"))
    assert cz.getScalarList([h, h]) == ([42, 42], 1, [1, 1])


class Word(str):
    """A type word that is no exact str: compared through Python."""


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
@pytest.mark.parametrize("dt,values", [(None, [1.5, 42, "one"]), (Word("float"), [1.5, 42.0, 1.0]),
                                       (Word("native"), [1.5, 42, "one"])])
def test_scalar_read_type_word_given_as_none_or_a_str_subclass(cz, ioc, method, dt, values):
    names = [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("MBBO")]
    assert getattr(cz, method)(names, dt) == (values, 1, [1, 1, 1])


@pytest.mark.parametrize("keep", [False, True])
def test_scalar_read_of_the_same_list_after_a_close(cz, ioc, keep):
    # A list read again finds its records without a look-up each while none has been closed;
    # a close in between must still show, and a reopened channel must be read.
    hs = [cz.open(ioc.pv(name)) for name in ("DBL", "RO", "MBBO")]
    for dt in (None, "double"):
        for _ in range(2):
            assert cz.getScalarList(hs, dt)[1:] == (1, [1, 1, 1])
    cz.closeChannelKeepHandle(hs[1]) if keep else cz.close(hs[1])
    # A holder of a failed channel shows what its record holds: a kept record its last value.
    for dt, good in ((None, [1.5, 42.5 if keep else 0, "one"]), ("double", [1.5, 0.0, 1.0])):
        values, status, statuses = cz.getScalarList(hs, dt)
        assert values == good and status == statuses[1] != 1 and statuses[::2] == [1, 1]
    again = cz.open(ioc.pv("RO"))
    assert cz.getScalarList([hs[0], again, hs[2]]) == ([1.5, 42.5, "one"], 1, [1, 1, 1])


def test_scalar_read_after_a_close_a_shorter_read_and_an_open(cz, ioc):
    # A record erased, then a shorter read of the list, then an open that may take the erased
    # record's place: the longer list read again must not read the new record for the closed handle.
    hs = [cz.open(ioc.pv(name)) for name in ("DBL", "MBBO", "LONG")]
    assert cz.getScalarList(hs)[1:] == (1, [1, 1, 1])
    cz.close(hs[1])
    assert cz.getScalarList(hs[:1]) == ([1.5], 1, [1])
    cz.open(ioc.pv("STR"))
    values, status, statuses = cz.getScalarList(hs)
    assert values == [1.5, 0, 42] and status == statuses[1] != 1 and statuses[::2] == [1, 1]


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
def test_scalar_read_failed_channels_between_good_ones(cz, ioc, nobody, method):
    # Each failed channel shows nothing of the channel read before it.
    names = [ioc.pv("MBBO"), NOBODY, ioc.pv("STR"), NOBODY, ioc.pv("DBL"), NOBODY]
    values, status, statuses = getattr(cz, method)(names)
    assert values == ["one", 0, "hello", 0, 1.5, 0] and status == 600 and statuses == [1, 600] * 3


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
def test_scalar_read_of_a_long_list_mixed(cz, ioc, nobody, method):
    # Longer than the requests resolved and sent at once, and read while the replies come: each
    # entry as a read of the short list gives it, enumerations and failed channels among them.
    names = [ioc.pv("MBBO"), ioc.pv("DBL"), NOBODY, ioc.pv("STR"), ioc.pv("LONG")]
    hs = [cz.open(n) for n in names]
    few = getattr(cz, method)(hs)
    assert few[0] == ["one", 1.5, 0, "hello", 42] and few[2] == [1, 1, 600, 1, 1]
    for _ in range(2):
        values, status, statuses = getattr(cz, method)(hs * 700)
        assert values == few[0] * 700 and statuses == few[2] * 700 and status == 600


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
def test_scalar_read_failed_channel(cz, ioc, nobody, method, capfd):
    names = [ioc.pv("DBL"), NOBODY]
    values, status, statuses = getattr(cz, method)(names)
    assert values == [1.5, 0] and status == 600 and statuses == [1, 600]
    printed = capfd.readouterr().out
    assert (f"Error in Element  1  from  2  in PyZirv def {method}" in printed) == (method == "getScalarList")
    values, status, statuses = getattr(cz, method)(names, "float", True)
    assert values[0] == 1.5 and status != 1 and statuses[0] == 1 and statuses[1] != 1
    values, status, statuses = getattr(cz, method)(names, cacheFlag=True)
    assert values == [1.5, 0] and status == statuses[1] != 1 and statuses[0] == 1
    assert f"Handle=  {nobody}  PV= {NOBODY}" in capfd.readouterr().out


def test_scalar_list_cache_flag_none_and_dict_flag(cz, ioc):
    names = ioc.pvs(["DBL", "LONG"])
    assert cz.getScalarList(names)[0] == [1.5, 42]       # a fresh read: the cache now holds these
    assert cz.getScalarList(names, cacheFlag=None) == ([1.5, 42], 1, [])
    assert cz.getScalarList(names, dictFlag=True) == cz.getScalarList(names)


@pytest.mark.parametrize("forwarder,dt", [("getStrScalarList", "str"), ("getIntScalarList", "int"),
                                          ("getFloatScalarList", "float")])
def test_scalar_list_forwarders(cz, ioc, forwarder, dt):
    names = ioc.pvs(SCALAR_RECORDS)
    assert getattr(cz, forwarder)(names) == cz.getScalarList(names, dt=dt)


@pytest.mark.parametrize("method", ["getScalarList", "getScalarArray"])
@pytest.mark.parametrize("arg,error,text", [
    ((1, 2), Exception, "EXCEPTION RAISED IN PyZirv def {m}. \n"
                        "First input argument, should be <type 'list'> of handles or PVs"),
    ([3.5], Exception, "EXCEPTION RAISED IN PyZirv def {m}. \nFirst input argument, should be a "
                       "'list' of of type <class 'int'> if handles or <class 'str'> if PVs"),
    ([], IndexError, None),
    ([1, "A:B"], TypeError, None),
    ([-1], OverflowError, None),
])
def test_scalar_read_bad_arguments(cz, method, arg, error, text):
    with pytest.raises(error) as e:
        getattr(cz, method)(arg)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text.format(m=method)


@pytest.mark.parametrize("method", ["getScalarList", "getPVList"])
def test_batch_read_while_the_server_answers_late_or_not(zirv, ioc, timeouts, method):
    # Forty requests: a batch long enough to wake its waiter ahead of its last replies.
    h = zirv.checkForHandle(ioc.pv("LATE"))
    value = zirv.get(h)
    hs = [h] * 40
    zirv.setSelfGoverningTimeout(False)
    zirv.setTimeout(5.0)
    with ioc.paused(resume_after=0.5):       # every reply comes late, all at once
        result = getattr(zirv, method)(hs)
    values = result[0] if method == "getScalarList" else [r.value[0] for r in result[0]]
    assert values == [value] * 40 and result[1] == 1
    zirv.setTimeout(0.3)
    with ioc.paused():                       # none comes in time
        result = getattr(zirv, method)(hs)
    statuses = result[2] if method == "getScalarList" else [r.status for r in result[0]]
    assert statuses == [1021] * 40
    values = zirv.getScalarList(hs)[0]      # the late replies of the last read end no later wait
    assert values == [value] * 40
