// PolicyHelper: per-channel policies (see policy_helper.h).
#include "channel/policy_helper.h"

#include "channel/table.h"

using namespace channel;

namespace {
// Copies one policy member out of the record of handle h. T is deduced from both the member
// pointer and `out`, so a policy of the wrong type does not compile. `out` is assigned inside the
// callback alone; a false result from read becomes EZIRV_INVALID_HANDLE.
template <class T>
int getMember(unsigned int h, T Conduit::*m, T& out)
{
    return read(h, [&](const Conduit& c) { out = c.*m; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
template <class T>
int setMember(unsigned int h, T Conduit::*m, const T& v)
{
    return change(h, [&](Conduit& c) { c.*m = v; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
// Writes v into the records in the table at the time of the call; one added later is not touched.
// An empty table also gives ECA_NORMAL.
template <class T>
int setAll(T Conduit::*m, const T& v)
{
    // Held across the whole loop, so the table cannot change under the iterator and no other
    // holder of zirvMutex sees half the channels updated.
    Guard g(zirvMutex);
    auto& idx = cs.get<by_handle_hash>();
    for (auto it = idx.begin(); it != idx.end(); ++it) inPlace(it, [&](Conduit& c) { c.*m = v; });
    return ECA_NORMAL;
}
// The same for the policies of the records' rare parts: read from the shared defaults while a
// record has none, written into its own (made then).
template <class T>
int getMember(unsigned int h, T ConduitRare::*m, T& out)
{
    return read(h, [&](const Conduit& c) { out = c.rareView().*m; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
template <class T>
int setMember(unsigned int h, T ConduitRare::*m, const T& v)
{
    // rare(), not rareView(): a write through the shared defaults would reach other channels too.
    return change(h, [&](Conduit& c) { c.rare().*m = v; }) ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}
template <class T>
int setAll(T ConduitRare::*m, const T& v)
{
    Guard g(zirvMutex);
    auto& idx = cs.get<by_handle_hash>();
    // Each record ends up with a rare part of its own, even where v equals the default.
    for (auto it = idx.begin(); it != idx.end(); ++it) inPlace(it, [&](Conduit& c) { c.rare().*m = v; });
    return ECA_NORMAL;
}
}  // namespace

// `member` is class-qualified, so &member is a pointer to member and its class picks the overload:
// setTimeoutPolicyGet(h, p) becomes setMember(h, &ConduitRare::channelTimeoutPolicyGet, p).
#define POLICY_PAIR(Type, getName, setName, member)                                                   \
    int PolicyHelper::getName(unsigned int h, Type& p) const { return getMember(h, &member, p); } \
    int PolicyHelper::setName(unsigned int h, Type p) { return setMember(h, &member, p); }

POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyPut, setChannelRequestPolicyPut, ConduitRare::channelRequestPolicyPut)
POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyGet, setChannelRequestPolicyGet, ConduitRare::channelRequestPolicyGet)
POLICY_PAIR(ChannelRequestPolicy, getChannelRequestPolicyGetCtrl, setChannelRequestPolicyGetCtrl,
            ConduitRare::channelRequestPolicyGetCtrl)
POLICY_PAIR(ChannelGetCacheWaitPolicy, getChannelGetCacheWaitPolicy, setChannelGetCacheWaitPolicy,
            ConduitRare::channelGetCacheWaitPolicy)
POLICY_PAIR(ChannelGetActionWhenMonitorPolicy, getChannelGetActionWhenMonitorPolicy,
            setChannelGetActionWhenMonitorPolicy, ConduitRare::channelGetActionWhenMonitorPolicy)
POLICY_PAIR(ChannelTimeoutPolicy, getTimeoutPolicyGet, setTimeoutPolicyGet, ConduitRare::channelTimeoutPolicyGet)
POLICY_PAIR(ChannelTimeoutPolicy, getTimeoutPolicyPut, setTimeoutPolicyPut, ConduitRare::channelTimeoutPolicyPut)

int PolicyHelper::setChannelRequestPolicyPutAll(ChannelRequestPolicy p) { return setAll(&ConduitRare::channelRequestPolicyPut, p); }
// Replaces values set earlier for single channels; a later per-channel set wins again for its
// channel.
int PolicyHelper::setChannelRequestPolicyGetAll(ChannelRequestPolicy p) { return setAll(&ConduitRare::channelRequestPolicyGet, p); }
int PolicyHelper::setChannelGetCacheWaitPolicyAll(ChannelGetCacheWaitPolicy p)
{
    return setAll(&ConduitRare::channelGetCacheWaitPolicy, p);
}
int PolicyHelper::setChannelGetActionWhenMonitorPolicyAll(ChannelGetActionWhenMonitorPolicy p)
{
    return setAll(&ConduitRare::channelGetActionWhenMonitorPolicy, p);
}
// Get and put timeouts are separate members: setting both takes two calls, and zirvMutex is
// released between them.
int PolicyHelper::setTimeoutPolicyGetAll(ChannelTimeoutPolicy p) { return setAll(&ConduitRare::channelTimeoutPolicyGet, p); }
int PolicyHelper::setTimeoutPolicyPutAll(ChannelTimeoutPolicy p) { return setAll(&ConduitRare::channelTimeoutPolicyPut, p); }
