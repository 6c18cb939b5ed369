// The block cache against the one-instruction-at-a-time loop: each program
// runs twice, once through the block dispatcher and once stepped (a
// breakpoint that is never reached keeps the processor in its checked loop),
// in the same slices of time, and must leave the same registers, memory,
// cycle count and instruction count after every slice.
#include <gtest/gtest.h>

#include <fstream>

#include "assemble.h"
#include "block_case.h"

// Translation on, with DBAT0 mapping the first 128 KiB read-write and DBAT1
// the 128 KiB at 0x20000 read only: the set-up of the protection-fault cases.
#define READ_ONLY_DBAT1 \
    "\n        lis 3, 0x0001" \
    "\n        mtsdr1 3" \
    "\n        li 3, 0x0002" \
    "\n        mtspr 537, 3" \
    "\n        mtspr 536, 3" \
    "\n        lis 3, 0x0002" \
    "\n        ori 3, 3, 2" \
    "\n        mtspr 538, 3" \
    "\n        lis 3, 0x0002" \
    "\n        ori 3, 3, 1" \
    "\n        mtspr 539, 3" \
    "\n        li 3, 0x3010" \
    "\n        mtmsr 3" \
    "\n        isync"

// Data translation on through DBAT0 alone (the first 128 KiB, identity,
// read-write) with an empty hash table at 0x10000: the set-up of the
// data-fault cases.
#define IDENTITY_DBAT0 \
    "\n        lis 3, 0x0001       # an empty hash table at 0x10000" \
    "\n        mtsdr1 3" \
    "\n        li 3, 0x0002        # DBAT0: 128 KiB at 0, identity, read-write" \
    "\n        mtspr 537, 3" \
    "\n        mtspr 536, 3" \
    "\n        li 3, 0x3010        # DR on" \
    "\n        mtmsr 3" \
    "\n        isync"

// Two pages of words, 0x4000 and 0x5000, each word naming its address
// (the second page's pairs swapped), and the page at 0x20000000 mapped to
// the first through the page table at 0x10000 (r10 its entry, r11 the
// entry's low word), DBAT0 covering the first 128 KiB: the set-up of the
// mapping-change cases.
#define PAGE_PAIR_MAPPED_AT_0x20000000 \
    "\n        li 6, 0x4000" \
    "\n        li 7, 0x400" \
    "\n        mtctr 7" \
    "\nfill:   stw 6, 0(6)" \
    "\n        stw 7, 4(6)" \
    "\n        stw 7, 0x1000(6)" \
    "\n        stw 6, 0x1004(6)" \
    "\n        addi 6, 6, 8" \
    "\n        bdnz fill" \
    "\n        lis 3, 0x0001       # hash table at 0x10000" \
    "\n        mtsdr1 3" \
    "\n        lis 10, 0x0001" \
    "\n        lis 3, 0x8000       # VSID 0, EA 0x20000000 -> 0x4000" \
    "\n        stw 3, 0(10)" \
    "\n        li 11, 0x4182" \
    "\n        stw 11, 4(10)" \
    "\n        sync" \
    "\n        li 3, 0x0002        # DBAT0: the first 128 KiB, the table with it" \
    "\n        mtspr 537, 3" \
    "\n        mtspr 536, 3" \
    "\n        li 3, 0x3010" \
    "\n        mtmsr 3" \
    "\n        isync"

