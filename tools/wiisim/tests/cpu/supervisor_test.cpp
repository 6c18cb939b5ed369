// Directed supervisor-level tests: exception entry state, translation,
// timers, power saving and the machine-check path.
#include <gtest/gtest.h>

#include "assemble.h"
#include "test_machine.h"

namespace wiisim::test {
namespace {

// Runs small supervisor programs and checks the state that exceptions, translation, timers and
// cache operations leave. load() assembles a body behind the common vector code and points the
// processor at 0x3000; run() then goes on until the program or a vector asks for a stop, or the
// cycles run out. After an exception the tests read the vector in r20, SRR0 in r21, SRR1 in r22,
// DAR in r23 and DSISR in r24. Page tables and data are written straight to the bus. A test that
// replaces code which has already run must also call invalidate_code.
class Supervisor : public ::testing::Test {
protected:
    TestMachine m;

    // The default MSR has FP (0x2000) and ME (0x1000) on, with translation and external interrupts
    // off. General registers and special registers keep their values, so a second load() in one
    // test starts with what the first left.
    void load(const std::string& body, uint32_t msr = 0x3000) {
        std::string err;
        auto w = assemble(std::string(kVectorPrelude) + body, 0, err);
        ASSERT_FALSE(w.empty()) << err;
        m.bus.put_words(0, w);
        m.st().pc = 0x3000;
        m.st().msr = msr;
    }
    // The processor takes an absolute end time, so the budget is added to the current clock.
    StopReason run(uint64_t cycles = 1'000'000) { return m.cpu.run(m.clock.now() + cycles); }
    uint32_t r(int n) { return m.st().gpr[n]; }

    // Writes a PTE for `ea` -> `pa` in slot `slot` of its primary (or
    // secondary) group of a 64 KiB table at `org`; returns the entry address.
    uint32_t map_page(uint32_t org, uint32_t vsid, uint32_t ea, uint32_t pa, uint32_t pp,
                      bool secondary = false, unsigned slot = 0) {
        // The top four address bits select the segment register and so the VSID; they play no part
        // in the page index.
        uint32_t pindex = (ea >> 12) & 0xffff;
        // For VSID 0x123 and address 0x20001000 the page index is 1 and the hash 0x122, so the
        // group lies at org + 0x4880 and slot 3 of it at org + 0x4898.
        uint32_t hash = (vsid & 0x7ffff) ^ pindex;
        if (secondary) hash = ~hash;
        // Ten hash bits select one of 1024 groups of 64 bytes. The OR works as an addition only if
        // org is aligned to 64 KiB.
        uint32_t pteg = org | ((hash & 0x3ff) << 6);
        // A group holds eight entries of 8 bytes, so slot must be 0 to 7.
        uint32_t at = pteg + slot * 8;
        // Valid bit, VSID, the bit that marks a secondary-hash entry, and the top six bits of the
        // page index. A lookup compares all of them, so a secondary entry without 0x40 would not
        // match.
        m.bus.put32(at, 0x80000000 | (vsid << 7) | (secondary ? 0x40 : 0) | (pindex >> 10));
        // The referenced and changed bits start clear, so a test can see which of them the
        // processor sets.
        m.bus.put32(at + 4, (pa & 0xfffff000) | pp);
        return at;
    }
};

struct ExceptionCase {
    const char* name;
    const char* code;        // the faulting instruction sits at 0x3100
    uint32_t msr;
    // srr1_flags holds just the bits the exception adds to the saved MSR. dsisr and dar are
    // compared only for vectors 0x300 and 0x600.
    uint32_t vector, srr1_flags, dsisr, dar;
};

class ExceptionEntry : public Supervisor, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionEntry, ArchitectedState) {
    const ExceptionCase& t = GetParam();
    // The registers serve different cases: r3 is a misaligned address, r4 points where nothing
    // answers on the bus, and r5 = 4 has no translation once data translation is on. The branch to
    // a fixed address makes SRR0 the same for every case.
    load(std::string(R"(
        li 3, 0x102
        lis 4, 0x0c00
        li 5, 4
        b fault
        .org 0x3100
fault:
    )") + t.code + "\n done\n",
         t.msr);
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), t.vector);
    // A system call saves the address after itself, as it has completed; the other exceptions here
    // save the faulting instruction.
    uint32_t srr0 = t.vector == 0xc00 ? 0x3104 : 0x3100;
    EXPECT_EQ(r(21), srr0);
    // The mask picks the MSR bits that exception entry copies to SRR1; the remaining bits are free
    // for the cause flags.
    EXPECT_EQ(r(22), (t.msr & 0xff73) | t.srr1_flags);
    if (t.vector == 0x300 || t.vector == 0x600) {
        EXPECT_EQ(r(24), t.dsisr);
        EXPECT_EQ(r(23), t.dar);
    }
}

