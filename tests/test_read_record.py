"""CyZirv record reads against the test IOC: getPV, getPVCache and their forwarders into
pvdata records, getCtrl and getCtrlCache into pvctrl records."""
import pytest

import PyZirv
from test_read import DBR_LONG, NOBODY, ca_put

TEN = list(range(1, 11))


# record, dt, value list, dataType of the holder
RECORDS = [
    ("DBL", "native", [1.5], 6),
    ("DBL", None, [1.5], 6),
    ("DBL", "", [1.5], 6),
    ("LONG", "native", [42], 5),
    ("LONG", "str", ["42"], 0),             # asked for as text: the server's text
    ("LONG", "float", [42.0], 5),
    ("STR", "native", ["hello"], 0),
    ("MBBO", "native", ["one"], 3),
    ("MBBO", "int", [1], 3),
    ("WF:DOUBLE", "native", [float(v) for v in TEN], 6),
    ("WF:LONG", "native", TEN, 5),
    ("WF:SHORT", "float", [float(v) for v in TEN], 1),
]


def check_pvdata(rec, value, data_type):
    assert type(rec) is PyZirv.pvdata
    assert rec.value == value and [type(v) for v in rec.value] == [type(v) for v in value]
    assert (rec.status, rec.nelem, rec.dataType) == (1, len(value), data_type)
    assert rec.alarmStatus >= 0 and rec.alarmSeverity >= 0
    assert len(rec.ts) == 2 and rec.ts[0] > 0 and len(rec.tsDate) == 7


@pytest.mark.parametrize("record,dt,value,data_type", RECORDS)
def test_get_pv(cz, ioc, record, dt, value, data_type):
    check_pvdata(cz.getPV(ioc.pv(record), dt), value, data_type)


@pytest.mark.parametrize("record,dt,value,data_type", RECORDS)
def test_get_pv_cache_after_get(cz, ioc, record, dt, value, data_type):
    live = cz.getPV(ioc.pv(record), dt)
    cached = cz.getPVCache(ioc.pv(record), dt)
    check_pvdata(cached, value, data_type)
    assert cached.ts == live.ts


def test_get_pv_by_handle_and_bool(cz, ioc):
    h = cz.checkForHandle(ioc.pv("LONG"))
    assert cz.getPV(h).value == cz.getPV(handlePV=ioc.pv("LONG"), dt="native").value == [42]


def test_pv_cache_holds_last_received_value(cz, ioc):
    pv = ioc.pv("LONG")
    try:
        ca_put(pv, DBR_LONG, [5])
        assert cz.getPV(pv).value == [5]
        ca_put(pv, DBR_LONG, [6])
        assert cz.getPVCache(pv).value == [5]
        assert cz.getPV(pv).value == [6]
    finally:
        ca_put(pv, DBR_LONG, [42])


@pytest.mark.parametrize("forwarder,target,dt", [
    ("getPVStr", "getPV", "str"), ("getPVInt", "getPV", "int"), ("getPVFloat", "getPV", "float"),
    ("getPVStrCache", "getPVCache", "str"), ("getPVIntCache", "getPVCache", "int"),
    ("getPVFloatCache", "getPVCache", "float"),
])
def test_record_forwarders(cz, ioc, forwarder, target, dt):
    pv = ioc.pv("DBL")
    cz.getPV(pv)
    assert getattr(cz, forwarder)(pv).value == getattr(cz, target)(pv, dt).value


# ---- control records ------------------------------------------------------------------------

DBL_CTRL = dict(units="mm", precision=3, value=[1.5], status=1,
                upperDisplayLimit=120.0, lowerDisplayLimit=-120.0,
                upperAlarmLimit=90.0, upperWarningLimit=50.0,
                lowerWarningLimit=-50.0, lowerAlarmLimit=-90.0,
                upperControlLimit=100.0, lowerControlLimit=-100.0)
