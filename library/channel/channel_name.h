// ChannelName: a channel record's name, a pointer and a length in the record.
//
// The characters lie in a block of their own (the characters and a closing zero, nothing else:
// one allocation of the name's length plus one), so the record gives the name 16 bytes of its
// last line instead of a std::string's 32, and the block is no larger than the name needs. It reads
// as a std::string_view; a std::string takes it by assignment (`s = c.pv`, `s.assign(c.pv)`,
// which keep the string's capacity) or construction (`std::string(c.pv)`).
//
// Threads: none of its own; a record's name is written under zirvMutex when the record is made.
#pragma once

#include <cstdint>
#include <string_view>

namespace channel {

class ChannelName {
public:
    ChannelName() = default;
    ~ChannelName();
    ChannelName(ChannelName&& o) noexcept : chars_(o.chars_), size_(o.size_)
    {
        o.chars_ = nullptr;
        o.size_ = 0;
    }
    ChannelName(const ChannelName&) = delete;
    ChannelName& operator=(const ChannelName&) = delete;
    ChannelName& operator=(ChannelName&&) = delete;
    // Copies s (at most 2^32 - 2 characters). Throws std::bad_alloc, the name then unchanged.
    ChannelName& operator=(std::string_view s);

    std::string_view view() const { return std::string_view(c_str(), size_); }
    operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
    const char* c_str() const { return chars_ ? chars_ : ""; }
    const char* data() const { return c_str(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    char* chars_ = nullptr;  // malloc'ed: the characters and a zero; null for no name
    uint32_t size_ = 0;
};

inline bool operator==(const ChannelName& a, std::string_view b) { return a.view() == b; }
inline bool operator!=(const ChannelName& a, std::string_view b) { return a.view() != b; }

}  // namespace channel
