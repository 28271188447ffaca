// BS stream messages: a table of malformed messages, each followed by a good one that must then
// be read; the caps on what one message may cost; and a bounded, seeded fuzz run of random and
// mutated messages. The parser is driven directly, as a stream read drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bs/bs_holder.h"
#include "bs/stream_message.h"

using ZIRVBS::BSDataHolder;
using ZIRVBS::ChannelValues;
using ZIRVBS::fillHolder;
using ZIRVBS::fillValues;
using ZIRVBS::kMaxElements;
using ZIRVBS::kMaxMessageBytes;
using ZIRVBS::parseMessage;
using ZIRVBS::StreamMessage;

namespace {

using Frames = std::vector<std::string>;

std::vector<std::string_view> views(const Frames& frames) { return {frames.begin(), frames.end()}; }

std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string timeStamp(uint64_t sec, uint64_t nsec) { return le64(sec) + le64(nsec); }

std::string float64s(std::initializer_list<double> values) {
    std::string s;
    for (double d : values) s.append(reinterpret_cast<const char*>(&d), sizeof d);  // little-endian host
    return s;
}

std::string header(const std::string& channels, const std::string& pulse = "7") {
    return R"({"htype":"bsr-1.0","pulse_id":)" + pulse +
           R"(,"global_timestamp":{"sec":1700000000,"ns":5},"hash":"h1","dh_compression":"none","channels":[)" +
           channels + "]}";
}

const char* const kChannelA = R"({"name":"A","type":"float64","shape":[3],"encoding":"little","compression":"none"})";
const char* const kChannelB = R"({"name":"B","type":"int16","shape":[2],"encoding":"big"})";

// The good message: pulse 7; A three float64 values, B two big-endian int16 values (-2, 300).
Frames good() {
    return {header(std::string(kChannelA) + "," + kChannelB), float64s({1.5, 2.5, 3.5}), timeStamp(1700000001, 9),
            std::string("\xff\xfe\x01\x2c", 4), ""};
}

// One message read as a stream read reads it: parsed, then each channel filled into the holder
// of its index (modulo the holders there are), all within one read's cell budget.
struct Read {
    int status;
    std::vector<int> channels;
};

Read readMessage(const Frames& frames, std::vector<PVDataHolder>& pvd) {
    StreamMessage m;
    Read r{parseMessage(views(frames), m), {}};
    if (r.status != IZIRV_NORMAL) return r;
    uint64_t cellBytesLeft = kMaxMessageBytes;
    for (size_t i = 0; i < m.channels.size(); ++i)
        r.channels.push_back(fillHolder(m.channels[i], m.pulse_id, pvd[i % pvd.size()], cellBytesLeft));
    return r;
}

// Reads the good message into pvd and checks everything it carries.
void expectGoodRead(std::vector<PVDataHolder>& pvd) {
    const Frames frames = good();
    StreamMessage m;
    ASSERT_EQ(parseMessage(views(frames), m), IZIRV_NORMAL);
    EXPECT_EQ(m.pulse_id, 7u);
    EXPECT_EQ(m.htype, "bsr-1.0");
    EXPECT_EQ(m.sec, 1700000000u);
    EXPECT_EQ(m.nsec, 5u);
    ASSERT_EQ(m.channels.size(), 2u);
    uint64_t left = kMaxMessageBytes;
    ASSERT_EQ(fillHolder(m.channels[0], m.pulse_id, pvd[0], left), IZIRV_NORMAL);
    ASSERT_EQ(pvd[0].nelem, 3u);
    EXPECT_EQ(pvd[0].dataType, ZIRV_DOUBLE);
    EXPECT_EQ(pvd[0].val[0].d, 1.5);
    EXPECT_EQ(pvd[0].val[2].d, 3.5);
    EXPECT_EQ(pvd[0].ts.secPastEpoch, 1700000001u);
    EXPECT_EQ(pvd[0].ts.nsec, 9u);
    EXPECT_EQ(pvd[0].beamEventNo, 7u);
    EXPECT_EQ(left, kMaxMessageBytes - 3 * sizeof(ZIRV_DATATYPE_UNION));
    ASSERT_EQ(fillHolder(m.channels[1], m.pulse_id, pvd[1], left), IZIRV_NORMAL);
    ASSERT_EQ(pvd[1].nelem, 2u);
    EXPECT_EQ(pvd[1].dataType, ZIRV_SHORT);
    EXPECT_EQ(pvd[1].val[0].s, -2);
    EXPECT_EQ(pvd[1].val[1].s, 300);
}

struct Malformed {
    const char* what;
    Frames frames;
    int status;                 // of the parse
    std::vector<int> channels;  // of each channel's fill, when the parse gives 1
};

std::vector<Malformed> malformedMessages() {
    const std::string a = kChannelA, ts = timeStamp(1, 2), three = float64s({1, 2, 3});
    Frames truncated = good(), extra = good();
    truncated.pop_back();
    extra.push_back("x");
    std::mt19937_64 random(42);
    std::string noise(200, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const uint64_t overCap = kMaxElements + 1;
    return {
        {"no frames", {}, 1501, {}},
        {"header not JSON", {"not json"}, 1501, {}},
        {"header empty", {""}, 1501, {}},
        {"header not an object", {"[1,2]"}, 1501, {}},
        {"header nested too deeply", {std::string(100000, '[')}, 1501, {}},
        {"member nested too deeply", {header("", "1,\"x\":" + std::string(5000, '['))}, 1501, {}},
        {"header random bytes", {noise}, 1501, {}},
        {"every frame random bytes", {noise, noise.substr(7), noise.substr(100)}, 1501, {}},
        {"no pulse id", {R"({"channels":[]})"}, 1501, {}},
        {"negative pulse id", {header("", "-1")}, 1501, {}},
        {"pulse id text", {header("", "\"7\"")}, 1501, {}},
        {"channels no array", {R"({"pulse_id":1,"channels":{}})"}, 1501, {}},
        {"global time stamp no object", {R"({"pulse_id":1,"global_timestamp":5,"channels":[]})"}, 1501, {}},
        {"channel without name", {header(R"({"type":"float64"})"), three, ts}, 1501, {}},
        {"type no text", {header(R"({"name":"A","type":7})"), three, ts}, 1501, {}},
        {"shape empty", {header(R"({"name":"A","shape":[]})"), three, ts}, 1501, {}},
        {"shape zero", {header(R"({"name":"A","shape":[0]})"), three, ts}, 1501, {}},
        {"shape negative", {header(R"({"name":"A","shape":[-3]})"), three, ts}, 1501, {}},
        {"shape of nine dimensions", {header(R"({"name":"A","shape":[1,1,1,1,1,1,1,1,1]})"), three, ts}, 1501, {}},
        {"more channels than frames", {header(a + "," + kChannelB), three, ts}, 1501, {}},
        {"truncated: last frame missing", truncated, 1501, {}},
        {"one frame too many", extra, 1501, {}},
        {"time stamp of 15 bytes", {header(a), three, ts.substr(1)}, 1502, {}},
        {"time stamp of 17 bytes", {header(a), three, ts + "x"}, 1502, {}},
        {"value one byte short", {header(a), three.substr(1), ts}, 1, {1502}},
        {"value one byte long", {header(a), three + "x", ts}, 1, {1502}},
        {"value of one element for three", {header(a), float64s({1}), ts}, 1, {1502}},
        {"unknown type", {header(R"({"name":"A","type":"float128"})"), three, ts}, 1, {1502}},
        {"unknown encoding", {header(R"({"name":"A","shape":[3],"encoding":"middle"})"), three, ts}, 1, {1502}},
        {"compressed", {header(R"({"name":"A","shape":[3],"compression":"bitshuffle_lz4"})"), three, ts}, 1, {1502}},
        {"shape product beyond 64 bits",
         {header(R"({"name":"A","type":"uint8","shape":[2147483647,2147483647,2147483647,2147483647]})"), "x", ts},
         1,
         {1502}},
        {"elements beyond the cap",
         {header(R"({"name":"A","type":"uint8","shape":[)" + std::to_string(overCap) + "]}"),
          std::string(overCap, '\1'), ts},
         1,
         {1502}},
        {"channel without data", {header(a), "", ""}, 1, {1000}},
    };
}

}  // namespace

TEST(StreamMessage, MalformedMessagesGiveStatusesAndTheNextGoodOneIsRead) {
    std::vector<PVDataHolder> pvd(2);
    expectGoodRead(pvd);
    for (const Malformed& c : malformedMessages()) {
        SCOPED_TRACE(c.what);
        const Read r = readMessage(c.frames, pvd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.channels, c.channels);
        expectGoodRead(pvd);
    }
}

// A header announcing 2^26 uint8 elements with a 64 MiB frame: the channel gets 1502, and its
// holder is left as it was, with no cell allocated (each element would take a 40-byte cell).
TEST(StreamMessage, ElementsBeyondTheCapAllocateNothing) {
    const uint64_t n = uint64_t(1) << 26;
    const Frames frames = {header(R"({"name":"A","type":"uint8","shape":[)" + std::to_string(n) + "]}"),
                           std::string(n, '\7'), timeStamp(1, 2)};
    std::vector<PVDataHolder> pvd(1);
    pvd[0].val[0].d = 4.25;
    const auto* cells = pvd[0].val.get();
    const Read r = readMessage(frames, pvd);
    EXPECT_EQ(r.status, IZIRV_NORMAL);
    EXPECT_EQ(r.channels, std::vector<int>{1502});
    EXPECT_EQ(pvd[0].status, 1502);
    EXPECT_EQ(pvd[0].val.get(), cells);
    EXPECT_EQ(pvd[0].size, 1u);
    EXPECT_EQ(pvd[0].nelem, 1u);
    EXPECT_EQ(pvd[0].val[0].d, 4.25);
}

TEST(StreamMessage, TheCellsOfOneReadShareOneBudget) {
    const Frames frames = good();
    StreamMessage m;
    ASSERT_EQ(parseMessage(views(frames), m), IZIRV_NORMAL);
    PVDataHolder pvd;
    const uint64_t cell = sizeof(ZIRV_DATATYPE_UNION);
    uint64_t left = 4 * cell;  // room for A's three cells, not then for B's two
    EXPECT_EQ(fillHolder(m.channels[0], m.pulse_id, pvd, left), IZIRV_NORMAL);
    EXPECT_EQ(left, cell);
    EXPECT_EQ(fillHolder(m.channels[1], m.pulse_id, pvd, left), 1502);
    EXPECT_EQ(left, cell);
    EXPECT_EQ(pvd.nelem, 3u);  // B's failure left A's values alone
    EXPECT_EQ(pvd.val[1].d, 2.5);
    left = 2 * cell;
    EXPECT_EQ(fillHolder(m.channels[1], m.pulse_id, pvd, left), IZIRV_NORMAL);
    EXPECT_EQ(left, 0u);
}

namespace {

// One element type of the stream: its name, the type its values are held in, and a frame of
// kTypeElements values in either byte order with the values each cell must then give.
struct TypeCase {
    const char* type;
    ZIRV_DATATYPE held;
    std::function<std::string(bool big)> frame;
    std::vector<double> expected;
};

// An odd count, so that a loop unrolled or vectorised over blocks of elements has a remainder.
constexpr size_t kTypeElements = 37;

template <class T>
TypeCase typeCase(const char* type, ZIRV_DATATYPE held) {
    std::vector<T> v = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), T(1)};
    for (uint64_t i = v.size(); i < kTypeElements; ++i) {
        const uint64_t bits = 0x0123456789abcdefULL * (i + 1);  // every byte of the element differs
        T e;
        if constexpr (std::is_floating_point<T>::value) e = static_cast<T>(static_cast<double>(bits >> 20) / 7);
        else std::memcpy(&e, &bits, sizeof e);
        v.push_back(e);
    }
    std::vector<double> expected;
    for (T e : v) expected.push_back(static_cast<double>(e));
    auto frame = [v](bool big) {
        std::string out;
        for (T e : v) {
            char b[sizeof(T)];
            std::memcpy(b, &e, sizeof e);  // little-endian host
            if (big) std::reverse(b, b + sizeof b);
            out.append(b, sizeof b);
        }
        return out;
    };
    return {type, held, frame, expected};
}

