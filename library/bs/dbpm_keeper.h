// The DBPM keeper: the DBPM devices read as a set (positions, charge, their validity flags and
// energy), the last readings, the offsets, and a ZeroMQ subscription of its own to a stream of
// its channels, set up through the stream dispatcher.
//
// Channel blocks in pv (and handle, pvd), n = nDBPM: x [0,n), y [n,2n), q [2n,3n),
// x validity [3n,4n), y validity [4n,5n), q validity [5n,6n), energy [6n,7n).
//
// Threads: no lock of its own; one caller at a time. setBS runs under zirvMutex and blocks for
// at most the dispatcher time-out (dispatcher.h). While subscribed, the subscription's receiver
// thread (stream_receiver.h) alone uses the socket and keeps the newest message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <epicsTime.h>
#include <json/json.h>

#include "model/holders.h"
#include "model/zirv_codes.h"

namespace ZIRVBS {

class DBPMData {
public:
    double val = 0;
    epicsTimeStamp ets{0, 0};
    int status = IZIRV_NORMAL;

    DBPMData() = default;
    DBPMData(double v, epicsTimeStamp t, int s) : val(v), ets(t), status(s) {}
    double getValue() const { return val; }
    epicsTimeStamp getEpicsTimeStamp() const { return ets; }
    int getStatus() const { return status; }
};

// The dispatcher's reply, appended chunk by chunk by RecvResponseCallback, and the count of
// its calls. Shared by every keeper; setBS empties the reply before its request.
extern std::string contentsS;
extern unsigned long long nCBs;

class DBPMKeeper {
public:
    std::vector<DBPMData> x, y, q, energy;
    std::vector<double> offs_x, offs_y;
    unsigned long long pulse_id = 0;
    bool isAllXOK = false, isAllYOK = false, isAllQOK = false, isAllEOK = false, isAllOK = false;
    std::vector<std::string> pv;
    std::vector<unsigned int> handle;
    std::vector<std::string> device;
    std::vector<float> s;
    unsigned long long nDBPM = 0;
    unsigned long long nPV = 0;
    bool isBS = false;
    bool BSInitialized = false;
    void* context = nullptr;
    void* receiver = nullptr;  // the subscription's StreamReceiver (stream_receiver.h)
    int rc = 0;
    Json::Value parsedFromString;
    Json::Reader reader;
    PVDataHolder* pvd = nullptr;  // one per handle; allocated by the four-list constructor, never released
    int status = IZIRV_NORMAL;
    unsigned long long xIdx = 0, yIdx = 0, qIdx = 0, xValidIdx = 0, yValidIdx = 0, qValidIdx = 0,
                       energyIdx = 0, endIdx = 0;
    void* subscriber = nullptr;

    DBPMKeeper() = default;
    // Throws std::bad_alloc.
    DBPMKeeper(std::vector<std::string> pvs, std::vector<unsigned int> handles, std::vector<std::string> devices,
               std::vector<float> positions);
    // Copies share pvd, context, subscriber and receiver; the destructor releases none of them.
    DBPMKeeper(const DBPMKeeper&) = default;
    DBPMKeeper& operator=(const DBPMKeeper&) = default;
    DBPMKeeper& operator=(DBPMKeeper&&) = default;

    std::vector<DBPMData> getX() const { return x; }
    std::vector<DBPMData> getY() const { return y; }
    std::vector<DBPMData> getQ() const { return q; }
    std::vector<DBPMData> getEnergy() const { return energy; }
    std::vector<double> getOffsetX() const { return offs_x; }
    std::vector<double> getOffsetY() const { return offs_y; }
    std::vector<unsigned int> getHandle() const { return handle; }
    bool getIsAllXOK() const { return isAllXOK; }
    bool getIsAllYOK() const { return isAllYOK; }
    bool getIsAllQOK() const { return isAllQOK; }
    bool getIsAllEOK() const { return isAllEOK; }
    bool getIsAllOK() const { return isAllOK; }
    std::vector<std::string> getPV() const { return pv; }
    std::vector<std::string> getDevice() const { return device; }
    std::vector<float> getS() const { return s; }
    unsigned long long getNDBPM() const { return nDBPM; }
    unsigned long long getNPV() const { return nPV; }
    int getStatus() const { return status; }
    unsigned long long getPulse_id() const { return pulse_id; }
    void setPulse_id(unsigned long long p) { pulse_id = p; }

    // Subscribes to a stream of the keeper's channels (flag true) or marks the keeper as not
    // served (false). Prints its progress; true when subscribed after the call. Never throws.
    bool setBS(bool flag);
    static size_t RecvResponseCallback(char* chunk, size_t size, size_t count, void* user);
    // Closes the socket and context when subscribed and in use (when switched off it only stops
    // the receiver); clears both flags. Blocks for at most 50 ms (the receiver's poll period).
    void closeBS();
    bool resetBS() {
        closeBS();
        return setBS(true);
    }

    // The request body of setBS.
    std::string requestBody() const;
    // Whether channel i is asked for in the stream request: the first channel always, the others
    // unless their name holds "ENERGY" or an excluded device name. The rest is read over
    // Channel Access.
    bool inStream(size_t i, const std::vector<std::string>& excluded) const;
};

}  // namespace ZIRVBS
