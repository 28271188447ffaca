// The receiving end of a BS stream: a thread of its own that takes every message from a ZeroMQ
// SUB socket as it arrives and keeps only the newest whole one, so that a read always gets the
// newest message however slowly it is called, and the stream never queues up behind a slow
// reader (with a high-water mark of 1 a socket that is not read makes the messages wait in the
// network buffers and at the publisher, and a reader then drifts ever further behind).
//
// Threads: the receiver's own thread is the only user of the socket from construction until the
// receiver is destroyed. take() may be called from any thread; one mutex guards the newest
// message and is held only to hand it over. Memory: at most three messages at a time (one being
// received, the newest, the one handed out), each within kMaxMessageBytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <zmq.h>

namespace ZIRVBS {

struct StreamMessage;

// One received message: its frames as ZeroMQ holds them (no copy). Move-only.
class ReceivedMessage {
public:
    ReceivedMessage() = default;
    ReceivedMessage(ReceivedMessage&&) noexcept = default;
    ReceivedMessage& operator=(ReceivedMessage&&) noexcept = default;

    // Views of the frames, valid while this object lives unchanged.
    std::vector<std::string_view> views() const;
    // More than kMaxFrames frames or kMaxMessageBytes bytes came: the rest was dropped.
    bool tooBig() const { return tooBig_; }

    // Receives the parts of one message from `socket`, the first without waiting: false when
    // none is queued (or the socket failed).
    bool receive(void* socket);

private:
    class Frame {
    public:
        Frame() { zmq_msg_init(&m_); }
        Frame(Frame&& o) noexcept {
            zmq_msg_init(&m_);
            zmq_msg_move(&m_, &o.m_);
        }
        Frame& operator=(Frame&& o) noexcept {
            zmq_msg_move(&m_, &o.m_);  // releases what this frame held
            return *this;
        }
        Frame(const Frame&) = delete;
        ~Frame() { zmq_msg_close(&m_); }
        zmq_msg_t* get() { return &m_; }
        std::string_view view() const {
            zmq_msg_t* m = const_cast<zmq_msg_t*>(&m_);
            return std::string_view(static_cast<const char*>(zmq_msg_data(m)), zmq_msg_size(m));
        }

    private:
        zmq_msg_t m_;
    };
    std::vector<Frame> frames_;
    bool tooBig_ = false;
};

class StreamReceiver {
public:
    // Takes over `socket`, a connected and subscribed SUB socket, and starts the thread.
    // Throws std::system_error when no thread can be started (the socket is then untouched).
    explicit StreamReceiver(void* socket);
    // Stops and joins the thread (within one poll period, 50 ms). The socket stays open: whoever
    // made it closes it.
    ~StreamReceiver();
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // Waits at most timeoutMS (<= 0: does not wait) for a message newer than the last one taken,
    // and moves the newest into `out`. false when none came in time, or when the caller was
    // interrupted during the wait (channel/interrupt.h).
    bool take(int timeoutMS, ReceivedMessage& out);

private:
    void run();

    void* socket_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    ReceivedMessage newest_;    // guarded by mutex_
    uint64_t received_ = 0;     // messages received so far; guarded by mutex_
    uint64_t taken_ = 0;        // the count when take() last handed one out; guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One read of a stream: the newest message not read before, waited for at most timeoutMS, then
// parsed into `out`, which refers to `frames`. 1; EZIRV_KTLINK_ZMQSTREAM_NULL (1503) for no
// receiver; EZIRV_KTLINK_MULTIPART_MESS_NODATA (1500) when none came in time;
// EZIRV_KTLINK_PARSEFAIL_MAINHEADER (1501) for a message beyond the caps; else parseMessage's.
int readNewest(void* receiver, int timeoutMS, ReceivedMessage& frames, StreamMessage& out);

// Ends a stream: stops its receiver (`receiver` holds a StreamReceiver or null), closes the
// socket and ends the context; all three are null afterwards. Blocks for at most one poll period.
void closeStream(void*& context, void*& subscriber, void*& receiver);
// Stops the receiver only; the socket and context stay as they are.
void stopReceiver(void*& receiver);

}  // namespace ZIRVBS
