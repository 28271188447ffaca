// The collection table, the XML loads of groups and collections, the Connect queries on
// collections and groups, and the per-handle widget lists of HandleHelper.
//
// The XML reader is ours and small: elements, attributes (single or double quotes, the five
// predefined entities and numeric character references), comments, processing instructions
// and a DOCTYPE line are understood; text content is ignored; anything else (CDATA, a
// mismatched end tag, nesting deeper than kMaxDepth, an unterminated construct) is a parse
// error. It never reads past the end of the file's text.
#include "channel/collection.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "channel/group.h"
#include "transfer/zirv.h"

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

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    // The root element, or false with error() telling why.
    bool document(Element& root) {
        if (!skipMisc()) return false;
        if (!startsWith("<")) return fail("no root element");
        if (!element(root, 0)) return false;
        if (!skipMisc()) return false;
        if (i_ != s_.size()) return fail("text after the root element");
        return true;
    }
    std::string error() const { return error_ + " (offset " + std::to_string(i_) + ")"; }

private:
    const std::string& s_;
    size_t i_ = 0;
    std::string error_;

    bool fail(const char* why) {
        error_ = why;
        return false;
    }
    bool startsWith(const char* p) const { return s_.compare(i_, std::char_traits<char>::length(p), p) == 0; }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    }
    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    }
    // Skips to just past `end`; false when it never comes.
    bool skipPast(const char* end) {
        const size_t p = s_.find(end, i_);
        if (p == std::string::npos) return fail("unterminated construct");
        i_ = p + std::char_traits<char>::length(end);
        return true;
    }
    // Blanks, comments, processing instructions and DOCTYPE between elements.
    bool skipMisc() {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!DOCTYPE")) {
                if (!skipPast(">")) return false;
            } else {
                return true;
            }
        }
    }
    bool name(std::string& out) {
        const size_t b = i_;
        while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
        if (i_ == b) return fail("name expected");
        out.assign(s_, b, i_ - b);
        return true;
    }
    bool value(std::string& out) {
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail("quoted attribute value expected");
        const char q = s_[i_++];
        const size_t e = s_.find(q, i_);
        if (e == std::string::npos) return fail("unterminated attribute value");
        out.clear();
        while (i_ < e) {
            const char c = s_[i_];
            if (c == '<') return fail("'<' in attribute value");
            if (c != '&') {
                out += c;
                ++i_;
                continue;
            }
            const size_t semi = s_.find(';', i_);
            if (semi == std::string::npos || semi > e) return fail("unterminated entity");
            if (!entity(s_.substr(i_ + 1, semi - i_ - 1), out)) return false;
            i_ = semi + 1;
        }
        ++i_;  // closing quote
        return true;
    }
    bool entity(const std::string& e, std::string& out) {
        static const std::pair<const char*, char> named[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& n : named)
            if (e == n.first) {
                out += n.second;
                return true;
            }
        if (e.size() >= 2 && e[0] == '#') {
            const bool hex = e[1] == 'x';
            const std::string digits = e.substr(hex ? 2 : 1);
            char* end = nullptr;
            const long v = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
            // Names handed to Channel Access are 8-bit texts: only code points 1..255 are kept.
            if (end && *end == '\0' && v > 0 && v < 256) {
                out += static_cast<char>(v);
                return true;
            }
        }
        return fail("unknown entity");
    }
    bool element(Element& el, int depth) {
        if (depth >= kMaxDepth) return fail("elements nested too deeply");
        ++i_;  // '<'
        if (!name(el.name)) return false;
        for (;;) {
            skipSpace();
            if (startsWith("/>")) {
                i_ += 2;
                return true;
            }
            if (startsWith(">")) {
                ++i_;
                break;
            }
            std::pair<std::string, std::string> a;
            if (!name(a.first)) return false;
            skipSpace();
            if (!startsWith("=")) return fail("'=' expected");
            ++i_;
            skipSpace();
            if (!value(a.second)) return false;
            el.attributes.push_back(std::move(a));
        }
        for (;;) {  // content
            const size_t lt = s_.find('<', i_);
            if (lt == std::string::npos) return fail("missing end tag");
            i_ = lt;
            if (startsWith("</")) {
                i_ += 2;
                std::string end;
                if (!name(end)) return false;
                if (end != el.name) return fail("mismatched end tag");
                skipSpace();
                if (!startsWith(">")) return fail("'>' expected");
                ++i_;
                return true;
            }
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!")) {
                return fail("unsupported markup");
            } else {
                el.children.emplace_back();
                if (!element(el.children.back(), depth + 1)) return false;
            }
        }
    }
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
        const std::string s = text.str();
        Reader r(s);
        if (!r.document(root)) why = r.error();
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

std::mutex tableMutex;  // guards byName
std::map<std::string, std::vector<collections::Device>> byName;

std::mutex widgetMutex;  // guards widgets
std::map<unsigned int, std::vector<void*>> widgets;

}  // namespace

namespace collections {

int define(const std::string& name, const std::vector<Device>& devs)
{
    if (name.empty()) return ECA_EMPTYSTR;
    if (devs.empty()) return EZIRV_EMPTY_COLLECTION;
    for (const Device& d : devs)
        if (d.name.empty()) return EZIRV_COLLECTION_INVALID_MEMBER;
    std::lock_guard<std::mutex> g(tableMutex);
    byName[name] = devs;
    return ECA_NORMAL;
}

bool isDefined(const std::string& name)
{
    std::lock_guard<std::mutex> g(tableMutex);
    return byName.count(name) != 0;
}

int devices(const std::string& name, std::vector<Device>& out)
{
    std::lock_guard<std::mutex> g(tableMutex);
    auto it = byName.find(name);
    if (it == byName.end()) return EZIRV_UNKNOWN_COLLECTION;
    out = it->second;
    return ECA_NORMAL;
}

std::vector<std::string> names()
{
    std::lock_guard<std::mutex> g(tableMutex);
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
    std::lock_guard<std::mutex> g(widgetMutex);
    widgets[handle].push_back(widget);
    return ECA_NORMAL;
}

int HandleHelper::removeWidget(unsigned int handle, void* widget)
{
    std::lock_guard<std::mutex> g(widgetMutex);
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
    std::lock_guard<std::mutex> g(widgetMutex);
    auto it = widgets.find(handle);
    out.clear();
    if (it != widgets.end()) out = it->second;
    return ECA_NORMAL;
}
