// Monitors: subscriptions that keep a channel's cache current and deliver events.
//
// Each channel record keeps its MonitorPolicy vector; libca's user argument of a subscription
// is the monitor id, and `owner` maps an id to its channel's handle. An event first refreshes
// the record's data buffer (under zirvMutex; graphic and control records as the status records
// of their values), then, with every lock released, reaches the
// exported function the policy's handler names; a data delivery's holder is filled then, from
// libca's event buffer and what was copied under the lock (name, enum states, native type).
// A subscription asked for on a channel that has not connected yet is made by its first
// connection event (its native type is unknown before). A throttled monitor's newest event that
// came within its gap is owed to its callable until the gap ends: the payer thread (payOwed)
// takes it under zirvMutex and reaches the callable without it. One that took the whole array, or the
// native type, is made again by a connection event that brings another native count or type; one
// of plain records for the whole array asks for status records and takes their values. ca_create_subscription and
// ca_clear_subscription run without zirvMutex: libca waits for an event in progress, whose
// handler may be waiting for zirvMutex.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <iostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "channel/connect.h"
#include "channel/exported_callbacks.h"
#include "channel/table.h"

using namespace channel;

namespace {

std::unordered_map<unsigned int, unsigned int> owner;  // monitor id -> handle; under zirvMutex
// Ids of the subscriptions made for their channel's native value type at the time; under zirvMutex.
// A server back with another type for the channel has them made again for the new one.
std::unordered_set<unsigned int> nativeTyped;
// Ids of the subscriptions of plain records made for the server's current length: they are asked
// for as status records (a server sends no plain record of an empty array), and their events reach
// the cache and the callable as the plain records of their values. Under zirvMutex.
std::unordered_set<unsigned int> asStatus;

enum class Delivery { CacheOnly, Python, PythonData };

// The newest event a throttled monitor's callable did not have (it came sooner than the monitor's
// gap after the last delivery), owed to the callable at `due`, when the gap has passed: so a
// callable ends on its monitor's newest value, also when the channel changes no more after a
// burst. A data delivery keeps the event's record (`record`; `args` without its dbr).
struct Owed {
    unsigned int handle = 0;
    Delivery kind = Delivery::Python;
    boost::posix_time::ptime due;
    event_handler_args args{};
    std::vector<char> record;
};
// Monitor id -> its owed event; under zirvMutex. Never destroyed: the payer may look at it
// while the process ends.
auto& owed = *new std::unordered_map<unsigned int, Owed>();

void forget(unsigned int id)
{
    owner.erase(id);
    nativeTyped.erase(id);
    asStatus.erase(id);
    if (!owed.empty()) owed.erase(id);
}


// The channel name of the data delivery in progress on this (libca) thread.
thread_local std::string dataName;

// The holder of a data delivery, filled from the event itself. Built straight into the exported
// function's parameter (returned by value: no second holder, no copy) and outside zirvMutex:
// `states` is the channel's enum states copied under it (null when it has none). An event of
// fewer elements than the monitor's count (`wanted`: a server's current length) has zeros after them.
PVDataHolder dataOf(const event_handler_args& args, unsigned long wanted, const std::string& pv,
                    const dbr_ctrl_enum* states, chtype nativeType)
{
    const unsigned long got = args.count > 0 ? static_cast<unsigned long>(args.count) : 0;
    PVDataHolder pvd(static_cast<unsigned int>(std::max<unsigned long>({got, wanted, 1})));
    fillHolder(pvd, pv, args.type, got, args.dbr, states, nativeType);
    if (got < wanted) {
        std::memset(static_cast<void*>(pvd.val.get() + got), 0, sizeof(ZIRV_DATATYPE_UNION) * (wanted - got));
        pvd.nelem = static_cast<unsigned int>(wanted);
    }
    return pvd;
}

// An event into the record's data buffer, the channel's cache. A monitor that asked for graphic
// or control records (DBR_GR, DBR_CTRL) keeps the cache current all the same: their values and
// alarms go in as the status record of those values, the form every cache read takes (the
// limits and units are for the event's callable). An event of fewer elements than the monitor's
// count (`wanted`) goes in with zeros after them, as a server that fills the count sends it;
// the cache window is cut to that count. Under zirvMutex.
void storeEvent(Conduit& c, const event_handler_args& args, unsigned long wanted)
{
    const bool rich = args.type >= DBR_GR_STRING && args.type <= DBR_CTRL_DOUBLE;
    const unsigned long got = args.count > 0 ? static_cast<unsigned long>(args.count) : 0;
    if (!rich && got >= wanted) {
        storeReply(c, args.chid, args.type, got, args.dbr, wanted);
        return;
    }
    const chtype type = rich ? static_cast<chtype>(DBR_STS_STRING + args.type % (DBR_DOUBLE + 1)) : args.type;
    const unsigned long n = std::max(got, wanted);
    thread_local std::vector<char> record;  // keeps its room for the next such event on this libca thread
    record.assign(dbr_size_n(type, n), 0);
    if (rich) {
        // Graphic and control records start with status and severity, as status records do.
        const auto* from = static_cast<const dbr_sts_short*>(args.dbr);
        auto* to = reinterpret_cast<dbr_sts_short*>(record.data());
        to->status = from->status;
        to->severity = from->severity;
    } else {
        const auto* head = static_cast<const char*>(args.dbr);
        std::memcpy(record.data(), head, static_cast<const char*>(dbr_value_ptr(args.dbr, type)) - head);
    }
    std::memcpy(dbr_value_ptr(record.data(), type), dbr_value_ptr(args.dbr, args.type),
                static_cast<size_t>(dbr_value_size[type]) * got);
    storeReply(c, args.chid, type, n, record.data(), wanted);
}

// Calls the exported function of a monitor's handler (kind Python or PythonData), without
// locks. `name` is the channel's name; a data delivery's holder is filled from args.
void reach(unsigned int id, Delivery kind, void* cb, void* userArgs, unsigned int h, std::string& name,
           const event_handler_args& args, unsigned long wanted, const dbr_ctrl_enum* states, chtype nativeType)
{
    if (kind == Delivery::PythonData) {
        try {
            // Handed over whole: the module keeps these cells, it does not copy them again. The
            // name is copied into its parameter, not moved: the holder is filled from it too, and
            // the two arguments are made in no given order.
            cy_data_event_handler_wrapper(cb, h, name, dataOf(args, wanted, name, states, nativeType));
        } catch (const std::exception& e) {  // no room for the holder
            std::cout << "monitor event " << id << " dropped: " << e.what() << std::endl;
        }
    } else if (cb) {
        cy_event_handler_wrapper(cb, h, std::move(name));
    } else {
        py_cb_handle_monid_wrapper(h, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(userArgs)));
    }
}

