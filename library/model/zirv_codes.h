// Numbers the whole library speaks in: status codes, data-type codes, alarm values,
// the 40-byte value cell, time-stamp records and the ZIRVNUM policy kinds.
// Header only; no state, safe from any thread.
#pragma once

#include <cstdint>

#include <caerr.h>
#include <db_access.h>
#include <epicsTime.h>

// ---------------------------------------------------------------- status codes
// Codes 1..599 are Channel Access's own (ECA_... from caerr.h); 1 is success.
enum ZIRV_NORMAL_STATE : int { IZIRV_NORMAL = ECA_NORMAL };

enum ZIRV_CS_STATE : int {  // channel connection states
    IZIRV_CS_NEVER_CONN = 600,
    IZIRV_CS_PREV_CONN = 601,
    IZIRV_CS_CONN = 602,
    IZIRV_CS_CLOSED = 603,
    IZIRV_CS_DISCONN = 604,
    IZIRV_CS_UNKNOWN = 605
};

enum ZIRV_CFT_STATE : int {
    IZIRV_TYPENOTCONN = 700,
    IZIRV_RULE_FALSE = 701,
    IZIRV_BADCOUNT = 702,
    IZIRV_CALLBACK_NOT_YET_INVOKED = 703,
    IZIRV_WAITING_FOR_PREV_CALLBACK = 704,
    IZIRV_CACHE_EMPTY = 705,
    IZIRV_CHANNEL_BLOCKING_POLICY_CONFLICT = 706,
    IZIRV_MONITOR_DELAYED_AS_CONN_DOWN = 707,
    IZIRV_HAS_MONITOR_GET_DONE_FROM_CACHE = 708,
    IZIRV_SET_AND_GET_MISMATCH = 709
};

enum ZIRV_CC_STATE : int {  // channel-access operations
    IZIRV_CA_OP_GET = 800,
    IZIRV_CA_OP_PUT = 801,
    IZIRV_CA_OP_CREATE_CHANNEL = 802,
    IZIRV_CA_OP_ADD_EVENT = 803,
    IZIRV_CA_OP_CLEAR_EVENT = 804,
    IZIRV_CA_OP_OTHER = 805,
    IZIRV_CA_OP_CONN_UP = 806,
    IZIRV_CA_OP_CONN_DOWN = 807
};

enum ZIRV_DAQ_STATE : int { IZIRV_DAQ_RUN = 900, IZIRV_DAQ_PAUSED = 901, IZIRV_DAQ_STOPPED = 902 };

enum ZIRV_ERROR_STATE : int {
    EZIRV_NODATA = 1000,
    EZIRV_INVALID_TYPE = 1001,
    EZIRV_BADCOUNT = 1002,
    EZIRV_BADSTR = 1003,
    EZIRV_BADTYPE = 1004,
    EZIRV_NO_CONVERT = 1005,
    EZIRV_NULLCONTEXT = 1006,
    EZIRV_NULLCHID = 1007,
    EZIRV_NULLEVID = 1008,
    EZIRV_UNKNOWN_COLLECTION = 1009,
    EZIRV_EMPTY_COLLECTION = 1010,
    EZIRV_COLLECTION_PREV_DEF = 1011,
    EZIRV_COLLECTION_INVALID_MEMBER = 1012,
    EZIRV_RULE_FALSE = 1013,
    EZIRV_UNKNOWN_GROUP = 1014,
    EZIRV_EMPTY_GROUP = 1015,
    EZIRV_GROUP_PREV_DEF = 1016,
    EZIRV_INVALID_HANDLE = 1017,
    EZIRV_INVALID_GROUP_HANDLE = 1018,
    EZIRV_NORDACCESS = 1019,
    EZIRV_NOWTACCESS = 1020,
    EZIRV_TIMEOUT = 1021,
    EZIRV_CANNOT_OPEN_FILE = 1022,
    EZIRV_INVALID_SWITCH_CASE = 1023,
    EZIRV_PVALIAS_PREV_DEF = 1024,
    EZIRV_PVALIAS_INVALID = 1025,
    EZIRV_PVNAME_PREV_DEF_AS_PVALIAS = 1026,
    EZIRV_DEVICE_ATTRIB_NOT_FOUND = 1027,
    EZIRV_HASH_UNIQUEID_EXISTS = 1028,
    EZIRV_WRONG_CA_CONTEXT = 1029,
    EZIRV_INVALID_ZIRVNUM_POLICY_TYPE = 1030,
    EZIRV_MAX_MONITORS_PER_CHAN_EXCEEDED = 1031,
    EZIRV_INVALID_ENUM_INDEX = 1032,
    EZIRV_PVGROUP_GROUPHANDLE_MISMATCH = 1033,
    EZIRV_TIMEOUT_SET_AND_MATCH = 1034,
    EZIRV_HANDLE_MISMATCH_SET_AND_MATCH = 1035,
    EZIRV_INCONSISTENT_CONTAINER_CORRECTED = 1036
};

