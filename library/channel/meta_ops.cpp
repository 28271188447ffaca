// Channel metadata: what the layer knows of a channel besides its value — units and precision,
// alarms and stamp of the latest reply, enum states, description, the facts of the latest reply
// or event, name parts, contexts — and the library-wide timeouts. (The facade's waveform-as-text reads are in
// facade/metadata.cpp.)
//
// Threads: the queries run on any thread, take zirvMutex for a short copy and never block or
// touch the network. onMetaCtrl runs on libca's threads. supplementDescriptions blocks for at
// most its timeout and must run without zirvMutex (it creates and clears channels) and, in the
// module, with the interpreter lock released.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <epicsTime.h>

#include "channel/connect.h"
#include "channel/handle_helper.h"
#include "channel/interrupt.h"
#include "channel/policy_helper.h"
#include "channel/table.h"
#include "model/holders.h"
#include "model/text_constants.h"

using namespace channel;

namespace {

// What a channel's DESC field told us (units and precision are kept in the record). Kept beside
// the table, keyed by handle, under zirvMutex; entries of channels closed since are dropped now and
// then (handles are never reused, so a stale entry is never read: every query checks the record first).
struct ChannelMeta {
    bool hasDescription = false;
    std::string description;
};
std::unordered_map<unsigned int, ChannelMeta> metaOf;

// zirvMutex held. Throws std::bad_alloc.
ChannelMeta& metaFor(unsigned int h)
{
    if (metaOf.size() > 64 && metaOf.size() > 2 * cs.size())
        for (auto it = metaOf.begin(); it != metaOf.end();)
            it = known(find(it->first)) ? std::next(it) : metaOf.erase(it);
    return metaOf[h];
}

// zirvMutex held; null when the handle has no record or nothing is known yet.
const ChannelMeta* metaKnown(unsigned int h)
{
    if (!known(find(h))) return nullptr;
    auto m = metaOf.find(h);
    return m == metaOf.end() ? nullptr : &m->second;
}

std::string cut(const char* s, size_t room) { return std::string(s, strnlen(s, room)); }

// Units and precision of a control record; false for a type that carries none.
bool unitsPrecision(chtype type, const void* dbr, std::string& units, short& precision)
{
    switch (type) {
    case DBR_CTRL_DOUBLE: {
        auto* d = static_cast<const dbr_ctrl_double*>(dbr);
        units = cut(d->units, MAX_UNITS_SIZE);
        precision = d->precision;
        return true;
    }
    case DBR_CTRL_FLOAT: {
        auto* d = static_cast<const dbr_ctrl_float*>(dbr);
        units = cut(d->units, MAX_UNITS_SIZE);
        precision = d->precision;
        return true;
    }
    case DBR_CTRL_SHORT: units = cut(static_cast<const dbr_ctrl_short*>(dbr)->units, MAX_UNITS_SIZE); break;
    case DBR_CTRL_CHAR: units = cut(static_cast<const dbr_ctrl_char*>(dbr)->units, MAX_UNITS_SIZE); break;
    case DBR_CTRL_LONG: units = cut(static_cast<const dbr_ctrl_long*>(dbr)->units, MAX_UNITS_SIZE); break;
    default: return false;
    }
    precision = 0;
    return true;
}

// What the channel's connection tells of its units and precision, newer than any control read
// made so far. Takes zirvMutex.
void connectionMeta(unsigned int h, const std::string& units, short precision)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return;
    Conduit& c = writable(it);
    c.connMetaKnown = true;
    std::memset(c.connUnits, 0, sizeof c.connUnits);
    std::memcpy(c.connUnits, units.data(), std::min(units.size(), sizeof c.connUnits));
    c.connPrecision = precision;
    if (ConduitRare* rare = c.rarePart.get()) rare->ctrlDoneThen = rare->ctrlDone;
}

// libca thread: the control record asked for by requestMetaCtrl.
// It counts in the extras window whatever it brings (a disconnection's ECA_DISCONN too).
void onMetaCtrl(struct event_handler_args args)
{
    const unsigned int h = handleOf(args.usr);
    std::string units;  // at most 8 characters: no allocation
    short precision = 0;
    const bool facts = args.status == ECA_NORMAL && args.dbr && unitsPrecision(args.type, args.dbr, units, precision);
    bool refill;
    {
        Guard g(zirvMutex);
        refill = extrasAnswered(h, args.chid);
        if (facts) connectionMeta(h, units, precision);  // zirvMutex is recursive
    }
    if (refill) refillExtras();
}

