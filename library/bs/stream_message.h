// One message of a BS stream (format: docs/bs-stream.md): parsing its frames and writing one
// channel's values into a PVDataHolder's cells or into a buffer of their own type
// (ChannelValues), within the caps on what one message may cost.
//
// Threads: any thread; no locks, no Python, nothing blocks. Every frame's size is checked before
// it is read: a malformed message gives a status, never a read outside a frame, and a message
// beyond the caps allocates nothing for the channels it exceeds them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/holders.h"
#include "model/zirv_codes.h"

namespace ZIRVBS {

// The element types of a stream, decided once per channel when its data header is parsed, so
// that a fill dispatches once per channel, not once per element. unknown: a type name of none of
// them (its fill gives 1502).
enum class StreamType : uint8_t {
    unknown, string, float64, float32, int64, uint64, int32, uint32, int16, uint16, int8, uint8, boolean
};

// The stream type of a type name ("float64", "uint16", "bool", ...), unknown for any other.
StreamType streamTypeOf(const std::string& name);

struct StreamChannel {
    std::string name;
    std::string type = "float64";
    StreamType kind = StreamType::float64;  // what `type` names
    std::string encoding = "little";
    std::string compression = "none";
    std::vector<int32_t> shape{1};
    std::string_view data;       // the value frame (it lives in the message's frames): empty
                                 // when the channel came without data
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

// The values of one channel as its frame gave them: every element in its own type (one byte an
// element for uint8, not a 40-byte cell), in this machine's byte order, in one contiguous buffer.
// A fill writes into the buffer in place while it is large enough. No lock: it belongs to its
// holder (bs_holder.h).
struct ChannelValues {
    StreamType kind = StreamType::unknown;  // unknown: no values held here (the record's cells hold them)
    uint32_t nelem = 0;
    std::unique_ptr<unsigned char[]> bytes;  // nelem elements of kind
    uint64_t room = 0;                       // bytes allocated behind `bytes`
    bool inCells = false;                    // the record's cells hold every element too

    bool held() const { return kind != StreamType::unknown; }
    // Element i read as S, the type of `kind` (no check: i < nelem).
    template <class S>
    S at(uint64_t i) const {
        S v;
        std::memcpy(&v, bytes.get() + i * sizeof(S), sizeof v);
        return v;
    }
    // Drops the values: the record's cells are again the only ones.
    void clear() { *this = ChannelValues(); }
};

// What one message may cost (docs/bs-stream.md, "Caps"). Real BS data stays well inside them:
// waveforms and camera images of a few million elements.
// Most frames of one message; a longer message is refused as malformed.
constexpr size_t kMaxFrames = 2 * 100000 + 1;
// Most elements of one channel value.
constexpr uint64_t kMaxElements = uint64_t(1) << 23;  // 8,388,608
// Most bytes of one message: its frames as received, and, apart, the values that one read fills
// from it, counted as cells (each element one cell of sizeof(ZIRV_DATATYPE_UNION), 40 bytes, also
// when it is kept in its own type: the cells a holder fills from those values stay within it).
constexpr uint64_t kMaxMessageBytes = uint64_t(1) << 29;  // 512 MiB

// Parses the frames of one message: 1, or EZIRV_KTLINK_PARSEFAIL_MAINHEADER (1501) when the
// main header is no JSON object of the documented members (nested too deeply included) or the
// frame count does not match its channel list, EZIRV_KTLINK_PARSEFAIL_DATAHEADER (1502) for a
// time-stamp frame that is neither empty nor 16 bytes. `out` is only complete on 1, and refers
// to the frames: they must outlive it.
int parseMessage(const std::vector<std::string_view>& frames, StreamMessage& out);

// Writes the channel's values, time stamp and the pulse id into `pvd`: 1; EZIRV_NODATA (1000)
// for a channel without data; EZIRV_KTLINK_PARSEFAIL_DATAHEADER (1502) for an unknown type,
// encoding or compression, a bad shape, a value frame whose size does not match type and shape,
// more than kMaxElements elements, or more cells than `cellBytesLeft` still allows (the value
// cells of one read share kMaxMessageBytes; a fill takes its cells' bytes off it). On a status
// other than 1 only pvd.status changes and nothing is allocated.
int fillHolder(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd, uint64_t& cellBytesLeft);

// The same checks, statuses and budget as fillHolder (a channel's elements count against
// cellBytesLeft as cells, as if fillHolder had filled them), but the values go into `values`, in
// their own type, and of them the record gets element 0 only (nelem 1; its cells are filled from
// `values` by cellsFromValues when asked for). A text value goes into the record's cell as
// fillHolder puts it, and `values` is cleared. On a status other than 1 only pvd.status changes.
// Throws std::bad_alloc, before anything changed.
int fillValues(const StreamChannel& c, unsigned long long pulse_id, PVDataHolder& pvd, ChannelValues& values,
               uint64_t& cellBytesLeft);
// Writes every element of `values` into the record's cells, each as fillHolder would have written
// it, and sets its nelem. Throws std::bad_alloc (the record unchanged then).
void cellsFromValues(ChannelValues& values, PVDataHolder& pvd);

}  // namespace ZIRVBS