namespace wiisim::test {
namespace {

class BlockCache : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockCache, MatchesSteppedExecution) { expect_same_as_stepped(GetParam()); }

const std::vector<BlockCase> kCases = {
    // A store over an instruction further on in the running block: the new
    // instruction is the one that runs.
    {"StoreAheadInTheBlock", R"(
        lis 11, 0x3929      # addi 9, 9, 5
        ori 11, 11, 5
        li 9, 0
        li 10, patch@l
        stw 11, 0(10)
patch:  addi 9, 9, 1
        done
    )", {1000000}, false, 5},
    // A loop that rewrites its own body each time round: the block it
    // chains to is dropped and decoded again.
    {"LoopRewritesItsBody", R"(
        li 9, 0
        li 8, 3
        mtctr 8
        li 10, patch@l
        lis 11, 0x3929      # addi 9, 9, 0
loop:   addi 11, 11, 1
        stw 11, 0(10)
patch:  addi 9, 9, 0
        bdnz loop
        done
    )", {1000000}, false, 6},
    // icbi over code that a store changed, then a call into it again.
    {"IcbiThenCallAgain", R"(
        li 9, 0
        li 10, sub@l
        lis 11, 0x3929      # addi 9, 9, 40
        ori 11, 11, 40
        bl sub
        stw 11, 0(10)
        icbi 0, 10
        isync
        bl sub
        done
        .org 0x3400
sub:    addi 9, 9, 1
        blr
    )", {1000000}, false, 41},
    // Straight-line code running over a page boundary, and calls and
    // returns between pages.
    {"CodeAcrossPages", R"(
        li 9, 0
        li 8, 5
        mtctr 8
again:  bl far
        bdnz again
        b cross
        .org 0x3fe8
cross:  addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        done
        .org 0x5008
far:    addi 9, 9, 10
        blr
    )", {1000000}, false, 58},
    // Addressing with rA = 0 (a literal zero, not r0), and a reservation.
    {"ZeroBaseAndReservation", R"(
        li 0, 0x100         # r0 is not the base
        li 4, 0x5800
        li 5, 7
        stw 5, 0(4)
        lwarx 6, 0, 4
        addi 6, 6, 1
        stwcx. 6, 0, 4
        mfcr 7
        lwz 9, 0x5800(0)
        lwzx 8, 0, 4
        add 9, 9, 8
        stwcx. 6, 0, 4      # no reservation left: nothing stored
        stw 9, 0x5804(0)
        done
    )", {1000000}, false, 16},
    // Stop times that fall inside blocks, in several phases; the time base
    // read in the middle of a block shows that instruction's own cycle.
    {"StopInsideBlocks", R"(
        li 9, 0
        li 8, 40
        mtctr 8
loop:   addi 9, 9, 1
        mftb 4
        mfspr 3, 269
        mtsprg 1, 9
        mfsprg 10, 1
        add 10, 10, 4
        addi 9, 9, 2
        rlwinm 7, 9, 3, 0, 28
        xor 6, 7, 9
        stw 6, 0x5800(0)
        lwz 5, 0x5800(0)
        add 9, 9, 5
        bdnz loop
        done
    )", {1, 2, 3, 5, 7, 11, 13, 100}},
    // The time base read inside running blocks, summed.
    {"TimeBaseInsideBlocks", R"(
        li 10, 0
        li 8, 50
        mtctr 8
loop:   mftb 4
        addi 9, 9, 1
        add 10, 10, 4
        mfspr 3, 269
        mtsprg 1, 10
        mfsprg 11, 1
        bdnz loop
        done
    )", {1000000}},
    // Conditional branches leave a block in its middle when taken (and a
    // conditional call returns into the middle of another), in time slices
    // that end anywhere.
    {"ConditionalExitsInsideBlocks", R"(
        li 9, 0
        li 8, 30
        mtctr 8
        li 7, 0
loop:   addi 7, 7, 1
        andi. 6, 7, 3
        beq skip
        addi 9, 9, 1
        cmpwi 7, 10
        bgt- over
        addi 9, 9, 100
over:   addi 9, 9, 2
        cmpwi 7, 5
        beql sub
        addi 9, 9, 4
skip:   bdnz loop
        done
sub:    addi 9, 9, 1000
        blr
    )", {1, 2, 3, 5, 7, 1000000}, false, 1961},
    // An external interrupt already waiting is taken right after the
    // mtmsr that enables it, in the middle of a block.
    {"InterruptEnabledMidBlock", R"(
        li 9, 0
        li 3, 0
        ori 3, 3, 0x9000
        mtmsr 3
        addi 9, 9, 1
        addi 9, 9, 1
        done
    )", {1000000}, true, 0},
    // Interrupts enabled with nothing waiting: the block runs on, and the
    // decrementer interrupts it at its exact cycle.
    {"DecrementerInsideBlocks", R"(
        li 9, 0
        li 3, 0
        ori 3, 3, 0x9000
        li 4, 23
        mtdec 4
        mtmsr 3
loop:   addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        b loop
    )", {1000000}},
    // The same effective address under a new block translation: the
    // cached exit of the indirect call must not reach the old code.
    {"NewTranslationOfTheSameAddress", R"(
        li 3, 0x0002        # IBAT1: 128 KiB at 0, identity
        mtspr 531, 3
        li 3, 0x0003
        mtspr 530, 3
        lis 3, 0x0010       # IBAT0: 0x10000000 -> 0x00100000
        ori 3, 3, 2
        mtspr 529, 3
        lis 3, 0x1000
        ori 3, 3, 3
        mtspr 528, 3
        li 9, 0
        lis 3, 0x3929       # addi 9, 9, 1 ; blr at 0x00100000
        ori 3, 3, 1
        lis 4, 0x0010
        stw 3, 0(4)
        lis 3, 0x4e80
        ori 3, 3, 0x0020
        stw 3, 4(4)
        lis 3, 0x3929       # addi 9, 9, 100 ; blr at 0x00200000
        ori 3, 3, 100
        lis 4, 0x0020
        stw 3, 0(4)
        lis 3, 0x4e80
        ori 3, 3, 0x0020
        stw 3, 4(4)
        li 3, 0x3020        # IR on
        mtmsr 3
        isync
        lis 12, 0x1000
        mtctr 12
        li 8, 2
call:   bctrl
        addi 8, 8, -1
        cmpwi 8, 0
        beq twice
        lis 3, 0x0020       # IBAT0 now points at the second copy
        ori 3, 3, 2
        mtspr 529, 3
        isync
        b call
twice:  done
    )", {1000000}, false, 101},
    // Faults inside hot loops, after many passes with the loop's registers
    // held in host registers: the vectors record SRR0, SRR1, DAR and DSISR,
    // and every register must be the faulting instruction's own.
    // A load walking off the end of a data block translation (DSI).
    {"DataFaultInHotLoop", IDENTITY_DBAT0 R"(
        li 9, 0
        li 4, 0x5000
loop:   addi 9, 9, 1
        lwzu 5, 0x400(4)
        add 9, 9, 5
        rlwinm 6, 9, 2, 0, 29
        b loop
    )", {1000000}, false, 108},
    // A store into a read-only block translation, in odd slices (DSI).
    {"ProtectionFaultInHotLoop", READ_ONLY_DBAT1 R"(
        li 9, 0
        lis 4, 0x0001
        ori 4, 4, 0xf000
loop:   addi 9, 9, 3
        stwx 9, 4, 9
        addi 4, 4, 0x10
        b loop
    )", {7, 1000, 13}, false, 651},
    // lwarx at an address that turns unaligned after 255 passes.
    {"AlignmentFaultInHotLoop", R"(
        li 9, 0
        li 8, 0
loop:   addi 8, 8, 1
        rlwinm 5, 8, 25, 30, 30
        addi 4, 5, 0x5800
        addi 9, 9, 2
        lwarx 7, 0, 4
        add 9, 9, 7
        b loop
    )", {1000000}, false, 512},
    // A trap that fires on the 150th pass (program exception).
    {"TrapInHotLoop", R"(
        li 9, 0
loop:   addi 9, 9, 1
        addi 7, 9, 5
        twi 4, 9, 150
        addi 7, 7, 1
        b loop
    )", {1000000}, false, 150},
    // A system call in every pass of a user-mode loop, served by a vector
    // that counts and returns; the loop ends in a privileged mtmsr.
    {"SystemCallInHotLoop", R"(
        lis 3, 0x3bde       # addi 30, 30, 1 ; rfi at the system call vector
        ori 3, 3, 1
        stw 3, 0xc00(0)
        lis 3, 0x4c00
        ori 3, 3, 0x0064
        stw 3, 0xc04(0)
        icbi 0, 3
        isync
        li 30, 0
        li 9, 0
        li 8, 150
        mtctr 8
        li 3, user@l
        mtsrr0 3
        li 3, 0x4000
        ori 3, 3, 0x3000
        mtsrr1 3
        rfi
user:   addi 9, 9, 3
        sc
        addi 9, 9, 4
        bdnz user
        mtmsr 9
    )", {1000000}, false, 1050},
    // Data translations that change under a hot loop: a page-table entry
    // rewritten (with tlbie), a segment register, a page mapped over a
    // real address, data translation turned off and on, and a block
    // translation set up over it and rewritten.
    {"DataTranslationChanges", R"(
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        li 3, 1
        stw 3, 0x5c00(0)
        li 3, 10
        stw 3, 0x4c00(0)
        lis 4, 0x0003
        li 3, 100
        stw 3, 0xc00(4)
        lis 10, 0x0001
        lis 3, 0x8000       # VSID 0, EA 0x20000000 -> 0x5000
        stw 3, 0(10)
        li 3, 0x5002
        stw 3, 4(10)
        lis 3, 0x8000       # VSID 1, EA 0x20000000 -> 0x30000
        ori 3, 3, 0x80
        stw 3, 0x40(10)
        lis 3, 3
        ori 3, 3, 2
        stw 3, 0x44(10)
        lis 3, 0x8000       # VSID 0, EA 0x5000 -> 0x4000
        stw 3, 0x140(10)
        li 3, 0x4002
        stw 3, 0x144(10)
        sync
        li 9, 0
        li 3, 0x3010
        mtmsr 3
        isync
        lis 4, 0x2000
        ori 4, 4, 0xc00
        bl sum              # 150 x 1
        li 3, 0x3000        # the table is written in real mode
        mtmsr 3
        li 3, 0x4002
        stw 3, 4(10)
        sync
        tlbie 4
        sync
        li 3, 0x3010
        mtmsr 3
        isync
        bl sum              # 150 x 10
        li 3, 1
        mtsr 2, 3
        isync
        bl sum              # 150 x 100
        li 4, 0x5c00
        bl sum              # 150 x 10
        li 3, 0x3000
        mtmsr 3
        isync
        bl sum              # 150 x 1
        lis 4, 0x0004       # a block translation over the page table's
        li 3, 1000
        stw 3, 0xc00(4)
        lis 4, 0x0006
        li 3, 3
        stw 3, 0xc00(4)
        lis 3, 0x0004       # DBAT0: EA 0x20000000 -> 0x40000
        ori 3, 3, 2
        mtspr 537, 3
        lis 3, 0x2000
        ori 3, 3, 2
        mtspr 536, 3
        li 3, 0x3010
        mtmsr 3
        isync
        lis 4, 0x2000
        ori 4, 4, 0xc00
        bl sum              # 150 x 1000
        lis 3, 0x0006       # DBAT0 now -> 0x60000
        ori 3, 3, 2
        mtspr 537, 3
        isync
        bl sum              # 150 x 3
        done
sum:    li 8, 150
        mtctr 8
again:  lwz 5, 0(4)
        add 9, 9, 5
        bdnz again
        blr
    )", {1000000}, false, 168750},
    // A hot loop whose body runs on across a page boundary, then the
    // second page's entry is taken away (with tlbie): the next pass ends in
    // an instruction fault at the boundary, not in the old code.
    {"FetchTranslationRemovedUnderAHotBlock", R"(
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        lis 10, 0x0001
        lis 3, 0x8000       # VSID 0: EA 0x20000000 -> 0x8000, 0x20001000 -> 0x9000
        stw 3, 0(10)
        stw 3, 0x40(10)
        li 3, 0
        ori 3, 3, 0x8002
        stw 3, 4(10)
        ori 3, 3, 0x9002
        stw 3, 0x44(10)
        li 3, 0x0002        # IBAT0: 128 KiB at 0, identity
        mtspr 529, 3
        mtspr 528, 3
        sync
        li 3, 0x3020        # IR on
        mtmsr 3
        isync
        li 9, 0
        lis 12, 0x2000
        ori 12, 12, 0xff0
        mtlr 12
        blrl
        li 3, 0x3000        # the second page's entry goes
        mtmsr 3
        isync
        li 3, 0
        stw 3, 0x40(10)
        sync
        lis 4, 0x2000
        ori 4, 4, 0x1000
        tlbie 4
        sync
        li 3, 0x3020
        mtmsr 3
        isync
        mtlr 12
        blrl
        done
        .org 0x8ff0
        li 8, 150
loop:   addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 8, 8, -1
        cmpwi 8, 0
        bne loop
        blr
    )", {1000000}, false, 753},
    // The same, with the second page mapped anew to other code: the next
    // pass runs that code from the boundary on.
    {"FetchTranslationChangedUnderAHotBlock", R"(
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        lis 10, 0x0001
        lis 3, 0x8000       # VSID 0: EA 0x20000000 -> 0x8000, 0x20001000 -> 0x9000
        stw 3, 0(10)
        stw 3, 0x40(10)
        li 3, 0
        ori 3, 3, 0x8002
        stw 3, 4(10)
        ori 3, 3, 0x9002
        stw 3, 0x44(10)
        li 3, 0x0002        # IBAT0: 128 KiB at 0, identity
        mtspr 529, 3
        mtspr 528, 3
        sync
        li 3, 0x3020        # IR on
        mtmsr 3
        isync
        li 9, 0
        lis 12, 0x2000
        ori 12, 12, 0xff0
        mtlr 12
        blrl
        li 3, 0x3000        # the second page now -> 0xa000
        mtmsr 3
        isync
        li 3, 0
        ori 3, 3, 0xa002
        stw 3, 0x44(10)
        sync
        lis 4, 0x2000
        ori 4, 4, 0x1000
        tlbie 4
        sync
        li 3, 0x3020
        mtmsr 3
        isync
        mtlr 12
        blrl
        done
        .org 0x8ff0
        li 8, 150
loop:   addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 9, 9, 1
        addi 8, 8, -1
        cmpwi 8, 0
        bne loop
        blr
        .org 0xa000
        addi 9, 9, 100
        addi 9, 9, 100
        addi 8, 8, -1
        cmpwi 8, 0
        bne .-0x1c          # to loop, in the first page
        blr
    )", {1000000}, false, 750 + 150 * 203},
    // A data breakpoint set on the word a hot loop reads: the next read
    // of it faults, although the loop's translated code had the page.
    {"DataBreakpointUnderAHotLoop", R"(
        li 9, 0
        li 8, 0
        li 4, 0x5800
        li 3, 5
        stw 3, 0(4)
loop:   addi 8, 8, 1
        lwz 5, 0(4)
        add 9, 9, 5
        cmpwi 8, 150
        bne loop
        li 3, 0x5801        # DABR: reads of 0x5800
        mtspr 1013, 3
        b loop
    )", {1000000}, false, 750},
    // Single-step tracing turned on by the guest inside a hot loop: the
    // trace exception follows the very next instruction.
    {"TraceEnabledInAHotLoop", R"(
        li 9, 0
        li 8, 0
        li 3, 0x3400        # SE on
loop:   addi 8, 8, 1
        cmpwi 8, 150
        bne loop
        mtmsr 3
        addi 9, 9, 7
        addi 9, 9, 9
    )", {1000000}, false, 7},
    // Runs of loads and stores through one base register, checked once per
    // pass against the fast tables: every width, sign extension, unaligned
    // offsets and update forms, loads reading what the pass before stored,
    // and both runs walking over a page boundary (where the check fails and
    // the accesses go one by one), in slices that stop inside them.
    {"CheckedRunsAcrossAPage", R"(
        li 6, 0x4e00
        li 7, 0x400
        mtctr 7
        li 3, 0x35
fill:   stb 3, 0(6)
        addi 3, 3, 0x4b
        addi 6, 6, 1
        bdnz fill
        li 9, 0
        li 8, 80
        mtctr 8
        li 4, 0x4f80
        li 5, 0x4e00
loop:   lbz 10, 0(4)
        lhz 11, 1(4)
        lha 12, 3(4)
        lwz 13, 5(4)
        lhzu 14, 9(4)
        lhau 15, 2(4)
        add 9, 9, 10
        add 9, 9, 11
        add 9, 9, 12
        add 9, 9, 13
        add 9, 9, 14
        add 9, 9, 15
        stb 10, 0(5)
        sth 12, 1(5)
        stw 13, 3(5)
        sthu 11, 7(5)
        stwu 9, 2(5)
        addi 4, 4, -5
        bdnz loop
        done
    )", {501, 37, 1000}},
    // Bases made inside a run from others (an addition, a copy) share
    // their group; a third base starts a new run.
    {"CheckedRunsWithDerivedBases", R"(
        li 6, 0x4000
        li 7, 0x300
        mtctr 7
fill:   stw 7, 0(6)
        addi 6, 6, 4
        bdnz fill
        li 9, 0
        li 8, 100
        mtctr 8
        li 3, 0x4800
        li 4, 0x4000
        li 5, 0x5000
loop:   lwz 10, 0(4)
        addi 6, 4, 8
        lwz 11, 0(6)
        stw 10, 0(5)
        mr 7, 5
        stw 11, 4(7)
        addi 7, 7, 8
        stw 9, 0(7)
        lwz 12, 0(3)
        lwz 13, 4(3)
        add 9, 9, 12
        add 9, 9, 13
        add 9, 9, 11
        addi 4, 4, 4
        addi 5, 5, 12
        addi 3, 3, 8
        bdnz loop
        done
    )", {1000000, 29}},
    // A checked run whose third load is the first past a data block
    // translation's end: the first two have loaded, the fault (DSI) is the
    // third's own, with its address in DAR.
    {"FaultInsideACheckedRun", IDENTITY_DBAT0 R"(
        li 9, 0
        lis 4, 0x0001
        ori 4, 4, 0xff00
loop:   lwz 10, 0(4)
        lwz 11, 4(4)
        lwz 12, 8(4)
        lwz 13, 12(4)
        add 9, 9, 10
        addi 4, 4, 8
        b loop
    )", {1000000}},
    // Stores into a read-only block translation that the loop has already
    // read through: the first pass there faults at its first store.
    {"ProtectionFaultInsideACheckedRun", READ_ONLY_DBAT1 R"(
        li 9, 0
        lis 4, 0x0001
        ori 4, 4, 0xff00
loop:   addi 9, 9, 1
        lwz 5, 0x100(4)     # reads of the page (ahead) are allowed
        lwz 6, 0x108(4)
        stw 9, 0(4)
        stw 9, 4(4)
        sth 9, 8(4)
        stb 9, 10(4)
        add 9, 9, 5
        addi 4, 4, 16
        b loop
    )", {7, 1000, 13}},
    // A checked run over the device registers: every pass goes one access
    // at a time to the device, and reads back what it wrote.
    {"CheckedRunOnDeviceRegisters", R"(
        li 9, 0
        li 8, 150
        mtctr 8
        lis 4, 0x0d00
loop:   addi 10, 9, 3
        stw 10, 0x10(4)
        stw 9, 0x14(4)
        lwz 11, 0x10(4)
        lwz 12, 0x14(4)
        add 9, 11, 12
        bdnz loop
        done
    )", {1000000}},
    // A checked run of stores into the running block's own code: each pass
    // runs the instructions the pass before wrote.
    {"CheckedRunWritesItsBlock", R"(
        li 9, 0
        li 8, 40
        mtctr 8
        li 10, patch@l
        lis 11, 0x3929      # addi 9, 9, 0
        lis 12, 0x3929
loop:   lwz 13, 0(10)       # the page is readable the fast way
        lwz 14, 4(10)
        addi 11, 11, 1
        addi 12, 12, 2
        stw 11, 0(10)
        stw 12, 4(10)
patch:  addi 9, 9, 0
        addi 9, 9, 0
        bdnz loop
        done
    )", {1000000}, false, 40 * 41 / 2 * 3},
    // A data breakpoint set on a word a checked run reads, after the loop
    // has run translated: the next pass faults at that load (the second),
    // not at the first.
    {"DataBreakpointOnACheckedRun", R"(
        li 9, 0
        li 8, 0
        li 4, 0x57fc
        li 3, 5
        stw 3, 4(4)
loop:   addi 8, 8, 1
        lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 6
        cmpwi 8, 150
        bne loop
        li 3, 0x5801        # DABR: reads of 0x5800-0x5807
        mtspr 1013, 3
        b loop
    )", {1000000}, false, 750},
    // Stores through a page-table page that is clean: the first store goes
    // the slow way and sets C; the entry read back has R and C.
    {"CheckedStoresToACleanPage", R"(
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        lis 10, 0x0001
        lis 3, 0x8000       # VSID 0, EA 0x20000000 -> 0x5000, R and C clear
        stw 3, 0(10)
        li 3, 0x5002
        stw 3, 4(10)
        sync
        li 3, 0x3010
        mtmsr 3
        isync
        li 9, 0
        li 8, 150
        mtctr 8
        lis 4, 0x2000
loop:   stw 8, 0x100(4)
        stw 9, 0x104(4)
        lwz 5, 0x100(4)
        lwz 6, 0x104(4)
        add 9, 5, 6
        addi 4, 4, 8
        bdnz loop
        li 3, 0x3000
        mtmsr 3
        isync
        lwz 13, 4(10)
        done
    )", {1000000}},
    // A loop through one checked run keeps the check across its passes:
    // bases moving up by 12 and down by 8, each across a page boundary
    // many passes after the first, loads reading what earlier passes
    // stored, in slices that stop inside the loop.
    {"KeptCheckWalksAcrossPages", R"(
        li 6, 0x4000
        li 7, 0x400
        mtctr 7
        lis 3, 0x1234
fill:   stw 3, 0(6)
        stw 6, 4(6)
        addis 3, 3, 0x0765
        addi 3, 3, 0x4321
        addi 6, 6, 8
        bdnz fill
        li 9, 0
        li 8, 300
        mtctr 8
        li 4, 0x4800
        li 5, 0x5400
loop:   lwz 10, 0(4)
        lhz 11, 4(4)
        lwz 12, 8(4)
        stw 10, 0(5)
        sth 11, 4(5)
        stb 12, 7(5)
        add 9, 9, 10
        add 9, 9, 12
        addi 4, 4, 12
        addi 5, 5, -8
        bdnz loop
        done
    )", {1000000, 97, 1013}},
    // A kept check whose stores walk from a data page into a page of hot
    // translated code: the passes there go the slow way, so the code they
    // wrote is the code the next call runs.
    {"KeptCheckStoresIntoHotCode", R"(
        li 9, 0
        li 8, 50
        mtctr 8
warm:   bl sub
        bdnz warm
        lis 11, 0x3929      # addi 9, 9, 0x100
        ori 11, 11, 0x100
        li 8, 24
        mtctr 8
        li 4, 0x4f80
loop:   stw 11, 0(4)
        stw 11, 4(4)
        addi 4, 4, 8
        bdnz loop
        bl sub
        done
        .org 0x5000
sub:    .rept 40
        addi 9, 9, 1
        .endr
        blr
    )", {1000000}, false, 50 * 40 + 16 * 0x100 + 24},
    // A kept check of loads walking off the end of a data block
    // translation some 500 passes after the first: the fault (DSI) is the
    // first load past the end, on that pass.
    {"KeptCheckFaultsOnALaterPass", IDENTITY_DBAT0 R"(
        li 9, 0
        li 8, 1000
        mtctr 8
        li 5, 0x5800
        lis 4, 0x0001
        ori 4, 4, 0xf004
loop:   lwz 10, 0(4)
        lwz 11, 4(4)
        lwz 12, 8(4)
        add 9, 9, 10
        add 9, 9, 12
        stw 9, 0x10(5)
        stw 11, 0x14(5)
        addi 4, 4, 8
        bdnz loop
        done
    )", {1000000, 333}},
    // A kept check whose page table maps the next page to the device
    // registers: from the pass that reaches it every access goes to the
    // device, and the memory after the first page is left alone.
    {"KeptCheckWalksIntoADevicePage", R"(
        lis 3, 0x0001       # hash table at 0x10000
        mtsdr1 3
        lis 10, 0x0001
        lis 3, 0x8000       # VSID 0, EA 0x20000000 -> 0x4000
        stw 3, 0(10)
        li 3, 0x4182        # R, C, read-write
        stw 3, 4(10)
        stw 3, 64(10)       # EA 0x20001000 -> the device registers
        lis 3, 0x0d00
        ori 3, 3, 0x0182
        stw 3, 68(10)
        sync
        li 3, 0x3010
        mtmsr 3
        isync
        li 9, 0
        li 8, 600
        mtctr 8
        lis 4, 0x2000
loop:   stw 8, 0(4)
        stw 9, 4(4)
        lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 5, 6
        addi 9, 9, 1
        addi 4, 4, 8
        bdnz loop
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 211}},
    // A loop entered again after its page is mapped elsewhere (page table
    // entry rewritten, tlbie), with its base back where it started: each
    // entry checks afresh, so the loads read the new page.
    {"KeptCheckAfterAMappingChange", PAGE_PAIR_MAPPED_AT_0x20000000 R"(
        li 9, 0
        li 12, 6
        lis 13, 0x2000
outer:  li 8, 16
        mtctr 8
        addi 4, 13, 0x100
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        add 9, 9, 6
        addi 4, 4, 8
        bdnz loop
        xori 11, 11, 0x1000     # the other page
        stw 11, 4(10)
        sync
        tlbie 13
        sync
        addi 12, 12, -1
        cmpwi 12, 0
        bne outer
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000}},
    // Two loops with kept checks entered in turn, each left with passes
    // to spare and entered straight by a branch: each entry checks afresh
    // rather than go on from the other loop's page.
    {"KeptChecksOfTwoLoopsInTurn", R"(
        li 6, 0x4000
        li 7, 0x400
        mtctr 7
fill:   stw 6, 0(6)
        stw 7, 4(6)
        stw 7, 0x1000(6)
        stw 6, 0x1004(6)
        addi 6, 6, 8
        bdnz fill
        li 9, 0
        li 12, 8
outer:  li 8, 16
        mtctr 8
        li 4, 0x4100
        b loopa
loopa:  lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        add 9, 9, 6
        addi 4, 4, 8
        bdnz loopa
        li 8, 16
        mtctr 8
        li 7, 0x5100
        b loopb
loopb:  lwz 5, 0(7)
        lwz 6, 4(7)
        add 9, 9, 5
        xor 9, 9, 6
        addi 7, 7, 8
        bdnz loopb
        addi 12, 12, -1
        cmpwi 12, 0
        bne outer
        done
    )", {1000000}},
    // The page a kept loop reads mapped elsewhere on every pass by the
    // loop itself (page table entry rewritten, tlbie): each pass reads
    // the page mapped now.
    {"MappingChangedInsideAKeptLoop", PAGE_PAIR_MAPPED_AT_0x20000000 R"(
        li 9, 0
        li 8, 100
        mtctr 8
        lis 4, 0x2000
loop:   lwz 5, 0(4)
        lwz 6, 4(4)
        add 9, 9, 5
        add 9, 9, 6
        xori 11, 11, 0x1000     # the other page
        stw 11, 4(10)
        tlbie 4
        addi 4, 4, 8
        bdnz loop
        li 3, 0x3000
        mtmsr 3
        isync
        done
    )", {1000000, 77}},
    // Into user mode and back by system call, in slices of odd lengths.
    {"UserModeAndBack", R"(
        li 9, 0
        li 3, user@l
        mtsrr0 3
        li 3, 0x4000
        ori 3, 3, 0x3000
        mtsrr1 3
        rfi
user:   addi 9, 9, 3
        addi 9, 9, 4
        sc
    )", {3, 4}},
};

