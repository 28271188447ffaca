// ZIRV: the library facade, one per CyZirv object. Its methods are defined in this folder by
// concern: zirv.cpp (life and policies), one_channel.cpp (reads and writes of one channel),
// lists.cpp (many channels at once), groups.cpp, metadata.cpp, set_and_match.cpp. The module
// includes it; nothing in library/ below facade/ does.
//
// Holds the seven typed engines, the facade's own converters and request steps, and the
// facade-level request records, on top of Connect (the channel layer's connection-level part).
// Construction touches no channel and no network; destruction ends neither Channel Access nor
// any channel (Connect::init and CyZirv.terminate do those).
//
// Threads: one caller at a time. The facade has no lock of its own: the engines keep per-call
// state and the scalar writes and forwarders share `status`. Every operation here may block on
// the network as its engine does (see instant.h) and must be called with the interpreter lock
// released, except the cache reads, which wait at most the channel's get timeout and retries.
//
// Array reads take `room`, the number of elements the caller's buffer holds; they never write more.
#pragma once

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/connect.h"
#include "channel/granules.h"
#include "model/holders.h"
#include "model/records.h"
#include "transfer/instant.h"
#include "transfer/transpose.h"

class ZIRV : public Connect {
public:
    ZIRV();

    // Connect's holder reads stay reachable beside the overloads below.
    using Connect::get;
    using Connect::getCache;

    // ---- scalar and array reads (one blocking get; value valid only on status 1): one_channel.cpp ----
    int getString(unsigned int handle, std::string& valStr);
    int getLong(unsigned int handle, int& _val);
    int getDouble(unsigned int handle, double& _val);
    int getDbrStringArray(unsigned int handle, dbr_string_t* buffer, unsigned int room = UINT_MAX);
    int getShortArray(unsigned int handle, short* buffer, unsigned int room = UINT_MAX);
    int getFloatArray(unsigned int handle, float* buffer, unsigned int room = UINT_MAX);
    int getUShortArray(unsigned int handle, unsigned short* buffer, unsigned int room = UINT_MAX);
    int getCharArray(unsigned int handle, unsigned char* buffer, unsigned int room = UINT_MAX);
    int getLongArray(unsigned int handle, int* buffer, unsigned int room = UINT_MAX);
    int getDoubleArray(unsigned int handle, double* buffer, unsigned int room = UINT_MAX);

    // ---- cache reads (the reply the channel record holds; may wait for a pending get) ----
    // `window`, when given: the elements of the buffer the read filled from the cache window it
    // read by (Instant<T>::lastWindow), which a reply of another thread may have narrowed since
    // the caller sized the buffer; the rest of the room is zeros no server sent.
    int getCacheString(unsigned int handle, std::string& valStr);
    int getCacheLong(unsigned int handle, int& _val);
    int getCacheDouble(unsigned int handle, double& _val);
    int getCacheDbrStringArray(unsigned int handle, dbr_string_t* buffer, unsigned int room = UINT_MAX,
                               unsigned int* window = nullptr);
    int getCacheShortArray(unsigned int handle, short* buffer, unsigned int room = UINT_MAX, unsigned int* window = nullptr);
    int getCacheFloatArray(unsigned int handle, float* buffer, unsigned int room = UINT_MAX, unsigned int* window = nullptr);
    int getCacheLongArray(unsigned int handle, int* buffer, unsigned int room = UINT_MAX, unsigned int* window = nullptr);
    int getCacheDoubleArray(unsigned int handle, double* buffer, unsigned int room = UINT_MAX,
                            unsigned int* window = nullptr);

    // ---- scalar writes: one element whatever the channel's element count; status also in `status` ----
    int set(unsigned int handle, double value);
    int set(unsigned int handle, float value);
    int set(unsigned int handle, short value);
    int set(unsigned int handle, unsigned short value);
    int set(unsigned int handle, unsigned char value);
    int set(unsigned int handle, int value);
    int setString(unsigned int handle, std::string value);

