// Instant<T>: the typed transfer engine of one client element type T.
//
// Reads (get, getCache) run the channel layer's get steps and hand the reply to the converter of T;
// writes (set, setMany) verify, prepare, convert through the converter of T and send. Instantiated
// once per element type in instant.cpp: char[40] (40-byte DBR strings), short, float,
// unsigned short, unsigned char, int and double.
//
// Threads: the caller's thread. One engine serves one call at a time (its working copies, status
// and converters are per-call scratch), so calls through one facade object must not overlap.
// Blocking: get and set wait on the network as the channel's request policies say (the channel
// layer bounds every wait); getCache may wait for a pending get for up to the channel's get timeout
// and its self-governing retries, never with a timeout <= 0.
// Locks: zirvMutex around each write-back into the channel table, one modifier
// per lock section, and inside the converters around each copy out of a reply. No Python is called.
//
// `room` (reads): the number of elements the caller's array holds; a read never writes more. A
// read given a room writes all of it: past what the reply or the cache window gave, zeros. A live
// read given a room asks the server for that many elements (at most the native count).
#pragma once

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "channel/conduit.h"
#include "channel/granules.h"
#include "channel/handle_helper.h"
#include "channel/policy_helper.h"
#include "model/records.h"
#include "model/status_table.h"
#include "transfer/transpose.h"

// The value type a vector of T holds: 40-byte strings travel as std::string.
template <class T> using ElementValue = std::conditional_t<std::is_array_v<T>, std::string, T>;

template <class T>
class Instant {
public:
    Instant() = default;
    ~Instant() = default;

    // Blocking read into _val of the channel's client element count, at most `room` elements (the
    // request asks the server for no more; a scalar read passes 1). A blocking policy's reply
    // belongs to this request until it is copied out (channel/batch.h). _dbrType is T's own plain,
    // status or time DBR type. Results: 1, 1017, 1023, a get step's status, a cache read's status
    // when a monitor serves the channel and its action-when-monitor kind is GET_FROM_CACHE.
    int get(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus, short& alarmSeverity,
            epicsTimeStamp& ts, unsigned int room = UINT_MAX);
    int get(unsigned int _handle, long _dbrType, T* _val, unsigned int room = UINT_MAX);

    // Read of the reply the record already holds (its cache window), after the channel's
    // cache-wait policy. Results: 1, 1017, 600, 603, 704, 705 (no value received yet), 1023, a
    // verify or request status; for a channel that is down (or reopened and not connected yet)
    // its connection state (604, 601), the values the cache holds copied all the same.
    int getCache(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus, short& alarmSeverity,
                 epicsTimeStamp& ts, unsigned int room = UINT_MAX);
    int getCache(unsigned int _handle, long _dbrType, T* _val, unsigned int room = UINT_MAX);

    // The elements the last getCache wrote from the cache window it read by (the window's values
    // and the zeros of a reply shorter than its request asked for; never more than the room), as
    // the window stood under the lock of the copy: a window narrowed by another thread's reply
    // after the caller sized its array shows here. 0 when the last getCache copied nothing.
    unsigned int lastWindow() { return own().given; }

    // Read dispatch: the converter of T for a _dbrType 0..20 whose value type is T's own, else 1023.
    // `fresh`: the reply of this very request (null: the record's data buffer).
    int clientRequests(unsigned int _handle, long _dbrType, T* _val, short& alarmStatus, short& alarmSeverity,
                       epicsTimeStamp& ts, bool isCacheRequest, unsigned int room = UINT_MAX,
                       const channel::ReplyView* fresh = nullptr);

    // Blocking write of `count` elements (0: the channel's client count; at most the native count)
    // from val (dbrType: T's own DBR type). The count is this request's, never written into the
    // shared record. Results: 1, 1017, 1023, a put step's or converter's status (1005, 1032).
    int set(unsigned int handle, chtype dbrType, const T* val, unsigned int count = 0);
    // Write dispatch: fills the put buffer through the converter of T.
    int clientRequests(unsigned int handle, chtype dbrType, const T* val);
    // valSet[i] to handleSet[i], one element each, with a blocking put policy for each write.
    int setMany(std::vector<unsigned int> handleSet, chtype dbrType, std::vector<ElementValue<T>> valSet,
                bool printFlag);

    // Set-and-match (double engine only). Declared here, defined in transfer/set_and_match.cpp as
    // `template <class T> int Instant<T>::setAndMatch(...) {...}` followed by the explicit member
    // instantiation `template int Instant<double>::setAndMatch(...);` (likewise for the others).
    int setAndMatch(unsigned int handleSet, long dbrType, double valSet, unsigned int handleMatch, double tolerance,
                    double timeout, bool printFlag);
    int match(long dbrType, double valSet, unsigned int handleMatch, double tolerance, double timeout, bool printFlag);
    int matchMany(long dbrType, std::vector<double> valSet, std::vector<unsigned int> handleMatch, double tolerance,
                  double timeout, bool printFlag);
    int setAndMatchMany(std::vector<unsigned int> handleSet, long dbrType, std::vector<double> valSet,
                        std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag);
    int compareAndMatchMany(std::vector<unsigned int> handleSet, long dbrType, std::vector<double> valSet,
                            std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag);

    // Only the converter of T is used (own()); the engine's layout requires all seven.
    Transpose<char[40]> renderString;
    Transpose<short> renderShort;
    Transpose<float> renderFloat;
    Transpose<unsigned short> renderEnum;
    Transpose<unsigned char> renderChar;
    Transpose<int> renderLong;
    Transpose<double> renderDouble;
    ZIRVStatus zirvStatus;
    Granules zirvGranules;
    PolicyHelper policyHelper;
    HandleHelper helper;
    Conduit cc;
    ChannelTimeoutPolicy channelTimeoutPolicyGet;
    ChannelRequestPolicy channelRequestPolicyGet;
    ChannelRequestStatus channelRequestStatusGet;
    ChannelRequestDataTypePolicy channelRequestDataTypePolicy;
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    int status = 1;

private:
    Transpose<T>& own();
    // The named steps of getCache (instant.cpp).
    void rememberClientType(unsigned int h, long dbrType, const ChannelRequestMetaDataClient& client);
    int waitForPendingGet(unsigned int h, const std::string& pv);
    void adaptGetTimeout(unsigned int h, const std::string& pv, int s, double start, unsigned int tries);
    // A read's status, after zeroing the caller's room past what the read wrote (status 1 only).
    int zeroPastWindow(int readStatus, T* _val, unsigned int room);
};

// The action texts of a game set-and-match: valAction[i] (its blanks trimmed) to handleAction[i]
// with a blocking put each, when both lists have the same, non-zero length and every channel is
// connected (else a report of the first that is not, and nothing is written). text.status: 1, or
// the first failure (transfer/set_and_match.cpp).
int writeActionTexts(Instant<char[40]>& text, const std::vector<unsigned int>& handleAction,
                     const std::vector<std::string>& valAction);

extern template class Instant<char[40]>;
extern template class Instant<short>;
extern template class Instant<float>;
extern template class Instant<unsigned short>;
extern template class Instant<unsigned char>;
extern template class Instant<int>;
extern template class Instant<double>;
