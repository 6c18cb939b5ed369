// Single instructions run by the emulator on a register frame: results
// written where the processor would write them, branches taken or not by
// their conditions, and the instructions that are never emulated refused.
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {
register_frame frame() {
    register_frame r{};
    r.nip = 0x1000;
    for (unsigned i = 0; i < 32; i++) r.gpr[i] = i * 0x10;
    r.lr = 0x2000;
    r.ctr = 2;
    return r;
}
}  // namespace

KTEST(emulate_step, compute_and_condition_register_results) {
    const struct {
        u32 word;
        unsigned reg;
        unsigned long want;
    } cases[] = {
        {0x38640005, 3, 0x45},         // addi r3,r4,5
        {0x38600005, 3, 5},            // li r3,5 (rA 0)
        {0x3c641234, 3, 0x12340040},   // addis r3,r4,0x1234
        {0x6083ff00, 3, 0xff40},       // ori r3,r4,0xff00
        {0x6c830001, 3, 0x10040},      // xoris r3,r4,1
        {0x5483103a, 3, 0x100},        // rlwinm r3,r4,2,0,29
        {0x7c642a14, 3, 0x90},         // add r3,r4,r5
        {0x7c642850, 3, 0x10},         // subf r3,r4,r5
        {0x7c6400d0, 3, 0xffffffc0},   // neg r3,r4
        {0x7c832b78, 3, 0x50},         // or r3,r4,r5
        {0x7c832830, 3, 0x400000},     // slw r3,r4,r5
    };
    for (const auto& c : cases) {
        register_frame r = frame();
        KT_CHECK_EQ(instr_emulate(&r, c.word), 1);
        KT_CHECK_EQ(r.gpr[c.reg], c.want);
        KT_CHECK_EQ(r.nip, 0x1004ul);
    }
    // cmpwi cr7,r4,0x40: equal; andi. r3,r4,0 sets EQ in CR0.
    register_frame r = frame();
    KT_CHECK_EQ(instr_emulate(&r, 0x2f840040), 1);
    KT_CHECK_EQ(r.ccr & 0xf, 0x2ul);
    KT_CHECK_EQ(instr_emulate(&r, 0x70830000), 1);
    KT_CHECK_EQ(r.ccr >> 28, 0x2ul);
    // mflr r3, mtctr r4.
    KT_CHECK_EQ(instr_emulate(&r, 0x7c6802a6), 1);
    KT_CHECK_EQ(r.gpr[3], 0x2000ul);
    KT_CHECK_EQ(instr_emulate(&r, 0x7c8903a6), 1);
    KT_CHECK_EQ(r.ctr, 0x40ul);
}

KTEST(emulate_step, branches_and_refused_instructions) {
    register_frame r = frame();
    KT_CHECK_EQ(instr_emulate(&r, 0x48000011), 1);  // bl +0x10
    KT_CHECK_EQ(r.nip, 0x1010ul);
    KT_CHECK_EQ(r.lr, 0x1004ul);
    r = frame();
    KT_CHECK_EQ(instr_emulate(&r, 0x4bfffffc), 1);  // b -4
    KT_CHECK_EQ(r.nip, 0xffcul);
    // bdnz +8 with CTR 2 is taken and leaves 1; again it falls through.
    KT_CHECK_EQ(instr_emulate(&r, 0x42000008), 1);
    KT_CHECK_EQ(r.nip, 0x1004ul);
    KT_CHECK_EQ(r.ctr, 1ul);
    KT_CHECK_EQ(instr_emulate(&r, 0x42000008), 1);
    KT_CHECK_EQ(r.nip, 0x1008ul);
    KT_CHECK_EQ(r.ctr, 0ul);
    // beq cr0 with EQ clear falls through; blr goes to LR.
    r = frame();
    KT_CHECK_EQ(instr_emulate(&r, 0x41820010), 1);
    KT_CHECK_EQ(r.nip, 0x1004ul);
    KT_CHECK_EQ(instr_emulate(&r, 0x4e800020), 1);
    KT_CHECK_EQ(r.nip, 0x2000ul);
    // A kernel-frame load through the executor.
    static u32 word = 0x11223344;
    r = frame();
    r.gpr[4] = (unsigned long)&word;
    KT_CHECK_EQ(instr_emulate(&r, 0x80640000), 1);  // lwz r3,0(r4)
    KT_CHECK_EQ(r.gpr[3], 0x11223344ul);
    KT_CHECK_EQ(instr_emulate(&r, 0x44000002), -1);  // sc
    KT_CHECK_EQ(instr_emulate(&r, 0x4c000064), -1);  // rfi
    KT_CHECK_EQ(instr_emulate(&r, 0x7fe00008), 0);   // trap
    KT_CHECK_EQ(instr_emulate(&r, 0x00000000), 0);
}
