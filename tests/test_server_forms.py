"""What other servers send and refuse: arrays shorter than asked, char arrays written from text,
control reads of strings.  Against the caproto server (fixture `caproto`, tests/ioc/
caproto_serve.py) and the test IOC, with pyepics in a child process (tests/oracle.py) as the
second client where a value is compared.
"""
import gc
import queue

import pytest

import PyZirv
from ioc.caproto_serve import CHAR_VALUE, WF_MAX, WF_VALUE
from oracle import caget

DBR_CHAR = 4


def churn(nbytes, rounds=8):
    """Leaves freed memory of about nbytes filled with a pattern that is no zero, so an array
    allocated next starts out holding it rather than zeros by luck."""
    for _ in range(rounds):
        junk = [b"\x55" * nbytes for _ in range(4)]
        del junk
    gc.collect()


READS = [
    ("getArray", lambda z, h: list(z.getArray(h))),
    ("getArray list", lambda z, h: list(z.getArray(h, art="array"))),
    ("getList", lambda z, h: z.getList(h)),
    ("getArrayCache", lambda z, h: (z.getPV(h), list(z.getArrayCache(h)))[1]),
]


@pytest.mark.parametrize("how, read", READS, ids=[r[0] for r in READS])
def test_elements_past_a_short_reply_are_zero(zirv, caproto, how, read):
    name = caproto.pv("WF:VAR")
    served = caget(name)["value"]
    assert served == WF_VALUE                   # caproto sends its current length, not WF_MAX
    h = zirv.checkForHandle(name)
    for _ in range(3):
        churn(8 * WF_MAX)
        got = read(zirv, h)
        assert len(got) == WF_MAX               # the result keeps the client count ...
        assert got == served + [0.0] * (WF_MAX - len(served))   # ... and no reply wrote the rest


# A long value, then shorter ones: what a monitor of the whole array hears of each.
SHRINKING = [
    ("WF:VAR", [[9.5, 8.5, 7.5, 6.5], [2.5, 3.5], [1.5]], 0.0, WF_VALUE),
    ("WF:CHAR", [[120, 121, 122, 123], [66, 67], [65]], 0, list(CHAR_VALUE)),
]


@pytest.mark.parametrize("record, values, zero, start", SHRINKING, ids=[r[0] for r in SHRINKING])
def test_monitor_events_past_a_short_value_are_zero(zirv, caproto, record, values, zero, start):
    name = caproto.pv(record)
    h = zirv.checkForHandle(name)
    events = queue.Queue()
    monitor = zirv.monitorStart(h, lambda handle, pv, data: events.put(data.value))
    try:
        for value in values:
            assert zirv.set(h, value) == 1
            served = caget(name)["value"]
            assert (served if isinstance(served, list) else [served]) == value   # the server's current length
            whole = value + [zero] * (WF_MAX - len(value))
            for _ in range(10):                     # the event of this write (an earlier one may come first)
                got = events.get(timeout=5.0)
                if got[:len(value)] == value:
                    break
            assert got == whole
            assert list(zirv.getArrayCache(h)) == whole and zirv.getPVCache(h).value == whole
    finally:
        zirv.monitorStop(h, monitor)
        zirv.set(h, start)


def test_record_read_reports_the_count_received(zirv, caproto):
    name = caproto.pv("WF:VAR")
    pv = zirv.getPV(zirv.checkForHandle(name))
    assert pv.nelem == len(caget(name)["value"]) == len(WF_VALUE)
    assert pv.value == WF_VALUE


@pytest.mark.parametrize("value", ["chars-A", b"chars-B", ["chars-C"]])
def test_text_written_to_a_char_array_arrives_whole(zirv, caproto, value):
    name = caproto.pv("WF:CHAR")
    h = zirv.checkForHandle(name)
    assert zirv.getChannelInfo(h).className != "waveform"   # no IOC record: the count decides
    text = value[0] if isinstance(value, list) else value
    codes = list(text.encode() if isinstance(text, str) else text)
    try:
        assert zirv.set(h, value) == 1
        assert caget(name, ftype=DBR_CHAR)["value"] == codes
        assert zirv.getList(h)[:len(codes)] == codes
    finally:
        zirv.set(h, list(CHAR_VALUE))


CHAR_TEXT_READS = {
    "get str": lambda z, h, name: z.get(h, "str"),
    "getStr": lambda z, h, name: z.getStr(h),
    "caget str": lambda z, h, name: z.caget(name, "str"),
}


@pytest.mark.parametrize("how", CHAR_TEXT_READS)
@pytest.mark.parametrize("server", ["caproto", "ioc"])
def test_char_array_reads_as_the_text_a_second_client_sees(zirv, request, server, how):
    # By the channel's native type and count, as text is written to it: caproto names no record
    # class, the IOC's record is a "waveform"; both arrays of chars read as their text.
    name = request.getfixturevalue(server).pv("WF:CHAR")
    h = zirv.checkForHandle(name)
    codes = caget(name, ftype=DBR_CHAR)["value"]
    text = bytes(codes).split(b"\0")[0].decode("latin-1")
    assert len(codes) > 1 and text
    assert CHAR_TEXT_READS[how](zirv, h, name) == text


