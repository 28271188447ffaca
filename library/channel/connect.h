// Connect: the connection-level part of the library facade (ZIRV derives from it).
//
// Channel Access: one preemptive context per process, created by the first init() and ended by
// terminate(). Every operation that talks to libca first attaches the calling thread to that
// context; after terminate() (or before any init()) such operations return 1006
// (EZIRV_NULLCONTEXT), and opens throw.
//
// Threads: the facade's policy records belong to one caller at a time; the channel table is
// shared with every other facade and with libca's callback threads (see conduit.h). Blocking
// calls (opens that wait, the *AndWait calls, monitor starts that flush, closes) wait at most
// the policy timeout or the time given, never forever, and must run with the interpreter lock
// released. Nothing here calls Python while holding a lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <cadef.h>

#include "channel/conduit.h"
#include "channel/helper.h"
#include "channel/handle_helper.h"
#include "channel/policy_helper.h"
#include "model/holders.h"
#include "model/name_tables.h"
#include "model/records.h"
#include "model/status_table.h"

class Connect {
public:
    Connect();

    // ---- members, in declared order ----
    int status = ECA_NORMAL;
    ZIRVStatus zirvStatus;
    ZIRVStatusSeverity zirvStatusSeverity;
    ZIRVGlobalAlarmSeverity epicsAlarmSeverity;
    ZIRVGlobalAlarmCondition epicsAlarmStatus;
    zirvConduit_set::iterator itcs;
    zirvConduit_set::iterator itgs;
    ZIRVDataTypeCode zirvDataTypeCode;
    ExceptionsHelper exceptionsHelper;
    PolicyHelper policyHelper;
    HandleHelper handleHelper;
    Helper helper;
    std::string deviceAttributeDeliminator;
    bool pyZirvFlag = true;
    PrintErrorPolicy printErrorPolicy;
    ChannelCreatePolicy channelCreatePolicy;
    ChannelOpenPolicy channelOpenPolicy;
    ChannelOpenPolicy channelClosePolicy;
    ChannelOpenPolicy channelMonitorPolicy;
    ChannelOpenPolicy channelOpenGroupPolicy;
    ChannelRequestPolicy channelRequestPolicyMasterPut;
    ChannelRequestPolicy channelRequestPolicyMasterGet;
    ChannelRequestPolicy channelRequestPolicyMasterGetCtrl;
    ChannelGetActionWhenMonitorPolicy channelGetActionWhenMonitorPolicyMaster;

    // ---- context ----
    // Creates the process's preemptive context if there is none and attaches the calling thread.
    // 1, or libca's status.
    int init();
    // Stops every monitor, clears every channel (the table is emptied) and destroys the context.
    // 1; a second call (or one without init) returns 1006 and does nothing.
    int terminate();
    // The process's context, or null.
    ca_client_context* getProcessContext() const;
    // Attaches the calling thread: 1 or 1006.
    int attachContext() const;

    // ---- opening (throw the comma record of ExceptionsHelper on failure) ----
    // Creates the channel (or finds the open one of that name) and sets `handle`. Unless the open
    // policy defers sending (whenKind FLUSH_DESIGNATED_TO_CLIENT), flushes and waits up to the
    // open policy's timeout for the connection. Returns 1, or ECA_TIMEOUT when the channel did
    // not connect in time (the handle is valid all the same).
    int open(const char* pv, unsigned int& handle);
    int open(const std::string& pv, unsigned int& handle) { return open(pv.c_str(), handle); }
    // One handle per name, in order; one flush and one wait for the whole list. The second form
    // takes `count` zero-terminated names, which must stay valid until it returns.
    int open(const std::vector<std::string>& pvs, std::vector<unsigned int>& handles);
    int open(const char* const* pvs, size_t count, std::vector<unsigned int>& handles);
    int openV(const std::vector<std::string>& pvs, std::vector<unsigned int>& handles) { return open(pvs, handles); }
    // Reopens channels closed with their handles kept, under the same handles (1017 for a handle
    // without a record; open channels are left alone). Sends as the open policy says, no wait.
    int openChannelsWithHandles(const unsigned int* handles, unsigned int n);

