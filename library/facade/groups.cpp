// The facade's group operations: attach and release of a PVGroup record, group reads (live and
// from the caches), group writes and group monitors, member by member in member order, over the
// group table of the channel layer (channel/group.h) and its holder pool (channel/holder_pool.h).
//
// Group reads go through the facade's batch read: one get per member, one flush, then one wait
// against the longest get timeout of the members, so a group costs one round trip, not one per
// member. A member that does not answer in time reports ECA_TIMEOUT (80), and so does the group.
// Writes and monitors go member by member through the facade's own single-channel calls.
//
// Threads: the caller's, one at a time per facade (see zirv.h). Locks: the group table's own
// mutex for its snapshots, zirvMutex inside the channel layer's calls; neither is held here
// across a wait.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/group.h"
#include "channel/holder_pool.h"
#include "facade/zirv.h"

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