// Many hot blocks through a code buffer far too small for them: it fills,
// is emptied between runs and filled again, many times over, and the
// program runs on exactly as when stepped.
TEST(BlockCacheBuffer, RefilledWhenFull) {
    std::string code = R"(
        li 9, 0
        li 8, 4
        mtctr 8
again:
)";
    const int kSubs = 300;
    for (int i = 0; i < kSubs; ++i) code += "        bl s" + std::to_string(i) + "\n";
    code += "        bdnz again\n        done\n";
    for (int i = 0; i < kSubs; ++i)
        code += "s" + std::to_string(i) + ": addi 9, 9, " + std::to_string(i % 7 + 1) +
                "\n        xor 10, 10, 9\n        rlwinm 11, 10, 3, 0, 31\n        add 12, 12, 11\n        blr\n";
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + code, 0, err);
    ASSERT_FALSE(w.empty()) << err;
    Outcome o[2];
    uint64_t refills = 0;
    for (int way = 0; way < 2; ++way) {
        TestMachine m;
        m.bus.put_words(0, w);
        m.st().pc = 0x3000;
        m.st().msr = 0x3000;
        if (way == 0) {
            m.cpu.add_breakpoint(0xfffffff0);
        } else {
            m.cpu.set_translation(true, 1);
            m.cpu.set_translation_buffer(128 << 10);
        }
        for (int i = 0; i < 4000; ++i) {
            StopReason why = m.cpu.run(m.clock.now() + 301);
            o[way].why.push_back(why);
            o[way].insns.push_back(m.cpu.instructions());
            o[way].regs.push_back(registers(m));
            if (why != StopReason::CycleLimit) break;
        }
        if (way == 1) refills = m.cpu.translation_refills();
    }
    ASSERT_EQ(o[0].why.back(), StopReason::Requested);
    EXPECT_EQ(o[1].why, o[0].why);
    EXPECT_EQ(o[1].insns, o[0].insns);
    EXPECT_EQ(o[1].regs, o[0].regs);
    EXPECT_EQ(o[1].regs.back()[9], 4788u);   // 4 x (1 + 2 + ... + 7, 42 times, + 1 + ... + 6)
    EXPECT_GE(refills, 3u);
}

