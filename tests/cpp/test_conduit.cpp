// The record's data block: a reply stored while someone holds a share of the block (a batch read
// keeping a large reply that way) goes into a new block, so the share keeps what it had. And the
// cache window a stored reply leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "channel/table.h"

namespace {

std::vector<double> reply(double first, size_t n)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i);
    return v;
}

void store(Conduit& c, const std::vector<double>& v, size_t asked = 0)
{
    channel::storeReply(c, nullptr, DBR_DOUBLE, v.size(), v.data(), asked ? asked : v.size());
}

std::vector<double> cells(const void* block, size_t n)
{
    std::vector<double> v(n);
    std::memcpy(v.data(), block, n * sizeof(double));
    return v;
}

TEST(ConduitDataBlock, AReplyStoredWhileTheBlockIsSharedGoesIntoANewBlock)
{
    constexpr size_t n = 4096;
    Conduit c;
    store(c, reply(1.0, n));
    std::shared_ptr<char[]> kept = c.shareDataBlock();  // as a batch keeps a large reply
    ASSERT_EQ(static_cast<const void*>(kept.get()), static_cast<const void*>(c.dataBuffer));

    store(c, reply(100.0, n));
    EXPECT_NE(static_cast<const void*>(kept.get()), static_cast<const void*>(c.dataBuffer));
    EXPECT_EQ(cells(kept.get(), n), reply(1.0, n));          // the share is as it was
    EXPECT_EQ(cells(c.dataBuffer, n), reply(100.0, n));      // the record has the new reply
    EXPECT_EQ(c.channelRequestMetaData.nelem, n);

    // Not shared any more: the next reply, no longer than the block, is copied in place.
    kept.reset();
    const void* block = c.dataBuffer;
    store(c, reply(7.0, n / 2));
    EXPECT_EQ(static_cast<const void*>(c.dataBuffer), block);
    EXPECT_EQ(cells(c.dataBuffer, n / 2), reply(7.0, n / 2));
    EXPECT_EQ(c.channelRequestMetaData.nelem, n / 2);

    // A longer reply grows the block.
    store(c, reply(3.0, 2 * n));
    EXPECT_EQ(cells(c.dataBuffer, 2 * n), reply(3.0, 2 * n));
    EXPECT_GE(c.rareView().dataBlockBytes, 2 * n * sizeof(double));
}

TEST(ConduitDataBlock, AMovedRecordKeepsItsBlock)
{
    Conduit c;
    store(c, reply(5.0, 8));
    const void* block = c.dataBuffer;
    Conduit moved(std::move(c));
    EXPECT_EQ(static_cast<const void*>(moved.dataBuffer), block);
    EXPECT_EQ(cells(moved.dataBuffer, 8), reply(5.0, 8));
    EXPECT_EQ(c.dataBuffer, nullptr);
    EXPECT_EQ(c.rarePart, nullptr);  // the block went with the rare part
}

// The cache window with each reply: the count chosen, within what the reply's request asked for.
struct WindowStep {
    unsigned int chosen, asked, received, window;
};

TEST(ConduitCacheWindow, FollowsTheRequestOfTheReplyHeld)
{
    const WindowStep steps[] = {
        {10, 10, 10, 10},  // a whole read
        {10, 1, 1, 1},     // a scalar read: its one element, no more
        {10, 10, 10, 10},  // a whole reply again: the chosen window is back
        {10, 10, 3, 10},   // a server sending fewer than asked: the rest reads as zero, as fresh
        {4, 10, 10, 4},    // the client's choice, within the reply
        {4, 1, 1, 1},
        {4, 10, 10, 4},    // ... and back to the choice, not the native count
    };
    Conduit c;
    for (const WindowStep& s : steps) {
        c.nelemCacheChosen = s.chosen;
        store(c, reply(1.0, s.received), s.asked);
        EXPECT_EQ(c.channelRequestMetaData.nelemCache, s.window) << s.chosen << " " << s.asked << " " << s.received;
    }
    c.nelemCacheChosen = 10;  // a choice made while a scalar reply is held is fitted to it
    store(c, reply(1.0, 1), 1);
    c.fitCacheWindow();
    EXPECT_EQ(c.channelRequestMetaData.nelemCache, 1u);
}

}  // namespace
