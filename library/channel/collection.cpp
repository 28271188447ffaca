// The collection table, the XML loads of groups and collections, the Connect queries on
// collections and groups, and the per-handle widget lists of HandleHelper.
//
// Files are parsed by expat into a small element tree, which the loads check in full before they
// define anything. On top of expat: nesting deeper than kMaxDepth, a DOCTYPE with declarations
// or naming an external DTD (no entity is ever declared or expanded, nothing outside the file
// is read), an unknown entity and CDATA are errors; text content is ignored; the file is read
// as 8-bit text, byte for byte, and a character reference must name a code point 1..255.
#include "channel/collection.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include <expat.h>

#include "channel/group.h"
#include "channel/connect.h"
#include "channel/handle_helper.h"
#include "channel/table_mutex.h"

namespace {

// ---------------------------------------------------------------- XML reader

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;

    const std::string* attribute(const char* key) const {
        for (const auto& a : attributes)
            if (a.first == key) return &a.second;
        return nullptr;
    }
};

constexpr int kMaxDepth = 32;

// Expat's UTF-8 output back to the 8-bit text the file held. The parser reads the file as
// ISO-8859-1, so every byte is one character and comes back as it was; only a character
// reference above 255 gives a character that has no byte (false then).
bool toLatin1(const char* utf8, std::string& out) {
    out.clear();
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else if ((*p == 0xC2 || *p == 0xC3) && (p[1] & 0xC0) == 0x80) {
            out += static_cast<char>(((*p & 0x03) << 6) | (p[1] & 0x3F));
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

// Builds the element tree through expat's callbacks and adds our own limits: nesting at most
// kMaxDepth levels; a DOCTYPE neither with declarations nor naming an external DTD, so no
// entity is ever declared or expanded and nothing outside the file is ever read (a reference
// to any entity but the five predefined ones is an error); no CDATA; names and values 8-bit
// texts. The first refusal stops the parser.
class Reader {
public:
    Reader() : parser_(XML_ParserCreate("ISO-8859-1")) {
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(parser_, onStart, onEnd);
        XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
        XML_SetEntityDeclHandler(parser_, onEntityDecl);
        XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
        XML_SetExternalEntityRefHandler(parser_, onExternalEntity);
        XML_SetStartCdataSectionHandler(parser_, onCdata);
    }
    ~Reader() { XML_ParserFree(parser_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Parses the whole text into root; false with error() telling why.
    bool document(const std::string& text, Element& root) {
        root_ = &root;
        if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
            error_ = "file too large";
            return false;
        }
        const bool ok = XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
        if (ok && error_.empty()) return true;
        if (error_.empty()) error_ = XML_ErrorString(XML_GetErrorCode(parser_));
        error_ += " (line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                  std::to_string(XML_GetCurrentColumnNumber(parser_)) + ")";
        return false;
    }
    const std::string& error() const { return error_; }

private:
    XML_Parser parser_;
    Element* root_ = nullptr;
    std::vector<Element*> open_;  // the elements whose end tag is still to come, innermost last
    std::string error_;

    static Reader& of(void* data) { return *static_cast<Reader*>(data); }

    // Records the first refusal and stops the parser; callbacks after it do nothing.
    void refuse(const char* why) {
        if (!error_.empty()) return;
        error_ = why;
        XML_StopParser(parser_, XML_FALSE);
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        Reader& r = of(data);
        if (!r.error_.empty()) return;
        if (r.open_.size() >= static_cast<size_t>(kMaxDepth)) return r.refuse("elements nested too deeply");
        Element* el = r.open_.empty() ? r.root_ : &r.open_.back()->children.emplace_back();
        r.open_.push_back(el);
        if (!toLatin1(name, el->name)) return r.refuse("a character outside 8-bit text");
        for (const XML_Char** a = attrs; a[0]; a += 2) {
            std::pair<std::string, std::string> kv;
            if (!toLatin1(a[0], kv.first) || !toLatin1(a[1], kv.second))
                return r.refuse("a character outside 8-bit text");
            el->attributes.push_back(std::move(kv));
        }
    }
    static void XMLCALL onEnd(void* data, const XML_Char*) {
        Reader& r = of(data);
        if (r.error_.empty() && !r.open_.empty()) r.open_.pop_back();
    }
    // A bare DOCTYPE line is skipped. With an external DTD, expat would silently drop a reference
    // to an entity it never read from an attribute value, so that is refused as well.
    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid,
                                  int internalSubset) {
        if (internalSubset) of(data).refuse("a DOCTYPE with declarations");
        else if (sysid || pubid) of(data).refuse("a DOCTYPE naming an external DTD");
    }
    // A second line behind the DOCTYPE refusal: no declaration, unknown entity or external
    // entity is ever taken, whatever expat might report.
    static void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
        of(data).refuse("an entity declaration");
    }
    static void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) { of(data).refuse("unknown entity"); }
    static int XMLCALL onExternalEntity(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
        of(XML_GetUserData(p)).refuse("an external entity");
        return XML_STATUS_ERROR;
    }
    static void XMLCALL onCdata(void* data) { of(data).refuse("unsupported markup (CDATA)"); }
};