// Units and precision: the newer of the latest control read's and the latest connection's (a
// server back after a restart may have others than a control read before it showed).
// 1 or 1017; false in `found` when neither is known.
int ctrlFacts(unsigned int h, std::string& units, short& precision, bool& found)
{
    found = false;
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return EZIRV_INVALID_HANDLE;
    const ConduitRare& rare = it->rareView();
    const bool connectionNewer = it->connMetaKnown && rare.ctrlDoneThen == rare.ctrlDone;
    if (!connectionNewer && rare.ctrlReply &&
        unitsPrecision(rare.channelRequestMetaCtrl.dbrDataType, rare.ctrlReply, units, precision)) {
        found = true;
    } else if (it->connMetaKnown) {
        units = cut(it->connUnits, sizeof it->connUnits);
        precision = it->connPrecision;
        found = true;
    }
    return ECA_NORMAL;
}

// Alarms and stamp of the latest reply when its class carries them, else those the last holder
// read recorded.
struct Latest {
    bool alarms = false;
    short status = -1;
    short severity = -1;
    epicsTimeStamp ts = {0, 0};
};

bool latest(unsigned int h, Latest& l)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return false;
    const Conduit& c = *it;
    const chtype t = c.channelRequestMetaData.dbrDataType;
    bool stamp = false;
    if (c.dataBuffer && t >= DBR_STS_STRING && t <= DBR_TIME_DOUBLE) {
        // Every status and time layout begins with status and severity; the time ones go on
        // with the stamp.
        auto* sts = reinterpret_cast<const dbr_sts_string*>(c.dataBuffer);
        l.alarms = true;
        l.status = sts->status;
        l.severity = sts->severity;
        if (t >= DBR_TIME_STRING) {
            l.ts = reinterpret_cast<const dbr_time_string*>(c.dataBuffer)->stamp;
            stamp = true;
        }
    }
    if (!l.alarms && c.alarmStatus >= 0) {
        l.alarms = true;
        l.status = c.alarmStatus;
        l.severity = c.alarmSeverity;
    }
    if (!stamp) l.ts = c.ts;
    return true;
}

// The state strings of an enum channel (fetched on connection), or none.
std::vector<std::string> enumStates(unsigned int h)
{
    std::vector<std::string> states;
    read(h, [&](const Conduit& c) {
        if (!c.ctrlBuffer) return;
        auto* e = reinterpret_cast<const dbr_ctrl_enum*>(c.ctrlBuffer);
        const short n = std::min<short>(std::max<short>(e->no_str, 0), MAX_ENUM_STATES);
        for (short i = 0; i < n; ++i) states.push_back(cut(e->strs[i], MAX_ENUM_STRING_SIZE));
    });
    return states;
}

ChannelRequestMetaData replyFacts(unsigned int h)
{
    ChannelRequestMetaData m;
    read(h, [&](const Conduit& c) { m = c.channelRequestMetaData; });
    return m;
}

// Piece `index` (0 or 1) of the name split at ':', "" when the name has fewer than two pieces.
int namePiece(unsigned int h, size_t index, std::string& out)
{
    std::string pv;
    if (!read(h, [&](const Conduit& c) { pv = c.pv; })) return EZIRV_INVALID_HANDLE;
    const size_t colon = pv.find(':');
    if (colon == std::string::npos) return ECA_NORMAL;
    const size_t next = pv.find(':', colon + 1);
    out = index == 0 ? pv.substr(0, colon) : pv.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    return ECA_NORMAL;
}

// ---- library-wide timeouts, under zirvMutex ----
// What new records start from: the timeouts of the records' shared rare defaults, so a record
// without a rare part of its own reads the ones in force.
ChannelTimeoutPolicy& defaultPut = Conduit::rareDefaults().channelTimeoutPolicyPut;
ChannelTimeoutPolicy& defaultGet = Conduit::rareDefaults().channelTimeoutPolicyGet;
ChannelTimeoutPolicy sgPut, sgGet;            // synchronous groups

template <class F>
void forEachRecord(F&& f)
{
    auto& index = cs.get<by_handle_hash>();
    for (auto it = index.begin(); it != index.end(); ++it) inPlace(it, f);
}

