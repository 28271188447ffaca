"""Closing channels by handle, name and list, closing with handles kept, and reconnecting.

The channel table is library-wide, so these tests close only channels of their own: field
names (".VAL", ".DESC") that other test modules never open; closeChannels runs in a child
process."""
import json
import subprocess
import sys

import pytest

NOT_SERVED = "ZIRV:NOBODY:SERVES:CLOSE"


def ol(label, message):
    return f"Exception raised in PyZirv: {label} {message}"


def lb(label, message):
    return f"Exception raised in PyZirv: {label} \n{message}"


@pytest.mark.parametrize("by_name", [False, True])
def test_close_one(zirv, ioc, by_name):
    name = ioc.pv("DBL") + ".VAL"
    h = zirv.checkForHandle(name)
    assert zirv.close(name if by_name else h) == 1
    assert zirv.isValid(h) is False and zirv.getHandleFromPV(name) == 0


def test_close_a_name_not_open_opens_it_first(zirv, ioc):
    name = ioc.pv("STR") + ".DESC"
    assert zirv.getHandleFromPV(name) == 0
    assert zirv.close(name) == 1
    assert zirv.getHandleFromPV(name) == 0


def test_close_unknown_handle_reports(zirv):
    assert zirv.close(987654321) == 1017


@pytest.mark.parametrize("as_names", [False, True])
def test_close_handles(zirv, ioc, as_names):
    names = [ioc.pv("DBL") + ".VAL", ioc.pv("STR") + ".VAL"]
    handles = zirv.checkForHandleList(names)
    assert zirv.closeHandles(names if as_names else handles) == 1
    assert not any(zirv.isValid(h) for h in handles)


def test_close_handles_of_names_not_open_opens_nothing(zirv, ioc):
    name = ioc.pv("MBBO") + ".DESC"
    assert zirv.closeHandles([name]) == 1017     # handle 0 reaches the library
    assert zirv.getHandleFromPV(name) == 0


@pytest.mark.parametrize("arg", [None, []])
def test_close_handles_of_nothing(zirv, arg):
    assert zirv.closeHandles(arg) == 1


class MyList(list):
    pass


@pytest.mark.parametrize("arg, error, text", [
    (("a",), TypeError, "Argument 'handleList' has incorrect type (expected list, got tuple)"),
    (MyList([1]), TypeError, "Argument 'handleList' has incorrect type (expected list, got MyList)"),
    ([1.5], Exception, ol("closeHandles", "First input argument, should be a 'list' of of type <class 'int'>"
                                          "                 if handles or <class 'str'> if PVs")),
    ([5, "X:Y"], TypeError, None),
    (["X:Y", 5], TypeError, None),
    ([-1], OverflowError, "can't convert negative value to unsigned int"),
    ([2**32], OverflowError, "value too large to convert to unsigned int"),
])
def test_close_handles_refuses(zirv, bad_call, arg, error, text):
    bad_call(error, text, zirv.closeHandles, arg)


