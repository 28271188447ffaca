"""The value classes pvdata, pvctrl, pvgroup, channelInfo and monitorpolicy, and the conversions
of library holders into them (reached through the test build's _test_* hooks)."""
import copy
import gc
import pickle
import time
import weakref

import pytest

import PyZirv as P

REDUCE_TEXT = "no default __reduce__ due to non-trivial __cinit__"
HINTS = ("Valid input parameters for data type are variations of: 'int', 'float', 'str', or 'native'\n"
         "Data to be presented in native data type\n")
EPICS_EPOCH = 631152000  # 1990-01-01 UTC in Unix seconds

STRING, SHORT, FLOAT, ENUM, CHAR, LONG, DOUBLE = range(7)
CLASSES = [P.pvdata, P.pvctrl, P.pvgroup, P.channelInfo, P.monitorpolicy]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- common to every class ------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_pickling_and_copying_are_refused(cls, operation):
    with pytest.raises(TypeError, match=REDUCE_TEXT):
        operation(cls())


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_identity_arguments_ignored_and_subclassable(cls):
    assert cls.__module__ == "PyZirv" and cls.__qualname__ == cls.__name__
    assert type(cls(1, "two", three=3)) is cls
    sub = type("Sub", (cls,), {})
    assert isinstance(sub(), cls)


READ_ONLY = [(P.pvdata, n) for n in ("nelem", "alarmStatus", "alarmSeverity", "alarmStatusAsString",
                                     "alarmSeverityAsString", "ts", "tsDate", "tsDateAsString",
                                     "bsDateAsString", "value", "pulseID", "dataType", "dataTypeAsString")]
READ_ONLY += [(P.pvctrl, n) for n in ("nelem", "alarmStatus", "alarmSeverity", "precision", "units",
                                      "noEnumStrings", "enumStrings", "upperDisplayLimit",
                                      "lowerControlLimit", "value", "status")]
READ_ONLY += [(P.pvgroup, "groupStatus")]
READ_ONLY += [(P.channelInfo, n) for n in ("channelID", "connectFlag", "hostName", "nelem", "dataType",
                                           "dataTypeAsString", "accessRead", "accessWrite", "className",
                                           "connectionState", "zirvConnectionState",
                                           "connectionStateAsString", "zirvConnectionStateAsString")]
READ_ONLY += [(P.monitorpolicy, n) for n in ("dataType", "dbrDataType", "zirvDbrType", "nelem", "mask",
                                             "userArgs", "status", "monid", "maskHasDBE_PROPERTY",
                                             "maskHasDBE_VALUE", "maskHasDBE_LOG", "maskHasDBE_ALARM")]


@pytest.mark.parametrize("cls,field", READ_ONLY, ids=lambda x: getattr(x, "__name__", x))
def test_read_only_fields(cls, field):
    obj = cls()
    before = getattr(obj, field)
    with pytest.raises(AttributeError):
        setattr(obj, field, 1)
    assert getattr(obj, field) == before


# ---- pvdata -----------------------------------------------------------------------------------

def test_pvdata_defaults():
    d = P.pvdata()
    assert (d.nelem, d.alarmStatus, d.alarmSeverity, d.alarmStatusAsString, d.alarmSeverityAsString, d.ts,
            d.tsDate, d.tsDateAsString, d.bsDateAsString, d.value, d.status, d.statusAsString, d.pulseID,
            d.dataType, d.dataTypeAsString) == \
        (1, -1, -1, None, None, [], [], "", "", [], 1, "IZIRV_NORMAL", 0, -1, "")


@pytest.mark.parametrize("value,stored", [(2.9, 2), (True, 1), (-7, -7), (2**31 - 1, 2**31 - 1)])
def test_pvdata_status_setter(value, stored):
    d = P.pvdata()
    d.status = value
    assert d.status == stored


@pytest.mark.parametrize("value,error,text", [
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
])
def test_pvdata_status_refused(value, error, text):
    d = P.pvdata()
    with pytest.raises(error, match=text):
        d.status = value
    assert d.status == 1


