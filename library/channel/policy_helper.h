// PolicyHelper: per-channel policies in the one channel table. Reads copy and writes assign
// under zirvMutex; nothing blocks or calls Python. Every operation returns 1, or 1017
// (EZIRV_INVALID_HANDLE) for a handle without a record (outputs untouched).
#pragma once

#include "channel/conduit.h"
#include "channel/helper.h"
#include "model/records.h"
#include "model/status_table.h"

class PolicyHelper : public Helper {
public:
    ZIRVStatus zirvStatus;
    zirvConduit_set::iterator itcs;
    zirvConduit_set::iterator itgs;

    int getChannelRequestPolicyPut(unsigned int h, ChannelRequestPolicy& p) const;
    int setChannelRequestPolicyPut(unsigned int h, ChannelRequestPolicy p);
    int getChannelRequestPolicyGet(unsigned int h, ChannelRequestPolicy& p) const;
    int setChannelRequestPolicyGet(unsigned int h, ChannelRequestPolicy p);
    int getChannelRequestPolicyGetCtrl(unsigned int h, ChannelRequestPolicy& p) const;
    int setChannelRequestPolicyGetCtrl(unsigned int h, ChannelRequestPolicy p);
    int getChannelGetCacheWaitPolicy(unsigned int h, ChannelGetCacheWaitPolicy& p) const;
    int setChannelGetCacheWaitPolicy(unsigned int h, ChannelGetCacheWaitPolicy p);
    int getChannelGetActionWhenMonitorPolicy(unsigned int h, ChannelGetActionWhenMonitorPolicy& p) const;
    int setChannelGetActionWhenMonitorPolicy(unsigned int h, ChannelGetActionWhenMonitorPolicy p);
    int getTimeoutPolicyGet(unsigned int h, ChannelTimeoutPolicy& p) const;
    int setTimeoutPolicyGet(unsigned int h, ChannelTimeoutPolicy p);
    int getTimeoutPolicyPut(unsigned int h, ChannelTimeoutPolicy& p) const;
    int setTimeoutPolicyPut(unsigned int h, ChannelTimeoutPolicy p);
    // The same policy written into every record of the table; 1.
    int setChannelRequestPolicyPutAll(ChannelRequestPolicy p);
    int setChannelRequestPolicyGetAll(ChannelRequestPolicy p);
    int setChannelGetCacheWaitPolicyAll(ChannelGetCacheWaitPolicy p);
    int setChannelGetActionWhenMonitorPolicyAll(ChannelGetActionWhenMonitorPolicy p);
    int setTimeoutPolicyGetAll(ChannelTimeoutPolicy p);
    int setTimeoutPolicyPutAll(ChannelTimeoutPolicy p);
    // Library-wide timeouts (library/channel/meta_ops.cpp), seconds, put first: the setters write
    // every record and the default that channels opened later start from; the min/max queries
    // range over the records (the default when there are none). SG: the pair used for
    // synchronous groups. Each returns 1.
    int setTimeout(double put, double get);
    int getTimeoutMin(double& put, double& get) const;
    int getTimeoutMax(double& put, double& get) const;
    int setSelfGoverningTimeout(bool b);
    int setSGTimeout(double put, double get);
    int getSGTimeoutMin(double& put, double& get) const;
    int getSGTimeoutMax(double& put, double& get) const;
    int setSGSelfGoverningTimeout(bool b);
};
