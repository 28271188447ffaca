// Per-type converters of a holder's value cells. Each keeps the result of its last
// conversion in `returnVal` and returns a pointer to it, valid until the next conversion
// by the same converter: a holder's converters are scratch of one thread at a time.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <type_traits>

#include "model/zirv_codes.h"

namespace zirv_detail {

// A cell's text as a terminated copy: a cell filled from the wire need not hold a zero.
inline void boundedCellText(const ZIRV_DATATYPE_UNION& cell, char (&out)[MAX_STRING_SIZE]) {
    size_t n = strnlen(cell.str, MAX_STRING_SIZE - 1);
    std::memcpy(out, cell.str, n);
    out[n] = '\0';
}

// Floating value to an integer type: truncates toward zero, saturates at the type's
// limits and gives 0 for NaN, so no value reaches an undefined conversion.
template <typename T>
T fromFloating(double v) {
    if constexpr (std::is_integral<T>::value) {
        if (std::isnan(v)) return 0;
        if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
        if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    } else {
        return static_cast<T>(v);
    }
}

}  // namespace zirv_detail

template <typename T>
class ZIRVConvert {
public:
    T returnVal{};

    // Cell `index` of `val`, read as type `dt`, converted to T. The no-value types
    // (7, 8, 100, 101, -1) give 0 silently; any other unknown type prints one line.
    T* get(unsigned int index, int dt, const ZIRV_DATATYPE_UNION* val) {
        const ZIRV_DATATYPE_UNION& c = val[index];
        switch (dt) {
        case ZIRV_STRING: {
            char text[MAX_STRING_SIZE];
            zirv_detail::boundedCellText(c, text);
            returnVal = zirv_detail::fromFloating<T>(std::strtod(text, nullptr));
            break;
        }
        case ZIRV_SHORT: returnVal = static_cast<T>(c.s); break;
        case ZIRV_FLOAT: returnVal = zirv_detail::fromFloating<T>(c.f); break;
        case ZIRV_ENUM: returnVal = static_cast<T>(c.us); break;
        case ZIRV_CHAR: returnVal = static_cast<T>(c.ch); break;
        case ZIRV_LONG: returnVal = static_cast<T>(c.l); break;
        case ZIRV_DOUBLE: returnVal = zirv_detail::fromFloating<T>(c.d); break;
        case ZIRV_NO_ACCESS:
        case ZIRV_INVALID_DATATYPE:
        case ZIRV_NOT_REQUESTED:
        case ZIRV_NOT_SHOWN:
        case ZIRV_TYPENOTCONN: returnVal = 0; break;
        default:
            std::cout << __FILE__ << "/" << __LINE__ << "/"
                      << "ZIRVConvert<CTYPE>::get(index, dt, val[])"
                      << " ZIRV INTERNAL ERROR: Unknown dataType: " << dt << " " << std::endl;
            returnVal = 0;
        }
        return &returnVal;
    }
};

// The text converter: every text it produces is at most 39 characters and a zero.
template <>
class ZIRVConvert<char[MAX_STRING_SIZE]> {
public:
    char returnVal[MAX_STRING_SIZE] = {};

    // Cell `index` as text: strings as they are, integers "%d"/"%u", float "%f",
    // double "%.15f", any other type "0".
    char* getString(unsigned int index, int dt, const ZIRV_DATATYPE_UNION* val);
    char* get(unsigned int index, int dt, const ZIRV_DATATYPE_UNION* val) { return getString(index, dt, val); }

    // The state string of enumeration cell `index`, or its number as text when there is
    // none (with a warning block on standard output when the value has no state at all).
    // `noStr` is taken within 0..MAX_ENUM_STATES; state strings are read up to 25 chars.
    char* getStringFromEnum(unsigned int index, int noStr, const ZIRV_DATATYPE_UNION* val,
                            const char (*stig)[MAX_ENUM_STRING_SIZE]);
};
