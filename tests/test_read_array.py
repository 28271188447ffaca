"""CyZirv list and array reads against the test IOC: getList, getArray, getArrayCache and
their forwarders, into every container kind."""
import array
import ctypes

import numpy as np
import pytest

import PyZirv
from test_read import DBR_LONG, DBR_STRING, NOBODY, ca_put
from threads_helper import run_threads

TEN = list(range(1, 11))


# ---- lists ----------------------------------------------------------------------------------

# record, dt, expected list
LISTS = [
    ("WF:DOUBLE", "native", [float(v) for v in TEN]),
    ("WF:FLOAT", "native", [float(v) for v in TEN]),
    ("WF:LONG", "native", TEN),
    ("WF:SHORT", "native", TEN),
    ("WF:CHAR", "native", TEN),
    ("WF:CHAR", "uchar", TEN),
    ("WF:LONG", "float", [float(v) for v in TEN]),
    ("WF:DOUBLE", "int", TEN),
    ("WF:LONG", "str", [str(v) for v in TEN]),     # the server's text of each element
    ("LONG", "native", [42]),
    ("LONG", "ushort", [42]),                      # read as DBR_ENUM: an int
    ("STR", "native", ["hello"]),
    ("MBBO", "native", ["one"]),                   # state names
    ("MBBO", "ushort", ["one"]),
    ("MBBO", "int", [1]),
]


@pytest.mark.parametrize("record,dt,expected", LISTS)
def test_get_list(cz, ioc, record, dt, expected):
    got = cz.getList(ioc.pv(record), dt)
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("forwarder,dt", [("getStrList", "str"), ("getIntList", "int"), ("getFloatList", "float")])
def test_list_forwarders(cz, ioc, forwarder, dt):
    assert getattr(cz, forwarder)(ioc.pv("WF:LONG")) == cz.getList(ioc.pv("WF:LONG"), dt)


def test_list_follows_client_count(cz, ioc):
    if not hasattr(cz, "setNelem"):
        pytest.skip("setNelem is not in the build yet")
    h = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    try:
        cz.setNelem(h, 4)
        assert cz.getList(h) == [1.0, 2.0, 3.0, 4.0]
        assert len(cz.getArray(h)) == 4
    finally:
        cz.setNelem(h, 10)
    assert len(cz.getList(h)) == 10


def test_reads_while_another_thread_changes_the_count_give_the_servers_elements(ioc):
    # A reader sizes its result from the client count, then reads; a count changed by another
    # thread in between must not leave elements the server never sent (stale memory) in it.
    # np.full of the same size just before each read hands its storage to the read's array.
    import functools
    import time
    readers = [PyZirv.CyZirv() for _ in range(3)]
    name = ioc.pv("WF:SHORT") + ".VAL"      # a channel of this test only: its count is changed
    h = readers[0].checkForHandle(name)
    bad, deadline = [], time.monotonic() + 3.0

    def change_count():
        for k in range(10 ** 6):
            if bad or time.monotonic() > deadline:
                break
            readers[0].setNelem(h, 3 if k % 2 else 10)
            time.sleep(0)

    def read(z, method):
        for _ in range(10 ** 6):
            if bad or time.monotonic() > deadline:
                break
            np.full(10, 777, dtype=np.int16)
            got = [int(v) for v in getattr(z, method)(h)]
            if got != list(range(1, len(got) + 1)):
                bad.append((method, got))

    try:
        run_threads([change_count] + [functools.partial(read, z, m)
                                      for z, m in zip(readers, ["getArray", "getArray", "getList"])])
    finally:
        readers[0].close(h)
    assert bad == []


def test_list_of_a_name_nobody_serves(cz, zirv_error):
    assert cz.getList(NOBODY) == [None]
    x = zirv_error(cz, cz.getList, NOBODY)
    assert (x.source, x.error_code, x.name) == ("getList", 600, NOBODY)


# ---- arrays ---------------------------------------------------------------------------------

