"""CyZirv list writes against the test IOC: setScalarList (one scalar per channel) and
setCompoundList (a scalar or a list per channel), read back; refused arguments and values."""
import uuid

import numpy as np
import pytest

import PyZirv
from test_read import NOBODY
from threads_helper import threads_running

TEN = list(range(1, 11))
INITIAL = {"DBL": 1.5, "LONG": 42, "STR": "hello", "MBBO": 1, "BO": 0, "WF:LONG": TEN, "WF:DOUBLE": TEN}
SCALAR_KINDS = ("EXCEPTION RAISED IN PyZirv def setScalarList. \n                First input "
                "argument, should be a 'list' of of type <class 'int'>                 if handles "
                "or <class 'str'> if PVs")
COMPOUND_NOT_LIST = ("EXCEPTION RAISED IN PyZirv def setCompoundList. \n"
                     "First input argument, should be <type 'list'> of handles or PVs")
COMPOUND_KINDS = ("EXCEPTION RAISED IN PyZirv def setCompoundList. \nFirst input argument, should "
                  "be a 'list' of of type <class 'int'> if handles or <class 'str'> if PVs")
UNKNOWN_INPUT = ("EXCEPTION RAISED IN PyZirv def setCompoundList. \nUnknown data input; should be "
                 "one of of type <class 'int'> , <class 'str'>, <type 'float'> , <type 'list'>")


@pytest.fixture(autouse=True)
def restore(cz, ioc):
    yield
    for record, value in INITIAL.items():
        assert cz.set(ioc.pv(record), value) == 1, record


# record, value written, value read back
SCALAR_WRITES = [
    ("DBL", 2.25, 2.25),
    ("DBL", 3, 3.0),
    ("LONG", 7, 7),
    ("LONG", True, 1),
    ("LONG", 8.0, 8),
    ("STR", "abc", "abc"),
    ("STR", "x" * 39, "x" * 39),
    ("MBBO", "three", "three"),
    ("MBBO", 2, "two"),
    ("BO", "On", "On"),
    ("WF:DOUBLE", 5.5, 5.5),
]


@pytest.mark.parametrize("method", ["setScalarList", "setCompoundList"])
def test_list_write_reads_back(cz, ioc, method):
    names = [ioc.pv(r) for r, _, _ in SCALAR_WRITES]
    seen = {}
    for name, (_, _, expected) in zip(names, SCALAR_WRITES):
        seen[name] = expected                  # the last write to a record wins
    status, statuses = getattr(cz, method)(names, [v for _, v, _ in SCALAR_WRITES])
    assert (status, statuses) == (1, [1] * len(names))
    for name, expected in seen.items():
        got = cz.get(name)
        assert got == expected and type(got) is type(expected)


def test_scalar_list_by_handle_keeps_counts(cz, ioc):
    wf = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    dbl = cz.checkForHandle(ioc.pv("DBL"))
    cz.setNelem(wf, 5)
    try:
        assert cz.setScalarList(handleList=[wf, dbl], valList=[9.0, 4.0]) == (1, [1, 1])
        assert len(cz.getList(wf)) == 5 and cz.get(wf) == 9.0 and cz.get(dbl) == 4.0
    finally:
        cz.setNelem(wf, 10)


def test_scalar_list_leaves_a_count_another_thread_sets(ioc):
    # The list write sends one element per channel for its own request and leaves the channel's
    # count alone: a count another thread sets meanwhile stays as that thread set it.
    import threading
    import time
    writer, setter = PyZirv.CyZirv(), PyZirv.CyZirv()
    h = writer.checkForHandle(ioc.pv("WF:FLOOD") + ".VAL")     # a channel of this test only
    writes, stop, lost = [0], threading.Event(), []

    def write():
        for _ in range(100_000):
            if stop.is_set():
                break
            writer.setScalarList([h], [1.0])
            writes[0] += 1
            time.sleep(0)

    try:
        with threads_running([write]):
            try:
                for k in range(20):
                    want = 3 + k % 5
                    setter.setNelem(h, want)
                    seen, deadline = writes[0], time.monotonic() + 5.0
                    while writes[0] < seen + 3 and time.monotonic() < deadline:
                        time.sleep(0.001)
                    assert writes[0] >= seen + 3, "the writer stopped writing"
                    got = setter.getList(h)
                    if got is None or len(got) != want:
                        lost.append((want, got if got is None else len(got)))
            finally:
                stop.set()
    finally:
        writer.close(h)
    assert lost == []


def test_compound_list_writes_arrays(cz, ioc):
    names = [ioc.pv("DBL"), ioc.pv("WF:LONG"), ioc.pv("WF:DOUBLE")]
    assert cz.setCompoundList(names, [1.25, [1, 2, 3], [0.5, 1.5]]) == (1, [1, 1, 1])
    assert cz.get(names[0]) == 1.25
    assert cz.getList(names[1])[:3] == [1, 2, 3]
    assert cz.getList(names[2])[:2] == [0.5, 1.5]
    # the first entry decides the kind of all: floats, or ints (a float entry cut to its integer part)
    assert cz.setCompoundList(names[2:], [[4.5, 5, 6.5]]) == (1, [1])
    assert cz.getList(names[2])[:3] == [4.5, 5.0, 6.5]
    assert cz.setCompoundList(names[2:], [[1, 2.7]]) == (1, [1])
    assert cz.getList(names[2])[:2] == [1.0, 2.0]


def test_compound_scalar_to_an_array_channel_writes_one_element(cz, ioc):
    wf = ioc.pv("WF:LONG")
    assert cz.setCompoundList([wf], [77]) == (1, [1])
    assert cz.getList(wf)[0] == 77


