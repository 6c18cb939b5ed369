/*
 * Exercises the request and response rings shared by a guest and the IpcMini firmware model. The
 * fixture finds the rings through the header in memory, send queues a request and rings the
 * doorbell, and receive takes the next answer. The fixture's tail and head must mirror the halves
 * of register 0x00, so both helpers write them back after each step.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "devices/ipc_mini.h"
#include "fake_services.h"

namespace wiisim {
namespace {

// Drives the mailbox the way the kernel's mini driver does.
struct IpcTest : ::testing::Test {
    FakeServices machine;
    IpcMini ipc{machine};
    uint32_t header = 0, requests = 0, responses = 0, count = 0;
    uint32_t tail = 0, head = 0;

    void SetUp() override {
        ipc.boot();
        header = machine.word(IpcMini::kHeaderPointer);
        requests = machine.word(header + 8);
        count = machine.word(header + 12);
        responses = machine.word(header + 16);
        // Register 0x00 holds the guest's own positions: request tail in the low half, response
        // head in the high half. Register 0x08 holds the firmware's counterparts.
        uint32_t local = ipc.read32(0x00);
        tail = local & 0xffff;
        head = local >> 16;
    }
    bool send(uint32_t code, uint32_t tag, uint32_t arg = 0, uint32_t arg1 = 0) {
        uint32_t firmware = ipc.read32(0x08);
        // One slot stays free so that a full ring differs from an empty one. The mask wraps the
        // index and relies on count being a power of two.
        if ((firmware >> 16) == ((tail + 1) & (count - 1))) return false;  // full
        uint32_t e = requests + tail * 32;
        machine.set_word(e, code);
        machine.set_word(e + 4, tag);
        machine.set_word(e + 8, arg);
        machine.set_word(e + 12, arg1);
        tail = (tail + 1) & (count - 1);
        ipc.write32(0x00, (ipc.read32(0x00) & 0xffff0000) | tail, ~0u);
        ipc.write32(0x04, 1, ~0u);
        return true;
    }
    bool receive(uint32_t out[8]) {
        if ((ipc.read32(0x08) & 0xffff) == head) return false;
        for (int i = 0; i < 8; ++i) out[i] = machine.word(responses + head * 32 + 4 * i);
        head = (head + 1) & (count - 1);
        ipc.write32(0x00, (head << 16) | (ipc.read32(0x00) & 0xffff), ~0u);
        return true;
    }
};

TEST_F(IpcTest, HeaderSitsAtTheTopOfMem2) {
    uint8_t* h = machine.dma_pointer(header, 24);
    EXPECT_EQ(std::memcmp(h, "IPC", 3), 0);
    EXPECT_EQ(h[3], 1);
    uint32_t boundary = machine.word(header + 4);
    EXPECT_GE(header, boundary);
    EXPECT_LT(boundary, 0x14000000u);
    EXPECT_GE(requests, boundary);
    EXPECT_GE(responses, boundary);
    EXPECT_EQ(count & (count - 1), 0u);
    EXPECT_EQ(tail, 0u);
    EXPECT_EQ(head, 0u);
}

TEST_F(IpcTest, UnknownRequestsAreRefusedWithTheirArgumentsEchoed) {
    ASSERT_TRUE(send(0x00abcdef, 7, 0x1234, 0x5678));
    uint32_t r[8];
    ASSERT_TRUE(receive(r));
    EXPECT_EQ(r[0], 0x00abcdefu);
    EXPECT_EQ(r[1], 7u);
    // The refusal code takes word 2, so arguments sent in words 2 and 3 come back in words 3 and
    // 4.
    EXPECT_EQ(r[2], 0xffffffffu);
    EXPECT_EQ(r[3], 0x1234u);
    EXPECT_EQ(r[4], 0x5678u);
    EXPECT_EQ(r[7], 0u);
}

TEST_F(IpcTest, SelfTestCallsAreAnswered) {
    struct { uint32_t code, tag, arg0; } cases[] = {
        {IpcMini::kFastPing, 1, 0},
        {IpcMini::kSlowPing, 2, 0},
        {IpcMini::kGetVersion, 3, IpcMini::kVersion},
        {0x00abcdef, 4, 0xffffffff},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(send(c.code, c.tag));
        uint32_t r[8];
        ASSERT_TRUE(receive(r));
        EXPECT_EQ(r[0], c.code);
        EXPECT_EQ(r[1], c.tag);
        EXPECT_EQ(r[2], c.arg0);
        EXPECT_FALSE(receive(r));
    }
}

TEST_F(IpcTest, FullResponseRingHoldsRequestsBack) {
    // Nobody reads responses: 15 fit, the rest wait in the request ring.
    for (uint32_t i = 0; i < 15; ++i) ASSERT_TRUE(send(IpcMini::kFastPing, i));
    for (uint32_t i = 15; i < 30; ++i) ASSERT_TRUE(send(IpcMini::kFastPing, i));
    EXPECT_FALSE(send(IpcMini::kFastPing, 99));  // request ring full too
    uint32_t r[8];
    // Each receive moves the response head and frees a slot, which lets a held request be answered
    // without another doorbell. All 30 therefore arrive in the order sent.
    for (uint32_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(receive(r)) << i;
        EXPECT_EQ(r[1], i);
    }
    EXPECT_FALSE(receive(r));
    EXPECT_EQ(ipc.requests_served(), 30u);
}

}  // namespace
}  // namespace wiisim
