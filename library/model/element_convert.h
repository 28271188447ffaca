// Element conversions shared by the read and write sides of Transpose<T> and by the facade's list
// reads (library/facade/lists.cpp). Depends on nothing of the library; any layer may include it.
//
// Numbers: an integer goes to a narrower integer by keeping its low-order bits; a floating value goes
// to an integer by truncation toward zero to a 32-bit signed integer (saturating at its limits, NaN
// giving 0, so no conversion is undefined), then narrowed the same way; anything going to float or
// double becomes the nearest representable value.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

inline int32_t truncToInt32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

template <class D, class S>
inline D convertValue(S v)
{
    if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>)
        return static_cast<D>(truncToInt32(static_cast<double>(v)));
    else
        return static_cast<D>(v);
}

// A text held in a 40-byte cell that the server may not have terminated: copy it out terminated.
inline void terminatedCopy(const char* cell, char out[40])
{
    size_t n = strnlen(cell, 39);
    memcpy(out, cell, n);
    out[n] = '\0';
}

// A text without its leading and trailing blanks, cut to fit a 40-byte cell.
inline void trimBlanks(const char* in, char out[40])
{
    char text[40];
    terminatedCopy(in, text);
    const char* b = text;
    while (*b == ' ') ++b;
    size_t n = strlen(b);
    while (n > 0 && b[n - 1] == ' ') --n;
    memmove(out, b, n);
    out[n] = '\0';
}

// Parse a DBR string cell into T: integers with strtol (base 0), floating types with strtod;
// a text without a number reads as 0.
template <class T>
inline T fromText(const char* cell)
{
    char text[40];
    terminatedCopy(cell, text);
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(strtod(text, nullptr));
    else
        return static_cast<T>(strtol(text, nullptr, 0));
}

// Copy n elements of a native value array into T, converting each; T's own type is one block copy.
template <class S, class T>
inline void convertBlock(const S* src, unsigned int n, T* dst)
{
    if constexpr (std::is_same_v<S, T>) {
        if (n) memcpy(dst, src, sizeof(T) * n);
    } else {
        for (unsigned int i = 0; i < n; ++i) dst[i] = convertValue<T>(src[i]);
    }
}
