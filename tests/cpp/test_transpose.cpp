// Conversion between client element types and DBR buffers, on hand-filled records in the
// channel table (no server).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/transpose.h"
#include "model/element_convert.h"
#include "channel/table_access.h"
#include <array>

namespace {

// A channel record in the table, its buffers owned by the record and filled by hand. Handles
// from 900000 up, never given out by the channel layer in a test without a server.
class FakeChannel {
public:
    // The record goes into the same table the conversions look in, so get and put find it by
    // handle. It has no reply and no put buffer yet: a test calls reply() or putBuffer() before it
    // converts anything.
    explicit FakeChannel(unsigned int handle) : handle_(handle)
    {
        Conduit c;
        c.handle = handle;
        c.pv = "FAKE:" + std::to_string(handle);
        channel::Guard lock(zirvMutex);
        cs.get<by_handle_hash>().insert(std::move(c));
    }
    // Removes the record, so a later test that uses the same handle starts clean. Pointers from
    // raw(), values() and cells() must not be used after this.
    ~FakeChannel()
    {
        channel::Guard lock(zirvMutex);
        cs.get<by_handle_hash>().erase(handle_);
    }

    // A reply of `count` elements in DBR type `type`, client type `client` and client offset.
    void reply(chtype type, unsigned int count, chtype client, unsigned int clientOffset = 0)
    {
        modify([&](Conduit& c) {
            // A count of 0 still gets room for one value. The size for 0 elements would leave no
            // space for the single value that a dbr structure declares.
            const size_t bytes = dbr_size_n(type, static_cast<int>(count ? count : 1));
            c.ensureDataBytes(bytes);
            // Elements that a test does not fill read as 0, as do the status, severity and stamp
            // of the status and time types.
            memset(c.dataBuffer, 0, bytes);
            c.channelRequestMetaData.dbrDataType = type;
            // nelem is what the reply holds, nelemCache what a cache read asks for. Both start
            // equal with offset 0, so the cache window covers the whole reply.
            c.channelRequestMetaData.nelem = count;
            c.channelRequestMetaData.nelemCache = count;
            c.channelRequestMetaData.offset = 0;
            c.channelRequestMetaDataClient.dataType = client;
            c.channelRequestMetaDataClient.offset = clientOffset;
        });
    }
    // Narrows or moves the window of a cache read without touching the reply itself, so it may
    // reach past the reply's end. Call it after reply(), which resets the window.
    void cacheWindow(unsigned int offset, unsigned int count)
    {
        modify([&](Conduit& c) {
            c.channelRequestMetaData.offset = offset;
            c.channelRequestMetaData.nelemCache = count;
        });
    }
    // Fetch this pointer again after each reply(), since making room for a bigger reply can
    // replace the buffer.
    db_access_val* raw() { return cs.get<by_handle_hash>().find(handle_)->dataBuffer; }
    // The type must be the one last given to reply(), because the first value sits at an offset
    // that depends on it: for doubles 0 bytes in a plain buffer, 8 in a status one and 16 in a
    // time one.
    template <class V> V* values(chtype type) { return static_cast<V*>(dbr_value_ptr(raw(), type)); }

    // A put buffer of `count` cells of native type `type`, with enum states when given.
    void putBuffer(chtype type, unsigned int count, std::vector<std::string> states = {}, bool withCtrl = true)
    {
        putBytes_ = dbr_size_n(type, static_cast<int>(count ? count : 1));
        modify([&](Conduit& c) {
            ConduitRare& rare = c.rare();
            Conduit::ensureBytes(rare.putBuffer, rare.putBufferBytes, putBytes_);
            // A recognisable pattern marks cells that nobody wrote: an untouched short reads
            // 0x5a5a, which is 23130, where a zero fill could pass for a converted 0.
            memset(rare.putBuffer, 0x5a, putBytes_);
            auto* e = reinterpret_cast<dbr_ctrl_enum*>(c.enumStatesBuffer());
            memset(e, 0, sizeof(dbr_ctrl_enum));
            e->no_str = static_cast<short>(states.size());
            // A state text has 26 bytes. Copying at most 25 into the zeroed structure keeps the
            // terminating zero. The structure has room for 16 states, so a test must not pass
            // more.
            for (size_t j = 0; j < states.size(); ++j) strncpy(e->strs[j], states[j].c_str(), 25);
            // An absent control reply is a different case from one with no_str 0, and PutEnum
            // tries both.
            if (!withCtrl) c.dropEnumStates();
            rare.channelRequestMetaPrimitive.dbrDataType = type;
            rare.channelRequestMetaPrimitive.nelem = count;
        });
    }
    // Put cells are bare values with no status or stamp in front, so cell 0 starts at the first
    // byte of the buffer.
    template <class V> V* cells() { return reinterpret_cast<V*>(cs.get<by_handle_hash>().find(handle_)->rareView().putBuffer); }
    // A copy of the whole put buffer, sized by the last putBuffer(). Comparing one from before a
    // put with one from after shows whether any byte was written.
    std::vector<char> putSnapshot()
    {
        const char* p = cells<char>();
        return std::vector<char>(p, p + putBytes_);
    }

