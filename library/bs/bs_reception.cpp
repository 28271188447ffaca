// BS and DBPM reception over the stream and over Channel Access (bs_reception.h).
#include "bs/bs_reception.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <zmq.h>

#include "bs/dispatcher.h"
#include "bs/json_text.h"
#include "bs/stream_message.h"
#include "bs/stream_receiver.h"
#include "channel/interrupt.h"
#include "model/text_constants.h"

namespace ZIRVBS {

namespace {

// Opens the names whose handle is 0 without waiting for each, then waits once for all.
int openAll(ZIRV& z, const std::vector<std::string>& names, std::vector<unsigned int>& handles) {
    // Holds just the handles opened in this call, so that entries which already had one are not
    // waited for again.
    std::vector<unsigned int> sent;
    z.openPrepare();
    for (size_t i = 0; i < names.size(); ++i) {
        if (handles[i] != 0) continue;
        try {
            unsigned int h = 0;
            z.open(names[i], h);
            // Stored after open has returned: if it throws, the entry stays 0 and a later call
            // tries the name again.
            handles[i] = h;
            sent.push_back(h);
        } catch (const std::exception&) {
            // A refused name keeps handle 0; its reads report an invalid handle.
        }
    }
    return z.openNowAndWaitHandleV(sent, z.channelOpenPolicy.timeout);
}

// Reads the listed entries over Channel Access as one group: every get is sent first, then each
// reply is awaited against one deadline of `seconds`, which an interrupt of the caller
// (channel/interrupt.h) brings forward to now. Returns the first failure, or 1.
int readGroup(ZIRV& z, const std::vector<unsigned int>& handles, PVDataHolder* pvd, const std::vector<size_t>& idx,
              double seconds) {
    // An entry without a handle keeps this code, which the second loop stores as its status
    // without waiting.
    std::vector<int> sent(idx.size(), EZIRV_INVALID_HANDLE);
    for (size_t k = 0; k < idx.size(); ++k) {
        const unsigned int h = handles[idx[k]];
        if (h == 0) continue;
        // The record is sized from the channel's native count before the get is sent, with at
        // least one element when that count is 0.
        pvd[idx[k]].setNelem(std::max(z.handleHelper.getNelemNative(h), 1u));
        sent[k] = z.get(h);
    }
    z._ca_flush_io();
    // The clock starts after all gets are sent, so the time spent queueing them does not shorten
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int overall = IZIRV_NORMAL;
    for (size_t k = 0; k < idx.size(); ++k) {
        PVDataHolder& d = pvd[idx[k]];
        const unsigned int h = handles[idx[k]];
        int s = sent[k];
        if (s == IZIRV_NORMAL) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // Each wait gets what is left of the shared deadline: with 2 s in all and a first
            // reply after 0.5 s, the second may take 1.5 s. Once the deadline has passed, the
            // floor of 0.1 ms keeps the argument positive.
            s = z.zirvGranules.waitForGetEvent(h, std::max(left, 1e-4));
            // With the deadline moved to now, each remaining entry waits 0.1 ms at most, so an
            // interrupted read of many channels ends soon.
            if (s == EZIRV_TIMEOUT && channel::interrupted()) deadline = std::chrono::steady_clock::now();
            if (s == IZIRV_NORMAL) s = z.getCacheNoWait(h, d);
            // Runs when the wait or the copy failed, but not for a get that was refused when it
            // was sent.
            if (s != IZIRV_NORMAL) z.resetCallbackGet(h);
        }
        d.status = s;
        // Later failures do not replace the first one; they are found in each record's own status.
        if (overall == IZIRV_NORMAL) overall = s;
    }
    return overall;
}

void setName(PVDataHolder& d, const std::string& name) {
    // Zeroing the whole buffer and copying at most one byte less than its size keeps the name
    // terminated, however long it is.
    std::memset(d.pv, 0, sizeof d.pv);
    std::memcpy(d.pv, name.data(), std::min(name.size(), sizeof d.pv - 1));
}

size_t appendReply(char* chunk, size_t size, size_t count, void* user) {
    // Appending lets a reply that comes in several pieces end up whole in the string behind user.
    static_cast<std::string*>(user)->append(chunk, size * count);
    return size * count;
}

}  // namespace

// ---- BS holder -------------------------------------------------------------------------------

int initBSwithCA(ZIRV& z, BSDataHolder& bsd) {
    std::vector<std::string> names;
    // Taken from bsChannel, so the names are trimmed; its order is that of handle, which openAll
    // indexes in parallel.
    for (const BSChannel& c : bsd.bsChannel) names.push_back(c.name);
    return openAll(z, names, bsd.handle);
}

