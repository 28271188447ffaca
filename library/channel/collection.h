// The collection table: named, ordered lists of devices, each with a position (a float, e.g.
// metres along a beam line), and the loading of group and collection definitions from XML
// files (format: docs/channel-layer.md, "Collections and XML files").
//
// The Connect and HandleHelper entry points (collectionDefine, devicePositionV, loadGroupsFromXML,
// addWidget, ...) are declared in connect.h and handle_helper.h and defined in collection.cpp.
//
// Threads: any thread. The table has its own mutex, held only for short copies and updates,
// never across file reading, libca or zirvMutex (a Leaf TableMutex: a forked child finds it
// free). Nothing here blocks on the network or calls Python; a load reads one local file (opened
// by name only) and may take as long as that.
#pragma once

#include <string>
#include <vector>

namespace collections {

struct Device {
    std::string name;
    float position = 0.0f;
};

// Defines or replaces a collection: 1; ECA_EMPTYSTR for an empty name; 1010 for no devices;
// 1012 for a device with an empty name (nothing is defined then).
int define(const std::string& name, const std::vector<Device>& devices);
bool isDefined(const std::string& name);
// The devices of a collection in definition order: 1, or 1009 (out untouched) for an unknown name.
int devices(const std::string& name, std::vector<Device>& out);
std::vector<std::string> names();  // in name order

// Load every definition of the file, or none: 1; 1100 (collections) / 1101 (groups) when the
// file cannot be opened, does not parse or holds a malformed definition (a line naming the
// file and the reason goes to standard output). A group that is open keeps its definition
// and the load reports 1016 after defining the others.
int loadCollectionsFile(const std::string& path);
int loadGroupsFile(const std::string& path);
// The group base `base`: the file <$ZIRV_GROUP_BASE_DIR>/<base>.xml. 1101 without the
// setting, or for a base name that is empty or holds '/' or starts with '.'.
int loadGroupBase(const std::string& base);

}  // namespace collections
