// ZIRV: construction, scalar and array reads and writes, and the vector forwarders.
// See zirv.h for threads and blocking.
#include "transfer/zirv.h"

#include <cstring>
#include <type_traits>

ZIRV::ZIRV()
{
    // The facade writes without waiting, with the default completion handler; a Connect built
    // alone keeps the blocking put policy.
    channelRequestPolicyMasterPut.whenKind = ZIRVNUM::FLUSH_AUTOMATIC;
    channelRequestPolicyMasterPut.waitKind = ZIRVNUM::NO_WAIT;
    channelRequestPolicyMasterPut.methodKind = ZIRVNUM::WITH_CALLBACK_DEFAULT;
}

// One element read: the request asks for one element (a cache read takes the first of the
// window); the channel's shared counts are not touched, so readers of the same channel through
// other objects and threads are not affected. An unknown handle gives 1017. The value is given
// on 1, and by a cache read of a channel that is down (its connection state, 604 or 601) the
// value the cache holds, as every cache read gives it.
template <class T, class V>
int ZIRV::getScalar(Instant<T>& engine, unsigned int handle, chtype dbrType, V& value, bool fromCache)
{
    if (!handleHelper.isValid(handle)) return EZIRV_INVALID_HANDLE;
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

int ZIRV::getCachePVArrayNoWait(std::vector<unsigned int> handleV, PVDataHolder* pvd)
{
    int overall = IZIRV_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        status = getCacheNoWait(handleV[i], pvd[i]);
        if (status != IZIRV_NORMAL) {
            resetCallbackGet(handleV[i]);
            if (overall == IZIRV_NORMAL) overall = status;
        }
        if (overall == IZIRV_NORMAL && pvd[i].status != IZIRV_NORMAL) overall = pvd[i].status;
    }
    return overall;
}

int ZIRV::getV(std::vector<unsigned int> handleV, std::vector<int>& statusV)
{
    status = get(handleV, statusV);
    ca_flush_io();
    return status;
}

int ZIRV::getCacheVStr(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }
int ZIRV::getCacheVLong(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }
int ZIRV::getCacheVDouble(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV) { return getCache(handleV, V, statusV); }