TypeCase boolCase() {
    std::vector<double> expected;
    std::string bytes;
    for (size_t i = 0; i < kTypeElements; ++i) {
        bytes.push_back(static_cast<char>(i % 3 == 0));
        expected.push_back(i % 3 == 0);
    }
    return {"bool", ZIRV_CHAR, [bytes](bool) { return bytes; }, expected};
}

std::vector<TypeCase> typeCases() {
    return {typeCase<double>("float64", ZIRV_DOUBLE), typeCase<float>("float32", ZIRV_FLOAT),
            typeCase<int64_t>("int64", ZIRV_DOUBLE),  typeCase<uint64_t>("uint64", ZIRV_DOUBLE),
            typeCase<int32_t>("int32", ZIRV_LONG),    typeCase<uint32_t>("uint32", ZIRV_DOUBLE),
            typeCase<int16_t>("int16", ZIRV_SHORT),   typeCase<uint16_t>("uint16", ZIRV_LONG),
            typeCase<int8_t>("int8", ZIRV_SHORT),     typeCase<uint8_t>("uint8", ZIRV_CHAR),
            boolCase()};
}

// Calls check(t, frames) for every type case in either byte order, frames being a message of
// channel A alone holding the case's values.
void forEveryTypeMessage(const std::function<void(const TypeCase&, const Frames&)>& check) {
    for (const TypeCase& t : typeCases()) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(t.type) + (big ? " big" : " little"));
            const std::string entry = std::string(R"({"name":"A","type":")") + t.type + R"(","shape":[)" +
                                      std::to_string(kTypeElements) + R"(],"encoding":")" +
                                      (big ? "big" : "little") + "\"}";
            check(t, {header(entry), t.frame(big), timeStamp(1, 2)});
        }
    }
}

}  // namespace

