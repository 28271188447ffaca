"""Opening channels, deferred opening and sending, connection completion, and the default pend
time, against the test IOC."""
import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from test_module_import import needs_test_build

NOT_SERVED = "ZIRV:NOBODY:SERVES:THIS"


def lb(label, message):
    return f"Exception raised in PyZirv: {label} \n{message}"


def ol(label, message):
    return f"Exception raised in PyZirv: {label} {message}"


@pytest.mark.parametrize("record, as_bytes", [("DBL", False), ("LONG", True)])
def test_open_one_name(zirv, ioc, record, as_bytes):
    name = ioc.pv(record)
    h = zirv.open(name.encode() if as_bytes else name)
    assert type(h) is int and h > 0
    assert zirv.isConnected(h)
    assert zirv.getPVFromHandle(h) == name


def test_open_list_in_order(zirv, ioc):
    names = [ioc.pv("WF:LONG").encode(), ioc.pv("WF:FLOAT")]
    handles = zirv.open(names, cb=lambda *a: None)
    assert len(handles) == 2 and all(type(h) is int for h in handles)
    assert [zirv.getPVFromHandle(h) for h in handles] == [ioc.pv("WF:LONG"), ioc.pv("WF:FLOAT")]
    assert zirv.initCallbackComplete(handles) is True


def test_open_list_repeats_joins_and_reopens(zirv, ioc):
    kept = zirv.open(ioc.pv("EDGE:HUGE"))
    zirv.closeChannelKeepHandle(kept)
    assert not zirv.isConnected(kept)
    names = [ioc.pv("EDGE:LONG"), ioc.pv("EDGE:HUGE"), ioc.pv("EDGE:NAN"), ioc.pv("EDGE:LONG"), ioc.pv("EDGE:HUGE")]
    handles = zirv.open(names)
    assert handles[0] == handles[3] and handles[1] == handles[4] == kept   # one channel a name, the kept handle
    assert len(set(handles)) == 3 and all(zirv.isConnected(h) for h in handles)
    assert zirv.open([ioc.pv("EDGE:NAN")]) == [handles[2]]                 # open already: joined


def class_names(zirv, handles):
    """The record type names of the channels, once all have come (at most 5 s)."""
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline and any(not zirv.getChannelInfo(h).className for h in handles):
        time.sleep(0.01)
    return [zirv.getChannelInfo(h).className for h in handles]


def test_open_list_opens_the_names_before_a_refused_one(zirv, ioc):
    unserved = NOT_SERVED + ":BEFORE:A:REFUSED:ONE"
    with pytest.raises(Exception):
        zirv.open([ioc.pv("EDGE:INF"), unserved, "BAD NAME", ioc.pv("EDGE:STR")])
    assert zirv.getHandleFromPV(ioc.pv("EDGE:INF")) > 0 and zirv.getHandleFromPV(unserved) > 0
    # The refusal ended the open's connection burst, the unserved channel's too: a later list's
    # connections still get their extra requests sent.
    name = ioc.pv("EDGE:INF") + ".DISV"
    assert not zirv.getHandleFromPV(name)
    handles = zirv.open([name])
    try:
        assert class_names(zirv, handles) == ["ao"]
    finally:
        zirv.closeHandles(handles)


# Records whose .DISV field no other test opens, and their types.
TYPE_OF = {"EDGE:WF:DOUBLE": "waveform", "EDGE:MBB": "mbbo", "EDGE:STR": "stringout", "RB": "ai", "DBL": "ao"}


# The burst of a list open ends with its last connection, or with the open's wait when a name
# never connects; either way every connection's extra requests go out and are answered.
@pytest.mark.parametrize("unserved", [[], [NOT_SERVED]])
def test_open_list_sends_what_each_connection_asks(zirv, ioc, unserved):
    names = [ioc.pv(r) + ".DISV" for r in TYPE_OF]
    assert not any(zirv.getHandleFromPV(n) for n in names)
    handles = zirv.open(names + unserved)
    try:
        assert class_names(zirv, handles[:len(names)]) == list(TYPE_OF.values())
    finally:
        zirv.closeHandles(handles)