    unsigned int handle() const { return handle_; }

private:
    // Elements found in the table are const, so changes go through its modify(), with the lock
    // held while f runs.
    template <class F> void modify(F f)
    {
        channel::Guard lock(zirvMutex);
        cs.get<by_handle_hash>().modify(cs.get<by_handle_hash>().find(handle_), f);
    }
    unsigned int handle_;
    size_t putBytes_ = 0;
};

// Fill element i of a plain buffer of value type `type` with the sample of that type.
void fillSample(FakeChannel& ch, chtype type, unsigned int n, double number, const char* text)
{
    for (unsigned int i = 0; i < n; ++i) {
        // DBR types repeat in groups of seven, so the remainder is the value type: 17, a time
        // record of an enum, gives 3, which is DBR_ENUM. The full type still goes to values(),
        // which needs it for the offset.
        switch (type % 7) {
        // Only rows with a string native come here, and those have a text; in the numeric rows it
        // is null. The text with its zero must fit in 40 bytes.
        case DBR_STRING: strcpy(ch.values<dbr_string_t>(type)[i], text); break;
        case DBR_SHORT: ch.values<dbr_short_t>(type)[i] = static_cast<dbr_short_t>(number); break;
        case DBR_FLOAT: ch.values<dbr_float_t>(type)[i] = static_cast<dbr_float_t>(number); break;
        case DBR_ENUM: ch.values<dbr_enum_t>(type)[i] = static_cast<dbr_enum_t>(number); break;
        case DBR_CHAR: ch.values<dbr_char_t>(type)[i] = static_cast<dbr_char_t>(number); break;
        case DBR_LONG: ch.values<dbr_long_t>(type)[i] = static_cast<dbr_long_t>(number); break;
        case DBR_DOUBLE: ch.values<dbr_double_t>(type)[i] = number; break;
        }
    }
}

// ---- read conversion: every (native type x client type) ---------------------------------------

struct ReadCase {
    chtype native;
    double number;       // the sample in the reply (numeric natives)
    const char* text;    // the sample in the reply (string native)
    // Expected results per client type, held as double so that one row can carry them all. asEnum
    // is for unsigned short and asChar for unsigned char, hence -3 appears there as 65536 - 3 =
    // 65533 and 256 - 3 = 253.
    double asShort, asFloat, asEnum, asChar, asLong, asDouble;
    const char* asString;
};

// Integer clients read text with the base taken from its prefix and stop at the first character
// that does not fit: "010" gives 8 and "1e3" gives 1, while floating clients get 10 and 1000.
// Numbers lose their fraction towards zero, then the narrow types keep the low bits: 300 becomes
// 44 as a char. 1e12 is first limited to 2147483647, whose low 16 bits are all ones, so a short
// gets -1 and an unsigned short 65535. NaN becomes 0.
const ReadCase readCases[] = {
    {DBR_STRING, 0, "42.9", 42, 42.9f, 42, 42, 42, 42.9, "42.9"},
    {DBR_STRING, 0, "0x10", 16, 16, 16, 16, 16, 16, "0x10"},
    {DBR_STRING, 0, "010", 8, 10, 8, 8, 8, 10, "010"},
    {DBR_STRING, 0, "  42", 42, 42, 42, 42, 42, 42, "  42"},
    {DBR_STRING, 0, "12abc", 12, 12, 12, 12, 12, 12, "12abc"},
    {DBR_STRING, 0, "1e3", 1, 1000, 1, 1, 1, 1000, "1e3"},
    {DBR_STRING, 0, "abc", 0, 0, 0, 0, 0, 0, "abc"},
    {DBR_SHORT, -3, nullptr, -3, -3, 65533, 253, -3, -3, "-3"},
    {DBR_FLOAT, 2.5, nullptr, 2, 2.5, 2, 2, 2, 2.5, "2.5"},
    {DBR_ENUM, 2, nullptr, 2, 2, 2, 2, 2, 2, "2"},
    {DBR_CHAR, 200, nullptr, 200, 200, 200, 200, 200, 200, "200"},
    {DBR_LONG, 300, nullptr, 300, 300, 300, 44, 300, 300, "300"},
    {DBR_LONG, -1, nullptr, -1, -1, 65535, 255, -1, -1, "-1"},
    {DBR_DOUBLE, -2.9, nullptr, -2, static_cast<float>(-2.9), 65534, 254, -2, -2.9, "-2.9"},
    {DBR_DOUBLE, 2.9, nullptr, 2, static_cast<float>(2.9), 2, 2, 2, 2.9, "2.9"},
    {DBR_DOUBLE, NAN, nullptr, 0, NAN, 0, 0, 0, NAN, "nan"},
    {DBR_DOUBLE, 1e12, nullptr, -1, 1e12f, 65535, 255, 2147483647, 1e12, "1000000000000"},
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

// Converts three equal samples and returns the first as a double, so that the results of all
// numeric client types can be compared the same way.
template <class T>
double readOne(FakeChannel& ch, const ReadCase& rc, chtype bufferType)
{
    ch.reply(bufferType, 3, ClientType<T>::dbr);
    fillSample(ch, bufferType, 3, rc.number, rc.text);
    Transpose<T> tr;
    T out[3] = {};
    EXPECT_EQ(tr.get(ch.handle(), out, false), 1);
    // Elements 0 and 2 hold the same sample, so their bytes must agree; this catches a conversion
    // that gets only the first one right. A NaN result passes without the byte comparison.
    EXPECT_EQ(std::memcmp(&out[0], &out[2], sizeof(T)) == 0 || std::isnan(static_cast<double>(out[0])), true);
    return static_cast<double>(out[0]);
}

// NaN is unequal to itself, so an expected NaN needs its own branch. Other values may differ by
// the few last-place units that EXPECT_DOUBLE_EQ allows.
void expectSame(double got, double want)
{
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got));
    else EXPECT_DOUBLE_EQ(got, want);
}

