// Loops that keep one page check across their passes, against everything
// that can change what the checked pages hold or mean between two passes:
// interrupts whose handlers map the pages anew, stores of the loop itself
// into its own code and into the page table, data breakpoints, clean
// pages, addresses that wrap around, steps at the limit of what is kept,
// and devices and the debugger writing memory between runs.  Each runs
// stepped, interpreted and translated (see block_case.h).  Where a page's
// neighbour in the walk is not its neighbour in RAM, an access that ran on
// past the checked page would read or write the wrong memory.
#include <gtest/gtest.h>

#include "block_case.h"

namespace wiisim::test {
namespace {

// A loop walking two pages at EA 0x10040800 while interrupts (the
// decrementer, and the external one in the second case) map them anew in
// turn: page table entries rewritten (with tlbie), the segment's VSID
// changed, a block translation over them turned on and off, and data
// translation turned off on return (real mode reads MEM2 there).  Every
// word holds its own physical address, so each load shows the mapping it
// went through.
const char* const kRemappedUnderAKeptLoop = R"(
        lis 3, 0x4800       # the decrementer and external vectors: ba 0x3c00
        ori 3, 3, 0x3c02
        stw 3, 0x900(0)
        stw 3, 0x500(0)
        li 4, 0x900
        icbi 0, 4
        li 4, 0x500
        icbi 0, 4
        isync
        lis 6, 0x0004
        bl fill8k
        lis 6, 0x0004
        ori 6, 6, 0x4000
        bl fill8k
        lis 6, 0x0005
        bl fill8k
        lis 6, 0x0006
        bl fill8k
        lis 6, 0x1004
        bl fill8k
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        lis 29, 0x0001
        lis 3, 0x8000       # VSID 0: 0x10040000 -> 0x40000, 0x10041000 -> 0x41000
        stw 3, 0x1000(29)
        stw 3, 0x1040(29)
        lis 3, 4
        ori 3, 3, 0x0182
        stw 3, 0x1004(29)
        lis 3, 4
        ori 3, 3, 0x1182
        stw 3, 0x1044(29)
        lis 3, 0x8000       # VSID 1: 0x10040000 -> 0x50000, 0x10041000 -> 0x51000
        ori 3, 3, 0x80
        stw 3, 0x1048(29)
        stw 3, 0x1008(29)
        lis 3, 5
        ori 3, 3, 0x0182
        stw 3, 0x104c(29)
        lis 3, 5
        ori 3, 3, 0x1182
        stw 3, 0x100c(29)
        sync
        li 3, 0x0002        # DBAT0: the first 128 KiB, identity
        mtspr 537, 3
        mtspr 536, 3
        lis 3, 0x1004       # DBAT1: 0x10040000 -> 0x60000, not valid yet
        mtspr 538, 3
        lis 3, 0x0006
        ori 3, 3, 2
        mtspr 539, 3
        li 9, 0
        li 26, 0
        lis 30, 0x1004
        li 8, 400
        mtctr 8
        lis 4, 0x1004
        ori 4, 4, 0x0800
        li 7, 0x5000
        li 3, 13
        mtdec 3
        li 3, 0
        ori 3, 3, 0xb010    # EE and DR on
        mtmsr 3
        isync
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        rlwinm 9, 9, 1, 0, 31
        xor 9, 9, 6
        stw 9, 0(7)
        addi 4, 4, 8
        addi 7, 7, 4
        bdnz loop
        li 3, 0x3000
        mtmsr 3
        isync
        done
fill8k: addi 7, 6, 0x2000
1:      stw 6, 0(6)
        addi 6, 6, 4
        cmpw 6, 7
        blt 1b
        blr
        .org 0x3c00
        addi 26, 26, 1
        rlwinm 27, 26, 0, 30, 31
        cmpwi 27, 1
        beq 1f
        cmpwi 27, 2
        beq 2f
        cmpwi 27, 3
        beq 3f
        lwz 28, 0x1004(29)  # VSID 0's entries: 0x44000 and 0x45000, or back
        xori 28, 28, 0x4000
        stw 28, 0x1004(29)
        lwz 28, 0x1044(29)
        xori 28, 28, 0x4000
        stw 28, 0x1044(29)
        sync
        tlbie 30
        addi 28, 30, 0x1000
        tlbie 28
        sync
        b 9f
1:      mfsr 28, 1          # the other VSID
        xori 28, 28, 1
        mtsr 1, 28
        isync
        b 9f
2:      mfspr 28, 538       # the block translation on or off
        xori 28, 28, 2
        mtspr 538, 28
        isync
        b 9f
3:      mfsrr1 28           # data translation off or on
        xori 28, 28, 0x10
        mtsrr1 28
9:      li 28, 11
        mtdec 28
        rfi
)";

// Pages of 0x4000-0x5fff filled with their own addresses (r6 and r8 used).
#define FILL_4000_5FFF \
    "\n        li 6, 0x4000" \
    "\n        li 8, 0x800" \
    "\n        mtctr 8" \
    "\n0:      stw 6, 0(6)" \
    "\n        addi 6, 6, 4" \
    "\n        bdnz 0b"

// A hash table at 0x10000 mapping EA 0x20000000 and 0x20001000 (VSID 0)
// by the entry words r3 and r5, DBAT0 over the first 128 KiB, and data
// translation on (r10 holds the table).
#define MAP_TWO_PAGES \
    "\n        lis 10, 0x0001" \
    "\n        mtsdr1 10" \
    "\n        lis 11, 0x8000" \
    "\n        stw 11, 0(10)" \
    "\n        stw 11, 0x40(10)" \
    "\n        stw 3, 4(10)" \
    "\n        stw 5, 0x44(10)" \
    "\n        sync" \
    "\n        li 11, 0x0002" \
    "\n        mtspr 537, 11" \
    "\n        mtspr 536, 11" \
    "\n        li 11, 0x3010" \
    "\n        mtmsr 11" \
    "\n        isync"

const std::vector<BlockCase> kCases = {
    {"KeptLoopRemappedByTheDecrementer", kRemappedUnderAKeptLoop, {1000000, 97, 1013}},
    {"KeptLoopRemappedByAnExternalInterrupt", kRemappedUnderAKeptLoop, {97, 89, 101}, false, -1,
     [](TestMachine& m, size_t slice) {
         // Asserted for one slice in five: taken wherever the slice ended
         // (and again after each return while it stays asserted).
         m.cpu.set_external_interrupt(slice % 5 == 0);
     }},
    // A loop copying a saved image of 0x4f00-0x5027 back over it, its own
    // code included, with the saved copy of one of its instructions
    // changed: from the pass whose stores reach its page it goes the slow
    // way, and the changed instruction runs from the pass that wrote it.
    {"KeptLoopCopiesOverItsOwnCode", R"(
        li 6, 0x4f00
        li 8, 64
        mtctr 8
1:      stw 6, 0(6)
        addi 6, 6, 4
        bdnz 1b
        li 3, 0x4f00
        li 4, 0x4000
        li 8, 74
        mtctr 8
2:      lwz 5, 0(3)
        stw 5, 0(4)
        addi 3, 3, 4
        addi 4, 4, 4
        bdnz 2b
        lis 5, 0x3929       # the copy of patch: addi 9, 9, 2
        ori 5, 5, 2
        stw 5, 0x4110(0)
        li 9, 0
        li 3, 0x4000
        li 4, 0x4f00
        li 8, 37
        mtctr 8
        b loop
        .org 0x5000
loop:   lwz 5, 0(3)
        lwz 6, 4(3)
        stw 5, 0(4)
        stw 6, 4(4)
patch:  addi 9, 9, 1
        addi 3, 3, 8
        addi 4, 4, 8
        bdnz loop
        nop
        nop
        done
    )", {1000000, 41}, false, 34 + 3 * 2},
    // A loop whose stores rewrite the page table while its loads go
    // through it: the page it is in keeps its cached translation (no
    // tlbie), the next page, first reached later, is found through the
    // entry the loop wrote; after a tlbie the first page is too.
    {"KeptLoopRewritesThePageTable", FILL_4000_5FFF R"(
        li 3, 0x5182        # EA 0x20000000 -> 0x5000, 0x20001000 -> 0x5000 too
        li 5, 0x5182
    )" MAP_TWO_PAGES R"(
        li 9, 0
        li 8, 64
        mtctr 8
        lis 4, 0x2000
        ori 4, 4, 0x0f00
        mr 7, 10
        lis 12, 0x8000      # every entry walked: VSID 0 -> 0x4000
        li 11, 0x4182
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        stw 12, 0(7)
        stw 11, 4(7)
        add 9, 9, 5
        xor 9, 9, 6
        addi 4, 4, 8
        addi 7, 7, 8
        bdnz loop
        lis 3, 0x2000
        sync
        tlbie 3
        sync
        lwz 13, 0xf00(3)
        add 9, 9, 13
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 53}},
    // A data breakpoint that the decrementer's handler sets on a word the
    // loop reaches some passes later in the page it is walking: that
    // pass's load faults (DSI), with the address in DAR.
    {"DataBreakpointSetUnderAKeptLoop", FILL_4000_5FFF R"(
        lis 3, 0x4800       # the decrementer vector: ba 0x3c00
        ori 3, 3, 0x3c02
        stw 3, 0x900(0)
        li 4, 0x900
        icbi 0, 4
        isync
        li 9, 0
        li 8, 1000
        mtctr 8
        li 4, 0x4000
        li 3, 40
        mtdec 3
        li 3, 0
        ori 3, 3, 0xb000    # EE on
        mtmsr 3
        isync
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        add 9, 9, 6
        addi 4, 4, 8
        bdnz loop
        done
        .org 0x3c00
        addi 3, 4, 0x44     # reads of the doubleword 0x40 on
        rlwinm 3, 3, 0, 0, 28
        ori 3, 3, 1
        mtspr 1013, 3
        rfi
    )", {1000000, 61}},
    // Loads and stores through one base into clean pages (R and C clear)
    // swapped in RAM: the first store into each goes the slow way and sets
    // C; the entries read back show R and C.
    {"KeptStoresIntoCleanPages", FILL_4000_5FFF R"(
        li 3, 0x5002        # EA 0x20000000 -> 0x5000, 0x20001000 -> 0x4000, clean
        li 5, 0x4002
    )" MAP_TWO_PAGES R"(
        li 9, 0
        li 8, 40
        mtctr 8
        lis 4, 0x2000
        ori 4, 4, 0x0f00
loop:   lwz 5, 0(4)
        stw 9, 4(4)
        lwz 6, 8(4)
        stw 5, 12(4)
        add 9, 9, 5
        add 9, 9, 6
        addi 4, 4, 16
        bdnz loop
        lwz 13, 4(10)
        lwz 14, 0x44(10)
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 29}},
    // Walks across the top of the address space (DBAT1 maps the last
    // 128 KiB to 0x20000) and down across zero, and a base that wraps
    // past zero while its accesses stay in page 0.
    {"KeptLoopsWrapAroundTheAddressSpace", R"(
        lis 6, 0x0003
        ori 6, 6, 0xfe00
        li 8, 128
        mtctr 8
1:      stw 6, 0(6)
        addi 6, 6, 4
        bdnz 1b
        li 3, 0x0002        # DBAT0: the first 128 KiB, identity
        mtspr 537, 3
        mtspr 536, 3
        lis 3, 0xfffe       # DBAT1: 0xfffe0000 -> 0x20000
        ori 3, 3, 2
        mtspr 538, 3
        lis 3, 0x0002
        ori 3, 3, 2
        mtspr 539, 3
        li 3, 0x3010
        mtmsr 3
        isync
        li 9, 0
        li 7, 0x5000
        li 8, 64
        mtctr 8
        li 4, -0x80
up:     lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        xor 9, 9, 6
        stw 9, 0(7)
        addi 4, 4, 8
        addi 7, 7, 4
        bdnz up
        li 8, 64
        mtctr 8
        li 4, 0x80
down:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        xor 9, 9, 6
        stw 9, 0(7)
        addi 4, 4, -8
        addi 7, 7, 4
        bdnz down
        li 8, 64
        mtctr 8
        li 4, -0x100
wrap:   lwz 5, 0x200(4)
        lwz 6, 0x204(4)
        add 9, 9, 5
        xor 9, 9, 6
        stw 9, 0(7)
        addi 4, 4, 8
        addi 7, 7, 4
        bdnz wrap
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 73}},
    // Steps of exactly 2048 up and down (the most a kept check takes),
    // one byte less and more, odd steps, unaligned words and halfwords,
    // spans that end at a page's last byte or one past it, spans across
    // a page boundary that no single access crosses, and a run that moves
    // its base by update forms, through two pages swapped in RAM.
    {"KeptStepsAtTheLimits", FILL_4000_5FFF R"(
        li 3, 0x5182        # EA 0x20000000 -> 0x5000, 0x20001000 -> 0x4000
        li 5, 0x4182
    )" MAP_TWO_PAGES R"(
        .macro walk from, step, passes
        addi 4, 31, \from
        li 8, \passes
        mtctr 8
        b 1f                # the loop's first pass is its block's first
1:      lwz 5, 0(4)
        lhz 6, 5(4)
        add 9, 9, 5
        add 9, 9, 6
        stw 9, 8(4)
        sth 9, 13(4)
        addi 4, 4, \step
        bdnz 1b
        .endm
        li 9, 0
        lis 31, 0x2000
        walk 0x07f1, 2048, 2
        walk 0x07f2, 2048, 3
        walk 0x07fc, 2048, 3
        walk 0x0000, 2048, 4
        walk 0x1ff0, -2048, 4
        walk 0x1800, -2048, 3
        walk 0x17ff, -2048, 3
        walk 0x17fc, -2048, 3
        walk 0x0001, 2047, 4
        walk 0x0003, 2049, 3
        walk 0x1ff0, -2047, 4
        walk 0x0f80, 3, 100
        walk 0x1080, -3, 100
        addi 4, 31, 0x0f00
        li 8, 100
        mtctr 8
2:      lwz 5, 4(4)
        stw 5, 0(4)
        lwzu 6, 8(4)
        stwu 6, -4(4)
        add 9, 9, 5
        add 9, 9, 6
        bdnz 2b
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 67}},
    // A device writes data ahead of a kept loop's loads (with the
    // notice DMA gives the processor), then new code over the loop's own
    // instruction, and the debugger writes it again, each between two
    // runs: the loop reads the new data and runs the new instruction from
    // the next pass on.
    {"MemoryWrittenBetweenRunsUnderAKeptLoop", R"(
        li 6, 0x4000
        li 8, 0x400
        mtctr 8
1:      stw 6, 0(6)
        addi 6, 6, 4
        bdnz 1b
        li 9, 0
        li 8, 400
        mtctr 8
        li 4, 0x4000
        b loop
        .org 0x5000
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        add 9, 9, 6
patch:  addi 9, 9, 1
        addi 4, 4, 8
        bdnz loop
        done
    )", {37}, false, -1,
     [](TestMachine& m, size_t slice) {
         if (slice == 100) {
             for (uint32_t a = 0x4400; a < 0x4500; a += 4) m.bus.put32(a, 0xdead0000 | a);
             m.cpu.invalidate_code(0x4400, 0x100);
         }
         if (slice == 120) {
             m.bus.put32(0x5010, 0x39290003);   // addi 9, 9, 3
             m.cpu.invalidate_code(0x5010, 4);
         }
         if (slice == 140) {
             const uint8_t addi5[] = {0x39, 0x29, 0x00, 0x05};   // addi 9, 9, 5
             EXPECT_TRUE(m.cpu.debug_write(0x5010, addi5, 4));
         }
     }},
};

class KeptCheck : public ::testing::TestWithParam<BlockCase> {};

TEST_P(KeptCheck, MatchesSteppedExecution) { expect_same_as_stepped(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Programs, KeptCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wiisim::test
