"""Channel metadata, channel info, waveform text, the data store and contexts, against the
test IOC (records in tests/ioc/serve.py)."""
import datetime
import time

import pytest

import PyZirv
from oracle import caget, caput_many

NOT_SERVED = "ZIRV:NOBODY:SERVES:META"
M1 = "First input argument, should be of type <class 'int'> if handle,                 else <class 'str'> if PV"
M2 = "First input argument, should be of type <class 'int'> if handle,                else <class 'str'> if PV"
M3 = "First input argument, should be of type <class 'int'> if handle,else <class 'str'> if PV"
M4 = "First input argument should be of type <class 'int'> if handle,                 else <class 'str'> if PV"
M5 = "First input argument should be of type <class 'int'> if handle, else <class 'str'> if PV"
TAIL = "Execute getEnumStrings(handlePV) to view enumerated values"
DBF_STRING, DBF_SHORT, DBF_ENUM, DBF_CHAR, DBF_LONG, DBF_DOUBLE = 0, 1, 3, 4, 5, 6


def ol(label, message):
    return f"Exception raised in PyZirv: {label} {message}"


def lb(label, message):
    return f"Exception raised in PyZirv: {label} \n{message}"


@pytest.mark.parametrize("record, units, precision", [
    ("DBL", "mm", 3), ("RB", "mm", 3), ("LONG", "", 0), ("STR", "", 0), ("MBBO", "", 0),
])
def test_units_and_precision(cz, ioc, record, units, precision):
    assert cz.getUnits(ioc.pv(record)) == units
    assert cz.getPrecision(ioc.pv(record)) == precision


# What a second client changes in the records before the IOC restarts, the query that tells it,
# and the field's value again once the IOC serves its records as it starts them.
CHANGED_FIELDS = [
    ("DBL", "PREC", 5, "getPrecision", 3),
    ("DBL", "EGU", "cm", "getUnits", "mm"),
    ("MBBO", "ONST", "uno", "getEnumStrings", ["zero", "one", "two", "three"]),
]


def test_control_facts_follow_an_ioc_back_with_its_own_fields(zirv, ioc):
    handles = {r: zirv.checkForHandle(ioc.pv(r)) for r in ("DBL", "MBBO")}
    try:
        caput_many([(ioc.pv(f"{r}.{field}"), changed) for r, field, changed, _, _ in CHANGED_FIELDS])
        for r, h in handles.items():
            zirv.getCtrl(h)                 # the channel's latest control read shows the changes
        for r, field, changed, query, _ in CHANGED_FIELDS:
            got = getattr(zirv, query)(handles[r])
            assert (got[1] if query == "getEnumStrings" else got) == changed
    finally:
        ioc.restart()                       # the records as the IOC starts them again
    deadline = time.monotonic() + 30.0
    while not all(zirv.isConnected(h) for h in handles.values()):
        assert time.monotonic() < deadline, "no reconnection"
        time.sleep(0.02)
    for r, field, _, query, served in CHANGED_FIELDS:
        assert caget(ioc.pv(f"{r}.{field}"))["value"] == (served[1] if query == "getEnumStrings" else served)
        deadline = time.monotonic() + 5.0   # the connection's own control read is on its way
        while getattr(zirv, query)(handles[r]) != served and time.monotonic() < deadline:
            time.sleep(0.02)
        assert getattr(zirv, query)(handles[r]) == served, (r, field)


def test_description(zirv, ioc):
    name = ioc.pv("DBL")
    h = zirv.checkForHandle(name)           # an earlier test may have fetched it already
    assert zirv.getDescription(h) == "ZIRV test double"
    assert zirv.hasDescription(name) is True
    assert zirv.getDescription([h]) == "ZIRV test double"


def test_description_is_fetched_once_on_demand(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("SLOW:SP") + ".VAL")   # a name no other test opens
    assert zirv.hasDescription(h) is False
    assert zirv.getDescription(h) == ""                      # the record has none
    assert zirv.hasDescription(h) is True


def test_description_of_unconnected_channel_is_empty(zirv):
    zirv.openNoWait()
    h = zirv.open(NOT_SERVED)
    zirv.openNowAndWait(0.05)
    assert zirv.getDescription(h) == ""
    assert zirv.hasDescription(h) is False