// Every element type in both byte orders: each cell holds its element's value in the type the
// channel's values are held in, the first and last elements and the extremes of the type included.
TEST(StreamMessage, EveryTypeInEitherByteOrderIsUnpacked) {
    forEveryTypeMessage([](const TypeCase& t, const Frames& frames) {
        std::vector<PVDataHolder> pvd(1);
        const Read r = readMessage(frames, pvd);
        ASSERT_EQ(r.status, IZIRV_NORMAL);
        ASSERT_EQ(r.channels, std::vector<int>{IZIRV_NORMAL});
        ASSERT_EQ(pvd[0].dataType, t.held);
        ASSERT_EQ(pvd[0].nelem, kTypeElements);
        for (unsigned int i = 0; i < kTypeElements; ++i) EXPECT_EQ(pvd[0].getAsDouble(i), t.expected[i]) << i;
    });
}

// Every element type in both byte orders through a buffer of its own type: the record holds
// element 0 and the budget is charged as for cells; filled from the buffer, the cells hold what
// fillHolder puts there.
TEST(StreamMessage, EveryTypeInEitherByteOrderKeepsItsOwnType) {
    forEveryTypeMessage([](const TypeCase& t, const Frames& frames) {
        StreamMessage m;
        ASSERT_EQ(parseMessage(views(frames), m), IZIRV_NORMAL);
        PVDataHolder rec;
        ChannelValues v;
        uint64_t left = kMaxMessageBytes;
        ASSERT_EQ(fillValues(m.channels[0], m.pulse_id, rec, v, left), IZIRV_NORMAL);
        EXPECT_EQ(left, kMaxMessageBytes - kTypeElements * sizeof(ZIRV_DATATYPE_UNION));
        ASSERT_EQ(v.nelem, kTypeElements);
        EXPECT_EQ(rec.nelem, 1u);
        EXPECT_EQ(rec.dataType, t.held);
        EXPECT_EQ(rec.getAsDouble(0), t.expected[0]);
        EXPECT_EQ(rec.beamEventNo, 7u);
        ZIRVBS::cellsFromValues(v, rec);
        ASSERT_EQ(rec.nelem, kTypeElements);
        for (unsigned int i = 0; i < kTypeElements; ++i) EXPECT_EQ(rec.getAsDouble(i), t.expected[i]) << i;
    });
}

