"""DBPM keeper and XQDBPMData: the stream request to a local dispatcher, the subscription, and
readings from a local publisher, with statuses and validity flags."""
import json
import pickle

import pytest

from publisher import channel, message  # tests/peers, on the path by conftest.py
from test_bs import MALFORMED

DEVICES = ["XQA-DBPM1", "XQB-DBPM2", "XQC-DBPM3"]
EXCLUDED = "XQB-DBPM2,XQX-NONE"
NORMAL, NODATA, INVALID, PARSEFAIL = 1, 1000, 1200, 1501
NEVER_CONNECTED = 600  # IZIRV_CS_NEVER_CONN: a channel that no server serves
REPLY_TOO_SHORT, NOT_JSON, NO_STREAM = "{}", "{not json", '{"other": 1}'


@pytest.fixture
def dispatcher(dispatcher, monkeypatch):
    """The shared dispatcher, with the DBPM device list and exclusions in the environment."""
    monkeypatch.setenv("ZIRV_DBPM_EXCLUDED_DEVICES", EXCLUDED)
    monkeypatch.setenv("ZIRV_DBPM_DEVICES", ",".join("%s=%d.5" % (d, i) for i, d in enumerate(DEVICES)))
    return dispatcher


@pytest.fixture
def keeper(zirv, dispatcher):
    zirv.prepareXQdbpm()
    return zirv


def test_new_record():
    import PyZirv
    r = PyZirv.XQDBPMData(1, key=2)
    for name in ("x", "y", "q", "Energy", "xStatus", "yStatus", "qStatus", "EnergyStatus", "device"):
        assert getattr(r, name) == []
    assert (r.isAllXOK, r.isAllYOK, r.isAllQOK, r.isAllOK, r.status) == (False, False, False, False, 0)
    assert r.x is r.x
    with pytest.raises(AttributeError):
        r.x = [1]
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(r)


def test_request_body_and_subscription(keeper, dispatcher, publisher, capfd):
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    assert keeper.setXQdbpmBS() is True
    out = capfd.readouterr().out
    assert " CALLBACK DONE" in out and "+" * 58 in out
    body = dispatcher.requests()
    assert len(body) == 1
    names = [c["name"] for c in json.loads(body[0])["channels"]]
    # The first channel always; then none of the excluded device and none with ENERGY.
    suffixes = [":X1", ":Y1", ":Q1", ":X1-VALID", ":Y1-VALID", ":Q1-VALID"]
    assert names == ["XQA-DBPM1:X1"] + [d + s for s in suffixes for d in ("XQA-DBPM1", "XQC-DBPM3")][1:]
    assert json.loads(body[0])["channels"][0] == {"name": "XQA-DBPM1:X1", "backend": "xq-databuffer",
                                                  "modulo": 1, "offset": 0}
    assert body[0].endswith('],"mapping":{"incomplete":"fill-null"},"channelValidation":'
                            '{"inconsistency":"keep-as-is"},"sendBehaviour":{"strategy":"complete-all"}}')
    # Subscribed: no second request, also after switching off and on.
    assert keeper.setXQdbpmBS(True) is True
    assert keeper.setXQdbpmBS(None) is False
    assert keeper.setXQdbpmBS(bsFlag=1) is True
    assert len(dispatcher.requests()) == 1
    assert keeper.resetXQdbpmBS() is True
    assert len(dispatcher.requests()) == 2


STYLED = "STYLED: --------------------------------\n"
PARSE_FAILED = "PARSING IN CURL CALLBACK FUNCTION WAS UNSUCCESSFUL !!!\n"
DEEP = "[" * 100000  # deeper than the JSON reader's stack limit


