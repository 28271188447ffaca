// Helper and ExceptionsHelper.
#include "channel/helper.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {
// Only the space character is trimmed; tabs and newlines stay. `in` must not overlap `out`, whose
// first byte is cleared before `in` is read.
void trimInto(const char* in, size_t maxIn, char out[MAX_STRING_SIZE])
{
    out[0] = '\0';
    if (!in) return;
    // Bounded, so a full 40-byte cell without a terminator is not read past its end.
    size_t n = strnlen(in, maxIn);
    size_t b = 0;
    while (b < n && in[b] == ' ') ++b;
    while (n > b && in[n - 1] == ' ') --n;
    // Leading blanks don't use up room: 3 blanks and 45 letters give the first 39 letters.
    const size_t len = std::min<size_t>(n - b, MAX_STRING_SIZE - 1);
    std::memcpy(out, in + b, len);
    out[len] = '\0';
}
}  // namespace

void Helper::removeLeadingAndTrailingSpaces(const char* in, char out[MAX_STRING_SIZE]) const
{
    // No bound in effect, so `in` must be null or terminated.
    trimInto(in, static_cast<size_t>(-1), out);
}

void Helper::removeLeadingAndTrailingSpacesDbrString(const char* in, char out[MAX_STRING_SIZE]) const
{
    trimInto(in, MAX_STRING_SIZE, out);
}

std::string ExceptionsHelper::openFailureText(const std::string& pv, unsigned int handle, int status,
                                              const char* where) const
{
    // The open methods split this record at every comma: no field of 1..5 may hold one.
    auto field = [](std::string s) {
        std::replace(s.begin(), s.end(), ',', ';');
        return s;
    };
    std::ostringstream o;
    // `where` goes last and unaltered, so it may hold commas; null leaves the field empty after
    // its comma.
    o << "ZIRVException," << field(pv) << ',' << handle << ',' << status << ',' << field(zirvStatus.code(status))
      << ',' << field(zirvStatus.info(status)) << ',' << (where ? where : "");
    return o.str();
}