def test_pvdata_status_delete_and_status_text(capsys):
    d = P._test_pvdata_from_holder(DOUBLE, [1.0])
    with pytest.raises(NotImplementedError, match="__del__"):
        del d.status
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        d.statusAsString = 5
    with pytest.raises(TypeError, match="Expected unicode, got Text"):
        d.statusAsString = type("Text", (str,), {})("x")
    d.statusAsString = "mine"
    assert d.statusAsString == "mine"
    del d.statusAsString
    assert d.statusAsString is None
    d.show()
    assert "status        = 1 (None)" in lines(capsys)


def test_pvdata_new_record_cannot_be_shown(capsys):
    with pytest.raises(IndexError):
        P.pvdata().show()
    assert capsys.readouterr().out == ""


# (held type, cells, dt, kwargs, expected value)
CONVERSIONS = [
    (DOUBLE, [1.0, 2.0, 3.0], None, {}, [1.0, 2.0, 3.0]),
    (DOUBLE, [1.5], "str", {}, ["1.500000000000000"]),
    (DOUBLE, [-1.5], "int", {}, [-1]),
    (DOUBLE, [1.5], "np.float32", {}, [1.5]),
    (FLOAT, [1.5], "string", {}, ["1.500000"]),
    (LONG, [7, -3], None, {}, [7, -3]),
    (LONG, [7], "float", {}, [7.0]),
    (LONG, [5], "ushort", {}, ["5"]),  # type 3 gives text, also for numbers
    (SHORT, [-2], "uchar", {}, [-2]),
    (CHAR, [200], None, {}, [200]),
    (STRING, ["12.7"], "int", {}, [12]),
    (STRING, ["12.7"], "float", {}, [12.7]),
    (STRING, ["abc"], "double", {}, [0.0]),
    (STRING, ["text"], None, {}, ["text"]),
    (ENUM, [1, 0], None, {"enumStrings": ["OFF", "ON"]}, ["ON", "OFF"]),
    (ENUM, [1], "int", {"enumStrings": ["OFF", "ON"]}, [1]),
    (ENUM, [1], None, {"enumStrings": ["OFF", "ON"], "dataTypeNative": LONG}, ["1"]),
    (DOUBLE, [], None, {"nelem": 0}, []),
    (DOUBLE, [1.0, 2.0], "", {}, [1.0, 2.0]),
    (DOUBLE, [1.0], 0, {}, [1.0]),
    (DOUBLE, [1.0], "native", {}, [1.0]),
]


@pytest.mark.parametrize("held,cells,dt,kw,expected", CONVERSIONS)
def test_pvdata_values(held, cells, dt, kw, expected, capsys):
    d = P._test_pvdata_from_holder(held, cells, dt, **kw)
    assert d.value == expected
    assert [type(v) for v in d.value] == [type(v) for v in expected]
    assert d.dataType == held
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("held", [-1, 7, 8, 100, 101])
@pytest.mark.parametrize("dt,expected", [(None, [0]), ("native", [0]), ("int", [0, 0]), ("str", ["0", "0"])])
def test_pvdata_values_of_a_type_without_values(held, dt, expected):
    d = P._test_pvdata_from_holder(held, [], dt, nelem=2)
    assert d.value == expected and d.nelem == 2


class Word(str):
    """A str subclass: compared by its own equality, like any other object."""


class Anything:
    """Equal to every object: the interpreter's equality says it matches the first word."""
    def __eq__(self, other):
        return True


class Refuses:
    def __eq__(self, other):
        raise LookupError("no comparison")


@pytest.mark.parametrize("dt", ["Int", "INT", b"int", None, 3.5, "int\x00zzz", "native\x00", "\x00", "str\x00"])
def test_pvdata_unknown_type_word_hints_and_keeps_held_type(dt, capsys):
    d = P._test_pvdata_from_holder(LONG, [4], dt) if dt is not None else P._test_pvdata_from_holder(LONG, [4])
    assert d.value == [4]
    assert capsys.readouterr().out == (HINTS if dt is not None else "")


# Every type word and its code, in table order.
TYPE_WORDS = [(w, CHAR) for w in ("uchar", "uint8", "np.uint8")]
TYPE_WORDS += [(w, ENUM) for w in ("ushort", "uint16", "np.ushort", "np.uint16")]
TYPE_WORDS += [(w, SHORT) for w in ("short", "int16", "int8", "bool", "byte", "np.short", "np.int16",
                                    "np.int8", "np.bool_", "np.byte")]
TYPE_WORDS += [(w, LONG) for w in ("int", "int_", "uint", "int32", "uint32", "np.intc", "np.int_", "np.long",
                                   "np.int32", "np.uint32")]
