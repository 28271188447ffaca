// The facade's reads and writes of one channel: scalar and array reads (live and from the
// cache), scalar writes, and writes of a whole vector, each through the engine of its type; a
// live scalar read under the default blocking get policy as a list of one (lists.cpp).
//
// Threads: the caller's, one at a time per facade. The live reads and every write block as
// their engine does (the channel's timeouts and retries; see transfer/instant.h): run them with
// the interpreter lock released. The cache reads wait at most the channel's get timeout for a
// pending get. Locks: zirvMutex inside the engines only.
#include "facade/zirv.h"

#include <cstring>
#include <type_traits>

// One element read: the request asks for one element (a cache read takes the first of the
// window); the channel's shared counts are not touched, so readers of the same channel through
// other objects and threads are not affected. An unknown handle gives 1017. The value is given
// on 1, and by a cache read of a channel that is down (its connection state, 604 or 601) the
// value the cache holds, as every cache read gives it.
template <class T, class V>
int ZIRV::getScalar(Instant<T>& engine, unsigned int handle, chtype dbrType, V& value, bool fromCache)
{
    if (!handleHelper.isValid(handle)) return EZIRV_INVALID_HANDLE;
    if (!fromCache && readsAsBatchOfOne(handle)) {
        ElementValue<T> v{};
        if ((status = getFirstElement(handle, v)) == IZIRV_NORMAL) value = v;
        return status;
    }
    const auto given = [&] {
        return status == IZIRV_NORMAL || (fromCache && engine.lastWindow() > 0 &&
                                          (status == IZIRV_CS_DISCONN || status == IZIRV_CS_PREV_CONN));
    };
    if constexpr (std::is_array_v<T>) {
        char cell[1][40] = {};
        status = fromCache ? engine.getCache(handle, dbrType, cell, 1) : engine.get(handle, dbrType, cell, 1);
        if (given()) value.assign(cell[0], strnlen(cell[0], sizeof cell[0]));
    } else {
        T v = 0;
        status = fromCache ? engine.getCache(handle, dbrType, &v, 1) : engine.get(handle, dbrType, &v, 1);
        if (given()) value = v;
    }
    return status;
}

int ZIRV::getString(unsigned int handle, std::string& valStr) { return getScalar(instantString, handle, DBR_STRING, valStr, false); }
int ZIRV::getLong(unsigned int handle, int& _val) { return getScalar(instantLong, handle, DBR_LONG, _val, false); }
int ZIRV::getDouble(unsigned int handle, double& _val) { return getScalar(instantDouble, handle, DBR_DOUBLE, _val, false); }
int ZIRV::getCacheString(unsigned int handle, std::string& valStr) { return getScalar(instantString, handle, DBR_STRING, valStr, true); }
int ZIRV::getCacheLong(unsigned int handle, int& _val) { return getScalar(instantLong, handle, DBR_LONG, _val, true); }
int ZIRV::getCacheDouble(unsigned int handle, double& _val) { return getScalar(instantDouble, handle, DBR_DOUBLE, _val, true); }

int ZIRV::getDbrStringArray(unsigned int handle, dbr_string_t* buffer, unsigned int room) { return instantString.get(handle, DBR_STRING, buffer, room); }
int ZIRV::getShortArray(unsigned int handle, short* buffer, unsigned int room) { return instantShort.get(handle, DBR_SHORT, buffer, room); }
int ZIRV::getFloatArray(unsigned int handle, float* buffer, unsigned int room) { return instantFloat.get(handle, DBR_FLOAT, buffer, room); }
int ZIRV::getUShortArray(unsigned int handle, unsigned short* buffer, unsigned int room) { return instantEnum.get(handle, DBR_ENUM, buffer, room); }
int ZIRV::getCharArray(unsigned int handle, unsigned char* buffer, unsigned int room) { return instantChar.get(handle, DBR_CHAR, buffer, room); }
int ZIRV::getLongArray(unsigned int handle, int* buffer, unsigned int room) { return instantLong.get(handle, DBR_LONG, buffer, room); }
int ZIRV::getDoubleArray(unsigned int handle, double* buffer, unsigned int room) { return instantDouble.get(handle, DBR_DOUBLE, buffer, room); }

namespace {
// A cache read of an array through `engine`, with the window it read by when asked for.
template <class T>
int cacheArray(Instant<T>& engine, unsigned int handle, chtype dbrType, T* buffer, unsigned int room,
               unsigned int* window)
{
    const int s = engine.getCache(handle, dbrType, buffer, room);
    if (window) *window = engine.lastWindow();
    return s;
}
}  // namespace

