// Channel and policy records: checked setters and the monitor id counter.
#include "model/records.h"

#include <cmath>
#include <cstring>
#include <iostream>

// Applies the rules for changing channel and policy records. The kind setters here for the open,
// get and request policies go through checkedSet, and the open policy's two timeouts through
// checkedTimeout, while both setPolicy methods store their arguments unchecked. MonitorPolicy
// derives dbrDataType from dataType and zirvDbrType in both of its setters, so they may be called
// in either order. This counter is constant-initialised, so a MonitorPolicy built during another
// file's static initialisation still gets a proper id.
std::atomic<unsigned int> MonitorPolicy::idNext{0};

namespace {

// Stores `k` in `field` when it lies in 0..maxKind (compared unsigned, so a negative value
// is refused too); otherwise prints "<k><what>" and keeps the field.
template <typename Kind>
void checkedSet(Kind& field, Kind k, unsigned int maxKind, const char* what) {
    if (static_cast<unsigned int>(k) <= maxKind) {
        field = k;
        return;
    }
    std::cout << static_cast<int>(k) << what << std::endl;
}

const char* const kInvalidWhenToFlush = " is an INVALID ChannelWhenToFlushSendBufferPolicyKind";

// The open policy's timeout rule for `field`, with `prefix` starting every message.
double checkedTimeout(double& field, double t, const char* prefix) {
    // NaN needs its own test: it compares false with everything and would otherwise reach the last
    // branch and be stored.
    if (t < 0 || std::isnan(t)) {
        std::cout << prefix << " " << t << " seconds is an illegal value!" << std::endl;
    } else if (t == 0) {
        field = 0.001;
        std::cout << prefix << "  " << " A value of zero would block the ioc for ever! " << std::endl
                  << prefix << "  " << " Setting timeout to " << field << std::endl;
    } else {
        field = t;
    }
    // After a refusal this is the old value, so a caller learns the outcome by comparing it with
    // what was passed.
    return field;
}

// DBR type of value type `dataType` in request class `k`; -1 for a type outside 0..6.
chtype dbrTypeOf(chtype dataType, ZIRVNUM::DBR_TYPE k) {
    // The range check comes first so that the switch converts only the seven plain value types;
    // DBF_DOUBLE (6) gives 6 as primitive, 20 as time and 34 as control.
    if (dataType < DBF_STRING || dataType > DBF_DOUBLE) return -1;
    switch (k) {
    case ZIRVNUM::DBR_PRIMITIVE: return dbf_type_to_DBR(dataType);
    case ZIRVNUM::DBR_STS: return dbf_type_to_DBR_STS(dataType);
    case ZIRVNUM::DBR_GR: return dbf_type_to_DBR_GR(dataType);
    case ZIRVNUM::DBR_CTRL: return dbf_type_to_DBR_CTRL(dataType);
    default: return dbf_type_to_DBR_TIME(dataType);
    }
}

}  // namespace

// ---------------------------------------------------------------- ChannelRegalia

std::string ChannelRegalia::getZirvConnectionStateAsString() const {
    // Built on the first call and then shared by all records; C++ makes that initialisation
    // thread-safe.
    static const ZIRVStatusCode codes;
    return codes.message(zirvConnectionState);
}

std::string ChannelRegalia::getConnectionStateAsString() const {
    switch (connectionState) {
    case CA_OP_CONN_UP: return "CA_OP_CONN_UP";
    case CA_OP_CONN_DOWN: return "CA_OP_CONN_DOWN";
    default: return "CA_OP_CONN is UNKNOWN: THIS SHOULD NEVER APPEAR!";
    }
}

void ChannelRegalia::setClassName(const char* c) {
    // strnlen reads at most 39 bytes, so a full 40-byte field without a terminator is not overrun;
    // null gives the empty text.
    className.assign(c ? c : "", c ? strnlen(c, sizeof(dbr_class_name_t) - 1) : 0);
}

// ---------------------------------------------------------------- ChannelRequestStatus

void ChannelRequestStatus::setCallbackStatus(int s) {
    callbackStatus = s;
    messageStatus = s;
    messageKind = ZIRVNUM::FROM_CALLBACK;
}

void ChannelRequestStatus::setCallbackKind(bool initiated, bool triggered) {
    hasCallbackInitiated = initiated;
    hasCallbackTriggered = triggered;
    // Triggered outranks initiated, so (false, true) still gives COMPLETE.
    callbackProgressKind = triggered ? ZIRVNUM::COMPLETE : initiated ? ZIRVNUM::PENDING : ZIRVNUM::NOT_INITIATED;
}

// ---------------------------------------------------------------- ChannelOpenPolicy

void ChannelOpenPolicy::setPolicy(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                                  ZIRVNUM::ChannelFlushSendBufferPolicyKind flush, double t) {
    // A timeout of 0 or less is kept as given here, unlike in setTimeout; flushSendBufferNow
    // replaces it when it flushes.
    whenKind = when;
    flushKind = flush;
    timeout = t;
}