    // ---- deferred opening ----
    void openPrepare() { channelOpenPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT; channelOpenPolicy.flushKind = ZIRVNUM::WITH_POLL; }
    void openNoWait() { openPrepare(); }
    void openGroupPrepare() { channelOpenGroupPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT; channelOpenGroupPolicy.flushKind = ZIRVNUM::WITH_POLL; }
    void openMonitorPrepare() { channelMonitorPolicy.whenKind = ZIRVNUM::FLUSH_DESIGNATED_TO_CLIENT; channelMonitorPolicy.flushKind = ZIRVNUM::WITH_FLUSH_IO; }
    // Sends held-back requests and waits up to `timeout` (<= 0: the open policy's timeout) until
    // every listed channel that is not closed is connected; without a list, the channels this
    // facade's deferred opens sent since the last send (not every channel of the table). Ends the
    // deferred mode: the open policy's whenKind goes back to FLUSH_NOW. 1, or ECA_TIMEOUT. The
    // wait is woken once, by the connection of the last awaited channel.
    int openNowAndWait(double timeout);
    int openNowAndWaitHandleV(std::vector<unsigned int> handles, double timeout);
    int openNowAndWaitHandles(const unsigned int* handles, unsigned int n, double timeout);
    void openNow() { openNowAndWait(channelOpenPolicy.timeout); }
    // Flushes held-back monitor requests (as channelMonitorPolicy.flushKind says) and returns the
    // monitor policy to immediate sending.
    void openMonitorNow();
    void openMonitorNowAndWait(double timeout);
    // Sends held-back group opens, ends the deferred group mode and waits up to `timeout`
    // (<= 0: the group open policy's timeout) for the members of every (or every listed) open
    // group. 1, or ECA_TIMEOUT.
    int openGroupNowAndWait(double timeout);
    int openGroupNowAndWaitForInputGroups(double timeout, std::vector<unsigned int> groupHandles);
    int groupOpenNowAndWait(double timeout, std::vector<unsigned int> groupHandles) { return openGroupNowAndWaitForInputGroups(timeout, groupHandles); }

    // True when the first connection callback of every listed channel has come; an empty list
    // is true, an unknown handle false.
    bool initCallbackComplete(const unsigned int* handles, unsigned int n) const;
    bool initCallbackCompleteV(std::vector<unsigned int> handles) const { return initCallbackComplete(handles.data(), static_cast<unsigned int>(handles.size())); }
    bool initCallbackCompleteHandle(unsigned int h) const { return initCallbackComplete(&h, 1); }

    // ---- groups (library/channel/group.cpp; the table: group.h) ----
    // Definition and membership: never block. Define: 1, 1016 when a group of that name is
    // open, ECA_EMPTYSTR for an empty name. From a collection: one member per device and
    // attribute, "<device><deviceAttributeDeliminator><attribute>", device by device; 1009 for
    // an unknown collection, 1015 for no attributes.
    int groupDefine(const char* groupName, std::vector<std::string> pvs);
    int groupDefine(const char* groupName, const char* collectionName, std::vector<std::string> attributes);
    int groupDefineFromCollection(const char* g, const char* c, std::vector<std::string> a) { return groupDefine(g, c, a); }
    int groupMemberList(const char* groupName, std::vector<std::string>& pvs);  // 1 or 1014
    bool isGroup(const char* name) const;
    bool isCollection(const char* name) const;
    int groupList(std::vector<std::string>& names);  // every defined group, in name order; 1

    // ---- collections and XML files (library/channel/collection.cpp; table: collection.h) ----
    // Never touch libca. The loads read one local file (format: docs/channel-layer.md) and define
    // all of it or nothing: 1, 1100 / 1101 when it cannot be read or is malformed (reported on
    // standard output). loadXQGroups reads the group base <$ZIRV_GROUP_BASE_DIR>/<base>.xml
    // (1101 without the setting). Collection queries: 1 or 1009 for an unknown name.
    int loadCollectionsFromXML(const char* fileName);
    int loadGroupsFromXML(const char* fileName);
    int loadXQGroups(std::string base);
    // Defines or replaces a collection; device i gets position i. 1, 1010 empty, 1012 empty name.
    int collectionDefine(const char* collectionName, std::vector<std::string> deviceNames);
    int collectionList(std::vector<std::string>& names);
    int collectionMemberList(const char* collectionName, std::vector<std::string>& members);
    int devicePositionV(const char* collectionName, std::vector<std::string>& devices, std::vector<float>& positions);
    int devicePositionMap(const char* collectionName, std::map<float, std::string>& positions);
    // Opens the member channels and gives the group its handle (the open group's when it is open
    // already); waits up to channelOpenGroupPolicy.timeout for the members unless group opening is
    // deferred (openGroupPrepare). 1 (also when members did not connect in time), 1014 for an
    // unknown name, 1006; throws the comma record for a refused member name.
    int groupOpen(const char* groupName, unsigned int& groupHandle);
    // Stops the group's monitors, closes (or, keepHandles, closes keeping the records) the member
    // channels the group's open created and no other open group holds; without keepGroupName the definition goes too. 1 or 1018.
    int groupClose(unsigned int groupHandle, bool keepGroupName, bool keepHandles);
    int groupCloseKeepName(unsigned int groupHandle, bool keepGroupName) { return groupClose(groupHandle, keepGroupName, false); }
    // n default policies (new[]; the caller deletes[]).
    MonitorPolicy* createMonitorPolicyArray(unsigned int n) const { return new MonitorPolicy[n]; }

    // ---- closing (ca_clear_* run without any library lock held) ----
    // 1, or 1017 for a handle without a record (the others are closed all the same).
    int close(unsigned int handle);
    int closeChannels();
    int closeHandles(const unsigned int* handles, unsigned int n);
    int closeHandlesV(std::vector<unsigned int> handles) { return closeHandles(handles.data(), static_cast<unsigned int>(handles.size())); }
    // Clears the channels and their monitors but keeps the records (marked 603, closed).
    int closeChannelsKeepHandles(const unsigned int* handles, unsigned int n);

