// Directed supervisor-level programs run on qemu-system-ppc -M none -cpu
// 750cl and in the model; the results each program records in memory
// (exception entry state, translated data, page table words) must match.
// That machine has no time base, so nothing here uses the decrementer.
// Left to the model's own tests: the alignment exceptions of misaligned
// lmw/stmw, stwcx. and floating-point accesses, the DSI of a direct-store
// segment, the ISI of a fetch from a guarded page and the DSI of lwarx or
// stwcx. on cache-inhibited or write-through memory, which the processor
// manual lists and the reference does not raise (it takes no exception
// for the reservation on a cache-inhibited block); dcbz_l, which it does
// not know.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "assemble.h"
#include "test_machine.h"

namespace wiisim::test {
namespace {

// Runs short supervisor programs in the model, once interpreted and once translated, and in qemu,
// and requires the same 100 result words from each. A test passes an assembly body to compare,
// which puts it behind the shared prelude and checks both model runs against one reference dump.
// Memory at 0x5000 is the only channel back: five-word exception records grow up from word 0,
// tests store their own values from word 80, and word 99 marks the end. A body that uses those
// upper words may take at most 15 exceptions before its closing sc, whose vector word also goes
// into a record.
constexpr uint32_t kResults = 0x5000, kResultWords = 100;

// Vectors record {vector, SRR0, SRR1, DAR, DSISR} at r28 and return past the
// faulting instruction (or to r27 for an instruction storage fault); a system
// call with r0 = 99 ends the program.  r26 counts the exceptions.
const char* const kPrelude = R"(
    .text
    .globl _start
    .org 0
    .irp v, 2,3,4,5,6,7,8,9,12,13
    .org \v * 0x100
    mtsprg 0, 3
    li 3, \v * 0x100
    b record
    .endr
    .org 0x2000
record:
    stw 3, 0(28)
    cmpwi 3, 0xc00
    bne 1f
    cmpwi 0, 99
    beq finish
1:  mfsrr0 3
    stw 3, 4(28)
    mfsrr1 3
    stw 3, 8(28)
    mfdar 3
    stw 3, 12(28)
    mfdsisr 3
    stw 3, 16(28)
    addi 28, 28, 20
    addi 26, 26, 1
    lwz 3, -20(28)
    cmpwi 3, 0x400
    beq 2f
    cmpwi 3, 0xc00
    mfsrr0 3
    beq 3f
    addi 3, 3, 4
3:  mtsrr0 3
    mfsprg 3, 0
    rfi
2:  mtsrr0 27
    li 3, 0x1000        # resume with translation off
    mtsrr1 3
    mfsprg 3, 0
    rfi
finish:
    li 3, 0x1000
    mtmsr 3
    isync
    lis 4, 0
    addi 26, 26, 1          # exceptions taken + 1: nonzero marks the end
    stw 26, 0x5000 + 4 * 99(4)
    b .
    .org 0x3000
_start:
    # ME on and vectors at 0, through rfi: the reference's mtmsr does not
    # change ME, so every mtmsr below keeps it set.
    lis 3, 1f@ha
    addi 3, 3, 1f@l
    mtsrr0 3
    li 3, 0x1000
    mtsrr1 3
    rfi
1:
    li 26, 0
    lis 28, 0
    ori 28, 28, 0x5000
)";

// The image is loaded at 0, so the .org lines put the vectors, the handler at 0x2000 and _start at
// 0x3000 where the processor expects them. The body follows _start and has to stay below 0x5000,
// where the results go. An empty result is recorded as a failure here and ends compare.
std::vector<uint32_t> build(const std::string& body) {
    std::string err;
    auto w = assemble(std::string(kPrelude) + body, 0, err);
    EXPECT_FALSE(w.empty()) << err;
    return w;
}

// Each call builds a new TestMachine, so the two runs share no memory or registers. The entry MSR
// has the IP bit (0x40) set; the rfi in the prelude clears it and so moves the vectors to 0.
std::vector<uint32_t> run_model(const std::vector<uint32_t>& prog, bool translated) {
    TestMachine m;
    m.cpu.set_translation(translated, 1);
    m.bus.put_words(0, prog);
    m.st().pc = 0x3000;
    m.st().msr = 0x40;
    // The program ends in a branch to itself and does not ask to stop, so this budget has to cover
    // all of it; the end marker tells whether it did.
    m.cpu.run(2'000'000);
    std::vector<uint32_t> r;
    for (uint32_t k = 0; k < kResultWords; ++k) r.push_back(m.bus.get32(kResults + k * 4));
    return r;
}

// Returns false when no complete dump was read. True does not mean that the program ended: if no
// dump has the end marker, r keeps the last complete one.
bool run_qemu(const std::vector<uint32_t>& prog, std::vector<uint32_t>& r) {
    std::string bin = temp_path("sys.bin");
    write_file(bin, words_to_bytes(prog));
    // The results are dumped a few times: a loaded machine may not have
    // started the program by the first dump.  The first dump whose last
    // word (set when the program ends) is there counts.
    std::ostringstream cmd;
    // The sleeps add up, so the dumps come about 0.4, 1, 2 and 4 seconds after the start. The
    // first loader device places the raw image at 0, the second sets the processor's pc to 0x3000,
    // and timeout bounds a hung emulator.
    cmd << "(for t in 0.4 0.6 1 2; do sleep $t; echo 'xp /" << kResultWords << "wx " << kResults
        << "'; done; echo quit) | timeout 30 qemu-system-ppc -M none -cpu 750cl -m 32M -display none "
           "-monitor stdio -device loader,file="
        << bin << ",addr=0,force-raw=on -device loader,addr=0x3000,cpu-num=0 2>&1";
    FILE* p = popen(cmd.str().c_str(), "r");
    if (!p) return false;
    char line[512];
    std::vector<uint32_t> dump;
    r.clear();
    while (fgets(line, sizeof line, p)) {
        unsigned long long addr;
        unsigned w[4];
        int n = std::sscanf(line, "%llx: 0x%x 0x%x 0x%x 0x%x", &addr, &w[0], &w[1], &w[2], &w[3]);
        // Monitor prompts and messages share this stream, so a line counts only if it has an
        // address from 0x5000 to 0x518f and at least one word.
        if (n < 2 || addr < kResults || addr >= kResults + kResultWords * 4) continue;
        // The line for 0x5000 opens a new dump, so the words of an incomplete one cannot run into
        // it.
        if (addr == kResults) dump.clear();
        for (int k = 0; k < n - 1; ++k) dump.push_back(w[k]);
        if (dump.size() == kResultWords && (r.size() != kResultWords || !r[kResultWords - 1])) r = dump;
    }
    pclose(p);
    std::remove(bin.c_str());
    return r.size() == kResultWords;
}

// The skip and the ASSERT lines return from this function only, so a test must not go on to work
// that relies on the comparison having run.
void compare(const std::string& body) {
    if (!have_tool("qemu-system-ppc")) GTEST_SKIP() << "qemu-system-ppc not installed";
    auto prog = build(body);
    ASSERT_FALSE(prog.empty());
    std::vector<uint32_t> ref;
    ASSERT_TRUE(run_qemu(prog, ref)) << "no result dump from qemu-system-ppc";
    for (bool translated : {false, true}) {
        SCOPED_TRACE(translated ? "translated" : "interpreted");
        auto model = run_model(prog, translated);
        EXPECT_NE(model[99], 0u) << "the program did not finish in the model";
        std::string table;
        char line[160];
        for (uint32_t k = 0; k < kResultWords; k += 5) {
            std::snprintf(line, sizeof line, "%2u model %08x %08x %08x %08x %08x | qemu %08x %08x %08x %08x %08x\n", k / 5,
                          model[k], model[k + 1], model[k + 2], model[k + 3], model[k + 4], ref[k], ref[k + 1], ref[k + 2],
                          ref[k + 3], ref[k + 4]);
            // Row 16 holds words 80 to 84. A row is listed if its first word is nonzero on either
            // side; the check below covers all 100 words.
            if (model[k] || ref[k]) table += line;
        }
        EXPECT_EQ(model, ref) << table;
    }
}

// User mode comes last because only an exception leaves it. The fetch from 0x50000000 has no next
// instruction to return to, so r27 must hold resume before that rfi. The plain sc is recorded and
// resumed without adding 4, since SRR0 already points past it. That makes 13 records and an end
// marker of 14; the closing sc leaves just its vector, 0xc00, in the next record.
TEST(SystemDiff, ExceptionEntry) {
    compare(R"(
        li 5, 0x102
        .long 0                 # illegal
        tw 4, 5, 5              # trap
        twi 31, 0, 0
        lwarx 6, 5, 0           # alignment
        li 3, 0x1000            # FP off: floating-point unavailable
        mtmsr 3
        lfd 1, 0(5)
        lis 4, 0x0100
        li 3, 0x3010            # data translation on, no mapping
        mtmsr 3
        lwz 6, 0x100(4)
        stw 6, 0x104(4)
        dcbz 4, 5
        li 3, 0x1000
        mtmsr 3
        lis 3, 0x5000           # instruction fetch with nothing mapped
        mtsrr0 3
        li 3, 0x1020
        mtsrr1 3
        lis 27, resume@ha
        addi 27, 27, resume@l
        rfi
resume:
        li 3, 0x1000
        mtmsr 3
        lis 3, user@ha
        addi 3, 3, user@l
        mtsrr0 3
        li 3, 0x7000            # user mode: PR | FP | ME
        mtsrr1 3
        rfi
user:
        mfmsr 3                 # privileged
        mtspr 287, 3
        mfspr 3, 1008
        sc
        li 0, 99
        sc
    )");
}

// The 0x1e in the second upper register is a length field of 7 plus the supervisor valid bit: (7 +
// 1) * 128 KiB = 1 MiB. MSR 0x1010 turns on data translation alone, so code still runs from
// physical addresses. The 77 stored at 0x80000010 is read back untranslated from 0x00100010 into
// word 80. Word 81 gets r7, which must still hold the value from the read-only block after the
// faulting load at 0x80020000.
TEST(SystemDiff, BlockTranslation) {
    compare(R"(
        lis 3, 0x8000
        ori 3, 3, 2             # 128 KiB at 0x80000000, supervisor only
        mtdbatu 0, 3
        lis 4, 0x0010
        ori 4, 4, 2             # -> 0x00100000, read/write
        mtdbatl 0, 4
        lis 3, 0x9000
        ori 3, 3, 0x1e          # 1 MiB at 0x90000000, supervisor
        mtdbatu 1, 3
        lis 4, 0x0020
        ori 4, 4, 1             # -> 0x00200000, read-only
        mtdbatl 1, 4
        isync
        li 3, 0x1010
        mtmsr 3
        isync
        lis 5, 0x8000
        li 6, 77
        stw 6, 0x10(5)
        lis 5, 0x9000
        ori 5, 5, 0x4000
        lwz 7, 0(5)
        stw 6, 0(5)             # protection
        lis 5, 0x8002           # just past the 128 KiB block
        lwz 7, 0(5)
        li 3, 0x1000
        mtmsr 3
        isync
        lis 4, 0x0010
        lwz 8, 0x10(4)
        stw 8, 0x5000 + 4 * 80(0)
        stw 7, 0x5000 + 4 * 81(0)
        li 0, 99
        sc
    )");
}

// The macro works out each entry's address from the hash. For 0x20001000 it is 0x123 ^ 1 = 0x122,
// times 64 = 0x4880, so slot 3 lies at 0x00104898. For 0x20002000 the hash 0x121 is inverted to
// 0x2de, which puts slot 7 at 0x0010b7b8. Words 80 and 81 show 55 and 99 passing through the two
// mappings. After the remap, word 83 is read before tlbie and still gives 55; word 84 is read
// after it, from 0x00302008.
TEST(SystemDiff, HashTableTranslationAndReferenceBits) {
    // 64 KiB table at 0x00100000; VSID 0x123 for segment 2.  Page 0x20001000
    // in slot 3 of its primary group, page 0x20002000 in slot 7 of its
    // secondary group, page 0x20003000 read-only for key 1.
    compare(R"(
        .macro pte ea, pa, pp, sec, slot
        lis 9, 0x0010
        li 10, ((0x123 ^ ((\ea >> 12) & 0xffff)) ^ (\sec * 0x7ffff)) & 0x3ff
        slwi 10, 10, 6
        or 9, 9, 10
        addi 9, 9, \slot * 8
        lis 10, 0x8000 | (0x123 >> 9)
        ori 10, 10, ((0x123 << 7) & 0xffff) | (\sec << 6) | ((\ea >> 22) & 0x3f)
        stw 10, 0(9)
        lis 10, \pa >> 16
        ori 10, 10, (\pa & 0xf000) | \pp
        stw 10, 4(9)
        .endm
        pte 0x20001000, 0x00300000, 2, 0, 3
        pte 0x20002000, 0x00301000, 2, 1, 7
        pte 0x20003000, 0x00302000, 1, 0, 0
        lis 3, 0x0010
        mtsdr1 3
        lis 3, 0x2000           # Kp: user accesses use key 1
        ori 3, 3, 0x123
        mtsr 2, 3
        isync
        li 6, 55
        lis 4, 0x30
        stw 6, 8(4)
        li 3, 0x1010
        mtmsr 3
        isync
        lis 5, 0x2000
        lwz 7, 0x1008(5)
        li 8, 99
        stw 8, 0x2010(5)
        lwz 11, 0x3000(5)
        stw 11, 0x3000(5)       # supervisor, key 0: allowed
        lwz 12, 0x4000(5)       # no entry
        li 3, 0x1000
        mtmsr 3
        isync
        stw 7, 0x5000 + 4 * 80(0)
        lis 4, 0x30
        lwz 7, 0x1010(4)
        stw 7, 0x5000 + 4 * 81(0)
        # Remap 0x20001000 to 0x00302000 without tlbie: the old mapping stays.
        lis 9, 0x0010
        li 10, (0x123 ^ 1) & 0x3ff
        slwi 10, 10, 6
        or 9, 9, 10
        lwz 10, 3 * 8 + 4(9)
        stw 10, 0x5000 + 4 * 82(0)      # R set, C clear
        lis 10, 0x0030
        ori 10, 10, 0x2000 | 2
        stw 10, 3 * 8 + 4(9)
        sync
        li 3, 0x1010
        mtmsr 3
        isync
        lwz 13, 0x1008(5)
        tlbie 5
        addi 5, 5, 0x1000
        tlbie 5
        sync
        lwz 14, 8(5)
        li 3, 0x1000
        mtmsr 3
        isync
        stw 13, 0x5000 + 4 * 83(0)
        stw 14, 0x5000 + 4 * 84(0)
        lis 9, 0x0010
        li 10, (~(0x123 ^ 2)) & 0x3ff
        slwi 10, 10, 6
        or 9, 9, 10
        lwz 10, 7 * 8 + 4(9)
        stw 10, 0x5000 + 4 * 85(0)      # R and C set
        li 0, 99
        sc
    )");
}


// Four accesses fault: the store to the read-only page, the supervisor load from the user-only
// block, the fetch from segment 3 and the user load from the page with pp 0. Allowed accesses
// leave no record, so a wrong fault on one shows as an additional record and an end marker above
// 5. The same page at 0x20001000 is readable in supervisor mode and refused in user mode, because
// only Kp is set in the segment register.
TEST(SystemDiff, SegmentsKeysAndUserBlocks) {
    // Table at 0x00100000 as above; segment 2 VSID 0x123 with Kp (user key 1),
    // segment 3 no-execute, segment 4 a direct-store segment.
    compare(R"(
        .macro pte ea, pa, pp, sec, slot, wimg=0
        lis 9, 0x0010
        li 10, ((0x123 ^ ((\ea >> 12) & 0xffff)) ^ (\sec * 0x7ffff)) & 0x3ff
        slwi 10, 10, 6
        or 9, 9, 10
        addi 9, 9, \slot * 8
        lis 10, 0x8000 | (0x123 >> 9)
        ori 10, 10, ((0x123 << 7) & 0xffff) | (\sec << 6) | ((\ea >> 22) & 0x3f)
        stw 10, 0(9)
        lis 10, \pa >> 16
        ori 10, 10, (\pa & 0xf000) | (\wimg << 3) | \pp
        stw 10, 4(9)
        .endm
        pte 0x20001000, 0x00300000, 0, 0, 0     # no access for key 1
        pte 0x20002000, 0x00301000, 3, 0, 0     # read-only for both keys
        pte 0x20003000, 0x00302000, 2, 0, 0     # read/write
        pte 0x20004000, 0x00303000, 2, 0, 0, 1  # guarded
        lis 3, 0x0010
        mtsdr1 3
        lis 3, 0x2000
        ori 3, 3, 0x123
        mtsr 2, 3
        lis 3, 0x1000           # no-execute
        ori 3, 3, 0x123
        mtsr 3, 3
        lis 3, 0x8000           # direct-store
        mtsr 4, 3
        # A user-only block at 0x90000000 -> 0x00200000.
        lis 3, 0x9000
        ori 3, 3, 1
        mtdbatu 2, 3
        mtibatu 2, 3
        lis 4, 0x0020
        ori 4, 4, 2
        mtdbatl 2, 4
        mtibatl 2, 4
        isync
        # Supervisor data accesses.
        li 3, 0x1010
        mtmsr 3
        isync
        lis 5, 0x2000
        lwz 6, 0x1000(5)        # key 0: allowed
        stw 6, 0x2000(5)        # read-only: protection
        lis 7, 0x9000
        lwz 6, 0(7)             # user-only block in supervisor mode: no BAT, no entry
        li 3, 0x1000
        mtmsr 3
        isync
        # Instruction fetch from a no-execute segment.
        lis 27, 1f@ha
        addi 27, 27, 1f@l
        lis 3, 0x3000
        mtsrr0 3
        li 3, 0x1020
        mtsrr1 3
        rfi
1:      # User mode with data translation: key 1.
        lis 3, user@ha
        addi 3, 3, user@l
        mtsrr0 3
        li 3, 0x5010            # PR | ME | DR
        mtsrr1 3
        rfi
user:
        lis 5, 0x2000
        lwz 6, 0x1000(5)        # key 1, pp 0: protection
        lwz 6, 0x2000(5)        # read-only: allowed
        lwz 6, 0x3000(5)
        stw 6, 0x3004(5)
        lis 7, 0x9000
        li 6, 123
        stw 6, 8(7)             # user block
        li 0, 99
        sc
    )");
}

// Word 80 shows which of the written MSR bits read back. ILE selects the byte order of exception
// handlers, so the MSR is set back to 0x1000 before anything can trap. Overwriting SPRG0 does no
// harm, as the vectors save r3 there before reading it. The mfsrin takes the segment number from
// the top four bits of r7, so 0x70000000 reads the register that mtsr 7 wrote.
TEST(SystemDiff, MachineStateRegister) {
    compare(R"(
        lis 3, 1                # ILE
        ori 3, 3, 0x1000 | 0x0800 | 0x0100 | 0x80 | 0x8 | 0x2
        mtmsr 3
        isync
        mfmsr 4
        li 3, 0x1000
        mtmsr 3
        isync
        stw 4, 0x5000 + 4 * 80(0)
        lis 3, 0x1234
        ori 3, 3, 0x5678
        mtsprg 0, 3
        mtsprg 1, 3
        mtsprg 2, 3
        mtsprg 3, 3
        mfsprg 5, 3
        stw 5, 0x5000 + 4 * 81(0)
        mtsrr0 3
        mfsrr0 5
        stw 5, 0x5000 + 4 * 82(0)
        mtdar 3
        mfdar 5
        stw 5, 0x5000 + 4 * 83(0)
        mtdsisr 3
        mfdsisr 5
        stw 5, 0x5000 + 4 * 84(0)
        li 6, 0x55
        mtsr 7, 6
        lis 7, 0x7000
        mfsrin 5, 7
        stw 5, 0x5000 + 4 * 85(0)
        mfpvr 5
        rlwinm 5, 5, 16, 16, 31  # version half only (revisions differ)
        stw 5, 0x5000 + 4 * 86(0)
        li 0, 99
        sc
    )");
}

}  // namespace
}  // namespace wiisim::test
