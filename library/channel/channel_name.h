// ChannelName: a channel record's name, one pointer in the record.
//
// The characters lie in one block of their own (the length, then the characters and a closing
// zero), so the record gives the name 8 bytes of its line instead of a std::string's 32. It reads
// as a std::string_view; a std::string takes it by assignment (`s = c.pv`, `s.assign(c.pv)`,
// which keep the string's capacity) or construction (`std::string(c.pv)`).
//
// Threads: none of its own; a record's name is written under zirvMutex when the record is made.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace channel {

class ChannelName {
public:
    ChannelName() = default;
    ~ChannelName();
    ChannelName(ChannelName&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
    ChannelName(const ChannelName&) = delete;
    ChannelName& operator=(const ChannelName&) = delete;
    ChannelName& operator=(ChannelName&&) = delete;
    // Copies s (any length). Throws std::bad_alloc, the name then unchanged.
    ChannelName& operator=(std::string_view s);

    std::string_view view() const { return block_ ? std::string_view(chars(), length()) : std::string_view(); }
    operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
    const char* c_str() const { return block_ ? chars() : ""; }
    const char* data() const { return c_str(); }
    size_t size() const { return block_ ? length() : 0; }
    bool empty() const { return size() == 0; }

private:
    uint32_t length() const
    {
        uint32_t n;
        std::memcpy(&n, block_, sizeof n);
        return n;
    }
    const char* chars() const { return block_ + sizeof(uint32_t); }

    char* block_ = nullptr;  // malloc'ed: the length, the characters, a zero; null for no name
};

inline bool operator==(const ChannelName& a, std::string_view b) { return a.view() == b; }
inline bool operator!=(const ChannelName& a, std::string_view b) { return a.view() != b; }

}  // namespace channel
