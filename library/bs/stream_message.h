// One message of a BS stream (format: docs/bs-stream.md): receiving it from a ZeroMQ socket,
// parsing its frames, and writing one channel's values into a PVDataHolder.
//
// Threads: any thread; no locks, no Python. Only receiveMessage blocks, for at most its
// time-out. Every frame's size is checked before it is read: a malformed message gives a
// status, never a read outside a frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/holders.h"
#include "model/zirv_codes.h"

namespace ZIRVBS {

struct StreamChannel {
    std::string name;
    std::string type = "float64";
    std::string encoding = "little";
    std::string compression = "none";
    std::vector<int32_t> shape{1};
    std::string data;            // the value frame: empty when the channel came without data
    uint64_t sec = 0, nsec = 0;  // the channel's time stamp, seconds since 1970-01-01
};

struct StreamMessage {
    std::string htype;
    std::string hash = "undefined";
    std::string dh_compression = "none";
    unsigned long long pulse_id = 0;
    uint64_t sec = 0, nsec = 0;  // global time stamp, seconds since 1970-01-01
    std::vector<StreamChannel> channels;

    // Index of the channel of that name, -1 when the message has none.
    int find(const std::string& name) const;
};

// Most frames one message may have; a longer message is refused as malformed.
constexpr size_t kMaxFrames = 2 * 100000 + 1;

// Parses the frames of one message: 1, or EZIRV_KTLINK_PARSEFAIL_MAINHEADER (1501) when the
// main header is no JSON object of the documented members or the frame count does not match
// its channel list, EZIRV_KTLINK_PARSEFAIL_DATAHEADER (1502) for a time-stamp frame that is
// neither empty nor 16 bytes. `out` is only complete on 1.
int parseMessage(const std::vector<std::string>& frames, StreamMessage& out);

// Waits at most timeoutMS (<= 0: does not wait) for a message on `socket` and receives all its
// frames, then keeps receiving while further whole messages are already queued, so that the
// newest one is parsed. 1; EZIRV_KTLINK_ZMQSTREAM_NULL (1503) for a null socket;
// EZIRV_KTLINK_MULTIPART_MESS_NODATA (1500) when nothing came in time; or parseMessage's status.
int receiveMessage(void* socket, int timeoutMS, StreamMessage& out);

// Writes the channel's values, time stamp and the pulse id into `pvd`: 1; EZIRV_NODATA (1000)
// for a channel without data; EZIRV_KTLINK_PARSEFAIL_DATAHEADER (1502) for an unknown type,
// encoding or compression, a bad shape, or a value frame whose size does not match
// type and shape. On a status other than 1 only pvd.status changes.
int fillHolder(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd);

}  // namespace ZIRVBS
