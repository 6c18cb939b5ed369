// Directed floating-point tests for what the differential tests cannot
// judge: FPSCR[FR], the exception bits of invalid operations, and enabled
// exceptions with MSR[FE0/FE1].
#include <gtest/gtest.h>

#include <cstdio>

#include "assemble.h"
#include "test_machine.h"

namespace wiisim::test {
namespace {

// The result is compared as raw bits, so NaN payloads and the sign of zero count. FPSCR bits named
// in neither mask go unchecked, such as FX in tenth_rounds_up.
struct FpCase {
    const char* name;
    const char* insn;      // operates on f1, f2 into f3
    uint64_t a, b;
    uint32_t rn;
    uint64_t result;
    uint32_t fpscr_set;    // bits that must be set
    uint32_t fpscr_clear;  // bits that must be clear
};

constexpr uint32_t FX = 0x80000000, VX = 0x20000000, OX = 0x10000000, ZX = 0x04000000, XX = 0x02000000,
                   VXSNAN = 0x01000000, VXISI = 0x00800000, VXZDZ = 0x00200000, FR = 0x00040000,
                   FI = 0x00020000;
// Moves a five-bit result class into FPSCR[FPRF], mask 0x1f000: 0x04 is a positive normal number,
// 0x05 plus infinity, 0x11 a quiet NaN.
constexpr uint32_t fprf(uint32_t c) { return c << 12; }

class FpScr : public ::testing::TestWithParam<FpCase> {};

// Operands go in through RAM at 0x100000; the result and FPSCR come back in the two doublewords
// behind them. mtfsfi writes the whole last FPSCR field, so an RN of 0 or 1 also clears XE and NI.
// mffs directly follows the tested instruction, to capture its status.
TEST_P(FpScr, ResultAndStatus) {
    const FpCase& t = GetParam();
    TestMachine m;
    char body[512];
    std::snprintf(body, sizeof body, R"(
        lis 3, 0x10
        lfd 1, 0(3)
        lfd 2, 8(3)
        mtfsfi 7, %u
        %s
        mffs 4
        stfd 3, 16(3)
        stfd 4, 24(3)
        done
    )", t.rn, t.insn);
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + body, 0, err);
    ASSERT_FALSE(w.empty()) << err;
    m.bus.put_words(0, w);
    // The guest is big-endian, so the high word of each double goes to the lower address.
    m.bus.put32(0x100000, uint32_t(t.a >> 32));
    m.bus.put32(0x100004, uint32_t(t.a));
    m.bus.put32(0x100008, uint32_t(t.b >> 32));
    m.bus.put32(0x10000c, uint32_t(t.b));
    m.st().pc = 0x3000;
    // FP and ME on, so the loads do not trap; FE0 and FE1 off.
    m.st().msr = 0x3000;
    ASSERT_EQ(m.cpu.run(100000), StopReason::Requested);
    uint64_t r = uint64_t(m.bus.get32(0x100010)) << 32 | m.bus.get32(0x100014);
    // mffs leaves FPSCR in the low half of f4, the second word of the double stored at 0x100018.
    uint32_t fpscr = m.bus.get32(0x10001c);
    EXPECT_EQ(r, t.result);
    EXPECT_EQ(fpscr & t.fpscr_set, t.fpscr_set) << std::hex << fpscr;
    EXPECT_EQ(fpscr & t.fpscr_clear, 0u) << std::hex << fpscr;
}

constexpr uint64_t kOne = 0x3ff0000000000000, kTwo = 0x4000000000000000, kThree = 0x4008000000000000,
                   kTen = 0x4024000000000000, kZero = 0, kInf = 0x7ff0000000000000,
                   kMax = 0x7fefffffffffffff, kSnan = 0x7ff0000000000001, kQnan = 0x7ff8000000000000;

// FR tells whether rounding raised the magnitude: one tenth ends in 9a to nearest, with FR set,
// but in 99 toward zero, with FR clear. 1 + 2^-24 lies halfway between two singles and goes to the
// even one, 1.0. fctiw reads only f2, so a is a filler there.
INSTANTIATE_TEST_SUITE_P(
    Cases, FpScr,
    ::testing::Values(
        FpCase{"third_rounds_down", "fdiv 3, 1, 2", kOne, kThree, 0, 0x3fd5555555555555, FI | XX | FX | fprf(0x04), FR},
        FpCase{"tenth_rounds_up", "fdiv 3, 1, 2", kOne, kTen, 0, 0x3fb999999999999a, FI | FR | XX | fprf(0x04), 0},
        FpCase{"tenth_toward_zero", "fdiv 3, 1, 2", kOne, kTen, 1, 0x3fb9999999999999, FI | XX, FR},
        FpCase{"exact", "fadd 3, 1, 2", kOne, kTwo, 0, kThree, fprf(0x04), FI | FR | XX | FX},
        FpCase{"overflow", "fmul 3, 1, 2", kMax, kTwo, 0, kInf, OX | XX | FI | fprf(0x05), 0},
        FpCase{"overflow_toward_zero", "fmul 3, 1, 2", kMax, kTwo, 1, kMax, OX | XX | FI, 0},
        FpCase{"divide_by_zero", "fdiv 3, 1, 2", kOne, kZero, 0, kInf, ZX | FX | fprf(0x05), VX},
        FpCase{"zero_over_zero", "fdiv 3, 1, 2", kZero, kZero, 0, kQnan, VXZDZ | VX | FX | fprf(0x11), ZX},
        FpCase{"inf_minus_inf", "fsub 3, 1, 2", kInf, kInf, 0, kQnan, VXISI | VX, 0},
        FpCase{"signalling_nan", "fadd 3, 1, 2", kSnan, kOne, 0, 0x7ff8000000000001, VXSNAN | VX, 0},
        FpCase{"convert_rounds_to_even", "fctiw 3, 2", kOne, 0x4004000000000000 /* 2.5 */, 0,
               0x0000000000000002, FI | XX, FR},
        FpCase{"convert_rounds_up", "fctiw 3, 2", kOne, 0x400c000000000000 /* 3.5 */, 0, 0x0000000000000004,
               FI | FR | XX, 0},
        FpCase{"single_rounding", "fadds 3, 1, 2", kOne, 0x3e70000000000000 /* 2^-24 */, 0, kOne, FI | XX, FR}),
    [](const auto& info) { return std::string(info.param.name); });

// With VE, FE0 and FE1 set, 0/0 must take the program interrupt at 0x700 and leave its target
// alone. f3 is both operand and target, so a quiet NaN written there would fail the comparison
// with 0.0.
TEST(FpEnabled, InvalidOperationTrapsWithoutWriting) {
    TestMachine m;
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + R"(
        fsub 3, 3, 3            # f3 = 0
        mtfsb1 24               # VE
        li 3, 0x3900            # FP, ME, FE0, FE1
        mtmsr 3
        fdiv 3, 3, 3            # 0/0
        done
    )", 0, err);
    ASSERT_FALSE(w.empty()) << err;
    m.bus.put_words(0, w);
    m.st().pc = 0x3000;
    m.st().msr = 0x3000;
    ASSERT_EQ(m.cpu.run(100000), StopReason::Requested);
    EXPECT_EQ(m.st().gpr[20], 0x700u);
    // Address of the fdiv, the fifth instruction from 0x3000: 0x3000 + 4 * 4.
    EXPECT_EQ(m.st().gpr[21], 0x3010u);
    // The SRR1 bit that marks an enabled floating-point exception as the cause.
    EXPECT_EQ(m.st().gpr[22] & 0x00100000, 0x00100000u);
    EXPECT_EQ(m.st().fpr[3], 0.0);                      // not written
    EXPECT_EQ(m.st().fpscr & 0x40000000u, 0x40000000u); // FEX
}

}  // namespace
}  // namespace wiisim::test