TEST_P(ReadTable, EveryClientTypeFromEveryClass)
{
    const ReadCase& rc = GetParam();
    FakeChannel ch(900001);
    // The same values come out of a plain, a status and a time record.
    for (chtype cls : {0, 7, 14}) {
        // Adding 7 or 14 moves a plain type to its status or time form: DBR_DOUBLE, 6, becomes 13
        // and 20.
        const chtype type = rc.native + cls;
        SCOPED_TRACE(dbr_type_to_text(type));
        expectSame(readOne<short>(ch, rc, type), rc.asShort);
        // The result was a float before it was widened, so the expected value is rounded to float
        // as well; 2.9 as a double would not match.
        expectSame(readOne<float>(ch, rc, type), static_cast<float>(rc.asFloat));
        expectSame(readOne<unsigned short>(ch, rc, type), rc.asEnum);
        expectSame(readOne<unsigned char>(ch, rc, type), rc.asChar);
        expectSame(readOne<int>(ch, rc, type), rc.asLong);
        expectSame(readOne<double>(ch, rc, type), rc.asDouble);

        ch.reply(type, 2, DBR_STRING);
        fillSample(ch, type, 2, rc.number, rc.text);
        Transpose<char[40]> ts;
        char out[2][40];
        // With the array full of 'x', a text stored without its terminating zero would fail the
        // comparison. Checking out[1] also shows that the second text starts 40 bytes on.
        memset(out, 'x', sizeof out);
        ASSERT_EQ(ts.get(ch.handle(), out, false), 1);
        EXPECT_STREQ(out[1], rc.asString);
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, ReadTable, ::testing::ValuesIn(readCases));

// ---- read windows, alarms and failures ----------------------------------------------------------

TEST(ReadWindow, FreshReadFromClientOffset)
{
    FakeChannel ch(900002);
    ch.reply(DBR_DOUBLE, 10, DBR_DOUBLE, 3);
    for (int i = 0; i < 10; ++i) ch.values<double>(DBR_DOUBLE)[i] = i;
    Transpose<double> tr;
    double out[10] = {};
    ASSERT_EQ(tr.get(ch.handle(), out, false), 1);
    // The client wants the reply from element 3 on, so 10 - 3 = 7 elements remain. They carry the
    // values 3 to 9, and out[7] keeps its initial 0.
    EXPECT_EQ(tr.nelem, 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], i + 3);
    EXPECT_EQ(out[7], 0);
}