void ChannelOpenPolicy::setWhenToFlushSendBuffer(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind k) {
    checkedSet(whenKind, k, ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT, kInvalidWhenToFlush);
}

double ChannelOpenPolicy::setTimeout(double t) { return checkedTimeout(timeout, t, "CHANNELOPENPOLICY:setTimeout"); }

double ChannelOpenPolicy::setDefaultTimeout(double t) {
    return checkedTimeout(defaultTimeout, t, "CHANNELOPENPOLICY:setDefaultTimeout");
}

void ChannelOpenPolicy::flushSendBufferNow() {
    // NaN also fails this comparison and becomes 1e-12.
    const double t = timeout > 0 ? timeout : 1e-12;  // libca waits forever on 0
    switch (flushKind) {
    // Only sends the buffer, without waiting; ca_pend_io also waits for outstanding gets, and can
    // return before the timeout once they complete.
    case ZIRVNUM::WITH_FLUSH_IO: ca_flush_io(); break;
    case ZIRVNUM::WITH_PEND_IO: ca_pend_io(t); break;
    case ZIRVNUM::WITH_POLL: ca_pend_event(1e-12); break;
    // Also takes any unlisted kind, since setFlushSendBufferKind does not check; ca_pend_event
    // processes events for the whole timeout.
    default: ca_pend_event(t); break;
    }
    // A deferred flush choice lasts for one flush and must be set again; flushKind and timeout
    // stay.
    whenKind = ZIRVNUM::FLUSH_AUTOMATIC;
}

// ---------------------------------------------------------------- other policies

void ChannelGetCacheWaitPolicy::setWaitKind(ZIRVNUM::ChannelGetCacheWaitPolicyKind k) {
    checkedSet(getCacheWaitKind, k, ZIRVNUM::GET_CACHE_WAIT, " is an INVALID ChannelGetCacheWaitKind");
}

void ChannelGetActionWhenMonitorPolicy::setActionKind(ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind k) {
    checkedSet(getActionWhenMonitorKind, k, ZIRVNUM::GET_FROM_IOC, " is an INVALID ChannelGetActionWhenMonitorKind");
}

void ChannelTimeoutPolicy::setTimeout(double t) {
    // Without this return, both comparisons below would be false for NaN and it would be stored.
    // Otherwise 0 becomes 0.0001 and 60 becomes 20.
    if (std::isnan(t)) return;
    timeout = t < 0.0001 ? 0.0001 : std::min(t, 20.0);
}

void ChannelRequestPolicy::setPolicy(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                                     ZIRVNUM::ChannelWaitForResponsePolicyKind wait,
                                     ZIRVNUM::ChannelRequestPolicyKind method) {
    whenKind = when;
    waitKind = wait;
    methodKind = method;
}

void ChannelRequestPolicy::setWhenToFlushSendBuffer(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind k) {
    checkedSet(whenKind, k, ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT, kInvalidWhenToFlush);
}

void ChannelRequestPolicy::setWaitKind(ZIRVNUM::ChannelWaitForResponsePolicyKind k) {
    checkedSet(waitKind, k, ZIRVNUM::NON_BLOCKING, " is an INVALID ChannelWaitForResponsePolicyKind");
}

// Leaves the handler as it is, so a user-supplied kind chosen here needs setHandler as well; the
// two setPyHandler methods set both together.
void ChannelRequestPolicy::setMethodKind(ZIRVNUM::ChannelRequestPolicyKind k) {
    checkedSet(methodKind, k, ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED, " is an INVALID ChannelRequestPolicyKind");
}

void ChannelRequestPolicy::setPyHandlerGet() {
    handler = &CALLBACK_ZIRV::PyHandlerGet;
    methodKind = ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED;
}

void ChannelRequestPolicy::setPyHandlerPut() {
    handler = &CALLBACK_ZIRV::PyHandlerPut;
    methodKind = ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED;
}

// ---------------------------------------------------------------- MonitorPolicy

void MonitorPolicy::setDataType(chtype dt) {
    if (dt > DBR_CTRL_DOUBLE) {
        std::cout << "monitorPolicy FUNNY! " << dt << " is an INVALID DATATYPE! " << std::endl;
        return;
    }
    // Only the value type of dt survives, not its request class: 34 (DBR_CTRL_DOUBLE) gives 6, and
    // with the default DBR_TIME class dbrDataType becomes 20.
    dataType = dt % 7;  // a DBR type number 0..34 gives its DBF value type
    dbrDataType = dbrTypeOf(dataType, zirvDbrType);
}

void MonitorPolicy::setZirvDbrType(ZIRVNUM::DBR_TYPE k) {
    if (static_cast<unsigned int>(k) > ZIRVNUM::DBR_PUT) {
        std::cout << "monitorPolicy FUNNY! " << static_cast<int>(k) << " is an INVALID ZIRVNUM::DBR_TYPE! " << std::endl;
        return;
    }
    zirvDbrType = k;
    // Recomputed from the stored value type: with dataType 6, a change to DBR_CTRL moves it from
    // 20 to 34.
    dbrDataType = dbrTypeOf(dataType, zirvDbrType);
}
