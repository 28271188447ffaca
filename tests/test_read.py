"""CyZirv single-value reads against the test IOC: get, getCache, their forwarders, caget.

Values are written from outside the client under test by `ca_put`, which runs raw libca
(through ctypes) in a subprocess, so the client's cache sees a write only when it reads.
"""
import functools
import json
import subprocess
import sys

import pytest

import PyZirv
from threads_helper import run_threads

NOBODY = "ZIRVNOBODY:NOT:SERVED"     # a name no server answers

# libca driven directly in a child process: connect, write, wait for the write, exit.
_PUT_SCRIPT = r"""
import ctypes, json, sys
import epicscorelibs.path as p
ca = ctypes.CDLL(p.get_lib("ca"))
ca.ca_pend_io.argtypes = [ctypes.c_double]
ca.ca_array_put.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p]
name, dbr, values = sys.argv[1].encode(), int(sys.argv[2]), json.loads(sys.argv[3])
assert ca.ca_context_create(0) == 1
ch = ctypes.c_void_p()
assert ca.ca_create_channel(name, None, None, 0, ctypes.byref(ch)) == 1
assert ca.ca_pend_io(5.0) == 1, "not connected"
if dbr == 0:
    buf = (ctypes.c_char * (40 * len(values)))()
    for i, v in enumerate(values):
        ctypes.memmove(ctypes.addressof(buf) + 40 * i, v.encode(), len(v))
else:
    buf = ({5: ctypes.c_int32, 6: ctypes.c_double}[dbr] * len(values))(*values)
assert ca.ca_array_put(dbr, len(values), ch, buf) == 1
assert ca.ca_pend_io(5.0) == 1
"""
DBR_STRING, DBR_LONG, DBR_DOUBLE = 0, 5, 6


def ca_put(pv, dbr, values):
    """Writes values (a list) to pv as DBR type dbr, through libca in a child process."""
    subprocess.run([sys.executable, "-c", _PUT_SCRIPT, pv, str(dbr), json.dumps(values)],
                   check=True, timeout=30)


@pytest.fixture
def raising(cz):
    cz.withExceptions(True)
    yield cz
    cz.withExceptions(False)


# record, dt, Python type, value
SCALARS = [
    ("DBL", "native", float, 1.5),
    ("DBL", "double", float, 1.5),
    ("DBL", "float32", float, 1.5),
    ("LONG", "native", int, 42),
    ("LONG", "int", int, 42),
    ("LONG", "int8", int, 42),
    ("LONG", "np.long", int, 42),
    ("LONG", "ushort", int, 42),          # code 3 on a channel that is no enum: an int
    ("LONG", "float", float, 42.0),
    ("LONG", "str", str, "42"),
    ("STR", "native", str, "hello"),
    ("STR", "string", str, "hello"),
    ("MBBO", "native", str, "one"),        # an enum's state string
    ("MBBO", "ushort", str, "one"),
    ("MBBO", "uint16", str, "one"),
    ("MBBO", "int", int, 1),
    ("MBBO", "double", float, 1.0),
    ("BO", "native", str, "Off"),
    ("WF:DOUBLE", "native", float, 1.0),   # an array channel gives its first element
    ("WF:FLOAT", "native", float, 1.0),
    ("WF:LONG", "native", int, 1),
    ("WF:SHORT", "native", int, 1),
    ("WF:CHAR", "native", int, 1),
    ("WF:CHAR", "string", str, "1"),
]


@pytest.mark.parametrize("record,dt,kind,value", SCALARS)
def test_get(cz, ioc, record, dt, kind, value):
    got = cz.get(ioc.pv(record), dt)
    assert type(got) is kind and got == value


@pytest.mark.parametrize("record,dt,kind,value", SCALARS)
def test_get_cache_after_get(cz, ioc, record, dt, kind, value):
    cz.get(ioc.pv(record), dt)
    got = cz.getCache(ioc.pv(record), dt)
    assert type(got) is kind and got == value


def test_get_by_handle_and_one_element_list(cz, ioc):
    h = cz.checkForHandle(ioc.pv("LONG"))
    assert cz.get(h) == cz.get([ioc.pv("LONG")]) == cz.get(ioc.pv("LONG"), "native") == 42


@pytest.mark.parametrize("dt", [None, "NoSuchType", "Float", "int\x00zzz", "native\x00"])
def test_unknown_type_word_prints_hint_and_reads_native(cz, ioc, capsys, dt):
    assert cz.get(ioc.pv("DBL"), dt) == 1.5
    out = capsys.readouterr().out
    assert ("Valid input parameters for data type are variations of: 'int', 'float', 'str', or 'native'\n"
            "Data to be presented in native data type\n") in out