enum ZIRV_FILE_ERROR : int { EZIRV_LOAD_COLLECTION = 1100, EZIRV_LOAD_GROUP = 1101 };

enum ZIRV_SERVICE_ERROR : int { EZIRV_BPM_DATA_IS_INVALID = 1200 };

enum ZIRV_BITSHUFFLE_ERROR : int {
    EZIRV_BITSHUFF_DECOMPRESS = 1300,
    EZIRV_BITSHUFF_ALLOCMEM = 1301,
    EZIRV_BITSHUFF_REALLOCMEM = 1302,
    EZIRV_BITSHUFF_BADCOUNT = 1303
};

enum ZIRV_KTLINK_ERROR : int {  // beam-synchronous stream
    EZIRV_KTLINK_MULTIPART_MESS_NODATA = 1500,
    EZIRV_KTLINK_PARSEFAIL_MAINHEADER = 1501,
    EZIRV_KTLINK_PARSEFAIL_DATAHEADER = 1502,
    EZIRV_KTLINK_ZMQSTREAM_NULL = 1503
};

enum ZIRV_ERRNO_ERROR : int {  // 5000 + errno
    ERRNO_EINTR = 5004,
    ERRNO_EAGAIN = 5011,
    ERRNO_EFAULT = 5014,
    ERRNO_EINVAL = 5022,
    ERRNO_ENOTSOCK = 5088,
    ERRNO_EPROTONOSUPPORT = 5093
};

// ---------------------------------------------------------------- alarm values
// Same numbers as EPICS's epicsAlarmCondition / epicsAlarmSeverity (alarm.h),
// under the names the library's users know.
enum EPICS_GLOBAL_ALARM_CONDITION : int {
    STAT_NO_ALARM = 0, STAT_READ, STAT_WRITE, STAT_HIHI, STAT_HIGH, STAT_LOLO, STAT_LOW,
    STAT_STATE, STAT_COS, STAT_COMM, STAT_TIMEOUT, STAT_HWLIMIT, STAT_CALC, STAT_SCAN,
    STAT_LINK, STAT_SOFT, STAT_BAD_SUB, STAT_UDF, STAT_DISABLE, STAT_SIMM,
    STAT_READ_ACCESS, STAT_WRITE_ACCESS
};

enum EPICS_GLOBAL_ALARM_SEVERITY : int { SEV_NO_ALARM = 0, SEV_MINOR, SEV_MAJOR, SEV_INVALID };

// ---------------------------------------------------------------- data types
// 0..6 are the DBF value types in EPICS's order.
enum ZIRV_DATATYPE : int {
    ZIRV_TYPENOTCONN = -1,
    ZIRV_STRING = 0,
    ZIRV_SHORT = 1,
    ZIRV_INT = 1,
    ZIRV_FLOAT = 2,
    ZIRV_ENUM = 3,
    ZIRV_USHORT = 3,
    ZIRV_CHAR = 4,
    ZIRV_LONG = 5,
    ZIRV_DOUBLE = 6,
    ZIRV_NO_ACCESS = 7,
    ZIRV_INVALID_DATATYPE = 8,
    ZIRV_NOT_REQUESTED = 100,
    ZIRV_NOT_SHOWN = 101
};