// The smaller (pickMin) or larger timeout over the records; the defaults for an empty table.
void rangeTimeouts(bool pickMin, double& put, double& get)
{
    Guard g(zirvMutex);
    if (cs.empty()) {
        put = defaultPut.getTimeout();
        get = defaultGet.getTimeout();
        return;
    }
    bool first = true;
    for (const Conduit& c : cs) {
        const double p = c.rareView().channelTimeoutPolicyPut.getTimeout(), q = c.rareView().channelTimeoutPolicyGet.getTimeout();
        if (first) {
            put = p;
            get = q;
            first = false;
        } else {
            put = pickMin ? std::min(put, p) : std::max(put, p);
            get = pickMin ? std::min(get, q) : std::max(get, q);
        }
    }
}

// ---- descriptions ----
struct DescBatch;
struct DescFetch {
    DescBatch* batch = nullptr;
    unsigned int handle = 0;
    chid ch = nullptr;
    bool done = false;
    bool ok = false;
    std::string text;
};
struct DescBatch {
    std::mutex m;
    std::condition_variable cv;
    size_t pending = 0;
};

void finish(DescFetch* f, bool ok, const char* text)
{
    {
        std::lock_guard<std::mutex> lock(f->batch->m);
        if (f->done) return;
        f->done = true;
        f->ok = ok;
        if (ok) f->text = cut(text, MAX_STRING_SIZE);
        --f->batch->pending;
    }
    f->batch->cv.notify_all();
}

void onDescGet(struct event_handler_args args)
{
    auto* f = static_cast<DescFetch*>(args.usr);
    const bool ok = args.status == ECA_NORMAL && args.dbr && args.type == DBR_STRING;
    finish(f, ok, ok ? static_cast<const char*>(args.dbr) : "");
}

void onDescConnect(struct connection_handler_args args)
{
    if (args.op != CA_OP_CONN_UP) return;
    HandlerWork work;  // its get and flush call into the context
    if (!work) return;
    auto* f = static_cast<DescFetch*>(ca_puser(args.chid));
    if (ca_array_get_callback(DBR_STRING, 1, args.chid, onDescGet, f) != ECA_NORMAL) finish(f, false, "");
    else ca_flush_io();
}

}  // namespace

namespace channel {

bool displayPrecision(unsigned int h, short& precision)
{
    std::string units;
    bool found = false;
    ctrlFacts(h, units, precision, found);
    return found;
}

bool requestMetaCtrl(chid ch, unsigned int h, chtype nativeType)
{
    if (!ch) return false;
    // Strings and enums carry no units nor precision (an enum's states come with the connection's
    // DBR_CTRL_ENUM already): the connection says so at once, so what a connection or control read
    // said of the channel as another type (a server back with a text where a double was) is over.
    if (nativeType == DBF_STRING || nativeType == DBF_ENUM) {
        connectionMeta(h, std::string(), 0);
        return false;
    }
    if (nativeType < DBF_SHORT || nativeType > DBF_DOUBLE) return false;
    return ca_array_get_callback(dbf_type_to_DBR_CTRL(nativeType), 1, ch, onMetaCtrl, userArgOf(h)) == ECA_NORMAL;
}

void supplementDescriptions(const std::vector<unsigned int>& handles, double timeout)
{
    DescBatch batch;
    std::vector<std::unique_ptr<DescFetch>> fetches;
    for (unsigned int h : handles) {
        std::string pv;
        bool up = false;
        read(h, [&](const Conduit& c) {
            pv = c.pv;
            up = c.channelRegalia.connectFlag;
        });
        if (!up) continue;
        auto f = std::make_unique<DescFetch>();
        f->batch = &batch;
        f->handle = h;
        {
            std::lock_guard<std::mutex> lock(batch.m);
            ++batch.pending;
        }
        const std::string field = pv.substr(0, pv.find('.')) + ".DESC";
        if (ca_create_channel(field.c_str(), onDescConnect, f.get(), CA_PRIORITY_DEFAULT, &f->ch) != ECA_NORMAL) {
            f->ch = nullptr;
            finish(f.get(), false, "");
        }
        fetches.push_back(std::move(f));
    }
    if (fetches.empty()) return;
    ca_flush_io();
    {
        // A DESC nobody serves costs the whole wait; a second is ample for a server that is up.
        // Interrupted (interrupt.h), it ends as at the deadline.
        std::unique_lock<std::mutex> lock(batch.m);
        waitInterruptibly(batch.cv, lock, deadlineIn(std::max(timeout, 1.0)), [&] { return batch.pending == 0; });
    }
    // After ca_clear_channel returns libca calls no handler of that channel, so the fetches
    // may be read and freed.
    for (auto& f : fetches)
        if (f->ch) ca_clear_channel(f->ch);
    ca_flush_io();
    Guard g(zirvMutex);
    for (auto& f : fetches) {
        if (!f->ok || !known(find(f->handle))) continue;
        ChannelMeta& m = metaFor(f->handle);
        m.hasDescription = true;
        m.description = f->text;
    }
}

void applyTimeoutDefaults(Conduit& c)
{
    Guard g(zirvMutex);
    if (!c.rarePart) return;
    c.rarePart->channelTimeoutPolicyPut = defaultPut;
    c.rarePart->channelTimeoutPolicyGet = defaultGet;
}

}  // namespace channel