@pytest.mark.parametrize("method", ["setScalarList", "setCompoundList"])
def test_failed_channel_is_reported(cz, ioc, method, capfd):
    names = [ioc.pv("DBL"), NOBODY, ioc.pv("LONG")]
    status, statuses = getattr(cz, method)(names, [2.0, 1.0, 3])
    assert status == statuses[1] != 1 and statuses[0] == statuses[2] == 1
    out = capfd.readouterr().out
    assert f"Handle= {cz.checkForHandle(NOBODY)} PV= {NOBODY}" in out
    assert f"with error status= {statuses[1]}" in out
    assert cz.get(names[0]) == 2.0 and cz.get(names[2]) == 3


def test_scalar_list_value_of_no_kind_is_not_written(cz, ioc, capfd):
    names = [ioc.pv("DBL"), ioc.pv("LONG")]
    status, statuses = cz.setScalarList(names, [None, 5])
    assert status == statuses[0] == 1004 and statuses[1] == 1
    assert "This line in PyZirv def setScalarList should never appear!" in capfd.readouterr().out
    assert cz.get(names[0]) == 1.5 and cz.get(names[1]) == 5


def test_length_mismatch(cz, ioc):
    names = [ioc.pv("DBL"), ioc.pv("LONG")]
    with pytest.raises(Exception) as e:
        cz.setScalarList(names, [1, 2, 3])
    assert e.value.args == ("EXCEPTION RAISED IN PyZirv def setScalarList.                  "
                            "Length of handle list ", 2, " does not match                  "
                            "the length of data list ", 3)
    with pytest.raises(Exception) as e:
        cz.setCompoundList(names, [1])
    assert e.value.args == ("EXCEPTION RAISED IN PyZirv def setCompoundList. Length of handle list ",
                            2, " does not match the length of data list ", 1)


@pytest.mark.parametrize("method", ["setScalarList", "setCompoundList"])
@pytest.mark.parametrize("value,error", [
    ("x" * 40, ValueError),
    ("caf\u00e9", UnicodeEncodeError),
    (2 ** 31, OverflowError),
])
def test_refused_values_write_nothing(cz, ioc, method, value, error):
    names = [ioc.pv("LONG"), ioc.pv("STR")]
    with pytest.raises(error):
        getattr(cz, method)(names, [5, value])
    assert cz.get(names[0]) == 42


@pytest.mark.parametrize("item,error,text", [
    (np.int32(3), Exception, UNKNOWN_INPUT),
    (b"abc", Exception, UNKNOWN_INPUT),
    ([1, "a"], TypeError, None),
    (["a", 1], TypeError, None),
    ([], IndexError, None),
])
def test_compound_refused_items(cz, ioc, item, error, text, capfd):
    with pytest.raises(error) as e:
        cz.setCompoundList([ioc.pv("WF:LONG")], [item])
    if text is not None:
        assert type(e.value) is error and str(e.value) == text
        assert "This line in PyZirv def setCompoundList should never appear!" in capfd.readouterr().out
    assert cz.getList(ioc.pv("WF:LONG")) == TEN


@pytest.mark.parametrize("method,args,error,text", [
    ("setScalarList", ((1,), [1]), TypeError,
     "Argument 'handleList' has incorrect type (expected list, got tuple)"),
    ("setScalarList", ([1], (1,)), TypeError,
     "Argument 'valList' has incorrect type (expected list, got tuple)"),
    ("setScalarList", ([], []), IndexError, None),
    ("setScalarList", ([3.5], [1]), Exception, SCALAR_KINDS),
    ("setScalarList", ([1], None), TypeError, "object of type 'NoneType' has no len()"),
    ("setScalarList", ([1, "A:B"], [1, 2]), TypeError, None),
    ("setCompoundList", ([1], (1,)), TypeError,
     "Argument 'vectorList' has incorrect type (expected list, got tuple)"),
    ("setCompoundList", ((1,), [1]), Exception, COMPOUND_NOT_LIST),
    ("setCompoundList", ([3.5], [1]), Exception, COMPOUND_KINDS),
    ("setCompoundList", ([], []), IndexError, None),
    ("setCompoundList", ([1], None), TypeError, "object of type 'NoneType' has no len()"),
    ("setCompoundList", ("NO:SUCH:GROUP", [1]), Exception, None),   # no members: one value too many
])
def test_bad_arguments(cz, method, args, error, text):
    with pytest.raises(error) as e:
        getattr(cz, method)(*args)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text


def test_compound_list_of_an_unknown_group_with_no_values(cz):
    assert cz.setCompoundList("NO:SUCH:GROUP", []) == (1, [])


@pytest.mark.parametrize("values, expect", [
    ([2.75, 13], [2.75, 13, "hello"]),
    ([], [1.5, 42, "hello"]),
])
def test_compound_group_members_past_the_values_are_written_as_they_are(cz, ioc, capfd, values, expect):
    names = [ioc.pv(r) for r in ("DBL", "LONG", "STR")]
    assert cz.setScalarList(names, [1.5, 42, "hello"]) == (1, [1, 1, 1])
    group = "compound:" + uuid.uuid4().hex
    cz.groupDefine(group, names)
    cz.groupOpen(group)
    capfd.readouterr()
    # Their holders carry no value: nothing is sent for them, and they succeed, as with setGroup.
    assert cz.setCompoundList(group, values) == (1, [1, 1, 1])
    assert "with error status=" not in capfd.readouterr().out
    assert [cz.get(n) for n in names] == expect
    assert cz.setGroup(group, values) == (1, [1])
    assert [cz.get(n) for n in names] == expect