// The payer of owed events: a thread of its own, started with the first owed event, asleep while
// nothing is owed. It takes the events that are due under zirvMutex (their monitors' last
// delivery is then now) and reaches their callables without it. Its mutex and signal are never
// destroyed; an exit handler stops and joins it.
std::mutex& payMutex = *new std::mutex();
std::condition_variable& payWake = *new std::condition_variable();
bool payKicked = false;  // under payMutex: an event was owed since the payer last looked
bool payStop = false;    // under payMutex
std::thread* payer = nullptr;

void payOwed()
{
    std::vector<Owed> due;
    for (;;) {
        boost::posix_time::ptime next;  // the earliest due time still ahead; none: not a date
        struct Call {
            Owed* o;
            void* cb;
            void* userArgs;
            std::string name;
            unsigned long wanted;
            std::optional<dbr_ctrl_enum> states;
            chtype nativeType;
            unsigned int id;
        };
        std::vector<Call> calls;
        due.clear();
        try {
            Guard g(zirvMutex);
            const auto now = boost::posix_time::microsec_clock::universal_time();
            for (auto o = owed.begin(); o != owed.end();) {
                if (o->second.due > now) {
                    if (next.is_not_a_date_time() || o->second.due < next) next = o->second.due;
                    ++o;
                    continue;
                }
                const unsigned int id = o->first;
                auto it = find(o->second.handle);
                Call call{nullptr, nullptr, nullptr, {}, 0, std::nullopt, -1, id};
                bool found = false;
                if (known(it))
                    inPlace(it, [&](Conduit& c) {
                        for (MonitorPolicy& mp : c.rare().monitors)
                            if (mp.id == id) {
                                mp.lastUpdate = now;
                                call.cb = mp.cyCallback;
                                call.userArgs = mp.userArgs;
                                call.wanted = mp.nelem;
                                found = true;
                            }
                    });
                if (found) {
                    call.name = it->pv;
                    call.nativeType = it->channelRegalia.dataType;
                    if (it->ctrlBuffer) call.states = *reinterpret_cast<const dbr_ctrl_enum*>(it->ctrlBuffer);
                    due.push_back(std::move(o->second));
                    calls.push_back(std::move(call));
                }
                o = owed.erase(o);
            }
        } catch (const std::exception& e) {
            std::cout << "owed monitor events dropped: " << e.what() << std::endl;
            calls.clear();
        }
        for (size_t i = 0; i < calls.size(); ++i) {
            Owed& o = due[i];
            Call& c = calls[i];
            o.args.dbr = o.record.empty() ? nullptr : o.record.data();
            if (o.kind == Delivery::PythonData && !c.cb) continue;
            reach(c.id, o.kind, c.cb, c.userArgs, o.handle, c.name, o.args, c.wanted,
                  c.states ? &*c.states : nullptr, c.nativeType);
        }
        std::unique_lock<std::mutex> lk(payMutex);
        if (!payKicked && !payStop) {
            if (next.is_not_a_date_time()) {
                payWake.wait(lk, [] { return payKicked || payStop; });
            } else {
                const auto left = next - boost::posix_time::microsec_clock::universal_time();
                payWake.wait_for(lk, std::chrono::microseconds(std::max<int64_t>(static_cast<int64_t>(left.total_microseconds()), 0) + 1),
                                 [] { return payKicked || payStop; });
            }
        }
        if (payStop) return;
        payKicked = false;
    }
}