struct WindowCase {
    const char* name;
    unsigned int replyCount, clientOffset;
    bool cache;
    // The cache fields count only when cache is true. room is the number of elements the caller
    // says its array holds, passed as the last argument of get.
    unsigned int cacheOffset, cacheCount, room;
    unsigned int copied;     // reply elements copied into the caller's array
    double first;            // value of the first one (reply element i holds i + 1)
    unsigned int zeroed;     // then elements asked for that the reply does not hold: zero
    bool fixUpPrinted;
};

// The client count of these records is 1: a fresh read asks for one element.
const WindowCase windowCases[] = {
    {"OffsetAtEndReadsLast", 10, 10, false, 0, 0, 100, 1, 10, 0, true},
    {"OffsetPastEndReadsLast", 10, 25, false, 0, 0, 100, 1, 10, 0, true},
    {"ZeroElementReplyGivesZero", 0, 0, false, 0, 0, 100, 0, 0, 1, true},
    {"CacheCountZeroGivesZero", 10, 0, true, 4, 0, 100, 0, 0, 1, true},
    {"CacheWindow", 10, 0, true, 2, 3, 100, 3, 3, 0, false},
    {"CacheWindowPastReplyZeroFilled", 10, 0, true, 8, 50, 100, 2, 9, 48, false},
    {"CacheOffsetPastReplyGivesZeros", 10, 0, true, 12, 3, 100, 0, 0, 3, false},
    {"CacheWindowPastReplyUpToRoom", 10, 0, true, 8, 50, 5, 2, 9, 3, false},
    {"RoomClampsFreshRead", 10, 0, false, 0, 0, 4, 4, 1, 0, false},
    {"RoomClampsCacheRead", 10, 0, true, 0, 10, 2, 2, 1, 0, false},
};

class ReadWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReadWindows, NeverPastReplyOrCaller)
{
    const WindowCase& wc = GetParam();
    FakeChannel ch(900003);
    ch.reply(DBR_LONG, wc.replyCount, DBR_LONG, wc.clientOffset);
    // Values start at 1 so that a copied element can never be mistaken for a zero-filled one.
    for (unsigned int i = 0; i < wc.replyCount; ++i) ch.values<int>(DBR_LONG)[i] = static_cast<int>(i + 1);
    if (wc.cache) ch.cacheWindow(wc.cacheOffset, wc.cacheCount);
    Transpose<int> tr;
    // -7 marks elements that get did not write. Most rows pass a room of 100, more than the 64
    // elements here, so a new row must keep copied plus zeroed at 64 or below; the largest now is
    // 2 + 48 = 50.
    std::vector<int> out(64, -7);
    testing::internal::CaptureStdout();
    ASSERT_EQ(tr.get(ch.handle(), out.data(), wc.cache, wc.room), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Something funny with the offset; hence will read last element only!") != std::string::npos,
              wc.fixUpPrinted);
    // The array is read as a run of copied values, then a run of zeros, then untouched -7s. A
    // window of 50 from offset 8 on a reply of 10 copies the values 9 and 10 and zeroes 48; with a
    // room of 5 it zeroes only 3.
    unsigned int copied = 0, zeroed = 0;
    while (copied < out.size() && out[copied] != -7 && out[copied] != 0) ++copied;
    while (copied + zeroed < out.size() && out[copied + zeroed] == 0) ++zeroed;
    EXPECT_EQ(copied, wc.copied);
    EXPECT_EQ(zeroed, wc.zeroed);
    for (size_t i = copied + zeroed; i < out.size(); ++i) EXPECT_EQ(out[i], -7) << i;  // never past
    if (wc.copied) {
        EXPECT_EQ(out[0], wc.first);
    }
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, ReadWindows, ::testing::ValuesIn(windowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAlarms, ByRecordClass)
{
    FakeChannel ch(900004);
    // time record: alarms and stamp
    ch.reply(DBR_TIME_SHORT, 1, DBR_DOUBLE);
    // The cast must match the type given to reply() just before, as the place of the value depends
    // on it.
    auto* t = reinterpret_cast<dbr_time_short*>(ch.raw());
    t->status = 3; t->severity = 2; t->stamp.secPastEpoch = 1234; t->stamp.nsec = 56; t->value = -5;
    Transpose<double> tr;
    double v = 0;
    // Start values that no record below carries, so a match proves that get wrote the alarms and
    // the stamp.
    short st = 9, sev = 9;
    epicsTimeStamp ts{1, 1};
    ASSERT_EQ(tr.get(ch.handle(), &v, st, sev, ts, true), 1);
    EXPECT_EQ(v, -5); EXPECT_EQ(st, 3); EXPECT_EQ(sev, 2);
    EXPECT_EQ(ts.secPastEpoch, 1234u); EXPECT_EQ(ts.nsec, 56u);
    // status record: alarms, zero stamp
    ch.reply(DBR_STS_FLOAT, 1, DBR_DOUBLE);
    auto* s = reinterpret_cast<dbr_sts_float*>(ch.raw());
    s->status = 4; s->severity = 1; s->value = 1.5f;
    ASSERT_EQ(tr.get(ch.handle(), &v, st, sev, ts, true), 1);
    EXPECT_EQ(v, 1.5); EXPECT_EQ(st, 4); EXPECT_EQ(sev, 1);
    EXPECT_EQ(ts.secPastEpoch, 0u); EXPECT_EQ(ts.nsec, 0u);
    // plain record: none carried
    ch.reply(DBR_DOUBLE, 1, DBR_DOUBLE);
    // st and sev still hold 4 and 1 from the status record, so the -1 shows that a plain record
    // overwrites them instead of leaving old alarms in place.
    ASSERT_EQ(tr.get(ch.handle(), &v, st, sev, ts, true), 1);
    EXPECT_EQ(st, -1); EXPECT_EQ(sev, -1); EXPECT_EQ(ts.secPastEpoch, 0u);
}

TEST(ReadFailures, UnknownHandleAndBadClientType)
{
    Transpose<double> tr;
    double v = 3;
    testing::internal::CaptureStdout();
    // No record has handle 0 or 899999. The failed read must leave the caller's value at 3.
    EXPECT_EQ(tr.get(0, &v, false), 1017);
    EXPECT_EQ(tr.get(899999, &v, false), 1017);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, 3);

