"""CyZi: every constant by name and value, in declared order; read-only; not picklable."""
import copy
import pickle

import pytest

import PyZirv

DBR_PLAIN = ["STRING", "SHORT", "INT", "FLOAT", "ENUM", "CHAR", "LONG", "DOUBLE"]
DBR_CODE = {"STRING": 0, "SHORT": 1, "INT": 1, "FLOAT": 2, "ENUM": 3, "CHAR": 4, "LONG": 5, "DOUBLE": 6}

CONSTANTS = (
    [("CY_DBE_VALUE", 1), ("CY_DBE_LOG", 2), ("CY_DBE_ARCHIVE", 2), ("CY_DBE_ALARM", 4), ("CY_DBE_PROPERTY", 8)]
    + [("CY_DBR_PRIMITIVE", 0), ("CY_DBR_PLAIN", 0), ("CY_DBR_STS", 1), ("CY_DBR_TIME", 2), ("CY_DBR_GR", 3),
       ("CY_DBR_CTRL", 4), ("CY_DBR_PUT", 5), ("CY_DBR_STSACK", 6), ("CY_DBR_CLASS", 7), ("CY_DBR_NONE", 8)]
    + [(f"CY_DBR_{cls}{t}", base + DBR_CODE[t])
       for cls, base in [("", 0), ("STS_", 7), ("TIME_", 14), ("GR_", 21), ("CTRL_", 28)] for t in DBR_PLAIN]
    + [("CY_ECA_NORMAL", 1), ("CY_ECA_ALLOCMEM", 48), ("CY_ECA_TOLARGE", 72), ("CY_ECA_TIMEOUT", 80),
       ("CY_ECA_BADTYPE", 114), ("CY_ECA_INTERNAL", 142), ("CY_ECA_GETFAIL", 152), ("CY_ECA_PUTFAIL", 160),
       ("CY_ECA_BADCOUNT", 176), ("CY_ECA_BADSTR", 186), ("CY_ECA_DISCONN", 192), ("CY_ECA_DBLCHNL", 200),
       ("CY_ECA_EVDISALLOW", 210), ("CY_ECA_BADMONID", 242), ("CY_ECA_BADMASK", 330), ("CY_ECA_IODONE", 339),
       ("CY_ECA_IOINPROGRESS", 347), ("CY_ECA_BADSYNCGRP", 354), ("CY_ECA_PUTCBINPROG", 362),
       ("CY_ECA_NORDACCESS", 368), ("CY_ECA_NOWTACCESS", 376), ("CY_ECA_ANACHRONISM", 386),
       ("CY_ECA_NOSEARCHADDR", 392), ("CY_ECA_NOCONVERT", 400), ("CY_ECA_BADCHID", 410),
       ("CY_ECA_BADFUNCPTR", 418), ("CY_ECA_ISATTACHED", 424), ("CY_ECA_UNAVAILINSERV", 432),
       ("CY_ECA_CHANDESTROY", 440), ("CY_ECA_BADPRIORITY", 450), ("CY_ECA_NOTTHREADED", 458),
       ("CY_ECA_16KARRAYCLIENT", 464), ("CY_ECA_CONNSEQTMO", 472), ("CY_ECA_UNRESPTMO", 480)]
    + list(zip(["IZIRV_CS_NEVER_CONN", "IZIRV_CS_PREV_CONN", "IZIRV_CS_CONN", "IZIRV_CS_CLOSED",
                "IZIRV_CS_DISCONN", "IZIRV_CS_UNKNOWN"], range(600, 606)))
    + list(zip(["IZIRV_TYPENOTCONN", "IZIRV_RULE_FALSE", "IZIRV_BADCOUNT", "IZIRV_CALLBACK_NOT_YET_INVOKED",
                "IZIRV_WAITING_FOR_PREV_CALLBACK", "IZIRV_CACHE_EMPTY", "IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT",
                "IZIRV_MONITOR_DELAYED_AS_CONN_DOWN", "IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE",
                "IZIRV_SET_AND_GET_MISMATCH"], range(700, 710)))
    + list(zip(["IZIRV_CA_OP_GET", "IZIRV_CA_OP_PUT", "IZIRV_CA_OP_CREATE_CHANNEL", "IZIRV_CA_OP_ADD_EVENT",
                "IZIRV_CA_OP_CLEAR_EVENT", "IZIRV_CA_OP_OTHER"], range(800, 806)))
    + [("IZIRV_CA_OP_CONN_DOWN", 807), ("IZIRV_CA_OP_CONN_UP", 806),
       ("IZIRV_DAQ_RUN", 900), ("IZIRV_DAQ_PAUSED", 901), ("IZIRV_DAQ_STOPPED", 902),
       ("EZIRV_LOAD_COLLECTION", 1100), ("EZIRV_LOAD_GROUP", 1101), ("IZIRV_NORMAL", 1), ("IZIRV_SUCCESS", 1)]
    + list(zip(["EZIRV_NODATA", "EZIRV_INVALID_TYPE", "EZIRV_BADCOUNT", "EZIRV_BADSTR", "EZIRV_BADTYPE",
                "EZIRV_NO_CONVERT", "EZIRV_NULLCONTEXT", "EZIRV_NULLCHID", "EZIRV_NULLEVID",
                "EZIRV_UNKNOWN_COLLECTION", "EZIRV_EMPTY_COLLECTION", "EZIRV_COLLECTION_PREV_DEF",
                "EZIRV_COLLECTION_INVALID_MEMBER", "EZIRV_RULE_FALSE", "EZIRV_UNKNOWN_GROUP", "EZIRV_EMPTY_GROUP",
                "EZIRV_GROUP_PREV_DEF", "EZIRV_INVALID_HANDLE", "EZIRV_INVALID_GROUP_HANDLE", "EZIRV_NORDACCESS",
                "EZIRV_NOWTACCESS", "EZIRV_TIMEOUT", "EZIRV_CANNOT_OPEN_FILE", "EZIRV_INVALID_SWITCH_CASE",
                "EZIRV_PVALIAS_PREV_DEF", "EZIRV_PVALIAS_INVALID", "EZIRV_PVNAME_PREV_DEF_AS_PVALIAS",
                "EZIRV_DEVICE_ATTRIB_NOT_FOUND", "EZIRV_HASH_UNIQUEID_EXISTS", "EZIRV_WRONG_CA_CONTEXT",
                "EZIRV_INVALID_ZIRVNUM_POLICY_TYPE", "EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED",
                "EZIRV_INVALID_ENUM_INDEX", "EZIRV_PVGROUP_GROUPHANDLE_MISMATCH", "EZIRV_TIMEOUT_SET_AND_MATCH",
                "EZIRV_HANDLE_MISMATCH_SET_AND_MATCH", "EZIRV_INCONSISTENT_CONTAINER_CORRECTED"],
               range(1000, 1037)))
    + [("EZIRV_BPM_DATA_IS_INVALID", 1200)]
    + list(zip(["EZIRV_BITSHUFF_DECOMPRESS", "EZIRV_BITSHUFF_ALLOCMEM", "EZIRV_BITSHUFF_REALLOCMEM",
                "EZIRV_BITSHUFF_BADCOUNT"], range(1300, 1304)))
    + list(zip(["EZIRV_KTLINK_MULTIPART_MESS_NODATA", "EZIRV_KTLINK_PARSEFAIL_MAINHEADER",
                "EZIRV_KTLINK_PARSEFAIL_DATAHEADER", "EZIRV_KTLINK_ZMQSTREAM_NULL"], range(1500, 1504)))
    + [("ERRNO_EINTR", 5004), ("ERRNO_EAGAIN", 5011), ("ERRNO_EFAULT", 5014), ("ERRNO_EINVAL", 5022),
       ("ERRNO_ENOTSOCK", 5088), ("ERRNO_EPROTONOSUPPORT", 5093)]
    + [("SEV_NO_ALARM", 0), ("SEV_MINOR", 1), ("SEV_MAJOR", 2), ("SEV_INVALID", 3)]
    + list(zip(["STAT_NO_ALARM", "STAT_READ", "STAT_WRITE", "STAT_HIHI", "STAT_HIGH", "STAT_LOLO", "STAT_LOW",
                "STAT_STATE", "STAT_COS", "STAT_COMM", "STAT_TIMEOUT", "STAT_HWLIMIT", "STAT_CALC", "STAT_SCAN",
                "STAT_LINK", "STAT_SOFT", "STAT_BAD_SUB", "STAT_UDF", "STAT_DISABLE", "STAT_SIMM",
                "STAT_READ_ACCESS", "STAT_WRITE_ACCESS"], range(22)))
    + [("WITHOUT_CALLBACK", 0), ("WITH_CALLBACK_DEFAULT", 1), ("WITH_CALLBACK_USER_SUPPLIED", 2),
       ("WITH_FLUSH_IO", 0), ("WITH_PEND_IO", 1), ("WITH_PEND_EVENT", 2), ("WITH_POLL", 3),
       ("FLUSH_AUTOMATIC", 0), ("FLUSH_NOW", 0), ("FLUSH_AFTER_EACH_CHANNEL_CREATION", 0),
       ("FLUSH_AFTER_EACH_CHANNEL_SUBSCRIPTION", 0), ("FLUSH_AFTER_EACH_MESSAGE", 0),
       ("FLUSH_AFTER_EACH_GROUP_CREATION", 0), ("FLUSH_DESIGNATED_TO_CLIENT", 1),
       ("GET_CACHE_NO_CHECK", 0), ("GET_CACHE_NO_WAIT", 1), ("GET_CACHE_NOW", 1), ("GET_CACHE_WAIT", 2),
       ("GET_FROM_CACHE", 0), ("GET_FROM_IOC", 1), ("NATIVE_DATATYPE", 0), ("LOWEST_DATATYPE", 1),
       ("BLOCKING", 0), ("WAIT", 0), ("NON_BLOCKING", 1), ("NO_WAIT", 1),
       ("NO_MESSAGE", 0), ("PRE_REQUEST", 1), ("FROM_REQUEST", 2), ("FROM_PEND", 3), ("FROM_CALLBACK", 4),
       ("FROM_MESSAGE", 5), ("NOT_INITIATED", 0), ("PENDING", 1), ("COMPLETE", 2)]
    + [("DEFAULT_TIMEOUT_PEND_EVENT", 0.4), ("DEFAULT_TIMEOUT_PEND_IO", 0.4),
       ("INVALID_ENUM_RETURN_STRING", "invalid_enum_value"), ("INVALID_ENUM_RETURN_VALUE", -1),
       ("KTLINK_ZEROMQ_HIGH_WATER_MARK", 1), ("KTLINK_ZEROMQ_TIMEOUT_MS", 2000)]
)