TYPE_WORDS += [(w, DOUBLE) for w in ("double", "float", "float_", "float64", "int64", "uint64", "np.float_",
                                     "np.float64", "np.ulong", "np.int64", "np.uint64")]
TYPE_WORDS += [(w, FLOAT) for w in ("float16", "float32", "np.float16", "np.float32")]
TYPE_WORDS += [(w, STRING) for w in ("string", "str", "unicode", "string_", "str_", "unicode_", "np.string",
                                     "np.str", "np.unicode", "np.string_", "np.str_", "np.unicode_")]
TYPE_WORDS += [("native", 99), ("", 99)]


@pytest.mark.parametrize("word,code", TYPE_WORDS)
def test_getMatchedDataType_words(word, code, capsys):
    assert P._test_getMatchedDataType(word, 99) == code
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dtn,error,text", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    ("6", TypeError, "an integer is required"),
])
@pytest.mark.parametrize("dt", ["int", "native", "nonsense"])
def test_getMatchedDataType_fallback_checked_first(dt, dtn, error, text, capsys):
    with pytest.raises(error, match=text):
        P._test_getMatchedDataType(dt, dtn)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("dt", ["Int", "int\x00zzz", "native\x00", "\x00", "uchar\x00", "int\ud800"])
def test_getMatchedDataType_unknown_word_gives_fallback(dt, capsys):
    assert P._test_getMatchedDataType(dt, 4294967295) == 4294967295
    assert capsys.readouterr().out == HINTS


@pytest.mark.parametrize("dt,code", [(Word("int"), LONG), (Word(""), 99), (Anything(), CHAR)])
def test_getMatchedDataType_compares_by_the_interpreters_equality(dt, code, capsys):
    assert P._test_getMatchedDataType(dt, 99) == code
    assert capsys.readouterr().out == ""


def test_getMatchedDataType_comparison_error_propagates(capsys):
    with pytest.raises(LookupError, match="no comparison"):
        P._test_getMatchedDataType(Refuses(), 99)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("status,symbol", [(1, "IZIRV_NORMAL"), (80, "ECA_TIMEOUT"), (1021, "EZIRV_TIMEOUT"),
                                           (1001, "INVALID ERROR CODE: 1001")])
def test_pvdata_status_symbol(status, symbol):
    d = P._test_pvdata_from_holder(DOUBLE, [1.0], status=status)
    assert (d.status, d.statusAsString) == (status, symbol)


@pytest.mark.parametrize("held,name", [(DOUBLE, "DBF_DOUBLE"), (STRING, "DBF_STRING"), (-1, "ZIRV_TYPENOTCONN"),
                                       (7, "DBF_NO_ACCESS"), (9, "ZIRV_DATATYPE_UNKNOWN")])
def test_pvdata_data_type_name_is_the_held_type(held, name):
    cells = ["1"] if held == STRING else [1]
    d = P._test_pvdata_from_holder(held, cells, "str", dataTypeNative=LONG)
    assert (d.dataType, d.dataTypeAsString) == (held, name)


def test_pvdata_alarms_pulse_and_nelem():
    d = P._test_pvdata_from_holder(DOUBLE, [1.0, 2.0], alarmStatus=3, alarmSeverity=2, pulseID=2**40, nelem=1)
    assert (d.alarmStatus, d.alarmStatusAsString, d.alarmSeverity, d.alarmSeverityAsString) == \
        (3, "HIHI", 2, "MAJOR")
    assert d.pulseID == 2**40 and d.nelem == 1 and d.value == [1.0]


def test_pvdata_alarm_outside_the_tables_prints_its_listing_at_each_conversion(capfd):
    # A known alarm's name may be reused from the record before; an unknown one's never is.
    for alarm in (3, 99, 99, 3):
        d = P._test_pvdata_from_holder(DOUBLE, [1.0], alarmStatus=alarm, alarmSeverity=9 if alarm == 99 else 2)
        out = capfd.readouterr().out
        listed = "INVALID ENUM VALUE: 99" in out and "INVALID ENUM VALUE: 9 " in out
        assert listed == (alarm == 99)
        assert d.alarmStatusAsString == ("HIHI" if alarm == 3 else "NO_DATA")


