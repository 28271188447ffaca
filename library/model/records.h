// Channel records and policy records: plain values, copied freely, no locks.
// Checked setters refuse an out-of-range kind or timeout with a line on standard output
// and keep the previous value; they never fail otherwise.
//
// The event handlers whose addresses the policies carry (MonitorPolicy::callbackHandlerMonitor,
// ...PyCallbackHandlerMonitor, ...PyCallbackHandlerMonitorData, ChannelCreatePolicy::callbackHandlerCreate,
// CALLBACK_ZIRV::PyHandlerGet/PyHandlerPut) are declared here and defined by the channel-access
// layer (library/channel); libca calls them on its own threads.
#pragma once

#include <atomic>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cadef.h>

#include "model/holders.h"
#include "model/interned_text.h"
#include "model/status_table.h"
#include "model/zirv_codes.h"

// Completion handlers for gets and puts whose callable the module supplies.
namespace CALLBACK_ZIRV {
void PyHandlerGet(struct event_handler_args args);
void PyHandlerPut(struct event_handler_args args);
}  // namespace CALLBACK_ZIRV

// A channel's connection facts.
class ChannelRegalia {
public:
    // What every request checks first, together in one cache line.
    bool connectFlag = false;
    unsigned short accessRead = 0;
    unsigned short accessWrite = 0;
    unsigned int nelem = 1;
    chtype dataType = -1;  // native DBF type, -1 while not connected
    int connectionState = CA_OP_CONN_DOWN;
    int zirvConnectionState = IZIRV_CS_NEVER_CONN;
    chid channelID = nullptr;
    // The server's host name and the record type name (at most 39 characters), each kept once
    // per process for all the channels that share it: they stay valid after the channel is gone.
    InternedText hostName;
    InternedText className;

    std::string getHostNameAsString() const { return hostName; }
    std::string getClassNameAsString() const { return className; }
    std::string getConnectionStateAsString() const;
    std::string getZirvConnectionStateAsString() const;

    chid getChannelID() const { return channelID; }
    bool getConnectFlag() const { return connectFlag; }
    unsigned int getNelem() const { return nelem; }
    chtype getDataType() const { return dataType; }
    unsigned short getAccessRead() const { return accessRead; }
    unsigned short getAccessWrite() const { return accessWrite; }
    int getConnectionState() const { return connectionState; }
    int getZirvConnectionState() const { return zirvConnectionState; }

    void setChannelID(chid c) { channelID = c; }
    void setConnectFlag(bool b) { connectFlag = b; }
    void setHostName(const char* h) { hostName = h ? h : ""; }
    void setNelem(unsigned int n) { nelem = n; }
    void setDataType(chtype t) { dataType = t; }
    void setAccessRead(unsigned short a) { accessRead = a; }
    void setAccessWrite(unsigned short a) { accessWrite = a; }
    void setClassName(const char* c);  // cut at 39 characters
    void setConnectionState(int s) { connectionState = s; }
    void setZirvConnectionState(int s) { zirvConnectionState = s; }
};

// Device and attribute parts of a PV name and the separator between them.
class ChannelDeviceAttribute {
public:
    std::string pv, device, attribute, deliminator;
};

// Everything known about a channel.
class ChannelDataStore {
public:
    std::string description;
    ChannelRegalia info;
    PVDataHolder pvd;
    PVCtrlHolder pvc;
};

// The description of one request.
class ChannelRequestMetaData {
public:
    chid channelID = nullptr;
    unsigned int nelem = 1;
    unsigned int nelemCache = 1;
    chtype dataType = ZIRV_NO_ACCESS;
    chtype dbrDataType = -1;
    ZIRVNUM::DBR_TYPE zirvDbrType = ZIRVNUM::DBR_PRIMITIVE;
    void* usrArg = nullptr;
    unsigned int byteSize = 0;
    unsigned int offset = 0;

    void setChannelID(chid c) { channelID = c; }
    void setDataType(chtype t) { dataType = t; }
    void setDbrDataType(chtype t) { dbrDataType = t; }
    void setZirvDbrType(ZIRVNUM::DBR_TYPE k) { zirvDbrType = k; }
    void setNelem(unsigned int n) { nelem = n; }
    void setNelemCache(unsigned int n) { nelemCache = n; }
    void setUsrArg(void* p) { usrArg = p; }
    void setByteSize(unsigned int b) { byteSize = b; }
    void setOffset(unsigned int o) { offset = o; }

    chid getChannelID() const { return channelID; }
    chtype getDataType() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    ZIRVNUM::DBR_TYPE getZirvDbrType() const { return zirvDbrType; }
    unsigned int getNelem() const { return nelem; }
    unsigned int getNelemCache() const { return nelemCache; }
    void* getUsrArg() const { return usrArg; }
    unsigned int getByteSize() const { return byteSize; }
    unsigned int getOffset() const { return offset; }
};

