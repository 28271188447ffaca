// Conduit and cs: the channel record of one open channel and the process-wide table of them.
//
// One Conduit per handle, from the channel's opening to its closing (a close that keeps its
// handle keeps the record, marked closed, for reopening). Handles count up from 1 and are never
// reused, so a late libca event whose user argument names a closed handle finds nothing.
//
// Locks: zirvMutex (recursive) guards the table. Every insert, erase and key change, and every
// write by a libca handler (connection facts, data buffer, request status) is made under it.
// The copying accessors below take it for the copy themselves, so a reader on any thread gets a
// whole value even while a handler rewrites the record; the pointer accessors do not, and whoever
// reads through the data buffer holds zirvMutex for as long as it reads (the buffer may be
// reallocated by the next event). Nothing holding zirvMutex calls Python, ca_clear_channel or
// ca_clear_subscription.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cadef.h>
#include <db_access.h>
#include <epicsMutex.h>

#include "channel/channel_name.h"
#include "channel/record_pool.h"
#include "channel/table_mutex.h"
#include "model/records.h"

// What only control reads, writes, monitors and a per-handle connection callable use, out of the
// record's line: most channels never need it. A record has none until the first write of one of
// these members (Conduit::rare()); until then it reads the shared defaults (rareDefaults()), which
// are what a fresh part would hold. Guarded by zirvMutex like the rest of the record.
struct ConduitRare {
    ConduitRare() = default;
    ~ConduitRare();
    // Only the shared defaults are copied (a record's part is made from them), and they hold no
    // buffer: a copy owns none.
    ConduitRare(const ConduitRare& o);
    ConduitRare& operator=(const ConduitRare&) = delete;

    db_access_val* putBuffer = nullptr;   // channelRequestMetaPrimitive.nelem cells of its dbrDataType
    size_t putBufferBytes = 0;
    db_access_val* ctrlReply = nullptr;   // the last control reply (DBR_CTRL_<native>), as channelRequestMetaCtrl says
    size_t ctrlReplyBytes = 0;
    ChannelGetCacheWaitPolicy channelGetCacheWaitPolicy;
    ChannelGetActionWhenMonitorPolicy channelGetActionWhenMonitorPolicy;
    ChannelRequestPolicy channelRequestPolicyGet;
    ChannelRequestPolicy channelRequestPolicyGetCtrl;
    ChannelRequestPolicy channelRequestPolicyPut;
    ChannelRequestStatus channelRequestStatusGetCtrl;
    ChannelRequestStatus channelRequestStatusPut;
    ChannelTimeoutPolicy channelTimeoutPolicyPut;
    // Read by every blocking get and batch wait, through rareView(): a record with no part of
    // its own reads the library-wide policy in the shared defaults, not a part of its own.
    ChannelTimeoutPolicy channelTimeoutPolicyGet;
    ChannelRequestMetaData channelRequestMetaPrimitive;        // describes putBuffer
    ChannelRequestMetaData channelRequestMetaCtrl;             // describes ctrlReply
    std::vector<MonitorPolicy> monitors;  // eventID null: waiting for the first connection
    unsigned long putsSent = 0;
    unsigned long putsDone = 0;
    unsigned long ctrlSent = 0;
    unsigned long ctrlDone = 0;
    unsigned long ctrlDoneThen = 0;       // ctrlDone when the latest connection's units came
    void* pyConnectCallback = nullptr;    // per-handle connection callable (not owned)
    // The block a reply larger than the record's dataInline lies in (Conduit::dataBuffer points
    // into it). A batch read of a large array keeps a share of it as its own reply instead of a
    // second copy; a reply that comes while it is shared goes into a new block
    // (Conduit::ensureDataBytes), so the batch's copy stays as it was. Shares are taken with
    // Conduit::shareDataBlock(). The shared defaults never hold one.
    std::shared_ptr<char[]> dataBlock;
    size_t dataBlockBytes = 0;
    // A share of dataBlock may have been taken: only then is its share count (which lies in a
    // line of its own) looked at before a reply is copied in.
    bool dataBlockShared = false;
};

class Conduit {
public:
    Conduit();
    ~Conduit();
    Conduit(Conduit&& o) noexcept;
    Conduit(const Conduit&) = delete;
    Conduit& operator=(const Conduit&) = delete;
    Conduit& operator=(Conduit&&) = delete;

    // The members are ordered for the reads of many channels: what a request reads lies in the
    // first lines, what a reply writes in lines of its own (a reply is handled on libca's
    // thread, a request made on the caller's), so the two threads do not take lines from each
    // other. The table's node puts its index hooks right after the record, and its slots are
    // 64-byte aligned (RecordAllocator): three lines of requests with the name and the flags
    // (offset 0), and three of replies (from kReplyLine) whose tail holds the hooks. The record
    // itself is aligned to 8 only, so that the hooks share its last line (conduit.cpp checks the
    // offsets). The rest is out of line (ConduitRare): the get timeout policy and a large reply's
    // block among it.
    static constexpr size_t kReplyLine = 192;