// Reads and parses the file; false after printing why.
bool readFile(const std::string& path, const char* what, Element& root) {
    std::ifstream in(path, std::ios::binary);
    std::string why;
    if (!in) {
        why = "cannot open file";
    } else {
        std::ostringstream text;
        text << in.rdbuf();
        Reader r;
        if (!r.document(text.str(), root)) why = r.error();
        else if (root.name != "zirv") why = "root element is not <zirv>";
    }
    if (why.empty()) return true;
    std::cout << "ZIRV ERROR: cannot load " << what << " from " << path << ": " << why << std::endl;
    return false;
}

// Reports a malformed definition and returns the load's failure status.
int malformed(const std::string& path, const char* what, const std::string& why, int status) {
    std::cout << "ZIRV ERROR: cannot load " << what << " from " << path << ": " << why << std::endl;
    return status;
}

// A position text: a finite float and nothing else.
bool parsePosition(const std::string& t, float& out) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(t.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// ---------------------------------------------------------------- the table

TableMutex tableMutex{TableMutex::Rank::Leaf};  // guards byName
std::map<std::string, std::vector<collections::Device>> byName;

TableMutex widgetMutex{TableMutex::Rank::Leaf};  // guards widgets
std::map<unsigned int, std::vector<void*>> widgets;

}  // namespace

namespace collections {

int define(const std::string& name, const std::vector<Device>& devs)
{
    if (name.empty()) return ECA_EMPTYSTR;
    if (devs.empty()) return EZIRV_EMPTY_COLLECTION;
    for (const Device& d : devs)
        if (d.name.empty()) return EZIRV_COLLECTION_INVALID_MEMBER;
    std::lock_guard<TableMutex> g(tableMutex);
    byName[name] = devs;
    return ECA_NORMAL;
}

bool isDefined(const std::string& name)
{
    std::lock_guard<TableMutex> g(tableMutex);
    return byName.count(name) != 0;
}

int devices(const std::string& name, std::vector<Device>& out)
{
    std::lock_guard<TableMutex> g(tableMutex);
    auto it = byName.find(name);
    if (it == byName.end()) return EZIRV_UNKNOWN_COLLECTION;
    out = it->second;
    return ECA_NORMAL;
}

std::vector<std::string> names()
{
    std::lock_guard<TableMutex> g(tableMutex);
    std::vector<std::string> out;
    for (const auto& c : byName) out.push_back(c.first);
    return out;
}

int loadCollectionsFile(const std::string& path)
{
    Element root;
    if (!readFile(path, "collections", root)) return EZIRV_LOAD_COLLECTION;
    std::vector<std::pair<std::string, std::vector<Device>>> defs;
    for (const Element& c : root.children) {
        if (c.name != "collection") continue;
        const std::string* name = c.attribute("name");
        if (!name || name->empty())
            return malformed(path, "collections", "a <collection> without a name", EZIRV_LOAD_COLLECTION);
        std::vector<Device> devs;
        for (const Element& d : c.children) {
            if (d.name != "device") continue;
            Device dev;
            const std::string* dn = d.attribute("name");
            const std::string* pos = d.attribute("position");
            if (!dn || dn->empty())
                return malformed(path, "collections", "a <device> without a name in " + *name, EZIRV_LOAD_COLLECTION);
            dev.name = *dn;
            dev.position = static_cast<float>(devs.size());
            if (pos && !parsePosition(*pos, dev.position))
                return malformed(path, "collections", "bad position of " + *dn + " in " + *name, EZIRV_LOAD_COLLECTION);
            devs.push_back(dev);
        }
        if (devs.empty()) return malformed(path, "collections", "collection " + *name + " has no device", EZIRV_LOAD_COLLECTION);
        defs.emplace_back(*name, std::move(devs));
    }
    for (const auto& d : defs) define(d.first, d.second);
    return ECA_NORMAL;
}

int loadGroupsFile(const std::string& path)
{
    Element root;
    if (!readFile(path, "groups", root)) return EZIRV_LOAD_GROUP;
    std::vector<std::pair<std::string, std::vector<std::string>>> defs;
    for (const Element& g : root.children) {
        if (g.name != "group") continue;
        const std::string* name = g.attribute("name");
        if (!name || name->empty()) return malformed(path, "groups", "a <group> without a name", EZIRV_LOAD_GROUP);
        std::vector<std::string> pvs;
        for (const Element& m : g.children) {
            if (m.name != "member") continue;
            const std::string* pv = m.attribute("pv");
            if (!pv || pv->empty())
                return malformed(path, "groups", "a <member> without a pv in " + *name, EZIRV_LOAD_GROUP);
            pvs.push_back(*pv);
        }
        defs.emplace_back(*name, std::move(pvs));
    }
    int status = ECA_NORMAL;
    for (const auto& d : defs) {
        const int s = groups::define(d.first, d.second);
        if (s != ECA_NORMAL && status == ECA_NORMAL) status = s;
    }
    return status;
}

int loadGroupBase(const std::string& base)
{
    const char* dir = std::getenv("ZIRV_GROUP_BASE_DIR");
    if (!dir || !*dir) {
        std::cout << "ZIRV ERROR: no group base " << base << ": ZIRV_GROUP_BASE_DIR is not set" << std::endl;
        return EZIRV_LOAD_GROUP;
    }
    if (base.empty() || base[0] == '.' || base.find('/') != std::string::npos) {
        std::cout << "ZIRV ERROR: invalid group base name " << base << std::endl;
        return EZIRV_LOAD_GROUP;
    }
    return loadGroupsFile(std::string(dir) + "/" + base + ".xml");
}

}  // namespace collections