int ZIRV::getCacheDbrStringArray(unsigned int handle, dbr_string_t* buffer, unsigned int room, unsigned int* window) { return cacheArray(instantString, handle, DBR_STRING, buffer, room, window); }
int ZIRV::getCacheShortArray(unsigned int handle, short* buffer, unsigned int room, unsigned int* window) { return cacheArray(instantShort, handle, DBR_SHORT, buffer, room, window); }
int ZIRV::getCacheFloatArray(unsigned int handle, float* buffer, unsigned int room, unsigned int* window) { return cacheArray(instantFloat, handle, DBR_FLOAT, buffer, room, window); }
int ZIRV::getCacheLongArray(unsigned int handle, int* buffer, unsigned int room, unsigned int* window) { return cacheArray(instantLong, handle, DBR_LONG, buffer, room, window); }
int ZIRV::getCacheDoubleArray(unsigned int handle, double* buffer, unsigned int room, unsigned int* window) { return cacheArray(instantDouble, handle, DBR_DOUBLE, buffer, room, window); }

// One element written: the put's count is one for this request only. An unknown handle gives
// 1017 and leaves `status` as it was.
template <class T, class V>
int ZIRV::setScalar(Instant<T>& engine, unsigned int handle, chtype dbrType, V value)
{
    if (!handleHelper.isValid(handle)) return EZIRV_INVALID_HANDLE;
    return status = engine.set(handle, dbrType, &value, 1);
}

int ZIRV::set(unsigned int handle, double value) { return setScalar(instantDouble, handle, DBR_DOUBLE, value); }
int ZIRV::set(unsigned int handle, float value) { return setScalar(instantFloat, handle, DBR_FLOAT, value); }
int ZIRV::set(unsigned int handle, short value) { return setScalar(instantShort, handle, DBR_SHORT, value); }
int ZIRV::set(unsigned int handle, unsigned short value) { return setScalar(instantEnum, handle, DBR_ENUM, value); }
int ZIRV::set(unsigned int handle, unsigned char value) { return setScalar(instantChar, handle, DBR_CHAR, value); }
int ZIRV::set(unsigned int handle, int value) { return setScalar(instantLong, handle, DBR_LONG, value); }

int ZIRV::setString(unsigned int handle, std::string value)
{
    if (!handleHelper.isValid(handle)) return EZIRV_INVALID_HANDLE;
    // Trim the whole text first, then cut it to the 39 characters a cell holds.
    const size_t b = value.find_first_not_of(' ');
    const size_t e = value.find_last_not_of(' ');
    const std::string word = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    char cell[1][40] = {};
    memcpy(cell[0], word.data(), word.size() < 39 ? word.size() : 39);
    return status = instantString.set(handle, DBR_STRING, cell, 1);
}

int ZIRV::getCacheVLong(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }
int ZIRV::getCacheVDouble(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }

namespace {
// Writes V whole: the put asks for V's length (clamped to the native count, so it never reads
// past V), for this request only.
template <class T, class E>
int setVector(ZIRV& z, Instant<T>& engine, unsigned int handle, chtype dbrType, const E* data, size_t n)
{
    if (!z.handleHelper.isValid(handle)) return EZIRV_INVALID_HANDLE;
    if (n == 0) return ECA_BADCOUNT;
    return engine.set(handle, dbrType, data, static_cast<unsigned int>(std::min<size_t>(n, 0xffffffffu)));
}
}  // namespace

int ZIRV::set(unsigned int h, std::vector<short> V) { return status = setVector(*this, instantShort, h, DBR_SHORT, V.data(), V.size()); }
int ZIRV::set(unsigned int h, std::vector<float> V) { return status = setVector(*this, instantFloat, h, DBR_FLOAT, V.data(), V.size()); }
int ZIRV::set(unsigned int h, std::vector<unsigned short> V) { return status = setVector(*this, instantEnum, h, DBR_ENUM, V.data(), V.size()); }
int ZIRV::set(unsigned int h, std::vector<int> V) { return status = setVector(*this, instantLong, h, DBR_LONG, V.data(), V.size()); }
int ZIRV::set(unsigned int h, std::vector<double> V) { return status = setVector(*this, instantDouble, h, DBR_DOUBLE, V.data(), V.size()); }

int ZIRV::set(unsigned int h, std::vector<std::string> V)
{
    if (V.size() == 1 && handleHelper.isCharArray(h)) {
        // One text for an array of chars (a list, compound or group write of a text): its
        // character codes, one per element, as a text written to such a channel goes everywhere
        // else. As one DBR_STRING the server would keep its first character only, and report
        // success. An empty text is one zero.
        const std::string& text = V[0];
        std::vector<int> codes(text.begin(), text.end());
        for (int& c : codes) c = static_cast<unsigned char>(c);
        if (codes.empty()) codes.push_back(0);
        return status = setVector(*this, instantLong, h, DBR_LONG, codes.data(), codes.size());
    }
    std::vector<dbr_string_t> cells(V.size());
    for (size_t i = 0; i < V.size(); ++i) {
        const size_t n = std::min<size_t>(V[i].size(), MAX_STRING_SIZE - 1);
        std::memcpy(cells[i], V[i].data(), n);
        cells[i][n] = '\0';
    }
    return status = setVector(*this, instantString, h, DBR_STRING, cells.data(), cells.size());
}
