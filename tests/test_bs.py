"""BS holder, stream and Channel Access reads into BSData, and the BSData/bschannel classes."""
import copy
import gc
import json
import os
import pickle
import random
import struct
import time

import pytest

from publisher import PulsePublisher, channel, message, pulse_length  # tests/peers, on the path by conftest.py
from threads_helper import rounds, run_threads

NOT_SET_UP = "Message from getBS: BS stream not initialized;zirv.setBS(pvList) has first to be called."
STREAM_NULL = 1503


# ---- classes -------------------------------------------------------------------------------

def test_new_objects():
    import PyZirv
    b = PyZirv.BSData(1, 2, key=3)
    assert (b.htype, b.pulse_id, b.pvIdx, b.pvdata, b.isBS, b.nhwm, b.timeoutMS) == ("", 0, None, None, False, 1, 2000)
    assert (b.status, b.statusAsString, b.daqStop, b.nPV, b.nChannels, b.pGoodData) == (1, "IZIRV_NORMAL", False, 0, 0, 0.0)
    assert b.pv == b.handle == b.BSChannel == b.global_timestamp == b.gtsDate == b.hasNewData == []
    c = PyZirv.bschannel()
    assert (c.name, c.type, c.modulo, c.offset, c.nelem, c.BSEnabled) == ("", "", 1, 0, 1, False)
    assert copy.copy(b) is b
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        copy.deepcopy(b)
    for o in (b, c):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            pickle.dumps(o)
    with pytest.raises(AttributeError):
        b.pv = []
    b.daqStop = []
    assert b.daqStop is False
    b.setDaqStop(5)
    assert b.getDaqStop() is True
    with pytest.raises(NotImplementedError, match="__del__"):
        del b.daqStop
    with pytest.raises(AttributeError):
        b.getPV("x")
    with pytest.raises(TypeError, match="not subscriptable"):
        b.getPV(0)
    with pytest.raises(TypeError):
        b.getIdxFromPVName(5)
    assert b.getIdxFromPVName(None) == -1
    with pytest.raises(TypeError):
        b.compare(())
    with pytest.raises(TypeError):
        b.show(BSCA=1)


def test_show_new_object(capsys):
    import PyZirv
    with pytest.raises(IndexError):
        PyZirv.BSData().show()
    assert capsys.readouterr().out.splitlines() == [
        "-" * 33, "overallStatus    = 1 (IZIRV_NORMAL)", "pulse_id         = 0"]


def test_not_set_up(zirv, capsys):
    assert zirv.getBS() is None and zirv.getBSSlim() is None
    assert capsys.readouterr().out.count(NOT_SET_UP) == 2


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(modulo=0), ValueError, "modulo input argument must be positive!"),
    (dict(modulo=0.5), ValueError, "modulo input argument must be positive!"),
    (dict(modulo="x"), Exception, "modulo input arg, should be of type"),
    (dict(offset=-1), ValueError, "offset input argument cannot be negative!"),
    (dict(offset="x"), TypeError, "offset input arg, should be of type"),
    (dict(pv=("a",)), TypeError, "incorrect type"),
    (dict(pv=["a", 1]), TypeError, None),
    (dict(pv=["\u00e9"]), UnicodeEncodeError, None),
])
def test_setBS_argument_errors(zirv, kwargs, exc, text):
    with pytest.raises(exc) as e:
        zirv.setBS(**kwargs)
    assert text is None or text in str(e.value)


def test_timeout_and_buffer_sizes(zirv, ioc):
    zirv.setTimeoutMSBS(-5)
    assert zirv.getTimeoutMSBS() == -5
    h = zirv.checkForHandle(ioc.pv("DBL"))
    for size, handed in ((70000, 4464), (-1, 65535), (20, 20)):
        zirv.setPulseIDBufferSize(h, size)
        assert zirv._test_pulseIDBufferSize(h) == handed
    with pytest.raises(Exception, match="setPulseIDBufferSize"):
        zirv.setPulseIDBufferSize(1.5)
    with pytest.raises(TypeError):
        zirv.setBSInit(None)


# ---- reads ---------------------------------------------------------------------------------