    // ---- forwarders for vectors and holder arrays ----
    int getNonBlocking(unsigned int handle) { return get(handle); }
    int getCachePVArrayNoWait(std::vector<unsigned int> handleV, PVDataHolder* pvd);
    int getV(std::vector<unsigned int> handleV, std::vector<int>& statusV);
    int getCacheVStr(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV);
    int getCacheVLong(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV);
    int getCacheVDouble(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV);
    int setVLong(unsigned int handle, std::vector<int> V) { return set(handle, V); }
    int setVShort(unsigned int handle, std::vector<short> V) { return set(handle, V); }
    int setVUShort(unsigned int handle, std::vector<unsigned short> V) { return set(handle, V); }
    int setVFloat(unsigned int handle, std::vector<float> V) { return set(handle, V); }
    int setVDouble(unsigned int handle, std::vector<double> V) { return set(handle, V); }
    int setVString(unsigned int handle, std::vector<std::string> V) { return set(handle, V); }
    int supplementHandle(unsigned int handle) { return supplementHandlesV(std::vector<unsigned int>{handle}); }

    // ---- set-and-match (set_and_match.cpp; the engine is transfer/set_and_match.cpp) ----
    int setAndMatchMany(std::vector<unsigned int> handleSet, std::vector<double> valSet,
                        std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag);
    int gameSetAndMatch(std::vector<unsigned int> handleSet, std::vector<double> valSet,
                        std::vector<unsigned int> handleAction, std::vector<std::string> valAction,
                        std::vector<unsigned int> handleMatch, double tolerance, double timeout, bool printFlag);

    // ---- life and policies (zirv.cpp), list gets and cache reads (lists.cpp), vector writes
    // (one_channel.cpp), waveform text (metadata.cpp) ----
    // Client element count to one / back; each returns the count it had, 0 for an unknown handle.
    // No caller (reads pass their count with the request): the facade's layout requires them.
    unsigned int setNelemToOne(unsigned int handle);
    unsigned int setNelemToPrevious(unsigned int handle, unsigned int nelemPrevious);
    // The same for the count a cache read takes.
    unsigned int setNelemToRetrieveFromCacheToOne(unsigned int handle);
    unsigned int setNelemToRetrieveFromCacheToPrevious(unsigned int handle, unsigned int nelemPrevious);
    // Fills the holder from the channel's cache without waiting; sets the holder's status.
    int getCacheNoWait(unsigned int handle, PVDataHolder& pvd);
    // Marks the channel's get as not pending.
    int resetCallbackGet(unsigned int handle);
    // Sends one get without flushing the send buffer: the native type in the channel's DBR class
    // (setZirvDbrType; time by default).
    int get(unsigned int handle);
    // Sends a get for every handle; one status per handle, in order.
    int get(std::vector<unsigned int> handleV, std::vector<int>& statusV);
    // One cached value and one status per handle, in order.
    int getCache(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV);
    int getCache(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV);
    int getCache(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV);
    // Writes the whole vector (its length as element count) to the channel.
    int set(unsigned int handle, std::vector<short> V);
    int set(unsigned int handle, std::vector<float> V);
    int set(unsigned int handle, std::vector<unsigned short> V);
    int set(unsigned int handle, std::vector<int> V);
    int set(unsigned int handle, std::vector<double> V);
    int set(unsigned int handle, std::vector<std::string> V);
    // A char waveform as text (its bytes up to the first zero), read live (blocking) or from the
    // cache. Status as the array reads give it.
    int getWFAsString(unsigned int handle, std::string& text);
    int getWFAsStringCache(unsigned int handle, std::string& text);
    int supplementHandlesV(std::vector<unsigned int> handleV);
    int supplementHandles();

