"""Status codes in words and the last status of a channel."""
import pytest

import PyZirv

NOT_SERVED = "ZIRV:NOBODY:SERVES:STATUS"
ECA_NORMAL_TEXT = "Normal successful completion"


@pytest.mark.parametrize("code, text, info, severity", [
    (1, "SUCCESS: IZIRV_NORMAL", ECA_NORMAL_TEXT, "INFO"),
    (1017, "ZIRV ERROR: EZIRV_INVALID_HANDLE", "Handle does not exist! ", "ERROR"),
    (600, "CHANNEL STATE: IZIRV_CS_NEVER_CONN", "Valid chid; server not found or unavailable ", "WARN"),
    (602, "CHANNEL STATE: IZIRV_CS_CONN", None, None),
    (142, None, None, "FATAL"),
    (805, "INVALID ERROR CODE: 805", "INVALID ERROR CODE: 805", "INVALID ERROR CODE: 805"),
    (1001, "INVALID ERROR CODE: 1001", "Invalid data type! ", "INVALID ERROR CODE: 1001"),
    (-7, "INVALID ERROR CODE: -7", None, "INVALID ERROR CODE: -7"),
])
def test_status_texts(cz, code, text, info, severity):
    code_text = cz.getStatusCodeAsString(code)
    assert cz.getStatusCodeAsText(code) == code_text
    if text is not None:
        assert code_text == text
    if info is not None:
        assert cz.getStatusInfo(code) == info
    if severity is not None:
        assert cz.getStatusSeverity(code) == severity
    assert cz.getStatusMsg(code) == code_text + " " + cz.getStatusInfo(code)


def test_message_below_600_takes_the_channel_access_text(cz):
    msg = cz.getStatusMsg(599)
    assert msg.startswith("INVALID ERROR CODE: 599 ") and len(msg) > len("INVALID ERROR CODE: 599 ")
    assert cz.getStatusMsg(1017).endswith("exist! ")


def test_float_code_is_truncated(cz):
    assert cz.getStatusMsg(1017.9) == cz.getStatusMsg(1017)


@pytest.mark.parametrize("arg, error", [
    (2**31, OverflowError), (-2**31 - 1, OverflowError), ("1", TypeError), (None, TypeError),
])
@pytest.mark.parametrize("method", ["getStatusCodeAsString", "getStatusCodeAsText", "getStatusInfo",
                                    "getStatusMsg", "getStatusSeverity"])
def test_bad_codes(cz, method, arg, error):
    with pytest.raises(error):
        getattr(cz, method)(arg)


def test_texts_need_no_channel():
    fresh = PyZirv.CyZirv()
    assert fresh.getStatusMsg(1) == "SUCCESS: IZIRV_NORMAL " + ECA_NORMAL_TEXT


def test_get_status_of_channels(cz, ioc):
    h = cz.checkForHandle(ioc.pv("DBL"))
    cz.get(h)
    assert cz.getStatus(h) == 1 == cz.getStatus(ioc.pv("DBL")) == cz.getStatus([h])
    assert type(cz.getStatus(h)) is int


def test_get_status_of_a_channel_never_connected_is_not_normal(cz):
    h = cz.open(NOT_SERVED)
    assert cz.getStatus(h) == 600     # IZIRV_CS_NEVER_CONN, not success


@pytest.mark.parametrize("arg, error", [(-1, ValueError), (2**32, OverflowError), (123456789, ValueError),
                                        (1.0, TypeError)])
def test_get_status_bad_handles(cz, ioc, arg, error):
    with pytest.raises(error):
        cz.getStatus(arg)