// The dispatcher is asked first and the old stream is closed only once a usable reply is there, so
// a failed exchange leaves a running stream open. The new socket is then set up, connected and
// subscribed before its receiver takes it over. The state flags are set last, when all of this has
// worked.
int startStream(BSDataHolder& bsd) {
    if (bsd.bsChannel.empty()) return EZIRV_KTLINK_ZMQSTREAM_NULL;
    std::vector<RequestedChannel> asked;
    for (const BSChannel& c : bsd.bsChannel) asked.push_back({c.name, c.modulo, c.offset});
    std::string reply, error;
    bool handleMade = false;
    // Asked without any library lock, the interpreter lock released: Ctrl-C ends a slow exchange.
    if (postJson(streamRequest(asked), &appendReply, &reply, handleMade, error, true) != 0)
        return EZIRV_KTLINK_ZMQSTREAM_NULL;
    Json::Value root;
    if (!parseJson(reply, root) || !root.isObject()) return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    // Kept before the "stream" member is checked, so a reply that lacks it can still be looked at
    // afterwards.
    bsd.parsedFromString = root;
    if (!root["stream"].isString()) return EZIRV_KTLINK_ZMQSTREAM_NULL;
    // The optional "channels" member lists the names the stream serves; without it, all.
    const Json::Value& served = root["channels"];
    bsd.nBSEnabled = 0;
    for (BSChannel& c : bsd.bsChannel) {
        // Without an array every channel is on; with one, the name must match exactly. If the
        // reply lists "A" and the holder has A and B, nBSEnabled becomes 1 and getBS reads B over
        // Channel Access.
        bool on = !served.isArray();
        for (Json::ArrayIndex k = 0; !on && k < served.size(); ++k) on = served[k].isString() && served[k].asString() == c.name;
        c.BSEnabled = on;
        bsd.nBSEnabled += on;
    }
    // Must come before the three pointers are overwritten below, or the old receiver and socket
    // could no longer be reached.
    closeStream(bsd.context, bsd.subscriber, bsd.receiver);
    bsd.globalBSZmqStream = root["stream"].asString();
    bsd.context = zmq_ctx_new();
    bsd.subscriber = bsd.context ? zmq_socket(bsd.context, ZMQ_SUB) : nullptr;
    const int hwm = bsd.nhwm, linger = 0;
    const int64_t maxFrame = kMaxMessageBytes;  // ZeroMQ drops a peer that sends a larger frame
    if (bsd.subscriber) {
        // The options are set before zmq_connect because ZeroMQ applies them to connections made
        // afterwards.
        zmq_setsockopt(bsd.subscriber, ZMQ_RCVHWM, &hwm, sizeof hwm);
        zmq_setsockopt(bsd.subscriber, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(bsd.subscriber, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame);
        bsd.rc = zmq_connect(bsd.subscriber, bsd.globalBSZmqStream.c_str());
        // A SUB socket delivers nothing until it has a subscription.
        if (bsd.rc == 0) bsd.rc = zmq_setsockopt(bsd.subscriber, ZMQ_SUBSCRIBE, "", 0);
        if (bsd.rc == 0) {
            try {
                // Made last, since from here on the socket belongs to the receiver's thread and
                // must not be touched by this one.
                bsd.receiver = new StreamReceiver(bsd.subscriber);
            } catch (const std::exception&) {  // no thread to be had
                bsd.rc = -1;
            }
        }
    }
    // Without a socket rc still holds the result of an older call, so the pointer is tested as
    // well. This branch also clears up a stream that was only partly built.
    if (!bsd.subscriber || bsd.rc != 0) {
        closeStream(bsd.context, bsd.subscriber, bsd.receiver);
        bsd.resourceConnected = false;
        return EZIRV_KTLINK_ZMQSTREAM_NULL;
    }
    bsd.resourceConnected = true;
    bsd.BSInitialized = true;
    bsd.isBS = true;
    return IZIRV_NORMAL;
}

int setBS(ZIRV&, BSDataHolder& bsd) { return startStream(bsd); }

int BSDataHolder::reconnect() {
    // Closing first means that the old stream is gone even if the dispatcher then refuses;
    // BSInitialized stays false in that case.
    closeStream(context, subscriber, receiver);
    BSInitialized = false;
    return startStream(*this);
}

// Channels the stream serves are filled from a single message, all others by one Channel Access
// group read. Each channel's outcome is left in its pvd status, and the result is also kept in
// overallStatus.
int getBS(ZIRV& z, BSDataHolder& bsd) {
    const bool stream = bsd.isBS && bsd.receiver;
    std::vector<ChannelValues>& values = *bsd.values;
    values.resize(bsd.nPV);  // one per channel, also for a holder that init did not set up
    std::vector<size_t> overCA;
    int status = IZIRV_NORMAL;
    if (stream) {
        ReceivedMessage frames;
        StreamMessage m;
        status = readNewest(bsd.receiver, bsd.timeoutMS, frames, m);
        uint64_t cellBytesLeft = kMaxMessageBytes;
        if (status == IZIRV_NORMAL) {
            bsd.htype = m.htype;
            bsd.hash = m.hash;
            bsd.dh_compression = m.dh_compression;
            bsd.pulse_id = m.pulse_id;
            bsd.global_timestamp.secPastEpoch = static_cast<uint32_t>(m.sec);
            // The limit is applied in 64 bits before narrowing: 4294967296 would otherwise wrap to
            // 0 instead of becoming 999999999.
            bsd.global_timestamp.nsec = static_cast<uint32_t>(std::min<uint64_t>(m.nsec, 999999999));
            bsd.nChannels = static_cast<unsigned int>(m.channels.size());
            bsd.nNullData = 0;
            for (const StreamChannel& c : m.channels) bsd.nNullData += c.data.empty();
            // With 8 channels of which 2 have no data this gives 100 * 6 / 8 = 75. A message
            // without channels gives 0 and avoids the division by zero.
            bsd.pGoodData = bsd.nChannels ? 100.0f * (bsd.nChannels - bsd.nNullData) / bsd.nChannels : 0.0f;
        }
        for (unsigned int i = 0; i < bsd.nPV; ++i) {
            BSChannel& c = bsd.bsChannel[i];
            if (!c.BSEnabled) continue;
            // After a failed read this is -1 for each enabled channel, which then takes the read's
            // status; after a good one, a channel missing from the message gets EZIRV_NODATA.
            const int at = status == IZIRV_NORMAL ? m.find(c.name) : -1;
            if (at >= 0) {
                const StreamChannel& sc = m.channels[at];
                const ChannelValues& v = values[i];
                // Type, shape and count change only when the fill succeeds, so otherwise the
                // channel record still describes earlier data.
                if (fillValues(sc, m.pulse_id, bsd.pvd[i], values[i], cellBytesLeft) == IZIRV_NORMAL) {
                    c.type = sc.type;
                    c.shape = sc.shape;
                    // The count comes from wherever the fill put the elements: the typed values if
                    // they are held there, otherwise the record.
                    c.nelem = v.held() ? v.nelem : bsd.pvd[i].nelem;
                }
            } else {
                bsd.pvd[i].status = status == IZIRV_NORMAL ? EZIRV_NODATA : status;
            }
        }
    }
    for (unsigned int i = 0; i < bsd.nPV; ++i) {
        if (!stream || !bsd.bsChannel[i].BSEnabled) {
            overCA.push_back(i);
            // Old stream values left here would be written over the fresh cells by getPVDataV.
            values[i].clear();  // the group read fills the record's cells
        }
        setName(bsd.pvd[i], bsd.bsChannel[i].name);
    }
    // The group read has its own full time-out after that of the stream, so with 2000 ms a mixed
    // read can take about 4 s.
    const int ca = readGroup(z, bsd.handle, bsd.pvd, overCA, bsd.timeoutMS / 1000.0);
    // A failure of the stream read itself comes first, then the first failing channel in the order
    // of pv, then the group's result.
    if (status == IZIRV_NORMAL)
        for (unsigned int i = 0; i < bsd.nPV && status == IZIRV_NORMAL; ++i) status = bsd.pvd[i].status;
    if (status == IZIRV_NORMAL) status = ca;
    return bsd.overallStatus = status;
}

int setBS2CAGroup(ZIRV& z, BSDataHolder& bsd) {
    // This alone makes getBS pass over the stream; an open one is not closed here, and a
    // successful startStream switches back.
    bsd.isBS = false;
    return initBSwithCA(z, bsd);
}

int closeBS(ZIRV&, BSDataHolder& bsd) {
    closeStream(bsd.context, bsd.subscriber, bsd.receiver);
    bsd.BSInitialized = false;
    bsd.resourceConnected = false;
    // Later getBS calls go over Channel Access, where a channel whose handle is still 0 reports an
    // invalid handle.
    bsd.isBS = false;
    return IZIRV_NORMAL;
}

// ---- DBPM ------------------------------------------------------------------------------------

namespace {
// The order fixes the layout of pv, handle and pvd: one block of all devices per suffix. With 3
// devices :X1 takes indices 0 to 2, :Y1 3 to 5 and :ENERGY 18 to 20. The factor 7 in getDBPM is
// the number of these suffixes and must change with them.
const char* const kBlockSuffix[] = {":X1", ":Y1", ":Q1", ":X1-VALID", ":Y1-VALID", ":Q1-VALID", ":ENERGY"};

DBPMData reading(PVDataHolder& d, PVDataHolder& valid) {
    int s = d.status;
    if (s == IZIRV_NORMAL && valid.status != IZIRV_NORMAL) s = valid.status;
    if (s == IZIRV_NORMAL && valid.getAsDouble() == 0) s = EZIRV_BPM_DATA_IS_INVALID;
    // The value is passed on even if its flag rejects it: 1.2 with a flag of 0 gives 1.2 with
    // EZIRV_BPM_DATA_IS_INVALID. It is 0 only when the value's own read failed.
    return DBPMData(d.status == IZIRV_NORMAL ? d.getAsDouble() : 0.0, d.ts, s);
}

bool allOK(const std::vector<DBPMData>& v) {
    // An empty list counts as OK.
    for (const DBPMData& d : v)
        if (d.status != IZIRV_NORMAL) return false;
    return true;
}
}  // namespace

int prepareDBPM(ZIRV& z, std::vector<std::string>& pv, std::vector<unsigned int>& handle,
                std::vector<std::string>& device, std::vector<float>& s) {
    // The variable is a comma-separated list of names, each with an optional number: "D1=1.5,D2"
    // gives the devices D1 and D2 with 1.5 and 0 in s. If it is unset, no devices are added.
    const char* setting = std::getenv("ZIRV_DBPM_DEVICES");
    const std::string all = setting ? setting : "";
    for (size_t start = 0; start < all.size();) {
        // The minimum turns "not found" into the end of the text, so the last item needs no comma
        // after it; start then passes the end and the loop stops.
        size_t comma = std::min(all.find(',', start), all.size());
        const std::string item = all.substr(start, comma - start);
        const size_t eq = item.find('=');
        if (!item.empty()) {
            device.push_back(item.substr(0, eq));
            s.push_back(eq == std::string::npos ? 0.0f : std::strtof(item.c_str() + eq + 1, nullptr));
        }
        start = comma + 1;
    }
    for (const char* suffix : kBlockSuffix)
        for (const std::string& d : device) pv.push_back(d + suffix);
    // Handles start again from 0, so openAll opens every name. The other three vectors are only
    // appended to and should be empty on entry, or the block layout shifts.
    handle.assign(pv.size(), 0);
    return openAll(z, pv, handle);
}

int getDBPM(ZIRV& z, DBPMKeeper& k) {
    const size_t n = static_cast<size_t>(k.nDBPM);
    // Limits the read to entries that have a handle. If there are fewer than seven per device, the
    // lists of readings below stay empty.
    const size_t nAll = std::min<size_t>(7 * n, k.handle.size());
    int status = IZIRV_NORMAL;
    std::vector<size_t> overCA, overStream;
    const bool stream = k.isBS && k.receiver;
    const std::vector<std::string> excluded = excludedDevices();
    // Each index goes into exactly one list, so no record is filled by both the stream and the
    // group read.
    for (size_t i = 0; i < nAll; ++i) (stream && k.inStream(i, excluded) ? overStream : overCA).push_back(i);
    if (stream) {
        ReceivedMessage frames;
        StreamMessage m;
        // The wait for a message is a fixed 200 ms here, separate from the 2 s of the group read
        // below.
        status = readNewest(k.receiver, 200, frames, m);
        if (status == IZIRV_NORMAL) k.pulse_id = m.pulse_id;
        uint64_t cellBytesLeft = kMaxMessageBytes;
        for (size_t i : overStream) {
            const int at = status == IZIRV_NORMAL ? m.find(k.pv[i]) : -1;
            if (at >= 0)
                fillHolder(m.channels[at], m.pulse_id, k.pvd[i], cellBytesLeft);
            else
                k.pvd[i].status = status == IZIRV_NORMAL ? EZIRV_NODATA : status;
        }
    }
    const int ca = readGroup(z, k.handle, k.pvd, overCA, 2.0);
    k.x.clear(), k.y.clear(), k.q.clear(), k.energy.clear();
    // The block offsets below are valid only with all seven blocks present.
    if (nAll == 7 * n) {
        for (size_t i = 0; i < n; ++i) {
            k.x.push_back(reading(k.pvd[k.xIdx + i], k.pvd[k.xValidIdx + i]));
            k.y.push_back(reading(k.pvd[k.yIdx + i], k.pvd[k.yValidIdx + i]));
            k.q.push_back(reading(k.pvd[k.qIdx + i], k.pvd[k.qValidIdx + i]));
            PVDataHolder& e = k.pvd[k.energyIdx + i];
            k.energy.emplace_back(e.status == IZIRV_NORMAL ? e.getAsDouble() : 0.0, e.ts, e.status);
        }
    }
    k.isAllXOK = allOK(k.x), k.isAllYOK = allOK(k.y), k.isAllQOK = allOK(k.q), k.isAllEOK = allOK(k.energy);
    k.isAllOK = k.isAllXOK && k.isAllYOK && k.isAllQOK;  // energy has its own flag
    // Only stream entries are checked here, as ca already carries the first failure of the others.
    // A bad validity flag does not change the returned status, only the reading and its all-OK
    // flag.
    for (size_t i : overStream)
        if (status == IZIRV_NORMAL) status = k.pvd[i].status;
    if (status == IZIRV_NORMAL) status = ca;
    return k.status = status;
}

int readDBPMOffsets(ZIRV& z, DBPMKeeper& k) {
    std::vector<std::string> names;
    for (const char* suffix : {":OFFS-X", ":OFFS-Y"})
        for (const std::string& d : k.device) names.push_back(d + suffix);
    std::vector<unsigned int> handles(names.size(), 0);
    // A handle that already exists for a name is reused; openAll opens only the entries that are
    // still 0.
    for (size_t i = 0; i < names.size(); ++i) handles[i] = z.getHandleFromPV(names[i].c_str());
    openAll(z, names, handles);
    std::vector<PVDataHolder> pvd(names.size());
    std::vector<size_t> idx(names.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    const int status = readGroup(z, handles, pvd.data(), idx, 2.0);
    const size_t n = k.device.size();
    // An offset that cannot be read stays 0, so the returned status is needed to tell it from a
    // true zero.
    k.offs_x.assign(n, 0.0);
    k.offs_y.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (pvd[i].status == IZIRV_NORMAL) k.offs_x[i] = pvd[i].getAsDouble();
        // The Y names follow all the X names: with 3 devices, the Y offset of device 1 is in
        // pvd[4].
        if (pvd[n + i].status == IZIRV_NORMAL) k.offs_y[i] = pvd[n + i].getAsDouble();
    }
    return status;
}

// ---- pulse id --------------------------------------------------------------------------------

namespace {
// Guards the three variables below.
std::mutex pulseMutex;
std::map<unsigned int, unsigned short> pulseBufferSizes;
unsigned short pulseBufferDefault = 10;
unsigned int pulseHandle = 0;
}  // namespace

void monitorPulseID(ZIRV& z) {
    unsigned int h = 0;
    try {
        z.openPrepare();  // the monitor is made on the first connection; no wait here
        z.open(XQ_PULSE_ID_PV, h);
        z.openNowAndWaitHandleV({}, 1e-3);
    } catch (const std::exception&) {
        return;
    }
    if (h == 0) return;
    unsigned int id = 0;
    // A nonzero id counts as a monitor even if the status is not normal, so its handle is kept for
    // monitorStopPulseID.
    if (z.monitorStart(h, id) == IZIRV_NORMAL || id != 0) {
        std::lock_guard<std::mutex> lock(pulseMutex);
        pulseHandle = h;
    }
}

void monitorStopPulseID(ZIRV& z) {
    unsigned int h;
    {
        // The handle is taken and zeroed in one locked step, so of two simultaneous calls only one
        // stops the monitor. The stop itself runs after the lock is released.
        std::lock_guard<std::mutex> lock(pulseMutex);
        h = pulseHandle;
        pulseHandle = 0;
    }
    if (h != 0) z.monitorStop(h);
}

void setMapPulseIDBufferSize(unsigned int handle, unsigned short size) {
    std::lock_guard<std::mutex> lock(pulseMutex);
    pulseBufferSizes[handle] = size;
}

void setMapPulseIDBufferSizeAll(unsigned short size) {
    std::lock_guard<std::mutex> lock(pulseMutex);
    pulseBufferDefault = size;
    // Sizes set for single handles are overwritten too: if handle 5 had 20, a call with 30 gives
    // 30 for it and for every handle without an entry.
    for (auto& e : pulseBufferSizes) e.second = size;
}

unsigned short getMapPulseIDBufferSize(unsigned int handle) {
    std::lock_guard<std::mutex> lock(pulseMutex);
    // Uses find because operator[] would insert a size of 0 for an unknown handle and so hide the
    // default from then on.
    auto it = pulseBufferSizes.find(handle);
    return it == pulseBufferSizes.end() ? pulseBufferDefault : it->second;
}

}  // namespace ZIRVBS