def test_pvdata_time_stamp_forms():
    unix = int(time.mktime((1999, 3, 5, 14, 3, 7, 0, 0, -1)))
    d = P._test_pvdata_from_holder(DOUBLE, [1.0], ts=(unix, 5000))
    assert d.tsDateAsString == "Mar 05, 2019 14:03:07.5000"
    assert d.bsDateAsString == "Mar 05, 1999 14:03:07.5000"
    assert d.ts == [unix, 5000]
    assert d.tsDate == list(time.localtime(unix + EPICS_EPOCH)[:6]) + [5000]


def test_pvdata_nanosecond_overflow_corrected_only_in_tsDate(capfd):
    d = P._test_pvdata_from_holder(DOUBLE, [1.0], ts=(0, 1500000000))
    assert d.ts == [0, 1500000000]
    assert d.tsDateAsString.endswith(".1500000000") and d.bsDateAsString.endswith(".1500000000")
    assert d.tsDate[6] == 0
    assert "OVERFLOW IN gets.nsec CORRECTED for epicsTime converter" in capfd.readouterr().out


def test_pvdata_non_ascii_text_fails_the_conversion():
    with pytest.raises(UnicodeDecodeError):
        P._test_pvdata_from_holder(STRING, [b"caf\xe9"])
    with pytest.raises(UnicodeDecodeError):
        P._test_pvdata_from_holder(ENUM, [0], enumStrings=[b"\xb0C"])


def expected_tail(d):
    return ["ts            = %d %d" % tuple(d.ts), "tsDate        = " + " ".join(map(str, d.tsDate))]


def test_pvdata_show_three_doubles(capsys):
    d = P._test_pvdata_from_holder(DOUBLE, [1.0, 2.0, 3.0], ts=(10, 20))
    d.show()
    assert lines(capsys) == ["value\t      = 1.0 [0] 2.0 [1] 3.0 [2] (DBF_DOUBLE)",
                             "status        = 1 (IZIRV_NORMAL)"] + expected_tail(d)


def test_pvdata_show_scalar_with_alarm_and_pulse(capsys):
    d = P._test_pvdata_from_holder(LONG, [42], alarmStatus=0, alarmSeverity=0, pulseID=9)
    d.show()
    assert lines(capsys) == ["value         = 42 (DBF_LONG)", "status        = 1 (IZIRV_NORMAL)",
                             "alarmStatus   = 0 (NO_ALARM)", "alarmSeverity = 0 (NO_ALARM)"] + \
        expected_tail(d) + ["pulseID       = 9"]


@pytest.mark.parametrize("count,shown", [(10, "1.0 [0] 2.0 [1] 3.0 [2] "), (2, "1.0 [0] 2.0 [1] "), (0, ""),
                                         (-4, "")])
def test_pvdata_showMax(count, shown, capsys):
    d = P._test_pvdata_from_holder(DOUBLE, [1.0, 2.0, 3.0])
    d.showMax(count)
    assert lines(capsys)[0] == "value\t      = " + shown + "(DBF_DOUBLE)"


def test_pvdata_show_of_type_without_values_stops_at_second_element(capsys):
    d = P._test_pvdata_from_holder(7, [], nelem=2)
    with pytest.raises(IndexError):
        d.show()
    assert capsys.readouterr().out == "value\t      = 0 [0] "


def check_record_lists(make):
    """value, ts, tsDate and the date texts of the record make() gives: the same object at each
    read (a list's changes kept), read-only, and a cycle through a list is collected."""
    d = make()
    for field in ("value", "ts", "tsDate", "tsDateAsString", "bsDateAsString"):
        got = getattr(d, field)
        assert getattr(d, field) is got
        if isinstance(got, list):
            got.append("x")
            assert getattr(d, field)[-1] == "x"
        for change in (lambda: setattr(d, field, []), lambda: delattr(d, field)):
            with pytest.raises(AttributeError, match="readonly attribute"):
                change()
        assert getattr(d, field) is got
    keeper = type("Keeper", (), {})()
    keeper.record = d
    d.value.append(keeper)
    ref = weakref.ref(keeper)
    del d, keeper
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("cells", [[1.5], [1.0, 2.0, 3.0]], ids=["one", "three"])
def test_pvdata_lists_of_a_converted_record(cells):
    d = P._test_pvdata_from_holder(DOUBLE, cells, ts=(10, 20))
    assert (d.value, d.ts, d.tsDate[6]) == (cells, [10, 20], 20)
    check_record_lists(lambda: P._test_pvdata_from_holder(DOUBLE, cells))