def test_stream_and_ca_read(zirv, ioc, dispatcher, publisher, capsys):
    pvs = [ioc.pv("DBL"), " STREAM:A ", ioc.pv("WF:LONG"), "STREAM:B"]
    dispatcher.reply(json.dumps({"stream": publisher.address, "channels": ["STREAM:A", "STREAM:B"]}))
    publisher.publish(message(4242, [channel("STREAM:A", [1.5, 2.5, 3.5]),
                                     channel("STREAM:B", None), channel("OTHER", [7.0])]))
    assert zirv.setBS(pvs, modulo={" STREAM:A ": 10}, offset=0, timeoutMS=500) == 1
    assert zirv.getTimeoutMSBS() == 500
    body = json.loads(dispatcher.requests()[0])["channels"]
    assert [(c["name"], c["modulo"], c["offset"]) for c in body] == [
        (ioc.pv("DBL"), 1, 0), ("STREAM:A", 10, 0), (ioc.pv("WF:LONG"), 1, 0), ("STREAM:B", 1, 0)]
    assert zirv.setBS(pvs) == 1 and "ONLY A SINGLE STREAM IS ALLOWED" in capsys.readouterr().out
    for _ in range(50):
        b = zirv.getBS()
        if b.pulse_id == 4242:
            break
    assert b.isBS and b.nPV == 4 and b.pv == pvs and b.pvIdx == {p: i for i, p in enumerate(pvs)}
    assert [c.BSEnabled for c in b.BSChannel] == [False, True, False, True]
    assert b.global_timestamp == [1_700_000_000, 123] and len(b.gtsDate) == 7
    assert (b.nChannels, b.nNullData) == (3, 1) and abs(b.pGoodData - 200 / 3) < 1e-3
    assert b.getVal(1) == [1.5, 2.5, 3.5] and b.pvdata[1].status == 1 and b.pvdata[1].pulseID == 4242
    assert b.pvdata[3].status == 1000 and b.status == 1000 and b.statusAsString == "EZIRV_NODATA"
    assert b.pvdata[0].status == 1 and b.getVal(2) == list(range(1, 11))
    assert b.getVal(" STREAM:A ") == b.getVal(1)
    b.show(BSCA="BS")
    out = capsys.readouterr().out
    assert " [1] BS" in out and " [0] CA" not in out and "of which BS      = 3  (Percentage with data = 66.666" in out
    slim = zirv.getBSSlim()
    assert sorted(slim) == sorted(b.handle) and "diff in reading  BSDataHolderToStruc" in capsys.readouterr().out
    d = copy.deepcopy(b)
    assert d.pv == b.pv and d.pv is not b.pv and d.getVal(1) == b.getVal(1)
    assert d.compare(b.pvdata) == 0 and d.hasNewData == [0, 0, 0, 0]
    zirv.closeBS()
    assert zirv.getBS() is None


def first_message(zirv, tries=100):
    """Reads until the stream has delivered a message (the subscription connects in the background)."""
    for _ in range(tries):
        b = zirv.getBS()
        if b.status != 1500:
            return b
    raise AssertionError("no BS message")


IN_FLIGHT = 5


def assert_reads_newest(publisher, read_pulse):
    """Ten reads, 0.15 s apart, of a numbering publisher sending every 0.02 s: each read_pulse()
    gets the newest pulse, never a backlog. "Sent" is not yet "received": on a loaded machine
    the last few pulses may still be on their way, so a read may trail what was sent by up to
    IN_FLIGHT pulses (0.1 s of the stream). A reader fed from a backlog trails by 6 or 7 more
    pulses at every read, so it fails by the second read."""
    for _ in range(10):
        time.sleep(0.15)
        newest = publisher.sent
        pulse = read_pulse()
        assert newest - IN_FLIGHT <= pulse <= publisher.sent


def test_read_takes_newest(zirv, dispatcher, publisher):
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish_numbered(lambda n: message(n, [channel("STREAM:N", [float(n)])]), period=0.02)
    assert zirv.setBS(["STREAM:N"], timeoutMS=500) == 1
    first_message(zirv)

    def read_pulse():
        b = zirv.getBS()
        assert b.getVal(0) == b.pulse_id
        return b.pulse_id
    assert_reads_newest(publisher, read_pulse)
    zirv.closeBS()


