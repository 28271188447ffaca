"""CyZirv compound and dictionary reads against the test IOC: getCompoundList (a scalar or a
list per channel) and getDictionary (an OrderedDict from PV name to value)."""
from collections import OrderedDict

import pytest

import PyZirv
from test_read import NOBODY

TEN = list(range(1, 11))
GROUP_TEXT = ("EXCEPTION RAISED IN PyZirv def getCompoundList. \nFirst input argument should be "
              "<type 'list'> of handles or PVs\nelse <class 'str'> for ZIRV 'group' name")
NOT_LIST = ("EXCEPTION RAISED IN PyZirv def getCompoundList. \n"
            "First input argument, should be <type 'list'> of handles or PVs")
KINDS = ("EXCEPTION RAISED IN PyZirv def getCompoundList. \nFirst input argument, should be a "
         "'list' of of type <class 'int'> if handles or <class 'str'> if PVs")


# records, dt, values
COMPOUND = [
    (["WF:DOUBLE", "DBL"], "float", [[float(v) for v in TEN], 1.5]),        # per holder: compound
    (["WF:LONG", "LONG", "MBBO"], "native", [TEN, 42, "one"]),
    (["WF:CHAR", "MBBO"], "ushort", [TEN, "one"]),
    (["WF:CHAR", "LONG"], "uchar", [TEN, 42]),
    (["DBL", "LONG"], "float", [1.5, 42.0]),                                 # typed path
    (["DBL", "LONG", "STR"], "str", ["1.500", "42", "hello"]),                # the server's text (PREC 3)
    (["DBL", "LONG", "STR", "MBBO"], "native", [1.5, 42, "hello", "one"]),   # per holder: native
    (["DBL", "WF:DOUBLE"], "int", [1, TEN]),     # the scan passes one-element channels
]


@pytest.mark.parametrize("records,dt,values", COMPOUND)
def test_compound_list(cz, ioc, records, dt, values):
    names = ioc.pvs(records)
    got, status, statuses = cz.getCompoundList(names, dt)
    assert got == values and [type(v) for v in got] == [type(v) for v in values]
    assert status == 1 and statuses == [1] * len(names)
    handles = [cz.checkForHandle(n) for n in names]
    assert cz.getCompoundList(handles, dt, True) == (values, 1, [1] * len(names))


SCALARS = ["DBL", "LONG", "STR", "MBBO", "BO", "EDGE:MBB", "EDGE:STR", "EDGE:NAN", "EDGE:INF", "EDGE:HUGE",
           "EDGE:LONG", "RO"]


@pytest.mark.parametrize("dt", [None, "native", "ushort", "nonsense"])  # the words read per holder
def test_compound_list_of_scalars_as_holders_give_them(cz, ioc, dt):
    """A list of scalars alone is read one element each, without holders: each entry, its type and
    status are what the holder read of a list with an array in front gives."""
    names = ioc.pvs(SCALARS)
    args = (dt,) if dt else ()
    alone = cz.getCompoundList(names, *args)
    behind = cz.getCompoundList([ioc.pv("WF:DOUBLE")] + names, *args)
    assert len(behind[0][0]) == len(TEN)  # the holder read: the array in front
    assert repr(alone[0]) == repr(behind[0][1:]) and [type(v) for v in alone[0]] == [type(v) for v in behind[0][1:]]
    assert alone[1] == behind[1] and alone[2] == behind[2][1:]
    assert alone[2].count(1) >= len(names) - 2  # a text asked for as an enumeration: the server refuses


@pytest.mark.parametrize("records", [["DBL", "LONG"], ["WF:DOUBLE", "DBL", "MBBO"]])
def test_compound_list_unknown_word_prints_hints_per_element(cz, ioc, capsys, records):
    """An unknown word prints the hint lines once for the list and once for each channel."""
    capsys.readouterr()
    native = cz.getCompoundList(ioc.pvs(records))
    assert cz.getCompoundList(ioc.pvs(records), "nonsense") == native
    assert capsys.readouterr().out.count("Data to be presented in native data type") == 1 + len(records)


def test_compound_list_follows_client_count(cz, ioc):
    wf = cz.checkForHandle(ioc.pv("WF:DOUBLE"))
    cz.setNelem(wf, 4)
    try:
        assert cz.getCompoundList([wf], "float")[0] == [[1.0, 2.0, 3.0, 4.0]]
    finally:
        cz.setNelem(wf, 10)
    assert len(cz.getList(wf)) == 10


def test_compound_list_failed_channel(cz, ioc, capfd):
    names = [ioc.pv("WF:LONG"), NOBODY]
    values, status, statuses = cz.getCompoundList(names)
    assert values == [TEN, 0] and status == 600 and statuses == [1, 600]
    assert "Error in Element" not in capfd.readouterr().out
    values, status, statuses = cz.getCompoundList(names, cacheFlag=True)
    assert values == [TEN, 0] and status == statuses[1] != 1 and statuses[0] == 1
    assert "Error in Element  1  from  2  in PyZirv def getCompundList" in capfd.readouterr().out


@pytest.mark.parametrize("arg,error,text", [
    ("NO:SUCH:GROUP", Exception, GROUP_TEXT),
    ((1, 2), Exception, NOT_LIST),
    (None, Exception, NOT_LIST),
    ([3.5], Exception, KINDS),
    ([], IndexError, None),
    ([1, "A:B"], TypeError, None),
])
@pytest.mark.parametrize("method", ["getCompoundList", "getDictionary"])
def test_compound_bad_arguments(cz, method, arg, error, text):
    with pytest.raises(error) as e:
        getattr(cz, method)(arg)
    if text is not None:
        assert type(e.value) is error and str(e.value) == text


@pytest.mark.parametrize("scalar_only,wf_value", [(False, TEN), (True, 1)])
def test_dictionary(cz, ioc, scalar_only, wf_value):
    names = ioc.pvs(["MBBO", "WF:LONG", "DBL"])
    d = cz.getDictionary(names, scalarOnly=scalar_only)
    assert type(d) is OrderedDict and list(d) == names
    assert list(d.values()) == ["one", wf_value, 1.5]
    handles = [cz.checkForHandle(n) for n in names]
    assert cz.getDictionary(handles, "float", True, scalar_only) == OrderedDict(
        zip(names, [1.0, [float(v) for v in TEN] if not scalar_only else 1.0, 1.5]))


def test_dictionary_failed_and_repeated_channels(cz, ioc):
    names = [ioc.pv("LONG"), NOBODY, ioc.pv("DBL"), ioc.pv("LONG")]
    d = cz.getDictionary(names)
    assert list(d.items()) == [(ioc.pv("LONG"), 42), (NOBODY, None), (ioc.pv("DBL"), 1.5)]