# Records of many types whose .TPRO field no other test opens: a list of them connects anew.
FIELD_OF = ["DBL", "LONG", "STR", "MBBO", "BO", "WF:CHAR", "WF:SHORT", "WF:LONG", "WF:FLOAT", "WF:DOUBLE",
            "RO", "SP", "RB", "SLOW:SP", "SLOW:RB", "EDGE:NAN"]


@needs_test_build("_test_flushes")
def test_open_list_flushes_its_connections_requests_once(zirv, ioc):
    # The handlers of a list's connection burst leave the flush of what each asks to the burst's
    # last one: the open costs a few flushes, not one per connection.
    import PyZirv
    names = [ioc.pv(r) + ".TPRO" for r in FIELD_OF]
    assert not any(zirv.getHandleFromPV(n) for n in names)
    before = PyZirv._test_flushes()
    handles = zirv.open(names)
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline and any(not zirv.getChannelInfo(h).className for h in handles):
        time.sleep(0.01)
    flushes = PyZirv._test_flushes() - before
    try:
        assert all(zirv.getChannelInfo(h).className for h in handles)  # every handler asked and was answered
        assert flushes < len(names) // 2, flushes
    finally:
        zirv.closeHandles(handles)


def test_open_empty_list(zirv):
    assert zirv.open([]) == []


def test_open_with_callback_returns_handle(zirv, ioc):
    h = zirv.open(ioc.pv("BO"), lambda handle, pv, status: None)
    assert zirv.isConnected(h)


def test_open_name_nobody_serves(zirv):
    h = zirv.open(NOT_SERVED)
    assert h > 0
    assert zirv.isConnected(h) is False
    assert zirv.getHandleFromPV(NOT_SERVED) == h


def test_deferred_open_then_send_and_wait(zirv, ioc):
    names = [ioc.pv("WF:DOUBLE"), ioc.pv("MBBO")]
    zirv.openNoWait()
    handles = [zirv.open(n) for n in names]
    zirv.openNowAndWait(2.0)
    assert all(zirv.isConnected(h) for h in handles)
    assert zirv.initCallbackComplete(names) is True


def test_open_now_and_wait_waits_only_for_what_the_deferred_opens_sent(zirv, ioc):
    zirv.open(NOT_SERVED + ":EARLIER")     # a dead name already in the table
    zirv.openPrepare()
    h = zirv.open(ioc.pv("LONG"))
    t0 = time.monotonic()
    zirv.openNowAndWait(8.0)               # the dead name would cost all of it
    assert time.monotonic() - t0 < 4.0
    assert zirv.isConnected(h)


# A process of its own: the searches that the held IOC answers late teach its libca a long
# round trip, which would slow the searches of later tests in this one. It opens nothing
# before the word on its stdin: libca sends an open's search at once, deferred or not.
_LAST_CONNECTION = """
import json, sys, time
import PyZirv
z = PyZirv.CyZirv()
print("ready", flush=True)
sys.stdin.readline()
z.openPrepare()
handles = z.open(sys.argv[1:])
before = [z.isConnected(h) for h in handles]
print("waiting", flush=True)
t0 = time.monotonic()
z.openNowAndWait(20.0)
print("result", json.dumps([before, time.monotonic() - t0, [z.isConnected(h) for h in handles]]), flush=True)
"""


def _line_of(lines, word):
    """Takes lines up to the one that is word (the module's own start-up lines come first)."""
    for _ in range(20):
        line = lines.get(timeout=30.0)
        if line in (word + "\n", ""):
            return line
    return None


def _wait_until_asleep(pid, timeout=10.0):
    """Returns once the main thread of process pid sleeps (the wait it has gone on to)."""
    deadline = time.monotonic() + timeout
    while Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "S":
        assert time.monotonic() < deadline, "the child never went to sleep"
        time.sleep(0.01)


