// Conduit: buffers and accessors of the channel record; the table's globals.
#include "channel/conduit.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/table.h"

zirvConduit_set cs;
bool MUTEX = true;
TableMutex zirvMutex;

Conduit::Conduit()
    : nelemSetByClient(false), pyConnectByName(false), connMetaKnown(false), initCallbackDone(false), inBurst(false)
{
    // A fresh record asks for the channel's native type in the time class once connected.
    channelRequestMetaDataClient.zirvDbrType = ZIRVNUM::DBR_TIME;
    channel::applyTimeoutDefaults(*this);  // the timeouts set library-wide so far
}

Conduit::~Conduit() { std::free(ctrlBuffer); }

// Moves the record into the table; the buffers change owner, and a reply kept in line moves with it.
Conduit::Conduit(Conduit&& o) noexcept
    : handle(o.handle), dbrBase(o.dbrBase), channelID(o.channelID), getWaiters(o.getWaiters), uses(o.uses),
      channelRequestMetaDataClient(o.channelRequestMetaDataClient), channelRegalia(o.channelRegalia),
      ctrlBuffer(o.ctrlBuffer), rarePart(std::move(o.rarePart)), pv(std::move(o.pv)), connPrecision(o.connPrecision),
      nelemSetByClient(o.nelemSetByClient), pyConnectByName(o.pyConnectByName), connMetaKnown(o.connMetaKnown),
      initCallbackDone(o.initCallbackDone), inBurst(o.inBurst), getAsked(o.getAsked), getsSent(o.getsSent),
      status(o.status), alarmStatus(o.alarmStatus), alarmSeverity(o.alarmSeverity), ts(o.ts), getsDone(o.getsDone),
      dataBuffer(o.dataBuffer), channelRequestMetaData(o.channelRequestMetaData),
      channelRequestStatusGet(o.channelRequestStatusGet), nelemCacheChosen(o.nelemCacheChosen),
      nelemCacheAsked(o.nelemCacheAsked)
{
    std::memcpy(dataInline, o.dataInline, sizeof dataInline);
    std::memcpy(connUnits, o.connUnits, sizeof connUnits);
    if (o.dataBuffer == reinterpret_cast<db_access_val*>(o.dataInline)) dataBuffer = reinterpret_cast<db_access_val*>(dataInline);
    o.dataBuffer = o.ctrlBuffer = nullptr;
}

ConduitRare::~ConduitRare()
{
    std::free(putBuffer);
    std::free(ctrlReply);
}

ConduitRare::ConduitRare(const ConduitRare& o)
    : channelGetCacheWaitPolicy(o.channelGetCacheWaitPolicy),
      channelGetActionWhenMonitorPolicy(o.channelGetActionWhenMonitorPolicy),
      channelRequestPolicyGet(o.channelRequestPolicyGet), channelRequestPolicyGetCtrl(o.channelRequestPolicyGetCtrl),
      channelRequestPolicyPut(o.channelRequestPolicyPut), channelRequestStatusGetCtrl(o.channelRequestStatusGetCtrl),
      channelRequestStatusPut(o.channelRequestStatusPut), channelTimeoutPolicyPut(o.channelTimeoutPolicyPut),
      channelTimeoutPolicyGet(o.channelTimeoutPolicyGet), channelRequestMetaPrimitive(o.channelRequestMetaPrimitive), channelRequestMetaCtrl(o.channelRequestMetaCtrl),
      monitors(o.monitors), putsSent(o.putsSent), putsDone(o.putsDone), ctrlSent(o.ctrlSent), ctrlDone(o.ctrlDone),
      ctrlDoneThen(o.ctrlDoneThen), pyConnectCallback(o.pyConnectCallback)
{
}

ConduitRare& Conduit::rareDefaults()
{
    static ConduitRare defaults = [] {
        ConduitRare d;
        // The facade's writes do not wait (ZIRV's put master); a record opened with another
        // put policy gets a part of its own when it is opened.
        d.channelRequestPolicyPut.waitKind = ZIRVNUM::NO_WAIT;
        return d;
    }();
    return defaults;
}