# What is printed between the request's line of plus signs and "BS Data is not available ".
@pytest.mark.parametrize("reply, printed", [
    (REPLY_TOO_SHORT, ""),                                                  # 2 characters: not parsed
    (NOT_JSON, PARSE_FAILED + NOT_JSON + "\n* Line 1, Column 2\n"),
    (DEEP, PARSE_FAILED + DEEP + "\nExceeded stackLimit in readValue().\n"),
    (NO_STREAM, STYLED + "null\n----------------------------------\n\n"),  # parsed, no "stream"
    ("[1, 2]", STYLED + "null\n----------------------------------\n\n"),  # no object: no "stream"
], ids=["too short", "not JSON", "nested too deeply", "no stream", "no object"])
def test_reply_without_stream(keeper, dispatcher, reply, printed, capfd):
    dispatcher.reply(reply)
    assert keeper.setXQdbpmBS() is False
    out = capfd.readouterr().out
    assert out.startswith(" CALLBACK DONE\n" + "+" * 58 + "\n")
    after = out[len(" CALLBACK DONE\n" + "+" * 58 + "\n"):]
    assert after.startswith(printed) and after.endswith("BS Data is not available \n")
    if reply in (NOT_JSON, DEEP):
        assert STYLED not in out
    assert keeper.setXQdbpmBS() is False  # not subscribed: asks again
    assert len(dispatcher.requests()) == 2


def test_request_names_are_json_values(zirv, dispatcher, monkeypatch):
    # Device names holding quotes, backslashes and control characters reach the dispatcher as
    # exactly those names, and the rest of the request stays as it is for any other name.
    # (The device list is comma-separated, so these names hold no comma.)
    from test_bs import expected_request
    devices = ['XQ"Q', "XQ\\B", "XQ\x01\tC\n", 'XQ"}]}{"name":"Y']
    monkeypatch.setenv("ZIRV_DBPM_EXCLUDED_DEVICES", "XQX-NONE1,XQX-NONE2")
    monkeypatch.setenv("ZIRV_DBPM_DEVICES", ",".join(d + "=1" for d in devices))
    zirv.prepareXQdbpm()
    dispatcher.reply("{}")
    assert zirv.setXQdbpmBS() is False
    (body,) = dispatcher.requests()
    suffixes = [":X1", ":Y1", ":Q1", ":X1-VALID", ":Y1-VALID", ":Q1-VALID"]
    assert body == expected_request([(d + s, 1, 0) for s in suffixes for d in devices])


def test_dispatcher_unreachable(zirv, monkeypatch, capfd):
    monkeypatch.setenv("ZIRV_DISPATCHER_URL", "http://127.0.0.1:9/xq/stream")
    monkeypatch.setenv("ZIRV_DBPM_DEVICES", "XQA-DBPM1=1")
    zirv.prepareXQdbpm()
    assert zirv.setXQdbpmBS() is False
    out = capfd.readouterr().out
    assert "curl_easy_perform failed " in out and "BS Data is not available " in out


def readings(n, valid=(1, 1, 1), values=None, null=()):
    chans = []
    for i, d in enumerate(DEVICES[:n]):
        for k, s in enumerate((":X1", ":Y1", ":Q1")):
            name = d + s
            chans.append(channel(name, None if name in null else [values or 10.0 * i + k]))
        for k, s in enumerate((":X1-VALID", ":Y1-VALID", ":Q1-VALID")):
            chans.append(channel(d + s, [valid[k] if i == 2 else 1], type="int32"))
    return chans


def wait_for(keeper, pulse):
    for _ in range(200):
        r = keeper.getXQdbpm()
        if r.status != 1500:
            return r
    raise AssertionError("no DBPM message")


def test_read_takes_newest(keeper, dispatcher, publisher):
    # Every reading of pulse n has the value n.
    from test_bs import assert_reads_newest
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish_numbered(lambda n: message(n, readings(3, values=float(n))), period=0.02)
    assert keeper.setXQdbpmBS() is True
    wait_for(keeper, 1)

    def read_pulse():
        r = keeper.getXQdbpm()
        assert r.x[0] == r.y[2] == r.q[0]
        return r.x[0]
    assert_reads_newest(publisher, read_pulse)
    keeper.closeXQdbpmBS()