def test_open_now_and_wait_ends_at_the_last_connection(ioc):
    # Channels answered only once the wait has begun: it ends when the last of them connects,
    # well before its timeout, which is what it would take if it missed that.
    names = [ioc.pv(r) for r in ("DBL", "LONG", "STR", "BO", "MBBO", "WF:DOUBLE")]
    child = subprocess.Popen([sys.executable, "-c", _LAST_CONNECTION] + names,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in child.stdout] + [lines.put("")], daemon=True)
    reader.start()
    try:
        assert _line_of(lines, "ready") == "ready\n"
        with ioc.paused():   # held before the child's first search goes out
            child.stdin.write("open\n")
            child.stdin.flush()
            assert _line_of(lines, "waiting") == "waiting\n"
            time.sleep(0.5)
            _wait_until_asleep(child.pid)
        child.wait(timeout=40.0)
    finally:
        child.kill()
        child.wait()
        child.stdin.close()
    reader.join(5.0)
    child.stdout.close()
    rest = []
    while not lines.empty():
        rest.append(lines.get())
    result = [line for line in rest if line.startswith("result ")]
    assert result, rest
    before, waited, after = json.loads(result[0].split(" ", 1)[1])
    assert not any(before) and all(after)
    assert waited < 10.0


def test_prepare_then_open_now_and_wait_for_listed(zirv, ioc):
    name = ioc.pv("TEXT")
    zirv.openPrepare()
    zirv.openPrepare()                     # twice is as once
    h = zirv.open(name)
    assert zirv.openNowAndWait(2.0, [h, name]) is None
    assert zirv.isConnected(h)


@pytest.mark.parametrize("args", [(), (-1,), (1.0, []), (0.5, NOT_SERVED), (0.5, 1)])
def test_open_now_and_wait_accepts(zirv, args):
    assert zirv.openNowAndWait(*args) is None


def test_open_now_and_wait_does_not_open_a_name(zirv):
    name = "ZIRV:NEVER:OPENED:BY:WAIT"
    zirv.openNowAndWait(0.1, name)
    assert zirv.getHandleFromPV(name) == 0


@pytest.mark.parametrize("call, error, text", [
    (lambda z: z.open(1.0), TypeError, lb("open", "Input argument, pv, should be of type <class 'str'>")),
    (lambda z: z.open(("a", "b")), TypeError, lb("open", "Input argument, pv, should be of type <class 'str'>")),
    (lambda z: z.open(["a", 1]), TypeError,
     lb("open", "The pv name entered within list should be of type <class 'str'> or <class 'bytes'>")),
    (lambda z: z.open("ZIRV:\u00e9"), UnicodeEncodeError, None),
    (lambda z: z.open(["ZIRV:\u00e9"]), UnicodeEncodeError, None),
    (lambda z: z.open([b"ZIRV:\xff"]), UnicodeDecodeError, None),
    (lambda z: z.open([b"ZIRV:caf\xc3\xa9"]), UnicodeEncodeError, None),
    (lambda z: z.open(["ZIRV:A", "ZIRV:\0B"]), ValueError, "embedded null character"),
    (lambda z: z.open([b"ZIRV:A", b"ZIRV:\0B"]), ValueError, "embedded null character"),
    (lambda z: z.openNowAndWait(1.0, [1.5]), TypeError,
     lb("openNowAndWait", "List input arguments, should be < type 'int' >if handle, else < type 'str' > if pv name")),
    (lambda z: z.openNowAndWait(1.0, 2.5), Exception,
     ol("openNowAndWait", "Input argument, should be of type <class 'int'> if handle,                     "
                          "else <class 'str'> if pv name")),
    (lambda z: z.openNowAndWait("x"), TypeError, None),
    (lambda z: z.initCallbackComplete([1.5]), Exception,
     lb("initCallbackComplete",
        "List input arguments, should be of type <class 'int'> if handleelse <class 'str'> if pvname")),
    (lambda z: z.initCallbackComplete(1.5), Exception,
     lb("initCallbackComplete", "Input argument should be of type <class 'int'> if handle,else <class 'str'> if pvname")),
    (lambda z: z.openGroupNowAndWaitForInputGroups(0.1, [1.5]), TypeError,
     lb("openGroupNowAndWaitForInputGroups",
        "List input arguments, should be of type <class 'int'>                         "
        "if group handle, else <class 'str'> if group name")),
    (lambda z: z.openGroupNowAndWaitForInputGroups(0.1, 1.5), TypeError,
     lb("openGroupNowAndWaitForInputGroups",
        "Second input argument (if not a list), should be of type <class 'int'> if group handle, "
        "else <class 'str'> if group name")),
    (lambda z: z.setPyCallbackConnect(b"x", print), TypeError,
     "Argument 'pv' has incorrect type (expected str, got bytes)"),
    (lambda z: z.openMonitorNowAndWait("x"), TypeError, None),
])
def test_bad_arguments(zirv, call, error, text):
    before = zirv.getHandles()
    with pytest.raises(error) as info:
        call(zirv)
    if text:
        assert type(info.value) is error
        assert str(info.value) == text
    assert zirv.getHandles() == before    # nothing opened