// One element of any data type; `str` holds at most 39 characters and a terminating zero.
union ZIRV_DATATYPE_UNION {
    dbr_string_t str;
    dbr_short_t s;
    dbr_float_t f;
    dbr_enum_t us;
    dbr_char_t ch;
    dbr_long_t l;
    dbr_double_t d;
};
static_assert(sizeof(ZIRV_DATATYPE_UNION) == MAX_STRING_SIZE, "a value cell is 40 bytes");

// Size of the name fields of a holder (PV name, alias, device, attribute), terminator included.
constexpr unsigned int ZIRV_PVNAME_SIZE = 60;
// Size of a group name, terminator included.
constexpr unsigned int ZIRV_GROUPNAME_SIZE = 1024;

// ---------------------------------------------------------------- time stamps
// An EPICS time stamp as two plain numbers (seconds since 1990-01-01 UTC, nanoseconds).
struct etsNorm {
    uint32_t secPastEpoch = 0;
    uint32_t nsec = 0;
};

// A time stamp broken down in local time: full year, month 1..12, ...
struct etsDate {
    int year = 0;
    int mon = 0;
    int day = 0;
    int hour = 0;
    int min = 0;
    int sec = 0;
    unsigned long nsec = 0;
    int wday = 0;
    int yday = 0;
    int isdst = 0;
};

// ---------------------------------------------------------------- policy kinds
// Every kind has a fixed int underlying type, so any int a caller passes is a valid
// object of the type and the checked setters can refuse it cleanly.
namespace ZIRVNUM {

enum DBR_TYPE : int {  // DBR class of a request
    DBR_PRIMITIVE = 0, DBR_PLAIN = 0, DBR_STS = 1, DBR_TIME = 2, DBR_GR = 3, DBR_CTRL = 4,
    DBR_PUT = 5, DBR_STSACK = 6, DBR_CLASS = 7, DBR_NONE = 8
};

enum ChannelFlushSendBufferPolicyKind : int {
    WITH_FLUSH_IO = 0, WITH_PEND_IO = 1, WITH_PEND_EVENT = 2, WITH_POLL = 3
};

enum ChannelWhenToFlushSendBufferPolicyKind : int {
    FLUSH_AUTOMATIC = 0, FLUSH_NOW = 0, FLUSH_AFTER_EACH_CHANNEL_CREATION = 0,
    FLUSH_AFTER_EACH_CHANNEL_SUBSCRIPTION = 0, FLUSH_AFTER_EACH_MESSAGE = 0,
    FLUSH_AFTER_EACH_GROUP_CREATION = 0, FLUSH_DESIGNATED_TO_CLIENT = 1
};

enum ChannelGetCacheWaitPolicyKind : int {
    GET_CACHE_NO_CHECK = 0, GET_CACHE_NO_WAIT = 1, GET_CACHE_NOW = 1, GET_CACHE_WAIT = 2
};

enum ChannelGetActionWhenMonitorPolicyKind : int { GET_FROM_CACHE = 0, GET_FROM_IOC = 1 };

enum ChannelRequestPolicyKind : int {
    WITHOUT_CALLBACK = 0, WITH_CALLBACK_DEFAULT = 1, WITH_CALLBACK_USER_SUPPLIED = 2
};

enum ChannelRequestDataTypePolicyKind : int { NATIVE_DATATYPE = 0, LOWEST_DATATYPE = 1 };

enum ChannelWaitForResponsePolicyKind : int { BLOCKING = 0, WAIT = 0, NON_BLOCKING = 1, NO_WAIT = 1 };

enum StatusMessageKind : int {
    NO_MESSAGE = 0, PRE_REQUEST = 1, FROM_REQUEST = 2, FROM_PEND = 3, FROM_CALLBACK = 4, FROM_MESSAGE = 5
};

enum CallbackProgressKind : int { NOT_INITIATED = 0, PENDING = 1, COMPLETE = 2 };

}  // namespace ZIRVNUM
