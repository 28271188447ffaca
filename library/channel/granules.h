// Granules: the request steps of one get or put on one channel.
//
// verify  checks the handle, the connection and the access right, and describes the request in
//         the record's client metadata;
// prepare sizes the record's buffers and describes the reply (get) or put buffer (put);
// execute sends the request as the channel's request policy says, and for a blocking policy waits
//         for its completion: at most the channel's timeout policy (timeout, then, self-governing,
//         `ntries` more waits each `deltaTimeout` longer), never forever.
// Each returns 1 to go on, or a status: 1017 unknown handle, 600/603/604 never connected, closed
// or disconnected (ECA_DISCONN for a channel that was connected), ECA_NORDACCESS/ECA_NOWTACCESS no
// read/write access as the server grants it now,
// 1004 a DBR type outside 0..34, a libca status, 1021 timeout.
//
// Threads: any thread that is not a libca callback thread; every step first attaches the
// calling thread to the process's Channel Access context (1006 when there is none). The waits
// block the calling thread (release the interpreter lock around them). Locks: zirvMutex for the
// short record updates only, never across a wait or a libca call.
#pragma once

#include <memory>

#include <cadef.h>

#include "channel/batch.h"

#include "channel/handle_helper.h"
#include "channel/interrupt.h"
#include "model/records.h"
#include "model/status_table.h"

// The self-governing retries of a blocking wait whose first wait ended with `first`: when that
// was a timeout and the policy governs itself, up to p.ntries more waits, the k-th of length(k)
// seconds, until one ends otherwise; none is begun once the caller is interrupted. The last
// wait's status; `tries`, when given: the retries made. Blocks as the waits do.
template <class Wait, class Length>
int retryByPolicy(const ChannelTimeoutPolicy& p, int first, Wait wait, Length length, unsigned int* tries = nullptr)
{
    int s = first;
    unsigned int n = 0;
    if (s == EZIRV_TIMEOUT && p.selfGoverningTimeout)
        for (unsigned int k = 1; k <= p.ntries && s == EZIRV_TIMEOUT && !channel::interrupted(); ++k) {
            n = k;
            s = wait(length(k));
        }
    if (tries) *tries = n;
    return s;
}

class Granules {
public:
    Granules();

    HandleHelper helper;
    ZIRVStatus zirvStatus;
    ChannelRequestDataTypePolicy channelRequestDataTypePolicy;
    ZIRVNUM::ChannelRequestPolicyKind methodKind = ZIRVNUM::WITH_CALLBACK_DEFAULT;
    ChannelRequestPolicy channelRequestPolicyPut;
    ChannelRequestStatus channelRequestStatusPut;
    ChannelRequestPolicy channelRequestPolicyGet;
    ChannelRequestStatus channelRequestStatusGet;
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    ChannelRequestMetaData channelRequestMetaData;
    ChannelRequestMetaData channelRequestMetaPrimitive;
    ChannelRequestPolicy channelRequestPolicyGetCtrl;
    ChannelRequestStatus channelRequestStatusGetCtrl;
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    ChannelRequestMetaData channelRequestMetaCtrl;
    ChannelTimeoutPolicy channelTimeoutPolicyGet;
    ChannelTimeoutPolicy channelTimeoutPolicyPut;
    int status = ECA_NORMAL;
    // What the next request asks for (count and DBR type). It belongs to this request and is never
    // written into the shared channel record; 0 / -1 take the channel's client count and type.
    channel::RequestParams request;

    // ---- get: dbrType is the client's DBR type (plain, status or time class, 0..20) ----
    int channelVerifyGet(unsigned int h, chtype dbrType);
    int channelPrepareGet(unsigned int h);
    int channelExecuteGet(unsigned int h);
    // Sends the prepared get and returns at once (no flush, no wait).
    int channelExecuteGetNoWait(unsigned int h);
    // Waits until every get sent on the channel has been answered: 1, 1021 after `seconds`
    // (a value <= 0 is taken as 0.0001 s), the reply's own status, ECA_DISCONN when the channel
    // went down meanwhile, 1017 when it was closed.
    int waitForGetEvent(unsigned int h, double seconds);
    // Sends the prepared get and waits for it as a blocking get does, whatever the channel's
    // request policy says (the holder reads need the reply).
    int channelExecuteGetBlocking(unsigned int h);
    // After a verify: one get of `request` as a batch of one, waited for by the channel's get
    // timeout policy. Its reply stays in this object (reply()), so another reply on the channel
    // cannot change it; the record's cache is updated as well. 1, a check's status
    // (1017, 600/603/604, ECA_DISCONN, ECA_NORDACCESS, 1004), libca's, 1021 on timeout.
    int channelGetReply(unsigned int h);
    // The reply of the last channelGetReply (no data unless its status was 1).
    channel::ReplyView reply() const;

    // ---- control get (the channel's DBR_CTRL record, native type, into the control reply; for a
    //      string channel DBR_STS_STRING, the same layout: a string has no units, limits or precision) ----
    int channelVerifyGetCtrl(unsigned int h, chtype dbrType);
    int channelPrepareGetCtrl(unsigned int h);
    int channelExecuteGetCtrl(unsigned int h);

    // ---- put: dbrType is the client's plain DBR type (0..6) ----
    int channelVerifyPut(unsigned int h, chtype dbrType);
    // The primitive metadata: native type, `request.count` (0: the client count) clamped to the
    // native count; this object's own put cells of that many native cells, zeroed.
    int channelPreparePut(unsigned int h);
    // The cells the prepared put sends (filled by the converters, sent by channelExecutePut).
    channel::PutCells putCells() const;
    // Sends the put buffer: blocking policy waits for the completion (timeout policy put);
    // non-blocking returns once sent (flushed unless the when kind defers it).
    int channelExecutePut(unsigned int h);
    int waitForPutEvent(unsigned int h, double seconds);

private:
    std::shared_ptr<channel::Batch> batch_;  // reused by channelGetReply
    std::unique_ptr<char[]> putCells_;       // the put's cells (ca_array_put copies them when sending)
    size_t putCellsBytes_ = 0;
};