# ---- pvctrl -----------------------------------------------------------------------------------

LIMITS = ("upperDisplayLimit", "lowerDisplayLimit", "upperAlarmLimit", "upperWarningLimit", "lowerWarningLimit",
          "lowerAlarmLimit", "upperControlLimit", "lowerControlLimit")


def test_pvctrl_defaults(capsys):
    c = P.pvctrl()
    assert (c.nelem, c.alarmStatus, c.alarmSeverity, c.precision, c.units, c.noEnumStrings, c.enumStrings,
            c.value, c.status) == (1, -1, -1, 0, "", 0, [], [], 1)
    assert [(getattr(c, n), type(getattr(c, n))) for n in LIMITS] == [(0, int)] * 8
    with pytest.raises(IndexError):
        c.show()
    assert capsys.readouterr().out == ""


def test_pvctrl_numeric_record(capsys):
    c = P._test_pvctrl_from_holder(DOUBLE, [1.5, 2.5], precision=3, units=b"mA", status=1, alarmStatus=-1,
                                   alarmSeverity=-1, limits=[10, -10, 9, 8, -8, -9, 7, -7])
    assert (c.value, c.nelem, c.precision, c.units, c.noEnumStrings, c.enumStrings) == \
        ([1.5, 2.5], 2, 3, "mA", 0, [])
    assert [getattr(c, n) for n in LIMITS] == [10.0, -10.0, 9.0, 8.0, -8.0, -9.0, 7.0, -7.0]
    c.show()
    assert lines(capsys) == [
        "value\t       = 1.5 [0] 2.5 [1] ", "status        = 1", "alarmStatus   = -1", "alarmSeverity = -1",
        "precision     = 3", "units         = mA",
        "upperDisplayLimit = 10.000000", "lowerDisplayLimit = -10.000000", "upperAlarmLimit   = 9.000000",
        "lowerAlarmLimit   = -9.000000", "upperWarningLimit = 8.000000", "lowerWarningLimit = -8.000000",
        "upperControlLimit = 7.000000", "lowerControlLimit = -7.000000"]


def test_pvctrl_enum_record(capsys):
    c = P._test_pvctrl_from_holder(ENUM, [2], enumStrings=["LOW", "MID", "HIGH"])
    assert (c.value, c.noEnumStrings, c.enumStrings) == (["HIGH"], 3, ["LOW", "MID", "HIGH"])
    c.show()
    assert lines(capsys) == ["value         = HIGH", "status        = 1", "alarmStatus   = 0",
                             "alarmSeverity = 0", "noEnumStrings = 3", "enumStrings   = LOW [0] MID [1] HIGH [2] "]


@pytest.mark.parametrize("held,cells,dt,limit,value", [
    (DOUBLE, [1.5], "str", 4.0, ["1.500000000000000"]),  # text values, float limits from the held type
    (STRING, ["2"], None, 4.5, ["2"]),                   # a string holder's limits are parsed
    (7, [], None, 0.0, [0]),                             # no values at all: limits 0.0
])
def test_pvctrl_limits_follow_the_held_type(held, cells, dt, limit, value):
    limits = ["4.5"] * 8 if held == STRING else [4] * 8
    c = P._test_pvctrl_from_holder(held, cells, dt, limits=limits)
    assert c.value == value
    assert all(getattr(c, n) == limit and type(getattr(c, n)) is float for n in LIMITS)


def test_pvctrl_precision_units_and_states():
    assert P._test_pvctrl_from_holder(DOUBLE, [1.0], precision=-1).precision == 65535
    assert P._test_pvctrl_from_holder(DOUBLE, [1.0], units=b"\xb0C").units == ""  # built anyway
    assert P._test_pvctrl_from_holder(DOUBLE, [1.0], units=b"12345678").units == "12345678"  # no terminator
    with pytest.raises(UnicodeDecodeError):
        P._test_pvctrl_from_holder(ENUM, [0], enumStrings=[b"\xe9t\xe9"])


# ---- pvgroup ----------------------------------------------------------------------------------

HEADER = ["GROUP NAME   =  {}", "GROUP HANDLE =  {}", "GROUP STATUS =  {}", "No. Members  =  {}"]