class ChannelRequestMetaDataClient : public ChannelRequestMetaData {};

// The progress of one request.
class ChannelRequestStatus {
public:
    int preRequestStatus = IZIRV_CS_NEVER_CONN;
    int requestStatus = IZIRV_CS_NEVER_CONN;
    int pendStatus = IZIRV_CS_NEVER_CONN;
    int callbackStatus = IZIRV_CS_NEVER_CONN;
    int messageStatus = IZIRV_CS_NEVER_CONN;
    ZIRVNUM::StatusMessageKind messageKind = ZIRVNUM::NO_MESSAGE;
    bool hasCallbackInitiated = false;
    bool hasCallbackTriggered = false;
    ZIRVNUM::CallbackProgressKind callbackProgressKind = ZIRVNUM::NOT_INITIATED;

    void setPreRequestStatus(int s) { preRequestStatus = s; }
    void setRequestStatus(int s) { requestStatus = s; }
    void setPendStatus(int s) { pendStatus = s; }
    void setMessageStatus(int s) { messageStatus = s; }
    void setMessageKind(ZIRVNUM::StatusMessageKind k) { messageKind = k; }
    // Sets callbackStatus and messageStatus, and messageKind FROM_CALLBACK.
    void setCallbackStatus(int s);
    // Triggered -> COMPLETE, initiated only -> PENDING, neither -> NOT_INITIATED.
    void setCallbackKind(bool initiated, bool triggered);

    int getPreRequestStatus() const { return preRequestStatus; }
    int getRequestStatus() const { return requestStatus; }
    int getPendStatus() const { return pendStatus; }
    int getCallbackStatus() const { return callbackStatus; }
    int getMessageStatus() const { return messageStatus; }
    ZIRVNUM::StatusMessageKind getMessageKind() const { return messageKind; }
    bool getHasCallbackInitiated() const { return hasCallbackInitiated; }
    bool getHasCallbackTriggered() const { return hasCallbackTriggered; }
    ZIRVNUM::CallbackProgressKind getCallbackProgressKind() const { return callbackProgressKind; }
};

// ---------------------------------------------------------------- policies

class PrintErrorPolicy {
public:
    bool invalidHandle = false;
    bool info = true;
    bool warn = true;
    bool error = true;

    void setInvalidHandle(bool b) { invalidHandle = b; }
    void setInfo(bool b) { info = b; }
    void setWarn(bool b) { warn = b; }
    void setError(bool b) { error = b; }
    bool getInvalidHandle() const { return invalidHandle; }
    bool getInfo() const { return info; }
    bool getWarn() const { return warn; }
    bool getError() const { return error; }
};

class ChannelCreatePolicy {
public:
    // Default connection handler given to ca_create_channel; defined by the channel layer,
    // called by libca on its own threads.
    static void callbackHandlerCreate(struct connection_handler_args args);

    unsigned short priority = 99;
    caCh* handler = &ChannelCreatePolicy::callbackHandlerCreate;
    bool pyCallbackFlag = false;
    void* pyConnectHandler = nullptr;

    void setPriority(unsigned short p) { priority = p; }
    void setHandler(caCh* h) { handler = h; }
    void setPyCallbackFlag(bool b) { pyCallbackFlag = b; }
    void setPyConnectHandler(void* p) { pyConnectHandler = p; }
    unsigned short getPriority() const { return priority; }
    caCh* getHandler() const { return handler; }
    bool getPyCallbackFlag() const { return pyCallbackFlag; }
    void* getPyConnectHandler() const { return pyConnectHandler; }
};

class ChannelOpenPolicy {
public:
    ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind whenKind = ZIRVNUM::FLUSH_AUTOMATIC;
    ZIRVNUM::ChannelFlushSendBufferPolicyKind flushKind = ZIRVNUM::WITH_POLL;
    double timeout = 0.4;
    double defaultTimeout = 0.4;

