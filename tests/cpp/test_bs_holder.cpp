// The BS records: a new holder's defaults, init (once only), the trimmed and cut channel names,
// the channel records' defaults, and the per-channel modulo and offset setters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bs/bs_holder.h"

using ZIRVBS::BSChannel;
using ZIRVBS::BSDataHolder;

namespace {

// The name is left to the caller, as it is the one field that differs between the channels passed
// in. The checks are EXPECTs, so one wrong default does not hide the others.
void expectChannelDefaults(const BSChannel& c) {
    EXPECT_EQ(c.getType(), "float64");
    EXPECT_EQ(c.getShape(), std::vector<int32_t>{1});
    EXPECT_EQ(c.getNelem(), 1u);
    EXPECT_EQ(c.getEncoding(), "little");
    EXPECT_EQ(c.getOffset(), 0);
    EXPECT_EQ(c.getModulo(), 1);
    EXPECT_EQ(c.getCompression(), "none");
    EXPECT_TRUE(c.isBSEnabled());
}

}  // namespace

TEST(BSHolder, Defaults) {
    const BSDataHolder h;
    EXPECT_EQ(h.htype, "");
    EXPECT_EQ(h.pulse_id, 0u);
    EXPECT_EQ(h.global_timestamp.secPastEpoch, 0u);
    EXPECT_EQ(h.global_timestamp.nsec, 0u);
    EXPECT_EQ(h.hash, "undefined");
    EXPECT_EQ(h.dh_compression, "none");
    EXPECT_EQ(h.nhwm, 1);
    EXPECT_EQ(h.timeoutMS, 2000);
    EXPECT_EQ(h.overallStatus, 1);
    // A holder starts with isBS true and init turns it false, so the flag alone does not tell that
    // init has run; initCalled does.
    EXPECT_TRUE(h.isBS);
    EXPECT_FALSE(h.BSInitialized);
    EXPECT_FALSE(h.resourceConnected);
    EXPECT_FALSE(h.initCalled);
    EXPECT_EQ(h.grpBS2CA, "gBS2CA");
    EXPECT_EQ(h.nPV, 0u);
    EXPECT_EQ(h.nBSEnabled, 0u);
    EXPECT_EQ(h.nChannels, 0u);
    EXPECT_EQ(h.nNullData, 0u);
    EXPECT_EQ(h.pGoodData, 0.0f);
    EXPECT_TRUE(h.pv.empty() && h.handle.empty() && h.bsChannel.empty());
    EXPECT_TRUE(h.parsedFromString.isNull());
    EXPECT_EQ(h.globalBSZmqStream, "");
    EXPECT_EQ(h.context, nullptr);
    EXPECT_EQ(h.receiver, nullptr);
    EXPECT_EQ(h.subscriber, nullptr);
    EXPECT_EQ(h.pvd, nullptr);
    EXPECT_EQ(h.rc, 0);
    EXPECT_EQ(h.timeout, 0);
}

TEST(BSHolder, InitKeepsNamesAndTrimsTheChannelRecords) {
    BSDataHolder h;
    // The blanks around the first name tell the two lists apart: pv keeps all 10 characters, the
    // channel record only the 8 of STREAM:A.
    h.init({" STREAM:A ", "CA:B"});
    EXPECT_EQ(h.pv, (std::vector<std::string>{" STREAM:A ", "CA:B"}));
    // An ASSERT, because the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(h.bsChannel.size(), 2u);
    EXPECT_EQ(h.bsChannel[0].getName(), "STREAM:A");
    EXPECT_EQ(h.bsChannel[1].getName(), "CA:B");
    EXPECT_EQ(h.handle, (std::vector<unsigned int>{0, 0}));
    EXPECT_EQ(h.nPV, 2u);
    EXPECT_TRUE(h.initCalled);
    EXPECT_FALSE(h.isBS);
    EXPECT_FALSE(h.BSInitialized);
    EXPECT_EQ(h.nBSEnabled, 0u);
    for (const BSChannel& c : h.bsChannel) expectChannelDefaults(c);
    ASSERT_NE(h.pvd, nullptr);
    EXPECT_EQ(h.getPVDataV().size(), 2u);
    EXPECT_EQ(h.getPV(), h.pv);
    EXPECT_EQ(h.getHandles(), h.handle);
}

