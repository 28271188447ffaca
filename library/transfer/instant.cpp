// Instant<T>: blocking read, cache read and blocking write of one element type.
// See instant.h for threads, blocking and locks.
#include "transfer/instant.h"

#include <cmath>
#include <cstring>
#include <iostream>

#include "model/element_convert.h"
#include "channel/table_access.h"

#define LOCATION(sep, text) __FILE__ << sep << __LINE__ << sep << text

namespace {

const char* const GET_TEXT = "Instant::get(_handle, dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const GET_CACHE_TEXT = "Instant::getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const DISPATCH_TEXT = "Instant::clientRequests(*it_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts) ";
const char* const SET_TEXT = "Instant::set(_handle, _dbrType, _val)";
const char* const SET_MANY_TEXT =
    "Instant<CTYPE>::setMany(std::vector<unsigned int>handleSet, chtype, std::vector<CTYPE>valSet)";

// libca and the channel layer treat a wait of 0 as "forever": every wait gets a positive bound.
double positiveWait(double seconds) { return seconds > 0 ? seconds : 0.0001; }

const char* dbrName(long type) { return dbr_type_to_text(type); }

// Diagnostics for a request type outside the plain, status and time classes; the call goes on.
void printTypeWarning(long dbrType, const char* where, int line)
{
    if (dbrType > DBR_CTRL_DOUBLE) {
        std::cout << __FILE__ << "//" << line << "//" << where << std::endl;
        std::cout << "INTERNAL ZIRV ERROR: HOW DID THIS PERCULIAR DATA TYPE: " << dbrName(dbrType) << " GET THROUGH!"
                  << std::endl;
    } else if (dbrType > DBR_TIME_DOUBLE) {
        std::cout << __FILE__ << "//" << line << "//" << where << std::endl;
        std::cout << "INTERNAL ZIRV ERROR: METHOD NOT MEANT FOR THIS DATA TYPE: " << dbrName(dbrType) << std::endl;
        std::cout << "ZIRV WILL THUS TAKE CONTROL OF ALLOCATING APPROPIATE DBR_TYPE" << std::endl;
    }
}

// The request type of value type v in the DBR class of the reply the record holds.
long liftIntoClass(long v, ZIRVNUM::DBR_TYPE cls, chtype fallback)
{
    switch (cls) {
    case ZIRVNUM::DBR_PRIMITIVE: return v;
    case ZIRVNUM::DBR_STS: return dbf_type_to_DBR_STS(v);
    case ZIRVNUM::DBR_TIME: return dbf_type_to_DBR_TIME(v);
    default:
        std::cout << GET_CACHE_TEXT << "/" << __LINE__ << std::endl;
        std::cout << "ZIRV INTERNAL FUNNY: This line should not appear!" << std::endl;
        return fallback;
    }
}

template <class T>
void printSetValue(const T& v, chtype dbrType)
{
    if constexpr (std::is_arithmetic_v<T>) {
        if (dbrType == DBR_CHAR)
            std::cout << static_cast<unsigned short>(truncToInt32(static_cast<double>(v)));
        else
            std::cout << v;
    } else {
        std::cout << v;
    }
}

} // namespace

template <class T>
Transpose<T>& Instant<T>::own()
{
    if constexpr (std::is_array_v<T>) return renderString;
    else if constexpr (std::is_same_v<T, short>) return renderShort;
    else if constexpr (std::is_same_v<T, float>) return renderFloat;
    else if constexpr (std::is_same_v<T, unsigned short>) return renderEnum;
    else if constexpr (std::is_same_v<T, unsigned char>) return renderChar;
    else if constexpr (std::is_same_v<T, int>) return renderLong;
    else return renderDouble;
}

// ---- read half ------------------------------------------------------------------------------

