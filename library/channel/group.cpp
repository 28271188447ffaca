// The group table (group.h) and the group operations of Connect (define, open, close, the
// waits for the members' connections) and HandleHelper (group handles and member queries). The
// facade's group reads, writes and monitors are in facade/groups.cpp.
//
// Threads: any caller thread. Locks: the group table's own mutex for the table (never held while
// waiting for a connection); zirvMutex inside the channel calls made for the members.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "channel/collection.h"
#include "channel/group.h"
#include "channel/table.h"
#include "channel/connect.h"
#include "channel/handle_helper.h"

using namespace channel;

// ---------------------------------------------------------------- the table

namespace groups {
namespace {

// One named group. While it is open, members[i] and owned[i] belong to pvs[i], so the three keep
// the same length and order. A nonzero handle goes with an entry in openByHandle; markOpen,
// markClosed and forgetOpen change both under one hold of the mutex.
struct Group {
    std::vector<std::string> pvs;
    unsigned int handle = 0;              // 0: defined, not open
    std::vector<unsigned int> members;    // member channel handles while open
    std::shared_ptr<const Snapshot> open; // while open: what the open made, shared with the readers
    std::vector<bool> owned;              // the group's open created the channel (else it was open already)
    // Filled by addMonitors after the group has opened, and emptied by takeMonitors for a stop, by
    // markClosed for a close, or by forgetOpen.
    std::vector<MonitorRef> monitors;
};

TableMutex tableMutex{TableMutex::Rank::Leaf};  // guards everything below (held across a fork: table_mutex.h)
// A std::map keeps references to its elements valid while others are inserted or erased, which
// lets the functions below work through a Group& or Group*.
std::map<std::string, Group> byName;
std::map<unsigned int, std::string> openByHandle;
// Incremented before use, so the first open gets 1. forgetOpen leaves it alone, so a handle from
// before a terminate cannot come to name a group opened later.
unsigned int lastGroupHandle = 0;

// Call with tableMutex held, and drop the pointer before releasing it, since another thread may
// then erase the group. The byName look-up inserts nothing: a name in openByHandle is also in
// byName, because markClosed removes the handle before the definition.
Group* openGroup(unsigned int gh)
{
    auto it = openByHandle.find(gh);
    return it == openByHandle.end() ? nullptr : &byName[it->second];
}

}  // namespace

int define(const std::string& name, const std::vector<std::string>& pvs)
{
    if (name.empty()) return ECA_EMPTYSTR;
    std::lock_guard<TableMutex> g(tableMutex);
    // Creates the entry for a new name, with handle 0, so the test below lets it through. For a
    // known closed group the new list replaces the old one whole. An open group is refused because
    // its member handles are matched to pvs by position.
    Group& grp = byName[name];
    if (grp.handle) return EZIRV_GROUP_PREV_DEF;
    grp.pvs = pvs;
    return ECA_NORMAL;
}

bool isDefined(const std::string& name)
{
    std::lock_guard<TableMutex> g(tableMutex);
    return byName.count(name) != 0;
}

std::vector<std::string> names()
{
    std::lock_guard<TableMutex> g(tableMutex);
    std::vector<std::string> out;
    for (const auto& grp : byName) out.push_back(grp.first);
    return out;
}

int memberNames(const std::string& name, std::vector<std::string>& pvs)
{
    std::lock_guard<TableMutex> g(tableMutex);
    auto it = byName.find(name);
    if (it == byName.end()) return EZIRV_UNKNOWN_GROUP;
    pvs = it->second.pvs;
    return ECA_NORMAL;
}

// 0 covers both a name that is not defined and a group that is defined but not open; isDefined
// tells them apart.
unsigned int handleOf(const std::string& name)
{
    std::lock_guard<TableMutex> g(tableMutex);
    auto it = byName.find(name);
    return it == byName.end() ? 0 : it->second.handle;
}

// The returned pointer shares ownership, so a reader can go on using the snapshot after another
// thread closes the group.
std::shared_ptr<const Snapshot> snapshot(unsigned int gh)
{
    std::lock_guard<TableMutex> g(tableMutex);
    const Group* grp = openGroup(gh);
    return grp ? grp->open : nullptr;
}

bool isOpen(unsigned int gh)
{
    std::lock_guard<TableMutex> g(tableMutex);
    return openByHandle.count(gh) != 0;
}

// An open group without members gives the same empty list as a handle that is not open; use isOpen
// where the difference matters.
std::vector<unsigned int> memberHandles(unsigned int gh)
{
    std::lock_guard<TableMutex> g(tableMutex);
    const Group* grp = openGroup(gh);
    return grp ? grp->members : std::vector<unsigned int>{};
}

unsigned int markOpen(const std::string& name, const std::vector<unsigned int>& handles, const std::vector<bool>& owned)
{
    std::lock_guard<TableMutex> g(tableMutex);
    auto it = byName.find(name);
    // groupOpen copied the names and opened the channels without holding this mutex, so the
    // definition may have gone or changed length since. Handles that no longer match it in number
    // are not recorded.
    if (it == byName.end() || it->second.pvs.size() != handles.size()) return 0;
    Group& grp = it->second;
    // If another thread opened the group first, its members and owned flags stand, the ones passed
    // here are dropped, and both callers end up with the same handle.
    if (!grp.handle) {
        auto s = std::make_shared<Snapshot>();
        s->name = name;
        s->pvs = grp.pvs;
        s->handles = handles;
        s->firstByName.reserve(handles.size());
        // emplace does not overwrite, so a name listed twice keeps its first handle. With pvs A,
        // B, A and handles 5, 6, 7, A maps to 5.
        for (size_t i = 0; i < handles.size(); ++i) s->firstByName.emplace(grp.pvs[i], handles[i]);
        grp.handle = ++lastGroupHandle;
        grp.members = handles;
        grp.owned = owned;
        grp.open = std::move(s);
        openByHandle[grp.handle] = name;
    }
    return grp.handle;
}

// Takes the group out of the table and works out what the caller has to stop and close. The
// stopping and closing itself is left to the caller, after the mutex is released. When two threads
// close the same handle, one gets true and the other false, so the work is done once.
bool markClosed(unsigned int gh, bool keepName, std::vector<unsigned int>& exclusive, std::vector<MonitorRef>& monitors)
{
    std::lock_guard<TableMutex> g(tableMutex);
    auto it = openByHandle.find(gh);
    if (it == openByHandle.end()) return false;
    // A copy, because the erase on the next line destroys the string the iterator refers to. That
    // erase must also come before the member loop, or the group would find its own members in
    // openByHandle and count each as held by an open group.
    const std::string name = it->second;
    openByHandle.erase(it);
    Group& grp = byName[name];
    // The caller should pass an empty vector: whatever it held is swapped into the group and would
    // stay there when the name is kept.
    monitors.swap(grp.monitors);
    exclusive.clear();
    for (size_t i = 0; i < grp.members.size(); ++i) {
        const unsigned int h = grp.members[i];
        // Starts as shared when the channel was open before the group, or when the same handle is
        // already in the list. With members 5, 6, 5, all owned, and another open group holding 6,
        // exclusive becomes just 5, listed once.
        bool shared = !grp.owned[i] || std::find(exclusive.begin(), exclusive.end(), h) != exclusive.end();
        for (const auto& other : openByHandle) {
            const std::vector<unsigned int>& m = byName[other.second].members;
            if (shared || std::find(m.begin(), m.end(), h) != m.end()) {
                shared = true;
                break;
            }
        }
        if (!shared) exclusive.push_back(h);
    }
    grp.handle = 0;
    grp.members.clear();
    grp.owned.clear();
    // Releases the table's reference; the snapshot itself lives until the last reader lets go of
    // it.
    grp.open.reset();
    // Must stay last, since grp refers into the map element erased here.
    if (!keepName) byName.erase(name);
    return true;
}

// The monitor references are dropped, not handed out as in markClosed, because the channels they
// belong to are already gone from the channel table.
void forgetOpen()
{
    std::lock_guard<TableMutex> g(tableMutex);
    for (auto& kv : openByHandle) {
        Group& grp = byName[kv.second];
        grp.handle = 0;
        grp.members.clear();
        grp.monitors.clear();
        grp.open.reset();
    }
    openByHandle.clear();
}

// The result runs in order of group handle. A channel held by two of the groups appears twice, and
// a listed handle that is not open is skipped.
std::vector<unsigned int> openMembers(const std::vector<unsigned int>& groupHandles)
{
    std::lock_guard<TableMutex> g(tableMutex);
    std::vector<unsigned int> out;
    for (const auto& kv : openByHandle) {
        if (!groupHandles.empty() && std::find(groupHandles.begin(), groupHandles.end(), kv.first) == groupHandles.end())
            continue;
        const std::vector<unsigned int>& m = byName[kv.second].members;
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

bool addMonitors(unsigned int gh, const std::vector<MonitorRef>& monitors)
{
    std::lock_guard<TableMutex> g(tableMutex);
    Group* grp = openGroup(gh);
    if (!grp) return false;
    grp->monitors.insert(grp->monitors.end(), monitors.begin(), monitors.end());
    return true;
}

// The swap leaves the group's list empty, so a later groupClose does not stop the same monitors
// again.
std::vector<MonitorRef> takeMonitors(unsigned int gh)
{
    std::lock_guard<TableMutex> g(tableMutex);
    std::vector<MonitorRef> out;
    if (Group* grp = openGroup(gh)) out.swap(grp->monitors);
    return out;
}

}  // namespace groups

// ---------------------------------------------------------------- HandleHelper

unsigned int HandleHelper::getGroupHandleFromGroupName(const char* groupName, ca_client_context*) const
{
    return groupName ? groups::handleOf(groupName) : 0;
}

unsigned int HandleHelper::getGroupHandleFromGroupName(const char* groupName) const
{
    return getGroupHandleFromGroupName(groupName, nullptr);
}

std::vector<unsigned int> HandleHelper::getHandlesFromWithinGroupV(unsigned int groupHandle) const
{
    return groups::memberHandles(groupHandle);
}

std::vector<unsigned int> HandleHelper::getDisconnectedHandlesFromWithinGroupV(unsigned int groupHandle) const
{
    std::vector<unsigned int> out;
    // memberHandles returns a copy, so the table mutex is already free when each channel is looked
    // up. A member no longer in the channel table reads as not connected and is listed too.
    for (unsigned int h : groups::memberHandles(groupHandle))
        if (!isChannelConnected(h)) out.push_back(h);
    return out;
}

unsigned int HandleHelper::getHandleFromPVWithinGroup(const char* pv, unsigned int groupHandle) const
{
    if (!pv) return 0;
    const std::shared_ptr<const groups::Snapshot> s = groups::snapshot(groupHandle);
    if (!s) return 0;
    auto it = s->firstByName.find(pv);
    return it == s->firstByName.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- Connect

int Connect::groupDefine(const char* groupName, std::vector<std::string> pvs)
{
    // A null name becomes "", which define answers with ECA_EMPTYSTR.
    return status = groups::define(groupName ? groupName : "", pvs);
}

int Connect::groupDefine(const char* groupName, const char* collectionName, std::vector<std::string> attributes)
{
    std::vector<collections::Device> devs;
    if (collections::devices(collectionName ? collectionName : "", devs) != ECA_NORMAL)
        return status = EZIRV_UNKNOWN_COLLECTION;
    if (attributes.empty()) return status = EZIRV_EMPTY_GROUP;
    std::vector<std::string> pvs;
    // Members run device by device, each with all attributes in the given order: 2 devices and 3
    // attributes give 6 members, the first three from the first device. A collection without
    // devices gives an empty group, which define accepts.
    for (const auto& d : devs)
        for (const auto& a : attributes) pvs.push_back(d.name + deviceAttributeDeliminator + a);
    return status = groups::define(groupName ? groupName : "", pvs);
}

int Connect::groupMemberList(const char* groupName, std::vector<std::string>& pvs)
{
    return status = groups::memberNames(groupName ? groupName : "", pvs);
}

bool Connect::isGroup(const char* name) const { return name && groups::isDefined(name); }

bool Connect::isCollection(const char* name) const { return name && collections::isDefined(name); }

int Connect::groupOpen(const char* groupName, unsigned int& groupHandle)
{
    const std::string name = groupName ? groupName : "";
    std::vector<std::string> pvs;
    if (groups::memberNames(name, pvs) != ECA_NORMAL) return status = EZIRV_UNKNOWN_GROUP;
    // Also sets groupHandle to 0 when the group is not open yet. An open group is answered with
    // its present handle, without a flush or another wait.
    if ((groupHandle = groups::handleOf(name))) return status = ECA_NORMAL;
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;

    // Every member is sent first; then one flush and one wait for all of them.
    std::vector<unsigned int> handles(pvs.size(), 0);
    std::vector<bool> owned(pvs.size(), true);
    // channelOpenPolicy outlives this call, so its kind is saved here and put back on both the
    // normal and the exception path; otherwise later single opens would stop flushing for
    // themselves.
    const ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when = channelOpenPolicy.whenKind;
    channelOpenPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT;
    try {
        for (size_t i = 0; i < pvs.size(); ++i) {
            // A channel open before the group's open is the client's own: the group's close leaves it.
            const unsigned int before = handleHelper.getHandleFromPV(pvs[i].c_str());
            // The lambda runs when the handle is found; with before 0 (no such channel) owned[i]
            // keeps its preset true. A channel that is kept but closed also counts as owned, since
            // this open brings it back. The test must come before open(), which may change the
            // state.
            read(before, [&](const Conduit& c) { owned[i] = c.channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED; });
            open(pvs[i].c_str(), handles[i]);
        }
    } catch (...) {
        channelOpenPolicy.whenKind = when;
        ca_flush_io();
        throw;
    }
    channelOpenPolicy.whenKind = when;
    // Recorded before the wait, so other threads can find the group by name while its members are
    // still connecting.
    groupHandle = groups::markOpen(name, handles, owned);
    if (!groupHandle) return status = EZIRV_UNKNOWN_GROUP;  // redefined or closed by another thread meanwhile
    // The requests stay queued here; openGroupNowAndWait later flushes them and waits, for several
    // groups at once if need be.
    if (channelOpenGroupPolicy.whenKind == ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT) return status = ECA_NORMAL;
    ca_flush_io();
    // Members that do not connect in time stay valid, unconnected channels: their reads report it.
    waitForConnections(handles, channelOpenGroupPolicy.timeout);
    return status = ECA_NORMAL;
}

int Connect::groupClose(unsigned int groupHandle, bool keepGroupName, bool keepHandles)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    std::vector<unsigned int> exclusive;
    std::vector<groups::MonitorRef> monitors;
    // From here the group no longer counts as open for other threads. Its monitors are stopped
    // next, while their channels still exist, and the channels are closed last.
    if (!groups::markClosed(groupHandle, keepGroupName, exclusive, monitors)) return status = EZIRV_INVALID_GROUP_HANDLE;
    for (const groups::MonitorRef& m : monitors) monitorStop(m.first, m.second);
    const unsigned int n = static_cast<unsigned int>(exclusive.size());
    if (keepHandles) closeChannelsKeepHandles(exclusive.data(), n);
    else closeHandles(exclusive.data(), n);
    return status = ECA_NORMAL;
}

int Connect::openGroupNowAndWait(double timeout)
{
    return openGroupNowAndWaitForInputGroups(timeout, {});
}

int Connect::openGroupNowAndWaitForInputGroups(double timeout, std::vector<unsigned int> groupHandles)
{
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    ca_flush_io();
    // Stays set after this call: a later groupOpen flushes and waits by itself again.
    channelOpenGroupPolicy.whenKind = ZIRVNUM::FLUSH_NOW;
    // Written as a negation so that a NaN falls back to the policy's timeout too, along with zero
    // and negative values.
    if (!(timeout > 0)) timeout = channelOpenGroupPolicy.timeout;
    return status = waitForConnections(groups::openMembers(groupHandles), timeout);
}