    FakeChannel ch(900005);
    // The reply itself is valid; only the client type is wrong, 7 being the first number after
    // DBR_DOUBLE.
    ch.reply(DBR_DOUBLE, 1, 7);
    short st = 9, sev = 9;
    epicsTimeStamp ts{1, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr.get(ch.handle(), &v, st, sev, ts, false), 1023);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("DBR_STRING <= dataType <= DBR_DOUBLE"), std::string::npos);
    // The value stays as it was, yet the alarms and the stamp are reset even though the read
    // fails.
    EXPECT_EQ(v, 3); EXPECT_EQ(st, -1); EXPECT_EQ(sev, -1); EXPECT_EQ(ts.secPastEpoch, 0u);
}

TEST(ReadStrings, EnumStateTextsAndLongTexts)
{
    FakeChannel ch(900006);
    // Called only for the state texts: the read below turns index 1 into "On" with them. The
    // reply() that follows leaves them in place.
    ch.putBuffer(DBR_ENUM, 1, {"Off", "On"});
    ch.reply(DBR_ENUM, 3, DBR_STRING);
    ch.values<dbr_enum_t>(DBR_ENUM)[0] = 1;
    ch.values<dbr_enum_t>(DBR_ENUM)[1] = 0;
    ch.values<dbr_enum_t>(DBR_ENUM)[2] = 7;   // names no state
    Transpose<char[40]> ts;
    char out[3][40];
    ASSERT_EQ(ts.get(ch.handle(), out, true), 1);
    EXPECT_STREQ(out[0], "On");
    EXPECT_STREQ(out[1], "Off");
    EXPECT_STREQ(out[2], "7");

    // A server cell without its terminating zero still gives at most 39 characters.
    ch.reply(DBR_STRING, 1, DBR_STRING);
    // All 40 bytes are filled, so nothing inside the cell ends the text and the conversion has to
    // stop by itself.
    memset(ch.values<dbr_string_t>(DBR_STRING)[0], 'a', 40);
    ASSERT_EQ(ts.get(ch.handle(), out, true), 1);
    EXPECT_EQ(strlen(out[0]), 39u);
}

// ---- write conversion ----------------------------------------------------------------------------

template <class T>
int putOne(FakeChannel& ch, chtype native, T value)
{
    // No states are given, so an enum native accepts any index here and only the number conversion
    // is under test.
    ch.putBuffer(native, 1);
    Transpose<T> tr;
    return tr.put(ch.handle(), &value, ClientType<T>::dbr);
}

// The value passes through the client type first, then into the native one. For 40000 into
// DBR_SHORT, a short client already holds 40000 - 65536 = -25536, while an unsigned char client
// keeps only 40000 - 156 * 256 = 64 and so writes 64.
struct PutCase {
    chtype native;
    double value;
    double asShort, asFloat, asEnum, asChar, asLong, asDouble;   // native cell for each client type
};

