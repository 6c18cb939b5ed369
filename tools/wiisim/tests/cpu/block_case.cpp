/*
 * Assembles a guest program, runs it on a fresh machine and records its state after every slice,
 * so that whole runs can be compared. run_case makes the recording for one way of running, and
 * expect_same_as_stepped takes the stepped recording as the reference for the other two. A program
 * that does not assemble leaves the recording empty, which is checked before the last entry is
 * read.
 */
#include "block_case.h"

#include <gtest/gtest.h>

#include <string>

#include "assemble.h"

namespace wiisim::test {

namespace {

Outcome run_case(const BlockCase& c, RunWay way) {
    bool stepped = way == RunWay::Stepped;
    TestMachine m;
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + c.code, 0, err);
    Outcome o;
    EXPECT_FALSE(w.empty()) << err;
    if (w.empty()) return o;
    m.bus.put_words(0, w);
    m.st().pc = 0x3000;
    m.st().msr = 0x3000;
    if (stepped) m.cpu.add_breakpoint(0xfffffff0);
    else m.cpu.set_translation(way == RunWay::Translated, 1);
    if (c.external) m.cpu.set_external_interrupt(true);
    for (size_t i = 0; i < 4000; ++i) {
        // The deadline counts from where the last slice really ended, and the lengths repeat: {5,
        // 7} gives 5, 7, 5, 7. The list needs at least one entry, as its size is the modulus.
        StopReason why = m.cpu.run(m.clock.now() + c.slices[i % c.slices.size()]);
        o.why.push_back(why);
        o.now.push_back(m.clock.now());
        o.insns.push_back(m.cpu.instructions());
        o.regs.push_back(registers(m));
        if (why != StopReason::CycleLimit) break;
        // Comes after the recording, so its changes first show in the next slice's entry.
        if (c.between) c.between(m, i);
    }
    for (uint32_t a = 0x3000; a < 0x6000; a += 4) o.mem.push_back(m.bus.get32(a));
    return o;
}

}  // namespace

std::vector<uint32_t> registers(TestMachine& m) {
    CpuState& s = m.st();
    std::vector<uint32_t> v(s.gpr, s.gpr + 32);
    for (uint32_t x : {s.pc, s.msr, s.cr, s.lr, s.ctr, s.xer}) v.push_back(x);
    v.push_back(m.cpu.spr(26));
    v.push_back(m.cpu.spr(27));
    return v;
}

void expect_same_as_stepped(const BlockCase& c) {
    Outcome stepped = run_case(c, RunWay::Stepped);
    ASSERT_FALSE(stepped.why.empty());
    // Runs cut off at 4000 slices could agree without having reached the end.
    ASSERT_EQ(stepped.why.back(), StopReason::Requested) << "the program did not finish";
    for (RunWay way : {RunWay::Interpreted, RunWay::Translated}) {
        SCOPED_TRACE(way_name(way));
        Outcome blocks = run_case(c, way);
        ASSERT_EQ(blocks.why.size(), stepped.why.size());
        for (size_t i = 0; i < blocks.why.size(); ++i) {
            SCOPED_TRACE("slice " + std::to_string(i));
            EXPECT_EQ(blocks.why[i], stepped.why[i]);
            EXPECT_EQ(blocks.now[i], stepped.now[i]);
            EXPECT_EQ(blocks.insns[i], stepped.insns[i]);
            EXPECT_EQ(blocks.regs[i], stepped.regs[i]);
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_EQ(blocks.mem, stepped.mem);
        if (c.r9 >= 0) {
            EXPECT_EQ(blocks.regs.back()[9], uint32_t(c.r9));
        }
    }
}

}  // namespace wiisim::test