    // ---- groups (groups.cpp), member by member in member order ----
    // Attach fills an empty record: name, handle, npv and one holder per member (new[]; the
    // caller deletes[] pvdata, or hands the record to groupRelease), each a fresh holder sized
    // to the member's client count; 1018 (npv 0) for a group that is not open. groupRelease
    // takes the holders of a record as attach left it (npv unchanged) for later attaches to
    // reuse, each array by one record at a time, and empties the record. The others need a record attached for the same handle (1033
    // otherwise) and set every member's status and statusGroup: get sends every member's get,
    // then waits once (ECA_TIMEOUT when a member did not answer in time); getCache fills from
    // the members' caches; set writes each holder whose dataType is a value type (others are
    // left alone). Monitor start subscribes member i with mpV[i] (a default policy when mpV is
    // short) and remembers them for the stop; both fill one status per member.
    // All but getCache may block (lock released); getCache waits for nothing.
    int groupAttach(unsigned int groupHandle, PVGroup& pvg);
    static void groupRelease(PVGroup& pvg);
    // groupRelease of a record whose holders have only been read into and read since, as
    // holderpool::giveRead allows (the next attach resets less of them).
    static void groupReleaseRead(PVGroup& pvg);
    // groupAttach and groupGet in one, for a record whose holders are then only converted: the
    // holders come from the pool as they came back, each made what groupAttach makes it (and given
    // hasAlarm and hasTS false) just before its fill, so the lines its freshening writes are the
    // ones the fill writes next. groupGet's status (1018 for a group that is not open).
    int groupAttachGet(unsigned int groupHandle, PVGroup& pvg);
    int groupGet(unsigned int groupHandle, PVGroup& pvg);
    int groupGetCache(unsigned int groupHandle, PVGroup& pvg);
    int groupSet(unsigned int groupHandle, PVGroup& pvg);
    int groupMonitorStart(unsigned int groupHandle, std::vector<int>& statusV, std::vector<MonitorPolicy>& mpV);
    int groupMonitorStop(unsigned int groupHandle, std::vector<int>& statusV);

    // ---- many channels at once (lists.cpp) ----
    // Flushes, then waits for every get sent on the channel (its get timeout policy): 1, the
    // reply's status, 1021 on timeout, or the connection state of a channel not connected.
    int waitForGetEvent(unsigned int handle);
    // The same for every handle, one status each into statusV; the timeouts count from the call's
    // start. The first status other than 1, else 1.
    int waitForBundledEvents(std::vector<unsigned int> handleV, std::vector<int>& statusV);
    // Sends the holder read of every channel (pvd[i].nelem elements), flushes once, waits for all
    // replies and fills each holder with its status. The first status other than 1, else 1.
    // valueType 0..6: the type asked of the server (DBR_STRING: its own text; a number only of a
    // text channel, which the server converts or refuses), in each channel's class of holder
    // reads; -1 (and a number from a numeric channel): the native type.
    int get(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, chtype valueType = -1);
    // Fills each holder from its channel's cache, without waiting.
    int getCache(const unsigned int* handles, unsigned int n, PVDataHolder* pvd);
    // One batch read of the list (channel/batch.h): request i asks for counts[i] elements (null:
    // one each) of clientType (-1: valueType, else the native type, in the channel's class of
    // holder reads), sent a chunk per table lock hold and flushed once, answered into the facade's own batch
    // and waited for once, up to the longest get timeout of the listed channels (with their
    // self-governing retries when `retries`). The replies stay in the returned batch until the
    // facade's next batch read. `whileOut`, when given, runs once on the calling thread, without
    // any lock, right after the flush, while the requests are on their way (the first reply to a
    // long list is some hundred microseconds off), with the wait's deadline: it may make ready
    // what the replies will fill, briefly. `whileComing`, when given, runs on the calling thread,
    // without any lock, every little while the replies come (Batch::waitUntil): it may take
    // what has come (Batch::harvest).
    channel::Batch& readBatch(const unsigned int* handles, size_t n, chtype clientType, const unsigned int* counts,
                              bool retries = true, chtype valueType = -1,
                              const std::function<void(std::chrono::steady_clock::time_point)>& whileOut = {},
                              const std::function<void()>& whileComing = {});
    // The batch read of holders: holder i gets pvd[i].nelem elements and its status (1, the
    // channel's check status, libca's, `timeoutStatus` when no reply came in time; on failure it
    // shows what the record holds). The first status other than 1, else 1. A timeoutStatus of
    // ECA_TIMEOUT (the group reads) waits the longest timeout without retries.
    int readHolders(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, int timeoutStatus,
                    chtype valueType = -1);
    // The same into holders made ready one by one, in order: prepare(i) (which must not call the
    // library, nor look at anything but the holders) makes holder i what it is to be filled from;
    // it then gets counts[i] elements (0 as 1). Holders are not looked at before. prepare runs
    // while the requests are on their way, without any lock (holders of a few thousand elements
    // at most, until the wait's deadline), or else just before each fill in the one table lock
    // of the fills.
    int readHolders(const unsigned int* handles, unsigned int n, PVDataHolder* pvd, int timeoutStatus,
                    chtype valueType, const unsigned int* counts, const std::function<void(unsigned int)>& prepare);
    // get into n holders of the holder pool (give them back with releasePVDataRead once only read
    // since, else releasePVData): holder i as getPVData makes it at takeCounts[i] elements, given
    // setNelem(readCounts[i]) and filled as get fills it. Each is made fresh just before its fill
    // (the lines the freshening writes are then the ones the fill writes). `overall`: get's status.
    PVDataHolder* getPooled(const unsigned int* handles, unsigned int n, const unsigned int* takeCounts,
                            const unsigned int* readCounts, chtype valueType, int& overall);
    // Element 0 of each channel as a holder read of one element would hold it, without a holder
    // per channel: out[i] is what pvd[i] of `get` with counts of one would show (status, held
    // type, cell 0, and the text of an enum cell). The first status other than 1, else 1.
    // `asHolderRead`: the read's side on the records is that of `get` as well (a reply of a class
    // other than time records the alarms and stamp it carries); else, as a read into the cache,
    // they keep what the reply handler recorded.
    int getFirstElements(const unsigned int* handles, unsigned int n, FirstElements& out,
                         chtype valueType = -1, bool asHolderRead = false);
    // One value per channel (its first element) from one batch read, converted to the vector's
    // type; one status per channel. The first status other than 1, else 1.
    int getScalarList(std::vector<unsigned int> handleV, std::vector<std::string>& V, std::vector<int>& statusV);
    int getScalarList(std::vector<unsigned int> handleV, std::vector<int>& V, std::vector<int>& statusV);
    int getScalarList(std::vector<unsigned int> handleV, std::vector<double>& V, std::vector<int>& statusV);
    // Writes holder i (its dataType, nelem cells) to handleV[i] and sets its status; a holder of no
    // value type (0..6) is not written and gets 1004. The first status other than 1, else 1.
    int setPVArray(std::vector<unsigned int> handleV, PVDataHolder* pvd);

