// The facade's metadata reads: a char waveform as text (its bytes up to the first zero), live or
// from the channel's cache. The channel layer's own metadata (units, precision, alarms, stamps,
// descriptions, timeouts) is in channel/meta_ops.cpp, reached through HandleHelper and
// PolicyHelper.
//
// Threads: the caller's, one at a time per facade (see zirv.h). getWFAsString blocks as the char
// engine's get does (the channel's get timeout and retries; run it with the interpreter lock
// released); getWFAsStringCache waits at most for a pending get. Locks: zirvMutex inside the
// engine's calls only.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "facade/zirv.h"

namespace {

// Reads up to n (at least one) bytes with read(buffer, n) and, on 1, gives them as text up to the
// first zero byte. The read's status.
template <class Read>
int waveformText(unsigned int n, std::string& text, Read&& read)
{
    n = std::max(n, 1u);
    std::vector<unsigned char> buf(n, 0);
    const int s = read(buf.data(), n);
    if (s == ECA_NORMAL) {
        const char* chars = reinterpret_cast<const char*>(buf.data());
        text.assign(chars, strnlen(chars, n));
    }
    return s;
}

}  // namespace

int ZIRV::getWFAsString(unsigned int handle, std::string& text)
{
    return waveformText(handleHelper.getNelemClient(handle), text, [&](unsigned char* b, unsigned int n) {
        return instantChar.get(handle, DBR_CHAR, b, n);
    });
}

int ZIRV::getWFAsStringCache(unsigned int handle, std::string& text)
{
    return waveformText(handleHelper.getNelemToRetrieveFromCache(handle), text, [&](unsigned char* b, unsigned int n) {
        return instantChar.getCache(handle, DBR_CHAR, b, n);
    });
}
