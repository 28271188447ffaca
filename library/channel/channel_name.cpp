// ChannelName: the block of a record's name.
#include "channel/channel_name.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace channel {

ChannelName::~ChannelName() { std::free(block_); }

ChannelName& ChannelName::operator=(std::string_view s)
{
    if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    const uint32_t n = static_cast<uint32_t>(s.size());
    char* b = static_cast<char*>(std::malloc(sizeof n + n + 1));
    if (!b) throw std::bad_alloc();
    std::memcpy(b, &n, sizeof n);
    std::memcpy(b + sizeof n, s.data(), n);
    b[sizeof n + n] = '\0';
    std::free(block_);
    block_ = b;
    return *this;
}

}  // namespace channel
