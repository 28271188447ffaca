// Connect: reads into data and control holders, fresh or from the record's cache.
#include <algorithm>

#include "channel/connect.h"
#include "channel/granules.h"
#include "channel/holder_pool.h"
#include "channel/table.h"

using namespace channel;

namespace {

// Fills pvd from the record's data buffer under zirvMutex: at most `want` elements (0: all).
// A channel that is not connected keeps what its cache holds, with its connection state as the
// status (readStatus).
int fromCache(unsigned int h, PVDataHolder& pvd, unsigned int want)
{
    if (inForkedChild) return pvd.status = EZIRV_NULLCONTEXT;  // the records are the parent's
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return pvd.status = EZIRV_INVALID_HANDLE;
    return holderFromRecord(*it, pvd, want);
}

}  // namespace

namespace channel {

int holderFromRecord(const Conduit& c, PVDataHolder& pvd, unsigned int want)
{
    auto it = &c;
    const ChannelRequestMetaData& m = it->channelRequestMetaData;
    const int s = readStatus(it->channelRegalia);
    if (!it->dataBuffer || m.dbrDataType < DBR_STRING || m.dbrDataType > DBR_TIME_DOUBLE)
        return pvd.status = s != ECA_NORMAL ? s : IZIRV_CACHE_EMPTY;
    const unsigned int n = want ? std::min(want, m.nelem) : m.nelem;
    fillHolder(pvd, it->pv, m.dbrDataType, n, it->dataBuffer, it->ctrlBuffer, it->channelRegalia.dataType);
    return pvd.status = s;  // a channel that is down: the values it last had, said stale
}

int holderFromReply(Conduit& c, PVDataHolder& pvd, const ReplyView& v, unsigned int want, const std::string* name)
{
    const unsigned long n = std::min<unsigned long>(want ? want : v.count, v.count);
    fillHolder(pvd, name ? std::string_view(*name) : c.pv.view(), v.type, n, v.dbr, c.ctrlBuffer, c.channelRegalia.dataType);
    // The channel's latest alarms and stamp: a time reply's are recorded already, by its batch's
    // reply handler (the record is only read: its lines stay shared with libca's thread, and a
    // newer monitor event is not overwritten). Of another class, the fresh read records what it
    // carries, written only where it differs.
    if (v.type >= DBR_TIME_STRING && v.type <= DBR_TIME_DOUBLE) return pvd.status = ECA_NORMAL;
    if (c.alarmStatus != pvd.alarmStatus) c.alarmStatus = pvd.alarmStatus;
    if (c.alarmSeverity != pvd.alarmSeverity) c.alarmSeverity = pvd.alarmSeverity;
    if (c.ts.secPastEpoch != pvd.ts.secPastEpoch || c.ts.nsec != pvd.ts.nsec) c.ts = pvd.ts;
    return pvd.status = ECA_NORMAL;
}

}  // namespace channel

namespace {

// Fills pvd from a fresh reply (at most `want` elements); the record gives the name, the enum
// states and the native type. 1017 when the channel was closed meanwhile.
int fromReply(unsigned int h, PVDataHolder& pvd, const ReplyView& v, unsigned int want)
{
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return pvd.status = EZIRV_INVALID_HANDLE;
    return holderFromReply(writable(it), pvd, v, want);
}

int ctrlFromCache(unsigned int h, PVCtrlHolder& pvc, unsigned int want)
{
    if (inForkedChild) return pvc.status = EZIRV_NULLCONTEXT;  // the records are the parent's
    Guard g(zirvMutex);
    auto it = find(h);
    if (!known(it)) return pvc.status = EZIRV_INVALID_HANDLE;
    const ConduitRare& rare = it->rareView();
    const ChannelRequestMetaData& m = rare.channelRequestMetaCtrl;
    const bool ctrlKind = (m.dbrDataType >= DBR_CTRL_STRING && m.dbrDataType <= DBR_CTRL_DOUBLE) ||
                          m.dbrDataType == DBR_STS_STRING;  // a string's control read
    const int s = readStatus(it->channelRegalia);
    if (!rare.ctrlReply || !ctrlKind) return pvc.status = s != ECA_NORMAL ? s : IZIRV_CACHE_EMPTY;
    const unsigned int n = want ? std::min(want, m.nelem) : m.nelem;
    fillCtrlHolder(pvc, it->pv, m.dbrDataType, n, rare.ctrlReply, it->channelRegalia.dataType);
    return pvc.status = s;
}

}  // namespace

int Connect::get(unsigned int handle, PVDataHolder& pvd, chtype valueType)
{
    long native = -1;
    if (handleHelper.getDataTypeNative(handle, native) != ECA_NORMAL) return status = pvd.status = EZIRV_INVALID_HANDLE;
    ZIRVNUM::DBR_TYPE base = ZIRVNUM::DBR_TIME;
    handleHelper.getZirvDbrType(handle, base);
    Granules g;
    const chtype want = helper.convertToDbrType(native >= DBR_STRING && native <= DBR_DOUBLE ? native : DBR_DOUBLE, base);
    g.request.count = std::max(pvd.nelem, 1u);
    if (valueType >= DBR_STRING && valueType <= DBR_DOUBLE) g.request.dbrType = valueType;
    g.request.numbersOfTextOnly = true;
    int s = g.channelVerifyGet(handle, want);
    if (s == ECA_NORMAL) s = g.channelGetReply(handle);
    if (s != ECA_NORMAL) {
        fromCache(handle, pvd, g.request.count);  // the holder shows what the record has
        return status = pvd.status = readOutcome(s, handle);
    }
    return status = fromReply(handle, pvd, g.reply(), g.request.count);
}

int Connect::getCache(unsigned int handle, PVDataHolder& pvd)
{
    return status = fromCache(handle, pvd, std::max(pvd.nelem, 1u));
}

int Connect::getCtrl(unsigned int handle, PVCtrlHolder& pvc)
{
    Granules g;
    g.channelRequestMetaCtrlClient.nelem = std::max(pvc.nelem, 1u);
    int s = g.channelVerifyGetCtrl(handle, -1);
    g.channelRequestMetaCtrlClient.nelem = std::max(pvc.nelem, 1u);
    if (s == ECA_NORMAL) s = g.channelPrepareGetCtrl(handle);
    if (s == ECA_NORMAL) s = g.channelExecuteGetCtrl(handle);
    if (s != ECA_NORMAL) return status = pvc.status = readOutcome(s, handle);
    return status = ctrlFromCache(handle, pvc, std::max(pvc.nelem, 1u));
}

int Connect::getCtrlCache(unsigned int handle, PVCtrlHolder& pvc)
{
    return status = ctrlFromCache(handle, pvc, std::max(pvc.nelem, 1u));
}

PVDataHolder* Connect::getPVData(std::vector<unsigned int> handles) const
{
    return holderpool::take(handleHelper.getNelemNativeV(handles));
}

void Connect::releasePVData(PVDataHolder* pvd, unsigned int n) { holderpool::give(pvd, n); }

void Connect::releasePVDataRead(PVDataHolder* pvd, unsigned int n) { holderpool::giveRead(pvd, n); }