    // ---- monitors ----
    // Subscribes with the policy (count 0: native count; dbrDataType unset: native type in the
    // policy's class); the events keep the channel's cache current, then reach the policy's
    // handler. On a channel not connected yet the subscription is made on its first connection.
    // Sets mp.eventID (null while deferred) and mp.status. 1, 1017, a libca status.
    int monitorStart(unsigned int handle, MonitorPolicy& mp);
    // A default monitor that keeps the cache current; its id in `monitorID`.
    int monitorStart(unsigned int handle, unsigned int& monitorID);
    int monitorStart(unsigned int handle);
    // Stops one monitor by id (ECA_BADMONID when the channel has none of that id), all of a
    // channel, or all of all channels. 1 or 1017.
    int monitorStop(unsigned int handle, unsigned int monitorID);
    int monitorStop(unsigned int handle);
    int monitorStop();

    // ---- queries (library-wide table) ----
    bool isValid(unsigned int h) const { return handleHelper.isValid(h); }
    bool isConnected(unsigned int h) const { return handleHelper.isChannelConnected(h); }
    // Prints "Input handle <h> does not exists! " for an unknown handle.
    bool isChannelConnected(unsigned int h) const;
    bool allChannelsConnected() const;
    int getChannelInfo(unsigned int h, ChannelRegalia& info) const { return handleHelper.getChannelRegalia(h, info); }
    const char* getPVFromHandle(unsigned int h) { return handleHelper.getPVFromHandle(h); }
    unsigned int getHandleFromPV(const char* pv) const { return handleHelper.getHandleFromPV(pv); }
    // The names of the open channels (closed ones that keep their handle excluded), in handle
    // order and each once, that match at least one of `patterns`: shell-style patterns as
    // fnmatch(3) takes them ('*', '?', '[...]', '\\' quoting; an exact name matches itself).
    // Takes zirvMutex for the walk; never blocks.
    std::vector<std::string> getFromGlobalChannelList(std::vector<std::string> patterns) const;
    // The channel's client context (null when the table has no such channel), and
    // ca_attach_context of it for the calling thread: 1006 for null, 1 when the thread is on it
    // already, else libca's status (library/channel/meta_ops.cpp).
    ca_client_context* getClientContext(unsigned int h) const { return handleHelper.getContextFromHandle(h); }
    ca_client_context* getClientContext(const char* pv) const { return handleHelper.getContextFromPV(pv); }
    int attachContextByHandle(unsigned int h) const;
    int attachContextByPVName(const char* pv) const;

    // ---- holders (one blocking read or a cache read of the whole client count) ----
    // valueType 0..6: the type asked of the server (DBR_STRING: its own text; a number only of a
    // text channel, which the server converts or refuses), in the channel's class of holder
    // reads; -1 (and a number from a numeric channel): the native type.
    int get(unsigned int handle, PVDataHolder& pvd, chtype valueType = -1);
    int getCache(unsigned int handle, PVDataHolder& pvd);
    int getCtrl(unsigned int handle, PVCtrlHolder& pvc);
    int getCtrlCache(unsigned int handle, PVCtrlHolder& pvc);
    // One fresh data holder per handle, in order, at the channel's native count (new[]; the
    // caller deletes[] it or, to let a later call reuse it, hands it to releasePVData with its
    // count of handles).
    PVDataHolder* getPVData(std::vector<unsigned int> handles) const;
    static void releasePVData(PVDataHolder* pvd, unsigned int n);
    // The same for holders that have only been filled by one read each and read since
    // (holderpool::giveRead says what that allows): the next getPVData resets less of them.
    static void releasePVDataRead(PVDataHolder* pvd, unsigned int n);

    // ---- printing ----
    int printHandle(unsigned int h) const { return handleHelper.printHandle(h); }
    int printHandles() const { return handleHelper.printHandles(); }
    int printDisconnectedHandles() const { return handleHelper.printDisconnectedHandles(); }
    void printStatus(unsigned int h, int status) const;
    void printStatusMessage(int status) const;
    // printStatus of every (handle, status) pair, by position, whose status is not 1.
    void printStatusIfError(std::vector<unsigned int> handleV, std::vector<int> statusV) const;

    // ---- Channel Access primitives on the process's context (a wait <= 0 is taken as 1e-12) ----
    int _ca_pend_event(double t) const;
    int _ca_pend_io(double t) const;
    int _ca_poll() const;
    int _ca_flush_io() const;

protected:
    // Sends by the policy's flush kind unless it defers (whenKind designated to the client).
    void flushUnlessDeferred(ChannelOpenPolicy& policy) const;
    int waitForConnections(const std::vector<unsigned int>& handles, double timeout) const;
    unsigned int createChannel(const char* pv);

private:
    std::vector<unsigned int> deferredOpens_;  // handles the deferred opens sent, for openNowAndWait
};