// A device writes new code over a hot subroutine (as DMA does, behind the
// processor) in the middle of a run: the next call runs the new code, with
// the subroutine translated at once, after its hundredth call, or never.
TEST(BlockCacheBuffer, CodeWrittenByADevice) {
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + R"(
        li 9, 0
        li 8, 0
        lis 25, 0x0d00
loop:   addi 8, 8, 1
        stw 8, 0x10(25)     # the device rewrites sub on the 150th
        bl sub
        cmpwi 8, 200
        blt loop
        done
        .org 0x3400
sub:    addi 9, 9, 1
        blr
    )", 0, err);
    ASSERT_FALSE(w.empty()) << err;
    auto run = [&](RunWay way, uint32_t hot) {
        TestMachine m;
        m.bus.put_words(0, w);
        m.st().pc = 0x3000;
        m.st().msr = 0x3000;
        if (way == RunWay::Stepped) m.cpu.add_breakpoint(0xfffffff0);
        else m.cpu.set_translation(way == RunWay::Translated, hot);
        m.bus.on_write = [&](uint32_t pa, uint64_t v) {
            if (pa != kRegBase + 0x10 || v != 150) return;
            m.bus.put32(0x3400, 0x39290064);   // addi 9, 9, 100
            m.cpu.invalidate_code(0x3400, 4);
        };
        std::vector<uint64_t> seen;
        for (int i = 0; i < 100; ++i) {
            StopReason why = m.cpu.run(m.clock.now() + 1000000);
            if (why != StopReason::CycleLimit) break;
        }
        seen.push_back(m.cpu.instructions());
        seen.push_back(m.clock.now());
        for (uint32_t r : registers(m)) seen.push_back(r);
        return seen;
    };
    auto stepped = run(RunWay::Stepped, 1);
    EXPECT_EQ(stepped[2 + 9], 149u + 51u * 100u);
    EXPECT_EQ(run(RunWay::Interpreted, 1), stepped);
    EXPECT_EQ(run(RunWay::Translated, 1), stepped);
    EXPECT_EQ(run(RunWay::Translated, Cpu::kDefaultHotBlock), stepped);
}

