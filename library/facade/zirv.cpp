// The facade's operations that belong to the channel layer: element-count switching, the
// non-waiting cache read into a holder, sending gets, list cache reads and vector writes.
#include <algorithm>
#include <cstring>

#include "channel/table.h"
#include "transfer/zirv.h"

using namespace channel;

unsigned int ZIRV::setNelemToOne(unsigned int handle)
{
    if (!handleHelper.isValid(handle)) return 0;
    const unsigned int previous = handleHelper.getNelemClient(handle);
    handleHelper.setNelem(handle, 1);
    return previous;
}

unsigned int ZIRV::setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious)
{
    return handleHelper.setNelem(handle, nelemPrevious);
}

unsigned int ZIRV::setNelemToRetrieveFromCacheToOne(unsigned int handle)
{
    // The count chosen, not the window in force: a window cut to a short reply, put back, would
    // stay cut when a whole reply comes.
    unsigned int previous = 0;
    if (!read(handle, [&](const Conduit& c) { previous = c.nelemCacheChosen; })) return 0;
    handleHelper.setNelemToRetrieveFromCache(handle, 1);
    return previous;
}

unsigned int ZIRV::setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious)
{
    return handleHelper.setNelemToRetrieveFromCache(handle, nelemPrevious);
}

int ZIRV::getCacheNoWait(unsigned int handle, PVDataHolder& pvd) { return Connect::getCache(handle, pvd); }

int ZIRV::resetCallbackGet(unsigned int handle)
{
    const bool ok = change(handle, [](Conduit& c) {
        c.getsDone = c.getsSent;
        c.channelRequestStatusGet.setCallbackKind(false, false);
    });
    tableSignal.notify_all();
    return status = ok ? ECA_NORMAL : EZIRV_INVALID_HANDLE;
}

int ZIRV::get(unsigned int handle)
{
    // The native type in the channel's DBR class (time unless set otherwise): the reply is the
    // cache that the reads after it convert from, and a plain read before must not strip the
    // alarms and the stamp from it.
    long native = -1;
    ZIRVNUM::DBR_TYPE base = ZIRVNUM::DBR_TIME;
    read(handle, [&](const Conduit& c) {
        native = c.channelRegalia.dataType;
        base = c.dbrBase;
    });
    const chtype value = native >= DBR_STRING && native <= DBR_DOUBLE ? static_cast<chtype>(native) : DBR_DOUBLE;
    zirvGranules.request = channel::RequestParams();
    int s = zirvGranules.channelVerifyGet(handle, helper.convertToDbrType(value, base));
    if (s == ECA_NORMAL) s = zirvGranules.channelPrepareGet(handle);
    if (s == ECA_NORMAL) s = zirvGranules.channelExecuteGetNoWait(handle);
    return s;
}

int ZIRV::get(std::vector<unsigned int> handleV, std::vector<int>& statusV)
{
    statusV.assign(handleV.size(), ECA_NORMAL);
    int overall = ECA_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        statusV[i] = get(handleV[i]);
        if (overall == ECA_NORMAL) overall = statusV[i];
    }
    return overall;
}

namespace {
template <class V, class Read>
int cacheList(const std::vector<unsigned int>& handleV, std::vector<V>& out, std::vector<int>& statusV, Read one)
{
    out.assign(handleV.size(), V());
    statusV.assign(handleV.size(), ECA_NORMAL);
    int overall = ECA_NORMAL;
    for (size_t i = 0; i < handleV.size(); ++i) {
        statusV[i] = one(handleV[i], out[i]);
        if (overall == ECA_NORMAL) overall = statusV[i];
    }
    return overall;
}
}  // namespace

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, std::string& v) { return getCacheString(h, v); });
}

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, int& v) { return getCacheLong(h, v); });
}

int ZIRV::getCache(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV)
{
    return cacheList(handleV, V, statusV, [&](unsigned int h, double& v) { return getCacheDouble(h, v); });
}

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

int ZIRV::supplementHandlesV(std::vector<unsigned int> handleV)
{
    // Asks again for what a connection brings besides the connection itself (record type name,
    // enum states), for channels connected now.
    if (int s = ensureAttached(); s != ECA_NORMAL) return status = s;
    for (unsigned int h : handleV) {
        chid ch = nullptr;
        chtype native = -1;
        read(h, [&](const Conduit& c) {
            if (c.channelRegalia.connectFlag) ch = c.channelID;
            native = c.channelRegalia.dataType;
        });
        if (!ch) continue;
        ca_array_get_callback(DBR_CLASS_NAME, 1, ch, onCtrlReply, userArgOf(h));
        if (native == DBF_ENUM) ca_array_get_callback(DBR_CTRL_ENUM, 1, ch, onCtrlReply, userArgOf(h));
        requestMetaCtrl(ch, h, native);
    }
    supplementDescriptions(handleV, channelOpenPolicy.timeout);
    ca_flush_io();
    return status = ECA_NORMAL;
}

int ZIRV::supplementHandles()
{
    std::vector<unsigned int> hs;
    std::vector<std::string> pvs;
    handleHelper.getHandles(hs, pvs);
    return supplementHandlesV(hs);
}
