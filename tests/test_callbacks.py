"""The exported callback functions, called as libca would call them (on a thread Python has never
seen, through the test hook CyZirv._test_post_event): what each prints, whom it calls, how a
callback's error is reported, and that delivery goes on in arrival order afterwards."""
import queue
import sys

import pytest

import PyZirv

post = PyZirv.CyZirv._test_post_event
SENTINEL = 4_000_000_000   # a handle no channel has: its get completion marks "all delivered"
TIMEOUT = 5.0

BANNER = {
    "handle": " py_cb_handle_wrapper " + "=" * 52 + "+" * 17 + "HANDLE" + "+" * 5 + "=  Handle :",
    "monid": " py_cb_handle_monid_wrapper " + "=" * 52 + "+" * 13 + "MONID" + "+" * 10 + "=  Handle:",
    "open": " py_cb_handle_open_wrapper " + "=" * 52 + "+" * 13 + "OPEN" + "+" * 10 + "=  Handle/Status:",
    "connect": " py_cb_handle_connect_wrapper " + "=" * 27 + "+" * 3 + "CONNECT" + "+" * 10 + "=  Handle/PV/Status:",
    "pvdata": " py_cb_wrapper " + "=" * 52 + "+" * 15 + "PVDATA" + "+" * 6 + "=  Handle/PVNAME :",
}


@pytest.fixture
def zirv(ioc):
    return PyZirv.CyZirv()


@pytest.fixture
def drained(zirv):
    """drained() returns once every event posted before it has been delivered."""
    marks = queue.Queue()
    zirv.setCallbackGet(SENTINEL, marks.put)

    def wait():
        post("py_cb_handle_get_wrapper", SENTINEL)
        assert marks.get(timeout=TIMEOUT) == SENTINEL
    return wait


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.object, type(u.exc_value))))
    return seen


@pytest.mark.parametrize("args, lines", [
    (("py_cb_handle_monid_wrapper", 7, b"", 0, 12345),
     [BANNER["monid"] + " 7", "CALLBACK NOT FOUND FOR handle/monid 7 12345"]),
    (("py_cb_handle_get_wrapper", 5), ["GET CALLBACK NOT FOUND FOR handle 5"]),
    (("py_cb_handle_put_wrapper", 6), ["PUT CALLBACK NOT FOUND FOR handle 6"]),
    (("py_cb_wrapper", 8, b"A:PV"), [BANNER["pvdata"] + " 8 A:PV"]),
    (("py_cb_ctrl_wrapper", 8, b"A:PV"), []),
    (("cy_connect_handler_wrapper", 8, b"A:PV", 602), []),            # null callable: nothing
    (("cy_event_handler_wrapper", 8, b"A:PV", 0, 0, print), []),      # not a kept monitor callable
    (("cy_data_event_handler_wrapper", 8, b"A:PV", 0, 0, print), []),
])
def test_printed_lines_and_nothing_called(drained, capsys, unraisable, args, lines):
    post(*args)
    drained()
    assert capsys.readouterr().out.splitlines() == lines
    assert unraisable == []


def test_each_event_carries_its_own_name_when_a_handle_changes_names(drained, capsys):
    """Events of one handle whose names alternate: each prints the name it was posted with."""
    names = [b"A:PV", b"B:PV", b"B:PV", b"A:PV", b"A:LONGER:NAME:OF:THE:SAME:HANDLE"]
    for name in names:
        post("py_cb_wrapper", 8, name)
    drained()
    assert capsys.readouterr().out.splitlines() == [BANNER["pvdata"] + " 8 " + n.decode() for n in names]


@pytest.mark.parametrize("args, line, context", [
    (("py_cb_handle_wrapper", 8), BANNER["handle"] + " 8", "PyZirv.py_cb_handle_wrapper"),
    (("py_cb_handle_open_wrapper", 9, b"", -3), BANNER["open"] + " 9 -3", "PyZirv.py_cb_handle_open_wrapper"),
])
def test_module_level_callables_are_none(drained, capsys, unraisable, args, line, context):
    post(*args)
    drained()
    cap = capsys.readouterr()
    assert cap.out.splitlines() == [line]
    assert "TypeError: 'NoneType' object is not callable" in cap.err
    assert unraisable == [(context, TypeError)]


@pytest.mark.parametrize("kind", ["py_cb_handle_get_wrapper", "py_cb_handle_put_wrapper"])
def test_completion_callables_by_handle(zirv, drained, kind):
    got = queue.Queue()
    register = zirv.setCallbackGet if "get" in kind else zirv.setCallbackPut
    register(4_000_000_001, got.put)
    post(kind, 4_000_000_001)
    assert got.get(timeout=TIMEOUT) == 4_000_000_001


def test_raising_callback_is_reported_and_next_event_delivered(zirv, drained, capsys, unraisable):
    got = queue.Queue()

    def bad(handle):
        raise ValueError("callback failed")
    zirv.setCallbackGet(4_000_000_002, bad)
    zirv.setCallbackGet(4_000_000_003, got.put)
    post("py_cb_handle_get_wrapper", 4_000_000_002)
    post("py_cb_handle_get_wrapper", 4_000_000_003)
    assert got.get(timeout=TIMEOUT) == 4_000_000_003
    drained()
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err and "ValueError: callback failed" in err
    assert unraisable == [("PyZirv.py_cb_handle_get_wrapper", ValueError)]
    assert isinstance(sys.last_value, ValueError)


def test_system_exit_in_callback_does_not_end_process(zirv, drained, unraisable):
    def leave(handle):
        raise SystemExit(3)
    zirv.setCallbackGet(4_000_000_004, leave)
    post("py_cb_handle_get_wrapper", 4_000_000_004)
    drained()
    assert unraisable == [("PyZirv.py_cb_handle_get_wrapper", SystemExit)]


def test_connect_by_name_prints_registry_and_calls_name_key_only(zirv, drained, capsys):
    got = queue.Queue()
    name = "CALLBACK:TEST:NAME"
    zirv.setPyCallbackConnect(name, lambda h, pv, s: got.put((h, pv, s)))
    post("py_cb_handle_connect_wrapper", 11, name.encode(), 602)
    assert got.get(timeout=TIMEOUT) == (11, name, 602)
    drained()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == BANNER["connect"] + f" 11 {name} 602"
    assert any(line.startswith(name + " <function") for line in out[1:])


def test_connect_by_unknown_name_calls_nothing(drained, capsys):
    post("py_cb_handle_connect_wrapper", 12, b"NOT:REGISTERED", 604)
    drained()
    assert capsys.readouterr().out.splitlines()[0] == BANNER["connect"] + " 12 NOT:REGISTERED 604"


def test_non_ascii_pv_name_is_reported(zirv, drained, unraisable):
    post("py_cb_handle_connect_wrapper", 13, "NAME:\u00e9".encode("latin-1"), 602)
    drained()
    assert unraisable == [("PyZirv.py_cb_handle_connect_wrapper", UnicodeDecodeError)]


def test_events_arrive_in_posting_order(zirv, drained):
    got = queue.Queue()
    handles = list(range(4_000_000_100, 4_000_000_150))
    for h in handles:
        zirv.setCallbackPut(h, got.put)
    for h in handles:
        post("py_cb_handle_put_wrapper", h)
    drained()
    assert [got.get_nowait() for _ in handles] == handles