# record, dt, art, container type, dtype / format / type code / ctypes element, values
ARRAYS = [
    ("WF:DOUBLE", "native", "numpy", np.ndarray, "float64", TEN),
    ("WF:DOUBLE", "native", "np.ndarray", np.ndarray, "float64", TEN),
    ("WF:FLOAT", "native", "np", np.ndarray, "float32", TEN),
    ("WF:LONG", "native", "ndarray", np.ndarray, "int32", TEN),
    ("WF:LONG", "uint32", "numpy", np.ndarray, "uint32", TEN),
    ("WF:LONG", "int32", "numpy", np.ndarray, "int32", TEN),
    ("WF:SHORT", "native", "numpy.ndarray", np.ndarray, "int16", TEN),
    ("WF:CHAR", "native", "numpy", np.ndarray, "int16", TEN),
    ("WF:CHAR", "uint8", "numpy", np.ndarray, "uint8", TEN),
    ("WF:CHAR", "int8", "numpy", np.ndarray, "int8", TEN),
    ("WF:CHAR", "bool", "numpy", np.ndarray, "int8", TEN),
    ("WF:DOUBLE", "int", "numpy", np.ndarray, "int32", TEN),
    ("WF:LONG", "double", "numpy", np.ndarray, "float64", TEN),
    ("WF:DOUBLE", "native", "memoryview", memoryview, "d", TEN),
    ("WF:FLOAT", "native", "mv", memoryview, "f", TEN),
    ("WF:LONG", "native", "memoryviewslice", memoryview, "i", TEN),
    ("WF:SHORT", "native", "memoryview", memoryview, "h", TEN),
    ("WF:CHAR", "uint8", "memoryview", memoryview, "h", TEN),
    ("WF:DOUBLE", "native", "array", array.array, "d", TEN),
    ("WF:FLOAT", "native", "array.array", array.array, "f", TEN),
    ("WF:LONG", "native", "array", array.array, "i", TEN),
    ("WF:SHORT", "native", "array", array.array, "h", TEN),
    ("WF:DOUBLE", "native", "ctypes", ctypes.c_double, None, TEN),
    ("WF:FLOAT", "native", "ctype", ctypes.c_float, None, TEN),
    ("WF:LONG", "native", "ctypes", ctypes.c_int32, None, TEN),
    ("WF:SHORT", "native", "ctypes", ctypes.c_int16, None, TEN),
    ("STR", "native", "numpy", np.ndarray, "<U40", ["hello"]),
    ("MBBO", "native", "numpy", np.ndarray, "<U40", ["one"]),
    ("STR", "native", "ctypes", ctypes.c_char_p, None, [b"hello"]),
    ("WF:LONG", "str", "numpy", np.ndarray, "<U40", [str(v) for v in TEN]),
]


def check_container(got, kind, fmt, values):
    if kind is np.ndarray:
        assert type(got) is np.ndarray and got.dtype == np.dtype(fmt) and got.ndim == 1
        assert got.tolist() == values
    elif kind is memoryview:
        assert type(got) is memoryview and got.format == fmt and len(got) == len(values)
        assert got.tolist() == values
    elif kind is array.array:
        assert type(got) is array.array and got.typecode == fmt and got.tolist() == values
    else:  # a ctypes array of that element type
        assert got._type_ is kind and len(got) == len(values) and list(got) == values


@pytest.mark.parametrize("record,dt,art,kind,fmt,values", ARRAYS)
def test_get_array(cz, ioc, record, dt, art, kind, fmt, values):
    check_container(cz.getArray(ioc.pv(record), dt=dt, art=art), kind, fmt, values)


# getArrayCache: no narrowing by dt, texts always as a list.
CACHE_ARRAYS = [
    ("WF:DOUBLE", "native", "numpy", np.ndarray, "float64", TEN),
    ("WF:CHAR", "uint8", "numpy", np.ndarray, "int16", TEN),
    ("WF:LONG", "uint32", "numpy", np.ndarray, "int32", TEN),
    ("WF:FLOAT", "native", "np.ndarray", np.ndarray, "float32", TEN),
    ("WF:LONG", "native", "memoryview", memoryview, "i", TEN),
    ("WF:DOUBLE", "native", "array", array.array, "d", TEN),
    ("WF:SHORT", "native", "ctypes", ctypes.c_int16, None, TEN),
]