def test_char_waveform_as_str_is_the_whole_text(cz, ioc):
    if not hasattr(cz, "getWFAsString"):
        pytest.skip("getWFAsString is not in the build yet")
    h = cz.checkForHandle(ioc.pv("WF:CHAR"))
    assert cz.get(h, "str") == cz.getWFAsString(h)


@pytest.mark.parametrize("forwarder,target,dt", [
    ("getStr", "get", "str"), ("getInt", "get", "int"), ("getFloat", "get", "float"),
    ("getStrCache", "getCache", "str"), ("getIntCache", "getCache", "int"),
    ("getFloatCache", "getCache", "float"),
])
@pytest.mark.parametrize("record", ["DBL", "LONG", "MBBO"])
def test_forwarders(cz, ioc, forwarder, target, dt, record):
    expected = getattr(cz, target)(ioc.pv(record), dt)
    got = getattr(cz, forwarder)(ioc.pv(record))
    assert type(got) is type(expected) and got == expected


def test_get_forwarder_ignores_cb(cz, ioc):
    assert cz.getStr(ioc.pv("LONG"), cb=lambda *a: 1 / 0) == "42"


def test_caget(cz, ioc):
    assert cz.caget(ioc.pv("DBL")) == cz.get(ioc.pv("DBL"), "native") == 1.5
    assert cz.caget(ioc.pv("LONG"), "str") == "42"


def test_cache_holds_last_received_value(cz, ioc):
    pv = ioc.pv("LONG")
    try:
        ca_put(pv, DBR_LONG, [7])
        assert cz.get(pv) == 7
        ca_put(pv, DBR_LONG, [8])
        assert cz.getCache(pv) == 7          # nothing read since: still the old value
        assert cz.get(pv) == 8
        assert cz.getCache(pv) == 8
    finally:
        ca_put(pv, DBR_LONG, [42])


def test_cache_of_text_after_write(cz, ioc):
    pv = ioc.pv("STR")
    try:
        ca_put(pv, DBR_STRING, ["x" * 39])
        assert cz.get(pv) == "x" * 39
        assert cz.getCache(pv, "str") == "x" * 39
    finally:
        ca_put(pv, DBR_STRING, ["hello"])


def test_non_ascii_value_raises_unicode_error(cz, ioc):
    pv = ioc.pv("STR")
    try:
        subprocess.run([sys.executable, "-c", _PUT_SCRIPT.replace("v.encode()", "v.encode('latin-1')"),
                        pv, "0", json.dumps(["caf\u00e9"])], check=True, timeout=30)
        with pytest.raises(UnicodeDecodeError):
            cz.get(pv)
        with pytest.raises(UnicodeDecodeError):
            cz.getCache(pv)
    finally:
        ca_put(pv, DBR_STRING, ["hello"])


@pytest.mark.parametrize("method", ["get", "getCache", "caget"])
def test_name_nobody_serves_returns_none(cz, method):
    assert getattr(cz, method)(NOBODY) is None


@pytest.mark.parametrize("method,source", [
    ("get", "get(handlePV, dt)"), ("getCache", "getCache(handlePV, str dt='native')")])
def test_name_nobody_serves_raises_with_exceptions(raising, method, source):
    with pytest.raises(PyZirv.ZirvException) as e:
        getattr(raising, method)(NOBODY)
    x = e.value
    assert (x.type, x.source, x.name, x.error_code) == ("ZirvError", source, NOBODY, 600)
    assert x.handle == raising.checkForHandle(NOBODY)
    assert x.error_text == "CHANNEL STATE: IZIRV_CS_NEVER_CONN"


def test_get_cache_unknown_handle(cz):
    assert cz.getCache(987654) is None
    cz.withExceptions(True)
    try:
        with pytest.raises(Exception, match=r"^EXCEPTION RAISED in PyZirv def getCache\. Status = 1017$") as e:
            cz.getCache(987654)
    finally:
        cz.withExceptions(False)
    assert type(e.value) is Exception


class Name(str):
    pass


GET_CACHE_BAD = ("EXCEPTION RAISED IN PyZirv def getCache. \n\t\t\t\tFirst input argument, should be of "
                 "type <class 'int'> if handle, else <class 'str'> if PV")