// Client values written into each numeric native type.
const PutCase putCases[] = {
    {DBR_SHORT, 40000, -25536, -25536, -25536, 64, -25536, -25536},
    {DBR_LONG, 2.9, 2, 2, 2, 2, 2, 2},
    {DBR_LONG, -2.9, -2, -2, 65534, 254, -2, -2},
    {DBR_CHAR, 300, 44, 44, 44, 44, 44, 44},
    {DBR_DOUBLE, 1.5, 1, 1.5, 1, 1, 1, 1.5},
    {DBR_FLOAT, -1.7, -1, static_cast<float>(-1.7), 65535, 255, -1, static_cast<float>(-1.7)},
    {DBR_ENUM, 3, 3, 3, 3, 3, 3, 3},
};

template <class N>
double cell0(FakeChannel& ch) { return static_cast<double>(ch.cells<N>()[0]); }

// Reads the first put cell as the native type. Types not listed are read as double, so this must
// not be used for a string native.
double nativeCell(FakeChannel& ch, chtype native)
{
    switch (native) {
    case DBR_SHORT: return cell0<dbr_short_t>(ch);
    case DBR_FLOAT: return cell0<dbr_float_t>(ch);
    case DBR_ENUM: return cell0<dbr_enum_t>(ch);
    case DBR_CHAR: return cell0<dbr_char_t>(ch);
    case DBR_LONG: return cell0<dbr_long_t>(ch);
    default: return cell0<dbr_double_t>(ch);
    }
}

class PutTable : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutTable, EveryClientTypeIntoNative)
{
    const PutCase& pc = GetParam();
    FakeChannel ch(900010);
    const double v = pc.value;
    // Each client type first converts the sample to itself, as its caller would hold it.
    ASSERT_EQ(putOne<short>(ch, pc.native, static_cast<short>(truncToInt32(v))), 1);
    expectSame(nativeCell(ch, pc.native), pc.asShort);
    ASSERT_EQ(putOne<float>(ch, pc.native, static_cast<float>(v)), 1);
    expectSame(nativeCell(ch, pc.native), pc.asFloat);
    // The step through int matters for negative samples: C++ leaves a direct conversion of -2.9 to
    // an unsigned type undefined, while -2 as an int wraps to 65534.
    ASSERT_EQ(putOne<unsigned short>(ch, pc.native, static_cast<unsigned short>(truncToInt32(v))), 1);
    expectSame(nativeCell(ch, pc.native), pc.asEnum);
    ASSERT_EQ(putOne<unsigned char>(ch, pc.native, static_cast<unsigned char>(truncToInt32(v))), 1);
    expectSame(nativeCell(ch, pc.native), pc.asChar);
    ASSERT_EQ(putOne<int>(ch, pc.native, truncToInt32(v)), 1);
    expectSame(nativeCell(ch, pc.native), pc.asLong);
    ASSERT_EQ(putOne<double>(ch, pc.native, v), 1);
    expectSame(nativeCell(ch, pc.native), pc.asDouble);
}

INSTANTIATE_TEST_SUITE_P(Conversions, PutTable, ::testing::ValuesIn(putCases));

TEST(PutText, NumbersIntoStringCells)
{
    FakeChannel ch(900011);
    ASSERT_EQ(putOne<double>(ch, DBR_STRING, 1.5), 1);
    // A double is written with 15 decimals and a float with 6.
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "1.500000000000000");
    ASSERT_EQ(putOne<float>(ch, DBR_STRING, 1.5f), 1);
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "1.500000");
    ASSERT_EQ(putOne<unsigned char>(ch, DBR_STRING, 65), 1);
    // An unsigned char is written as the character it codes, not as a number: 65 gives "A", not
    // "65".
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "A");
    ASSERT_EQ(putOne<short>(ch, DBR_STRING, -3), 1);
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "-3");
    ASSERT_EQ(putOne<unsigned short>(ch, DBR_STRING, 40000), 1);
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "40000");
    // 2^130 has 40 digits: its text is cut to the 39 a cell holds.
    ASSERT_EQ(putOne<double>(ch, DBR_STRING, std::ldexp(1.0, 130)), 1);
    // The whole number ends in 5824, so the cut drops its last digit, 4, along with the decimals.
    EXPECT_STREQ(ch.cells<dbr_string_t>()[0], "136112946768375385385349842972707284582");
}