@pytest.mark.parametrize("record,dt,art,kind,fmt,values", CACHE_ARRAYS)
def test_get_array_cache(cz, ioc, record, dt, art, kind, fmt, values):
    cz.getArray(ioc.pv(record), dt=dt)
    check_container(cz.getArrayCache(ioc.pv(record), dt=dt, art=art), kind, fmt, values)


@pytest.mark.parametrize("art", ["numpy", "array", "ctypes", "memoryview", "NumPy", None])
@pytest.mark.parametrize("record,values", [("STR", ["hello"]), ("MBBO", ["one"])])
def test_get_array_cache_of_texts_is_a_list(cz, ioc, capsys, art, record, values):
    cz.getArray(ioc.pv(record))
    capsys.readouterr()
    assert cz.getArrayCache(ioc.pv(record), art=art) == values
    assert capsys.readouterr().out == ""


def test_text_array_kind_prints_and_gives_list(cz, ioc, capsys):
    assert cz.getArray(ioc.pv("STR"), art="array") == ["hello"]
    assert capsys.readouterr().out == \
        "PyZirv getArray, 'array' type does not support array of strings; returning list\n"


def test_text_memoryview_views_a_text_array(cz, ioc):
    mv = cz.getArray(ioc.pv("STR"), art="memoryview")
    assert type(mv) is memoryview and np.asarray(mv).tolist() == ["hello"]


FALLBACK = "'. Possible types are:\nmemoryview, numpy, array, ctypes\nReturning memoryview\n"


@pytest.mark.parametrize("method", ["getArray", "getArrayCache"])
@pytest.mark.parametrize("art", ["NumPy", None, "list"])
def test_unknown_art_prints_and_gives_typed_memoryview(cz, ioc, capsys, method, art):
    got = getattr(cz, method)(ioc.pv("WF:DOUBLE"), art=art)
    assert type(got) is memoryview and got.format == "d" and got.tolist() == [float(v) for v in TEN]
    assert capsys.readouterr().out == f"Unknow array type in user request for art=' {art} {FALLBACK}"


def test_unknown_art_on_texts(cz, ioc, capsys):
    got = cz.getArray(ioc.pv("STR"), art="NumPy")
    assert np.asarray(got).tolist() == ["hello"]
    assert capsys.readouterr().out == f"Unknown array type in user request for art=' NumPy {FALLBACK}"


def test_long_values_outside_short_range_survive(cz, ioc):
    pv = ioc.pv("WF:LONG")
    values = [100000, -1, 2 ** 31 - 1, -2 ** 31, 0, 7, 8, 9, 10, 11]
    try:
        ca_put(pv, DBR_LONG, values)
        assert cz.getArray(pv, art="array").tolist() == values
        assert cz.getArray(pv, dt="uint32")[1] == 4294967295
        assert cz.getArray(pv, dt="uint32").dtype == np.uint32
        assert cz.getArrayCache(pv, art="ctypes")[0] == 100000
    finally:
        ca_put(pv, DBR_LONG, TEN)


def test_big_waveform_into_numpy(cz, ioc):
    got = cz.getArray(ioc.pv("WF:BIG"))
    assert got.dtype == np.float64 and got.shape == (1_000_000,)
    assert np.array_equal(got, np.arange(1_000_000, dtype=np.float64))
    assert np.array_equal(cz.getArrayCache(ioc.pv("WF:BIG")), got)


