"""CyZirv.set and caput against the test IOC: every accepted kind of value into each record
type, read back; text and enum writes; the kinds and values that are refused, and how."""
import array
import ctypes
import math

import numpy as np
import pytest

import PyZirv

SET_SOURCE = "set(handlePV, valSet)"
NOT_SUPPORTED = "PyZirv def set WARNING: DATA TYPE NOT SUPPORTED"
FIRST_ARG_INFO = ("First input argument, should be of type <class 'int'> if handle,"
                  "                 else <class 'str'> if PV")
UNKNOWN_HANDLE = 987654

# What the IOC starts with; every test puts these back, so other test files see them too.
INITIAL = {"DBL": 1.5, "LONG": 42, "STR": "hello", "MBBO": 1, "SP": 0.0,
           **{f"WF:{t}": list(range(1, 11)) for t in ("CHAR", "SHORT", "LONG", "FLOAT", "DOUBLE")}}


@pytest.fixture(autouse=True)
def restore(cz, ioc):
    yield
    cz.withExceptions(False)
    for record, value in INITIAL.items():
        assert cz.set(ioc.pv(record), value) == 1, record


@pytest.fixture
def raising(cz):
    cz.withExceptions(True)
    return cz


def f32(x):
    return float(np.float32(x))


# record, value, what the record then reads (scalars: cz.get; waveforms: the first elements of cz.getList)
SCALAR_WRITES = [
    ("DBL", 0.1, 0.1),                                    # full double precision
    ("DBL", ctypes.c_double(0.1), 0.1),
    ("DBL", ctypes.c_float(0.1), f32(0.1)),               # through the float write
    ("DBL", ctypes.c_longdouble(1.25), 1.25),
    ("DBL", 7, 7.0),
    ("DBL", True, 1.0),
    ("DBL", np.float64(2.5), 2.5),
    ("DBL", np.float32(-2.5), -2.5),
    ("DBL", np.float16(0.5), 0.5),
    ("DBL", np.int32(7), 7.0),                            # NumPy integers by their values
    ("DBL", np.int64(-3), -3.0),
    ("DBL", np.uint32(40), 40.0),
    ("DBL", np.uint8(9), 9.0),
    ("DBL", np.bool_(True), 1.0),
    ("DBL", ctypes.c_int(5), 5.0),
    ("DBL", ctypes.c_long(-6), -6.0),
    ("DBL", ctypes.c_uint(42), 42.0),
    ("DBL", ctypes.c_uint64(43), 43.0),
    ("DBL", ctypes.c_short(-5), -5.0),
    ("DBL", ctypes.c_ushort(65), 65.0),
    ("DBL", ctypes.c_ubyte(99), 99.0),
    ("DBL", ctypes.c_bool(True), 1.0),
    ("DBL", "12.5", 12.5),                                # text, converted by the server
    ("DBL", b"13.5", 13.5),
    ("DBL", bytearray(b"14.5"), 14.5),
    ("DBL", np.str_("15.5"), 15.5),
    ("DBL", ctypes.c_char(b"7"), 7.0),
    ("DBL", ctypes.c_char_p(b"16.5"), 16.5),
    ("DBL", ctypes.c_wchar_p("17.5"), 17.5),
    ("DBL", ctypes.c_wchar("8"), 8.0),
    ("DBL", (ctypes.c_char * 8)(*b"18.5"), 18.5),        # up to the first zero byte
    ("DBL", [3.25], 3.25),                                # one-element containers
    ("DBL", np.array([4.5]), 4.5),
    ("DBL", array.array("d", [5.5]), 5.5),
    ("DBL", memoryview(array.array("d", [6.5])), 6.5),
    ("DBL", (ctypes.c_double * 1)(9.5), 9.5),
    ("LONG", 123, 123),
    ("LONG", -999999, -999999),
    ("LONG", np.int16(-300), -300),
    ("LONG", ctypes.c_long(77), 77),
    ("LONG", "314", 314),
    ("STR", "hello world", "hello world"),
    ("STR", b"bytes", "bytes"),
    ("STR", bytearray(b"array"), "array"),
    ("STR", np.str_("numpy"), "numpy"),
    ("STR", ctypes.c_char(b"A"), "A"),
    ("STR", (ctypes.c_char * 8)(*b"ab"), "ab"),
    ("STR", "  padded  ", "padded"),                      # blanks trimmed
    ("STR", "x" * 39, "x" * 39),                          # a full string cell
    ("STR", ["in a list"], "in a list"),
    ("MBBO", "two", "two"),                               # by state text
    ("MBBO", 3, "three"),                                 # by index
    ("MBBO", np.uint16(0), "zero"),
    ("MBBO", ctypes.c_ushort(2), "two"),
]


