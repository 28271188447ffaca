// DBPMKeeper: construction and the stream set-up (dispatcher request, reply, subscription).
#include "bs/dbpm_keeper.h"

#include <iostream>
#include <memory>

#include <zmq.h>

#include "bs/dispatcher.h"
#include "bs/json_text.h"
#include "bs/stream_message.h"
#include "bs/stream_receiver.h"
#include "channel/table_access.h"  // zirvMutex and its guard

namespace ZIRVBS {

// Lays out a keeper's channels and subscribes the keeper to a stream of them. requestBody picks
// the channels through inStream, postJson sends the request, and RecvResponseCallback gathers the
// reply in contentsS. setBS then parses that text, cuts the stream's address out of it and
// connects a ZeroMQ SUB socket, which it hands to a StreamReceiver once its options are set. The
// flags setBS leaves decide what closeBS does. contentsS is shared between keepers, so setBS holds
// zirvMutex while it clears, fills and reads it.
std::string contentsS;
unsigned long long nCBs = 0;

DBPMKeeper::DBPMKeeper(std::vector<std::string> pvs, std::vector<unsigned int> handles,
                       std::vector<std::string> devices, std::vector<float> positions)
    : pv(std::move(pvs)), handle(std::move(handles)), device(std::move(devices)), s(std::move(positions)) {
    pvd = new PVDataHolder[handle.size()];
    status = IZIRV_NORMAL;
    nPV = pv.size();
    nDBPM = device.size();
    const unsigned long long n = nDBPM;
    // The block starts come from the number of devices, not from the length of pv: with 3 devices
    // x starts at 0, y at 3, q at 6, the validity blocks at 9, 12 and 15, energy at 18, and endIdx
    // is 21.
    xIdx = 0, yIdx = n, qIdx = 2 * n, xValidIdx = 3 * n, yValidIdx = 4 * n, qValidIdx = 5 * n;
    energyIdx = 6 * n, endIdx = 7 * n;
}

size_t DBPMKeeper::RecvResponseCallback(char* chunk, size_t size, size_t count, void*) {
    ++nCBs;
    std::string part(chunk, size * count);
    // Each chunk is cut at its own first line feed: "ab\ncd" adds "ab", and a later chunk is still
    // appended after it.
    size_t lf = part.find('\n');
    if (lf != std::string::npos) part.resize(lf);
    contentsS += part;
    // The full size is returned even when the text was cut, because libcurl takes any other count
    // as a write error and ends the transfer.
    return size * count;
}

bool DBPMKeeper::inStream(size_t i, const std::vector<std::string>& excluded) const {
    if (i == 0) return true;
    if (i >= pv.size() || pv[i].find("ENERGY") != std::string::npos) return false;
    // The match is by substring, so one excluded device name drops every channel whose name
    // contains it.
    for (const std::string& d : excluded)
        if (pv[i].find(d) != std::string::npos) return false;
    return true;
}

std::string DBPMKeeper::requestBody() const {
    std::vector<RequestedChannel> asked;
    const std::vector<std::string> excluded = excludedDevices();
    for (size_t i = 0; i < pv.size(); ++i)
        if (inStream(i, excluded)) asked.push_back({pv[i], 1, 0});
    return streamRequest(asked);
}

bool DBPMKeeper::setBS(bool flag) {
    channel::Guard lock(zirvMutex);
    if (!flag) {
        // Only the flag changes; socket and receiver stay, so a later setBS(true) resumes without
        // a new request.
        isBS = false;
        return false;
    }
    if (BSInitialized) {
        isBS = true;
        return true;
    }
    if (pv.empty()) {  // nothing to ask for
        std::cout << "BS Data is not available " << std::endl;
        isBS = false;
        return false;
    }
    // An earlier reply left in the buffer would be taken for the answer to this request.
    contentsS.clear();
    bool handleMade = false;
    std::string error;
    const int res = postJson(requestBody(), &DBPMKeeper::RecvResponseCallback, nullptr, handleMade, error);
    if (handleMade) {
        if (res != 0)
            std::cout << "curl_easy_perform failed " << error << "\n";
        else
            std::cout << " CALLBACK DONE" << "\n";
    }
    std::cout << "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++" << std::endl;

    std::string streamText;
    // A reply of two characters or fewer, such as "{}", is not parsed and ends as no stream.
    if (contentsS.size() > 2) {
        const std::string reply(contentsS.c_str());  // up to the first zero character
        Json::Value root;
        std::string errors;
        if (parseJson(reply, root, &errors)) {
            // The isObject test comes first because jsoncpp's lookup by name throws on an array,
            // number or string.
            const Json::Value stream = root.isObject() ? root["stream"] : Json::Value();
            std::cout << "STYLED: --------------------------------\n" << stream << "\n"
                      << "----------------------------------\n";
            Json::FastWriter compact;
            streamText = stream.isNull() ? std::string() : compact.write(stream);
            std::cout << streamText << std::endl;
            parsedFromString = root;
        } else {
            std::cout << "PARSING IN CURL CALLBACK FUNCTION WAS UNSUCCESSFUL !!!\n"
                      << reply << "\n" << errors << std::endl;
        }
    }
    if (streamText.empty()) {
        std::cout << "BS Data is not available " << std::endl;
        isBS = false;
        return false;
    }
    const std::string address =
        streamText.size() < 3 ? streamText.substr(1) : streamText.substr(1, streamText.size() - 3);
    context = zmq_ctx_new();
    subscriber = context ? zmq_socket(context, ZMQ_SUB) : nullptr;
    if (!subscriber) {  // no ZeroMQ resources: not subscribed
        if (context) zmq_ctx_destroy(context);
        context = nullptr;
        std::cout << " Error is " << zmq_errno() << " " << zmq_strerror(zmq_errno()) << std::endl;
        isBS = false;
        return false;
    }
    // The high-water marks are set before the connect: ZeroMQ applies them to pipes made later.
    const int hwm = 1, timeoutMS = 200, linger = 0;
    const int64_t maxFrame = kMaxMessageBytes;  // ZeroMQ drops a peer that sends a larger frame
    rc = zmq_setsockopt(subscriber, ZMQ_RCVHWM, &hwm, sizeof hwm);
    rc = zmq_setsockopt(subscriber, ZMQ_SNDHWM, &hwm, sizeof hwm);
    rc = zmq_setsockopt(subscriber, ZMQ_LINGER, &linger, sizeof linger);  // closing never waits
    rc = zmq_setsockopt(subscriber, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame);
    rc = zmq_connect(subscriber, address.c_str());
    if (rc != 0) std::cout << " Error is " << zmq_errno() << " " << zmq_strerror(zmq_errno()) << std::endl;
    rc = zmq_setsockopt(subscriber, ZMQ_RCVTIMEO, &timeoutMS, sizeof timeoutMS);
    // A zero-length prefix matches every message; without a subscription a SUB socket receives
    // nothing.
    rc = zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, "", 0);
    try {
        receiver = new StreamReceiver(subscriber);  // from now on only its thread uses the socket
    } catch (const std::exception& e) {             // no thread to be had: not subscribed
        std::cout << " Error is " << e.what() << std::endl;
        // BSInitialized is still false here, so a later setBS(true) starts over with a new
        // request.
        closeStream(context, subscriber, receiver);
        isBS = false;
        return false;
    }
    BSInitialized = true;
    isBS = true;
    return true;
}

void DBPMKeeper::closeBS() {
    if (BSInitialized && isBS)
        closeStream(context, subscriber, receiver);
    else
        stopReceiver(receiver);  // switched off: the socket and context stay open, nobody reads them
    // Cleared in both cases, so that the setBS(true) in resetBS sends a new request instead of
    // returning early.
    BSInitialized = false;
    isBS = false;
}

}  // namespace ZIRVBS
