// PolicyHelper: per-channel policies (see policy_helper.h).
#include "channel/policy_helper.h"

#include "channel/table.h"

using namespace channel;

namespace {
// The member pointer m selects the field, so this one template serves every policy type. T is
// deduced from both m and out, so the two types must match exactly. The bool from read() tells
// only whether the handle was found, and it becomes the status.
template <class T>
int getMember(unsigned int h, T Conduit::*m, T& out)
{
    return read(h, [&](const Conduit& c) { out = c.*m; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
// change() writes in place without rechecking the table's indexes, so m must never name a key
// field (handle, channelID, pv, pvAlias).
template <class T>
int setMember(unsigned int h, T Conduit::*m, const T& v)
{
    return change(h, [&](Conduit& c) { c.*m = v; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
// Holds zirvMutex over the whole walk, so no getter sees the table half updated. An empty table
// also gives ECA_NORMAL.
template <class T>
int setAll(T Conduit::*m, const T& v)
{
    Guard g(zirvMutex);
    auto& idx = cs.get<by_handle>();
    for (auto it = idx.begin(); it != idx.end(); ++it) inPlace(it, [&](Conduit& c) { c.*m = v; });
    return ECA_NORMAL;
}
}  // namespace

#define POLICY_PAIR(Type, getName, setName, member)                                                        \
    int PolicyHelper::getName(unsigned int h, Type& p) const { return getMember(h, &Conduit::member, p); } \
    int PolicyHelper::setName(unsigned int h, Type p) { return setMember(h, &Conduit::member, p); }

// The three request policies share one type, so a mixed-up member name here would still compile;
// check the last argument against the method names.
POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyPut, setChannelRequestPolicyPut, channelRequestPolicyPut)
POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyGet, setChannelRequestPolicyGet, channelRequestPolicyGet)
POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyGetCtrl, setChannelRequestPolicyGetCtrl, channelRequestPolicyGetCtrl)
POLICY_PAIR(ChannelGetCacheWaitPolicy, getChannelGetCacheWaitPolicy, setChannelGetCacheWaitPolicy, channelGetCacheWaitPolicy)
POLICY_PAIR(ChannelGetActionWhenMonitorPolicy, getChannelGetActionWhenMonitorPolicy,
            setChannelGetActionWhenMonitorPolicy, channelGetActionWhenMonitorPolicy)
POLICY_PAIR(ChannelTimeoutPolicy, getTimeoutPolicyGet, setTimeoutPolicyGet, channelTimeoutPolicyGet)
POLICY_PAIR(ChannelTimeoutPolicy, getTimeoutPolicyPut, setTimeoutPolicyPut, channelTimeoutPolicyPut)

int PolicyHelper::setChannelRequestPolicyPutAll(ChannelRequestPolicy p) { return setAll(&Conduit::channelRequestPolicyPut, p); }
int PolicyHelper::setChannelRequestPolicyGetAll(ChannelRequestPolicy p) { return setAll(&Conduit::channelRequestPolicyGet, p); }
int PolicyHelper::setChannelGetCacheWaitPolicyAll(ChannelGetCacheWaitPolicy p) { return setAll(&Conduit::channelGetCacheWaitPolicy, p); }
int PolicyHelper::setChannelGetActionWhenMonitorPolicyAll(ChannelGetActionWhenMonitorPolicy p)
{
    return setAll(&Conduit::channelGetActionWhenMonitorPolicy, p);
}
// Reaches only the records now in the table; unlike setTimeout, it leaves the default for channels
// opened later alone.
int PolicyHelper::setTimeoutPolicyGetAll(ChannelTimeoutPolicy p) { return setAll(&Conduit::channelTimeoutPolicyGet, p); }
int PolicyHelper::setTimeoutPolicyPutAll(ChannelTimeoutPolicy p) { return setAll(&Conduit::channelTimeoutPolicyPut, p); }