@pytest.mark.parametrize("record,value,expected", SCALAR_WRITES)
def test_set_scalar_reads_back(cz, ioc, record, value, expected):
    assert cz.set(ioc.pv(record), value) == 1
    got = cz.get(ioc.pv(record))
    assert type(got) is type(expected) and got == expected


WAVEFORM_WRITES = [
    ("WF:DOUBLE", [1.5, 2.5, 3.5], [1.5, 2.5, 3.5]),
    ("WF:DOUBLE", [1, 2.5], [1.0, 2.5]),                  # mixed: written as floats ...
    ("WF:DOUBLE", [2.5, 1], [2.5, 1.0]),                  # ... whatever the order
    ("WF:DOUBLE", [True, 2, 3], [1.0, 2.0, 3.0]),
    ("WF:DOUBLE", [np.float32(0.5), 1.5], [0.5, 1.5]),
    ("WF:DOUBLE", [np.int16(4), np.uint16(5)], [4.0, 5.0]),
    ("WF:DOUBLE", [2 ** 40, 0.5], [2.0 ** 40, 0.5]),      # exact as a double
    ("WF:DOUBLE", np.array([0.1, 0.2]), [0.1, 0.2]),
    ("WF:DOUBLE", np.array([1, 2.5], dtype=object), [1.0, 2.5]),
    ("WF:DOUBLE", np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
    ("WF:DOUBLE", np.array([0.5, 1.5], dtype=np.float16), [0.5, 1.5]),
    ("WF:DOUBLE", np.arange(6.0)[::2], [0.0, 2.0, 4.0]),  # strided
    ("WF:DOUBLE", np.array([70000, 8], dtype=np.uint32), [70000.0, 8.0]),
    ("WF:DOUBLE", np.array([-7, 8], dtype=np.int64), [-7.0, 8.0]),
    ("WF:DOUBLE", np.array([True, False]), [1.0, 0.0]),
    ("WF:DOUBLE", array.array("d", [7.5, 8.5]), [7.5, 8.5]),
    ("WF:DOUBLE", array.array("f", [0.25]), [0.25]),
    ("WF:DOUBLE", array.array("L", [9, 10]), [9.0, 10.0]),
    ("WF:DOUBLE", memoryview(np.array([1.25, 2.25])), [1.25, 2.25]),
    ("WF:DOUBLE", memoryview(b"\x01\x02"), [1.0, 2.0]),
    ("WF:DOUBLE", (ctypes.c_double * 3)(1.0, 2.0, 3.0), [1.0, 2.0, 3.0]),
    ("WF:DOUBLE", (ctypes.c_float * 2)(0.5, 0.75), [0.5, 0.75]),
    ("WF:DOUBLE", (ctypes.c_long * 2)(-1, 2), [-1.0, 2.0]),
    ("WF:DOUBLE", ["1.5", b"2.5"], [1.5, 2.5]),           # texts, converted by the server
    ("WF:LONG", [1, 2, 3], [1, 2, 3]),
    ("WF:LONG", [-2 ** 31, 2 ** 31 - 1], [-2 ** 31, 2 ** 31 - 1]),
    ("WF:LONG", np.array([5, 6], dtype=np.int64), [5, 6]),
    ("WF:LONG", array.array("i", [7, 8]), [7, 8]),
    ("WF:LONG", (ctypes.c_int * 2)(9, 10), [9, 10]),
    ("WF:SHORT", np.array([-300, 300], dtype=np.int16), [-300, 300]),
    ("WF:SHORT", np.array([-3, 3], dtype=np.int8), [-3, 3]),
    ("WF:SHORT", [np.int16(11), np.int16(12)], [11, 12]),
    ("WF:FLOAT", np.array([0.5, 2.5], dtype=np.float32), [0.5, 2.5]),
    ("WF:FLOAT", [1.5, 2.5], [1.5, 2.5]),
    ("WF:CHAR", "AB", [65, 66]),                          # a text: one character per element
    ("WF:CHAR", b"AB", [65, 66]),
    ("WF:CHAR", ["AB"], [65, 66]),
    ("WF:CHAR", b"\xc8", [200]),
    ("WF:CHAR", [1, 2, 255], [1, 2, 255]),
]


@pytest.mark.parametrize("record,value,expected", WAVEFORM_WRITES)
def test_set_container_reads_back(cz, ioc, record, value, expected):
    assert cz.set(ioc.pv(record), value) == 1
    assert cz.getList(ioc.pv(record))[:len(expected)] == expected


def test_set_by_handle_and_by_keyword(cz, ioc):
    h = cz.checkForHandle(ioc.pv("LONG"))
    assert cz.set(h, 5) == 1 and cz.get(h) == 5
    assert cz.set(valSet=6, handlePV=h) == 1 and cz.get(h) == 6


def test_caput_forwards_to_set(cz, ioc):
    assert cz.caput(ioc.pv("LONG"), 11) == 1 and cz.get(ioc.pv("LONG")) == 11
    assert cz.caput(pv_name=ioc.pv("STR"), pv_value="put") == 1 and cz.get(ioc.pv("STR")) == "put"
    with pytest.raises(TypeError, match=r"Argument 'pv_name' has incorrect type \(expected str, got int\)"):
        cz.caput(3, 1)


# value, exception, with exceptions off and on alike; nothing is written
REFUSED_VALUES = [
    (2 ** 31, OverflowError),
    (-2 ** 31 - 1, OverflowError),
    (ctypes.c_uint(4000000000), OverflowError),           # never cut to its low 32 bits
    (ctypes.c_longlong(2 ** 40), OverflowError),
    (ctypes.c_uint64(2 ** 63), OverflowError),
    (np.uint32(4000000000), OverflowError),
    (np.int64(2 ** 40), OverflowError),
    (ctypes.c_void_p(), TypeError),                       # its value is None
    ([2 ** 31], OverflowError),
    ([2 ** 60 + 1, 0.5], OverflowError),                  # not exact as a double
    (np.array([2 ** 31], dtype=np.int64), OverflowError),
    (np.array([4000000000], dtype=np.uint32), OverflowError),
    (array.array("L", [2 ** 31]), OverflowError),
    ("caf\u00e9", UnicodeEncodeError),
    (b"\xff", UnicodeDecodeError),
    ("x" * 40, ValueError),                               # longer than a string cell
    ("a\0b", ValueError),
    (["y" * 40], ValueError),
    ((ctypes.c_char * 0)(), IndexError),
    ([], IndexError),                                     # nothing to write
    (np.array([]), IndexError),
    (np.array(1.0), IndexError),                          # one element, but no dimension
    (np.array(1, dtype=object), IndexError),
    (memoryview(np.array(1.0)), TypeError),
    (array.array("d"), IndexError),
    (np.zeros((2, 2)), TypeError),
    ([1, "a"], TypeError),                                # a text write meets a number
    ([1, None], TypeError),
]


def released_view():
    m = memoryview(array.array("d", [1.0]))
    m.release()
    return m


# values whose buffer cannot be had: the refused request leaves no view to release
UNBUFFERED_VALUES = [
    (released_view(), IndexError),
    (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError),
]


@pytest.mark.parametrize("value,error", UNBUFFERED_VALUES)
def test_value_without_buffer_is_refused(cz, ioc, value, error):
    before = cz.getList(ioc.pv("WF:DOUBLE"))
    for _ in range(50):
        with pytest.raises(error):
            cz.set(ioc.pv("WF:DOUBLE"), value)
    assert cz.getList(ioc.pv("WF:DOUBLE")) == before


@pytest.mark.parametrize("exceptions", [False, True])
@pytest.mark.parametrize("value,error", REFUSED_VALUES)
def test_refused_values(cz, ioc, value, error, exceptions):
    cz.withExceptions(exceptions)
    before = cz.getList(ioc.pv("WF:DOUBLE"))
    with pytest.raises(error):
        cz.set(ioc.pv("WF:DOUBLE"), value)
    assert cz.getList(ioc.pv("WF:DOUBLE")) == before


@pytest.mark.parametrize("value", [np.array(1.0), np.array(1, dtype=object), memoryview(np.array(1.0))])
def test_array_of_no_dimension_is_refused_for_what_it_is(cz, ioc, value):
    # It holds one element; the refusal says so and how to write it, and writes nothing.
    before = cz.get(ioc.pv("DBL"))
    with pytest.raises((IndexError, TypeError), match="0 dimensions holds one element .* give its element as a scalar"):
        cz.set(ioc.pv("DBL"), value)
    assert cz.get(ioc.pv("DBL")) == before


@pytest.mark.parametrize("exceptions", [False, True])
@pytest.mark.parametrize("value", [None, (1, 2), 1 + 2j, {}, object(), np.complex64(1), ctypes.c_double * 2])
def test_kind_that_cannot_be_written_is_refused(cz, ioc, capsys, value, exceptions):
    cz.withExceptions(exceptions)
    with pytest.raises(PyZirv.ZirvException) as e:
        cz.set(ioc.pv("DBL"), value)
    x = e.value
    assert (x.type, x.source, x.handle, x.error_code) == ("ZirvError", SET_SOURCE, 0, -1)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == NOT_SUPPORTED
    assert out[1].startswith("Input data (whether within a 'list','array.array','")
    assert cz.get(ioc.pv("DBL")) == 1.5


def test_list_element_of_unknown_kind_is_named(cz, ioc, capsys):
    with pytest.raises(TypeError):
        cz.set(ioc.pv("WF:DOUBLE"), [1.0, None])
    assert "PyZirv: We do not cater for type  <class 'NoneType'>  and thus assume a string" in capsys.readouterr().out


@pytest.mark.parametrize("exceptions", [False, True])
@pytest.mark.parametrize("first,error", [
    (1.5, PyZirv.ZirvException), (None, PyZirv.ZirvException), ([1], PyZirv.ZirvException),
    (-1, OverflowError), (2 ** 32, OverflowError)])
def test_first_argument_of_wrong_kind(cz, first, error, exceptions):
    cz.withExceptions(exceptions)
    with pytest.raises(error) as e:
        cz.set(first, 1.0)
    if error is PyZirv.ZirvException:
        x = e.value
        assert (x.type, x.source, x.handle, x.error_code, x.error_info) == (
            "ZirvError", SET_SOURCE, 0, -1, FIRST_ARG_INFO)


def test_name_of_str_subclass_is_refused(cz, ioc):
    class Name(str):
        pass
    with pytest.raises(TypeError, match="Expected unicode, got Name"):
        cz.set(Name(ioc.pv("DBL")), 1.0)


@pytest.mark.parametrize("args,kwargs", [((), {}), (("x",), {}), (("x", 1, 2), {}), (("x",), {"handlePV": "y"}),
                                         (("x",), {"nosuch": 1})])
def test_set_argument_count(cz, args, kwargs):
    with pytest.raises(TypeError):
        cz.set(*args, **kwargs)


@pytest.mark.parametrize("value", [1.0, 1, "1", [1.0, 2.0]])
def test_unknown_handle_reports_its_status(cz, value):
    assert cz.set(UNKNOWN_HANDLE, value) not in (1, None)
    cz.withExceptions(True)
    with pytest.raises(PyZirv.ZirvException) as e:
        cz.set(UNKNOWN_HANDLE, value)
    assert (e.value.source, e.value.handle) == (SET_SOURCE, UNKNOWN_HANDLE)
    assert e.value.error_code not in (1, -1)


def test_scalar_write_to_unknown_handle_is_1017(cz):
    assert cz.set(UNKNOWN_HANDLE, 1.0) == 1017


@pytest.mark.parametrize("value", [1.0, "2", [3.0]])
def test_write_denied_by_the_server_is_no_success(cz, ioc, value):
    status = cz.set(ioc.pv("RO"), value)
    assert status != 1
    assert cz.get(ioc.pv("RO")) == 42.5
    cz.withExceptions(True)
    with pytest.raises(PyZirv.ZirvException) as e:
        cz.set(ioc.pv("RO"), value)
    assert (e.value.error_code, e.value.name) == (status, ioc.pv("RO"))


@pytest.mark.parametrize("value", ["nosuchstate", 9])
def test_enum_value_outside_its_states_is_no_success(cz, ioc, value):
    assert cz.set(ioc.pv("MBBO"), value) != 1
    assert cz.get(ioc.pv("MBBO")) == "one"


# A text that names no state is read as an unsigned 16-bit number: one beyond 16 bits is no
# number (1005), one within them but past the states is no state (1032).
@pytest.mark.parametrize("text, status", [("70000", 1005), ("65536", 1005), ("4", 1032), ("65535", 1032),
                                          ("four", 1005)])
def test_enum_text_that_names_no_state(cz, ioc, text, status):
    assert cz.set(ioc.pv("MBBO"), text) == status
    assert cz.get(ioc.pv("MBBO")) == "one"


def test_nan_and_infinity_are_written(cz, ioc):
    assert cz.set(ioc.pv("SP"), math.inf) == 1 and cz.get(ioc.pv("SP")) == math.inf
    assert cz.set(ioc.pv("SP"), math.nan) == 1 and math.isnan(cz.get(ioc.pv("SP")))
