// Paired singles, from the processor manual's definitions (the reference
// emulator has none): quantized loads and stores with GQR types and scales,
// the slot rules of the arithmetic, merges, selects and compares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "assemble.h"
#include "test_machine.h"

namespace wiisim::test {
namespace {

uint32_t ps_a(unsigned xo, unsigned d, unsigned a, unsigned b, unsigned c = 0) {
    return 4u << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}
// The 10-bit extended opcode also covers the bits that hold c in the A form, so there is no third
// source here: 528 << 1 is 0x420, and 0x400 lies in that field.
uint32_t ps_x(unsigned xo, unsigned d, unsigned a, unsigned b) { return 4u << 26 | d << 21 | a << 16 | b << 11 | xo << 1; }
// The offset is a signed 12-bit byte count. The mask keeps a negative one out of the w and q bits:
// -8 becomes 0xff8.
uint32_t psq(unsigned op, unsigned f, unsigned ra, int off, unsigned w, unsigned q) {
    return op << 26 | f << 21 | ra << 16 | w << 15 | q << 12 | (uint32_t(off) & 0xfff);
}
uint32_t psq_l(unsigned f, unsigned ra, int off, unsigned w, unsigned q) { return psq(56, f, ra, off, w, q); }
uint32_t psq_st(unsigned f, unsigned ra, int off, unsigned w, unsigned q) { return psq(60, f, ra, off, w, q); }

std::string longs(const std::vector<uint32_t>& w) {
    std::string s;
    char b[32];
    for (uint32_t x : w) {
        std::snprintf(b, sizeof b, " .long 0x%08x\n", x);
        s += b;
    }
    return s;
}

// Must agree with r3 and r5 as run_body loads them: lis 3, 0x10 gives 0x100000, and r5 adds 0x100.
constexpr uint32_t kIn = 0x100000, kOut = 0x100100;

class Paired : public ::testing::Test {
protected:
    TestMachine m;