TEST(PutEnum, IndexCheck)
{
    FakeChannel ch(900012);
    Transpose<unsigned short> tr;
    unsigned short three = 3, four = 4;
    ch.putBuffer(DBR_ENUM, 1, {"zero", "one", "two", "three"});
    EXPECT_EQ(tr.put(ch.handle(), &three, DBR_ENUM), 1);
    EXPECT_EQ(ch.cells<dbr_enum_t>()[0], 3);

    // Filled afresh, so the snapshot holds the pattern and not the 3 written above. With four
    // states the valid indices are 0 to 3, which makes 4 the first one refused.
    ch.putBuffer(DBR_ENUM, 1, {"zero", "one", "two", "three"});
    const auto before = ch.putSnapshot();
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr.put(ch.handle(), &four, DBR_ENUM), 1032);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("4 is not a a valid enum index "), std::string::npos);
    EXPECT_NE(printed.find("'zero' [0]; 'one' [1]; 'two' [2]; 'three' [3]; "), std::string::npos);
    EXPECT_EQ(ch.putSnapshot(), before);

    Transpose<short> ts;
    // The four states are still set. A negative index has to be refused too and must not slip past
    // a check of the upper end alone.
    short minusOne = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ts.put(ch.handle(), &minusOne, DBR_SHORT), 1032);
    testing::internal::GetCapturedStdout();


    ch.putBuffer(DBR_ENUM, 1, {});
    unsigned short big = 999;
    EXPECT_EQ(tr.put(ch.handle(), &big, DBR_ENUM), 1);      // no states: no check
    ch.putBuffer(DBR_ENUM, 1, {}, false);
    EXPECT_EQ(tr.put(ch.handle(), &big, DBR_ENUM), 1);      // no control reply at all
}

struct StringCase {
    chtype native;
    std::vector<std::string> states;
    std::vector<std::string> texts;
    // One result for the whole call, although each text is converted on its own: "OFF", "bad",
    // "ON" gives 1005 and still writes 0 and 1 into the outer cells.
    int result;
    std::vector<double> cells;   // expected cells (NAN: untouched)
};

// For an enum, a text is matched against the states with outer spaces ignored but case respected,
// then tried as an index. Without states only "0" is accepted, unlike a numeric put, which then
// checks nothing. Number natives accept trailing characters but refuse values out of range: 99999
// does not fit a short, and 2147483648 is one more than a long holds. A char native takes the
// first character, so "   " gives a space and "" fails.
const StringCase stringCases[] = {
    {DBR_ENUM, {"OFF", "ON"}, {"  ON  "}, 1, {1}},
    {DBR_ENUM, {"OFF", "ON"}, {"on"}, 1005, {NAN}},
    {DBR_ENUM, {"OFF", "ON"}, {"1"}, 1, {1}},
    {DBR_ENUM, {"OFF", "ON"}, {"5"}, 1032, {NAN}},
    {DBR_ENUM, {"OFF", "ON"}, {"65535"}, 1032, {NAN}},
    {DBR_ENUM, {"OFF", "ON"}, {"70000"}, 1005, {NAN}},   // no unsigned 16-bit number
    {DBR_ENUM, {}, {"65536"}, 1005, {NAN}},
    {DBR_ENUM, {}, {"0"}, 1, {0}},
    {DBR_ENUM, {}, {"1"}, 1032, {NAN}},
    {DBR_ENUM, {}, {"x"}, 1005, {NAN}},
    {DBR_ENUM, {"OFF", "ON"}, {"7", "abc"}, 1032, {NAN, NAN}},
    {DBR_ENUM, {"OFF", "ON"}, {"OFF", "bad", "ON"}, 1005, {0, NAN, 1}},
    {DBR_SHORT, {}, {"12abc", " 7", "99999", ""}, 1005, {12, 7, NAN, NAN}},
    {DBR_LONG, {}, {"-5", "2147483648"}, 1005, {-5, NAN}},
    {DBR_DOUBLE, {}, {"2.5e1", "x"}, 1005, {25, NAN}},
    {DBR_FLOAT, {}, {"0.5"}, 1, {0.5}},
    {DBR_CHAR, {}, {"hello", "   ", ""}, 1005, {'h', ' ', NAN}},
};

class PutStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(PutStrings, ParsedIntoNative)
{
    const StringCase& sc = GetParam();
    FakeChannel ch(900013);
    const unsigned int n = static_cast<unsigned int>(sc.texts.size());
    ch.putBuffer(sc.native, n, sc.states);
    const auto before = ch.putSnapshot();
    std::vector<std::array<char, 40>> texts(n);
    for (unsigned int i = 0; i < n; ++i) {
        // Zeros first, then at most 39 characters, so each text is terminated. The arrays lie one
        // after another in the vector, which lets the put take them as char[40] elements.
        texts[i].fill(0);
        strncpy(texts[i].data(), sc.texts[i].c_str(), 39);
    }
    // putString takes texts whatever the element type is, so an instance for double serves for
    // every native type here.
    Transpose<double> tr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr.putString(ch.handle(), reinterpret_cast<const char (*)[40]>(texts.data())), sc.result);
    testing::internal::GetCapturedStdout();
    const size_t size = dbr_value_size[sc.native];
    for (unsigned int i = 0; i < n; ++i) {
        SCOPED_TRACE(sc.texts[i]);
        // NAN means that the cell must keep its bytes. They are compared in place, i * size bytes
        // into the buffer, and the cell is not read as a number.
        if (std::isnan(sc.cells[i])) {
            EXPECT_EQ(memcmp(ch.putSnapshot().data() + i * size, before.data() + i * size, size), 0);
            continue;
        }
        double got = 0;
        switch (sc.native) {
        case DBR_SHORT: got = ch.cells<dbr_short_t>()[i]; break;
        case DBR_FLOAT: got = ch.cells<dbr_float_t>()[i]; break;
        case DBR_ENUM: got = ch.cells<dbr_enum_t>()[i]; break;
        case DBR_CHAR: got = ch.cells<dbr_char_t>()[i]; break;
        case DBR_LONG: got = ch.cells<dbr_long_t>()[i]; break;
        default: got = ch.cells<dbr_double_t>()[i]; break;
        }
        EXPECT_EQ(got, sc.cells[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, PutStrings, ::testing::ValuesIn(stringCases));

// A NaN has no integer value: refused for integer channels, written as it is to floating ones.
TEST(PutFailures, NaNIntoIntegerChannelRefused)
{
    FakeChannel ch(900015);
    for (chtype native : {DBR_SHORT, DBR_ENUM, DBR_CHAR, DBR_LONG}) {
        SCOPED_TRACE(dbr_type_to_text(native));
        // An enum channel gets two states so that the value 1 is a valid index; the refusal can
        // then come only from the NaN.
        ch.putBuffer(native, 2, native == DBR_ENUM ? std::vector<std::string>{"zero", "one"} : std::vector<std::string>{});
        const auto before = ch.putSnapshot();
        Transpose<double> td;
        // The NaN comes second on purpose. The buffer must stay unchanged although the first value
        // is valid, so the whole array has to be checked before any cell is written.
        double vals[2] = {1, NAN};
        testing::internal::CaptureStdout();
        EXPECT_EQ(td.put(ch.handle(), vals, DBR_DOUBLE), 1005);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ch.putSnapshot(), before);
        Transpose<float> tf;
        float fv[2] = {NAN, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(tf.put(ch.handle(), fv, DBR_FLOAT), 1005);
        testing::internal::GetCapturedStdout();
    }
    ch.putBuffer(DBR_DOUBLE, 1);
    Transpose<double> td;
    double nan = NAN;
    EXPECT_EQ(td.put(ch.handle(), &nan, DBR_DOUBLE), 1);
    EXPECT_TRUE(std::isnan(ch.cells<dbr_double_t>()[0]));
}

TEST(PutFailures, ZeroElementsUnknownHandleAndStringCells)
{
    FakeChannel ch(900014);
    Transpose<double> tr;
    double v = 1;
    // The buffer has room for one cell, but the element count is 0. A put then succeeds without
    // reading its input, which is why a null text pointer is accepted below.
    ch.putBuffer(DBR_DOUBLE, 0);
    EXPECT_EQ(tr.put(ch.handle(), &v, DBR_DOUBLE), 1);
    EXPECT_EQ(tr.putString(ch.handle(), nullptr), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tr.put(899999, &v, DBR_DOUBLE), 1017);
    // The unknown handle is reported without the null texts being read.
    EXPECT_EQ(tr.putString(899999, nullptr), 1017);
    testing::internal::GetCapturedStdout();

    // A client text without its terminating zero fills a string cell with 39 characters.
    ch.putBuffer(DBR_STRING, 1);
    char text[1][40];
    memset(text, 'b', sizeof text);
    Transpose<char[40]> ts;
    EXPECT_EQ(ts.putString(ch.handle(), text), 1);
    EXPECT_EQ(strlen(ch.cells<dbr_string_t>()[0]), 39u);
}

} // namespace
