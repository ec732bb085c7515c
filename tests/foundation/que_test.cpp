#include "foundation/que.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned char> packet(uint32_t size, unsigned char fill)
{
    return std::vector<unsigned char>(size, fill);
}

class QueTest : public testing::Test {
protected:
    QK_QUE que;
    std::vector<unsigned char> out = std::vector<unsigned char>(QUE_ENTRY_SIZE);
};

TEST_F(QueTest, StartsEmptyWithTag)
{
    EXPECT_STREQ(que.tag, "QK_QUE");
    EXPECT_EQ(que.count, 0);
    EXPECT_EQ(sizeof(QueEntry), 30976u);
    EXPECT_EQ(que.deqEntry(out.data()), 0);
}

TEST_F(QueTest, SizeLimitIsOneSlot)
{
    auto full = packet(QUE_ENTRY_SIZE, 0xAB);
    EXPECT_EQ(que.enqEntry(QUE_ENTRY_SIZE, full.data()), 1);
    EXPECT_EQ(que.count, 1);

    auto over = packet(QUE_ENTRY_SIZE + 1, 0xCD);
    testing::internal::CaptureStdout();
    EXPECT_EQ(que.enqEntry(QUE_ENTRY_SIZE + 1, over.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ENQENTRY DATA_SIZE_OVER:size=30977\n");
    EXPECT_EQ(que.count, 1);

    ASSERT_EQ(que.deqEntry(out.data()), 1);
    EXPECT_EQ(out, full);
    EXPECT_EQ(que.deqEntry(out.data()), 0);
}

TEST_F(QueTest, ThirtyFitTheThirtyFirstWaitsForADequeue)
{
    unsigned char b = 0;
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(que.enqEntry(1, &b), 1) << i;
    EXPECT_EQ(que.count, 30);
    testing::internal::CaptureStdout();
    EXPECT_EQ(que.enqEntry(1, &b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ENQUE ENTRY_OVER\n");
    EXPECT_EQ(que.count, 30);
    ASSERT_EQ(que.deqEntry(out.data()), 1);
    EXPECT_EQ(que.enqEntry(1, &b), 1);
    EXPECT_EQ(que.count, 30);
}

TEST_F(QueTest, OrderHoldsAcrossTheWrap)
{
    int next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 17; ++i, ++next)
            ASSERT_EQ(que.enqEntry(sizeof next, &next), 1);
        for (int i = 0; i < 17; ++i, ++expected) {
            ASSERT_EQ(que.deqEntry(out.data()), 1);
            int got;
            std::memcpy(&got, out.data(), sizeof got);
            ASSERT_EQ(got, expected);
        }
    }
    EXPECT_GT(que.writeIndex, 0);
    EXPECT_LT(que.writeIndex, 30);
    EXPECT_EQ(que.count, 0);
}

TEST_F(QueTest, EmptyDequeueLeavesTheBufferAlone)
{
    std::fill(out.begin(), out.end(), 0x5A);
    EXPECT_EQ(que.deqEntry(out.data()), 0);
    for (unsigned char c : out)
        ASSERT_EQ(c, 0x5A);
}

TEST_F(QueTest, ShortPacketComesOutAloneBehindItTheBufferStays)
{
    auto longer = packet(1000, 0x11);
    auto shorter = packet(40, 0x22);
    // Fill every slot once with the long packet, then reuse slot 0.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(que.enqEntry(1000, longer.data()), 1);
        ASSERT_EQ(que.deqEntry(out.data()), 1);
    }
    std::fill(out.begin(), out.end(), 0x5A);
    ASSERT_EQ(que.enqEntry(40, shorter.data()), 1);
    ASSERT_EQ(que.deqEntry(out.data()), 1);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(out[39], 0x22);
    EXPECT_EQ(out[40], 0x5A);
    EXPECT_EQ(out[QUE_ENTRY_SIZE - 1], 0x5A);
}

TEST_F(QueTest, ResetDiscardsEverything)
{
    int v = 7;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(que.enqEntry(sizeof v, &v), 1);
    ASSERT_EQ(que.deqEntry(out.data()), 1);
    testing::internal::CaptureStdout();
    que.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RESET QUE\n");
    EXPECT_EQ(que.count, 0);
    EXPECT_EQ(que.deqEntry(out.data()), 0);
    v = 9;
    ASSERT_EQ(que.enqEntry(sizeof v, &v), 1);
    EXPECT_EQ(que.writeIndex, 1) << "the next enqueue fills slot 0";
    ASSERT_EQ(que.deqEntry(out.data()), 1);
    int got;
    std::memcpy(&got, out.data(), sizeof got);
    EXPECT_EQ(got, 9);
}

TEST_F(QueTest, RefusesNullData)
{
    EXPECT_EQ(que.enqEntry(10, nullptr), 0);
    EXPECT_EQ(que.count, 0);
    EXPECT_EQ(que.enqEntry(0, nullptr), 1) << "an empty entry needs no data";
}

// A relay thread and the user-interface thread: 100,000 packets, each carrying
// its number and a pattern derived from it, pass with nothing lost, doubled or
// reordered. The producer reads count without the lock, as the relay does.
// The front is taken only when it is small enough, in one look; data in
// front of a small entry can be discarded up to it; the front alone is
// taken only when it is one the caller wants.
TEST_F(QueTest, SmallFrontIsTakenAndLargerEntriesBeforeOneCanBeDropped)
{
    ASSERT_EQ(que.enqEntry(100, packet(100, 1).data()), 1);
    ASSERT_EQ(que.enqEntry(200, packet(200, 2).data()), 1);
    ASSERT_EQ(que.enqEntry(40, packet(40, 3).data()), 1);
    ASSERT_EQ(que.enqEntry(300, packet(300, 4).data()), 1);
    EXPECT_EQ(que.deqEntryUpTo(out.data(), 40), 0);
    EXPECT_EQ(que.count, 4);
    auto larger = [](const unsigned char*, uint32_t size) { return size > 40; };
    auto small = [](const unsigned char*, uint32_t size) { return size <= 40; };
    EXPECT_EQ(que.deqEntryIf(out.data(), small), 0);
    EXPECT_EQ(que.deqEntryIf(out.data(), larger), 1);
    EXPECT_EQ(out[99], 1);
    EXPECT_EQ(que.dropAtFrontWhile(larger), 1);
    EXPECT_EQ(que.dropAtFrontWhile(larger), 0); // stops at the small one
    EXPECT_EQ(que.deqEntryUpTo(out.data(), 40), 1);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(que.deqEntryUpTo(out.data(), QUE_ENTRY_SIZE), 1);
    EXPECT_EQ(out[299], 4);
    EXPECT_EQ(que.deqEntryUpTo(out.data(), QUE_ENTRY_SIZE), 0);
    EXPECT_EQ(que.dropAtFrontWhile([](const unsigned char*, uint32_t) { return true; }), 0);
    EXPECT_EQ(que.deqEntryIf(out.data(), larger), 0);
}

// Entries of two owners (the fill byte) across the end of the ring: the
// newest of one owner go from the back without touching the older ones,
// and the oldest entry of an owner is found wherever it waits.
TEST_F(QueTest, NewestEntriesOfOneOwnerAreDroppedFromTheBackAcrossTheRingsEnd)
{
    for (int i = 0; i < QUE_SLOT_COUNT - 2; ++i)
        ASSERT_EQ(que.enqEntry(50, packet(50, 9).data()), 1);
    for (int i = 0; i < QUE_SLOT_COUNT - 2; ++i)
        ASSERT_EQ(que.deqEntry(out.data()), 1);
    // Owner 1's last three, then owner 2's four: slots 28 to 29, 0 to 4.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(que.enqEntry(60 + i, packet(60 + i, 1).data()), 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(que.enqEntry(70 + i, packet(70 + i, 2).data()), 1);
    auto ownerIs = [](unsigned char owner) {
        return [owner](const unsigned char* entry, uint32_t) { return entry[0] == owner; };
    };

    std::vector<unsigned char> first(4, 0);
    EXPECT_EQ(que.copyFirst(first.data(), 4, ownerIs(2)), 1);
    EXPECT_EQ(first, packet(4, 2));
    EXPECT_EQ(que.copyFirst(first.data(), 4, ownerIs(3)), 0);

    EXPECT_EQ(que.dropAtBackWhile(ownerIs(1)), 0); // owner 2's are the newest
    EXPECT_EQ(que.dropAtBackWhile(ownerIs(2)), 4);
    EXPECT_EQ(que.count, 3);
    ASSERT_EQ(que.enqEntry(80, packet(80, 3).data()), 1); // the ring goes on after the drop
    for (uint32_t size : {60u, 61u, 62u, 80u}) {
        ASSERT_EQ(que.deqEntry(out.data()), 1);
        EXPECT_EQ(out[size - 1], size == 80 ? 3 : 1);
        EXPECT_EQ(out[size], 0) << "entry of " << size << " bytes";
        std::fill(out.begin(), out.end(), 0);
    }
    EXPECT_EQ(que.dropAtBackWhile(ownerIs(1)), 0);
}

TEST(QueConcurrency, ProducerAndConsumerPass100000Packets)
{
    constexpr uint32_t total = 100000;
    QK_QUE que;
    std::atomic<bool> producerDone{false};
    struct Packet {
        uint32_t number;
        uint32_t length;
        unsigned char body[64];
    };
    std::thread producer([&] {
        Packet p {};
        for (uint32_t n = 0; n < total;) {
            if (que.count >= QUE_SLOT_COUNT) {
                std::this_thread::yield();
                continue;
            }
            p.number = n;
            p.length = 8 + n % 64;
            for (uint32_t i = 0; i < n % 64; ++i)
                p.body[i] = static_cast<unsigned char>(n + i);
            if (que.enqEntry(p.length, &p))
                ++n;
        }
        producerDone.store(true);
    });
    std::vector<unsigned char> out(QUE_ENTRY_SIZE);
    uint32_t received = 0, wrong = 0;
    while (received < total) {
        bool done = producerDone.load();
        if (!que.deqEntry(out.data())) {
            if (done)
                break; // nothing more can come
            std::this_thread::yield();
            continue;
        }
        Packet p;
        std::memcpy(&p, out.data(), sizeof p);
        bool intact = p.number == received && p.length == 8 + received % 64;
        for (uint32_t i = 0; intact && i < received % 64; ++i)
            intact = p.body[i] == static_cast<unsigned char>(received + i);
        if (!intact && wrong++ == 0)
            ADD_FAILURE() << "packet " << received << " arrived as " << p.number;
        ++received;
    }
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(que.count, 0);
    EXPECT_EQ(que.deqEntry(out.data()), 0);
}

} // namespace