template <class T>
int Instant<T>::clientRequests(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus,
                               short& alarmSeverity, epicsTimeStamp& ts, bool isCacheRequest, unsigned int room,
                               const channel::ReplyView* fresh)
{
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = -1;
    alarmSeverity = -1;
    if (_dbrType < DBR_STRING || _dbrType > DBR_TIME_DOUBLE) {
        std::cout << LOCATION("/", DISPATCH_TEXT) << std::endl;
        std::cout << "Method does not support this DBR_TYPE: " << dbrName(_dbrType) << " This line should never appear!"
                  << std::endl;
        return EZIRV_INVALID_SWITCH_CASE;
    }
    // _val is an array of T: only T's own converter can fill it without writing past it.
    if (_dbrType % 7 != ClientType<T>::dbr) {
        std::cout << LOCATION("/", DISPATCH_TEXT) << std::endl;
        std::cout << "Method does not support this DBR_TYPE: " << dbrName(_dbrType) << " for an array of "
                  << dbrName(ClientType<T>::dbr) << std::endl;
        return EZIRV_INVALID_SWITCH_CASE;
    }
    // A plain request hands back no alarms and no stamp, a status request no stamp.
    epicsTimeStamp noStamp{0, 0};
    if (_dbrType <= DBR_DOUBLE) {
        short noStatus = 0, noSeverity = 0;
        return own().get(_handle, _val, noStatus, noSeverity, noStamp, isCacheRequest, room, fresh);
    }
    if (_dbrType <= DBR_STS_DOUBLE) {
        alarmStatus = 0;
        alarmSeverity = 0;
        return own().get(_handle, _val, alarmStatus, alarmSeverity, noStamp, isCacheRequest, room, fresh);
    }
    return own().get(_handle, _val, alarmStatus, alarmSeverity, ts, isCacheRequest, room, fresh);
}

template <class T>
int Instant<T>::get(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus, short& alarmSeverity,
                    epicsTimeStamp& ts, unsigned int room)
{
    status = IZIRV_NORMAL;
    printTypeWarning(_dbrType, GET_TEXT, __LINE__);

    bool fromCache = false;
    if (!channel::read(_handle, [&](const Conduit& c) {
            fromCache = c.rareView().channelGetActionWhenMonitorPolicy.getActionWhenMonitorKind == ZIRVNUM::GET_FROM_CACHE;
        })) {
        std::cout << __FILE__ << "/" << __LINE__ << "/" << GET_TEXT << std::endl;
        zirvStatus.report(EZIRV_INVALID_HANDLE);
        return EZIRV_INVALID_HANDLE;
    }

    // A monitor keeps the data buffer fresh: answer from it without asking the server.
    if (fromCache && helper.getNmonitorData(_handle) > 0)
        return getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, room);

    // The count is this request's: as many elements as the caller's array holds (a scalar read
    // asks for one), at most the native count. The caller sized its array from the client count
    // of its moment, which another thread may have changed since; the shared record's count is
    // not touched.
    zirvGranules.request = channel::RequestParams();
    if (room != UINT_MAX) zirvGranules.request.count = std::max(room, 1u);
    if ((status = zirvGranules.channelVerifyGet(_handle, static_cast<chtype>(_dbrType))) != IZIRV_NORMAL) return status;

    const ChannelRequestPolicy& policy = zirvGranules.channelRequestPolicyGet;
    if (policy.waitKind == ZIRVNUM::WAIT && policy.methodKind != ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED) {
        // The usual road: the reply is this request's own until it is copied out.
        if ((status = channel::readOutcome(zirvGranules.channelGetReply(_handle), _handle)) != IZIRV_NORMAL) {
            channel::change(_handle, change_status(status));
            return status;
        }
        const channel::ReplyView reply = zirvGranules.reply();
        status = zeroPastWindow(clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, false, room, &reply),
                                _val, room);
        channel::change(_handle, change_status(status));
        return status;
    }

    // A non-blocking policy or a handler of the client's: the request steps, then the record.
    if ((status = zirvGranules.channelPrepareGet(_handle)) != IZIRV_NORMAL) return status;
    if ((status = channel::readOutcome(zirvGranules.channelExecuteGet(_handle), _handle)) != IZIRV_NORMAL)
        return status;
    status = zeroPastWindow(clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, false, room), _val, room);
    channel::change(_handle, change_status(status));
    return status;
}

template <class T>
int Instant<T>::get(unsigned int _handle, long _dbrType, T* _val, unsigned int room)
{
    short alarmStatus, alarmSeverity;
    epicsTimeStamp ts;
    return get(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, room);
}

// The record remembers the client data type of the latest cache request (client: the record's
// client metadata as the caller copied it); written back only when it changes.
template <class T>
void Instant<T>::rememberClientType(unsigned int h, long dbrType, const ChannelRequestMetaDataClient& client)
{
    const long requested = (dbrType >= DBR_STS_STRING && dbrType <= DBR_TIME_DOUBLE) ? dbrType % 7 : dbrType;
    if (client.dataType == requested) return;
    channelRequestMetaDataClient = client;
    channelRequestMetaDataClient.dataType = static_cast<chtype>(requested);
    channelRequestMetaDataClient.dbrDataType = static_cast<chtype>(dbrType);
    channelRequestMetaDataClient.zirvDbrType = helper.convertToZIRVDbrTypeClass(static_cast<chtype>(dbrType));
    channel::change(h, change_channelRequestMetaDataClient(channelRequestMetaDataClient));
}

