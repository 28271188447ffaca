// Conduit: buffers and accessors of the channel record; the table's globals.
#include "channel/conduit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/table.h"

zirvConduit_set cs;
bool MUTEX = true;
epicsMutex zirvMutex;

Conduit::Conduit()
{
    // A fresh record asks for the channel's native type in the time class once connected.
    channelRequestMetaDataClient.zirvDbrType = ZIRVNUM::DBR_TIME;
    channel::applyTimeoutDefaults(*this);  // the timeouts set library-wide so far
}

Conduit::~Conduit()
{
    std::free(ctrlBuffer);
    std::free(putBuffer);
    std::free(ctrlReply);
}

// Moves the record into the table; the buffers change owner.
Conduit::Conduit(Conduit&& o) noexcept
    : handle(o.handle), dbrBase(o.dbrBase), channelID(o.channelID), getWaiters(o.getWaiters),
      channelTimeoutPolicyGet(o.channelTimeoutPolicyGet), channelRequestMetaDataClient(o.channelRequestMetaDataClient),
      channelRegalia(o.channelRegalia), status(o.status), alarmStatus(o.alarmStatus),
      alarmSeverity(o.alarmSeverity), ts(o.ts), getsSent(o.getsSent), getsDone(o.getsDone), dataBuffer(o.dataBuffer),
      dataBufferBytes(o.dataBufferBytes), dataBlock(std::move(o.dataBlock)), channelRequestMetaData(o.channelRequestMetaData),
      channelRequestStatusGet(o.channelRequestStatusGet), dataBlockShared(o.dataBlockShared),
      nelemCacheChosen(o.nelemCacheChosen), nelemCacheAsked(o.nelemCacheAsked), getAsked(o.getAsked), pv(std::move(o.pv)),
      ctrlBuffer(o.ctrlBuffer), putBuffer(o.putBuffer), ctrlBufferBytes(o.ctrlBufferBytes),
      putBufferBytes(o.putBufferBytes), ctrlReply(o.ctrlReply), ctrlReplyBytes(o.ctrlReplyBytes),
      channelGetCacheWaitPolicy(o.channelGetCacheWaitPolicy),
      channelGetActionWhenMonitorPolicy(o.channelGetActionWhenMonitorPolicy),
      channelRequestPolicyGet(o.channelRequestPolicyGet), channelRequestPolicyGetCtrl(o.channelRequestPolicyGetCtrl),
      channelRequestPolicyPut(o.channelRequestPolicyPut), channelRequestStatusGetCtrl(o.channelRequestStatusGetCtrl),
      channelRequestStatusPut(o.channelRequestStatusPut), channelTimeoutPolicyPut(o.channelTimeoutPolicyPut),
      channelRequestMetaPrimitive(o.channelRequestMetaPrimitive), channelRequestMetaCtrl(o.channelRequestMetaCtrl),
      monitors(std::move(o.monitors)), putsSent(o.putsSent), putsDone(o.putsDone), ctrlSent(o.ctrlSent),
      ctrlDone(o.ctrlDone), nelemSetByClient(o.nelemSetByClient), initCallbackDone(o.initCallbackDone),
      pyConnectByName(o.pyConnectByName), inBurst(o.inBurst), pyConnectCallback(o.pyConnectCallback)
{
    o.dataBuffer = o.ctrlBuffer = o.putBuffer = o.ctrlReply = nullptr;
    o.dataBufferBytes = o.ctrlBufferBytes = o.putBufferBytes = o.ctrlReplyBytes = 0;
}

void Conduit::ensureDataBytes(size_t bytes)
{
    if (dataBlock && bytes <= dataBufferBytes && (!dataBlockShared || dataBlock.use_count() == 1)) {
        if (dataBlockShared) dataBlockShared = false;  // every share is given back
        return;
    }
    std::shared_ptr<char[]> block(new char[std::max<size_t>(bytes, 1)]);
    dataBlock = std::move(block);
    dataBlockShared = false;
    dataBuffer = reinterpret_cast<db_access_val*>(dataBlock.get());
    dataBufferBytes = bytes;
}

void Conduit::ensureBytes(db_access_val*& buf, size_t& have, size_t bytes)
{
    if (bytes <= have && buf) return;
    // Grown in place: what the buffer held stays readable as it was described until the
    // next reply describes it anew; the new tail is zero.
    void* p = std::realloc(buf, bytes);
    if (!p) throw std::bad_alloc();
    std::memset(static_cast<char*>(p) + have, 0, bytes - have);
    buf = static_cast<db_access_val*>(p);
    have = bytes;
}

#define LOCKED_COPY(Type, name, member) \
    Type Conduit::name() const { channel::Guard g(zirvMutex); return member; }

LOCKED_COPY(ChannelGetCacheWaitPolicy, getChannelGetCacheWaitPolicy, channelGetCacheWaitPolicy)
LOCKED_COPY(ChannelGetActionWhenMonitorPolicy, getChannelGetActionWhenMonitorPolicy, channelGetActionWhenMonitorPolicy)
LOCKED_COPY(ChannelRequestPolicy, getChannelRequestPolicyGet, channelRequestPolicyGet)
LOCKED_COPY(ChannelRequestPolicy, getChannelRequestPolicyPut, channelRequestPolicyPut)
LOCKED_COPY(ChannelRequestStatus, getChannelRequestStatusGet, channelRequestStatusGet)
LOCKED_COPY(ChannelTimeoutPolicy, getChannelTimeoutPolicyGet, channelTimeoutPolicyGet)
LOCKED_COPY(ChannelRegalia, getChannelRegalia, channelRegalia)
LOCKED_COPY(ChannelRequestMetaData, getChannelRequestMetaData, channelRequestMetaData)
LOCKED_COPY(ChannelRequestMetaDataClient, getChannelRequestMetaDataClient, channelRequestMetaDataClient)
LOCKED_COPY(ChannelRequestMetaData, getChannelRequestMetaPrimitive, channelRequestMetaPrimitive)
LOCKED_COPY(int, getStatus, status)