// ---------------------------------------------------------------- HandleHelper

unsigned int HandleHelper::setNelem(unsigned int h)
{
    unsigned int n = 0;
    change(h, [&](Conduit& c) {
        // Not connected yet: the first connection gives the native count.
        if (!c.channelRegalia.connectFlag) c.nelemSetByClient = false;
        n = c.channelRequestMetaDataClient.nelem = std::max(c.channelRegalia.nelem, 1u);
    });
    return n;
}

int HandleHelper::getPrecision(unsigned int h, short& precision) const
{
    std::string units;
    short p = precision;
    bool found = false;
    const int s = ctrlFacts(h, units, p, found);
    if (found) precision = p;
    return s;
}

int HandleHelper::getUnits(unsigned int h, std::string& units) const
{
    std::string u;
    short p = 0;
    bool found = false;
    const int s = ctrlFacts(h, u, p, found);
    if (found) units = u;
    return s;
}

int HandleHelper::getAlarmStatusSeverity(unsigned int h, short alarm[2]) const
{
    Latest l;
    if (!latest(h, l)) return EZIRV_INVALID_HANDLE;
    alarm[0] = l.status;
    alarm[1] = l.severity;
    return ECA_NORMAL;
}

bool HandleHelper::hasAlarmStatusSeverity(unsigned int h) const
{
    Latest l;
    return latest(h, l) && l.alarms;
}

bool HandleHelper::hasDescription(unsigned int h) const
{
    Guard g(zirvMutex);
    const ChannelMeta* m = metaKnown(h);
    return m && m->hasDescription;
}

int HandleHelper::getDescription(unsigned int h, std::string& description) const
{
    Guard g(zirvMutex);
    if (!known(find(h))) return EZIRV_INVALID_HANDLE;
    if (const ChannelMeta* m = metaKnown(h); m && m->hasDescription) description = m->description;
    return ECA_NORMAL;
}

std::vector<std::string> HandleHelper::getEnumStrings(unsigned int h) const { return enumStates(h); }

std::string HandleHelper::getStringFromEnum(unsigned int h, unsigned short value) const
{
    const std::vector<std::string> states = enumStates(h);
    return value < states.size() ? states[value] : INVALID_ENUM_RETURN_STRING;
}

short HandleHelper::getEnumFromString(unsigned int h, const std::string& state) const
{
    const std::vector<std::string> states = enumStates(h);
    auto it = std::find(states.begin(), states.end(), state);
    return it == states.end() ? -1 : static_cast<short>(it - states.begin());
}

int HandleHelper::getTimeStamp(unsigned int h, epicsTimeStamp& ts) const
{
    Latest l;
    if (!latest(h, l)) return EZIRV_INVALID_HANDLE;
    ts = l.ts;
    return ECA_NORMAL;
}

etsNorm HandleHelper::getEpicsTimeStampAsUInt32(unsigned int h)
{
    epicsTimeStamp ts = {0, 0};
    getTimeStamp(h, ts);
    _etsNorm.secPastEpoch = ts.secPastEpoch;
    _etsNorm.nsec = ts.nsec;
    return _etsNorm;
}

etsDate HandleHelper::getEpicsTimeStampAsDate(unsigned int h)
{
    epicsTimeStamp ts = {0, 0};
    getTimeStamp(h, ts);
    if (ts.nsec > 999999999u) ts.nsec = 0;  // no valid stamp has it; the converter would refuse it
    return _etsDate = epicsTimeStampAsDate(ts);
}

int HandleHelper::getDataTypeRequest(unsigned int h, long& type) const
{
    return read(h, [&](const Conduit& c) { type = c.channelRequestMetaDataClient.dataType; }) ? ECA_NORMAL
                                                                                              : EZIRV_INVALID_HANDLE;
}