    // Runs `body` with HID2 enabling paired singles, r3 = input area,
    // r5 = output area, GQR1 = `gqr1`.
    void run_body(const std::vector<uint32_t>& body, uint32_t gqr1 = 0, uint32_t hid2 = 0xa0000000) {
        // Only the upper half of hid2 reaches the register, since lis clears the low 16 bits. SPR
        // 912 is GQR0; zero there means float with scale 0, so accesses with q = 0 move plain
        // floats.
        std::string src = std::string(kVectorPrelude) + R"(
            lis 3, 0x10
            lis 5, 0x10
            ori 5, 5, 0x100
            lis 6, )" + std::to_string(hid2 >> 16) + R"(
            mtspr 920, 6
            lis 6, )" + std::to_string(gqr1 >> 16) + R"(
            ori 6, 6, )" + std::to_string(gqr1 & 0xffff) + R"(
            mtspr 913, 6
            li 6, 0
            mtspr 912, 6
        )" + longs(body) + " done\n";
        std::string err;
        auto w = assemble(src, 0, err);
        ASSERT_FALSE(w.empty()) << err;
        m.bus.put_words(0, w);
        // A test may call run_body twice, and the second program then lies over code that has
        // already run.
        m.cpu.invalidate_code(0, uint32_t(w.size() * 4));
        m.st().pc = 0x3000;
        // FP (0x2000) and ME (0x1000) are on and translation is off. With FP clear, the first
        // floating-point instruction would raise an exception.
        m.st().msr = 0x3000;
        ASSERT_EQ(m.cpu.run(m.clock.now() + 100000), StopReason::Requested);
    }
    void put_floats(uint32_t at, std::initializer_list<float> v) {
        for (float f : v) {
            uint32_t b;
            std::memcpy(&b, &f, 4);
            m.bus.put32(at, b);
            at += 4;
        }
    }
    float out(unsigned k) {
        uint32_t b = m.bus.get32(kOut + k * 4);
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }
    uint32_t r(int n) { return m.st().gpr[n]; }
};

struct QuantCase {
    const char* name;
    // The scale is a signed 6-bit power of two: a load multiplies by 2^-scale, a store by 2^scale.
    // So 0x3e is -2, and the s16 element 3 loads as 12.
    uint32_t type, scale;          // GQR load/store type and scale fields
    std::vector<uint8_t> mem;      // two elements
    float ps0, ps1;                // dequantized values
};

class Quantized : public Paired, public ::testing::WithParamInterface<QuantCase> {};

TEST_P(Quantized, LoadThenStoreRoundTrips) {
    const QuantCase& t = GetParam();
    // The load fields fill the upper half and the store fields the lower. With both alike the
    // store undoes the load; s8 with scale 1 gives 0x01060106.
    uint32_t gqr = t.scale << 24 | t.type << 16 | t.scale << 8 | t.type;
    uint8_t* p = m.bus.ram_pointer(kIn, 16);
    std::copy(t.mem.begin(), t.mem.end(), p);
    // The last store goes through GQR0 as floats, 8 bytes on and so clear of the widest pair. It
    // shows the loaded values themselves, which a round trip alone would not.
    run_body({psq_l(1, 3, 0, 0, 1), psq_st(1, 5, 0, 0, 1), psq_st(1, 5, 8, 0, 0)}, gqr);
    EXPECT_EQ(m.st().fpr[1], t.ps0);
    EXPECT_EQ(m.st().ps1[1], t.ps1);
    uint8_t* o = m.bus.ram_pointer(kOut, 16);
    EXPECT_TRUE(std::equal(t.mem.begin(), t.mem.end(), o));
    EXPECT_EQ(out(2), t.ps0);
    EXPECT_EQ(out(3), t.ps1);
}

INSTANTIATE_TEST_SUITE_P(
    Types, Quantized,
    ::testing::Values(QuantCase{"u8", 4, 0, {0x10, 0xff}, 16.0f, 255.0f},
                      QuantCase{"s8_scale1", 6, 1, {0xfe, 0x05}, -1.0f, 2.5f},
                      QuantCase{"u16_scale4", 5, 4, {0x01, 0x00, 0x00, 0x08}, 16.0f, 0.5f},
                      QuantCase{"s16_scale_minus2", 7, 0x3e, {0xff, 0xff, 0x00, 0x03}, -4.0f, 12.0f},
                      QuantCase{"float", 0, 0, {0x3f, 0xc0, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00}, 1.5f, -2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Paired, StoresSaturateAndTruncate) {
    put_floats(kIn, {300.0f, -5.0f, 200.0f, 1.75f});
    // GQR1: store u8, scale 0.
    run_body({psq_l(1, 3, 0, 0, 0), psq_st(1, 5, 0, 0, 1)}, 0x00000004);
    uint8_t* o = m.bus.ram_pointer(kOut, 4);
    // 300 and -5 lie outside 0 to 255, and each goes to the nearer end instead of wrapping.
    EXPECT_EQ(o[0], 255);
    EXPECT_EQ(o[1], 0);
    // s16 with scale 2: 1.75 * 4 = 7; 200 * 4 = 800.
    run_body({psq_l(2, 3, 8, 0, 0), psq_st(2, 5, 0, 0, 1)}, 0x00000207);
    uint8_t* q = m.bus.ram_pointer(kOut, 4);
    EXPECT_EQ((q[0] << 8) | q[1], 800);
    EXPECT_EQ((q[2] << 8) | q[3], 7);
}

TEST_F(Paired, SingleElementLoadSetsOne) {
    put_floats(kIn, {3.0f, 9.0f});
    run_body({psq_l(1, 3, 0, 1, 0), psq_st(1, 5, 0, 1, 0)});
    EXPECT_EQ(m.st().fpr[1], 3.0);
    // With W=1 the load takes one element and sets slot 1 to the constant 1, whatever follows in
    // memory (here 9).
    EXPECT_EQ(m.st().ps1[1], 1.0);
    EXPECT_EQ(out(0), 3.0f);
    EXPECT_EQ(out(1), 0.0f);   // W=1 stores one element
}

struct ArithCase {
    const char* name;
    uint32_t insn;     // result in f4 from f1 = (1.5, -2), f2 = (4, 0.25), f3 = (2, 3)
    float ps0, ps1;
};

class PairedArith : public Paired, public ::testing::WithParamInterface<ArithCase> {};

TEST_P(PairedArith, SlotRules) {
    put_floats(kIn, {1.5f, -2.0f, 4.0f, 0.25f, 2.0f, 3.0f});
    run_body({psq_l(1, 3, 0, 0, 0), psq_l(2, 3, 8, 0, 0), psq_l(3, 3, 16, 0, 0), GetParam().insn,
              psq_st(4, 5, 0, 0, 0)});
    EXPECT_EQ(out(0), GetParam().ps0);
    EXPECT_EQ(out(1), GetParam().ps1);
}

// The multiplier is c, so madd is a * c + b: 1.5 * 2 + 4 = 7. sum0 puts a0 + b1 = 1.75 in slot 0
// and copies c1 to slot 1; sum1 swaps these roles. sel takes c where a >= 0 and b otherwise,
// giving 4 from f2 and 3 from f3.
INSTANTIATE_TEST_SUITE_P(
    Ops, PairedArith,
    ::testing::Values(ArithCase{"add", ps_a(21, 4, 1, 2), 5.5f, -1.75f},
                      ArithCase{"sub", ps_a(20, 4, 1, 2), -2.5f, -2.25f},
                      ArithCase{"mul", ps_a(25, 4, 1, 0, 3), 3.0f, -6.0f},
                      ArithCase{"div", ps_a(18, 4, 1, 2), 0.375f, -8.0f},
                      ArithCase{"madd", ps_a(29, 4, 1, 2, 3), 7.0f, -5.75f},
                      ArithCase{"msub", ps_a(28, 4, 1, 2, 3), -1.0f, -6.25f},
                      ArithCase{"nmadd", ps_a(31, 4, 1, 2, 3), -7.0f, 5.75f},
                      ArithCase{"nmsub", ps_a(30, 4, 1, 2, 3), 1.0f, 6.25f},
                      ArithCase{"sum0", ps_a(10, 4, 1, 2, 3), 1.75f, 3.0f},
                      ArithCase{"sum1", ps_a(11, 4, 1, 2, 3), 2.0f, 1.75f},
                      ArithCase{"muls0", ps_a(12, 4, 1, 0, 3), 3.0f, -4.0f},
                      ArithCase{"muls1", ps_a(13, 4, 1, 0, 3), 4.5f, -6.0f},
                      ArithCase{"madds0", ps_a(14, 4, 1, 2, 3), 7.0f, -3.75f},
                      ArithCase{"madds1", ps_a(15, 4, 1, 2, 3), 8.5f, -5.75f},
                      ArithCase{"sel", ps_a(23, 4, 1, 3, 2), 4.0f, 3.0f},
                      ArithCase{"merge00", ps_x(528, 4, 1, 2), 1.5f, 4.0f},
                      ArithCase{"merge01", ps_x(560, 4, 1, 2), 1.5f, 0.25f},
                      ArithCase{"merge10", ps_x(592, 4, 1, 2), -2.0f, 4.0f},
                      ArithCase{"merge11", ps_x(624, 4, 1, 2), -2.0f, 0.25f},
                      ArithCase{"neg", ps_x(40, 4, 0, 1), -1.5f, 2.0f},
                      ArithCase{"abs", ps_x(264, 4, 0, 1), 1.5f, 2.0f},
                      ArithCase{"nabs", ps_x(136, 4, 0, 1), -1.5f, -2.0f},
                      ArithCase{"mr", ps_x(72, 4, 0, 2), 4.0f, 0.25f},
                      ArithCase{"res", ps_a(24, 4, 0, 2), 0.25f, 4.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Paired, CompareEachSlot) {
    put_floats(kIn, {1.5f, -2.0f, 1.5f, -3.0f});
    // The condition field number takes the top three bits of the d field, hence the shift by 2.
    // mfcr overwrites r3, the input pointer, so it must follow the loads.
    run_body({psq_l(1, 3, 0, 0, 0), psq_l(2, 3, 8, 0, 0), ps_x(0, 1 << 2, 1, 2), ps_x(64, 2 << 2, 1, 2),
              0x7c600026 /* mfcr r3 */});
    EXPECT_EQ((r(3) >> 24) & 0xf, 2u);   // cr1: slot 0 equal
    EXPECT_EQ((r(3) >> 20) & 0xf, 4u);   // cr2: slot 1 greater
}

TEST_F(Paired, ScalarSinglesFillBothSlots) {
    // Only 2.5 is loaded. Had lfs taken the pair, slot 1 of the sum could be 1 instead of 5.
    put_floats(kIn, {2.5f, 0.5f});
    // lfs f1; fadds f4, f1, f1: both slots get the result.
    run_body({0xc0230000, 0xec81082a, psq_st(4, 5, 0, 0, 0)});
    EXPECT_EQ(out(0), 5.0f);
    EXPECT_EQ(out(1), 5.0f);
}

TEST_F(Paired, DisabledInHid2IsIllegal) {
    run_body({ps_a(21, 4, 1, 2)}, 0, 0);
    EXPECT_EQ(r(20), 0x700u);
    // This SRR1 bit marks an illegal instruction, as opposed to a privileged one or a trap.
    EXPECT_EQ(r(22) & 0x00080000, 0x00080000u);
}

}  // namespace
}  // namespace wiisim::test