TEST(BSHolder, InitTakesEffectOnce) {
    BSDataHolder h;
    h.init({"A", "B"});
    // Kept to compare addresses later: a repeated init must leave the same array in place, or
    // pointers already handed out would go stale.
    PVDataHolder* const pvd = h.pvd;
    // Both values differ from what init leaves (modulo 1, isBS false), so a second init that
    // rebuilt the records or reset the flags would show.
    h.bsChannel[0].setModulo(5);
    h.isBS = true;
    h.init({"C"});
    h.init({});
    EXPECT_EQ(h.pv, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(h.nPV, 2u);
    EXPECT_EQ(h.pvd, pvd);
    EXPECT_EQ(h.bsChannel[0].getModulo(), 5);
    EXPECT_TRUE(h.isBS);  // a repeated init does not even reset the flags
}

TEST(BSHolder, InitWithNoNames) {
    BSDataHolder h;
    h.init({});
    EXPECT_EQ(h.nPV, 0u);
    EXPECT_TRUE(h.pv.empty() && h.handle.empty() && h.bsChannel.empty());
    EXPECT_NE(h.pvd, nullptr);  // an empty array
    EXPECT_TRUE(h.getPVDataV().empty());
    EXPECT_TRUE(h.initCalled);
}

// A channel name is trimmed into a buffer of 60 characters: what is longer than 59 after
// trimming is cut there, and nothing is written beyond.
TEST(BSHolder, ChannelNamesAreCutAt59Characters) {
    const std::string n59(59, 'N'), n60 = n59 + "X", n200 = n59 + std::string(141, 'Y');
    // Trimming comes before cutting: three blanks, 59 N and three blanks make 65 characters, and
    // cutting first would leave only 56 N. Blanks alone give an empty name. A leading tab stays,
    // as only blanks are trimmed.
    struct Case {
        std::string given, name;
    } cases[] = {
        {n59, n59},           {"   " + n59 + "   ", n59}, {n60, n59}, {"  " + n200 + "  ", n59},
        {"", ""},             {"    ", ""},                {"\tTAB ", "\tTAB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const BSChannel ch(c.given);
        EXPECT_EQ(ch.getName(), c.name);
        expectChannelDefaults(ch);
    }
    // The same cut by way of init: pv still holds all 200 characters, so a long name in pv and its
    // channel's name differ.
    BSDataHolder h;
    h.init({n200});
    EXPECT_EQ(h.pv[0], n200);
    EXPECT_EQ(h.bsChannel[0].getName(), n59);
}

TEST(BSHolder, SetBSModuloAndOffsetChangeOnlyThatField) {
    BSDataHolder h;
    h.init({"A", " B "});
    h.setBSModulo("B", 10);
    h.setBSOffset(" B ", -7);  // names are looked up trimmed
    // Fetched after both setters, so this one record must show the two changes together, the
    // second not undoing the first.
    const BSChannel b = h.getBSChannel("B");
    EXPECT_EQ(b.getName(), "B");
    EXPECT_EQ(b.getModulo(), 10);
    EXPECT_EQ(b.getOffset(), -7);
    EXPECT_EQ(b.getType(), "float64");
    EXPECT_EQ(b.getShape(), std::vector<int32_t>{1});
    EXPECT_EQ(b.getNelem(), 1u);
    EXPECT_EQ(b.getEncoding(), "little");
    EXPECT_EQ(b.getCompression(), "none");
    EXPECT_TRUE(b.isBSEnabled());
    expectChannelDefaults(h.getBSChannel(0u));  // the other channel is untouched
    EXPECT_EQ(h.getBSChannel(0u).getName(), "A");
    h.setBSModulo("NOT:THERE", 3);              // a name of no channel changes nothing
    EXPECT_EQ(h.bsChannel.size(), 2u);
    EXPECT_EQ(h.getBSChannel("A").getModulo(), 1);
    // An unknown name, or index 2 with two channels, yields a record with BS disabled. Real
    // channels start enabled, which makes this flag the sign of a failed lookup.
    EXPECT_FALSE(h.getBSChannel("NOT:THERE").isBSEnabled());
    EXPECT_FALSE(h.getBSChannel(2u).isBSEnabled());
}

TEST(BSHolder, CopiesShareTheValueHolders) {
    BSDataHolder h;
    h.init({"A"});
    h.pvd[0].val[0].d = 2.5;
    // Copying the holder copies the pvd pointer, not the array, so a value written through one is
    // seen through the other.
    const BSDataHolder copy(h);
    EXPECT_EQ(copy.pvd, h.pvd);
    const std::vector<PVDataHolder> v = h.getPVDataV();
    ASSERT_EQ(v.size(), 1u);
    // The vector has holder objects of its own, but their val points to the same cells as the
    // array's.
    EXPECT_EQ(v[0].val.get(), h.pvd[0].val.get());
    // A negative timeout is stored as given, neither refused nor clamped to zero.
    h.setTimeout(-5);
    EXPECT_EQ(h.timeoutMS, -5);
}
