// The facade's life and policies: construction (the facade's own put policy), the element
// counts a channel's reads take, the non-waiting holder read from the cache, marking a channel's
// get as answered, sending one get without a flush, and asking again for what a connection
// brings (record type, enum states, units and precision, description).
//
// Threads: the caller's, one at a time per facade. Nothing here waits for a reply, except
// supplementHandlesV, which waits at most the open policy's timeout for the descriptions.
// Locks: zirvMutex for short record reads and changes only.
#include <algorithm>
#include <vector>

#include "channel/table_access.h"
#include "facade/zirv.h"

using namespace channel;

ZIRV::ZIRV()
{
    // The facade writes without waiting, with the default completion handler; a Connect built
    // alone keeps the blocking put policy.
    channelRequestPolicyMasterPut.whenKind = ZIRVNUM::FLUSH_AUTOMATIC;
    channelRequestPolicyMasterPut.waitKind = ZIRVNUM::NO_WAIT;
    channelRequestPolicyMasterPut.methodKind = ZIRVNUM::WITH_CALLBACK_DEFAULT;
}

unsigned int ZIRV::setNelemToOne(unsigned int handle)
{
    if (!handleHelper.isValid(handle)) return 0;
    const unsigned int previous = handleHelper.getNelemClient(handle);
    handleHelper.setNelem(handle, 1);
    return previous;
}

unsigned int ZIRV::setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious)
{
    return handleHelper.setNelem(handle, nelemPrevious);
}

unsigned int ZIRV::setNelemToRetrieveFromCacheToOne(unsigned int handle)
{
    // The count chosen, not the window in force: a window cut to a short reply, put back, would
    // stay cut when a whole reply comes.
    unsigned int previous = 0;
    if (!read(handle, [&](const Conduit& c) { previous = c.nelemCacheChosen; })) return 0;
    handleHelper.setNelemToRetrieveFromCache(handle, 1);
    return previous;
}

unsigned int ZIRV::setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious)
{
    return handleHelper.setNelemToRetrieveFromCache(handle, nelemPrevious);
}

int ZIRV::getCacheNoWait(unsigned int handle, PVDataHolder& pvd) { return Connect::getCache(handle, pvd); }

int ZIRV::resetCallbackGet(unsigned int handle)
{
    return status = channel::forgetPendingGets(handle) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

int ZIRV::get(unsigned int handle)
{
    // The native type in the channel's DBR class (time unless set otherwise): the reply is the
    // cache that the reads after it convert from, and a plain read before must not strip the
    // alarms and the stamp from it.
    long native = -1;
    ZIRVNUM::DBR_TYPE base = ZIRVNUM::DBR_TIME;
    read(handle, [&](const Conduit& c) {
        native = c.channelRegalia.dataType;
        base = c.dbrBase;
    });
    const chtype value = native >= DBR_STRING && native <= DBR_DOUBLE ? static_cast<chtype>(native) : DBR_DOUBLE;
    zirvGranules.request = channel::RequestParams();
    int s = zirvGranules.channelVerifyGet(handle, helper.convertToDbrType(value, base));
    if (s == ECA_NORMAL) s = zirvGranules.channelPrepareGet(handle);
    if (s == ECA_NORMAL) s = zirvGranules.channelExecuteGetNoWait(handle);
    return s;
}

int ZIRV::supplementHandlesV(std::vector<unsigned int> handleV)
{
    if (int s = channel::ensureAttached(); s != ECA_NORMAL) return status = s;
    channel::supplementChannels(handleV, channelOpenPolicy.timeout);
    return status = ECA_NORMAL;
}

int ZIRV::supplementHandles()
{
    std::vector<unsigned int> hs;
    std::vector<std::string> pvs;
    handleHelper.getHandles(hs, pvs);
    return supplementHandlesV(hs);
}