    void setPolicy(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                   ZIRVNUM::ChannelFlushSendBufferPolicyKind flush, double t);
    void setWhenToFlushSendBuffer(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind k);  // checked
    void setFlushSendBufferKind(ZIRVNUM::ChannelFlushSendBufferPolicyKind k) { flushKind = k; }
    // Checked: below 0 (or NaN) refused with a line; 0 becomes 0.001 s with two lines.
    // Return the value in force afterwards.
    double setTimeout(double t);
    double setDefaultTimeout(double t);
    // Flushes by flushKind (ca_flush_io, ca_pend_io(timeout), ca_pend_event(1e-12) or
    // ca_pend_event(timeout)), then whenKind returns to FLUSH_AUTOMATIC. Blocks up to
    // `timeout` (a timeout <= 0 as 1e-12 s) for the pend kinds; needs the calling thread attached
    // to the CA context. No caller in this library: the record's layout requires it.
    void flushSendBufferNow();

    ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind getWhenToFlushSendBuffer() const { return whenKind; }
    ZIRVNUM::ChannelFlushSendBufferPolicyKind getFlushSendBufferKind() const { return flushKind; }
    double getTimeout() const { return timeout; }
    double getDefaultTimeout() const { return defaultTimeout; }
};

class ChannelRequestDataTypePolicy {
public:
    ZIRVNUM::ChannelRequestDataTypePolicyKind requestKind = ZIRVNUM::NATIVE_DATATYPE;

    void setRequestKind(ZIRVNUM::ChannelRequestDataTypePolicyKind k) { requestKind = k; }
    ZIRVNUM::ChannelRequestDataTypePolicyKind getRequestKind() const { return requestKind; }
};

class ChannelGetCacheWaitPolicy {
public:
    ZIRVNUM::ChannelGetCacheWaitPolicyKind getCacheWaitKind = ZIRVNUM::GET_CACHE_NO_CHECK;

    void setWaitKind(ZIRVNUM::ChannelGetCacheWaitPolicyKind k);  // checked
    ZIRVNUM::ChannelGetCacheWaitPolicyKind getWaitKind() const { return getCacheWaitKind; }
};

class ChannelGetActionWhenMonitorPolicy {
public:
    ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind getActionWhenMonitorKind = ZIRVNUM::GET_FROM_IOC;

    void setActionKind(ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind k);  // checked
    ZIRVNUM::ChannelGetActionWhenMonitorPolicyKind getActionKind() const { return getActionWhenMonitorKind; }
    bool operator==(const ChannelGetActionWhenMonitorPolicy& o) const
    {
        return getActionWhenMonitorKind == o.getActionWhenMonitorKind;
    }
};

class ChannelTimeoutPolicy {
public:
    // The small fields first, so that the record packs into 32 bytes (two lie in every channel record).
    bool selfGoverningTimeout = true;
    unsigned short ntries = 2;
    double timeout = 0.4;
    double deltaTimeout = 2.0;
    double defaultTimeout = 0.4;

    // Clamped silently to 0.0001..20 s; NaN keeps the old value.
    void setTimeout(double t);
    void setSelfGoverningTimeout(bool b) { selfGoverningTimeout = b; }
    void setDeltaTimeout(double t) { deltaTimeout = t; }
    void setNtries(unsigned short n) { ntries = n; }
    void setDefaultTimeout(double t) { defaultTimeout = t; }
    bool getSelfGoverningTimeout() const { return selfGoverningTimeout; }
    double getTimeout() const { return timeout; }
    double getDeltaTimeout() const { return deltaTimeout; }
    unsigned short getNtries() const { return ntries; }
    double getDefaultTimeout() const { return defaultTimeout; }
};

class ChannelRequestPolicy {
public:
    ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind whenKind = ZIRVNUM::FLUSH_AUTOMATIC;
    ZIRVNUM::ChannelWaitForResponsePolicyKind waitKind = ZIRVNUM::BLOCKING;
    ZIRVNUM::ChannelRequestPolicyKind methodKind = ZIRVNUM::WITH_CALLBACK_DEFAULT;
    int callbackStatus = 1;  // before the handler: the record packs into 24 bytes (three in every channel record)
    caEventCallBackFunc* handler = nullptr;

    void setPolicy(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when,
                   ZIRVNUM::ChannelWaitForResponsePolicyKind wait, ZIRVNUM::ChannelRequestPolicyKind method);
    void setWhenToFlushSendBuffer(ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind k);  // checked
    void setWaitKind(ZIRVNUM::ChannelWaitForResponsePolicyKind k);                     // checked
    void setMethodKind(ZIRVNUM::ChannelRequestPolicyKind k);                           // checked
    void setPyHandlerGet();  // handler CALLBACK_ZIRV::PyHandlerGet, WITH_CALLBACK_USER_SUPPLIED
    void setPyHandlerPut();  // handler CALLBACK_ZIRV::PyHandlerPut, WITH_CALLBACK_USER_SUPPLIED
    void setHandler(caEventCallBackFunc* h) { handler = h; }
    void setCallbackStatus(int s) { callbackStatus = s; }

    ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind getWhenToFlushSendBuffer() const { return whenKind; }
    ZIRVNUM::ChannelWaitForResponsePolicyKind getWaitKind() const { return waitKind; }
    ZIRVNUM::ChannelRequestPolicyKind getMethodKind() const { return methodKind; }
    caEventCallBackFunc* getHandler() const { return handler; }
    int getCallbackStatus() const { return callbackStatus; }
    bool operator==(const ChannelRequestPolicy& o) const
    {
        return whenKind == o.whenKind && waitKind == o.waitKind && methodKind == o.methodKind &&
               callbackStatus == o.callbackStatus && handler == o.handler;
    }
};

