// HandleHelper: per-handle queries and settings on the one channel table.
//
// Any instance reads and changes the same library-wide table (cs); the members are per-object
// scratch only, so one object serves one thread at a time (getPVFromHandle returns a pointer into
// the object's own scratch copy, valid until the object's next call). Every table access takes
// zirvMutex for a short copy or write; nothing here blocks on the network or calls Python.
// An unknown handle gives the neutral value of each query (0, false, "", an empty list) or
// 1017 (EZIRV_INVALID_HANDLE) for the operations that return a status.
#pragma once

#include <string>
#include <vector>

#include <cadef.h>

#include "channel/conduit.h"
#include "channel/helper.h"
#include "model/name_tables.h"
#include "model/records.h"
#include "model/status_table.h"

class HandleHelper : public Helper {
public:
    HandleHelper();

    ZIRVStatus zirvStatus;
    zirvConduit_set::iterator itcs;
    zirvConduit_set::iterator itgs;  // unused: the group table has its own index (group.h)
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    ChannelRequestMetaData channelRequestMetaData;
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    ChannelRequestMetaData channelRequestMetaCtrl;
    ChannelDeviceAttribute channelDeviceAttribute;
    ZIRVDataTypeCode zirvDataTypeCode;
    PrintErrorPolicy printErrorPolicy;
    etsNorm _etsNorm;
    etsDate _etsDate;
    TMwdayText tmDay;
    TMmonthpText tmMonth;

    // ---- look-ups (indexed) ----
    bool isValid(unsigned int h) const;
    unsigned int getHandleFromPV(const char* pv) const;       // an open (or kept) channel of that name, else 0
    const char* getPVFromHandle(unsigned int h);              // never null; "" when unknown
    std::string getPVFromHandleAsString(unsigned int h) const;
    // The handles (and names) in the table, in handle order; each returns 1.
    int getHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const;
    int getHandleStates(std::vector<unsigned int>& handles, std::vector<std::string>& pvs,
                        std::vector<unsigned short>& connected) const;
    int getDisconnectedHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const;
    int getConnectedHandles(std::vector<unsigned int>& handles, std::vector<std::string>& pvs) const;

    // ---- groups (library/channel/group.cpp): open groups only; 0 / empty otherwise ----
    unsigned int getGroupHandleFromGroupName(const char* groupName, ca_client_context* ctx) const;
    unsigned int getGroupHandleFromGroupName(const char* groupName) const;
    std::vector<unsigned int> getHandlesFromWithinGroupV(unsigned int groupHandle) const;
    std::vector<unsigned int> getDisconnectedHandlesFromWithinGroupV(unsigned int groupHandle) const;
    unsigned int getHandleFromPVWithinGroup(const char* pv, unsigned int groupHandle) const;

    // ---- widgets (library/channel/collection.cpp): per handle, a list of caller-owned
    // addresses, never dereferenced here. add: 1, or 1017 for a handle not in the table; remove
    // takes out one entry (1, or 1017 when it is not there); get: 1. Short lock, any thread.
    int addWidget(unsigned int handle, void* widget);
    int removeWidget(unsigned int handle, void* widget);
    int getWidgets(unsigned int handle, std::vector<void*>& widgets) const;

    // ---- state ----
    bool isChannelConnected(unsigned int h) const;            // false (silently) when unknown
    int getStatus(unsigned int h) const;                      // the channel's last status; 1017 when unknown
    int getChannelRegalia(unsigned int h, ChannelRegalia& out) const;  // 1 or 1017 (out untouched)
    // Native DBF type: 1 and `type`, or 1017 (type -1).
    int getDataTypeNative(unsigned int h, long& type) const;
    bool isEnum(unsigned int h) const;                        // native type DBF_ENUM
    // A connected array of DBR_CHAR, which holds a text as one character per element: a waveform
    // record, or any channel of more than one char (other record types and servers that are no
    // IOC name their class otherwise; a text written there as one string would arrive as its
    // first character only).
    bool isCharArray(unsigned int h) const;

    // ---- element counts (each setter clamps to 1..native count once connected and returns
    //      the count in force; 0 for an unknown handle) ----
    unsigned int getNelemNative(unsigned int h) const;
    unsigned int getNelemClient(unsigned int h) const;
    // The same counts of many handles, in order, under one hold of the table.
    std::vector<unsigned int> getNelemNativeV(const std::vector<unsigned int>& handles) const;
    std::vector<unsigned int> getNelemClientV(const std::vector<unsigned int>& handles) const;
    // Both of the above in one look-up of each handle.
    void getNelemNativeClientV(const std::vector<unsigned int>& handles, std::vector<unsigned int>& native,
                               std::vector<unsigned int>& client) const;
    unsigned int getNelemRequest(unsigned int h) const;       // elements the next request asks for (the client count)
    unsigned int getNelemReply(unsigned int h) const;         // elements the data buffer holds now
    unsigned int getNelemToRetrieveFromCache(unsigned int h) const;
    unsigned int getNelemClientCtrl(unsigned int h) const;
    unsigned int getNelemToRetrieveFromCtrlCache(unsigned int h) const;
    unsigned int setNelem(unsigned int h, unsigned int n);
    unsigned int setNelemToRetrieveFromCache(unsigned int h, unsigned int n);
    unsigned int setNelemCtrl(unsigned int h, unsigned int n);
    unsigned int getOffset(unsigned int h) const;
    unsigned int setOffset(unsigned int h, unsigned int n);