def test_init_callback_complete_by_name(zirv, ioc):
    name = ioc.pv("SLOW:SP")
    if zirv.getHandleFromPV(name):
        pytest.skip("opened earlier in this process")
    zirv.initCallbackComplete([name])      # a list looks names up only
    assert zirv.getHandleFromPV(name) == 0
    zirv.initCallbackComplete(name)        # one name is opened
    assert zirv.getHandleFromPV(name) != 0


def test_callback_registrations(zirv, ioc):
    h = zirv.open(ioc.pv("DBL"))
    cb = lambda *a: None
    assert zirv.setPyCallbackConnect() is None
    assert zirv.setPyCallbackConnect(ioc.pv("DBL")) is None
    assert zirv.setPyCallbackConnect(ioc.pv("DBL"), cb) is None
    assert zirv.setPyConnectCallbackFn(h) is None
    assert zirv.setPyConnectCallbackFn(h, cb) is None
    assert zirv.setPyConnectCallbackFn([ioc.pv("DBL")], cb=cb) is None


def test_monitor_prepare_and_send(zirv):
    assert zirv.openMonitorPrepare() is None
    assert zirv.openMonitorNow() is None
    assert zirv.openMonitorNowAndWait(0.05) is None


def test_monitor_send_and_wait_with_zero_timeout_warns(zirv):
    with pytest.raises(UserWarning) as info:
        zirv.openMonitorNowAndWait(0)
    assert str(info.value) == ("Exception raised in PyZirv: openMonitorNowAndWait(timeout) \n"
                               "input argument, timeout, must be a positive number!\ntimeout reset to: 0.001")


def test_group_prepare_and_send(zirv):
    assert zirv.openGroupPrepare() is None
    assert zirv.openGroupNowAndWait() is None
    assert zirv.openGroupNowAndWaitForInputGroups(0.1, "ZIRV_NO_GROUP") is None
    assert zirv.openGroupNowAndWaitForInputGroups(0.1, [0, "ZIRV_NO_GROUP"]) is None


def test_default_pend_time(zirv, capfd):
    default = zirv.getOpenDefaultPendTime()
    assert zirv.setOpenDefaultPendTime(-1) == default
    assert "CHANNELOPENPOLICY:setDefaultTimeout -1 seconds is an illegal value!" in capfd.readouterr().out
    assert zirv.setOpenDefaultPendTime(0) == 0.001
    assert zirv.getOpenDefaultPendTime() == 0.001
    assert zirv.setOpenDefaultPendTime(default) == default
