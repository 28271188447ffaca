// HandleHelper: per-handle queries and settings (see handle_helper.h).
#include "channel/handle_helper.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "channel/table.h"

using namespace channel;

HandleHelper::HandleHelper() = default;

bool HandleHelper::isValid(unsigned int h) const
{
    Guard g(zirvMutex);
    return known(find(h));
}

// Several channels may carry one name. One that is not closed wins at once; otherwise the first
// closed one found is returned. With handle 3 closed and handle 8 connected the answer is 8; with
// both closed it is whichever the index lists first.
unsigned int HandleHelper::getHandleFromPV(const char* pv) const
{
    if (!pv) return 0;
    Guard g(zirvMutex);
    auto range = cs.get<by_pv>().equal_range(std::string(pv));
    unsigned int kept = 0;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->channelRegalia.zirvConnectionState != IZIRV_CS_CLOSED) return it->handle;
        if (!kept) kept = it->handle;
    }
    return kept;
}

// Not const, because it overwrites the scratch string. To compare the names of two handles, use
// getPVFromHandleAsString, as a second call here replaces the text of the first.
const char* HandleHelper::getPVFromHandle(unsigned int h)
{
    pvScratch_ = getPVFromHandleAsString(h);
    return pvScratch_.c_str();
}

std::string HandleHelper::getPVFromHandleAsString(unsigned int h) const
{
    // The pattern of most queries here: preset the neutral value, then let read run the lambda on
    // the channel. For an unknown handle the lambda does not run and the preset is returned.
    std::string pv;
    read(h, [&](const Conduit& c) { pv = c.pv; });
    return pv;
}

namespace {
// Fills two parallel lists, so handles[i] belongs to pvs[i], after emptying whatever they held.
// pick runs with zirvMutex held for the whole pass and should stay a short test of the channel's
// fields.
template <class Pick>
int collect(std::vector<unsigned int>& handles, std::vector<std::string>& pvs, Pick pick)
{
    handles.clear();
    pvs.clear();
    Guard g(zirvMutex);
    for (const Conduit* c : inHandleOrder())
        if (pick(*c)) {
            handles.push_back(c->handle);
            pvs.emplace_back(c->pv);
        }
    return ECA_NORMAL;
}
}  // namespace

int HandleHelper::getHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const
{
    return collect(handles, pvs, [](const Conduit&) { return true; });
}

// All three lists come from one hold of the mutex and so describe one moment. Calling
// getConnectedHandles and then getDisconnectedHandles takes it twice, and a channel that changes
// state in between can turn up in both lists or in neither.
int HandleHelper::getHandleStates(std::vector<unsigned int>& handles, std::vector<std::string>& pvs,
                                  std::vector<unsigned short>& connected) const
{
    handles.clear();
    pvs.clear();
    connected.clear();
    Guard g(zirvMutex);
    for (const Conduit* c : inHandleOrder()) {
        handles.push_back(c->handle);
        pvs.emplace_back(c->pv);
        connected.push_back(c->channelRegalia.connectFlag ? 1 : 0);
    }
    return ECA_NORMAL;
}

int HandleHelper::getDisconnectedHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const
{
    return collect(handles, pvs, [](const Conduit& c) { return !c.channelRegalia.connectFlag; });
}

int HandleHelper::getConnectedHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const
{
    return collect(handles, pvs, [](const Conduit& c) { return c.channelRegalia.connectFlag; });
}

// The group queries are defined with the group table (group.cpp).

bool HandleHelper::isChannelConnected(unsigned int h) const
{
    bool up = false;
    read(h, [&](const Conduit& c) { up = c.channelRegalia.connectFlag; });
    return up;
}

// The last status of the channel and the answer for an unknown handle share one return value; use
// isValid first if they must be told apart.
int HandleHelper::getStatus(unsigned int h) const
{
    int s = EZIRV_INVALID_HANDLE;
    read(h, [&](const Conduit& c) { s = c.status; });
    return s;
}

