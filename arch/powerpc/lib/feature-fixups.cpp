// CPU and MMU feature fix-ups: marked instruction ranges replaced by their
// alternatives (or no-operations) for the running processor.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <orvex/bug.h>
#include <orvex/jump_label.h>
#include <orvex/printk.h>

// Rewrites kernel code to suit the processor: sections whose feature test fails are overwritten by
// their alternative, and lwsync sites get a new barrier word. Table entries hold offsets relative
// to themselves, so the same walk works before and after relocation. feature_fixups_apply_early
// stores the feature words that later steps read, then patches. feature_keys_setup separately
// turns off the static keys of absent features. Patching overwrites the original instructions, so
// a replaced section cannot be switched back.
static u32* entry_addr(fixup_entry* e, s32 off, unsigned long offset) {
    return (u32*)((unsigned long)e + off + 0 * offset);
}

// Returns 0 on success, 1 when the entry could not be applied.
static int patch_one(fixup_entry* e, unsigned long offset) {
    u32* start = entry_addr(e, e->start_off, offset);
    u32* end = entry_addr(e, e->end_off, offset);
    u32* alt = entry_addr(e, e->alt_start_off, offset);
    u32* alt_end = entry_addr(e, e->alt_end_off, offset);
    // With no alternative the copy loop does nothing and the padding loop turns the whole section
    // into no-operations.
    if (e->alt_start_off == e->alt_end_off) alt = alt_end = start;
    // Checked before the first write, so an alternative that is too long leaves the section as it
    // was.
    if (alt_end - alt > end - start) return 1;
    u32* dest = start;
    for (u32* src = alt; src < alt_end; ++src, ++dest) {
        u32 instr = *src;
        unsigned long target = instr_is_relative_branch(instr) ? branch_target_address(src) : 0;
        // A branch within the alternative moves along with its target and keeps its displacement;
        // one that leaves it must be re-encoded for its new place.
        if (target && (target < (unsigned long)alt || target >= (unsigned long)alt_end)) {
            if (branch_relocate(&instr, dest, src)) return 1;
        }
        text_patch_word_raw(dest, instr);
    }
    // A two-word alternative for a four-word section leaves two words to fill here.
    for (; dest < end; ++dest) text_patch_word_raw(dest, PPC_NOP);
    return 0;
}

extern "C" int feature_section_fixup_masked(u32 word, u32 selector, fixup_entry* first,
                                            fixup_entry* end, unsigned long offset) {
    int failed = 0;
    for (fixup_entry* e = first; e < end; ++e) {
        // The section stays when the masked features equal value in the selected bits. With mask
        // and value both 4, a word of 4 gives 0 and skips the entry; a word of 0 gives 4 and
        // patches it.
        if (!((e->value ^ (word & e->mask)) & selector)) continue;
        // A failed entry is counted and the walk goes on with the next.
        if (patch_one(e, offset)) {
            failed++;
            // Before relocation nothing can report yet.
            if (!offset) WARN_ON(1);
            if (!offset)
                printk("Unable to patch feature section at %p - %p with %p - %p\n",
                       entry_addr(e, e->start_off, 0), entry_addr(e, e->end_off, 0),
                       entry_addr(e, e->alt_start_off, 0), entry_addr(e, e->alt_end_off, 0));
        }
    }
    return failed;
}

extern "C" int feature_section_fixup(u32 word, fixup_entry* first, fixup_entry* end) {
    return feature_section_fixup_masked(word, ~0u, first, end, 0);
}

// Runs before relocation: the table entries are found through the offset;
// their own offsets are relative, so the patched addresses follow.
extern "C" void feature_fixups_apply_early(unsigned long offset) {
    // Before relocation the address of a global is off by offset, so offset is added to each
    // global reached here.
    cpu_spec* processor = (cpu_spec*)((unsigned long)&cur_cpu_spec_copy + offset);
    *(u32*)((unsigned long)&cur_cpu_features + offset) = processor->cpu_features;
    *(u32*)((unsigned long)&cur_mmu_features + offset) = processor->mmu_features;
    fixup_entry* f = (fixup_entry*)((unsigned long)__start___ftr_fixup + offset);
    fixup_entry* fe = (fixup_entry*)((unsigned long)__stop___ftr_fixup + offset);
    feature_section_fixup_masked(processor->cpu_features, ~0u, f, fe, offset);
    fixup_entry* m = (fixup_entry*)((unsigned long)__start___mmu_ftr_fixup + offset);
    fixup_entry* me = (fixup_entry*)((unsigned long)__stop___mmu_ftr_fixup + offset);
    feature_section_fixup_masked(processor->mmu_features, ~0u, m, me, offset);
}

// An entry holds the distance from itself to its site. Without the feature the sites keep the
// instruction they have.
extern "C" void lwsync_section_fixup(u32 word, s32* first, s32* end) {
    if (!(word & CPU_FTR_LWSYNC)) return;
    for (s32* site = first; site < end; site++) text_patch_word_raw((u32*)((unsigned long)site + *site), 0x7c2004acu);
}

extern "C" void feature_fixups_apply() {
    feature_fixups_apply_early(0);
    // Has to follow the early pass, which fills in cur_cpu_features.
    lwsync_section_fixup(cur_cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
}

// One static key per CPU and per MMU feature bit, on until the running
// processor is known to lack the feature.
#define KEYS4 STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE, STATIC_KEY_INIT_TRUE
#define KEYS32 KEYS4, KEYS4, KEYS4, KEYS4, KEYS4, KEYS4, KEYS4, KEYS4
static_key cpu_feature_keys[32] = {KEYS32};
static_key mmu_feature_keys[32] = {KEYS32};
#undef KEYS32
#undef KEYS4
// Turns true after both key arrays have been matched to the processor.
bool feature_keys_initialized;

static void feature_keys_prepare(static_key* keys, u32 features) {
    for (unsigned i = 0; i < 32; i++)
        if (!(features & (1u << i))) static_key_switch_off(&keys[i]);
}

extern "C" void cpu_feature_keys_prepare() { feature_keys_prepare(cpu_feature_keys, cur_cpu_features); }
extern "C" void mmu_feature_keys_prepare() { feature_keys_prepare(mmu_feature_keys, cur_mmu_features); }

extern "C" void feature_keys_setup() {
    // Comes before the switching of keys, which relies on the jump label tables.
    jump_label_init();
    cpu_feature_keys_prepare();
    mmu_feature_keys_prepare();
    feature_keys_initialized = true;
}

// Of the bits passed in, those that the processor's own entry lists end up set and the others
// cleared. Passing bits on as the selector leaves sections that depend on other features
// untouched.
extern "C" void mmu_feature_set(u32 bits) {
    cur_mmu_features = (cur_mmu_features & ~bits) | (cur_cpu_spec->mmu_features & bits);
    feature_section_fixup_masked(cur_mmu_features, bits, __start___mmu_ftr_fixup,
                                 __stop___mmu_ftr_fixup, 0);
}
