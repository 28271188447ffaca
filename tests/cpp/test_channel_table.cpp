// What a channel record costs in the table: the node's slots of seven lines, taken from slabs and
// taken again after an erase; the name's block; the connection's texts kept once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/table.h"

namespace {

Conduit record(unsigned int h, const std::string& name)
{
    Conduit c;
    c.handle = h;
    c.pv = name;
    return c;
}

uintptr_t addressOf(const Conduit& c) { return reinterpret_cast<uintptr_t>(&c); }

TEST(ChannelTable, RecordsLieInSlotsOfSixLines)
{
    zirvConduit_set table;
    std::vector<uintptr_t> at;
    for (unsigned int h = 1; h <= 300; ++h) at.push_back(addressOf(*table.insert(record(h, "T:" + std::to_string(h))).first));
    std::sort(at.begin(), at.end());
    size_t sixLinesApart = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i] % 64, 0u) << i;  // each record starts a line
        if (i && at[i] - at[i - 1] == 6 * 64) ++sixLinesApart;
    }
    // Slabs of slots side by side: all but the slabs' edges (and slots given back before) are neighbours.
    EXPECT_GE(sixLinesApart, at.size() / 2);
}

TEST(ChannelTable, AnErasedRecordsSlotIsTakenByTheNextInsert)
{
    zirvConduit_set table;
    for (unsigned int h = 1; h <= 3; ++h) table.insert(record(h, "T:" + std::to_string(h)));
    auto& byHandle = table.get<by_handle_hash>();
    const uintptr_t freed = addressOf(*byHandle.find(2));
    byHandle.erase(2);
    EXPECT_EQ(addressOf(*table.insert(record(4, "T:4")).first), freed);
}

TEST(ChannelTable, ARecordIsFoundByItsName)
{
    zirvConduit_set table;
    const std::string longName(200, 'n');
    table.insert(record(1, "SHORT"));
    table.insert(record(2, longName));
    table.insert(record(3, "SHORT"));  // a name opened twice (one of them closed, its handle kept)
    auto range = table.get<by_pv>().equal_range(longName);
    ASSERT_NE(range.first, range.second);
    EXPECT_EQ(range.first->handle, 2u);
    EXPECT_EQ(std::string(range.first->pv.c_str()), longName);
    EXPECT_EQ(std::distance(table.get<by_pv>().equal_range(std::string("SHORT")).first,
                            table.get<by_pv>().equal_range(std::string("SHORT")).second), 2);
}

TEST(ChannelName, HoldsAnyLengthAndMovesItsBlock)
{
    for (size_t n : {0, 1, 15, 16, 40, 1000}) {
        const std::string text(n, 'x');
        channel::ChannelName name;
        name = text;
        EXPECT_EQ(name.view(), text);
        EXPECT_EQ(std::string(name.c_str()), text);
        std::string s = "before";
        s = name;  // as a std::string takes it
        EXPECT_EQ(s, text);
        channel::ChannelName moved(std::move(name));
        EXPECT_EQ(moved.size(), n);
        EXPECT_TRUE(name.empty());
        EXPECT_STREQ(name.c_str(), "");
    }
}

TEST(ChannelRegaliaTexts, AreKeptOnceForAllTheChannelsThatShareThem)
{
    ChannelRegalia a, b;
    a.setHostName(std::string("127.0.0.1:5064").c_str());
    b.setHostName(std::string("127.0.0.1:5064").c_str());
    a.setClassName("ao");
    b.setClassName(std::string("ao").c_str());
    EXPECT_EQ(&a.hostName.str(), &b.hostName.str());
    EXPECT_EQ(&a.className.str(), &b.className.str());
    ChannelRegalia kept;
    {
        ChannelRegalia gone;
        gone.setHostName("some.host.example:5064");
        gone.setClassName("waveform");
        kept = gone;
    }
    EXPECT_EQ(kept.getHostNameAsString(), "some.host.example:5064");
    EXPECT_EQ(kept.getClassNameAsString(), "waveform");
    EXPECT_TRUE(ChannelRegalia().hostName.empty());
    // A pointer each instead of a copy each: the connection's facts fit in one line with room to spare.
    EXPECT_LE(sizeof(ChannelRegalia), 56u);
}

}  // namespace