# The excluded device XQB-DBPM2 is read over Channel Access, where nobody serves it.
@pytest.mark.parametrize("valid, null, xs, ys, qs", [
    ((1, 1, 1), (), [NORMAL] * 2, [NORMAL] * 2, [NORMAL] * 2),
    ((1, 0, 1), (), [NORMAL] * 2, [NORMAL, INVALID], [NORMAL] * 2),
    ((0, 1, 0), (), [NORMAL, INVALID], [NORMAL] * 2, [NORMAL, INVALID]),
    ((1, 1, 1), ("XQC-DBPM3:Q1",), [NORMAL] * 2, [NORMAL] * 2, [NORMAL, NODATA]),
])
def test_readings(keeper, dispatcher, publisher, valid, null, xs, ys, qs):
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(message(77, readings(3, valid=valid, null=null)))
    assert keeper.setXQdbpmBS() is True
    r = wait_for(keeper, 77)
    pick = lambda v: [v[0], v[2]]
    assert (pick(r.xStatus), pick(r.yStatus), pick(r.qStatus)) == (xs, ys, qs)
    assert r.xStatus[1] == r.yStatus[1] == r.qStatus[1] == NEVER_CONNECTED
    assert pick(r.x) == [0.0, 20.0] and pick(r.y) == [1.0, 21.0]
    assert pick(r.q) == [2.0, 0.0 if null else 22.0]
    assert r.EnergyStatus == [NEVER_CONNECTED] * 3 and r.Energy == [0.0] * 3  # over CA, nobody serves it
    assert (r.isAllXOK, r.isAllYOK, r.isAllQOK, r.isAllOK) == (False, False, False, False)
    # The read's status: the first failure, the stream's before Channel Access's.
    assert r.device == [] and r.status == (NODATA if null else NEVER_CONNECTED)


@pytest.mark.parametrize("make, status", MALFORMED)
def test_malformed_messages(keeper, dispatcher, publisher, make, status):
    # Each malformed message gives its status to the read and to the first stream channel; the
    # good message after it is read as usual.
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(make("XQA-DBPM1:X1"))
    assert keeper.setXQdbpmBS() is True
    r = wait_for(keeper, 1)
    assert (r.status, r.xStatus[0], r.isAllXOK, r.isAllOK) == (status, status, False, False)
    publisher.publish(message(79, readings(3)))
    for _ in range(100):
        r = keeper.getXQdbpm()
        if r.xStatus[0] == NORMAL:
            break
    assert (r.xStatus[0], r.xStatus[2], r.x[0], r.x[2], r.q[2]) == (NORMAL, NORMAL, 0.0, 20.0, 22.0)
    keeper.closeXQdbpmBS()


def test_closed_and_not_prepared(zirv, dispatcher):
    assert zirv.getXQdbpmOffs_x() == [] and zirv.getXQdbpmOffs_y() == []
    r = zirv.getXQdbpm()  # a keeper of no devices: nothing to read, nothing failed
    assert r.x == r.y == r.q == r.Energy == r.xStatus == r.EnergyStatus == r.device == [] and r.status == NORMAL
    zirv.closeXQdbpmBS()
    zirv.prepareXQdbpm()
    zirv.prepareXQdbpm()  # the first keeper stays
    assert zirv.readXQdbpmOffsets() != NORMAL  # nobody serves the offset channels
    assert zirv.getXQdbpmOffs_x() == [0.0] * 3


def test_all_good(keeper, dispatcher, publisher, monkeypatch):
    monkeypatch.setenv("ZIRV_DBPM_EXCLUDED_DEVICES", "XQX-NONE1,XQX-NONE2")
    dispatcher.reply(json.dumps({"stream": publisher.address}))
    publisher.publish(message(78, readings(3)))
    assert keeper.setXQdbpmBS() is True
    r = wait_for(keeper, 78)
    assert r.xStatus == r.yStatus == r.qStatus == [NORMAL] * 3
    assert (r.isAllXOK, r.isAllYOK, r.isAllQOK, r.isAllOK) == (True, True, True, True)
