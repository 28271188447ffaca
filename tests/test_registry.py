"""Handle registry queries and listings, against the test IOC."""
import json
import subprocess
import sys

import pytest

NOT_SERVED = "ZIRV:NOBODY:SERVES:REGISTRY"


@pytest.fixture
def opened(zirv, ioc):
    """Handles by name: two served channels and one nobody serves."""
    names = [ioc.pv("DBL"), ioc.pv("LONG"), NOT_SERVED]
    return dict(zip(names, [zirv.open(n) for n in names]))


# A process of its own: names nobody serves are searched for again and again, which would slow
# the searches of later tests in this one.
_LISTINGS = """
import json, sys
import PyZirv
z = PyZirv.CyZirv()
z.openPrepare()                      # the open returns without waiting for connections
handles = z.open(sys.argv[1:])
states = z.getHandleStates()
print("result", json.dumps([handles, z.getHandles(), states[:2], z.getChannelList([sys.argv[1][:-3] + "*"])]))
"""


def test_listings_keep_the_order_of_opening():
    # Opened in the reverse of the names' own order, and more than the first buckets of a hashed
    # index hold: every listing gives them in the order they were opened.
    names = [f"{NOT_SERVED}:{k:03d}" for k in range(150, 0, -1)]
    out = subprocess.run([sys.executable, "-c", _LISTINGS] + names, capture_output=True, text=True, timeout=60)
    result = [line for line in out.stdout.splitlines() if line.startswith("result ")]
    assert result, out.stdout + out.stderr
    handles, listed, states, matching = json.loads(result[0].split(" ", 1)[1])
    assert handles == sorted(handles) and len(set(handles)) == len(names)
    assert listed == states == [handles, names]
    assert matching == names


def ol(label, message):
    return f"Exception raised in PyZirv: {label} {message}"


def test_listings_hold_the_opened_channels(zirv, opened):
    handles, names = zirv.getHandles()
    assert len(handles) == len(names)
    assert dict(zip(handles, names)) == zirv.getHandles(True) == zirv.getHandles(asDict=1)
    for name, h in opened.items():
        assert zirv.getHandles(True)[h] == name
    sh, sn, states = zirv.getHandleStates()
    assert sh == handles and sn == names and len(states) == len(handles)
    assert all(type(s) is int for s in states)
    dh, dn = zirv.getDisconnectedHandles()
    assert opened[NOT_SERVED] in dh and NOT_SERVED in dn
    assert all(h not in dh for n, h in opened.items() if n != NOT_SERVED)
    assert zirv.allConnected() is False


@pytest.mark.parametrize("arg, result", [(0, False), (4_000_000_000, False), (True, None)])
def test_is_valid(zirv, opened, arg, result):
    expect = result if result is not None else (1 in zirv.getHandles(True))
    assert zirv.isValid(arg) is expect


def test_is_valid_and_connected_of_opened(zirv, opened):
    for name, h in opened.items():
        assert zirv.isValid(h) is True
        assert zirv.isConnected(h) is (name != NOT_SERVED)
        assert zirv.isConnected(name) is (name != NOT_SERVED)


@pytest.mark.parametrize("call, error, text", [
    (lambda z: z.isValid(-1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda z: z.isValid(2**32), OverflowError, "value too large to convert to unsigned int"),
    (lambda z: z.isValid("1"), TypeError, None),
    (lambda z: z.getPVFromHandle(2**31), OverflowError, None),
    (lambda z: z.getHandleFromPV(b"name"), TypeError, None),
    (lambda z: z.getHandleFromPVName(1), TypeError, None),
    (lambda z: z.getHandleFromPV("ZIRV:\u00e9"), UnicodeEncodeError, None),
    (lambda z: z.printHandlesV([]), IndexError, None),
    (lambda z: z.printHandlesV([1, "x"]), TypeError, None),
    (lambda z: z.printHandlesV((1, 2)), TypeError,
     "Argument 'handleList' has incorrect type (expected list, got tuple)"),
    (lambda z: z.printHandlesV(None), TypeError, None),
    (lambda z: z.printHandlesV([2.5]), Exception,
     ol("printHandlesV", "First input argument, should be a 'list' of of type <class 'int'>                 "
                         "if handles, else <class 'str'> if PVs")),
    (lambda z: z.supplementHandlesV([2.5]), Exception,
     ol("supplementHandlesV", "First input argument should be a 'list' of of type <class 'int'>                 "
                              "if handles, else <class 'str'> if PVs")),
    (lambda z: z.supplementHandlesV(("a", "b")), TypeError, "Argument 'pvList' has incorrect type (expected list, got tuple)"),
    (lambda z: z.supplementHandlesV([]), IndexError, None),
    (lambda z: z.supplementHandles(2.5), Exception,
     ol("supplementHandles", "Input argument, if given, should be <type 'list'> if list of                 "
                             "handles or PVs, else of type <class 'int'> if handle or <class 'str'> if                 "
                             "PV. If no input argument, then all channels are supplemented.")),
    (lambda z: z.getHandlesFromWithinGroup(2.5), Exception,
     "Exception raised in PyZirv: getHandlesFromWithinGroup \nFirst input argument, should be of type "
     "<class 'int'> if group handle,else <class 'str'> if group name"),
    (lambda z: z.getHandlesFromWithinGroup(-1), OverflowError, None),
    (lambda z: z.getChannelList("x"), TypeError, None),
    (lambda z: z.getChannelList([1]), TypeError, None),
])
def test_bad_arguments(zirv, opened, call, error, text):
    with pytest.raises(error) as info:
        call(zirv)
    if text:
        assert type(info.value) is error
        assert str(info.value) == text


def test_name_and_handle_lookups(zirv, opened):
    for name, h in opened.items():
        assert zirv.getPVFromHandle(h) == zirv.getPVNameFromHandle(h) == name
        assert zirv.getHandleFromPV(name) == zirv.getHandleFromPVName(name) == h
    assert zirv.getHandleFromPV("ZIRV:NOT:OPEN:REGISTRY") == 0
    assert "ZIRV:NOT:OPEN:REGISTRY" not in zirv.getHandles()[1]


def test_prints_and_supplements_return_none(zirv, opened, ioc):
    handles = list(opened.values())
    names = list(opened)
    for call in (lambda: zirv.printHandle(handles[0]), lambda: zirv.printHandle(names[0]),
                 zirv.printHandles, zirv.printDisconnected, zirv.printDisconnectedHandles,
                 lambda: zirv.printHandlesV(handles), lambda: zirv.printHandlesV(names),
                 lambda: zirv.supplementHandle(names[0]), lambda: zirv.supplementHandlesV(handles[0]),
                 lambda: zirv.supplementHandlesV(names[0]), lambda: zirv.supplementHandlesV(handles),
                 lambda: zirv.supplementHandles(), lambda: zirv.supplementHandles(handles),
                 lambda: zirv.supplementHandles(names[0])):
        assert call() is None


def test_name_list_opens_unknown_names(zirv, ioc):
    name = ioc.pv("SLOW:RB")
    zirv.printHandlesV([name])
    assert zirv.isConnected(zirv.getHandleFromPV(name))


def test_group_lookups_open_nothing(zirv):
    assert zirv.getHandlesFromWithinGroup("ZIRV_NO_GROUP") == []
    assert zirv.getHandlesFromWithinGroup(0) == []
    assert zirv.checkForGroupHandle("ZIRV_NO_GROUP", False) == 0


def test_channel_list_gives_names(zirv, opened):
    result = zirv.getChannelList(list(opened))
    assert isinstance(result, list) and all(isinstance(n, str) for n in result)
