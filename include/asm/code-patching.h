// Writing instructions into kernel text and building branch instructions.
#pragma once

#include <orvex/types.h>

#define BRANCH_SET_LINK 0x1
#define BRANCH_ABSOLUTE 0x2
#define PPC_NOP 0x60000000u

// A feature fix-up entry: six words, the four offsets relative to the entry.
struct fixup_entry {
    u32 mask;
    u32 value;
    s32 start_off;
    s32 end_off;
    s32 alt_start_off;
    s32 alt_end_off;
};
static_assert(sizeof(fixup_entry) == 24);

extern "C" {
int branch_encode(u32* instr, unsigned long addr, unsigned long target, int flags);
int branch_encode_conditional(u32* instr, unsigned long addr, unsigned long target, u32 flags);
bool instr_is_relative_branch(u32 instr);
unsigned long branch_target_address(const u32* addr);
int branch_relocate(u32* instr, const u32* new_addr, const u32* old_addr);
int text_patch_word_raw(u32* addr, u32 instr);
int text_patch_word(u32* addr, u32 instr);
int text_patch_bytes(void* addr, const void* src, size_t len);
// The 32-bit pattern repeated over len bytes.
int text_patch_repeat(void* addr, u32 pattern, size_t len);
// The page through which text is written; 0 or -1.
int patch_text_area_init(int cpu);
// Writes lwsync at each listed site when the processor has it (bit 0x80).
void lwsync_section_fixup(u32 word, s32* first, s32* end);
// Switches off the static key of every absent CPU and MMU feature bit.
void feature_keys_setup();
// Turn off the static key of every CPU (MMU) feature bit the running
// processor lacks.
void cpu_feature_keys_prepare();
void mmu_feature_keys_prepare();
extern s32 __start___lwsync_fixup[], __stop___lwsync_fixup[];
int text_patch_branch(u32* addr, unsigned long target, int flags);
// Applies the entries whose outcome differs under `selector`; returns the
// number of entries that could not be applied.  `offset` is added to every
// address (the relocation offset before the image runs at its link address).
int feature_section_fixup_masked(u32 word, u32 selector, fixup_entry* first, fixup_entry* end,
                                 unsigned long offset);
int feature_section_fixup(u32 word, fixup_entry* first, fixup_entry* end);
void feature_fixups_apply();
void mmu_feature_set(u32 bits);
extern fixup_entry __start___ftr_fixup[], __stop___ftr_fixup[];
extern fixup_entry __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
}