db_access_val* Conduit::enumStatesBuffer()
{
    if (!ctrlBuffer) {
        void* p = std::calloc(1, dbr_size_n(DBR_CTRL_ENUM, 1));
        if (!p) throw std::bad_alloc();
        ctrlBuffer = static_cast<db_access_val*>(p);
    }
    return ctrlBuffer;
}

void Conduit::dropEnumStates()
{
    std::free(ctrlBuffer);
    ctrlBuffer = nullptr;
}

void Conduit::ensureDataBytes(size_t bytes)
{
    if (bytes <= sizeof dataInline) {
        // A share of the block taken before stays with whoever took it.
        if (rarePart && rarePart->dataBlock) {
            rarePart->dataBlock.reset();
            rarePart->dataBlockBytes = 0;
            rarePart->dataBlockShared = false;
        }
        dataBuffer = reinterpret_cast<db_access_val*>(dataInline);
        return;
    }
    ConduitRare& r = rare();
    if (r.dataBlock && bytes <= r.dataBlockBytes && (!r.dataBlockShared || r.dataBlock.use_count() == 1)) {
        if (r.dataBlockShared) r.dataBlockShared = false;  // every share is given back
        dataBuffer = reinterpret_cast<db_access_val*>(r.dataBlock.get());
        return;
    }
    std::shared_ptr<char[]> block(new char[bytes]);
    r.dataBlock = std::move(block);
    r.dataBlockShared = false;
    r.dataBlockBytes = bytes;
    dataBuffer = reinterpret_cast<db_access_val*>(r.dataBlock.get());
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

std::vector<const Conduit*> channel::inHandleOrder()
{
    std::vector<const Conduit*> records;
    records.reserve(cs.size());
    for (const Conduit& c : cs) records.push_back(&c);
    std::sort(records.begin(), records.end(), [](const Conduit* a, const Conduit* b) { return a->handle < b->handle; });
    return records;
}

#define LOCKED_COPY(Type, name, member) \
    Type Conduit::name() const { channel::Guard g(zirvMutex); return member; }

LOCKED_COPY(ChannelGetCacheWaitPolicy, getChannelGetCacheWaitPolicy, rareView().channelGetCacheWaitPolicy)
LOCKED_COPY(ChannelGetActionWhenMonitorPolicy, getChannelGetActionWhenMonitorPolicy, rareView().channelGetActionWhenMonitorPolicy)
LOCKED_COPY(ChannelRequestPolicy, getChannelRequestPolicyGet, rareView().channelRequestPolicyGet)
LOCKED_COPY(ChannelRequestPolicy, getChannelRequestPolicyPut, rareView().channelRequestPolicyPut)
LOCKED_COPY(ChannelRequestStatus, getChannelRequestStatusGet, channelRequestStatusGet)
LOCKED_COPY(ChannelTimeoutPolicy, getChannelTimeoutPolicyGet, rareView().channelTimeoutPolicyGet)
LOCKED_COPY(ChannelRegalia, getChannelRegalia, channelRegalia)
LOCKED_COPY(ChannelRequestMetaData, getChannelRequestMetaData, channelRequestMetaData)
LOCKED_COPY(ChannelRequestMetaDataClient, getChannelRequestMetaDataClient, channelRequestMetaDataClient)
LOCKED_COPY(ChannelRequestMetaData, getChannelRequestMetaPrimitive, rareView().channelRequestMetaPrimitive)
LOCKED_COPY(int, getStatus, status)

// Three lines of requests with the name, and three of replies that end with the table's hooks
// (the node's slot is 64-byte aligned and starts with the record): a member added here goes into
// the rare part unless every channel needs it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Conduit, getsSent) + sizeof(Conduit::getsSent) <= Conduit::kReplyLine,
              "the channel record's request lines overflow into its reply lines");
static_assert(offsetof(Conduit, status) == Conduit::kReplyLine, "the channel record's replies start a line");
#pragma GCC diagnostic pop
// The hooks: the name index's 24 bytes and the hashed index's 16.
static_assert(sizeof(Conduit) <= 384 - 24 - 16, "the channel record leaves no room for the table's hooks in its sixth line");