// A get of h is under way and nothing else refreshes its cache: waits for its reply by the
// channel's get timeout policy (channelTimeoutPolicyGet, copied from the record), and, when the
// policy governs itself and the first wait timed out, retries with waits each deltaTimeout longer
// (adaptGetTimeout then keeps what worked). A failure is recorded as the get's outcome; the status
// is written back. Blocks for at most the timeout and the retries; flushes first.
template <class T>
int Instant<T>::waitForPendingGet(unsigned int h, const std::string& pv)
{
    const double start = channelTimeoutPolicyGet.timeout;
    const double delta = channelTimeoutPolicyGet.deltaTimeout;
    ca_flush_io();
    auto wait = [&](double seconds) { return zirvGranules.waitForGetEvent(h, seconds); };
    int s = wait(positiveWait(start));
    if (s == EZIRV_TIMEOUT && channelTimeoutPolicyGet.selfGoverningTimeout) {
        unsigned int tries = 0;
        s = retryByPolicy(channelTimeoutPolicyGet, s, wait,
                          [&](unsigned int k) { return positiveWait(start + k * delta); }, &tries);
        adaptGetTimeout(h, pv, s, start, tries);
    }
    if (s != IZIRV_NORMAL) {
        channelRequestStatusGet.setCallbackStatus(s);
        channelRequestStatusGet.setCallbackKind(false, false);
        channel::change(h, change_channelRequestStatusGet(channelRequestStatusGet));
    }
    channel::change(h, change_status(s));
    return s;
}

// After the self-governing retries of a cache read's wait (`tries` of them, ending with s):
// a timeout still turns self-governing off for the channel's gets and restores the timeout to
// `start`; a reply in time makes start + tries * deltaTimeout the channel's get timeout. Says so
// on std::cout and writes the policy back into the record.
template <class T>
void Instant<T>::adaptGetTimeout(unsigned int h, const std::string& pv, int s, double start, unsigned int tries)
{
    std::cout << LOCATION("//", GET_CACHE_TEXT) << std::endl;
    std::cout << "No of waitForGetEvent tries=" << tries << std::endl;
    if (s == EZIRV_TIMEOUT) {
        std::cout << "is the MAXIMUM allowed as configured through TimeoutPolicy! " << std::endl;
        std::cout << "TURNING OFF SELF-GOVERNING TIMEOUT FOR GET OPERATIONS FOR THIS CHANNEL" << std::endl;
        channelTimeoutPolicyGet.setSelfGoverningTimeout(false);
        channelTimeoutPolicyGet.setTimeout(start);
        std::cout << "AND TIMEOUT RESTORED TO START VALUE OF " << channelTimeoutPolicyGet.timeout << std::endl;
    } else {
        const double sum = start + tries * channelTimeoutPolicyGet.deltaTimeout;
        std::cout << "Changing timeout for handle/pv " << h << "/" << pv << " to: " << sum << " seconds" << std::endl;
        channelTimeoutPolicyGet.setTimeout(sum);
    }
    channel::change(h, change_channelTimeoutPolicyGet(channelTimeoutPolicyGet));
    if (s == EZIRV_TIMEOUT) {
        std::cout << "CURRENT STATUS OF HANDLE: " << std::endl;
        helper.printHandle(h);
    }
}

