// ChannelName: the block of a record's name.
#include "channel/channel_name.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace channel {

// A moved-from name holds null, which free ignores.
ChannelName::~ChannelName() { std::free(chars_); }

ChannelName& ChannelName::operator=(std::string_view s)
{
    // size_ has 32 bits, so a longer length would be cut short by the cast below.
    if (s.size() >= std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    char* b = static_cast<char*>(std::malloc(s.size() + 1));
    if (!b) throw std::bad_alloc();
    std::memcpy(b, s.data(), s.size());
    b[s.size()] = '\0';
    // Freed only after the copy, since s may view this name's own characters.
    std::free(chars_);
    chars_ = b;
    size_ = static_cast<uint32_t>(s.size());
    return *this;
}

}  // namespace channel
