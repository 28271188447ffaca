// InternedText: a short text kept once per process, held by a pointer.
//
// Many channel records carry the same few texts (the server's host name, the record type name):
// each record holds a pointer to the one copy instead of a copy of its own. The copies are made on
// first use and kept until the process ends (one per distinct text: a few host names and record
// types), so a pointer never dangles, not in a copy of a record nor after its channel is gone.
//
// Threads: assignment takes the process's text lock for the look-up (a leaf lock: nothing is
// called while it is held); reading takes no lock (the kept texts never change). Across a fork the
// forking thread holds the text lock (registered when the library loads), so a child never finds
// it taken by a thread it does not have.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

class InternedText {
public:
    InternedText() : text_(&emptyText()) {}
    InternedText(const char* s) : text_(intern(s ? s : "", s ? std::char_traits<char>::length(s) : 0)) {}  // NOLINT: as a std::string takes it
    InternedText& operator=(const char* s) { return *this = InternedText(s); }
    InternedText& operator=(const std::string& s) { return assign(s.data(), s.size()); }
    InternedText& assign(const char* s, size_t n)
    {
        text_ = intern(s, n);
        return *this;
    }

    const std::string& str() const { return *text_; }
    operator const std::string&() const { return *text_; }  // NOLINT: reads as the std::string it was
    const char* c_str() const { return text_->c_str(); }
    bool empty() const { return text_->empty(); }
    size_t size() const { return text_->size(); }

    // Equal texts share one copy, so the pointers compare.
    bool operator==(const InternedText& o) const { return text_ == o.text_; }
    bool operator!=(const InternedText& o) const { return text_ != o.text_; }
    bool operator==(const char* s) const { return *text_ == s; }
    bool operator!=(const char* s) const { return *text_ != s; }
    bool operator==(const std::string& s) const { return *text_ == s; }
    bool operator!=(const std::string& s) const { return *text_ != s; }

private:
    // The one copy of s[0, n), made now if there is none. Throws std::bad_alloc.
    static const std::string* intern(const char* s, size_t n);
    static const std::string& emptyText();

    const std::string* text_;
};

inline std::ostream& operator<<(std::ostream& os, const InternedText& t) { return os << t.str(); }