chtype HandleHelper::getDataTypeCB(unsigned int h) const { return replyFacts(h).dataType; }
chtype HandleHelper::getDbrDataTypeCB(unsigned int h) const { return replyFacts(h).dbrDataType; }
ZIRVNUM::DBR_TYPE HandleHelper::getZirvDbrTypeCB(unsigned int h) const { return replyFacts(h).zirvDbrType; }
unsigned int HandleHelper::getUsrArgsAsUInt(unsigned int h) const { return handleOf(replyFacts(h).usrArg); }

int HandleHelper::getChannelDevice(unsigned int h, std::string& device) const { return namePiece(h, 0, device); }
int HandleHelper::getChannelAttribute(unsigned int h, std::string& attribute) const { return namePiece(h, 1, attribute); }

ca_client_context* HandleHelper::getContextFromHandle(unsigned int h) const
{
    // One context serves every channel of the process.
    Guard g(zirvMutex);
    return known(find(h)) ? processContext : nullptr;
}

ca_client_context* HandleHelper::getContextFromPV(const char* pv) const
{
    const unsigned int h = getHandleFromPV(pv);
    return h ? getContextFromHandle(h) : nullptr;
}

// ---------------------------------------------------------------- Connect

namespace {
int attachTo(ca_client_context* ctx)
{
    if (!ctx) return EZIRV_NULLCONTEXT;
    if (ca_current_context() == ctx) return ECA_NORMAL;
    return ca_attach_context(ctx);
}
}  // namespace

int Connect::attachContextByHandle(unsigned int h) const { return attachTo(getClientContext(h)); }
int Connect::attachContextByPVName(const char* pv) const { return attachTo(getClientContext(pv)); }

// ---------------------------------------------------------------- PolicyHelper

int PolicyHelper::setTimeout(double put, double get)
{
    Guard g(zirvMutex);
    defaultPut.setTimeout(put);
    defaultGet.setTimeout(get);
    forEachRecord([&](Conduit& c) {
        if (!c.rarePart) return;
        c.rarePart->channelTimeoutPolicyPut.setTimeout(put);
        c.rarePart->channelTimeoutPolicyGet.setTimeout(get);
    });
    return ECA_NORMAL;
}

int PolicyHelper::getTimeoutMin(double& put, double& get) const
{
    rangeTimeouts(true, put, get);
    return ECA_NORMAL;
}

int PolicyHelper::getTimeoutMax(double& put, double& get) const
{
    rangeTimeouts(false, put, get);
    return ECA_NORMAL;
}

int PolicyHelper::setSelfGoverningTimeout(bool b)
{
    Guard g(zirvMutex);
    defaultPut.setSelfGoverningTimeout(b);
    defaultGet.setSelfGoverningTimeout(b);
    forEachRecord([&](Conduit& c) {
        if (!c.rarePart) return;
        c.rarePart->channelTimeoutPolicyPut.setSelfGoverningTimeout(b);
        c.rarePart->channelTimeoutPolicyGet.setSelfGoverningTimeout(b);
    });
    return ECA_NORMAL;
}

int PolicyHelper::setSGTimeout(double put, double get)
{
    Guard g(zirvMutex);
    sgPut.setTimeout(put);
    sgGet.setTimeout(get);
    return ECA_NORMAL;
}

// One pair serves every synchronous group, so its minimum and maximum are the pair.
int PolicyHelper::getSGTimeoutMin(double& put, double& get) const
{
    Guard g(zirvMutex);
    put = sgPut.getTimeout();
    get = sgGet.getTimeout();
    return ECA_NORMAL;
}

int PolicyHelper::getSGTimeoutMax(double& put, double& get) const { return getSGTimeoutMin(put, get); }

int PolicyHelper::setSGSelfGoverningTimeout(bool b)
{
    Guard g(zirvMutex);
    sgPut.setSelfGoverningTimeout(b);
    sgGet.setSelfGoverningTimeout(b);
    return ECA_NORMAL;
}

void channel::supplementChannels(const std::vector<unsigned int>& handles, double timeout)
{
    for (unsigned int h : handles) {
        chid ch = nullptr;
        chtype native = -1;
        read(h, [&](const Conduit& c) {
            if (c.channelRegalia.connectFlag) ch = c.channelID;
            native = c.channelRegalia.dataType;
        });
        if (ch) askConnectionExtras(ch, h, native);
    }
    supplementDescriptions(handles, timeout);
    ca_flush_io();
}
