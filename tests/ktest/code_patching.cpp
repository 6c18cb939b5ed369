// Branch encoding, relocation and feature fix-ups on a scratch buffer.
#include <asm/code-patching.h>
#include <orvex/ktest.h>

// Success returns 0 and a refusal returns 1. The word is the opcode 0x48000000 plus the byte
// displacement in the 0x03fffffc field, with the low bit set for a link.
KTEST(code_patching, branch_encode) {
    u32 i = 0;
    KT_CHECK_EQ(branch_encode(&i, 0x1000, 0x1100, 0), 0);
    KT_CHECK_EQ(i, 0x48000100u);
    // A backward branch wraps into the field: 0x0ff0 - 0x1000 = -0x10, masked to 0x03fffff0, and
    // the link bit makes 0x4bfffff1.
    KT_CHECK_EQ(branch_encode(&i, 0x1000, 0x0ff0, BRANCH_SET_LINK), 0);
    KT_CHECK_EQ(i, 0x4bfffff1u);
    KT_CHECK_EQ(branch_encode(&i, 0x1000, 0x1002, 0), 1);                 // misaligned
    // The displacement is a signed 26-bit value, so 0x02000000 would read back as negative;
    // 0x01fffffc is the farthest forward word.
    KT_CHECK_EQ(branch_encode(&i, 0, 0x02000000, 0), 1);                  // out of range
    KT_CHECK_EQ(branch_encode(&i, 0, 0x01fffffc, 0), 0);
    // With BRANCH_ABSOLUTE the target itself fills the field and the source address plays no part:
    // 0x100 plus the absolute bit 2.
    KT_CHECK_EQ(branch_encode(&i, 0x1000, 0x100, BRANCH_ABSOLUTE), 0);
    KT_CHECK_EQ(i, 0x48000102u);
}

KTEST(code_patching, branch_encode_conditional) {
    u32 i = 0;
    // The condition bits 0x01820000 (branch if equal) are merged with opcode 0x40000000 and a
    // signed 16-bit displacement, which reaches from -0x8000 to 0x7ffc.
    KT_CHECK_EQ(branch_encode_conditional(&i, 0x1000, 0x1000 + 0x7ffc, 0x01820000), 0);
    KT_CHECK_EQ(i, 0x41827ffcu);
    KT_CHECK_EQ(branch_encode_conditional(&i, 0x1000, 0x1000 + 0x8000, 0x01820000), 1);
    KT_CHECK_EQ(branch_encode_conditional(&i, 0x9000, 0x1000, 0x01820000), 0);
    KT_CHECK_EQ(branch_encode_conditional(&i, 0x9000, 0x1000 - 4, 0x01820000), 1);
}

KTEST(code_patching, branch_target_and_relocate) {
    // In order: forward 0x10, back 4, conditional forward 8, absolute 0x10, and a nop. The first
    // and third both land on code[4].
    static u32 code[8] = {0x48000010u, 0x4bfffffcu, 0x41820008u, 0x48000012u, 0x60000000u};
    KT_CHECK_EQ(branch_target_address(&code[0]), (unsigned long)&code[4]);
    KT_CHECK_EQ(branch_target_address(&code[1]), (unsigned long)&code[0]);
    KT_CHECK_EQ(branch_target_address(&code[2]), (unsigned long)&code[4]);
    KT_CHECK_EQ(branch_target_address(&code[3]), 0x10ul);                 // absolute
    u32 out = 0;
    // Moving the branch from code[0] to code[5] turns its displacement from +0x10 into -4, so the
    // target stays the same.
    KT_CHECK_EQ(branch_relocate(&out, &code[5], &code[0]), 0);
    KT_CHECK_EQ(out, 0x4bfffffcu);                                        // still reaches code[4]
    KT_CHECK_EQ(branch_relocate(&out, &code[5], &code[4]), 1);            // not a branch
    KT_CHECK(instr_is_relative_branch(0x48000010u));
    KT_CHECK(!instr_is_relative_branch(0x48000012u));
}

// A section of 4 words with a 2-word alternative whose second word is a
// branch out of the alternative.
static u32 fx_section[4];
static u32 fx_alt[2];
static u32 fx_target[1];
static fixup_entry fx_entry[1];

// Refills the section so that an earlier patch can't show through. Offsets are relative to the
// entry itself; an empty alternative has equal start and end offsets.
static void fx_init(u32 mask, u32 value, bool empty_alt) {
    for (u32& w : fx_section) w = 0x7c000000u;
    fx_alt[0] = 0x38600001u;  // li r3,1
    branch_encode(&fx_alt[1], (unsigned long)&fx_alt[1], (unsigned long)fx_target, 0);
    fixup_entry& e = fx_entry[0];
    e.mask = mask;
    e.value = value;
    e.start_off = (long)fx_section - (long)&e;
    e.end_off = (long)(fx_section + 4) - (long)&e;
    e.alt_start_off = empty_alt ? 0 : (long)fx_alt - (long)&e;
    e.alt_end_off = empty_alt ? 0 : (long)(fx_alt + 2) - (long)&e;
}

KTEST(code_patching, feature_fixup) {
    fx_init(0x10, 0x10, false);
    KT_CHECK_EQ(feature_section_fixup(0x10, fx_entry, fx_entry + 1), 0);  // feature present: kept
    KT_CHECK_EQ(fx_section[0], 0x7c000000u);
    KT_CHECK_EQ(feature_section_fixup(0x00, fx_entry, fx_entry + 1), 0);  // absent: alternative
    KT_CHECK_EQ(fx_section[0], 0x38600001u);
    // The copied branch must be encoded again for its new address, or it would miss fx_target by
    // the distance between the two buffers.
    KT_CHECK_EQ(branch_target_address(&fx_section[1]), (unsigned long)fx_target);
    KT_CHECK_EQ(fx_section[2], PPC_NOP);
    KT_CHECK_EQ(fx_section[3], PPC_NOP);
    fx_init(0x10, 0x10, true);
    feature_section_fixup(0x00, fx_entry, fx_entry + 1);
    for (u32 w : fx_section) KT_CHECK_EQ(w, PPC_NOP);                      // empty: all nops
    // Features 0x10 fail the full test, as 0x10 & 0x210 is not 0x210, yet the section stays until
    // a pass selects 0x200.
    fx_init(0x210, 0x210, false);
    feature_section_fixup_masked(0x10, 0x010, fx_entry, fx_entry + 1, 0);  // selector misses 0x200
    KT_CHECK_EQ(fx_section[0], 0x7c000000u);
    feature_section_fixup_masked(0x10, 0x200, fx_entry, fx_entry + 1, 0);
    KT_CHECK_EQ(fx_section[0], 0x38600001u);
}