// The description of one monitor subscription. Every construction takes a fresh id from
// the process-wide atomic counter idNext (safe on any thread, with or without the
// interpreter lock); copies keep their id.
class MonitorPolicy {
public:
    // Handlers given to ca_create_subscription; defined by the channel layer, called by
    // libca on its own threads.
    static void callbackHandlerMonitor(struct event_handler_args args);
    static void PyCallbackHandlerMonitor(struct event_handler_args args);
    static void PyCallbackHandlerMonitorData(struct event_handler_args args);

    static std::atomic<unsigned int> idNext;  // last id handed out; first id is 1

    chtype dataType = ZIRV_NOT_REQUESTED;
    chtype dbrDataType = ZIRV_NOT_REQUESTED;
    ZIRVNUM::DBR_TYPE zirvDbrType = ZIRVNUM::DBR_TIME;
    unsigned int nelem = 0;
    unsigned int mask = DBE_VALUE | DBE_LOG | DBE_ALARM;
    caEventCallBackFunc* handler = &MonitorPolicy::callbackHandlerMonitor;
    void* cyCallback = nullptr;
    void* userArgs = nullptr;
    evid eventID = nullptr;
    int status = 1;
    unsigned int id;
    unsigned short notifyDeltaMilliSeconds = 0;  // 0: every event is delivered
    // The last delivery of a throttled monitor (notifyDeltaMilliSeconds not 0); not kept for others.
    boost::posix_time::ptime lastUpdate{boost::posix_time::min_date_time};

    MonitorPolicy() : id(++idNext) {}

    // dt above 34 refused ("monitorPolicy FUNNY! ..."); else dataType = dt % 7 and
    // dbrDataType follows from the class zirvDbrType.
    void setDataType(chtype dt);
    // k outside 0..5 refused; else stored and dbrDataType recomputed (DBR_PUT counts as DBR_TIME).
    void setZirvDbrType(ZIRVNUM::DBR_TYPE k);
    void setMask(unsigned int m) { mask = m; }
    void setNelem(unsigned int n) { nelem = n; }
    void setNotifyDeltaMilliSeconds(unsigned short ms) { notifyDeltaMilliSeconds = ms; }
    void setUserArgs(void* p) { userArgs = p; }
    void setCyCallback(void* cb) { cyCallback = cb; }
    void setHandler(caEventCallBackFunc* h) { handler = h; }
    void setEventID(evid e) { eventID = e; }
    void setStatus(int s) { status = s; }
    void setLastUpdate(boost::posix_time::ptime t) { lastUpdate = t; }
    void setPyHandler() { handler = &MonitorPolicy::PyCallbackHandlerMonitor; }
    void setPyCyHandler(void* cb) { handler = &MonitorPolicy::PyCallbackHandlerMonitor; cyCallback = cb; }
    void setPyCyHandlerData(void* cb) { handler = &MonitorPolicy::PyCallbackHandlerMonitorData; cyCallback = cb; }

    bool maskHasDBE_VALUE() const { return (mask & DBE_VALUE) != 0; }
    bool maskHasDBE_LOG() const { return (mask & DBE_LOG) != 0; }
    bool maskHasDBE_ALARM() const { return (mask & DBE_ALARM) != 0; }
    bool maskHasDBE_PROPERTY() const { return (mask & DBE_PROPERTY) != 0; }

    chtype getDataType() const { return dataType; }
    chtype getDbrDataType() const { return dbrDataType; }
    ZIRVNUM::DBR_TYPE getZirvDbrType() const { return zirvDbrType; }
    unsigned int getNelem() const { return nelem; }
    unsigned int getMask() const { return mask; }
    caEventCallBackFunc* getHandler() const { return handler; }
    void* getCyCallback() const { return cyCallback; }
    void* getUserArgs() const { return userArgs; }
    evid getEventID() const { return eventID; }
    int getStatus() const { return status; }
    unsigned int getID() const { return id; }
    unsigned int getMonitorID() const { return id; }
    unsigned short getNotifyDeltaMilliSeconds() const { return notifyDeltaMilliSeconds; }
    boost::posix_time::ptime getLastUpdate() const { return lastUpdate; }
};