def test_close_handles_refusal_closes_nothing(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL") + ".VAL")
    with pytest.raises(TypeError):
        zirv.closeHandles([h, "X:Y"])
    assert zirv.isValid(h)


CLOSE_ALL = """
import sys, PyZirv
z = PyZirv.CyZirv()
handles = z.checkForHandleList(sys.argv[1:])
assert all(z.isConnected(h) for h in handles)
assert z.closeChannels() == 1
assert z.getHandles() == ([], [])
assert not any(z.isValid(h) for h in handles)
print("CLOSED ALL")
"""


def test_close_channels(ioc):
    done = subprocess.run([sys.executable, "-c", CLOSE_ALL, ioc.pv("DBL"), ioc.pv("LONG")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "CLOSED ALL" in done.stdout


class MyStr(str):
    pass


@pytest.mark.parametrize("method, arg, error, text", [
    ("close", 3.0, Exception, lb("close", "First input argument, should be of type <class 'int'> if handle,"
                                          "else <class 'str'> if PV")),
    ("close", MyStr("X:Y"), TypeError, "Expected unicode, got MyStr"),
    ("close", -1, OverflowError, "can't convert negative value to unsigned int"),
    ("closeChannelKeepHandle", 1.5, Exception,
     ol("closeChannelKeepHandle", "First input argument (if not list), should be of type <class 'int'>"
                                  "                 if handle, else <class 'str'> if PV")),
    ("closeChannelKeepHandle", [1, b"X"], Exception,
     ol("closeChannelKeepHandle", "List input arguments, should be of type <class 'int'>"
                                  "                         if group handle, else <class 'str'> if group name")),
    ("closeChannelKeepHandle", [MyStr("X")], TypeError, "Expected unicode, got MyStr"),
    ("closeDisconnectedChannelsWithinGroup", 1.5, Exception,
     ol("closeDisconnectedChannelsWithinGroup",
        "First input argument (if not list), should be of type <class 'int'>"
        "                 if group handle, else <class 'str'> if group name")),
    ("closeDisconnectedChannelsWithinGroup", [None], Exception,
     ol("closeDisconnectedChannelsWithinGroup", "List input arguments, should be of type <class 'int'>"
                                                "                         if group handle, else <class 'str'> if group name")),
    ("reconnect", None, TypeError, "object of type 'NoneType' has no len()"),
    ("reconnect", (1,), TypeError, "Argument 'handleList' has incorrect type (expected list, got tuple)"),
    ("reconnect", ["X:Y"], TypeError, None),
])
def test_argument_errors(zirv, bad_call, method, arg, error, text):
    bad_call(error, text, getattr(zirv, method), arg)


@pytest.mark.parametrize("method", ["close", "closeHandles", "closeChannelKeepHandle", "reconnect"])
def test_no_keywords(zirv, method):
    with pytest.raises(TypeError):
        getattr(zirv, method)(handlePV=1)


def test_keep_handle_then_reconnect(zirv, ioc):
    name = ioc.pv("DBL") + ".VAL"
    h = zirv.checkForHandle(name)
    assert zirv.closeChannelKeepHandle([h]) == 1
    assert zirv.isValid(h) and not zirv.isConnected(h)
    assert zirv.getHandleFromPV(name) == h
    assert zirv.reconnect([h]) == 1
    assert zirv.isConnected(h) and zirv.get(h) == 1.5


def test_keep_handle_of_a_name_and_of_nothing(zirv, ioc):
    name = ioc.pv("LONG") + ".VAL"
    h = zirv.checkForHandle(name)
    assert zirv.closeChannelKeepHandle(name) == 1
    assert not zirv.isConnected(h)
    assert zirv.closeChannelKeepHandle([]) == 1


def test_reconnect_stops_monitors(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("COUNTER") + ".VAL")
    zirv.monitorStart(h)
    assert zirv.getNoMonitors(h) == 1
    assert zirv.reconnect([h]) == 1
    assert zirv.getNoMonitors(h) == 0
    assert zirv.isConnected(h)


def test_close_disconnected_within_unknown_group_does_nothing(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL") + ".VAL")
    assert zirv.closeDisconnectedChannelsWithinGroup(12345) is None
    assert zirv.closeDisconnectedChannelsWithinGroup([]) is None
    assert zirv.isConnected(h)



# Reads and writes that hold their channel's use across their libca call, and what each may give
# when the close came while it was inside the call (the call was made on a channel still open).
IN_CALL = {
    "getNonBlocking": ("caller.getNonBlocking(h)", {1}),
    "getCtrl": ("caller.getCtrl(h).status", {1, 1017}),   # its reply came first, or the close
    "set": ("caller.set(h, 2.5)", {1, 1017}),
}

# In a child process: a libca call on a cleared channel may crash it.
CLOSE_IN_CALL = r"""
import json, sys, threading, time, PyZirv
caller, closer = PyZirv.CyZirv(), PyZirv.CyZirv()
h = closer.open(sys.argv[1])
PyZirv._test_pause_uses(300)  # the test build's sleep inside the call's use, before libca
outcome = []
worker = threading.Thread(target=lambda: outcome.append(eval(sys.argv[2])))
worker.start()
deadline = time.monotonic() + 10
while PyZirv._test_use_pauses()[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.005)
assert PyZirv._test_use_pauses()[0] == 1, "the call never reached libca"
assert closer.close(h) == 1
waited = PyZirv._test_use_pauses()[1] == 1  # the call had left libca before the close ended
worker.join(30)
print(json.dumps([waited, outcome, closer.isValid(h)]))
"""


@pytest.mark.parametrize("call", IN_CALL)
def test_close_waits_for_a_call_inside_libca(ioc, call):
    """Another object's read or write is inside its libca call when the channel is closed: the
    close ends the channel only once the call has left libca (it never hands libca a cleared
    channel), and the call reports its own outcome."""
    expression, allowed = IN_CALL[call]
    done = subprocess.run([sys.executable, "-c", CLOSE_IN_CALL, ioc.pv("LATE") + ".VAL", expression],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    waited, outcome, still_valid = json.loads(done.stdout.splitlines()[-1])
    assert waited, "the close did not wait for the call"
    assert len(outcome) == 1 and outcome[0] in allowed and not still_valid