def header(name="", handle=0, status=1, npv=0):
    return [h.format(v) for h, v in zip(HEADER, (name, handle, status, npv))]


def member_lines(i, d, pv=None):
    out = ["Member:  %d ---------------------------------" % i]
    if pv is not None:
        out.append("PV            = " + pv)
    out.append("value         = " + "".join("%s [%d] " % (v, j) for j, v in enumerate(d.value)))
    out += ["status        = %d (%s)" % (d.status, d.statusAsString),
            "alarmStatus   = %d (%s)" % (d.alarmStatus, d.alarmStatusAsString),
            "alarmSeverity = %d (%s)" % (d.alarmSeverity, d.alarmSeverityAsString)]
    return out + expected_tail(d) + ["-" * 44]


def group(n):
    g = P.pvgroup()
    g.pvdata = [P._test_pvdata_from_holder(DOUBLE, [float(i), 0.5]) for i in range(n)]
    g.npv = n
    g.name = "grp"
    g.groupHandle = 5
    return g


def test_pvgroup_defaults_and_show(capsys):
    g = P.pvgroup()
    assert (g.pvdata, g.npv, g.name, g.groupStatus, g.groupHandle, g.rule, g.hasAlarm, g.hasTS) == \
        (None, 0, "", 1, 0, True, True, True)
    g.show()
    assert lines(capsys) == header()


@pytest.mark.parametrize("field", ["npv", "groupHandle"])
@pytest.mark.parametrize("value,error,text", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    ("3", TypeError, "an integer is required"),
])
def test_pvgroup_unsigned_fields_refused(field, value, error, text):
    g = P.pvgroup()
    setattr(g, field, 7)
    with pytest.raises(error, match=text):
        setattr(g, field, value)
    assert getattr(g, field) == 7
    setattr(g, field, 4294967295)
    assert getattr(g, field) == 4294967295
    setattr(g, field, 2.9)
    assert getattr(g, field) == 2


@pytest.mark.parametrize("field", ["npv", "name", "groupHandle", "rule", "hasAlarm", "hasTS"])
def test_pvgroup_delete_refused(field):
    with pytest.raises(NotImplementedError, match="__del__"):
        delattr(P.pvgroup(), field)


def test_pvgroup_pvdata_setter():
    g = P.pvgroup()
    members = [P.pvdata()]
    g.pvdata = members
    assert g.pvdata is members
    for bad, name in [((1,), "tuple"), (type("L", (list,), {})(), "L"), ("x", "str")]:
        with pytest.raises(TypeError, match="Expected list, got " + name):
            g.pvdata = bad
    assert g.pvdata is members
    del g.pvdata
    assert g.pvdata is None


@pytest.mark.parametrize("value,stored", [(b"grp", "grp"), ("grp", "grp"), (bytearray(b"ab"), "ab"), ("", "")])
def test_pvgroup_name(value, stored):
    g = P.pvgroup()
    g.name = value
    assert g.name == stored


@pytest.mark.parametrize("value,error", [("gr\xfcp", UnicodeEncodeError), (5, TypeError), (None, TypeError)])
def test_pvgroup_name_refused(value, error):
    g = P.pvgroup()
    g.name = "keep"
    with pytest.raises(error):
        g.name = value
    assert g.name == "keep"


def test_pvgroup_non_ascii_name_bytes_fail_on_read():
    g = P.pvgroup()
    g.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        g.name


@pytest.mark.parametrize("value,stored", [(None, False), ("x", True), (0, False), ([1], True)])
@pytest.mark.parametrize("field", ["rule", "hasAlarm", "hasTS"])
def test_pvgroup_flags(field, value, stored):
    g = P.pvgroup()
    setattr(g, field, value)
    assert getattr(g, field) is stored


def test_pvgroup_show_members(capsys):
    g = group(2)
    g.show()
    assert lines(capsys) == header("grp", 5, 1, 2) + member_lines(0, g.pvdata[0]) + member_lines(1, g.pvdata[1])


@pytest.mark.parametrize("count,members", [(0, 0), (-3, 0), (1, 1), (9, 2)])
def test_pvgroup_showMax(count, members, capsys):
    g = group(2)
    g.showMax(count)
    expected = header("grp", 5, 1, 2)
    for i in range(members):
        expected += member_lines(i, g.pvdata[i])
    assert lines(capsys) == expected