    // Records the alarms and stamp of a fresh read as the channel's latest. 1 or 1017.
    int setSTS(unsigned int h, short alarmStatus, short alarmSeverity, epicsTimeStamp ts);
    int getSTS(unsigned int h, short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts) const;

    // Class (DBR_PLAIN, DBR_STS or DBR_TIME) of the channel's holder reads; others are stored as
    // DBR_TIME. 1 or 1017 (base untouched).
    int setZirvDbrType(unsigned int h, ZIRVNUM::DBR_TYPE base);
    // The same for every listed handle: 1, or the first failure (the others are set all the same).
    int setZirvDbrTypeV(std::vector<unsigned int> handles, ZIRVNUM::DBR_TYPE base) {
        int first = ECA_NORMAL;
        for (unsigned int h : handles)
            if (int s = setZirvDbrType(h, base); s != ECA_NORMAL && first == ECA_NORMAL) first = s;
        return first;
    }
    int getZirvDbrType(unsigned int h, ZIRVNUM::DBR_TYPE& base) const;

    // ---- monitors ----
    unsigned int getNmonitor(unsigned int h) const;           // monitors kept for the channel
    unsigned int getNmonitorData(unsigned int h) const;       // of them, those subscribed (filling the cache)
    std::vector<unsigned int> getMonitorIDs(unsigned int h) const;
    int getMonitorPolicyVector(unsigned int h, std::vector<MonitorPolicy>& out) const;  // 1 or 1017

    // ---- connection callable ----
    // The per-handle connection callable, handed back to cy_connect_handler_wrapper on every
    // connection change (the library keeps the bare pointer; the caller keeps it alive). 1 or 1017.
    int setPyConnectCallbackFn(unsigned int h, void* cb);

    // ---- channel metadata (library/channel/meta_ops.cpp); unknown handles give the neutral
    //      value, and the int results are 1 or 1017 with the output left as preset ----
    unsigned int setNelem(unsigned int h);                    // back to the native count (once connected)
    int getPrecision(unsigned int h, short& precision) const; // display precision of the last control data
    int getUnits(unsigned int h, std::string& units) const;
    int getAlarmStatusSeverity(unsigned int h, short alarm[2]) const;  // of the latest reply
    bool hasAlarmStatusSeverity(unsigned int h) const;
    bool hasDescription(unsigned int h) const;                // fetched by ZIRV::supplementHandlesV
    int getDescription(unsigned int h, std::string& description) const;
    std::vector<std::string> getEnumStrings(unsigned int h) const;
    std::string getStringFromEnum(unsigned int h, unsigned short value) const;  // INVALID_ENUM_RETURN_STRING when no state
    short getEnumFromString(unsigned int h, const std::string& state) const;    // -1 when no state
    int getTimeStamp(unsigned int h, epicsTimeStamp& ts) const;                  // of the latest reply
    etsNorm getEpicsTimeStampAsUInt32(unsigned int h);
    etsDate getEpicsTimeStampAsDate(unsigned int h);          // local time; an nsec >= 1e9 counts as 0
    int getDataTypeRequest(unsigned int h, long& type) const; // value type the client asks for
    chtype getDataTypeCB(unsigned int h) const;               // facts of the latest reply or event
    chtype getDbrDataTypeCB(unsigned int h) const;
    ZIRVNUM::DBR_TYPE getZirvDbrTypeCB(unsigned int h) const;
    unsigned int getUsrArgsAsUInt(unsigned int h) const;      // monitor id of the latest monitor event
    int getChannelDevice(unsigned int h, std::string& device) const;        // name before the first ':'
    int getChannelAttribute(unsigned int h, std::string& attribute) const;  // the piece after it
    ca_client_context* getContextFromHandle(unsigned int h) const;          // null when unknown
    ca_client_context* getContextFromPV(const char* pv) const;

    // ---- printing (standard output) ----
    int printHandle(unsigned int h) const;                    // 1 or 1017 (prints the invalid line)
    int printHandlesV(std::vector<unsigned int> handles) const;
    int printHandles() const;
    int printDisconnectedHandles() const;

private:
    std::string pvScratch_;
};