def test_alarm_and_time_stamp_of_the_last_read(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL"))
    pv = zirv.getPV(h)
    assert zirv.hasAlarmStatusSeverity(h) is True
    alarm = zirv.getAlarmStatusSeverity(h)
    assert type(alarm) is tuple and alarm == (pv.alarmStatus, pv.alarmSeverity) == (0, 0)
    ts = zirv.getTimeStamp(h)
    assert type(ts) is list and ts == pv.ts
    date = zirv.getTimeStampAsDate(h)
    assert type(date) is list and len(date) == 7 and date == pv.tsDate
    epics_epoch = datetime.datetime(1990, 1, 1, tzinfo=datetime.timezone.utc).timestamp()
    local = datetime.datetime.fromtimestamp(epics_epoch + ts[0])
    assert date[:6] == [local.year, local.month, local.day, local.hour, local.minute, local.second]
    assert date[6] == ts[1]
    assert abs(epics_epoch + ts[0] - time.time()) < 3600 * 24 * 365 * 30   # a real stamp


def test_alarms_of_a_channel_never_read(zirv):
    zirv.openNoWait()
    h = zirv.open(NOT_SERVED + ":ALARM")
    zirv.openNowAndWait(0.05)
    assert zirv.hasAlarmStatusSeverity(h) is False
    assert zirv.getAlarmStatusSeverity(h) == (-1, -1)
    assert zirv.getTimeStamp(h) == [0, 0]


def test_enum_queries(cz, ioc):
    h = cz.checkForHandle(ioc.pv("MBBO"))
    assert cz.isEnum(h) is True and cz.isEnum(ioc.pv("DBL")) is False
    assert cz.getEnumStrings(h) == ["zero", "one", "two", "three"]
    assert cz.getEnumStrings(ioc.pv("DBL")) == []
    assert cz.getStringFromEnum(h) == "zero"
    assert cz.getStringFromEnum(h, 2) == "two" == cz.getStringFromEnum(h, enumValue=2)
    assert cz.getEnumFromString(h, "three") == 3 == cz.getEnumFromString(h, enumString="three")


@pytest.mark.parametrize("call, error, text", [
    (lambda z, h: z.getStringFromEnum(h, 9), ValueError,
     lb("getStringFromEnum", "ENUM value: 9 is not a valid option.  \n" + TAIL)),
    (lambda z, h: z.getStringFromEnum(h, 70000), OverflowError, None),
    (lambda z, h: z.getStringFromEnum(h, -1), OverflowError, None),
    (lambda z, h: z.getEnumFromString(h, "four"), ValueError,
     lb("getEnumFromString", "ENUM string value: four not recognized!  \n" + TAIL)),
    (lambda z, h: z.getEnumFromString(h, None), TypeError, None),
    (lambda z, h: z.getEnumFromString(h, b"one"), TypeError, None),
    (lambda z, h: z.getEnumFromString(h, "\u00e9"), UnicodeEncodeError, None),
    (lambda z, h: z.getEnumFromString(h), TypeError, None),
])
def test_enum_conversion_errors(zirv, ioc, bad_call, call, error, text):
    h = zirv.checkForHandle(ioc.pv("MBBO"))
    bad_call(error, text, call, zirv, h)


@pytest.mark.parametrize("record, native", [
    ("DBL", DBF_DOUBLE), ("LONG", DBF_LONG), ("STR", DBF_STRING), ("MBBO", DBF_ENUM), ("WF:CHAR", DBF_CHAR),
    ("WF:SHORT", DBF_SHORT),
])
def test_native_data_type(cz, ioc, record, native):
    assert cz.getDataTypeNative(ioc.pv(record)) == native
    assert cz.getDataTypeNative(cz.checkForHandle(ioc.pv(record))) == native


def test_data_type_of_an_unknown_or_unconnected_channel(zirv):
    assert zirv.getDataTypeNative(0) == -1
    assert zirv.getDataTypeNative(NOT_SERVED + ":TYPE") == -1     # opened, not connected
    assert zirv.getHandleFromPV(NOT_SERVED + ":TYPE") != 0


def test_request_and_callback_facts(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL"))
    zirv.get(h, "int")
    assert zirv.getDataTypeRequest(h) in range(0, 7)
    assert zirv.getDataTypeInCallback(h) == DBF_LONG          # the server answers in the type asked
    assert zirv.getDbrDataTypeInCallback(h) % 7 == DBF_LONG
    assert zirv.getDbrBaseInCallback(h) == zirv.getDbrDataTypeInCallback(h) // 7


def test_monitor_id_in_callback(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("COUNTER"))
    seen = []
    mid = zirv.monitorStart(h, cb=lambda handle: seen.append(zirv.getMonitorIDInCallback(handle)))
    try:
        deadline = time.monotonic() + 5
        while not seen and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        zirv.monitorStop(h)
    assert seen and seen[0] == mid


@pytest.mark.parametrize("name, device, attribute", [
    ("A:B", "A", "B"), ("A:B:C", "A", "B"), ("NOCOLON", "", ""), (":X", "", "X"),
])
def test_device_and_attribute_of_names_not_open(zirv, name, device, attribute):
    assert zirv.getChannelDevice(name) == device
    assert zirv.getChannelAttribute(name) == attribute
    assert zirv.getHandleFromPV(name) == 0


def test_device_and_attribute_of_open_channel(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("WF:CHAR"))
    assert zirv.getChannelDevice(h) == ioc.prefix
    assert zirv.getChannelAttribute(h) == "WF"
    assert zirv.getChannelDevice(0) == ""


@pytest.mark.parametrize("method, text", [
    ("getDataTypeNative", ol("getDataTypeNative", M1)),
    ("getDataTypeRequest", ol("getDataTypeRequest", M2)),
    ("getDataTypeInCallback", ol("getDataTypeInCallback", M1)),
    ("getDbrDataTypeInCallback", lb("getDbrDataTypeInCallback", M3)),
    ("getDbrBaseInCallback", lb("getDbrBaseInCallback", M3)),
    ("getMonitorIDInCallback", ol("getMonitorIDInCallback", M1)),
    ("getChannelDevice", ol("getChannelDevice", M1)),
    ("getChannelAttribute", ol("getChannelAttribute", M1)),
    ("getChannelDataStore", ol("getChannelDataStore", M4)),
    ("attachContext", ol("attachContext", M1)),
])
def test_own_resolution_argument_errors(zirv, bad_call, method, text):
    bad_call(Exception, text, getattr(zirv, method), 1.5)
    bad_call(OverflowError, None, getattr(zirv, method), -1)


@pytest.mark.parametrize("method", ["getUnits", "getPrecision", "getDescription", "getTimeStamp", "isEnum",
                                    "getChannelInfo", "getWFAsString", "getAlarmStatusSeverity"])
@pytest.mark.parametrize("arg, error", [(-1, ValueError), (2**32, OverflowError), (99999999, ValueError),
                                        (1.0, TypeError), ([], TypeError)])
def test_decorated_argument_errors(zirv, method, arg, error):
    with pytest.raises(error):
        getattr(zirv, method)(arg)


# ---- channel info, waveform text, data store, contexts ---------------------------------------

def test_channel_info_of_connected_double(zirv, ioc):
    info = zirv.getChannelInfo(ioc.pv("DBL"))
    assert isinstance(info, PyZirv.channelInfo)
    assert (info.connectFlag, info.dataType, info.dataTypeAsString, info.nelem) == (1, 6, "DBF_DOUBLE", 1)
    assert (info.connectionState, info.connectionStateAsString) == (6, "CA_OP_CONN_UP")
    assert (info.zirvConnectionState, info.zirvConnectionStateAsString) == (602, "CHANNEL STATE: IZIRV_CS_CONN")
    assert (info.accessRead, info.accessWrite) == (1, 1) and info.hostName
    assert zirv.getChannelInfo(ioc.pv("RO")).accessWrite == 0


def test_channel_info_of_a_channel_never_connected(zirv):
    zirv.openNoWait()
    h = zirv.open(NOT_SERVED + ":INFO")
    zirv.openNowAndWait(0.05)
    info = zirv.getChannelInfo(h)
    assert (info.connectFlag, info.dataType, info.dataTypeAsString) == (0, -1, "ZIRV_TYPENOTCONN")
    assert info.zirvConnectionState == 600


def test_channel_info_after_close_keep_handle(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("WF:FLOAT") + ".VAL")    # a channel of this test only
    zirv.closeChannelKeepHandle(h)
    info = zirv.getChannelInfo(h)
    assert info.connectFlag == 0 and info.zirvConnectionState == 603
    zirv.reconnect([h])


@pytest.mark.parametrize("cache", [False, None, 0, True, 1, "yes"])
def test_waveform_text(zirv, ioc, cache):
    h = zirv.checkForHandle(ioc.pv("TEXT"))
    assert zirv.getWFAsString(h) == "long text"
    assert zirv.getWFAsString(h, cache) == "long text" == zirv.getWFAsString(h, cache=cache)
    assert zirv.getWFAsStringCache(ioc.pv("TEXT")) == "long text"


def test_waveform_bytes_become_latin1(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("WF:CHAR"))
    original = zirv.getList(h)
    try:
        assert zirv.set(h, [0x41, 0xE9, 0xFF, 0, 0x42]) == 1
        assert zirv.getWFAsString(h) == "A\u00e9\u00ff"
    finally:
        zirv.set(h, original)
    assert zirv.getWFAsString(h) == "".join(map(chr, range(1, 11)))


def test_waveform_text_failure(zirv, bad_call, zirv_error):
    zirv.openNoWait()
    h = zirv.open(NOT_SERVED + ":WF")
    zirv.openNowAndWait(0.05)
    assert zirv.getWFAsString(h) == ""
    e = zirv_error(zirv, zirv.getWFAsString, h)
    assert (e.source, e.handle, e.name) == ("getWFAsString", h, NOT_SERVED + ":WF")
    assert e.error_code != 1


def test_channel_data_store(zirv, ioc):
    info, pvd, pvc = zirv.getChannelDataStore(ioc.pv("DBL"))
    assert isinstance(info, PyZirv.channelInfo) and info.dataType == 6
    assert isinstance(pvd, PyZirv.pvdata) and isinstance(pvc, PyZirv.pvctrl)


def test_channel_data_store_of_handle_zero(zirv, bad_call):
    bad_call(Exception, "EXCEPTION RAISED in PyZirv def getChannelDataStore", zirv.getChannelDataStore, 0)


def test_channel_info_of_a_vanished_handle(zirv, ioc, zirv_error):
    h = zirv.checkForHandle(ioc.pv("LONG") + ".VAL")    # a channel of this test only
    # The decorator lets a valid handle through; close it meanwhile through a subclass hook.
    class Closing(PyZirv.CyZirv):
        def isValid(self, handle):
            return True
    z = Closing()
    z.close(h)
    info = z.getChannelInfo(h)          # exceptions off: the scratch record as it stood
    assert isinstance(info, PyZirv.channelInfo)
    e = zirv_error(z, z.getChannelInfo, h)
    assert (e.error_code, e.source, e.handle) == (1017, "getChannelInfo(handlePV)", h)


def test_contexts(zirv, ioc):
    h = zirv.checkForHandle(ioc.pv("DBL"))
    ctx = zirv.getContext(h)
    assert type(ctx) is int and ctx != 0 and zirv.getContext(ioc.pv("DBL")) == ctx
    assert zirv.getContext(NOT_SERVED + ":CTX") == 0 == zirv.getContext(987654321)
    assert zirv.getHandleFromPV(NOT_SERVED + ":CTX") == 0
    assert zirv.attachContext(h) == 1 == zirv.attachContext(ioc.pv("DBL"))
    assert zirv.attachContext(987654321) == 1006 == zirv.attachContext(NOT_SERVED + ":CTX")


def test_get_context_refuses_other_types(zirv):
    with pytest.raises(PyZirv.ZirvException) as e:
        zirv.getContext([1])
    assert (e.value.type, e.value.source, e.value.error_info, e.value.error_code) == ("TypeError", "getContext", M5, -1)