// MSR 0x7000 adds user mode, 0x3010 data translation, and 0x1000 leaves FP off. In DSISR,
// 0x40000000 means no translation and 0x02000000 a store. dcbz counts as a store and reports the
// start of its line (0 for address 4), while dcbst and dcbf count as loads and report the address
// itself. Alignment cases carry the target register from bit 5 up and the base register in the low
// five bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionEntry,
    ::testing::Values(
        ExceptionCase{"illegal", ".long 0", 0x3000, 0x700, 0x00080000, 0, 0},
        ExceptionCase{"illegal_sqrt", "fsqrt 1, 2", 0x3000, 0x700, 0x00080000, 0, 0},
        ExceptionCase{"privileged", "mfmsr 3", 0x7000, 0x700, 0x00040000, 0, 0},
        ExceptionCase{"privileged_spr", "mfspr 3, 287", 0x7000, 0x700, 0x00040000, 0, 0},
        ExceptionCase{"trap", "tw 4, 5, 5", 0x3000, 0x700, 0x00020000, 0, 0},
        ExceptionCase{"trap_imm", "twi 31, 0, 0", 0x3000, 0x700, 0x00020000, 0, 0},
        ExceptionCase{"syscall", "sc", 0x3000, 0xc00, 0, 0, 0},
        ExceptionCase{"fp_unavailable", "lfd 1, 0(3)", 0x1000, 0x800, 0, 0, 0},
        ExceptionCase{"alignment_lwarx", "lwarx 6, 3, 0", 0x3000, 0x600, 0, (6 << 5) | 3, 0x102},
        ExceptionCase{"alignment_stwcx", "stwcx. 6, 3, 0", 0x3000, 0x600, 0,
                      (2 << 15) | (2 << 10) | (6 << 5) | 3, 0x102},
        ExceptionCase{"alignment_lfd", "lfd 1, 0(3)", 0x3000, 0x600, 0, (9 << 10) | (1 << 5) | 3, 0x102},
        ExceptionCase{"machine_check", "lwz 6, 0(4)", 0x3000, 0x200, 0, 0, 0},
        ExceptionCase{"dsi_no_pte", "lwz 6, 0(5)", 0x3010, 0x300, 0, 0x40000000, 4},
        ExceptionCase{"dsi_store", "stw 6, 0(5)", 0x3010, 0x300, 0, 0x42000000, 4},
        ExceptionCase{"dsi_dcbz", "dcbz 0, 5", 0x3010, 0x300, 0, 0x42000000, 0},
        ExceptionCase{"dsi_dcbst", "dcbst 0, 5", 0x3010, 0x300, 0, 0x40000000, 4},
        ExceptionCase{"dsi_dcbf", "dcbf 0, 5", 0x3010, 0x300, 0, 0x40000000, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A flush of a page that loads and flushes used before data translation
// came on faults as a load there would.
TEST_F(Supervisor, AFlushTranslatesAfterTheTranslationChanged) {
    // The first lwz and dcbst run with data translation off and use address 4 as a physical one.
    // MSR 0x3010 then turns it on, and the fixed address 0x3100 lets SRR0 prove that the second
    // dcbst faulted, not the first.
    load(R"(
        li 5, 4
        lwz 6, 0(5)
        dcbst 0, 5
        li 7, 0x3010
        mtmsr 7
        isync
        b fault
        .org 0x3100
fault:
        dcbst 0, 5
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x300u);
    EXPECT_EQ(r(21), 0x3100u);
    EXPECT_EQ(r(24), 0x40000000u);
    EXPECT_EQ(r(23), 4u);
}

TEST_F(Supervisor, MachineCheckWithMeClearStopsTheProcessor) {
    load("lis 4, 0x0c00\n lwz 3, 0(4)\n done", 0x2000);
    EXPECT_EQ(run(), StopReason::Checkstop);
    // A checkstop lasts: running again must not bring the processor back.
    EXPECT_EQ(run(), StopReason::Checkstop);
}

TEST_F(Supervisor, MachineCheckClearsMe) {
    load("lis 4, 0x0c00\n lwz 3, 0(4)\n done");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x200u);
    // This is the MSR inside the handler, not the saved one. With ME now clear, another machine
    // check before the handler restores it would stop the processor.
    EXPECT_EQ(m.st().msr & 0x1000, 0u);
}

TEST_F(Supervisor, InstructionStorageFaultOnUnmappedFetch) {
    // The rfi loads 0x1020, which is ME plus instruction translation, and jumps to an address that
    // has no mapping, so the fault comes from the fetch itself.
    load(R"(
        lis 3, 0x5000
        mtsrr0 3
        li 3, 0x1020
        mtsrr1 3
        rfi
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x400u);
    EXPECT_EQ(r(21), 0x50000000u);
    // An instruction storage fault reports its cause in SRR1 instead of DSISR: 0x40000000 for no
    // translation, on top of the saved MSR 0x1020.
    EXPECT_EQ(r(22), 0x40001020u);
}

TEST_F(Supervisor, TraceAfterEachInstruction) {
    // MSR 0x1400 is ME plus single-step trace. The rfi that loads it is not traced, since trace
    // was off when it started.
    load(R"(
        li 3, 0x3100
        mtsrr0 3
        li 3, 0x1400
        mtsrr1 3
        rfi
        .org 0x3100
        addi 7, 7, 1
        addi 7, 7, 1
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0xd00u);
    // Trace comes after the instruction completes, so SRR0 names the next one and r7 has been
    // raised once.
    EXPECT_EQ(r(21), 0x3104u);
    EXPECT_EQ(r(7), 1u);
}

// A system call is no traced instruction: with MSR[SE] it takes the
// system-call exception alone (SRR1 keeps SE), the handler runs untraced,
// and its rfi brings SE back so the trace comes after the instruction the
// call returns to.
TEST_F(Supervisor, TraceSkipsTheSystemCallAndItsReturn) {
    load(R"(
        li 3, 0x3100
        mtsrr0 3
        li 3, 0x1400
        mtsrr1 3
        rfi
        .org 0x3100
        sc
        addi 7, 7, 1
        addi 7, 7, 1
    )");
    std::string err;
    auto handler = assemble(".globl _start\n_start:\n mfsrr0 9\n mfsrr1 10\n addi 8, 8, 1\n rfi\n", 0xc00, err);
    ASSERT_FALSE(handler.empty()) << err;
    // Must follow load(), which writes the common vector code over the same memory. This handler
    // returns with rfi instead of ending the run.
    m.bus.put_words(0xc00, handler);
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(8), 1u);  // one system call, handled untraced
    // The handler copied SRR0 and SRR1 to r9 and r10 because the trace exception that follows
    // overwrites both.
    EXPECT_EQ(r(9), 0x3104u);
    EXPECT_EQ(r(10) & 0x400, 0x400u);
    EXPECT_EQ(r(20), 0xd00u);
    EXPECT_EQ(r(21), 0x3108u);
    EXPECT_EQ(r(7), 1u);
}