STRANGE_NAMES = ['Q"UOTE', "BACK\\SLASH", "CTRL\x01\tTAB\nLF\x7f",
                 'A","backend":"other","modulo":999,"offset":-7},{"name":"X']


def expected_request(channels):
    """The request body for (name, modulo, offset) triples, as the dispatcher must receive it."""
    return json.dumps({"channels": [{"name": n, "backend": "xq-databuffer", "modulo": m, "offset": o}
                                    for n, m, o in channels],
                       "mapping": {"incomplete": "fill-null"}, "channelValidation": {"inconsistency": "keep-as-is"},
                       "sendBehaviour": {"strategy": "complete-all"}}, separators=(",", ":"), ensure_ascii=False)


def test_request_names_are_json_values(zirv, dispatcher):
    # Whatever a name holds, it arrives as exactly that name, and the rest of the request is
    # what it is for any other name.
    dispatcher.reply("{}")
    pvs = ["PLAIN"] + STRANGE_NAMES
    zirv.setBS(pvs, modulo={STRANGE_NAMES[3]: 4}, offset={STRANGE_NAMES[0]: 2})
    (body,) = dispatcher.requests()
    assert body == expected_request([("PLAIN", 1, 0), (pvs[1], 1, 2), (pvs[2], 1, 0), (pvs[3], 1, 0), (pvs[4], 4, 0)])
    assert [c["name"] for c in json.loads(body)["channels"]] == pvs


def _header(name_entries, **members):
    return json.dumps({"pulse_id": 1, "channels": name_entries, **members}).encode()


_TS, _VALUE = struct.pack("<QQ", 1, 2), struct.pack("<d", 1.0)
_NOISE = bytes(random.Random(9).randrange(256) for _ in range(300))

# Malformed messages for a stream channel of the given name, and the status a read of each gives
# (the message's, and that channel's). Shared with the DBPM tests.
MALFORMED = [pytest.param(make, status, id=what) for what, make, status in [
    ("header not JSON", lambda n: [b"not json"], 1501),
    ("header nested too deeply", lambda n: [b"[" * 100000], 1501),
    ("header random bytes", lambda n: [_NOISE], 1501),
    ("random frames", lambda n: [_NOISE, _NOISE[:16], _NOISE[16:]], 1501),
    ("no pulse id", lambda n: [json.dumps({"channels": [{"name": n}]}).encode(), _VALUE, _TS], 1501),
    ("negative pulse id", lambda n: [_header([{"name": n}], pulse_id=-1), _VALUE, _TS], 1501),
    ("channel frames missing", lambda n: [_header([{"name": n}])], 1501),
    ("truncated: time stamp frame missing", lambda n: [_header([{"name": n}]), _VALUE], 1501),
    ("more channels than frames", lambda n: [_header([{"name": n}, {"name": "OTHER"}]), _VALUE, _TS], 1501),
    ("time stamp of 8 bytes", lambda n: [_header([{"name": n}]), _VALUE, _TS[:8]], 1502),
    ("value of the wrong size", lambda n: [_header([{"name": n, "shape": [2]}]), _VALUE, _TS], 1502),
    ("unknown type", lambda n: [_header([{"name": n, "type": "float128"}]), _VALUE, _TS], 1502),
]]


@pytest.mark.parametrize("make, status", MALFORMED)
def test_malformed_message_then_good(zirv, dispatcher, publisher, make, status):
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(make("STREAM:A"))
    assert zirv.setBS(["STREAM:A"], timeoutMS=500) == 1
    b = first_message(zirv)
    assert (b.status, b.pvdata[0].status) == (status, status)
    publisher.publish(message(99, [channel("STREAM:A", [1.5, 2.5])]))
    for _ in range(100):
        b = zirv.getBS()
        if b.pulse_id == 99:
            break
    assert (b.pulse_id, b.status, b.getVal(0)) == (99, 1, [1.5, 2.5])
    zirv.closeBS()