    // ---- members, in declared order ----
    Instant<char[40]> instantString;
    Instant<float> instantFloat;
    Instant<short> instantShort;
    Instant<unsigned short> instantEnum;
    Instant<unsigned char> instantChar;
    Instant<int> instantLong;
    Instant<double> instantDouble;
    // The facade's own converters: nothing calls them (the engines convert); the layout requires them.
    Transpose<char[40]> renderString;
    Transpose<short> renderShort;
    Transpose<float> renderFloat;
    Transpose<unsigned short> renderEnum;
    Transpose<unsigned char> renderChar;
    Transpose<int> renderLong;
    Transpose<double> renderDouble;
    Granules zirvGranules;
    ChannelGetCacheWaitPolicy channelGetCacheWaitPolicy;
    ChannelRequestStatus channelRequestStatusGet;
    ChannelRequestStatus channelRequestStatusGetCtrl;
    ChannelRequestMetaDataClient channelRequestMetaDataClient;
    ChannelRequestMetaDataClient channelRequestMetaCtrlClient;
    ZIRVNUM::DBR_TYPE vectorDbrType = ZIRVNUM::DBR_NONE;
    ChannelTimeoutPolicy channelTimeoutPolicySGGet;
    ChannelTimeoutPolicy channelTimeoutPolicySGPut;

private:
    std::shared_ptr<channel::Batch> batch_;  // the batch reads' replies, reused
    template <class T, class V>
    int setScalar(Instant<T>& engine, unsigned int handle, chtype dbrType, V value);
    template <class T, class V>
    int getScalar(Instant<T>& engine, unsigned int handle, chtype dbrType, V& value, bool fromCache);
    // Whether a live read of h goes through the batch engine as a list of one (lists.cpp): its get
    // policy waits for the reply through the library's own handler, and no monitor answers it
    // from the cache. Every other read of one channel goes through its engine.
    bool readsAsBatchOfOne(unsigned int h) const;
    // The live read of element 0 of h through the batch engine, as a list read of one channel;
    // the outcome of a request that was sent is recorded as the channel's status. Blocks for at
    // most the channel's get timeout and its self-governing retries.
    int getFirstElement(unsigned int h, std::string& value);
    int getFirstElement(unsigned int h, int& value);
    int getFirstElement(unsigned int h, double& value);
};