@pytest.fixture(scope="module")
def cyzi():
    return PyZirv.CyZi()


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constant_value(cyzi, name, value):
    got = getattr(cyzi, name)
    assert got == value and type(got) is type(value)


def test_properties_in_declared_order():
    props = [k for k, v in vars(PyZirv.CyZi).items() if type(v).__name__ == "getset_descriptor"]
    assert props == [name for name, _ in CONSTANTS]
    assert len(props) == 239


@pytest.mark.parametrize("action", [
    lambda c: setattr(c, "IZIRV_NORMAL", 2),
    lambda c: delattr(c, "CY_DBR_DOUBLE"),
    lambda c: setattr(c, "INVALID_ENUM_RETURN_STRING", "x"),
])
def test_constants_are_read_only(cyzi, action):
    with pytest.raises(AttributeError):
        action(cyzi)
    assert cyzi.IZIRV_NORMAL == 1 and cyzi.CY_DBR_DOUBLE == 6


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy,
                                    lambda c: c.__reduce__(), lambda c: c.__setstate__({})])
def test_pickling_and_copying_refused(cyzi, action):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        action(cyzi)


def test_arguments_ignored_instances_independent_and_subclassable():
    a, b = PyZirv.CyZi(1, "x", key=2), PyZirv.CyZi()
    assert a is not b
    assert all(getattr(a, n) == getattr(b, n) for n, _ in CONSTANTS)

    class Mine(PyZirv.CyZi):
        extra = 5

    m = Mine()
    assert m.CY_ECA_TIMEOUT == 80 and m.extra == 5
    assert PyZirv.CyZi.__doc__ is None