# Each element type with the extremes of its range, in either byte order: (type, values).
TYPED_VALUES = [("float64", [-1.5e300, 0.0, 2.5]), ("float32", [-1.5, 0.0, 3.25]),
                ("int64", [-2**53, 0, 2**53]), ("uint64", [0, 1, 2**53]),
                ("int32", [-2**31, 0, 2**31 - 1]), ("uint32", [0, 1, 2**32 - 1]),
                ("int16", [-2**15, 0, 2**15 - 1]), ("uint16", [0, 1, 2**16 - 1]),
                ("int8", [-128, 0, 127]), ("uint8", [0, 1, 255]), ("bool", [False, True, True])]


@pytest.mark.parametrize("encoding", ["little", "big"])
def test_each_type_reads_its_values(zirv, dispatcher, publisher, encoding):
    names = ["STREAM:" + t for t, _ in TYPED_VALUES]
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(message(5, [channel(n, v, type=t, encoding=encoding) for n, (t, v) in zip(names, TYPED_VALUES)]))
    assert zirv.setBS(names, timeoutMS=500) == 1
    b = first_message(zirv)
    assert b.status == 1
    assert [b.getVal(n) for n in names] == [[int(x) if t == "bool" else x for x in v] for t, v in TYPED_VALUES]
    # The 64-bit and unsigned 32-bit integers are held, and so given, as floats.
    floats = {"float64", "float32", "int64", "uint64", "uint32"}
    assert [{type(x) for x in b.getVal("STREAM:" + t)} for t, _ in TYPED_VALUES] == [
        {float if t in floats else int} for t, _ in TYPED_VALUES]
    zirv.closeBS()


def _read_pulse(zirv, pulse_id):
    for _ in range(200):
        b = zirv.getBS()
        if b.pulse_id == pulse_id:
            return b
    raise AssertionError(f"pulse {pulse_id} never came")


# One channel whose type, byte order and length change from pulse to pulse, next to a scalar
# channel: (type, encoding, values, data-type code they are held in), None for a value frame
# shorter than its header announces.
CHANGING = [("uint8", "little", [0, 1, 255, 7] * 3, 4), ("float64", "big", [1.5, -2.5], 6),
            ("int16", "big", [-2**15, 5, 2**15 - 1], 1), None, ("uint16", "little", [2**16 - 1], 5),
            ("int8", "little", list(range(-128, 128)) * 4, 1), ("uint32", "big", [2**32 - 1, 0, 3], 6)]


def test_channel_type_and_length_change_between_pulses(zirv, dispatcher, publisher, capsys):
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(message(1, [channel("STREAM:X", [0.5])]))
    assert zirv.setBS(["STREAM:IMG", "STREAM:X"], timeoutMS=500) == 1
    h = zirv.getBS().handle
    for pulse, step in enumerate(CHANGING, start=2):
        x = channel("STREAM:X", [float(pulse)])
        if step is None:
            entry, data, ts = channel("STREAM:IMG", [1, 2, 3], type="uint8")
            entry["shape"] = [5]
            publisher.publish(message(pulse, [(entry, data, ts), x]))
            b = _read_pulse(zirv, pulse)
            assert (b.status, b.pvdata[0].status, b.pvdata[1].status, b.getVal(1)) == (1502, 1502, 1, float(pulse))
            continue
        kind, encoding, values, held = step
        publisher.publish(message(pulse, [channel("STREAM:IMG", values, type=kind, encoding=encoding), x]))
        b = _read_pulse(zirv, pulse)
        want = values[0] if len(values) == 1 else values
        assert (b.status, b.getVal(0), b.getVal(1), b.pvdata[0].nelem) == (1, want, float(pulse), len(values)), kind
        assert {type(v) for v in b.pvdata[0].value} == {float if held == 6 else int}
        assert (b.pvdata[0].dataType, b.pvdata[0].pulseID) == (held, pulse)
        slim = zirv.getBSSlim()
        assert (slim[h[0]].value, slim[h[0]].nelem, slim[h[1]].value) == (b.pvdata[0].value, len(values), [float(pulse)])
    zirv.closeBS()