void stopPayer()
{
    if (inForkedChild) return;  // the child's copy of a thread it does not have
    {
        std::lock_guard<std::mutex> lk(payMutex);
        payStop = true;
    }
    payWake.notify_all();
    if (payer && payer->joinable()) payer->join();
}

// An event was owed: the payer looks again (started the first time). Without zirvMutex.
void kickPayer()
{
    static std::once_flag started;
    std::call_once(started, [] {
        payer = new std::thread(payOwed);
        std::atexit(stopPayer);
    });
    {
        std::lock_guard<std::mutex> lk(payMutex);
        payKicked = true;
    }
    payWake.notify_one();
}

// What an event did to its channel's record, for its delivery: the monitor's callable, user
// arguments and element count, and, for a throttled monitor within its gap, when the gap ends.
struct Recorded {
    void* cb = nullptr;
    void* userArgs = nullptr;
    unsigned long wanted = 0;  // the monitor's element count
    bool throttled = false;    // within its monitor's gap: the callable has it when the gap ends
    boost::posix_time::ptime due;
};

// Stores event args of monitor id into its channel's record c (the cache, the latest reply's
// facts) and decides whether a throttled monitor's gap holds it back. zirvMutex held.
Recorded recordEvent(Conduit& c, unsigned int id, const event_handler_args& args)
{
    Recorded r;
    MonitorPolicy* own = nullptr;  // the event's monitor, looked up once
    for (MonitorPolicy& mp : c.rare().monitors)
        if (mp.id == id) {
            own = &mp;
            break;
        }
    if (own) r.wanted = own->nelem;
    if (args.status == ECA_NORMAL && args.dbr) {
        storeEvent(c, args, r.wanted);
        c.channelRequestMetaData.usrArg = args.usr;  // the monitor id, for the callback queries
        if (c.getsDone >= c.getsSent) c.channelRequestStatusGet.setCallbackStatus(ECA_NORMAL);
    }
    if (!own) return r;
    MonitorPolicy& mp = *own;
    r.cb = mp.cyCallback;
    r.userArgs = mp.userArgs;
    // The clock is read only for a throttled monitor: the time of a delivery matters to nothing
    // else, and reading it costs a good part of an event.
    if (mp.notifyDeltaMilliSeconds) {
        const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
        const auto gap = boost::posix_time::milliseconds(mp.notifyDeltaMilliSeconds);
        if (!mp.lastUpdate.is_special() && now - mp.lastUpdate < gap) {
            r.throttled = true;  // the cache is fresh, the callable has it when the gap ends
            r.due = mp.lastUpdate + gap;
        } else {
            mp.lastUpdate = now;
        }
    }
    mp.status = args.status;
    return r;
}