def test_non_ascii_text_element_raises(cz, ioc):
    import json
    import subprocess
    import sys
    from test_read import _PUT_SCRIPT
    pv = ioc.pv("STR")
    try:
        subprocess.run([sys.executable, "-c", _PUT_SCRIPT.replace("v.encode()", "v.encode('latin-1')"),
                        pv, "0", json.dumps(["caf\u00e9"])], check=True, timeout=30)
        for art in ("numpy", "ctypes", "array", "memoryview"):
            with pytest.raises(UnicodeDecodeError):
                cz.getArray(pv, art=art)
        with pytest.raises(UnicodeDecodeError):
            cz.getList(pv)
    finally:
        ca_put(pv, DBR_STRING, ["hello"])


@pytest.mark.parametrize("forwarder,target,dt", [
    ("getStrArray", "getArray", "str"), ("getIntArray", "getArray", "int"),
    ("getFloatArray", "getArray", "float"), ("getStrArrayCache", "getArrayCache", "str"),
    ("getIntArrayCache", "getArrayCache", "int"), ("getFloatArrayCache", "getArrayCache", "float"),
])
@pytest.mark.parametrize("art", ["numpy", "array"])
def test_array_forwarders(cz, ioc, forwarder, target, dt, art):
    pv = ioc.pv("WF:LONG")
    cz.getArray(pv)
    expected = getattr(cz, target)(pv, dt=dt, art=art)
    got = getattr(cz, forwarder)(pv, art=art)
    assert type(got) is type(expected) and list(got) == list(expected)


def test_str_array_forwarder_gives_text_array(cz, ioc):
    got = cz.getStrArray(ioc.pv("STR"))
    assert got.dtype == np.dtype("<U40") and got.tolist() == ["hello"]


@pytest.mark.parametrize("method,source", [("getArray", "getArray"), ("getArrayCache", "getArrayCache")])
def test_array_of_a_name_nobody_serves(cz, zirv_error, method, source):
    assert getattr(cz, method)(NOBODY) == [None]
    x = zirv_error(cz, getattr(cz, method), NOBODY)
    assert (x.type, x.source, x.error_code, x.name) == ("ZirvError", source, 600, NOBODY)


ARRAY_CACHE_BAD = ("Exception raised in PyZirv: getArrayCache First input argument should be of type "
                   "<class 'int'> if handle, else <class 'str'> if PV")

BAD_INPUT = [
    ("getList", (), {}, IndexError, None),
    ("getList", (1.5,), {}, TypeError, None),
    ("getList", (-1,), {}, ValueError, None),
    ("getList", ("WF:LONG", 3), {}, TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
    ("getArray", ([],), {}, TypeError, None),
    ("getArray", (2 ** 32,), {}, OverflowError, None),
    ("getArray", ("WF:LONG",), {"dt": 1}, TypeError, "Argument 'dt' has incorrect type (expected str, got int)"),
    ("getArray", ("WF:LONG",), {"art": np.ndarray}, TypeError, None),
    ("getArray", ("WF:LONG",), {"nope": 1}, TypeError, None),
    ("getArrayCache", (2.5,), {}, Exception, ARRAY_CACHE_BAD),
    ("getArrayCache", (None,), {}, Exception, ARRAY_CACHE_BAD),
    ("getArrayCache", (-1,), {}, OverflowError, "can't convert negative value to unsigned int"),
    ("getArrayCache", ("WF:LONG",), {"art": 5}, TypeError, "Argument 'art' has incorrect type (expected str, got int)"),
    ("getArrayCache", ("caf\u00e9",), {}, UnicodeEncodeError, None),
    ("getStrArray", ("WF:LONG",), {"art": 1.0}, TypeError, "Argument 'art' has incorrect type (expected str, got float)"),
    ("getIntArrayCache", (), {}, TypeError, None),
    ("getStrList", ("WF:LONG", "int"), {}, TypeError, None),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", BAD_INPUT)
def test_bad_input(cz, ioc, bad_call, method, args, kwargs, exc, text):
    args = tuple(ioc.pv(a) if type(a) is str and a.startswith("WF:") else a for a in args)
    bad_call(exc, text, getattr(cz, method), *args, **kwargs)