TEST_F(Supervisor, InstructionAddressBreakpoint) {
    load(R"(
        li 3, 0x3102        # 0x3100 with the enable bit
        mtspr 1010, 3
        isync
        b target
        .org 0x3100
target: addi 7, 7, 1
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x1300u);
    // The breakpoint is taken before the instruction runs: SRR0 is the address itself and r7 is
    // still zero.
    EXPECT_EQ(r(21), 0x3100u);
    EXPECT_EQ(r(7), 0u);
}

TEST_F(Supervisor, DataAddressBreakpoint) {
    // The load from 0x200000 passes because only writes are watched. The store to 0x200004 still
    // matches, since the comparison covers the whole aligned doubleword.
    load(R"(
        lis 3, 0x20
        ori 4, 3, 2         # write match on 0x200000, untranslated
        mtspr 1013, 4
        lwz 5, 0(3)
        stw 5, 4(3)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x300u);
    // 0x00400000 reports the address match and 0x02000000 the store.
    EXPECT_EQ(r(24), 0x02400000u);
    EXPECT_EQ(r(23), 0x200004u);
}

TEST_F(Supervisor, DecrementerFiresAfterItsCount) {
    // The value 0x9000 (EE and ME) is built with ori because li would sign-extend it and set the
    // upper MSR bits as well.
    load(R"(
        li 3, 100
        mtdec 3
        li 3, 0
        ori 3, 3, 0x9000
        mtmsr 3
loop:   b loop
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x900u);
    EXPECT_EQ(r(21), 0x3014u);
    // 101 ticks of 12 cycles, plus the few instructions of the vector.
    EXPECT_GE(m.clock.now(), 101u * 12);
    // The exception comes as the count passes from 0 to -1, one tick after the 100 that were
    // loaded. The upper bound leaves 40 cycles for setup and handler.
    EXPECT_LT(m.clock.now(), 101u * 12 + 40);
}

TEST_F(Supervisor, DecrementerStaysPendingUntilEnabled) {
    // The loop lasts about 200 cycles, or 16 ticks, while the count of 1 passes zero after 2.
    // External interrupts are off by then, so the exception has to be held rather than lost.
    load(R"(
        li 3, 1
        mtdec 3
        li 4, 200
        mtctr 4
wait:   bdnz wait
        mfdec 5
        li 3, 0
        ori 3, 3, 0x9000
        mtmsr 3
        nop
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x900u);
    // The address of the nop: the pending exception is taken right after mtmsr sets EE, before
    // another instruction runs.
    EXPECT_EQ(r(21), 0x3024u);
    EXPECT_GT(r(5), 0x80000000u);   // counted past zero
}

TEST_F(Supervisor, NapJumpsTimeToTheDecrementer) {
    // Nap needs both the HID0 bit that selects it and POW in the MSR. EE must be on in the same
    // write, or the decrementer could not end the wait.
    load(R"(
        lis 3, 0x0040       # HID0 nap
        mtspr 1008, 3
        lis 3, 1
        mtdec 3             # 65536 ticks
        lis 3, 4
        ori 3, 3, 0x9000    # POW | EE | ME
        sync
        mtmsr 3
        isync
        b .
    )");
    ASSERT_EQ(run(10'000'000), StopReason::Requested);
    EXPECT_EQ(r(20), 0x900u);
    EXPECT_EQ(r(21), 0x3020u);
    EXPECT_GE(m.clock.now(), 65537u * 12);
    // The wait spans over 786,000 cycles, so so small a count proves that time was skipped and not
    // spent in the final loop.
    EXPECT_LT(m.cpu.instructions(), 40u);
}

TEST_F(Supervisor, WaitWithoutWakeupRunsOutTheSlice) {
    // As in the nap test, but with EE clear, so nothing can end the wait and the clock must land
    // exactly on the limit.
    load("lis 3, 0x0040\n mtspr 1008, 3\n lis 3, 4\n ori 3, 3, 0x1000\n mtmsr 3\n b .");
    EXPECT_EQ(run(5000), StopReason::CycleLimit);
    EXPECT_EQ(m.clock.now(), 5000u);
    EXPECT_LT(m.cpu.instructions(), 10u);
}