def test_pvgroup_showWithPV(capsys):
    g = group(2)
    g.showWithPV(["", ""])
    assert lines(capsys) == header("grp", 5, 1, 2) + member_lines(0, g.pvdata[0], "") + \
        member_lines(1, g.pvdata[1], "")
    g.showWithPV(["a"])
    assert lines(capsys) == ["ERROR: GROUP MEMBER MISMATCH!!", "['a'] has 1 members while group has 2 !!"]
    P.pvgroup().showWithPV([])
    assert lines(capsys) == header()
    with pytest.raises(TypeError):
        g.showWithPV(5)
    assert capsys.readouterr().out == ""


def test_pvgroup_member_with_empty_value(capsys):
    g = group(1)
    d = P._test_pvdata_from_holder(DOUBLE, [], nelem=0)
    g.pvdata = [d]
    g.show()
    assert lines(capsys)[5] == "value         = "


def test_pvgroup_misuse_fails_while_printing(capsys):
    g = P.pvgroup()
    g.npv = 1
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        g.show()
    assert lines(capsys) == header(npv=1) + ["Member:  0 ---------------------------------", "value         = "]
    g = group(1)
    g.npv = 2
    with pytest.raises(IndexError):
        g.show()
    g = group(1)
    g.pvdata = [P.pvdata()]  # a member whose ts is empty
    with pytest.raises(IndexError):
        g.show()


def test_pvgroup_takes_part_in_cycle_collection():
    sub = type("G", (P.pvgroup,), {})
    g = sub()
    g.pvdata = [g]
    ref = weakref.ref(g)
    del g
    gc.collect()
    assert ref() is None


# ---- channelInfo ------------------------------------------------------------------------------

INFO_FIELDS = ("channelID", "connectFlag", "hostName", "nelem", "dataType", "dataTypeAsString", "accessRead",
               "accessWrite", "className", "connectionState", "zirvConnectionState", "connectionStateAsString",
               "zirvConnectionStateAsString")


def test_channelInfo_defaults(capsys):
    i = P.channelInfo()
    assert [getattr(i, f) for f in INFO_FIELDS] == \
        [0, False, "", 0, 700, "IZIRV_TYPENOTCONN", 0, 0, "", 807, 600, "IZIRV_CA_OP_CONN_DOWN",
         "IZIRV_CS_NEVER_CONN"]
    i.show()
    assert lines(capsys) == [
        "channelID           = 0x0", "connectFlag         = 0", "hostName            = ",
        "nelem               = 0", "dataType            = ZIRV_DATATYPE_UNKNOWN (700)",
        "accessRead          = 0", "accessWrite         = 0", "className           = ",
        "connectionState     = ZIRV_DATATYPE_UNKNOWN (807)",
        "zirvConnectionState = CHANNEL STATE: IZIRV_CS_NEVER_CONN (600)"]


def test_channelInfo_from_record(capsys):
    i = P._test_channelinfo_from_regalia(channelID=0x1234abcd, connectFlag=True, hostName=b"127.0.0.1:5064",
                                         nelem=10, dataType=6, accessRead=1, accessWrite=1,
                                         className=b"ai\0junk", connectionState=6, zirvConnectionState=602)
    assert [getattr(i, f) for f in INFO_FIELDS] == \
        [0x1234abcd, True, "127.0.0.1:5064", 10, 6, "DBF_DOUBLE", 1, 1, "ai", 6, 602, "CA_OP_CONN_UP",
         "CHANNEL STATE: IZIRV_CS_CONN"]
    i.show()
    assert lines(capsys) == [
        "channelID           = 0x1234abcd", "connectFlag         = 1", "hostName            = 127.0.0.1:5064",
        "nelem               = 10", "dataType            = DBF_DOUBLE (6)", "accessRead          = 1",
        "accessWrite         = 1", "className           = ai", "connectionState     = CA_OP_CONN_UP (6)",
        "zirvConnectionState = CHANNEL STATE: IZIRV_CS_CONN (602)"]


