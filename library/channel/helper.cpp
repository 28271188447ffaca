// Helper and ExceptionsHelper.
#include "channel/helper.h"

#include <algorithm>
#include <cstring>
#include <sstream>

ZIRVNUM::DBR_TYPE Helper::convertToZIRVDbrTypeClass(chtype t) const
{
    if (t >= DBR_STRING && t <= DBR_DOUBLE) return ZIRVNUM::DBR_PRIMITIVE;
    if (t >= DBR_STS_STRING && t <= DBR_STS_DOUBLE) return ZIRVNUM::DBR_STS;
    if (t >= DBR_TIME_STRING && t <= DBR_TIME_DOUBLE) return ZIRVNUM::DBR_TIME;
    if (t >= DBR_GR_STRING && t <= DBR_GR_DOUBLE) return ZIRVNUM::DBR_GR;
    if (t >= DBR_CTRL_STRING && t <= DBR_CTRL_DOUBLE) return ZIRVNUM::DBR_CTRL;
    if (t == DBR_PUT_ACKT || t == DBR_PUT_ACKS) return ZIRVNUM::DBR_PUT;
    if (t == DBR_STSACK_STRING) return ZIRVNUM::DBR_STSACK;
    if (t == DBR_CLASS_NAME) return ZIRVNUM::DBR_CLASS;
    return ZIRVNUM::DBR_NONE;
}

chtype Helper::convertToDbrType(chtype dataType, ZIRVNUM::DBR_TYPE cls) const
{
    if (dataType < DBR_STRING || dataType > DBR_DOUBLE) return -1;
    switch (cls) {
    case ZIRVNUM::DBR_PRIMITIVE: return dataType;
    case ZIRVNUM::DBR_STS: return dataType + DBR_STS_STRING;
    case ZIRVNUM::DBR_GR: return dataType + DBR_GR_STRING;
    case ZIRVNUM::DBR_CTRL: return dataType + DBR_CTRL_STRING;
    default: return dataType + DBR_TIME_STRING;
    }
}

namespace {
void trimInto(const char* in, size_t maxIn, char out[MAX_STRING_SIZE])
{
    out[0] = '\0';
    if (!in) return;
    size_t n = strnlen(in, maxIn);
    size_t b = 0;
    while (b < n && in[b] == ' ') ++b;
    while (n > b && in[n - 1] == ' ') --n;
    const size_t len = std::min<size_t>(n - b, MAX_STRING_SIZE - 1);
    std::memcpy(out, in + b, len);
    out[len] = '\0';
}
}  // namespace

void Helper::removeLeadingAndTrailingSpaces(const char* in, char out[MAX_STRING_SIZE]) const
{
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
    o << "ZIRVException," << field(pv) << ',' << handle << ',' << status << ',' << field(zirvStatus.code(status))
      << ',' << field(zirvStatus.info(status)) << ',' << (where ? where : "");
    return o.str();
}