template <class T>
int Instant<T>::getCache(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus, short& alarmSeverity,
                         epicsTimeStamp& ts, unsigned int room)
{
    status = IZIRV_NORMAL;
    ts.secPastEpoch = 0;
    ts.nsec = 0;
    alarmStatus = -1;
    alarmSeverity = -1;
    own().given = 0;  // lastWindow: nothing copied yet
    if (channel::inForkedChild) return status = EZIRV_NULLCONTEXT;  // the records are the parent's

    // One copy of what the read decides by, taken under the table lock: the record may be closed
    // by another thread at any time after it, so nothing here keeps a position into the table.
    ChannelRequestMetaDataClient client;
    ChannelRegalia regalia;
    ChannelRequestMetaData meta;
    ChannelGetCacheWaitPolicy cacheWait;
    ChannelRequestPolicy requestPolicy;
    std::string pv;
    if (!channel::read(_handle, [&](const Conduit& c) {
            client = c.channelRequestMetaDataClient;
            regalia = c.channelRegalia;
            meta = c.channelRequestMetaData;
            cacheWait = c.rareView().channelGetCacheWaitPolicy;
            requestPolicy = c.rareView().channelRequestPolicyGet;
            channelRequestStatusGet = c.channelRequestStatusGet;
            channelTimeoutPolicyGet = c.rareView().channelTimeoutPolicyGet;
            pv = c.pv;
        })) {
        zirvStatus.report(EZIRV_INVALID_HANDLE);
        return EZIRV_INVALID_HANDLE;
    }

    rememberClientType(_handle, _dbrType, client);

    if (regalia.zirvConnectionState == IZIRV_CS_NEVER_CONN) return IZIRV_CS_NEVER_CONN;
    if (regalia.zirvConnectionState == IZIRV_CS_CLOSED) return IZIRV_CS_CLOSED;

    // A channel that is down: the cache still gives what it holds, and the status says so.
    const auto waitKind = cacheWait.getCacheWaitKind;
    if (waitKind == ZIRVNUM::GET_CACHE_NO_CHECK) {
        const int copied =
            zeroPastWindow(clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, room), _val, room);
        const int down = channel::readStatus(regalia);
        return down != IZIRV_NORMAL && (copied == IZIRV_NORMAL || copied == IZIRV_CACHE_EMPTY) ? down : copied;
    }

    printTypeWarning(_dbrType, GET_CACHE_TEXT, __LINE__);

    long v = _dbrType % 7;
    if (v < 0) v = -1;
    const long verifyType = liftIntoClass(v, meta.zirvDbrType, meta.dbrDataType);

    status = IZIRV_NORMAL;
    status = zirvGranules.channelVerifyGet(_handle, static_cast<chtype>(verifyType));
    if (status != IZIRV_NORMAL) {  // a channel down among them (its connection state)
        zeroPastWindow(clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, room), _val, room);
        return status;
    }

    if (channelRequestStatusGet.callbackProgressKind == ZIRVNUM::PENDING && helper.getNmonitorData(_handle) == 0 &&
        requestPolicy.methodKind != ZIRVNUM::WITH_CALLBACK_USER_SUPPLIED &&
        waitKind == ZIRVNUM::GET_CACHE_WAIT && regalia.connectFlag) {
        // A get is under way and nothing else refreshes the buffer: wait for its reply.
        status = waitForPendingGet(_handle, pv);
        if (status != IZIRV_NORMAL) {
            std::cout << GET_CACHE_TEXT << " status= " << status << std::endl;
            std::cout << "Returning IZIRV_WAITING_FOR_PREV_CALLBACK " << std::endl;
            clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, room);
            return IZIRV_WAITING_FOR_PREV_CALLBACK;
        }
    }

    // Looked up again: the wait above may have outlasted the record.
    if (!channel::read(_handle, [&](const Conduit& c) { channelRequestStatusGet = c.channelRequestStatusGet; })) {
        zirvStatus.report(EZIRV_INVALID_HANDLE);
        return EZIRV_INVALID_HANDLE;
    }
    status = channelRequestStatusGet.messageStatus;
    if (status != IZIRV_NORMAL) {
        zirvStatus.report(status);
        clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, room);
        return status;
    }
    status = clientRequests(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, true, room);
    return zeroPastWindow(status, _val, room);
}

// The caller sized its array before the read: from the cache window or the client count of
// that moment, which a reply or another thread may have narrowed since (another thread's scalar
// read or count, the reply a cache read waited for, a server back with a shorter array), or from
// a count of its own (a read answered from the cache). Past what the window gave, its room reads
// as zero, never as what the array held before.
template <class T>
int Instant<T>::zeroPastWindow(int readStatus, T* _val, unsigned int room)
{
    const unsigned int given = own().given;
    if (readStatus == IZIRV_NORMAL && room != UINT_MAX && given < room)
        memset(static_cast<void*>(_val + given), 0, sizeof(T) * (room - given));
    return readStatus;
}

template <class T>
int Instant<T>::getCache(unsigned int _handle, long _dbrType, T* _val, unsigned int room)
{
    short alarmStatus, alarmSeverity;
    epicsTimeStamp ts;
    return getCache(_handle, _dbrType, _val, alarmStatus, alarmSeverity, ts, room);
}

// ---- write half -----------------------------------------------------------------------------