// Keeps a throttled event of monitor id (channel h) as owed: the newest event of the gap
// replaces one owed before (its room kept); a data delivery keeps a copy of its record. True
// when none was owed before, and the payer is to look again. zirvMutex held.
bool keepOwed(unsigned int id, unsigned int h, Delivery kind, boost::posix_time::ptime due,
              const event_handler_args& args)
{
    auto [o, fresh] = owed.try_emplace(id);
    o->second.handle = h;
    o->second.kind = kind;
    o->second.due = due;
    o->second.args = args;
    o->second.args.dbr = nullptr;
    if (kind == Delivery::PythonData)
        o->second.record.assign(static_cast<const char*>(args.dbr),
                                static_cast<const char*>(args.dbr) + dbr_size_n(args.type, args.count));
    if (o->second.record.empty()) o->second.record.resize(1);  // an empty array's: a record all the same
    return fresh;
}

// A monitor event, on a libca thread: recorded under zirvMutex (recordEvent), then held back as
// owed (keepOwed, the payer delivers it) or delivered (reach) after the lock is released.
void onEvent(const event_handler_args& event, Delivery kind)
{
    const unsigned int id = handleOf(event.usr);
    event_handler_args args = event;  // a plain record's values, for a subscription asStatus
    unsigned int h = 0;
    std::string pv;
    Recorded r;
    bool withData = false;  // the data delivery calls someone with a value
    std::optional<dbr_ctrl_enum> states;
    chtype nativeType = -1;
    bool owe = false;  // a throttled event, owed to the callable (first of its gap)
    try {
        Guard g(zirvMutex);
        auto o = owner.find(id);
        if (o == owner.end()) return;
        h = o->second;
        auto it = find(h);
        if (!known(it)) return;
        if (args.dbr && !asStatus.empty() && asStatus.count(id)) {
            args.dbr = dbr_value_ptr(args.dbr, args.type);
            args.type -= DBR_STS_STRING;
        }
        r = recordEvent(writable(it), id, args);
        if (args.status != ECA_NORMAL) return;  // the cache is current; nobody is called
        if (kind == Delivery::CacheOnly) return;  // the cache is all such a monitor keeps
        if (r.throttled) {
            if (kind == Delivery::PythonData && (!r.cb || !args.dbr)) return;
            owe = keepOwed(id, h, kind, r.due, args);
            if (!owe) return;
        } else if (!owed.empty()) {
            owed.erase(id);  // this event is newer than the one owed
        }
        if (r.cb && kind == Delivery::PythonData) {
            if (!args.dbr) return;
            withData = true;
            dataName.assign(it->pv);  // keeps its capacity: no allocation for the channel's next event
            nativeType = it->channelRegalia.dataType;
            if (it->ctrlBuffer) states = *reinterpret_cast<const dbr_ctrl_enum*>(it->ctrlBuffer);
        } else if (r.cb) {
            pv = it->pv;  // a copy: the exported functions take the name by value
        }
    } catch (const std::exception& e) {
        std::cout << "monitor event " << id << " dropped: " << e.what() << std::endl;
        return;
    }
    if (owe) {
        kickPayer();
        return;
    }
    // Nobody waits for a monitor event on the table's signal: no wake-up here. libca's buffer
    // (args.dbr) stays valid until this handler returns.
    if (kind == Delivery::PythonData && !withData) return;
    reach(id, kind, r.cb, r.userArgs, h, kind == Delivery::PythonData ? dataName : pv, args, r.wanted,
          states ? &*states : nullptr, nativeType);
}

// Completes a policy for subscription on a connected channel: native count and type.
void settle(MonitorPolicy& mp, const ChannelRegalia& r)
{
    if (mp.dataType < DBR_STRING || mp.dataType > DBR_DOUBLE) mp.setDataType(r.dataType);
    if (mp.dbrDataType < 0 || mp.dbrDataType > DBR_CTRL_DOUBLE) mp.dbrDataType = Helper().convertToDbrType(mp.dataType, mp.zirvDbrType);
    if (mp.nelem == 0 || mp.nelem > r.nelem) mp.nelem = r.nelem;
}

