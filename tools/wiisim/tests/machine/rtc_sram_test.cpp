/*
 * Drives the RtcSram chip model one byte at a time through select, exchange and deselect, and
 * checks its counter, control, storage and SRAM registers against a virtual clock that moves only
 * when a test advances it. The later tests cover what outlives a run: persistent() and restore()
 * carry the chip's contents to a second instance, and format_rtc_state and parse_rtc_state turn
 * them into a nine-line text file and back. A damaged file must be refused with an exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/rtc_sram.h"
#include "devices/rtc_state.h"
#include "wiisim/clock.h"

namespace wiisim {
namespace {

// Members are initialised in declaration order, so clock and open must stay above rtc, which is
// built from them. The lambda reads open whenever the chip asks, which lets a test open the SRAM
// gate halfway through.
struct RtcTest : ::testing::Test {
    Clock clock;
    bool open = false;
    RtcSram rtc{clock, [this] { return open; }};

    // One register access as the clock driver makes it: command, then data.
    uint32_t read(uint32_t reg) {
        rtc.select();
        // The register number sits above a zero low byte and goes out top byte first: 0x210001
        // becomes 21 00 01 00.
        uint32_t cmd = reg << 8;
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(cmd >> (24 - 8 * i)));
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | rtc.exchange(0);
        rtc.deselect();
        return v;
    }
    void write(uint32_t reg, uint32_t value) {
        rtc.select();
        // Bit 31 marks a write, so register 0x200005 is sent as a0 00 05 00, with the four data
        // bytes following in the same selection.
        uint32_t cmd = 0x80000000 | reg << 8;
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(cmd >> (24 - 8 * i)));
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(value >> (24 - 8 * i)));
        rtc.deselect();
    }
};

TEST_F(RtcTest, CounterRunsWithVirtualTime) {
    rtc.set_counter(1000);
    EXPECT_EQ(read(RtcSram::kCounter), 1000u);
    // The five extra cycles are not a whole second, so the counter gains exactly 3.
    clock.advance_to(3 * kCoreHz + 5);
    EXPECT_EQ(read(RtcSram::kCounter), 1003u);
    write(RtcSram::kCounter, 0xffffffff);
    EXPECT_EQ(read(RtcSram::kCounter), 0xffffffffu);
    // Only kCoreHz - 5 cycles have passed since the write, yet the counter steps. Ticks fall on
    // whole seconds of the virtual clock, not one second after the last write.
    clock.advance_to(4 * kCoreHz);
    EXPECT_EQ(read(RtcSram::kCounter), 0u);  // wraps modulo 2^32
}

TEST_F(RtcTest, SramIsGatedBySrnprot) {
    // set_sram_word takes an index from the first SRAM register and works while the gate is
    // closed, unlike access over the bus.
    rtc.set_sram_word(RtcSram::kBiasRegister - RtcSram::kSramFirst, 0x12345678);
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0u);
    // Dropped because the gate is closed; the old value read after opening proves it.
    write(RtcSram::kBiasRegister, 1);
    open = true;
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0x12345678u);
    write(RtcSram::kBiasRegister, 0xfffffffe);
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0xfffffffeu);
}

TEST_F(RtcTest, CounterWritesAreTraced) {
    std::vector<std::string> lines;
    rtc.set_trace([&](const std::string& l) { lines.push_back(l); });
    write(RtcSram::kCounter, 753315200);
    write(0x21000d, 7);  // other registers are not traced
    (void)read(RtcSram::kCounter);
    // A single line also shows that reading the counter is not traced.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "rtc: counter <- 753315200");
}

TEST_F(RtcTest, ControlAndIdentity) {
    rtc.set_control0(0xa00);
    EXPECT_EQ(read(RtcSram::kControl0), 0xa00u);
    write(RtcSram::kControl0, 0);  // read-only
    EXPECT_EQ(read(RtcSram::kControl0), 0xa00u);
    write(0x21000d, 7);
    EXPECT_EQ(read(0x21000d), 7u);
    // The EXI ID read: two zero bytes out, four bytes in.
    rtc.select();
    // read() cannot be used here: it sends four command bytes, while the ID already starts with
    // the third byte of the exchange.
    rtc.exchange(0);
    rtc.exchange(0);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id = id << 8 | rtc.exchange(0);
    EXPECT_EQ(id, RtcSram::kExiId);
}

TEST_F(RtcTest, BatteryKeepsCounterControlStorageAndSram) {
    rtc.set_counter(5000);
    rtc.set_control0(0x800);
    open = true;
    write(0x200010, 0xcafef00d);
    write(0x210001, 0x42);
    clock.advance_to(7 * kCoreHz);
    RtcSram::Persistent p = rtc.persistent();
    // persistent() reports the count as of now, 5000 plus the 7 seconds elapsed, not the value
    // last set.
    EXPECT_EQ(p.counter, 5007u);
    EXPECT_EQ(p.control0, 0x800u);
    // Index 15 for register 0x200010 means the SRAM array starts at 0x200001.
    EXPECT_EQ(p.sram[15], 0xcafef00du);
    EXPECT_EQ(p.storage[2], 0x42u);  // 0x210001

    Clock later;
    RtcSram next(later, [] { return true; });
    // A value other than 5007 shows that the new chip takes its count from the restored state; its
    // own clock starts at zero.
    p.counter = 9000;
    next.restore(p);
    // The fixture's read() is tied to rtc, so the access is repeated for next. It never deselects,
    // so each select() alone must start a fresh command.
    auto read_next = [&](uint32_t reg) {
        next.select();
        uint32_t cmd = reg << 8;
        for (int i = 0; i < 4; ++i) next.exchange(uint8_t(cmd >> (24 - 8 * i)));
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | next.exchange(0);
        return v;
    };
    EXPECT_EQ(read_next(RtcSram::kCounter), 9000u);
    EXPECT_EQ(read_next(RtcSram::kControl0), 0x800u);
    EXPECT_EQ(read_next(0x200010), 0xcafef00du);
    EXPECT_EQ(read_next(0x210001), 0x42u);
}

TEST_F(RtcTest, GuestWritesOfKeptStateAreReported) {
    int changes = 0;
    rtc.set_changed([&] { ++changes; });
    write(RtcSram::kCounter, 1);
    write(0x21000d, 2);
    write(0x200005, 3);  // SRAM closed: nothing changes
    write(0x210004, 4);  // read-only
    (void)read(RtcSram::kCounter);
    // The two are the counter and 0x21000d. The write to closed SRAM, the read-only register and
    // the read do not count.
    EXPECT_EQ(changes, 2);
    open = true;
    write(0x200005, 3);
    EXPECT_EQ(changes, 3);
}

RtcFileState sample_state() {
    RtcFileState s;
    s.offset = -1010101010;
    s.chip.control0 = 0xa00;
    // Every word differs, so a swapped or shifted one shows up in the round trip. SRAM word 15
    // becomes 0xfff0000f, the text the damage test searches for, so the two must change together.
    for (size_t i = 0; i < s.chip.storage.size(); ++i) s.chip.storage[i] = uint32_t(0x100 + i);
    for (size_t i = 0; i < s.chip.sram.size(); ++i) s.chip.sram[i] = uint32_t(0xfff00000u + i);
    return s;
}

TEST(RtcStateFile, RoundTrip) {
    RtcFileState s = sample_state();
    std::string text = format_rtc_state(s);
    // 37 characters cover the 18 of the header, its newline and the 18 of the offset line, which
    // also shows that the minus sign is kept.
    EXPECT_EQ(text.substr(0, 37), "wiisim-rtc-state 1\noffset -1010101010");
    RtcFileState back = parse_rtc_state(text);
    EXPECT_EQ(back.offset, s.offset);
    EXPECT_EQ(back.chip.control0, s.chip.control0);
    EXPECT_EQ(back.chip.storage, s.chip.storage);
    EXPECT_EQ(back.chip.sram, s.chip.sram);
}

TEST(RtcStateFile, DamageIsRefusedWithTheLine) {
    std::string good = format_rtc_state(sample_state());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        // If the text is not found, find returns npos and replace throws, so a changed format
        // fails the test instead of passing undamaged text on.
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each case damages the good file in one place. For instance, 0x100000000 is one more than 32
    // bits hold, and removing 0xfff0000f leaves 15 SRAM words instead of 16. Cutting at "sram"
    // leaves 7 lines: the header, offset, control0 and four reg lines.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "it has 0 complete lines, not 9"},
        {good.substr(0, good.size() - 1), "it has 9 complete lines, not 9"},  // the last line cut short
        {good.substr(0, good.find("sram")), "it has 7 complete lines, not 9"},
        {replaced("wiisim-rtc-state 1", "wiisim-rtc-state 2"), "line 1: not \"wiisim-rtc-state 1\""},
        {replaced("-1010101010", "-10x"), "line 2: not \"offset SECONDS\""},
        {replaced("control0 0x00000a00", "control0 0x100000000"), "line 3: not \"control0 VALUE\""},
        {replaced("reg 0x00210000", "reg 0x00210004"), "line 5: not \"reg 0x00210000 VALUE\""},
        {replaced(" 0xfff0000f", ""), "line 8: not \"sram\" and 16 words"},
        {replaced("0xfff0000f", "0xfff0000g"), "line 8: SRAM word 15 is not a 32-bit value"},
        {replaced("end", "END"), "line 9: not \"end\""},
    };
    for (const Case& c : cases) {
        try {
            parse_rtc_state(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            // Compares the whole message, so the line number and the wording are both fixed.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace wiisim
