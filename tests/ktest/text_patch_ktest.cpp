// Writing into kernel text through the patch page, the repeat form, the
// lightweight-sync sites, the feature keys and the warning of a feature
// section that cannot be patched.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <orvex/jump_label.h>
#include <orvex/ktest.h>

extern static_key cpu_feature_keys[32], mmu_feature_keys[32];
extern bool static_keys_ready;

__attribute__((noinline)) static int tp_answer() {
    __asm__ __volatile__("");  // keep a body of its own
    return 1;
}

KTEST(text_patch, through_the_patch_page) {
    u32* code = (u32*)tp_answer;
    u32 saved = code[0];
    KT_ASSERT(tp_answer() == 1);
    // li r3, 2; blr
    const u32 two[2] = {0x38600002u, 0x4e800020u};
    u32 saved2[2] = {code[0], code[1]};
    KT_CHECK_EQ(text_patch_bytes(code, two, sizeof(two)), 0);
    int (*volatile fn)() = tp_answer;
    KT_CHECK_EQ(fn(), 2);
    KT_CHECK_EQ(text_patch_bytes(code, saved2, sizeof(saved2)), 0);
    KT_CHECK_EQ(code[0], saved);
    KT_CHECK_EQ(fn(), 1);
}

KTEST(text_patch, repeat_and_lwsync_sites) {
    static u32 area[6] = {1, 2, 3, 4, 5, 6};
    KT_CHECK_EQ(text_patch_repeat(&area[1], PPC_NOP, 16), 0);
    KT_CHECK(area[0] == 1 && area[1] == PPC_NOP && area[4] == PPC_NOP && area[5] == 6);
    static u32 syncs[2] = {0x7c0004ac, 0x7c0004ac};  // sync
    static s32 sites[2];
    sites[0] = (s32)((long)&syncs[0] - (long)&sites[0]);
    sites[1] = (s32)((long)&syncs[1] - (long)&sites[1]);
    lwsync_section_fixup(0, sites, sites + 2);  // without the feature: kept
    KT_CHECK_EQ(syncs[0], 0x7c0004acu);
    lwsync_section_fixup(CPU_FTR_LWSYNC, sites, sites + 2);
    KT_CHECK(syncs[0] == 0x7c2004acu && syncs[1] == 0x7c2004acu);
}

KTEST(text_patch, feature_keys_follow_the_processor) {
    KT_CHECK(static_keys_ready);
    bool match = true;
    for (unsigned i = 0; i < 32; i++) {
        match &= (atomic_read(&cpu_feature_keys[i].enable_count) != 0) == ((cur_cpu_features >> i) & 1);
        match &= (atomic_read(&mmu_feature_keys[i].enable_count) != 0) == ((cur_mmu_features >> i) & 1);
    }
    KT_CHECK(match);
}

KTEST(text_patch, failed_feature_section_warns) {
    static u32 section[1] = {0x7c000000u};
    static u32 alt[2] = {0x38600001u, 0x38600002u};
    static fixup_entry e;
    e.mask = 1;
    e.value = 1;
    e.start_off = (s32)((long)section - (long)&e);
    e.end_off = (s32)((long)(section + 1) - (long)&e);
    e.alt_start_off = (s32)((long)alt - (long)&e);
    e.alt_end_off = (s32)((long)(alt + 2) - (long)&e);
    ktest_log_text seen[] = {{"WARNING: ", 0}, {"Unable to patch feature section at ", 0}};
    ktest_log_watch(seen, 2);
    KT_CHECK_EQ(feature_section_fixup(0, &e, &e + 1), 1);  // the alternative is too long
    ktest_log_unwatch();
    KT_CHECK_EQ(section[0], 0x7c000000u);
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK_EQ(seen[1].seen, 1u);
}