template <class T>
int Instant<T>::clientRequests(unsigned int handle, chtype dbrType, const T* val)
{
    if (!channel::read(handle, [](const Conduit&) {})) {
        zirvStatus.report(EZIRV_INVALID_HANDLE);
        return EZIRV_INVALID_HANDLE;
    }
    // val is an array of T: strings only for the string engine, T's own type otherwise.
    if (dbrType != ClientType<T>::dbr) {
        std::cout << "ERROR: " << LOCATION("/", "Instant::clientRequests(*it_handle, _dbrType, _val)") << std::endl;
        zirvStatus.report(EZIRV_INVALID_SWITCH_CASE);
        std::cout << "SWITCH STATMENT NOT MEANT FOR ZIRV DATATYPE=" << dbrType << std::endl;
        std::cout << "ABORTING DATA CONVERTION TO LOCAL putBuffer" << std::endl;
        return EZIRV_INVALID_SWITCH_CASE;
    }
    const channel::PutCells cells = zirvGranules.putCells();  // this request's own cells
    if constexpr (std::is_array_v<T>) return renderString.putString(handle, val, &cells);
    else return own().put(handle, val, dbrType, &cells);
}

template <class T>
int Instant<T>::set(unsigned int handle, chtype dbrType, const T* val, unsigned int count)
{
    status = IZIRV_NORMAL;
    if (dbrType > DBR_DOUBLE) {
        std::cout << LOCATION("//", SET_TEXT) << std::endl;
        std::cout << "INTERNAL ZIRV ERROR: HOW DID THIS PERCULIAR DATA TYPE: " << dbrName(dbrType) << " GET THROUGH!"
                  << std::endl;
    }
    if (!channel::read(handle, [](const Conduit&) {})) {
        std::cout << LOCATION("/", SET_TEXT) << std::endl;
        zirvStatus.report(EZIRV_INVALID_HANDLE);
        return EZIRV_INVALID_HANDLE;
    }
    zirvGranules.request.count = count;
    if ((status = zirvGranules.channelVerifyPut(handle, dbrType)) != IZIRV_NORMAL) return status;
    if ((status = zirvGranules.channelPreparePut(handle)) != IZIRV_NORMAL) return status;
    if ((status = clientRequests(handle, dbrType, val)) != IZIRV_NORMAL) return status;
    if ((status = zirvGranules.channelExecutePut(handle)) != IZIRV_NORMAL) return status;
    channel::change(handle, change_status(status));
    return status;
}

template <class T>
int Instant<T>::setMany(std::vector<unsigned int> handleSet, chtype dbrType, std::vector<ElementValue<T>> valSet,
                        bool printFlag)
{
    status = IZIRV_NORMAL;
    if (handleSet.size() != valSet.size()) return EZIRV_HANDLE_MISMATCH_SET_AND_MATCH;

    for (unsigned int h : handleSet) {
        if (helper.isChannelConnected(h)) continue;
        std::cout << LOCATION("//", SET_MANY_TEXT) << std::endl;
        std::cout << "NOT ALL CHANNELS CONNECTED: " << std::endl;
        helper.printHandle(h);
        status = helper.getStatus(h);
    }
    if (status != IZIRV_NORMAL) return status;

    if (printFlag) {
        std::cout << LOCATION("//", SET_MANY_TEXT) << std::endl;
        for (size_t i = 0; i < handleSet.size(); ++i) {
            std::cout << "SETTING  PV=" << helper.getPVFromHandle(handleSet[i]) << " to ";
            printSetValue(valSet[i], dbrType);
            std::cout << std::endl;
        }
    }

    for (size_t i = 0; i < handleSet.size(); ++i) {
        const unsigned int h = handleSet[i];
        ChannelRequestPolicy saved;
        policyHelper.getChannelRequestPolicyPut(h, saved);
        ChannelRequestPolicy blocking;
        blocking.whenKind = ZIRVNUM::FLUSH_AFTER_EACH_MESSAGE;
        blocking.waitKind = ZIRVNUM::WAIT;
        blocking.methodKind = ZIRVNUM::WITHOUT_CALLBACK;
        blocking.handler = nullptr;
        blocking.callbackStatus = IZIRV_NORMAL;
        policyHelper.setChannelRequestPolicyPut(h, blocking);

        if constexpr (std::is_array_v<T>) {
            char cell[40];
            terminatedCopy(valSet[i].c_str(), cell);
            status = set(h, dbrType, &cell, 1);
        } else {
            status = set(h, dbrType, &valSet[i], 1);
        }
        if (status != IZIRV_NORMAL) {
            std::cout << LOCATION("//", SET_MANY_TEXT) << std::endl;
            ZIRVStatus cstat;
            cstat.report(status);
        }
        policyHelper.setChannelRequestPolicyPut(h, saved);
    }
    return status;
}

template class Instant<char[40]>;
template class Instant<short>;
template class Instant<float>;
template class Instant<unsigned short>;
template class Instant<unsigned char>;
template class Instant<int>;
template class Instant<double>;
