// The group table (group.h) and the group operations of Connect, HandleHelper and ZIRV.
//
// Group reads send one get per member, flush once and then wait for the replies against one
// deadline (the longest get timeout of the members), so a group costs one round trip, not one
// per member. A member that does not answer in time reports ECA_TIMEOUT (80), and so does the
// group. Writes and monitors go member by member through the facade's own single-channel calls.
// The holders of a record come from the holder pool (holder_pool.h) and go back to it on release.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "channel/collection.h"
#include "channel/group.h"
#include "channel/holder_pool.h"
#include "channel/table.h"
#include "transfer/zirv.h"

using namespace channel;

// ---------------------------------------------------------------- the table

namespace groups {
namespace {

struct Group {
    std::vector<std::string> pvs;
    unsigned int handle = 0;              // 0: defined, not open
    std::vector<unsigned int> members;    // member channel handles while open
    std::shared_ptr<const Snapshot> open; // while open: what the open made, shared with the readers
    std::vector<bool> owned;              // the group's open created the channel (else it was open already)
    std::vector<MonitorRef> monitors;
};

std::mutex tableMutex;                    // guards everything below
std::map<std::string, Group> byName;
std::map<unsigned int, std::string> openByHandle;
unsigned int lastGroupHandle = 0;

Group* openGroup(unsigned int gh)
{
    auto it = openByHandle.find(gh);
    return it == openByHandle.end() ? nullptr : &byName[it->second];
}

}  // namespace

int define(const std::string& name, const std::vector<std::string>& pvs)
{
    if (name.empty()) return ECA_EMPTYSTR;
    std::lock_guard<std::mutex> g(tableMutex);
    Group& grp = byName[name];
    if (grp.handle) return EZIRV_GROUP_PREV_DEF;
    grp.pvs = pvs;
    return ECA_NORMAL;
}

bool isDefined(const std::string& name)
{
    std::lock_guard<std::mutex> g(tableMutex);
    return byName.count(name) != 0;
}

std::vector<std::string> names()
{
    std::lock_guard<std::mutex> g(tableMutex);
    std::vector<std::string> out;
    for (const auto& grp : byName) out.push_back(grp.first);
    return out;
}

int memberNames(const std::string& name, std::vector<std::string>& pvs)
{
    std::lock_guard<std::mutex> g(tableMutex);
    auto it = byName.find(name);
    if (it == byName.end()) return EZIRV_UNKNOWN_GROUP;
    pvs = it->second.pvs;
    return ECA_NORMAL;
}

unsigned int handleOf(const std::string& name)
{
    std::lock_guard<std::mutex> g(tableMutex);
    auto it = byName.find(name);
    return it == byName.end() ? 0 : it->second.handle;
}

std::shared_ptr<const Snapshot> snapshot(unsigned int gh)
{
    std::lock_guard<std::mutex> g(tableMutex);
    const Group* grp = openGroup(gh);
    return grp ? grp->open : nullptr;
}

bool isOpen(unsigned int gh)
{
    std::lock_guard<std::mutex> g(tableMutex);
    return openByHandle.count(gh) != 0;
}

std::vector<unsigned int> memberHandles(unsigned int gh)
{
    std::lock_guard<std::mutex> g(tableMutex);
    const Group* grp = openGroup(gh);
    return grp ? grp->members : std::vector<unsigned int>{};
}

unsigned int markOpen(const std::string& name, const std::vector<unsigned int>& handles, const std::vector<bool>& owned)
{
    std::lock_guard<std::mutex> g(tableMutex);
    auto it = byName.find(name);
    if (it == byName.end() || it->second.pvs.size() != handles.size()) return 0;
    Group& grp = it->second;
    if (!grp.handle) {
        auto s = std::make_shared<Snapshot>();
        s->name = name;
        s->pvs = grp.pvs;
        s->handles = handles;
        s->firstByName.reserve(handles.size());
        for (size_t i = 0; i < handles.size(); ++i) s->firstByName.emplace(grp.pvs[i], handles[i]);
        grp.handle = ++lastGroupHandle;
        grp.members = handles;
        grp.owned = owned;
        grp.open = std::move(s);
        openByHandle[grp.handle] = name;
    }
    return grp.handle;
}

bool markClosed(unsigned int gh, bool keepName, std::vector<unsigned int>& exclusive, std::vector<MonitorRef>& monitors)
{
    std::lock_guard<std::mutex> g(tableMutex);
    auto it = openByHandle.find(gh);
    if (it == openByHandle.end()) return false;
    const std::string name = it->second;
    openByHandle.erase(it);
    Group& grp = byName[name];
    monitors.swap(grp.monitors);
    exclusive.clear();
    for (size_t i = 0; i < grp.members.size(); ++i) {
        const unsigned int h = grp.members[i];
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
    grp.open.reset();
    if (!keepName) byName.erase(name);
    return true;
}

void forgetOpen()
{
    std::lock_guard<std::mutex> g(tableMutex);
    for (auto& kv : openByHandle) {
        Group& grp = byName[kv.second];
        grp.handle = 0;
        grp.members.clear();
        grp.monitors.clear();
        grp.open.reset();
    }
    openByHandle.clear();
}

std::vector<unsigned int> openMembers(const std::vector<unsigned int>& groupHandles)
{
    std::lock_guard<std::mutex> g(tableMutex);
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
    std::lock_guard<std::mutex> g(tableMutex);
    Group* grp = openGroup(gh);
    if (!grp) return false;
    grp->monitors.insert(grp->monitors.end(), monitors.begin(), monitors.end());
    return true;
}

std::vector<MonitorRef> takeMonitors(unsigned int gh)
{
    std::lock_guard<std::mutex> g(tableMutex);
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
    return status = groups::define(groupName ? groupName : "", pvs);
}

int Connect::groupDefine(const char* groupName, const char* collectionName, std::vector<std::string> attributes)
{
    std::vector<collections::Device> devs;
    if (collections::devices(collectionName ? collectionName : "", devs) != ECA_NORMAL)
        return status = EZIRV_UNKNOWN_COLLECTION;
    if (attributes.empty()) return status = EZIRV_EMPTY_GROUP;
    std::vector<std::string> pvs;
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
    if ((groupHandle = groups::handleOf(name))) return status = ECA_NORMAL;
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;

    // Every member is sent first; then one flush and one wait for all of them.
    std::vector<unsigned int> handles(pvs.size(), 0);
    std::vector<bool> owned(pvs.size(), true);
    const ZIRVNUM::ChannelWhenToFlushSendBufferPolicyKind when = channelOpenPolicy.whenKind;
    channelOpenPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT;
    try {
        for (size_t i = 0; i < pvs.size(); ++i) {
            // A channel open before the group's open is the client's own: the group's close leaves it.
            const unsigned int before = handleHelper.getHandleFromPV(pvs[i].c_str());
            read(before, [&](const Conduit& c) { owned[i] = c.channelRegalia.zirvConnectionState == IZIRV_CS_CLOSED; });
            open(pvs[i].c_str(), handles[i]);
        }
    } catch (...) {
        channelOpenPolicy.whenKind = when;
        ca_flush_io();
        throw;
    }
    channelOpenPolicy.whenKind = when;
    groupHandle = groups::markOpen(name, handles, owned);
    if (!groupHandle) return status = EZIRV_UNKNOWN_GROUP;  // redefined or closed by another thread meanwhile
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
    channelOpenGroupPolicy.whenKind = ZIRVNUM::FLUSH_NOW;
    if (!(timeout > 0)) timeout = channelOpenGroupPolicy.timeout;
    return status = waitForConnections(groups::openMembers(groupHandles), timeout);
}

// ---------------------------------------------------------------- ZIRV

namespace {

// The member handles of an open group matching pvg (1, 1018 or 1033).
int membersFor(unsigned int gh, const PVGroup& pvg, std::vector<unsigned int>& handles)
{
    const std::shared_ptr<const groups::Snapshot> s = groups::snapshot(gh);
    if (!s) return EZIRV_INVALID_GROUP_HANDLE;
    if (pvg.groupHandle != gh || s->handles.size() != pvg.npv || (pvg.npv && !pvg.pvdata))
        return EZIRV_PVGROUP_GROUPHANDLE_MISMATCH;
    handles = s->handles;
    return ECA_NORMAL;
}

// Folds member statuses: ECA_TIMEOUT when any timed out, else the first failure, else 1.
int overall(const PVGroup& pvg)
{
    int first = ECA_NORMAL;
    for (unsigned int i = 0; i < pvg.npv; ++i) {
        if (pvg.pvdata[i].status == ECA_TIMEOUT) return ECA_TIMEOUT;
        if (first == ECA_NORMAL) first = pvg.pvdata[i].status;
    }
    return first;
}

template <class T, class Cell>
std::vector<T> cells(const PVDataHolder& pvd, Cell cell)
{
    std::vector<T> v(pvd.nelem);
    for (unsigned int j = 0; j < pvd.nelem && j < pvd.size; ++j) v[j] = static_cast<T>(cell(pvd.val[j]));
    return v;
}

}  // namespace

namespace {

// The open group's members for pvg, which is made empty and named after the group; null when
// groupHandle names no open group.
std::shared_ptr<const groups::Snapshot> beginAttach(unsigned int groupHandle, PVGroup& pvg)
{
    pvg.groupHandle = groupHandle;
    pvg.npv = 0;
    pvg.pvdata = nullptr;
    pvg.name[0] = '\0';
    std::shared_ptr<const groups::Snapshot> s = groups::snapshot(groupHandle);
    if (!s) return s;
    std::strncpy(pvg.name, s->name.c_str(), ZIRV_GROUPNAME_SIZE - 1);
    pvg.name[ZIRV_GROUPNAME_SIZE - 1] = '\0';
    return s;
}

}  // namespace

int ZIRV::groupAttach(unsigned int groupHandle, PVGroup& pvg)
{
    const std::shared_ptr<const groups::Snapshot> s = beginAttach(groupHandle, pvg);
    if (!s) return status = EZIRV_INVALID_GROUP_HANDLE;
    const unsigned int n = static_cast<unsigned int>(s->handles.size());
    if (!n) return status = ECA_NORMAL;
    PVDataHolder* holders = holderpool::take(handleHelper.getNelemClientV(s->handles));
    for (unsigned int i = 0; i < n; ++i) std::strncpy(holders[i].pv, s->pvs[i].c_str(), ZIRV_PVNAME_SIZE - 1);
    pvg.pvdata = holders;
    pvg.npv = n;
    return status = ECA_NORMAL;
}

void ZIRV::groupRelease(PVGroup& pvg)
{
    holderpool::give(pvg.pvdata, pvg.npv);
    pvg.pvdata = nullptr;
    pvg.npv = 0;
}

int ZIRV::groupAttachGet(unsigned int groupHandle, PVGroup& pvg)
{
    const std::shared_ptr<const groups::Snapshot> s = beginAttach(groupHandle, pvg);
    if (!s) return status = pvg.statusGroup = EZIRV_INVALID_GROUP_HANDLE;
    const unsigned int n = static_cast<unsigned int>(s->handles.size());
    if (!n) return status = pvg.statusGroup = ECA_NORMAL;
    const std::vector<unsigned int> counts = handleHelper.getNelemClientV(s->handles);
    holderpool::Wear wear;
    pvg.pvdata = holderpool::takeWorn(n, wear);
    pvg.npv = n;
    unsigned int ready = 0;  // holders made what attach makes them
    const auto attached = [&](unsigned int i) {
        holderpool::freshenInOrder(pvg.pvdata, n, i, counts[i], wear);
        PVDataHolder& h = pvg.pvdata[i];
        h.setHasAlarm(false);
        h.setHasTS(false);
        ready = i + 1;
    };
    // Attach names a member after its entry in the group. A fill names it after its record (the
    // same name), so the entry's name is written only into a member that no fill has named (its
    // type is still none). The same pass folds the statuses as overall() does.
    bool timedOut = false;
    const auto named = [&] {
        for (unsigned int i = 0; i < n; ++i) {
            PVDataHolder& h = pvg.pvdata[i];
            if (h.status == ECA_TIMEOUT) timedOut = true;
            if (h.dataType == ZIRV_NO_ACCESS) std::strncpy(h.pv, s->pvs[i].c_str(), ZIRV_PVNAME_SIZE - 1);
        }
    };
    int first;
    try {
        // One batch for the members; a member that did not answer in time reports ECA_TIMEOUT.
        first = readHolders(s->handles.data(), n, pvg.pvdata, ECA_TIMEOUT, -1, counts.data(), attached);
    } catch (...) {
        while (ready < n) attached(ready);  // the record goes back to the pool as read into
        named();
        throw;
    }
    named();
    return status = pvg.statusGroup = timedOut ? ECA_TIMEOUT : first;
}

void ZIRV::groupReleaseRead(PVGroup& pvg)
{
    holderpool::giveRead(pvg.pvdata, pvg.npv);
    pvg.pvdata = nullptr;
    pvg.npv = 0;
}

int ZIRV::groupGet(unsigned int groupHandle, PVGroup& pvg)
{
    std::vector<unsigned int> hs;
    if (int s = membersFor(groupHandle, pvg, hs); s != ECA_NORMAL) return status = pvg.statusGroup = s;
    // One batch for the members; a member that did not answer in time reports ECA_TIMEOUT.
    readHolders(hs.data(), static_cast<unsigned int>(hs.size()), pvg.pvdata, ECA_TIMEOUT);
    return status = pvg.statusGroup = overall(pvg);
}

int ZIRV::groupGetCache(unsigned int groupHandle, PVGroup& pvg)
{
    std::vector<unsigned int> hs;
    if (int s = membersFor(groupHandle, pvg, hs); s != ECA_NORMAL) return status = pvg.statusGroup = s;
    for (size_t i = 0; i < hs.size(); ++i) Connect::getCache(hs[i], pvg.pvdata[i]);
    return status = pvg.statusGroup = overall(pvg);
}

int ZIRV::groupSet(unsigned int groupHandle, PVGroup& pvg)
{
    std::vector<unsigned int> hs;
    if (int s = membersFor(groupHandle, pvg, hs); s != ECA_NORMAL) return status = pvg.statusGroup = s;
    for (size_t i = 0; i < hs.size(); ++i) {
        const PVDataHolder& pvd = pvg.pvdata[i];
        const unsigned int h = hs[i];
        int s = ECA_NORMAL;  // a holder with no value type (nothing given for it) is not written
        switch (pvd.dataType) {
        case ZIRV_STRING: {
            std::vector<std::string> v(pvd.nelem);
            for (unsigned int j = 0; j < pvd.nelem && j < pvd.size; ++j)
                v[j].assign(pvd.val[j].str, strnlen(pvd.val[j].str, MAX_STRING_SIZE));
            s = set(h, v);
            break;
        }
        case ZIRV_SHORT: s = set(h, cells<short>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.s; })); break;
        case ZIRV_FLOAT: s = set(h, cells<float>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.f; })); break;
        case ZIRV_ENUM: s = set(h, cells<unsigned short>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.us; })); break;
        case ZIRV_CHAR: s = set(h, cells<short>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.ch; })); break;
        case ZIRV_LONG: s = set(h, cells<int>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.l; })); break;
        case ZIRV_DOUBLE: s = set(h, cells<double>(pvd, [](const ZIRV_DATATYPE_UNION& c) { return c.d; })); break;
        default: break;
        }
        pvg.pvdata[i].status = s;
    }
    return status = pvg.statusGroup = overall(pvg);
}