// Translated code is never in memory that is writable and executable at
// once: not while the program runs (seen from a device write), nor after.
TEST(BlockCacheBuffer, NeverWritableAndExecutable) {
    auto rwx = [] {
        std::ifstream maps("/proc/self/maps");
        std::string line, found;
        while (std::getline(maps, line))
            if (line.find(" rwx") != std::string::npos) found += line + "\n";
        return found;
    };
    ASSERT_EQ(rwx(), "");
    std::string err;
    auto w = assemble(std::string(kVectorPrelude) + R"(
        li 9, 0
        li 8, 200
        mtctr 8
loop:   addi 9, 9, 1
        bl sub
        bdnz loop
        done
sub:    addi 9, 9, 2
        blr
    )", 0, err);
    ASSERT_FALSE(w.empty()) << err;
    TestMachine m;
    m.bus.put_words(0, w);
    m.st().pc = 0x3000;
    m.st().msr = 0x3000;
    m.cpu.set_translation(true, 1);
    std::string during;
    m.bus.on_stop = [&] {
        during = rwx();
        m.cpu.request_stop();
    };
    EXPECT_EQ(m.cpu.run(1000000), StopReason::Requested);
    EXPECT_EQ(m.st().gpr[9], 600u);
    EXPECT_EQ(during, "");
    EXPECT_EQ(rwx(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, BlockCache, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wiisim::test