@pytest.mark.parametrize("state,text,shown", [
    (7, "CA_OP_CONN_DOWN", "CA_OP_CONN_DOWN"),
    (5, "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!", "CA_OP_OTHER"),
    (8, "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!", "ZIRV_DATATYPE_UNKNOWN"),
    (-1, "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!", "ZIRV_DATATYPE_UNKNOWN"),
])
def test_channelInfo_connection_state_names(state, text, shown, capsys):
    i = P._test_channelinfo_from_regalia(connectionState=state)
    assert i.connectionStateAsString == text
    i.show()
    assert "connectionState     = %s (%d)" % (shown, state) in lines(capsys)


def test_channelInfo_class_name_fills_its_array_and_host_must_be_ascii(capsys):
    assert P._test_channelinfo_from_regalia(className=b"x" * 40).className == "x" * 40  # no zero: all 40
    i = P._test_channelinfo_from_regalia(hostName=b"h\xf6st")
    with pytest.raises(UnicodeDecodeError):
        i.hostName
    with pytest.raises(UnicodeDecodeError):
        i.show()
    assert lines(capsys) == ["channelID           = 0x0", "connectFlag         = 0"]


# ---- monitorpolicy ----------------------------------------------------------------------------

POLICY_FIELDS = ("dataType", "dbrDataType", "zirvDbrType", "nelem", "mask", "userArgs", "status", "monid",
                 "maskHasDBE_PROPERTY", "maskHasDBE_VALUE", "maskHasDBE_LOG", "maskHasDBE_ALARM")


def test_monitorpolicy_defaults(capsys):
    m = P.monitorpolicy()
    assert [getattr(m, f) for f in POLICY_FIELDS] == [0, 0, 0, 1, 0, 0, 1, 0, False, False, False, False]
    m.show()
    assert lines(capsys) == [
        "monid      = 0", "datatype   = 0", "dbrDataType= 0", "zirvDbrType= 0", "nelem      = 1",
        "mask       = 0", "userArgs   = 0", "status     = 1", "maskHasDBE_PROPERTY= False",
        "maskHasDBE_VALUE   = False", "maskHasDBE_LOG     = False", "maskHasDBE_ALARM   = False"]


@pytest.mark.parametrize("mask,flags", [(7, (False, True, True, True)), (8, (True, False, False, False)),
                                        (1, (False, True, False, False)), (0, (False, False, False, False))])
def test_monitorpolicy_mask_flags(mask, flags):
    m = P._test_monitorpolicy_from_policy(mask=mask)
    assert m.mask == mask
    assert (m.maskHasDBE_PROPERTY, m.maskHasDBE_VALUE, m.maskHasDBE_LOG, m.maskHasDBE_ALARM) == flags


def test_monitorpolicy_from_policy(capsys):
    a = P._test_monitorpolicy_from_policy(dataType=20, nelem=5, userArgs=2**33 + 7)
    b = P._test_monitorpolicy_from_policy(zirvDbrType=4, dataType=20)
    assert (a.dataType, a.dbrDataType, a.zirvDbrType, a.nelem, a.userArgs, a.status) == (6, 20, 2, 5, 7, 1)
    assert (b.dataType, b.dbrDataType, b.zirvDbrType) == (6, 34, 4)
    assert b.monid == a.monid + 1
    b.show()
    out = lines(capsys)
    assert out[0] == "monid      = %d" % b.monid and out[3] == "zirvDbrType= 4"


# Reads that name an enum value by its state: the pvdata's fill, and a text read of a cache that
# holds the enum value (each read first fills the cache itself).
PAST_STATES = {
    "getPV": (lambda z, h: z.getPV(h).value, ["2"]),
    "getCache str after getPV": (lambda z, h: (z.getPV(h), z.getCache(h, "str"))[1], "2"),
    "getStrCache after getScalarList": (lambda z, h: (z.getScalarList([h]), z.getStrCache(h))[1], "2"),
}


@pytest.mark.parametrize("read", PAST_STATES)
def test_enum_value_one_past_its_states_reads_as_its_number(zirv, ioc, capfd, read):
    # The record's value is the number of its states: no state names it, so the read gives the
    # number as text (a pvdata's fill says why), never a state past the table.
    h = zirv.checkForHandle(ioc.pv("EDGE:MBB:PAST"))
    capfd.readouterr()
    do, value = PAST_STATES[read]
    assert do(zirv, h) == value
    out = capfd.readouterr().out
    assert "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES" in out
    assert "NO OF ENUMERATED STRINGS = 2 WITH VALUES: \nzero [0]  one [1]  \n" in out