    // ---- keys, and what a request reads: three lines ----
    unsigned int handle = 0;
    ZIRVNUM::DBR_TYPE dbrBase = ZIRVNUM::DBR_TIME;  // class of the holder reads (plain, status or time)
    chid channelID = nullptr;
    // Threads waiting for this channel's get replies (changed under zirvMutex only). A get
    // reply wakes the waiters of the table only when someone waits on this channel, so a
    // bundle waiter is not woken by each of a thousand replies it is not yet waiting for.
    mutable unsigned int getWaiters = 0;
    unsigned int uses = 0;                // libca calls using channelID outside zirvMutex (a close waits for 0)
    ChannelRequestMetaDataClient channelRequestMetaDataClient; // what the client asks for
    ChannelRegalia channelRegalia;
    db_access_val* ctrlBuffer = nullptr;  // a dbr_ctrl_enum for an enum channel once connected, else null
    std::unique_ptr<ConduitRare> rarePart;  // null until rare() makes it
    // Units and precision the latest connection's control record gave (requestMetaCtrl); the
    // units not zero-terminated when they fill all eight characters.
    char connUnits[MAX_UNITS_SIZE] = {};
    channel::ChannelName pv;
    short connPrecision = 0;
    // One byte of flags, each written under zirvMutex only (bits of one byte are one memory
    // location: an unlocked write would race with the others).
    bool nelemSetByClient : 1;            // the client chose its count before the first connection
    bool pyConnectByName : 1;             // connection events go to the module's name registry
    // Written by the connection handler on libca's thread, once per connection.
    bool connMetaKnown : 1;               // connUnits and connPrecision were given
    bool initCallbackDone : 1;            // the first connection callback has come
    bool inBurst : 1;                     // counted in the connection burst (table.h: joinBurst)
    unsigned int getAsked = 0;            // elements the latest get of the request steps asked for
    unsigned long getsSent = 0;           // gets of this channel alone (not batches) sent ...

    // ---- what a get reply reads and writes: three lines from `status` (kReplyLine) on ----
    int status = IZIRV_CS_NEVER_CONN;     // the channel's last status: not connected until its first connection
    short alarmStatus = -1;               // alarms and stamp of the latest fresh read
    short alarmSeverity = -1;
    epicsTimeStamp ts = {0, 0};
    unsigned long getsDone = 0;           // ... and replies (or failures) received, in order
    // The last reply (get or monitor), as channelRequestMetaData says: in dataInline, or in the
    // rare part's dataBlock when larger.
    db_access_val* dataBuffer = nullptr;
    ChannelRequestMetaData channelRequestMetaData;             // describes dataBuffer
    ChannelRequestStatus channelRequestStatusGet;
    // The cache window (channelRequestMetaData.nelemCache, from its offset on) is the count the
    // client chose for cache reads (setNelemToRetrieveFromCache; the native count until it
    // chooses), cut to what the request of the reply held asked for, so a cache read never
    // takes more elements than that reply's request had: after a scalar read, one. Written with
    // the reply (storeReply), the choice or the connection, under zirvMutex (fitCacheWindow).
    unsigned int nelemCacheChosen = 1;
    unsigned int nelemCacheAsked = 0;     // elements the request of the reply held asked for; 0: none held
    // A reply this small (a scalar of the time class: dbr_time_double is the largest) is kept
    // here, with no block of its own.
    alignas(8) unsigned char dataInline[24];

    // The record's rare part, made from the shared defaults on first use (a write of one of its
    // members). Caller holds zirvMutex. Throws std::bad_alloc.
    ConduitRare& rare()
    {
        if (!rarePart) rarePart.reset(new ConduitRare(rareDefaults()));
        return *rarePart;
    }
    // The rare part to read: the record's, or the shared defaults while it has none. Caller holds zirvMutex.
    const ConduitRare& rareView() const { return rarePart ? *rarePart : rareDefaults(); }
    // What a record's rare part starts from: the class defaults, the facade's put policy (a
    // write without waiting) and the library-wide put timeout (meta_ops.cpp keeps it here, so a
    // record that has no part of its own reads the timeout in force). Written under zirvMutex.
    static ConduitRare& rareDefaults();

    // The enum states' buffer (a dbr_ctrl_enum, zeroed when made); dropEnumStates frees it.
    // Caller holds zirvMutex. Throws std::bad_alloc.
    db_access_val* enumStatesBuffer();
    void dropEnumStates();