CTRL = [
    ("DBL", "native", DBL_CTRL),
    ("MBBO", "native", dict(value=["one"], noEnumStrings=4, enumStrings=["zero", "one", "two", "three"])),
    ("MBBO", "int", dict(value=[1], noEnumStrings=4)),
    ("BO", "native", dict(value=["Off"], noEnumStrings=2, enumStrings=["Off", "On"])),
    ("LONG", "native", dict(value=[42], status=1)),
    ("WF:DOUBLE", "native", dict(status=1)),
]


@pytest.mark.parametrize("method", ["getCtrl", "getCtrlCache"])
@pytest.mark.parametrize("record,dt,fields", CTRL)
def test_get_ctrl(cz, ioc, method, record, dt, fields):
    if method == "getCtrlCache":
        cz.getCtrl(ioc.pv(record), dt)
    rec = getattr(cz, method)(ioc.pv(record), dt)
    assert type(rec) is PyZirv.pvctrl
    assert {k: getattr(rec, k) for k in fields} == fields
    assert rec.nelem == len(rec.value) >= 1 and rec.value[0] is not None


# ---- failures -------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["getPV", "getCtrl", "getCtrlCache"])
def test_failed_record_read_blanks_first_value(cz, method):
    rec = getattr(cz, method)(NOBODY)
    assert rec.status != 1 and rec.value == [None]


def test_failed_pv_cache_read_keeps_converted_value(cz):
    rec = cz.getPVCache(NOBODY)
    assert rec.status != 1 and rec.value[0] is not None


@pytest.mark.parametrize("method,source", [
    ("getPV", "getPV"),
    ("getPVCache", "getPVCache(handlePV, str dt='native'"),
    ("getCtrl", "getCtrl(handlePV,  str dt='native')"),
    ("getCtrlCache", "getCtrlCache(handlePV, str dt='native')"),
])
def test_failed_record_read_raises_with_exceptions(cz, zirv_error, method, source):
    x = zirv_error(cz, getattr(cz, method), NOBODY)
    assert (x.type, x.source, x.name) == ("ZirvError", source, NOBODY)
    assert x.handle == cz.checkForHandle(NOBODY) and x.error_code not in (1, -1)
    assert x.error_text and x.error_info


def _fixed(name):
    return (f"EXCEPTION RAISED IN PyZirv def {name}. \n{' ' if name == 'getPVCache' else ''}"
            f"{chr(9) * 3 if name == 'getPVCache' else ''}First input argument, should be of type "
            "<class 'int'> if handle, else <class 'str'> if PV")


class Name(str):
    pass


GETPV_BAD = ("Exception raised in PyZirv: getPV First input argument should be of type <class 'int'> "
             "if handle, else <class 'str'> if PV")

BAD_INPUT = [
    ("getPV", (None,), {}, Exception, GETPV_BAD),
    ("getPV", (1.5,), {}, Exception, GETPV_BAD),
    ("getPVCache", (None,), {}, Exception, _fixed("getPVCache")),
    ("getCtrl", (None,), {}, Exception, _fixed("getCtrl")),
    ("getCtrlCache", ([],), {}, Exception, _fixed("getCtrlCache")),
    ("getPV", (-1,), {}, OverflowError, "can't convert negative value to unsigned int"),
    ("getCtrl", (2 ** 32,), {}, OverflowError, "value too large to convert to unsigned int"),
    ("getPV", (Name("x"),), {}, TypeError, None),
    ("getCtrlCache", (Name("x"),), {}, TypeError, None),
    ("getPV", ("LONG",), {"dt": 5}, TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
    ("getCtrl", ("LONG", 5), {}, TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
    ("getPVCache", ("caf\u00e9",), {}, UnicodeEncodeError, None),
    ("getPV", (), {}, TypeError, None),
    ("getPVStr", ("LONG", "int"), {}, TypeError, None),
    ("getPVFloatCache", (), {}, TypeError, None),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", BAD_INPUT)
def test_bad_input(cz, ioc, bad_call, method, args, kwargs, exc, text):
    args = tuple(ioc.pv(a) if type(a) is str and a == "LONG" else a for a in args)
    bad_call(exc, text, getattr(cz, method), *args, **kwargs)