TEST_F(Supervisor, ExternalInterruptWhenEnabled) {
    load("li 3, 0\n ori 3, 3, 0x9000\n mtmsr 3\n nop\n done");
    // The request is raised before the run starts and has to wait until mtmsr sets EE; SRR0 is
    // then the nop at 0x300c.
    m.cpu.set_external_interrupt(true);
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x500u);
    EXPECT_EQ(r(21), 0x300cu);
    EXPECT_EQ(r(22), 0x9000u);
}

TEST_F(Supervisor, TimeBaseFollowsTheClock) {
    // The lower half is cleared first so that it cannot carry into the upper half while that is
    // written, and again afterwards to start the count from zero.
    load(R"(
        li 3, 0
        mttbl 3
        lis 4, 0x1234
        mttbu 4
        mttbl 3
        li 5, 1200
        mtctr 5
wait:   bdnz wait
        mftbu 6
        mftb 7
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(6), 0x12340000u);
    EXPECT_GE(r(7), 100u);
    // 1200 turns at one cycle each make 100 ticks of 12 cycles; the margin covers the instructions
    // around the loop.
    EXPECT_LE(r(7), 102u);
}

TEST_F(Supervisor, SpecialRegisters) {
    load(R"(
        mfpvr 3
        lis 4, 0x8020
        ori 4, 4, 1
        mtspr 1017, 4       # L2CR enable, global invalidate, in-progress bit
        mfspr 5, 1017
        lis 6, 0xdead
        mtspr 1014, 6       # no behaviour: reads back
        mfspr 7, 1014
        mtsprg 3, 6
        mfsprg 8, 3
        li 9, 0x0ab
        mtsr 5, 9
        lis 10, 0x5000
        mfsrin 11, 10
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(3), 0x00087102u);
    EXPECT_EQ(r(5), 0x80000000u);  // the invalidate has finished
    EXPECT_EQ(r(7), 0xdead0000u);
    EXPECT_EQ(r(8), 0xdead0000u);
    // mfsrin takes the segment from the top four address bits, so 0x50000000 reads the register
    // that mtsr 5 wrote.
    EXPECT_EQ(r(11), 0xabu);
}

TEST_F(Supervisor, BlockTranslationAndTheUpperBats) {
    // MSR 0x3010 turns on data translation only, so the code goes on being fetched from physical
    // addresses and needs no mapping. DBAT4 is written while the extension is still off and comes
    // into use when HID4 gets its bit.
    load(R"(
        lis 3, 0x8000
        ori 3, 3, 2         # 128 KiB at 0x80000000, supervisor
        mtdbatu 0, 3
        lis 4, 0x0010
        ori 4, 4, 2         # -> 0x00100000, read/write
        mtdbatl 0, 4
        lis 3, 0x9000
        ori 3, 3, 2
        mtspr 568, 3        # DBAT4U
        lis 4, 0x0020
        ori 4, 4, 2
        mtspr 569, 4        # DBAT4L
        li 3, 0x3010
        mtmsr 3
        isync
        lis 5, 0x8000
        li 6, 77
        stw 6, 16(5)
        lis 5, 0x0200       # HID4 with the BAT extension bit
        mtspr 1011, 5
        isync
        lis 5, 0x9000
        stw 6, 32(5)
        li 5, 0
        mtspr 1011, 5
        isync
        lis 5, 0x9000
        stw 6, 32(5)        # BAT4 now off: no page table entry
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(m.bus.get32(0x00100010), 77u);
    // The second store went through DBAT4, which proves that the later fault at the same address
    // comes from switching the extension off.
    EXPECT_EQ(m.bus.get32(0x00200020), 77u);
    EXPECT_EQ(r(20), 0x300u);
    EXPECT_EQ(r(23), 0x90000020u);
    EXPECT_EQ(r(24), 0x42000000u);
}

TEST_F(Supervisor, BlockProtection) {
    load(R"(
        lis 3, 0x8000
        ori 3, 3, 3
        mtdbatu 0, 3
        lis 4, 0x0010
        ori 4, 4, 1         # read-only
        mtdbatl 0, 4
        li 3, 0x3010
        mtmsr 3
        lis 5, 0x8000
        lwz 6, 0(5)
        stw 6, 0(5)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x300u);
    // 0x08000000 reports a protection violation and 0x02000000 a store. The lwz before it passed,
    // as the block may be read.
    EXPECT_EQ(r(24), 0x0a000000u);
}

// Aligned to 64 KiB as map_page needs, and equal to the value the test programs write to SDR1 with
// lis 3, 0x0010. The zero size mask there gives the 64 KiB table that map_page assumes.
constexpr uint32_t kHtab = 0x00100000;

TEST_F(Supervisor, HashTablePrimarySecondaryAndRcBits) {
    // Both addresses lie in segment 2, whose register gets VSID 0x123. Slots 3 and 7 make the
    // lookup search past the first entry, and the second page can be found only by the secondary
    // hash.
    uint32_t pte_a = map_page(kHtab, 0x123, 0x20001000, 0x00300000, 2, false, 3);
    uint32_t pte_b = map_page(kHtab, 0x123, 0x20002000, 0x00301000, 2, true, 7);
    m.bus.put32(0x00300008, 0xabcd);
    load(R"(
        lis 3, 0x0010
        mtsdr1 3
        li 3, 0x123
        mtsr 2, 3
        li 3, 0x3010
        mtmsr 3
        lis 5, 0x2000
        lwz 6, 0x1008(5)
        li 7, 99
        stw 7, 0x2010(5)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    // No exception was taken, so r20 still has its initial zero.
    EXPECT_EQ(r(20), 0u);
    EXPECT_EQ(r(6), 0xabcdu);
    EXPECT_EQ(m.bus.get32(0x00301010), 99u);
    // 0x100 is the referenced bit and 0x80 the changed bit; a load may set only the first.
    EXPECT_EQ(m.bus.get32(pte_a + 4) & 0x180, 0x100u);   // referenced
    EXPECT_EQ(m.bus.get32(pte_b + 4) & 0x180, 0x180u);   // referenced and changed
}

TEST_F(Supervisor, PageProtectionByKey) {
    // The test runs in supervisor mode, where the segment's Ks bit supplies the key. With Ks set
    // the key is 1, and PP = 1 then allows the load but not the store.
    map_page(kHtab, 0x55, 0x20001000, 0x00300000, 1);   // read-only for key 1
    load(R"(
        lis 3, 0x0010
        mtsdr1 3
        lis 3, 0x4000       # Ks
        ori 3, 3, 0x55
        mtsr 2, 3
        li 3, 0x3010
        mtmsr 3
        lis 5, 0x2000
        lwz 6, 0x1000(5)
        stw 6, 0x1000(5)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x300u);
    EXPECT_EQ(r(24), 0x0a000000u);
    EXPECT_EQ(r(23), 0x20001000u);
}

TEST_F(Supervisor, StaleTranslationUntilTlbie) {
    uint32_t pte = map_page(kHtab, 0x77, 0x20005000, 0x00400000, 2);
    m.bus.put32(0x00400000, 1);
    m.bus.put32(0x00401000, 2);
    // Three pieces run one after another with r5 kept between them. Each sets the MSR itself, and
    // the test moves the pc to start the next.
    load(R"(
        lis 3, 0x0010
        mtsdr1 3
        li 3, 0x77
        mtsr 2, 3
        li 3, 0x3010
        mtmsr 3
        lis 5, 0x2000
        ori 5, 5, 0x5000
        lwz 6, 0(5)
        done
        .org 0x3200
        li 3, 0x3010
        mtmsr 3
        lwz 7, 0(5)
        done
        .org 0x3300
        li 3, 0x3010
        mtmsr 3
        tlbie 5
        sync
        lwz 8, 0(5)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(6), 1u);
    // The new entry points to the page that holds 2 and keeps the referenced bit set. The
    // processor is not told, so the next load must still return 1 from the translation it holds.
    m.bus.put32(pte + 4, 0x00401000 | 0x100 | 2);   // remapped without a flush
    m.st().pc = 0x3200;
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(7), 1u);
    m.st().pc = 0x3300;
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(8), 2u);
}