// Subscribes mp (settled) and stores its event id; clears it again if the monitor was stopped
// or the channel closed meanwhile. Called without zirvMutex.
int subscribe(unsigned int h, MonitorPolicy mp)
{
    evid ev = nullptr;
    chid ch = nullptr;
    ChannelUse use;
    // A monitor of the whole array asks for the server's current length (count 0): a server
    // asked for more than it holds may fill the rest with anything. The event is filled up to
    // the monitor's count with zeros (storeEvent, dataOf).
    // A server sends no plain record of an empty array: such a monitor asks for status records
    // (asStatus, in place before the first event).
    unsigned long count = mp.nelem;
    chtype type = mp.dbrDataType;
    if (!change(h, [&](Conduit& c) {
            ch = use.take(c);
            if (mp.nelem > 1 && mp.nelem == c.channelRegalia.nelem) count = 0;
            if (count == 0 && dbr_type_is_plain(type)) {
                type += DBR_STS_STRING;
                asStatus.insert(mp.id);
            } else {
                asStatus.erase(mp.id);
            }
        }))
        return EZIRV_INVALID_HANDLE;
    int s = ch ? ca_create_subscription(type, count, ch, mp.mask, mp.handler, userArgOf(mp.id), &ev) : ECA_BADCHID;
    use.release();
    bool kept = false;
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (known(it)) {
            inPlace(it, [&](Conduit& c) {
                for (MonitorPolicy& p : c.rare().monitors)
                    if (p.id == mp.id) {
                        p = mp;
                        p.eventID = s == ECA_NORMAL ? ev : nullptr;
                        p.status = s;
                        kept = true;
                    }
            });
            if (mp.dataType == it->channelRegalia.dataType)
                nativeTyped.insert(mp.id);
            else
                nativeTyped.erase(mp.id);
        }
        if (!kept || s != ECA_NORMAL) forget(mp.id);
        if (kept && s != ECA_NORMAL) {
            // A failed subscription keeps no policy.
            inPlace(it, [&](Conduit& c) {
                for (auto p = c.rare().monitors.begin(); p != c.rare().monitors.end(); ++p)
                    if (p->id == mp.id) { c.rare().monitors.erase(p); break; }
            });
        }
    }
    if (s == ECA_NORMAL && !kept) ca_clear_subscription(ev);
    return s;
}

}  // namespace

void MonitorPolicy::callbackHandlerMonitor(struct event_handler_args args) { onEvent(args, Delivery::CacheOnly); }
void MonitorPolicy::PyCallbackHandlerMonitor(struct event_handler_args args) { onEvent(args, Delivery::Python); }
void MonitorPolicy::PyCallbackHandlerMonitorData(struct event_handler_args args) { onEvent(args, Delivery::PythonData); }

void channel::startDeferredMonitors(unsigned int h)
{
    std::vector<MonitorPolicy> waiting;
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (!known(it) || !it->channelRegalia.connectFlag) return;
        inPlace(it, [&](Conduit& c) {
            for (MonitorPolicy& mp : c.rare().monitors)
                if (!mp.eventID && mp.status == IZIRV_MONITOR_DELAYED_AS_CONN_DOWN) {
                    settle(mp, c.channelRegalia);
                    mp.status = ECA_NORMAL;  // taken: a second connection event leaves it alone
                    waiting.push_back(mp);
                }
        });
    }
    if (waiting.empty()) return;
    for (const MonitorPolicy& mp : waiting) subscribe(h, mp);
    ca_flush_io();
}

// A server back with another array size or value type for the channel: libca makes each
// subscription again with the count and type it was made with (the count cut to the new size),
// so one that took the whole array of the last connection (`before` elements) is made anew for
// the whole new array, and one made for the old native type anew for the new type. Called by the
// connection handler on libca's thread, without zirvMutex; the old subscription is taken out of
// its policy under the lock, so a monitorStop meanwhile clears only the new one.
namespace channel {
void remakeMonitors(unsigned int h, unsigned int before)
{
    std::vector<std::pair<evid, MonitorPolicy>> again;
    {
        Guard g(zirvMutex);
        auto it = find(h);
        if (!known(it) || !it->channelRegalia.connectFlag) return;
        const ChannelRegalia& r = it->channelRegalia;
        inPlace(it, [&](Conduit& c) {
            for (MonitorPolicy& mp : c.rare().monitors) {
                if (!mp.eventID) continue;
                const bool count = mp.nelem == before && r.nelem != before;
                const bool type = nativeTyped.count(mp.id) && mp.dataType != r.dataType;
                if (!count && !type) continue;
                again.emplace_back(mp.eventID, mp);
                MonitorPolicy& made = again.back().second;
                if (count) made.nelem = r.nelem;
                if (type) made.setDataType(r.dataType);
                made.eventID = nullptr;
                mp.eventID = nullptr;
            }
        });
    }
    if (again.empty()) return;
    for (auto& [ev, mp] : again) {
        ca_clear_subscription(ev);
        subscribe(h, mp);
    }
    ca_flush_io();
}
}  // namespace channel