namespace {

// A message of channel A alone: `count` elements of `type`, each byte of the frame `byte`.
Frames oneChannel(const char* type, size_t size, uint64_t count, char byte) {
    return {header(std::string(R"({"name":"A","type":")") + type + R"(","shape":[)" + std::to_string(count) + "]}"),
            std::string(count * size, byte), timeStamp(1, 2)};
}

int fillChannelA(const Frames& frames, BSDataHolder& h) {
    StreamMessage m;
    EXPECT_EQ(parseMessage(views(frames), m), IZIRV_NORMAL);
    uint64_t left = kMaxMessageBytes;
    return fillValues(m.channels[0], m.pulse_id, h.pvd[0], (*h.values)[0], left);
}

}  // namespace

// A holder's channel refilled with other types and lengths, growing and shrinking: each time
// getPVDataV (of the holder or a copy, which shares the values) gives every element in the cells,
// and a fill that fails keeps what the channel held.
TEST(StreamMessage, HolderCellsFollowEachRefillWhenAsked) {
    BSDataHolder h;
    h.init({"A"});
    const BSDataHolder copy(h);
    struct Step {
        const char* type;
        size_t size;
        uint64_t count;
        char byte;
        ZIRV_DATATYPE held;
        double each;
    } steps[] = {{"uint8", 1, 5, '\xff', ZIRV_CHAR, 255},         {"float64", 8, 3000, '\x40', ZIRV_DOUBLE, 32.5021},
                 {"int16", 2, 2, '\xff', ZIRV_SHORT, -1},          {"uint32", 4, 70000, '\x01', ZIRV_DOUBLE, 16843009},
                 {"int8", 1, 1, '\x80', ZIRV_SHORT, -128}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.type);
        ASSERT_EQ(fillChannelA(oneChannel(s.type, s.size, s.count, s.byte), h), IZIRV_NORMAL);
        EXPECT_EQ(h.pvd[0].nelem, 1u);
        const BSDataHolder* const both[] = {&copy, &h};
        for (const BSDataHolder* which : both) {
            const std::vector<PVDataHolder> v = which->getPVDataV();
            ASSERT_EQ(v[0].nelem, s.count);
            ASSERT_EQ(v[0].dataType, s.held);
            for (uint64_t i : {uint64_t(0), s.count / 2, s.count - 1})
                EXPECT_NEAR(PVDataHolder(v[0]).getAsDouble(static_cast<unsigned int>(i)), s.each, 1e-3) << i;
        }
    }
    // One element short: 1502, and the channel keeps the int8 value it had.
    Frames shortFrame = oneChannel("uint16", 2, 4, '\x01');
    shortFrame[1].pop_back();
    EXPECT_EQ(fillChannelA(shortFrame, h), 1502);
    const std::vector<PVDataHolder> v = h.getPVDataV();
    EXPECT_EQ(v[0].status, 1502);
    EXPECT_EQ(v[0].nelem, 1u);
    EXPECT_EQ(PVDataHolder(v[0]).getAsDouble(0), -128);
}