def test_ca_group_read(zirv, ioc):
    pvs = [ioc.pv("DBL"), ioc.pv("LONG"), ioc.pv("STR"), "NOBODY:SERVES:THIS"]
    zirv.setBS2CA(pvs)
    b = zirv.getBS()
    assert b.isBS is False and [c.BSEnabled for c in b.BSChannel] == [False] * 4
    assert [p.status for p in b.pvdata[:3]] == [1, 1, 1] and b.pvdata[3].status != 1
    assert isinstance(b.getVal(0), float) and isinstance(b.getVal(1), int) and isinstance(b.getVal(2), str)
    assert b.pvdata[0].tsDate[0] >= 2020  # a Channel Access time stamp, broken down from 1990
    assert b.getPV(-1) is None and b.getPV("missing") is None


def test_deepcopy_refuses_a_record_that_is_no_pvdata(zirv, ioc):
    zirv.setBS2CA([ioc.pv("DBL"), ioc.pv("LONG")])
    b = zirv.getBS()
    b.pvdata[1] = (1, 2)        # the list is the program's own to change
    with pytest.raises(TypeError, match="Expected pvdata, got tuple"):
        copy.deepcopy(b)
    assert b.pvdata[1] == (1, 2) and type(b.pvdata[0]).__name__ == "pvdata"


@pytest.mark.parametrize("reply, status", [
    ("{}", STREAM_NULL), ('{"channels": []}', STREAM_NULL), ('{"stream": "tcp://bad address"}', STREAM_NULL),
    ("{not json", 1501), ("[1, 2]", 1501),
    ("[" * 100000, 1501),                          # deeper than the JSON reader's stack limit
    ('{"stream": ' + "[" * 5000 + "]" * 5000 + "}", 1501),
    ('{"stream": "tcp://127.0.0.1:1", "pad": "' + "x" * (17 << 20) + '"}', STREAM_NULL),  # past the 16 MiB taken
], ids=["empty", "no stream", "bad address", "not JSON", "no object", "nested too deeply", "member nested too deeply",
        "reply too long"])
def test_stream_not_available(zirv, dispatcher, reply, status):
    dispatcher.reply(reply)
    assert zirv.setBS(["STREAM:A"]) == status
    assert zirv.getBS() is None


def test_empty_holder(zirv):
    zirv.setBS2CA([])
    b = zirv.getBS()
    assert b.pv == b.handle == b.pvdata == b.BSChannel == [] and b.pvIdx == {}
    assert zirv.getBSSlim() == {}


def _threads():
    return len(os.listdir("/proc/self/task"))


def test_dropped_object_ends_its_stream(zirv, dispatcher, publisher):
    # A CyZirv dropped while its stream runs leaves no receiving threads behind: its receiver
    # and the ZeroMQ context's own two threads end with it.
    import PyZirv
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish_numbered(lambda n: message(n, [channel("STREAM:N", [float(n)])]), period=0.02)
    z = PyZirv.CyZirv()
    assert z.setBS(["STREAM:N"], timeoutMS=500) == 1
    first_message(z)
    alive = _threads()
    del z
    gc.collect()
    assert _threads() <= alive - 3


@pytest.fixture
def pulses():
    """A publisher in a subprocess sending pulse_message(1), (2), ... at 2 kHz."""
    p = PulsePublisher(period=0.0005)
    yield p
    p.close()


def test_threads_on_one_object_read_whole_pulses(zirv, dispatcher, pulses):
    # Three threads read through one object from a fast stream whose channel lengths and values
    # follow the pulse id: every record is of one pulse, however the reads interleave.
    dispatcher.reply(json.dumps({"stream": pulses.address}))
    assert zirv.setBS(["PULSE:L", "PULSE:P"], timeoutMS=500) == 1
    first_message(zirv)
    seen = []

    def read():
        for _ in rounds(1000, 20.0):
            b = zirv.getBS()
            n = b.pulse_id
            assert (b.getVal(0), b.getVal(1)) == ([float(n)] * pulse_length(n), [float(n), -float(n)]), n
            assert [p.pulseID for p in b.pvdata] == [n, n]
            seen.append(n)

    run_threads([read] * 3)
    zirv.closeBS()
    assert len(set(seen)) > 10   # many pulses read, none of them mixed