int Connect::monitorStart(unsigned int handle, MonitorPolicy& mp)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return mp.status = s;
    bool connected = false;
    {
        Guard g(zirvMutex);
        auto it = find(handle);
        if (!known(it)) return mp.status = EZIRV_INVALID_HANDLE;
        if (it->channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED) return mp.status = IZIRV_CS_CLOSED;
        if (!mp.handler) mp.handler = &MonitorPolicy::callbackHandlerMonitor;
        connected = it->channelRegalia.connectFlag;
        if (connected) settle(mp, it->channelRegalia);
        mp.eventID = nullptr;
        mp.status = connected ? ECA_NORMAL : IZIRV_MONITOR_DELAYED_AS_CONN_DOWN;
        owner[mp.id] = handle;
        inPlace(it, [&](Conduit& c) { c.rare().monitors.push_back(mp); });
    }
    if (!connected) {
        // Made by the first connection event; a connection that came meanwhile is caught here.
        startDeferredMonitors(handle);
        return ECA_NORMAL;
    }
    const int s = subscribe(handle, mp);
    mp.status = s;
    if (s == ECA_NORMAL) {
        read(handle, [&](const Conduit& c) {
            for (const MonitorPolicy& p : c.rareView().monitors)
                if (p.id == mp.id) mp.eventID = p.eventID;
        });
        flushUnlessDeferred(channelMonitorPolicy);
    }
    return s;
}

int Connect::monitorStart(unsigned int handle, unsigned int& monitorID)
{
    MonitorPolicy mp;
    monitorID = mp.id;
    return monitorStart(handle, mp);
}

int Connect::monitorStart(unsigned int handle)
{
    unsigned int id;
    return monitorStart(handle, id);
}

namespace {

// Takes the chosen policies out of the record (and the id map) under the lock, then clears
// their subscriptions without it. 1017 for an unknown handle.
template <class Pick>
int stopWhere(unsigned int handle, Pick pick, bool& any)
{
    std::vector<evid> clear;
    {
        Guard g(zirvMutex);
        auto it = find(handle);
        if (!known(it)) return EZIRV_INVALID_HANDLE;
        inPlace(it, [&](Conduit& c) {
            if (!c.rarePart) return;  // no monitors
            std::vector<MonitorPolicy>& monitors = c.rarePart->monitors;
            for (auto p = monitors.begin(); p != monitors.end();) {
                if (!pick(*p)) { ++p; continue; }
                any = true;
                forget(p->id);
                if (p->eventID) clear.push_back(p->eventID);
                p = monitors.erase(p);
            }
        });
    }
    for (evid e : clear) ca_clear_subscription(e);
    return ECA_NORMAL;
}

}  // namespace

int Connect::monitorStop(unsigned int handle, unsigned int monitorID)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    bool any = false;
    int s = stopWhere(handle, [&](const MonitorPolicy& p) { return p.id == monitorID; }, any);
    if (s != ECA_NORMAL) return s;
    if (!any) return ECA_BADMONID;
    flushUnlessDeferred(channelMonitorPolicy);
    return ECA_NORMAL;
}

int Connect::monitorStop(unsigned int handle)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    bool any = false;
    int s = stopWhere(handle, [](const MonitorPolicy&) { return true; }, any);
    if (s == ECA_NORMAL && any) flushUnlessDeferred(channelMonitorPolicy);
    return s;
}

int Connect::monitorStop()
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return s;
    std::vector<unsigned int> handles;
    {
        Guard g(zirvMutex);
        for (const Conduit& c : cs)
            if (!c.rareView().monitors.empty()) handles.push_back(c.handle);
    }
    bool any = false;
    for (unsigned int h : handles) stopWhere(h, [](const MonitorPolicy&) { return true; }, any);
    if (any) flushUnlessDeferred(channelMonitorPolicy);
    return ECA_NORMAL;
}

void channel::forgetMonitors(const Conduit& c)
{
    for (const MonitorPolicy& p : c.rareView().monitors) forget(p.id);
}