int HandleHelper::getChannelRegalia(unsigned int h, ChannelRegalia& out) const
{
    return read(h, [&](const Conduit& c) { out = c.channelRegalia; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

int HandleHelper::getDataTypeNative(unsigned int h, long& type) const
{
    // Set before the look-up so that a failure does not leave an old type behind. 0 would not do
    // as the mark, since it is DBF_STRING.
    type = -1;
    return read(h, [&](const Conduit& c) { type = c.channelRegalia.dataType; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

bool HandleHelper::isEnum(unsigned int h) const
{
    long t;
    // The status is tested first, so the type counts only when the handle was found.
    return getDataTypeNative(h, t) == ECA_NORMAL && t == DBF_ENUM;
}

// Connection, type and size are read under one look-up, so they belong together. A connected
// DBR_CHAR channel of 40 elements is a char array whatever its class; one of a single element is
// so only if its class is "waveform".
bool HandleHelper::isCharArray(unsigned int h) const
{
    bool chars = false;
    read(h, [&](const Conduit& c) {
        const ChannelRegalia& r = c.channelRegalia;
        chars = r.connectFlag && r.dataType == DBR_CHAR &&
                (r.nelem > 1 || r.className == "waveform");
    });
    return chars;
}

// Defines a single-handle query. expr is evaluated inside read with the channel named c, and an
// unknown handle gives 0. A comma in expr must sit inside parentheses, or the preprocessor takes
// it for another macro argument.
#define COUNT_QUERY(name, expr)                                   \
    unsigned int HandleHelper::name(unsigned int h) const         \
    {                                                             \
        unsigned int n = 0;                                       \
        read(h, [&](const Conduit& c) { n = (expr); });           \
        return n;                                                 \
    }

// The form for many handles: one hold of the mutex covers the whole list, so the counts belong to
// one moment. out[i] answers handles[i]; an unknown handle keeps its 0 and does not shift the
// others.
#define COUNT_QUERY_V(name, expr)                                                                 \
    std::vector<unsigned int> HandleHelper::name(const std::vector<unsigned int>& handles) const \
    {                                                                                            \
        std::vector<unsigned int> out(handles.size(), 0);                                       \
        Guard g(zirvMutex);                                                                     \
        for (size_t i = 0; i < handles.size(); ++i) {                                           \
            auto it = find(handles[i]);                                                         \
            if (!known(it)) continue;                                                           \
            const Conduit& c = *it;                                                             \
            out[i] = (expr);                                                                    \
        }                                                                                       \
        return out;                                                                             \
    }

// The output vectors must be different objects from handles, because the two assigns overwrite
// them before the handles are read. Unknown handles keep 0 in both.
void HandleHelper::getNelemNativeClientV(const std::vector<unsigned int>& handles, std::vector<unsigned int>& native,
                                         std::vector<unsigned int>& client) const
{
    native.assign(handles.size(), 0);
    client.assign(handles.size(), 0);
    Guard g(zirvMutex);
    for (size_t i = 0; i < handles.size(); ++i) {
        auto it = find(handles[i]);
        if (!known(it)) continue;
        native[i] = it->channelRegalia.nelem;
        client[i] = it->channelRequestMetaDataClient.nelem;
    }
}

// getNelemClient and getNelemRequest read the same field, while getNelemReply reads the one kept
// for the reply. The two Ctrl queries turn a stored 0 into 1, so there a result of 0 means an
// unknown handle. getNmonitorData counts the monitors that have an event ID, so it cannot exceed
// getNmonitor at the same moment.
COUNT_QUERY(getNelemNative, c.channelRegalia.nelem)
COUNT_QUERY(getNelemClient, c.channelRequestMetaDataClient.nelem)
COUNT_QUERY_V(getNelemNativeV, c.channelRegalia.nelem)
COUNT_QUERY_V(getNelemClientV, c.channelRequestMetaDataClient.nelem)
COUNT_QUERY(getNelemRequest, c.channelRequestMetaDataClient.nelem)
COUNT_QUERY(getNelemReply, c.channelRequestMetaData.nelem)
COUNT_QUERY(getNelemToRetrieveFromCache, c.channelRequestMetaData.nelemCache)
COUNT_QUERY(getNelemClientCtrl, c.rareView().channelRequestMetaCtrl.nelem ? c.rareView().channelRequestMetaCtrl.nelem : 1)
COUNT_QUERY(getNelemToRetrieveFromCtrlCache,
            c.rareView().channelRequestMetaCtrl.nelem ? c.rareView().channelRequestMetaCtrl.nelem : 1)
COUNT_QUERY(getOffset, c.channelRequestMetaDataClient.offset)
COUNT_QUERY(getNmonitor, static_cast<unsigned int>(c.rareView().monitors.size()))
COUNT_QUERY(getNmonitorData, static_cast<unsigned int>(std::count_if(c.rareView().monitors.begin(), c.rareView().monitors.end(),
                                                                     [](const MonitorPolicy& p) { return p.eventID != nullptr; })))

namespace {
// A count within 1..native once the native count is known.
unsigned int clampCount(const Conduit& c, unsigned int n)
{
    // With a native count of 10, 0 becomes 1, 7 stays 7 and 25 becomes 10. Until initCallbackDone
    // is set, or while the native count is 0, the upper limit is not applied and 25 stays 25. The
    // result is at least 1, so a count setter that returns 0 had an unknown handle.
    if (n == 0) n = 1;
    if (c.initCallbackDone && c.channelRegalia.nelem && n > c.channelRegalia.nelem) n = c.channelRegalia.nelem;
    return n;
}
}  // namespace

unsigned int HandleHelper::setNelem(unsigned int h, unsigned int n)
{
    unsigned int got = 0;
    change(h, [&](Conduit& c) {
        got = c.channelRequestMetaDataClient.nelem = clampCount(c, n);
        // Marks a count chosen before the native one could limit it, so that it can be told from a
        // count nobody set.
        if (!c.initCallbackDone) c.nelemSetByClient = true;
    });
    return got;
}

unsigned int HandleHelper::setNelemToRetrieveFromCache(unsigned int h, unsigned int n)
{
    unsigned int got = 0;
    change(h, [&](Conduit& c) {
        // The wish is kept in nelemCacheChosen, apart from channelRequestMetaData.nelemCache,
        // which getNelemToRetrieveFromCache reads. The return value is the wish after clamping to
        // the native count, taken before the window is fitted to the reply.
        got = c.nelemCacheChosen = clampCount(c, n);
        c.fitCacheWindow();  // the reply held may have fewer: the window is within it
    });
    return got;
}

unsigned int HandleHelper::setNelemCtrl(unsigned int h, unsigned int n)
{
    unsigned int got = 0;
    // Goes through rare(), where the queries use rareView(); the control count is separate from
    // the one setNelem stores.
    change(h, [&](Conduit& c) { got = c.rare().channelRequestMetaCtrl.nelem = clampCount(c, n); });
    return got;
}

// Offsets count from 0, so the last valid one is the native count less 1: with 10 elements, 9
// stays 9, and 10 or 25 become 9. While the native count is 0 the value is stored as given; the
// test for 0 also keeps native - 1 from wrapping round. A result of 0 may be a real offset or an
// unknown handle.
unsigned int HandleHelper::setOffset(unsigned int h, unsigned int n)
{
    unsigned int got = 0;
    change(h, [&](Conduit& c) {
        const unsigned int native = c.channelRegalia.nelem;
        got = c.channelRequestMetaDataClient.offset = (native && n >= native) ? native - 1 : n;
    });
    return got;
}

// The three values are written in one change, so getSTS cannot return an alarm from one read with
// the time stamp of another.
int HandleHelper::setSTS(unsigned int h, short alarmStatus, short alarmSeverity, epicsTimeStamp ts)
{
    return change(h, [&](Conduit& c) {
               c.alarmStatus = alarmStatus;
               c.alarmSeverity = alarmSeverity;
               c.ts = ts;
           })
               ? ECA_NORMAL
               : EZIRV_INVALID_HANDLE;
}

// For an unknown handle the three outputs keep what the caller had in them, so test the result
// before using them.
int HandleHelper::getSTS(unsigned int h, short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts) const
{
    return read(h, [&](const Conduit& c) {
               alarmStatus = c.alarmStatus;
               alarmSeverity = c.alarmSeverity;
               ts = c.ts;
           })
               ? ECA_NORMAL
               : EZIRV_INVALID_HANDLE;
}

int HandleHelper::setZirvDbrType(unsigned int h, ZIRVNUM::DBR_TYPE base)
{
    // A class other than these is replaced without an error: the call still returns ECA_NORMAL,
    // and getZirvDbrType then reports DBR_TIME.
    if (base != ZIRVNUM::DBR_PRIMITIVE && base != ZIRVNUM::DBR_STS) base = ZIRVNUM::DBR_TIME;
    return change(h, [&](Conduit& c) { c.dbrBase = base; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

int HandleHelper::getZirvDbrType(unsigned int h, ZIRVNUM::DBR_TYPE& base) const
{
    return read(h, [&](const Conduit& c) { base = c.dbrBase; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

// The list is empty both for an unknown handle and for a channel without monitors;
// getMonitorPolicyVector tells the two apart by its status.
std::vector<unsigned int> HandleHelper::getMonitorIDs(unsigned int h) const
{
    std::vector<unsigned int> ids;
    read(h, [&](const Conduit& c) {
        for (const MonitorPolicy& p : c.rareView().monitors) ids.push_back(p.id);
    });
    return ids;
}

int HandleHelper::getMonitorPolicyVector(unsigned int h, std::vector<MonitorPolicy>& out) const
{
    // Copies the whole list, so the caller can walk it without the mutex. Monitors started or
    // stopped afterwards do not show in the copy.
    return read(h, [&](const Conduit& c) { out = c.rareView().monitors; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

int HandleHelper::setPyConnectCallbackFn(unsigned int h, void* cb)
{
    // Replaces any earlier pointer without releasing it; that stays with the caller who owns it.
    return change(h, [&](Conduit& c) { c.rare().pyConnectCallback = cb; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

// ---------------------------------------------------------------- printing

int HandleHelper::printHandle(unsigned int h) const
{
    // The facts are copied to locals in one look-up and printed afterwards, so slow output does
    // not hold up other users of the table and the printed lines all describe the same moment.
    ChannelRegalia r;
    std::string pv;
    unsigned int nClient = 0, nMon = 0;
    int st = 0;
    if (!read(h, [&](const Conduit& c) {
            r = c.channelRegalia;
            pv = c.pv;
            nClient = c.channelRequestMetaDataClient.nelem;
            nMon = static_cast<unsigned int>(c.rareView().monitors.size());
            st = c.status;
        })) {
        std::cout << "Invalid handle: " << h << std::endl;
        return EZIRV_INVALID_HANDLE;
    }
    std::cout << "------------------------------------" << std::endl;
    std::cout << "Handle = " << h << "  PV = " << pv << std::endl;
    std::cout << "Connected = " << (r.connectFlag ? "yes" : "no") << "  State = " << r.getZirvConnectionStateAsString()
              << std::endl;
    std::cout << "Host = " << r.hostName << "  Native type = " << zirvDataTypeCode.message(r.dataType)
              << "  Native nelem = " << r.nelem << "  Client nelem = " << nClient << std::endl;
    std::cout << "Read access = " << r.accessRead << "  Write access = " << r.accessWrite << "  Monitors = " << nMon
              << std::endl;
    std::cout << "Last status = " << zirvStatus.code(st) << std::endl;
    std::cout << "------------------------------------" << std::endl;
    return ECA_NORMAL;
}

int HandleHelper::printHandlesV(std::vector<unsigned int> handles) const
{
    int s = ECA_NORMAL;
    for (unsigned int h : handles)
        if (printHandle(h) != ECA_NORMAL) s = EZIRV_INVALID_HANDLE;
    return s;
}

int HandleHelper::printHandles() const
{
    std::vector<unsigned int> hs;
    std::vector<std::string> pvs;
    // The list is taken first and each handle is looked up again when printed. A channel removed
    // in between is still in the number shown, prints as invalid and makes the result
    // EZIRV_INVALID_HANDLE.
    getHandles(hs, pvs);
    std::cout << "Number of handles: " << hs.size() << std::endl;
    return printHandlesV(hs);
}

int HandleHelper::printDisconnectedHandles() const
{
    std::vector<unsigned int> hs;
    std::vector<std::string> pvs;
    // A channel that connects after this list is taken is still printed, then with "Connected =
    // yes", because printHandle reads its state afresh.
    getDisconnectedHandles(hs, pvs);
    std::cout << "Number of disconnected handles: " << hs.size() << std::endl;
    return printHandlesV(hs);
}