// ---------------------------------------------------------------- Connect

int Connect::loadCollectionsFromXML(const char* fileName)
{
    return status = collections::loadCollectionsFile(fileName ? fileName : "");
}

int Connect::loadGroupsFromXML(const char* fileName)
{
    return status = collections::loadGroupsFile(fileName ? fileName : "");
}

int Connect::loadXQGroups(std::string base)
{
    return status = collections::loadGroupBase(base);
}

int Connect::collectionDefine(const char* collectionName, std::vector<std::string> deviceNames)
{
    std::vector<collections::Device> devs(deviceNames.size());
    for (size_t i = 0; i < devs.size(); ++i) {
        devs[i].name = std::move(deviceNames[i]);
        devs[i].position = static_cast<float>(i);
    }
    return status = collections::define(collectionName ? collectionName : "", devs);
}

int Connect::collectionList(std::vector<std::string>& names)
{
    names = collections::names();
    return status = ECA_NORMAL;
}

int Connect::collectionMemberList(const char* collectionName, std::vector<std::string>& members)
{
    std::vector<collections::Device> devs;
    if ((status = collections::devices(collectionName ? collectionName : "", devs)) != ECA_NORMAL) return status;
    members.clear();
    for (const auto& d : devs) members.push_back(d.name);
    return status;
}

int Connect::devicePositionV(const char* collectionName, std::vector<std::string>& devs, std::vector<float>& positions)
{
    std::vector<collections::Device> all;
    if ((status = collections::devices(collectionName ? collectionName : "", all)) != ECA_NORMAL) return status;
    devs.clear();
    positions.clear();
    for (const auto& d : all) {
        devs.push_back(d.name);
        positions.push_back(d.position);
    }
    return status;
}

int Connect::devicePositionMap(const char* collectionName, std::map<float, std::string>& positions)
{
    std::vector<collections::Device> all;
    if ((status = collections::devices(collectionName ? collectionName : "", all)) != ECA_NORMAL) return status;
    for (const auto& d : all) positions.emplace(d.position, d.name);  // the first device of a position stays
    return status;
}

int Connect::groupList(std::vector<std::string>& names)
{
    names = groups::names();
    return status = ECA_NORMAL;
}

// ---------------------------------------------------------------- HandleHelper widgets

int HandleHelper::addWidget(unsigned int handle, void* widget)
{
    if (!isValid(handle)) return EZIRV_INVALID_HANDLE;
    std::lock_guard<TableMutex> g(widgetMutex);
    widgets[handle].push_back(widget);
    return ECA_NORMAL;
}

int HandleHelper::removeWidget(unsigned int handle, void* widget)
{
    std::lock_guard<TableMutex> g(widgetMutex);
    auto it = widgets.find(handle);
    if (it == widgets.end()) return EZIRV_INVALID_HANDLE;
    std::vector<void*>& v = it->second;
    for (auto w = v.begin(); w != v.end(); ++w)
        if (*w == widget) {
            v.erase(w);
            if (v.empty()) widgets.erase(it);
            return ECA_NORMAL;
        }
    return EZIRV_INVALID_HANDLE;
}

int HandleHelper::getWidgets(unsigned int handle, std::vector<void*>& out) const
{
    std::lock_guard<TableMutex> g(widgetMutex);
    auto it = widgets.find(handle);
    out.clear();
    if (it != widgets.end()) out = it->second;
    return ECA_NORMAL;
}