    // ---- accessors (copies taken under zirvMutex) ----
    db_access_val* getDataBuffer() const { return dataBuffer; }
    db_access_val* getCtrlBuffer() const { return ctrlBuffer; }
    db_access_val* getPutBuffer() const { return rareView().putBuffer; }
    ChannelGetCacheWaitPolicy getChannelGetCacheWaitPolicy() const;
    ChannelGetActionWhenMonitorPolicy getChannelGetActionWhenMonitorPolicy() const;
    ChannelRequestPolicy getChannelRequestPolicyGet() const;
    ChannelRequestPolicy getChannelRequestPolicyPut() const;
    ChannelRequestStatus getChannelRequestStatusGet() const;
    ChannelTimeoutPolicy getChannelTimeoutPolicyGet() const;
    ChannelRegalia getChannelRegalia() const;
    ChannelRequestMetaData getChannelRequestMetaData() const;
    ChannelRequestMetaDataClient getChannelRequestMetaDataClient() const;
    ChannelRequestMetaData getChannelRequestMetaPrimitive() const;
    unsigned int getHandle() const { return handle; }
    const char* getPV() const { return pv.c_str(); }
    chid getChannelID() const { return channelID; }
    int getStatus() const;

    // Grows a buffer to hold `bytes` (never shrinks; contents of a grown buffer are not kept).
    // Caller holds zirvMutex. Throws std::bad_alloc.
    static void ensureBytes(db_access_val*& buf, size_t& have, size_t bytes);
    // Makes dataBuffer `bytes` long or longer and not shared with anyone, for a reply to be
    // copied in (its former contents are not kept). Caller holds zirvMutex. Throws std::bad_alloc.
    void ensureDataBytes(size_t bytes);
    // The cache window made anew from nelemCacheChosen and nelemCacheAsked. Caller holds zirvMutex.
    void fitCacheWindow()
    {
        unsigned int n = nelemCacheChosen;
        if (nelemCacheAsked) {
            const unsigned int offset = channelRequestMetaData.offset;
            const unsigned int held = nelemCacheAsked > offset ? nelemCacheAsked - offset : 1;
            if (n > held) n = held;
        }
        channelRequestMetaData.nelemCache = n ? n : 1;
    }
    // A share of the data block, which the record then never writes again. Caller holds
    // zirvMutex, and the reply is larger than dataInline (else there is no block, nor perhaps a
    // rare part).
    std::shared_ptr<char[]> shareDataBlock()
    {
        rarePart->dataBlockShared = true;
        return rarePart->dataBlock;
    }
};

// ---- the four modifiers the transfer engine writes back with ----
struct change_status {
    explicit change_status(int s) : new_status(s) {}
    void operator()(Conduit& c) const { c.status = new_status; }
    int new_status;
};
struct change_channelTimeoutPolicyGet {
    explicit change_channelTimeoutPolicyGet(const ChannelTimeoutPolicy& p) : new_channelTimeoutPolicy(p) {}
    void operator()(Conduit& c) const { c.rare().channelTimeoutPolicyGet = new_channelTimeoutPolicy; }
    ChannelTimeoutPolicy new_channelTimeoutPolicy;
};
struct change_channelRequestStatusGet {
    explicit change_channelRequestStatusGet(const ChannelRequestStatus& s) : new_ChannelRequestStatus(s) {}
    void operator()(Conduit& c) const { c.channelRequestStatusGet = new_ChannelRequestStatus; }
    ChannelRequestStatus new_ChannelRequestStatus;
};
struct change_channelRequestMetaDataClient {
    explicit change_channelRequestMetaDataClient(const ChannelRequestMetaDataClient& d) : new_channelData(d) {}
    void operator()(Conduit& c) const { c.channelRequestMetaDataClient = new_channelData; }
    ChannelRequestMetaDataClient new_channelData;
};

// ---- the table ----
// Name (opening; in name order) and handle, hashed (every look-up; no order). Each index costs
// every record its hooks in the node (24 bytes the ordered one, 16 the hashed one, and the hashed
// one's bucket, 8). A walk in handle order (a listing) sorts the records (channel::inHandleOrder).
struct by_pv {};
struct by_handle_hash {};

namespace bmi = boost::multi_index;

typedef bmi::multi_index_container<
    Conduit,
    bmi::indexed_by<
        bmi::ordered_non_unique<bmi::tag<by_pv>, bmi::member<Conduit, channel::ChannelName, &Conduit::pv>,
                                std::less<std::string_view>>,
        bmi::hashed_unique<bmi::tag<by_handle_hash>, bmi::member<Conduit, unsigned int, &Conduit::handle>>>,
    channel::RecordAllocator<Conduit>>
    zirvConduit_set;

typedef zirvConduit_set::index<by_pv>::type zirvConduit_set_by_pv;
typedef zirvConduit_set::index<by_handle_hash>::type zirvConduit_set_by_handle_hash;

extern zirvConduit_set cs;   // the channel table
extern bool MUTEX;           // always true, tested nowhere (every writer takes zirvMutex): the library's layout requires it
extern TableMutex zirvMutex; // recursive
