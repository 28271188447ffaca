// The receiving end of a BS stream (stream_receiver.h).
#include "bs/stream_receiver.h"

#include <cerrno>
#include <chrono>

#include "bs/stream_message.h"
#include "channel/interrupt.h"

namespace ZIRVBS {

std::vector<std::string_view> ReceivedMessage::views() const {
    std::vector<std::string_view> out;
    out.reserve(frames_.size());
    for (const Frame& f : frames_) out.push_back(f.view());
    return out;
}

bool ReceivedMessage::receive(void* socket) {
    frames_.clear();
    tooBig_ = false;
    uint64_t bytes = 0;
    for (bool first = true;; first = false) {
        Frame f;
        // The parts of one message are delivered together: only the first one may be missing.
        if (zmq_msg_recv(f.get(), socket, first ? ZMQ_DONTWAIT : 0) < 0) return !first;
        const bool more = zmq_msg_more(f.get()) != 0;
        bytes += zmq_msg_size(f.get());
        if (frames_.size() < kMaxFrames && bytes <= kMaxMessageBytes)
            frames_.push_back(std::move(f));
        else
            tooBig_ = true;  // f is released here: nothing beyond the caps is kept
        if (!more) return true;
    }
}

StreamReceiver::StreamReceiver(void* socket) : socket_(socket), thread_([this] { run(); }) {}

StreamReceiver::~StreamReceiver() {
    stop_ = true;
    thread_.join();
}

void StreamReceiver::run() {
    zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
    ReceivedMessage m;
    while (!stop_) {
        const int ready = zmq_poll(&item, 1, 50);  // at most 50 ms before stop_ is looked at again
        if (ready < 0 && zmq_errno() != EINTR) return;  // the socket is gone: reads time out
        // Everything queued is taken at once; only the last whole message is kept.
        while (ready > 0 && !stop_ && m.receive(socket_)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                std::swap(newest_, m);
                ++received_;
            }
            arrived_.notify_one();
            m = ReceivedMessage();  // the older message goes now, outside the lock
        }
    }
}

bool StreamReceiver::take(int timeoutMS, ReceivedMessage& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto fresh = [this] { return received_ != taken_; };
    if (!fresh()) {
        if (timeoutMS <= 0) return false;
        // Interrupted (channel/interrupt.h), the wait ends as at its deadline: nothing taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
        if (!channel::waitInterruptibly(arrived_, lock, deadline, fresh)) return false;
    }
    out = std::move(newest_);
    taken_ = received_;
    return true;
}

int readNewest(void* receiver, int timeoutMS, ReceivedMessage& frames, StreamMessage& out) {
    if (!receiver) return EZIRV_KTLINK_ZMQSTREAM_NULL;
    if (!static_cast<StreamReceiver*>(receiver)->take(timeoutMS, frames)) return EZIRV_KTLINK_MULTIPART_MESS_NODATA;
    if (frames.tooBig()) return EZIRV_KTLINK_PARSEFAIL_MAINHEADER;
    return parseMessage(frames.views(), out);
}

void stopReceiver(void*& receiver) {
    delete static_cast<StreamReceiver*>(receiver);
    receiver = nullptr;
}

void closeStream(void*& context, void*& subscriber, void*& receiver) {
    stopReceiver(receiver);  // first: until then its thread uses the socket
    if (subscriber) zmq_close(subscriber);
    if (context) zmq_ctx_destroy(context);
    subscriber = context = nullptr;
}

}  // namespace ZIRVBS
