// The text converter of a holder. Every text is produced with snprintf into the 40-byte
// scratch, so it is at most 39 characters and a zero, whatever the number's width.
#include "model/convert.h"

#include <cstdio>

char* ZIRVConvert<char[MAX_STRING_SIZE]>::getString(unsigned int index, int dt, const ZIRV_DATATYPE_UNION* val) {
    const ZIRV_DATATYPE_UNION& c = val[index];
    switch (dt) {
    case ZIRV_STRING: zirv_detail::boundedCellText(c, returnVal); break;
    case ZIRV_SHORT: std::snprintf(returnVal, sizeof returnVal, "%d", c.s); break;
    case ZIRV_LONG: std::snprintf(returnVal, sizeof returnVal, "%d", c.l); break;
    case ZIRV_ENUM: std::snprintf(returnVal, sizeof returnVal, "%u", c.us); break;
    case ZIRV_CHAR: std::snprintf(returnVal, sizeof returnVal, "%u", c.ch); break;
    case ZIRV_FLOAT: std::snprintf(returnVal, sizeof returnVal, "%f", c.f); break;
    case ZIRV_DOUBLE: std::snprintf(returnVal, sizeof returnVal, "%.15f", c.d); break;
    default: std::snprintf(returnVal, sizeof returnVal, "0");
    }
    return returnVal;
}

char* ZIRVConvert<char[MAX_STRING_SIZE]>::getStringFromEnum(unsigned int index, int noStr,
                                                            const ZIRV_DATATYPE_UNION* val,
                                                            const char (*stig)[MAX_ENUM_STRING_SIZE]) {
    // A count outside 0..16 would index past the state-string table.
    if (noStr < 0) noStr = 0;
    if (noStr > MAX_ENUM_STATES) noStr = MAX_ENUM_STATES;
    const unsigned int v = val[index].us;
    auto state = [stig](int j) { return std::string(stig[j], strnlen(stig[j], MAX_ENUM_STRING_SIZE - 1)); };

    int empty = 0;
    for (int j = 0; j < noStr; ++j)
        if (stig[j][0] == '\0') ++empty;
    const bool known = noStr > 0 && v < static_cast<unsigned int>(noStr);
    if (known && empty < noStr) {
        std::snprintf(returnVal, sizeof returnVal, "%s", state(v).c_str());
        return returnVal;
    }
    std::snprintf(returnVal, sizeof returnVal, "%d", static_cast<int>(v));
    if (known) return returnVal;  // all state strings empty: the number is the name

    std::cout << "*** WARNING FROM " << "ZIRVConvert<CTYPE>::getStringFromEnum(indx, noStr, val, stig)" << " *** "
              << "\n"
              << "ENUM UNSIGNED SHORT VALUE IS GREATER THAN THE NO OF ENUMERATED TYPES" << "\n"
              << "VALUE (unsigned short) = " << v << "\n"
              << "NO OF ENUMERATED STRINGS = " << noStr << " WITH VALUES: " << "\n";
    for (int j = 0; j < noStr; ++j) std::cout << state(j) << " [" << j << "]  ";
    std::cout << std::endl;
    return returnVal;
}
