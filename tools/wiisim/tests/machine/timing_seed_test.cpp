/*
 * Checks that TimingSeed turns a seed into repeatable delays, and that devices apply those delays.
 * The first tests draw from TimingSeed directly: seed zero changes nothing, and other seeds
 * stretch a time to at most double. The later ones put a TimingSeed behind the fake services and
 * build a second one from the same seed to predict each draw. The prediction holds only while test
 * and device draw the same kind equally often and in the same order.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "devices/exi.h"
#include "devices/usb_gecko.h"
#include "fake_services.h"
#include "machine/timing_seed.h"

namespace wiisim {
namespace {

constexpr Latency kKinds[] = {Latency::SdCommand, Latency::SdData, Latency::UsbAsync, Latency::UsbList,
                              Latency::Exi,       Latency::Disc,   Latency::GeckoReceive};

// Builds a new TimingSeed on every call, so equal arguments replay the same sequence from its
// start.
std::vector<uint64_t> stretches(uint64_t seed, Latency kind, uint64_t nominal, int n) {
    TimingSeed t(seed);
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(t.stretch(kind, nominal));
    return out;
}

TEST(TimingSeed, SeedZeroMovesNothing) {
    TimingSeed t(0);
    EXPECT_EQ(t.timebase_phase(), 0u);
    for (Latency k : kKinds) {
        for (uint64_t nominal : {0ull, 1ull, 1458ull, 14580000ull}) EXPECT_EQ(t.stretch(k, nominal), nominal);
        for (int i = 0; i < 100; ++i) {
            EXPECT_FALSE(t.defer(k));
            EXPECT_EQ(t.unseen_polls(k), 0u);
        }
    }
}

TEST(TimingSeed, EachSeedRepeatsItsTimingsWithinTheirBounds) {
    for (uint64_t seed : {1ull, 2ull, 3ull, 0xfeedull}) {
        for (Latency k : kKinds) {
            std::vector<uint64_t> a = stretches(seed, k, 8000, 200);
            EXPECT_EQ(a, stretches(seed, k, 8000, 200));
            // An unchanged 8000 would also pass both bounds, so at least one of the 200 values has
            // to differ.
            bool moved = false;
            for (uint64_t v : a) {
                EXPECT_GE(v, 8000u);  // never faster than the device's usual time
                EXPECT_LE(v, 16000u);
                moved |= v != 8000;
            }
            EXPECT_TRUE(moved) << "seed " << seed;
            EXPECT_NE(a, stretches(seed + 1, k, 8000, 200));
        }
        // A new object, so the draws below start from the seed's beginning whatever was drawn
        // above.
        TimingSeed t(seed);
        EXPECT_LT(t.timebase_phase(), 12u);
        int deferred = 0;
        unsigned most_unseen = 0;
        for (int i = 0; i < 800; ++i) {
            // A bool adds 0 or 1, so 800 calls at one in eight give about 100, midway between the
            // limits. The draws repeat for a given seed, so the result does not vary from run to
            // run.
            deferred += t.defer(Latency::UsbAsync);
            most_unseen = std::max(most_unseen, t.unseen_polls(Latency::GeckoReceive));
        }
        EXPECT_GT(deferred, 50);   // about one in eight
        EXPECT_LT(deferred, 150);
        // The count tops out at 3, and 800 draws are enough to reach it.
        EXPECT_EQ(most_unseen, 3u);
    }
}

// One device asking more often does not move another's timings.
TEST(TimingSeed, KindsHaveStreamsOfTheirOwn) {
    TimingSeed a(7), b(7);
    for (int i = 0; i < 50; ++i) {
        // Only b makes these extra draws. If kinds shared one stream, the SdCommand values of a
        // and b would drift apart from the first round.
        b.stretch(Latency::SdData, 100);
        b.defer(Latency::UsbAsync);
        EXPECT_EQ(a.stretch(Latency::SdCommand, 1000), b.stretch(Latency::SdCommand, 1000));
    }
}

// Sends the timing questions a device asks of its services to one TimingSeed, so the device's own
// calls advance the streams.
struct SeededServices : FakeServices {
    TimingSeed seed;
    explicit SeededServices(uint64_t s) : seed(s) {}
    uint64_t latency(Latency k, uint64_t nominal) override { return seed.stretch(k, nominal); }
    bool defer(Latency k) override { return seed.defer(k); }
    unsigned unseen_polls(Latency k) override { return seed.unseen_polls(k); }
};

struct Echo : ExiPeripheral {
    // Returns the complement, so received bytes differ from sent ones: 0x12 comes back as 0xed.
    uint8_t exchange(uint8_t out) override { return uint8_t(out ^ 0xff); }
};

// An immediate 4-byte write-read at 32 MHz: 1 us on the bus.
TEST(TimingSeed, ExiTransferEndsAtItsSeededTime) {
    constexpr uint64_t kBusTime = 4 * 8 * kCoreHz / 32000000;
    for (uint64_t s : {0ull, 1ull, 2ull, 3ull, 4ull}) {
        SeededServices m(s);
        Exi exi(m, [] { return true; });
        Echo echo;
        exi.attach(2, 0, &echo);
        // Predicts the device's first Exi draw with a separate TimingSeed, leaving the stream in m
        // untouched. Only the part beyond the nominal bus time counts as delay.
        uint64_t late = TimingSeed(s).stretch(Latency::Exi, kBusTime) - kBusTime;
        exi.write32(2 * 0x14 + 0x00, (1u << 7) | (5u << 4) | 0x4, ~0u);  // cs 0, 32 MHz, TC interrupt on
        // The data has to be in place before the next write, which sets the start bit and moves
        // the bytes.
        exi.write32(2 * 0x14 + 0x10, 0x12345678, ~0u);
        exi.write32(2 * 0x14 + 0x0c, 0x39, ~0u);                          // 4 bytes, read and write, start
        EXPECT_EQ(exi.read32(2 * 0x14 + 0x10), 0xedcba987u);              // the bytes moved at once
        // With no extra delay the transfer has already ended here, so there is no busy state to
        // look at.
        if (late) {
            EXPECT_EQ(exi.read32(2 * 0x14 + 0x0c) & 1, 1u) << "seed " << s;
            EXPECT_EQ(exi.read32(2 * 0x14) & 0x8, 0u);
            // One cycle before the due time the start bit must still read 1; at late itself it
            // must drop.
            m.clk.advance_to(late - 1);
            m.clk.run_due();
            EXPECT_EQ(exi.read32(2 * 0x14 + 0x0c) & 1, 1u);
            m.clk.advance_to(late);
            m.clk.run_due();
        }
        EXPECT_EQ(exi.read32(2 * 0x14 + 0x0c) & 1, 0u) << "seed " << s;
        EXPECT_EQ(exi.read32(2 * 0x14) & 0x8, 0x8u);
        EXPECT_EQ(exi.irq().level(), true);
        if (s == 0) {
            EXPECT_EQ(late, 0u);
        }
    }
    // Clearing the start bit stops a transfer under way: no end comes.
    for (uint64_t s = 1;; ++s) {
        // A transfer without extra delay would end before it could be stopped, so look for the
        // first seed that gives one.
        if (TimingSeed(s).stretch(Latency::Exi, kBusTime) == kBusTime) continue;
        SeededServices m(s);
        Exi exi(m, [] { return true; });
        Echo echo;
        exi.attach(2, 0, &echo);
        exi.write32(2 * 0x14, (1u << 7) | (5u << 4), ~0u);
        exi.write32(2 * 0x14 + 0x0c, 0x39, ~0u);
        exi.write32(2 * 0x14 + 0x0c, 0, ~0u);
        // A stretch at most doubles the time, so a stale end event would be due by now and would
        // set the 0x8 flag.
        m.clk.advance_to(2 * kBusTime);
        m.clk.run_due();
        EXPECT_EQ(exi.read32(2 * 0x14) & 0x8, 0u);
        EXPECT_EQ(exi.read32(2 * 0x14 + 0x0c), 0u);
        break;
    }
}

struct OneByteHost : GeckoHost {
    std::deque<uint8_t> in;
    void put(uint8_t) override {}
    // Leaves the byte queued, so it can be seen on several polls; -1 means nothing is waiting. pop
    // needs a non-empty queue.
    int peek() override { return in.empty() ? -1 : in.front(); }
    void pop() override { in.pop_front(); }
};

// Each waiting byte is reported after its seeded number of polls.
TEST(TimingSeed, GeckoReportsAWaitingByteAfterItsUnseenPolls) {
    for (uint64_t s : {0ull, 1ull, 2ull}) {
        SeededServices m(s);
        TimingSeed expect(s);
        OneByteHost host;
        host.in = {'a', 'b', 'c', 'd'};
        UsbGecko gecko(host, [&m] { return m.unseen_polls(Latency::GeckoReceive); });
        auto command = [&](uint16_t c) {
            gecko.select();
            // The high byte goes out in a statement of its own, because the two operands of | may
            // be evaluated in either order.
            uint16_t r = uint16_t(gecko.exchange(uint8_t(c >> 8)) << 8);
            return uint16_t(r | gecko.exchange(uint8_t(c)));
        };
        for (char want : {'a', 'b', 'c', 'd'}) {
            // One draw covers one waiting byte, not one poll, which keeps expect in step with the
            // draws made through m.
            unsigned unseen = expect.unseen_polls(Latency::GeckoReceive);
            for (unsigned i = 0; i < unseen; ++i) EXPECT_EQ(command(0xd000), 0u) << "seed " << s;
            EXPECT_EQ(command(0xd000), 0x0400u);
            // This read takes the byte from the host queue, so the next round starts on the next
            // one: 'a' reads as 0x0861.
            EXPECT_EQ(command(0xa000), 0x0800u | uint8_t(want));
        }
        EXPECT_EQ(command(0xd000), 0u);
    }
}

}  // namespace
}  // namespace wiisim