int ZIRV::groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV, std::vector<MonitorPolicy>& mpV)
{
    const std::vector<unsigned int> hs = groups::memberHandles(groupHandle);
    statusV.assign(hs.size(), ECA_NORMAL);
    if (!groups::isOpen(groupHandle)) return status = EZIRV_INVALID_GROUP_HANDLE;
    if (mpV.size() < hs.size()) mpV.resize(hs.size());  // members without a policy get a default monitor
    std::vector<groups::MonitorRef> started;
    int result = ECA_NORMAL;
    for (size_t i = 0; i < hs.size(); ++i) {
        statusV[i] = monitorStart(hs[i], mpV[i]);
        if (statusV[i] == ECA_NORMAL) started.emplace_back(hs[i], mpV[i].id);
        else if (result == ECA_NORMAL) result = statusV[i];
    }
    if (!groups::addMonitors(groupHandle, started)) {
        // Closed by another thread meanwhile: take back what was started.
        for (const groups::MonitorRef& m : started) monitorStop(m.first, m.second);
        return status = EZIRV_INVALID_GROUP_HANDLE;
    }
    return status = result;
}

int ZIRV::groupMonitorStop(unsigned int groupHandle, std::vector<int>& statusV)
{
    const std::vector<unsigned int> hs = groups::memberHandles(groupHandle);
    statusV.assign(hs.size(), ECA_NORMAL);
    if (!groups::isOpen(groupHandle)) return status = EZIRV_INVALID_GROUP_HANDLE;
    int result = ECA_NORMAL;
    for (const groups::MonitorRef& m : groups::takeMonitors(groupHandle)) {
        const int s = monitorStop(m.first, m.second);
        if (s == ECA_NORMAL) continue;
        for (size_t i = 0; i < hs.size(); ++i)
            if (hs[i] == m.first && statusV[i] == ECA_NORMAL) statusV[i] = s;
        if (result == ECA_NORMAL) result = s;
    }
    return status = result;
}