// At least 100,000 random and mutated messages from a seeded generator; none may crash (the
// sanitizer build runs this too) and the good message is read after every thousand and at the end.
TEST(StreamMessage, FuzzedMessagesNeverHurt) {
    std::mt19937_64 random(20261226);
    auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    const char* const tokens[] = {"7",       "-1",   "0",      "18446744073709551616", "1e400", "[]",    "{}",
                                  "null",    "true", "\"x\"",  "[3]",                  "[0]",   "[2,2]", "\"uint8\"",
                                  "\"bool\"", "\"string\"", "\"big\"", "[", "]", "{", "}", ",", ":", "\""};
    std::vector<PVDataHolder> pvd(4);
    const Frames base = good();
    size_t parsed = 0, filled = 0;
    const auto start = std::chrono::steady_clock::now();
    const size_t kMessages = 120000;
    for (size_t i = 0; i < kMessages; ++i) {
        Frames f;
        if (i % 4 == 0) {  // random frames of random bytes
            f.resize(below(8));
            for (std::string& s : f) {
                s.resize(below(48));
                for (char& c : s) c = static_cast<char>(random());
            }
        } else {  // the good message with a few mutations
            f = base;
            for (size_t k = 1 + below(3); k > 0; --k) {
                std::string& s = f.empty() ? f.emplace_back() : f[below(f.size())];
                switch (below(7)) {
                    case 0:  // flip a byte
                        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 + below(255));
                        break;
                    case 1:  // cut a frame short
                        s.resize(s.empty() ? 0 : below(s.size()));
                        break;
                    case 2:  // drop a frame
                        if (!f.empty()) f.erase(f.begin() + static_cast<long>(below(f.size())));
                        break;
                    case 3:  // add a frame
                        f.insert(f.begin() + static_cast<long>(below(f.size() + 1)), std::string(below(24), 'z'));
                        break;
                    case 4:  // a header value replaced by another JSON token
                    case 5: {
                        std::string& h = f.empty() ? f.emplace_back() : f[0];
                        const size_t at = h.empty() ? 0 : below(h.size());
                        const size_t len = below(6);
                        h.replace(at, std::min(len, h.size() - at), tokens[below(sizeof tokens / sizeof *tokens)]);
                        break;
                    }
                    default:  // random bytes inserted
                        s.insert(s.empty() ? 0 : below(s.size()), std::string(1 + below(4), static_cast<char>(random())));
                }
            }
        }
        const Read r = readMessage(f, pvd);
        parsed += r.status == IZIRV_NORMAL;
        for (int s : r.channels) filled += s == IZIRV_NORMAL;
        if (i % 1000 == 999) {
            ASSERT_NO_FATAL_FAILURE(expectGoodRead(pvd)) << "after message " << i;
        }
    }
    expectGoodRead(pvd);
    // The mutations reach the unpacking too, not only the header parse.
    EXPECT_GT(parsed, kMessages / 20);
    EXPECT_GT(filled, kMessages / 20);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("parsed", std::to_string(parsed));
    RecordProperty("filled", std::to_string(filled));
}
