// The beam-synchronous (BS) records: BSChannel, one channel of a stream, and BSDataHolder, the
// holder of all channels of one stream with a value holder per channel, a Channel Access handle
// per channel, the facts of the last read and the stream state that reception keeps in it.
//
// Threads: no locks of their own. A holder belongs to one CyZirv object; the reception
// operations (bs_reception.h) work on it with the interpreter lock released, everything else
// with it held. Two threads must not use one holder at once. While subscribed, the stream's
// receiver thread (stream_receiver.h) alone uses the socket and keeps the newest message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "bs/stream_message.h"
#include "channel/handle_helper.h"
#include "model/holders.h"
#include "model/zirv_codes.h"

namespace ZIRVBS {

class BSChannel {
public:
    std::string name;                  // channel name without leading and trailing blanks
    std::string type = "float64";      // element type name in the stream
    std::vector<int32_t> shape{1};
    uint32_t nelem = 1;
    std::string encoding = "little";   // byte order of the values
    int32_t offset = 0;                // pulse offset asked for the channel
    int32_t modulo = 1;                // pulse modulo asked for the channel
    std::string compression = "none";
    bool BSEnabled = true;             // served by the stream
    HandleHelper helper;

    BSChannel() = default;
    // Trims `pv` into a 60-character buffer: a longer trimmed name is cut at 59 characters.
    explicit BSChannel(std::string pv);

    const std::string& getName() const { return name; }
    const std::string& getType() const { return type; }
    int32_t getModulo() const { return modulo; }
    int32_t getOffset() const { return offset; }
    const std::vector<int32_t>& getShape() const { return shape; }
    uint32_t getNelem() const { return nelem; }
    const std::string& getEncoding() const { return encoding; }
    const std::string& getCompression() const { return compression; }
    bool isBSEnabled() const { return BSEnabled; }
    void setNelem(uint32_t n) { nelem = n; }
    void setType(const std::string& t) { type = t; }
    void setOffset(int32_t o) { offset = o; }
    void setModulo(int32_t m) { modulo = m; }
    void setShape(const std::vector<int32_t>& s) { shape = s; }
    void setEncoding(const std::string& e) { encoding = e; }
    void setCompression(const std::string& c) { compression = c; }
    void setBSEnabled(bool b) { BSEnabled = b; }
};

class BSDataHolder {
public:
    std::string htype;
    unsigned long long pulse_id = 0;
    etsNorm global_timestamp{0, 0};     // seconds since 1970-01-01 and nanoseconds
    std::string hash = "undefined";
    std::string dh_compression = "none";
    std::vector<BSChannel> bsChannel;   // in the order of pv
    HandleHelper helper;
    std::string grpBS2CA;               // name of the Channel Access group read
    std::vector<std::string> pv;        // the names given to init, unchanged
    std::vector<unsigned int> handle;   // 0 until initBSwithCA opens the channel
    bool isBS = true;
    bool BSInitialized = false;
    bool resourceConnected = false;
    unsigned int nPV = 0;
    unsigned int nBSEnabled = 0;
    unsigned int nChannels = 0;         // channels the last message delivered
    unsigned int nNullData = 0;         // of them, those without data
    float pGoodData = 0;                // percentage of delivered channels with data
    void* context = nullptr;            // ZeroMQ context of the stream
    void* receiver = nullptr;           // the stream's StreamReceiver (stream_receiver.h)
    int rc = 0;                         // result of the last ZeroMQ call
    unsigned short nhwm = 1;
    int timeoutMS = 2000;               // receive time-out of one read
    Json::Value parsedFromString;       // the dispatcher's last reply
    Json::Reader reader;
    bool initCalled = false;
    PVDataHolder* pvd = nullptr;        // nPV holders; allocated by init, never released by the holder
    // One per channel, in the order of pv: the values of a channel filled from the stream, in
    // their own type. While values[i] holds them, pvd[i] holds everything else of the read and
    // element 0 only; getPVDataV fills its cells from values[i] first. Shared by the holder's
    // copies as pvd is, so that a copy sees the channels as the holder does; sized by init.
    std::shared_ptr<std::vector<ChannelValues>> values = std::make_shared<std::vector<ChannelValues>>();
    std::string globalBSZmqStream;      // stream address from the dispatcher
    int overallStatus = IZIRV_NORMAL;
    void* subscriber = nullptr;         // ZeroMQ SUB socket: only its receiver's thread uses it
    int timeout = 0;

    BSDataHolder();
    // Copies share pvd, values, the ZeroMQ pointers and the receiver; the destructor releases
    // none of pvd and the ZeroMQ objects.
    BSDataHolder(const BSDataHolder&) = default;
    BSDataHolder& operator=(const BSDataHolder&) = default;

    // Sets the holder up for these channels, once: a later call changes nothing.
    // Throws std::bad_alloc.
    void init(std::vector<std::string> names);
    // Copies of the nPV value holders (their cells are shared), each with every element in its
    // cells (filled from `values` first where they hold a channel's values). Throws std::bad_alloc.
    std::vector<PVDataHolder> getPVDataV() const;
    std::vector<std::string> getPV() const { return pv; }
    std::vector<unsigned int> getHandles() const { return handle; }
    void setTimeout(int ms) { timeoutMS = ms; }
    void setBSModulo(const std::string& name, int modulo);
    void setBSOffset(const std::string& name, int offset);

    // A copy of a channel record. An index or name that is not the holder's gives a record that
    // is not BS-enabled and carries the name (empty for an index).
    BSChannel getBSChannel(unsigned int i) const;
    BSChannel getBSChannel(const std::string& name) const;
    // Stores the record in place of the channel of the same (trimmed) name; a record of no
    // channel of the holder is dropped.
    void setBSChannel(BSChannel c);
    // Closes the stream subscription and asks the dispatcher again for the same channels
    // (bs_reception.cpp). Integer status.
    int reconnect();

    int indexOf(const std::string& trimmedName) const;  // -1 when absent
};

}  // namespace ZIRVBS