@pytest.mark.parametrize("server", ["caproto", "ioc"])
def test_control_read_of_a_string_has_value_and_defaults(zirv, request, server):
    srv = request.getfixturevalue(server)
    name = srv.pv("STR")
    h = zirv.checkForHandle(name)
    served = caget(name)["value"]
    for read in (zirv.getCtrl, zirv.getCtrlCache):
        ctrl = read(h)
        assert (ctrl.status, ctrl.value) == (1, [served])
        assert (ctrl.units, ctrl.precision, ctrl.noEnumStrings) == ("", 0, 0)
        assert (ctrl.upperDisplayLimit, ctrl.lowerControlLimit) == (0.0, 0.0)
        assert (ctrl.alarmStatus, ctrl.alarmSeverity) == (0, 0)


# ---- text reads: the server's own form --------------------------------------------------------

TEXT_READS = [
    ("get", lambda z, h: z.get(h, "str")),
    ("getStr", lambda z, h: z.getStr(h)),
    ("getList", lambda z, h: z.getList(h, "str")[0]),
    ("getArray", lambda z, h: str(z.getArray(h, "str")[0])),
    ("getScalarList", lambda z, h: z.getScalarList([h], "str")[0][0]),
    ("getPV", lambda z, h: z.getPV(h, "str").value[0]),
    ("getPVList", lambda z, h: z.getPVList([h], "str")[0][0].value[0]),
]


@pytest.fixture
def precise(zirv, ioc):
    """DBL (PREC 3) holding more digits than its precision shows; its start value afterwards."""
    h = zirv.checkForHandle(ioc.pv("DBL"))
    assert zirv.set(h, 1.23456789) == 1
    yield h
    zirv.set(h, 1.5)


@pytest.mark.parametrize("how, read", TEXT_READS, ids=[r[0] for r in TEXT_READS])
def test_text_read_is_the_servers_own_form(zirv, ioc, precise, how, read):
    served = caget(ioc.pv("DBL"), ftype=0)["value"]
    assert served == "1.235"
    assert read(zirv, precise) == served


def test_text_list_of_a_waveform_is_the_servers_own_form(zirv, ioc):
    name = ioc.pv("WF:DOUBLE")
    h = zirv.checkForHandle(name)
    before = zirv.getList(h)
    try:
        assert zirv.set(h, [1.23456789, 2.5, -0.125]) == 1
        served = caget(name, ftype=0)["value"]          # the three elements written
        assert zirv.getList(h, "str")[:3] == served
        assert [str(v) for v in zirv.getArray(h, "str")][:3] == served
    finally:
        zirv.set(h, before)


# ---- numbers from a text channel: the server decides -------------------------------------------

@pytest.mark.parametrize("server", ["caproto", "ioc"])
@pytest.mark.parametrize("dt, ftype", [("int", 5), ("float", 6)])
def test_number_from_text_the_server_refuses_is_a_status(zirv, zirv_error, request, server, dt, ftype):
    name = request.getfixturevalue(server).pv("STR")
    refused = caget(name, ftype=ftype)
    assert refused["value"] is None and refused["error"]      # pyepics is refused too
    h = zirv.checkForHandle(name)
    for read in (lambda: zirv.get(h, dt), lambda: zirv.getList(h, dt), lambda: zirv.getArray(h, dt)):
        assert zirv_error(zirv, read).error_code != 1
    assert zirv.get(h, dt) is None                              # not 0 as a success


@pytest.mark.parametrize("server", ["caproto", "ioc"])
@pytest.mark.parametrize("dt, ftype", [("int", 5), ("float", 6)])
def test_record_read_of_a_number_from_text_the_server_refuses_is_a_status(zirv, zirv_error, request, server, dt,
                                                                          ftype):
    name = request.getfixturevalue(server).pv("STR")
    assert caget(name, ftype=ftype)["value"] is None
    h = zirv.checkForHandle(name)
    assert zirv_error(zirv, zirv.getPV, h, dt).error_code != 1
    record = zirv.getPV(h, dt)
    assert record.status != 1 and record.value == [None]
    records, status = zirv.getPVList([h], dt)
    assert status == records[0].status != 1
    _, status, statuses = zirv.getCompoundList([h], dt)
    assert status == statuses[0] != 1
    served = caget(name)["value"]                               # the native read stays whole
    assert zirv.getPV(h).value == [served] and zirv.getPV(h, "native").status == 1
    assert zirv.getPVList([h])[0][0].value == [served]