# method, positional args, keyword args, exception type, text (None: not checked)
BAD_INPUT = [
    ("get", (), {}, IndexError, None),
    ("get", (1.0,), {}, TypeError, None),
    ("get", (b"name",), {}, TypeError, None),
    ("get", ([],), {}, TypeError, None),
    ("get", (-1,), {}, ValueError, None),
    ("get", (2 ** 32,), {}, OverflowError, None),
    ("get", (987654,), {}, ValueError, None),
    ("get", ("LONG", 5), {}, TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
    ("get", ("caf\u00e9",), {}, UnicodeEncodeError, None),
    ("getCache", (3.5,), {}, Exception, GET_CACHE_BAD),
    ("getCache", (None,), {}, Exception, GET_CACHE_BAD),
    ("getCache", (b"LONG",), {}, Exception, GET_CACHE_BAD),
    ("getCache", (Name("LONG"),), {}, TypeError, None),
    ("getCache", (-1,), {}, OverflowError, "can't convert negative value to unsigned int"),
    ("getCache", (2 ** 32,), {}, OverflowError, "value too large to convert to unsigned int"),
    ("getCache", ("LONG", 1.5), {}, TypeError, "Argument 'dt' has incorrect type (expected str, got float)"),
    ("getCache", ("caf\u00e9",), {}, UnicodeEncodeError, None),
    ("getCache", (), {}, TypeError, None),
    ("getStr", (), {}, TypeError, None),
    ("getStrCache", ("LONG", "int"), {}, TypeError, None),
    ("caget", (5,), {}, TypeError, "Argument 'pv_name' has incorrect type (expected str, got int)"),
    ("caget", ("LONG", b"int"), {}, TypeError, "Argument 'dt' has incorrect type (expected str, got bytes)"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", BAD_INPUT)
def test_bad_input(cz, ioc, bad_call, method, args, kwargs, exc, text):
    args = tuple(ioc.pv(a) if type(a) is str and a == "LONG" else a for a in args)
    bad_call(exc, text, getattr(cz, method), *args, **kwargs)


def test_threads_reading_through_one_object(cz, ioc):
    """Reads from several threads at once share one object (and its facade); each must see its
    own channel's value and status."""
    names = ["STR", "DBL", "LONG", "MBBO", "WF:DOUBLE", "WF:LONG", "WF:SHORT"]
    handles = {n: cz.checkForHandle(ioc.pv(n)) for n in names}
    expected = {n: cz.get(handles[n]) for n in names}
    wrong = []

    def loop(scalar, wave):
        h, w = handles[scalar], handles[wave]
        for _ in range(600):
            try:
                got = (cz.get(h), cz.getCache(h), len(cz.getList(w)), len(cz.getArray(w)),
                       len(cz.getPV(w).value))
            except PyZirv.ZirvException as e:
                got = (e.source, e.error_code)
            if got != (expected[scalar], expected[scalar], 10, 10, 10):
                wrong.append((scalar, got))

    cz.withExceptions(True)
    try:
        run_threads([functools.partial(loop, *a) for a in
                     (("STR", "WF:DOUBLE"), ("DBL", "WF:LONG"), ("LONG", "WF:SHORT"), ("MBBO", "WF:DOUBLE"))])
    finally:
        cz.withExceptions(False)
    assert wrong == []


# ---- reads while the server answers late or not at all --------------------------------------
# The IOC is held stopped (ioc.paused): a reply then comes only when it runs again.

@pytest.fixture
def timeouts(zirv):
    """Puts the library-wide get and put timeouts and self-governing back afterwards."""
    before = zirv.getTimeoutGet()
    yield
    zirv.setSelfGoverningTimeout(True)
    zirv.setTimeout(before)


def test_blocking_read_waits_again_for_a_late_reply(zirv, ioc, timeouts):
    h = zirv.checkForHandle(ioc.pv("LATE"))
    value = zirv.get(h)
    zirv.setTimeout(0.3)
    with ioc.paused(resume_after=1.0):
        assert zirv.get(h) == value          # 0.3 s ran out; the next wait, of deltaTimeout (2 s), took it
    zirv.setSelfGoverningTimeout(False)
    with ioc.paused():
        assert zirv.get(h) is None           # a single wait of 0.3 s
    assert zirv.get(h) == value


def test_get_from_cache_asks_no_server_while_a_monitor_runs(zirv, ioc, timeouts):
    cyzi = PyZirv.CyZi()
    h = zirv.checkForHandle(ioc.pv("LATE"))
    value = zirv.get(h)
    zirv.setTimeout(0.3)
    zirv.setSelfGoverningTimeout(False)
    mid = zirv.monitorStart(h)
    try:
        assert zirv.setGetActionWhenMonitorPolicy(h, cyzi.GET_FROM_CACHE) == 1
        with ioc.paused():      # one pause throughout: no late reply may end a later wait
            assert zirv.get(h) == value      # from the data the monitor keeps
            assert zirv.setGetActionWhenMonitorPolicy(h, cyzi.GET_FROM_IOC) == 1
            assert zirv.get(h) is None       # asks the server, which does not answer
            assert zirv.setGetActionWhenMonitorPolicy(h, cyzi.GET_FROM_CACHE) == 1
            zirv.monitorStop(h, mid)
            assert zirv.get(h) is None       # no monitor: the server is asked all the same
    finally:
        zirv.setGetActionWhenMonitorPolicy(h, cyzi.GET_FROM_IOC)
        zirv.monitorStop(h)
    assert zirv.get(h) == value
