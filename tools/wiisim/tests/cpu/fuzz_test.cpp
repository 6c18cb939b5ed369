// Robustness: random code and data, random translation set-up and random
// machine state must never crash the model or make it touch host memory
// out of bounds (this test is built with the address and undefined-
// behaviour sanitizers), and time must keep advancing.
#include <gtest/gtest.h>

#include <random>

#include "test_machine.h"

namespace wiisim::test {
namespace {

unsigned fuzz_rounds() {
    unsigned rounds = 150;
    if (const char* n = std::getenv("WIISIM_FUZZ_ROUNDS")) rounds = unsigned(std::atoi(n));
    return rounds;
}

// One round's random memory, translation set-up and machine state.
void random_round(TestMachine& m, std::mt19937& rng) {
        m.cpu.reset();
        m.cpu.set_external_interrupt(false);
        uint8_t* mem1 = m.bus.ram_pointer(0, 0x20000);
        for (uint32_t i = 0; i < 0x20000; ++i) mem1[i] = uint8_t(rng());
        // Bias some words towards valid instructions of every class.
        for (uint32_t i = 0; i < 0x20000; i += 4 * (1 + rng() % 3)) {
            static const uint32_t primaries[] = {31, 31, 31, 63, 59, 4, 19, 14, 32, 36, 16, 18, 46, 47, 56, 60};
            uint32_t w = (primaries[rng() % 16] << 26) | (rng() & 0x03ffffff);
            m.bus.put32(i, w);
        }
        CpuState& st = m.st();
        for (auto& r : st.gpr) r = (rng() & 1) ? rng() : rng() & 0x1ffff;
        for (auto& s : st.sr) s = rng();
        st.pc = (rng() & 0x1fffc);
        st.msr = rng() & 0x0005ff77 & ~0x40000u;   // not waiting from the start
        if (rng() % 8) st.msr = (st.msr | 0x1000) & ~0x40u;   // mostly ME on, vectors in RAM
        st.cr = rng();
        st.xer = rng();
        m.cpu.set_spr(25, rng() & 0x00ff01ff);                 // SDR1
        m.cpu.set_spr(1011, rng());                            // HID4
        m.cpu.set_spr(920, rng() & 0xe0000000);                // HID2
        for (unsigned k = 0; k < 8; ++k) m.cpu.set_spr(912 + k, rng());
        for (unsigned spr = 528; spr < 544; ++spr) m.cpu.set_spr(spr, rng());
        for (unsigned spr = 560; spr < 576; ++spr) m.cpu.set_spr(spr, rng());
        m.cpu.set_spr(22, rng() & 0xfff);                      // DEC
        if (rng() % 4 == 0) m.cpu.set_external_interrupt(true);
}

TEST(Fuzz, RandomCodeAndState) {
    std::mt19937 rng(20261221);
    unsigned rounds = fuzz_rounds();
    TestMachine m;
    uint64_t executed = 0, checkstops = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        // Every other round translates each block at its first entry.
        m.cpu.set_translation(round & 1, 1);
        random_round(m, rng);
        uint64_t start = m.clock.now(), limit = start + 20000;
        StopReason why = m.cpu.run(limit);
        if (why == StopReason::CycleLimit) EXPECT_EQ(m.clock.now(), limit);
        else EXPECT_TRUE(why == StopReason::Checkstop || why == StopReason::Requested || why == StopReason::Stuck);
        EXPECT_LE(m.cpu.instructions(), 20000u);
        executed += m.cpu.instructions();
        checkstops += why == StopReason::Checkstop;
    }
    // Most rounds must get somewhere before a checkstop ends them.
    RecordProperty("instructions", std::to_string(executed));
    EXPECT_GT(executed, rounds * 2000ull) << checkstops << " checkstops";
}

// Translated code against the interpreter on the same random rounds: the
// same state, memory, time and counts after each, and after each of the
// slices a round is cut into.
TEST(Fuzz, TranslationMatchesInterpreter) {
    unsigned rounds = fuzz_rounds() / 3;
    auto outcome = [](TestMachine& m) {
        CpuState& s = m.st();
        std::vector<uint64_t> v(s.gpr, s.gpr + 32);
        for (uint32_t x : {s.pc, s.msr, s.cr, s.lr, s.ctr, s.xer}) v.push_back(x);
        for (unsigned spr : {18u, 19u, 26u, 27u}) v.push_back(m.cpu.spr(spr));
        v.push_back(m.clock.now());
        v.push_back(m.cpu.instructions());
        v.push_back(m.cpu.attempts());
        uint64_t h = 1469598103934665603ull;
        const uint8_t* p = m.bus.ram_pointer(0, 0x20000);
        for (uint32_t i = 0; i < 0x20000; ++i) h = (h ^ p[i]) * 1099511628211ull;
        v.push_back(h);
        return v;
    };
    TestMachine a, b;
    a.cpu.set_translation(false);
    b.cpu.set_translation(true, 1);
    std::mt19937 ra(7), rb(7);
    for (unsigned round = 0; round < rounds; ++round) {
        random_round(a, ra);
        random_round(b, rb);
        for (uint64_t slice : {5000u, 777u, 20000u}) {
            StopReason wa = a.cpu.run(a.clock.now() + slice), wb = b.cpu.run(b.clock.now() + slice);
            ASSERT_EQ(wa, wb) << "round " << round;
            ASSERT_EQ(outcome(a), outcome(b)) << "round " << round;
            if (wa != StopReason::CycleLimit) break;
        }
    }
}

}  // namespace
}  // namespace wiisim::test