TEST_F(Supervisor, ReservationAndCacheOps) {
    load(R"(
        lis 3, 0x20
        li 4, -1
        stw 4, 0(3)
        stw 4, 28(3)
        stw 4, 32(3)
        lwarx 5, 0, 3
        addi 5, 5, 2
        stwcx. 5, 0, 3
        mfcr 6
        stwcx. 5, 0, 3      # reservation gone
        mfcr 7
        addi 8, 3, 12
        dcbz 0, 8           # zeroes the whole 32-byte line
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    // CR0 is 2 (equal) when the conditional store succeeds and 0 when it fails. Each result is
    // copied out with mfcr before the next stwcx. replaces it.
    EXPECT_EQ(r(6) >> 28, 2u);
    EXPECT_EQ(r(7) >> 28, 0u);
    EXPECT_EQ(m.bus.get32(0x200000), 0u);
    // The address given to dcbz is 12 bytes into the line, yet the line is cleared from its first
    // word to its last, and the word at 0x200020 after it keeps its ones.
    EXPECT_EQ(m.bus.get32(0x20001c), 0u);
    EXPECT_EQ(m.bus.get32(0x200020), 0xffffffffu);
}

// Reservations need memory that is neither write-through nor
// cache-inhibited: lwarx and stwcx. elsewhere take a data storage exception
// with DSISR bit 5 (0x04000000, with the store bit 0x02000000 for stwcx.)
// and the address in DAR, before touching memory.  DBAT0 maps 0x80000000
// onto RAM at 0x00100000 with the case's WIMG; the page was read first, so
// the fast tables hold it.
struct ReservationCase {
    const char* name;
    unsigned wimg;
    const char* insn;        // r5 = 0x80000010
    uint32_t vector, dsisr;
};

class ReservationWimg : public Supervisor, public ::testing::WithParamInterface<ReservationCase> {};

TEST_P(ReservationWimg, ExceptionAndState) {
    const ReservationCase& t = GetParam();
    // The value must be there before the run: the plain lwz reads it into r7, which shows that the
    // mapping itself works before the reservation is tried. r20 is then zeroed, so the cases
    // without an exception end with vector 0.
    m.bus.put32(0x00100010, 0x1234);
    load(R"(
        lis 3, 0x8000
        ori 3, 3, 2         # 128 KiB, supervisor
        mtdbatu 0, 3
        lis 4, 0x0010
        ori 4, 4, )" + std::to_string((t.wimg << 3) | 2) + R"(
        mtdbatl 0, 4
        li 3, 0x3010
        mtmsr 3
        isync
        lis 5, 0x8000
        ori 5, 5, 0x10
        lwz 7, 0(5)
        li 6, 99
        li 20, 0
    )" + t.insn + R"(
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(7), 0x1234u);
    EXPECT_EQ(r(20), t.vector);
    if (t.vector == 0x300) {
        EXPECT_EQ(r(23), 0x80000010u);
        EXPECT_EQ(r(24), t.dsisr);
        EXPECT_EQ(m.bus.get32(0x00100010), 0x1234u);   // nothing stored
    }
}

// Where both instructions are given on an inhibited page, lwarx faults first and the store bit
// stays clear; stwcx. alone sets it. Coherent and guarded pages (0x3) take reservations like plain
// ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReservationWimg,
    ::testing::Values(
        ReservationCase{"lwarx_inhibited", 0x4, "lwarx 8, 0, 5", 0x300, 0x04000000},
        ReservationCase{"lwarx_inhibited_guarded", 0x5, "lwarx 8, 0, 5", 0x300, 0x04000000},
        ReservationCase{"lwarx_write_through", 0x8, "lwarx 8, 0, 5", 0x300, 0x04000000},
        ReservationCase{"stwcx_inhibited", 0x4, "lwarx 8, 0, 5\n stwcx. 6, 0, 5", 0x300, 0x04000000},
        ReservationCase{"stwcx_alone_inhibited", 0x4, "stwcx. 6, 0, 5", 0x300, 0x06000000},
        ReservationCase{"lwarx_coherent_guarded", 0x3, "lwarx 8, 0, 5\n stwcx. 6, 0, 5", 0, 0},
        ReservationCase{"lwarx_plain", 0x0, "lwarx 8, 0, 5\n stwcx. 6, 0, 5", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The same on a device register: the exception comes before the bus sees
// the access.
TEST_F(Supervisor, ReservationOnAnInhibitedRegisterReadsNothing) {
    load(R"(
        lis 3, 0x8000
        ori 3, 3, 2
        mtdbatu 0, 3
        lis 4, 0x0d00
        ori 4, 4, 0x2a      # I and G, read/write
        mtdbatl 0, 4
        li 3, 0x3010
        mtmsr 3
        isync
        lis 5, 0x8000
        lwarx 8, 0, 5
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), 0x300u);
    EXPECT_EQ(r(24), 0x04000000u);
    // Reading a device register can change the device, so refusing the access after the read would
    // be too late.
    EXPECT_EQ(m.bus.reads, 0);
}

// dcbz_l needs the locked-cache enable of HID2 (0x10000000); with only the
// paired-single and quantized load/store enables it is an illegal
// instruction (program exception, SRR1 0x00080000), in either mode.
struct DcbzLCase {
    const char* name;
    uint32_t hid2, msr;
    uint32_t vector;
};

class DcbzL : public Supervisor, public ::testing::WithParamInterface<DcbzLCase> {};

TEST_P(DcbzL, NeedsTheLockedCacheEnable) {
    const DcbzLCase& t = GetParam();
    // Fills two cache lines with ones, so the test can tell a line that was cleared from one left
    // alone, and see that the second is not touched.
    for (uint32_t a = 0x200000; a < 0x200040; a += 4) m.bus.put32(a, 0xffffffff);
    // lis takes a signed 16-bit value, hence the cast: 0xa000 is passed as -24576. The rfi enters
    // the case's mode, and sc ends the program from user mode too, so vector 0xc00 means that
    // dcbz_l was executed.
    load(R"(
        lis 3, )" + std::to_string(int16_t(t.hid2 >> 16)) + R"(
        mtspr 920, 3
        lis 4, 0x20
        li 20, 0
        li 3, )" + std::to_string(t.msr) + R"(
        mtsrr1 3
        lis 3, in_mode@ha
        addi 3, 3, in_mode@l
        mtsrr0 3
        rfi
in_mode:
        .long 0x100027ec    # dcbz_l 0, 4
        sc
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(20), t.vector);
    if (t.vector == 0x700) {
        EXPECT_EQ(r(22), t.msr | 0x00080000u);
        EXPECT_EQ(m.bus.get32(0x200000), 0xffffffffu);
    } else {
        EXPECT_EQ(m.bus.get32(0x200000), 0u);
        EXPECT_EQ(m.bus.get32(0x20001c), 0u);
        EXPECT_EQ(m.bus.get32(0x200020), 0xffffffffu);
    }
}

// 0xb0000000 is the paired-single setting plus the locked-cache bit. The last case shows that this
// bit is enough by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcbzL,
    ::testing::Values(DcbzLCase{"user_paired_only", 0xa0000000, 0x4000, 0x700},
                      DcbzLCase{"supervisor_paired_only", 0xa0000000, 0x0, 0x700},
                      DcbzLCase{"nothing_enabled", 0x0, 0x4000, 0x700},
                      DcbzLCase{"user_locked_cache", 0xb0000000, 0x4000, 0xc00},
                      DcbzLCase{"locked_cache_only", 0x10000000, 0x4000, 0xc00}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Supervisor, ModifiedCodeRunsAfterIcbi) {
    // The first call runs the old instruction, so the processor may already hold it when the store
    // changes it. The order matters: dcbst and sync bring the new word to memory before icbi drops
    // the old one.
    load(R"(
        li 9, 0
        li 10, 0x3200
        lis 11, 0x3929      # addi 9, 9, 5
        ori 11, 11, 5
        bl sub
        stw 11, 0(10)
        dcbst 0, 10
        sync
        icbi 0, 10
        isync
        bl sub
        done
        .org 0x3200
sub:    addi 9, 9, 1
        blr
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    // 1 from the old code and 5 from the new; stale code would give 2.
    EXPECT_EQ(r(9), 6u);
}

TEST_F(Supervisor, LoaderWritesBehindTheProcessor) {
    load("li 9, 0\n bl sub\n done\n .org 0x3200\nsub: addi 9, 9, 1\n blr");
    ASSERT_EQ(run(), StopReason::Requested);
    m.bus.put32(0x3200, 0x39290007);   // addi 9, 9, 7
    // The write came from outside the processor, with no icbi, so the caller has to report the
    // changed range.
    m.cpu.invalidate_code(0x3200, 4);
    m.st().pc = 0x3000;
    ASSERT_EQ(run(), StopReason::Requested);
    // The program starts by clearing r9, so this is the new addend alone; the old code would give
    // 1.
    EXPECT_EQ(r(9), 7u);
}

TEST_F(Supervisor, DeviceRegisterAccess) {
    load(R"(
        lis 3, 0x0d00
        li 4, 0x1234
        sth 4, 2(3)
        lwz 5, 0(3)
        done
    )");
    ASSERT_EQ(run(), StopReason::Requested);
    // The halfword at offset 2 is the low half of the big-endian 32-bit register.
    EXPECT_EQ(r(5), 0x1234u);
    EXPECT_GE(m.bus.writes, 1);
}

TEST_F(Supervisor, DebuggerBreakpointAndStep) {
    load("li 3, 1\n li 3, 2\n li 3, 3\n done");
    m.cpu.add_breakpoint(0x3004);
    // The stop comes before the instruction at the breakpoint runs, so r3 still holds 1.
    ASSERT_EQ(run(), StopReason::Breakpoint);
    EXPECT_EQ(m.st().pc, 0x3004u);
    EXPECT_EQ(r(3), 1u);
    // A step runs one instruction even though the breakpoint at the current pc is still set, and
    // reports its stop with the same reason.
    m.cpu.set_single_step(true);
    ASSERT_EQ(run(), StopReason::Breakpoint);
    EXPECT_EQ(m.st().pc, 0x3008u);
    EXPECT_EQ(r(3), 2u);
    m.cpu.set_single_step(false);
    m.cpu.remove_breakpoint(0x3004);
    EXPECT_EQ(run(), StopReason::Requested);
    uint32_t word = 0;
    EXPECT_TRUE(m.cpu.debug_read(0x3000, &word, 4));
    // debug_read hands out the bytes in guest order, so a little-endian host must swap them to
    // compare a word.
    EXPECT_EQ(__builtin_bswap32(word), 0x38600001u);
    EXPECT_FALSE(m.cpu.debug_read(0x0c000000, &word, 4));
}


TEST_F(Supervisor, DebuggerReadsThroughThePageTableWithoutSideEffects) {
    uint32_t pte = map_page(kHtab, 0x66, 0x20007000, 0x00500000, 2);
    m.bus.put32(0x00500010, 0xfeedf00d);
    load("lis 3, 0x0010\n mtsdr1 3\n li 3, 0x66\n mtsr 2, 3\n li 3, 0x3010\n mtmsr 3\n b .");
    EXPECT_EQ(run(200), StopReason::CycleLimit);
    uint32_t word = 0;
    ASSERT_TRUE(m.cpu.debug_read(0x20007010, &word, 4));
    EXPECT_EQ(__builtin_bswap32(word), 0xfeedf00du);
    // The program itself never touches this page, so a set bit could only come from the debugger's
    // read.
    EXPECT_EQ(m.bus.get32(pte + 4) & 0x180, 0u);   // R and C untouched
    EXPECT_FALSE(m.cpu.debug_read(0x20008000, &word, 4));
    // SPR 25 is SDR1. The table walk now reads where no memory answers, which has to end in a
    // false return instead of an exception in the guest.
    m.cpu.set_spr(25, 0x0c000000);                 // table in unmapped space
    EXPECT_FALSE(m.cpu.debug_read(0x20009000, &word, 4));
    EXPECT_EQ(m.st().pc, 0x3018u);                 // still in its loop: no machine check
}


TEST_F(Supervisor, ExceptionPrefixSelectsTheHighVectors) {
    // MSR[IP]: the program check goes to 0xfff00700, where this machine has
    // no memory: the fetch machine-checks (to 0xfff00200, no memory either),
    // and the second machine check, with ME now clear, stops the processor.
    load(".long 0", 0x3040);
    EXPECT_EQ(run(), StopReason::Checkstop);
    // SPR 26 and 27 are SRR0 and SRR1. They still describe the first machine check, with ME and IP
    // set, since the second stops the processor without saving new state.
    EXPECT_EQ(m.cpu.spr(26), 0xfff00700u);
    EXPECT_EQ(m.cpu.spr(27) & 0x1040, 0x1040u);
}


TEST_F(Supervisor, TimeThatPassesBetweenRunsCountsForTheTimers) {
    load("mftb 3\n mfdec 4\n done");
    // SPR 22 is the decrementer. It is set before the clock moves, so the 1200 skipped cycles, or
    // 100 ticks, have to be taken from it.
    m.cpu.set_spr(22, 1000);
    m.clock.advance_to(1200);           // the machine skipped 100 ticks
    ASSERT_EQ(run(), StopReason::Requested);
    EXPECT_EQ(r(3), 100u);
    EXPECT_EQ(r(4), 900u);
    EXPECT_LT(m.cpu.instructions(), 20u);
}


TEST_F(Supervisor, BranchToItselfSpinsToTheNextEventWithExactCounts) {
    load(R"(
        li 3, 1000
        mtdec 3
        li 3, 0
        ori 3, 3, 0x9000
        mtmsr 3
loop:   b loop
    )");
    ASSERT_EQ(run(20000), StopReason::Requested);
    EXPECT_EQ(r(20), 0x900u);
    EXPECT_EQ(r(21), 0x3014u);
    // The loop ran until the decrementer passed zero, one branch per cycle.
    uint64_t fired = 1001 * 12;
    EXPECT_GE(m.clock.now(), fired);
    // One branch per cycle makes instructions and cycles nearly equal: about 12012 by the time the
    // count of 1000 has passed zero.
    EXPECT_GE(m.cpu.instructions(), fired - 10);
    // Without interrupts the slice simply ends at its limit.
    load("b .", 0x3000);
    // The new branch replaces an instruction that has already run at 0x3000.
    m.cpu.invalidate_code(0x3000, 4);
    uint64_t before = m.cpu.instructions(), start = m.clock.now();
    EXPECT_EQ(run(5000), StopReason::CycleLimit);
    EXPECT_EQ(m.clock.now(), start + 5000);
    EXPECT_EQ(m.cpu.instructions() - before, 5000u);
}

// The time base's phase moves the decrementer's interrupt earlier by as
// many cycles (the decrementer was set within the first tick); phase 0 is
// the usual timing.
TEST(TimebasePhase, MovesTheDecrementerInterruptByItsCycles) {
    // Each phase gets a machine of its own, and phase 0 must come first because the others are
    // measured against it.
    uint64_t at_phase0 = 0;
    for (unsigned phase : {0u, 1u, 5u, 9u}) {
        TestMachine m;
        m.cpu.set_timebase_phase(phase);
        m.cpu.reset();
        std::string err;
        auto w = assemble(std::string(kVectorPrelude) + "li 3, 1000\n mtdec 3\n li 3, 0\n ori 3, 3, 0x9000\n"
                                                        " mtmsr 3\nloop: b loop\n", 0, err);
        ASSERT_FALSE(w.empty()) << err;
        m.bus.put_words(0, w);
        m.st().pc = 0x3000;
        m.st().msr = 0x3000;
        ASSERT_EQ(m.cpu.run(m.clock.now() + 20000), StopReason::Requested);
        EXPECT_EQ(m.st().gpr[20], 0x900u);
        if (phase == 0) at_phase0 = m.cpu.instructions();
        // The loop completes one branch per cycle, so an interrupt that comes 5 cycles earlier
        // leaves exactly 5 fewer instructions.
        EXPECT_EQ(m.cpu.instructions(), at_phase0 - phase) << "phase " << phase;
    }
}

TEST_F(Supervisor, ExceptionStormEndsTheRun) {
    // Zeroed memory everywhere: the program check at 0x700 faults at once, again and again.
    m.st().pc = 0x3000;
    m.st().msr = 0x1000;
    EXPECT_EQ(run(100'000'000), StopReason::Stuck);
    Stuck s = m.cpu.stuck();
    EXPECT_EQ(s.kind, Stuck::ExceptionStorm);
    EXPECT_EQ(s.vector, 0x700u);
    EXPECT_EQ(s.pc, 0x700u);
    // No instruction ever completes, so this count stays at zero; attempts() counts the tries, one
    // for each cycle.
    EXPECT_EQ(m.cpu.instructions(), 0u);
    EXPECT_LT(m.clock.now(), 20000u);                  // each attempt still took a cycle
    EXPECT_EQ(m.cpu.attempts(), m.clock.now());
}

TEST_F(Supervisor, SpinIsStuckOnlyWithInterruptsOff) {
    load("b .", 0x3000);
    m.st().gpr[1] = 0x7ff0;
    // Unlike the exception storm, a spin runs out its slice and returns CycleLimit; stuck() tells
    // the cause. The stack pointer it reports is r1.
    EXPECT_EQ(run(5000), StopReason::CycleLimit);
    EXPECT_EQ(m.cpu.stuck().kind, Stuck::SpinInterruptsOff);
    EXPECT_EQ(m.cpu.stuck().pc, 0x3000u);
    EXPECT_EQ(m.cpu.stuck().sp, 0x7ff0u);
    load("b .", 0xb000);                               // EE on: the decrementer will come
    m.cpu.invalidate_code(0x3000, 4);
    m.st().pc = 0x3000;
    EXPECT_EQ(run(5000), StopReason::CycleLimit);
    // The earlier verdict must not remain once a run ends with interrupts on.
    EXPECT_EQ(m.cpu.stuck().kind, Stuck::None);
    load("lis 3, 0x0040\n mtspr 1008, 3\n lis 3, 4\n ori 3, 3, 0x1000\n mtmsr 3\n b .");
    m.cpu.invalidate_code(0x3000, 32);
    m.st().gpr[1] = 0x6ff0;
    EXPECT_EQ(run(5000), StopReason::CycleLimit);
    // A nap with EE clear is reported apart from a spin, although both end at the cycle limit.
    EXPECT_EQ(m.cpu.stuck().kind, Stuck::WaitInterruptsOff);
    EXPECT_EQ(m.cpu.stuck().sp, 0x6ff0u);
}

}  // namespace
}  // namespace wiisim::test
