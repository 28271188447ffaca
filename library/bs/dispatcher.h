// The stream dispatcher: an HTTP service that sets up BS streams. Its address and the DBPM
// devices left out of DBPM stream requests are settings read from the environment:
//   ZIRV_DISPATCHER_URL          default "https://127.0.0.1/xq/stream"
//   ZIRV_DBPM_EXCLUDED_DEVICES   two device names, comma-separated,
//                                default "XQSA-DBPM010-EX,XQSA-DBPM020-EX"
// Threads: any; no locks of its own. postJson blocks for at most kDispatcherTimeoutS seconds,
// or, when interruptible, until at most one slice (100 ms) after its caller is interrupted
// (channel/interrupt.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ZIRVBS {

// Total time allowed for one dispatcher exchange (connect included), in seconds.
constexpr long kDispatcherTimeoutS = 10;

// The longest reply taken from the dispatcher (a stream's address and its channels' names): a
// longer one ends the exchange as a failed one, so a faulty or hostile peer cannot make the
// reply grow without bound.
constexpr size_t kMostReplyBytes = 16u << 20;

std::string dispatcherURL();
std::vector<std::string> excludedDevices();

using WriteCallback = size_t (*)(char* chunk, size_t size, size_t count, void* user);

// POSTs `body` as application/json to the dispatcher URL; each chunk of the reply goes to
// `write`, at most kMostReplyBytes in all. Returns libcurl's result code (0 on success) and sets `handleMade` false when no
// easy handle could be made (nothing was sent). `error` gets libcurl's text for a failure.
// `interruptible`: the caller holds no library lock, and the exchange asks the interrupt hook once
// a slice; an interrupted exchange ends as a timed-out one does (CURLE_ABORTED_BY_CALLBACK).
int postJson(const std::string& body, WriteCallback write, void* user, bool& handleMade, std::string& error,
             bool interruptible = false);

// One channel asked for in a stream request.
struct RequestedChannel {
    std::string name;
    int modulo = 1;
    int offset = 0;
};

// The body of a stream request, one compact JSON object (docs/bs-stream.md):
//   {"channels":[{"name":..,"backend":"xq-databuffer","modulo":..,"offset":..},...],
//    "mapping":{...},"channelValidation":{...},"sendBehaviour":{...}}
// Every name, modulo and offset is written by jsoncpp's writer as a JSON value of its own, so no
// name can change the rest of the request; the members keep the order above.
std::string streamRequest(const std::vector<RequestedChannel>& channels);

}  // namespace ZIRVBS
