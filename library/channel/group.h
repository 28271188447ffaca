// The group table: named, ordered sets of member channels.
//
// A group is defined by name with its member PV names (Connect::groupDefine). Opening it
// (Connect::groupOpen) opens the member channels in the channel table and gives the group a
// group handle; group handles count up from 1 and are never reused, 0 names no group. Closing
// it (Connect::groupClose) stops the monitors the group started, closes the member channels
// that its open created and no other open group holds (a channel the client had open before
// stays open), and forgets the definition unless the name is kept. Reads,
// writes and monitors of a group are member-by-member operations of the facade (ZIRV::groupGet,
// groupGetCache, groupSet, groupMonitorStart/Stop in group.cpp); the table keeps only names,
// member handles and the ids of the group's monitors.
//
// Threads: any thread. The table has its own mutex, held only for short copies and updates,
// never across a libca call, a wait, or zirvMutex (a Leaf TableMutex: a forked child finds it
// free); nothing here blocks or calls Python. The snapshot of an open group is made once, when
// it opens, and never changes after: readers share it without a lock.
// There is one Channel Access context per process, so a group handle names the same group
// on every thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace groups {

// (member handle, monitor id) of a monitor a group start made.
using MonitorRef = std::pair<unsigned int, unsigned int>;

// An open group as its open made it. A group handle names one snapshot for as long as the group
// is open (a definition cannot change while it is; a reopen gets a new handle), so it is made
// once and shared, never copied member by member.
struct Snapshot {
    std::string name;
    std::vector<std::string> pvs;         // member names, in member order
    std::vector<unsigned int> handles;    // member channel handles, same order
    std::unordered_map<std::string, unsigned int> firstByName;  // name -> handle of its first member
};

// Defines (or redefines) a group that is not open: 1; 1016 when a group of that name is open
// (its definition stays); ECA_EMPTYSTR for an empty name. An empty member list is allowed.
int define(const std::string& name, const std::vector<std::string>& pvs);
bool isDefined(const std::string& name);
std::vector<std::string> names();  // every defined group, in name order
// The member names of a defined group: 1, or 1014 (pvs untouched) for an unknown name.
int memberNames(const std::string& name, std::vector<std::string>& pvs);
// The group handle of the open group of that name, 0 when none.
unsigned int handleOf(const std::string& name);
// The snapshot of an open group; null for 0 or a handle that is not open.
std::shared_ptr<const Snapshot> snapshot(unsigned int groupHandle);
bool isOpen(unsigned int groupHandle);
std::vector<unsigned int> memberHandles(unsigned int groupHandle);  // empty when not open
// Marks the group open with its member handles (in definition order; `owned`: the group's
// open created that channel) and returns its new group handle; when another thread opened it
// meanwhile, that handle. 0 when the name is not defined (any more) or the member count no
// longer matches the definition.
unsigned int markOpen(const std::string& name, const std::vector<unsigned int>& handles, const std::vector<bool>& owned);
// Marks an open group closed: returns false for a handle that is not open. `exclusive` gets
// the member handles the group's open created and no other open group holds, `monitors` the
// group's monitors. Without keepName the definition goes too.
bool markClosed(unsigned int groupHandle, bool keepName, std::vector<unsigned int>& exclusive,
                std::vector<MonitorRef>& monitors);
// Every group closed (definitions kept): the channel table was emptied (terminate).
void forgetOpen();
// Member handles of the listed open groups, or of every open group for an empty list.
std::vector<unsigned int> openMembers(const std::vector<unsigned int>& groupHandles);
// Monitors started for an open group (false when it is not open), and the handing-out of them
// for a stop (the table forgets them).
bool addMonitors(unsigned int groupHandle, const std::vector<MonitorRef>& monitors);
std::vector<MonitorRef> takeMonitors(unsigned int groupHandle);

}  // namespace groups
