/*
 * Tests that static keys patch their branch sites in step with the key's count. Two keys with
 * opposite defaults each get a small function holding a branch. The tests call it to see the
 * behaviour and, for the false key, also read the instruction that the jump table names as the
 * site. Both tests leave their key as they found it.
 */
#include <asm/code-patching.h>
#include <orvex/jump_label.h>
#include <orvex/ktest.h>

namespace {
DEFINE_STATIC_KEY_FALSE(ktest_key_false);
DEFINE_STATIC_KEY_TRUE(ktest_key_true);

// Kept out of line so that the branch exists once and site_of finds its only entry.
__noinline bool test_false_key() { return static_branch_unlikely(&ktest_key_false); }
__noinline bool test_true_key() { return static_branch_likely(&ktest_key_true); }

// The one site of the key.
jump_entry* site_of(static_key* key) {
    for (jump_entry* e = __start___jump_table; e < __stop___jump_table; e++)
        if (jump_entry_key(e) == key) return e;
    return nullptr;
}
}  // namespace

KTEST(static_key, sites_follow_the_count) {
    jump_entry* e = site_of(&ktest_key_false.key);
    KT_ASSERT(e);
    u32* insn = (u32*)jump_entry_code(e);
    KT_CHECK(!test_false_key());
    KT_CHECK_EQ(*insn, PPC_NOP);
    static_branch_inc(&ktest_key_false);
    static_branch_inc(&ktest_key_false);
    KT_CHECK_EQ(static_key_enable_count(&ktest_key_false.key), 2);
    KT_CHECK(test_false_key());
    KT_CHECK_EQ(*insn >> 26, 18u);  // a branch
    static_branch_dec(&ktest_key_false);
    KT_CHECK(test_false_key());
    static_branch_dec(&ktest_key_false);
    KT_CHECK(!test_false_key());
    KT_CHECK_EQ(*insn, PPC_NOP);
    // Below zero: a warning, the count stays 0.
    static_branch_dec(&ktest_key_false);
    KT_CHECK_EQ(static_key_enable_count(&ktest_key_false.key), 0);
}

KTEST(static_key, true_key_switches_off_and_on) {
    KT_CHECK(test_true_key());
    static_branch_disable(&ktest_key_true);
    KT_CHECK(!test_true_key());
    static_branch_enable(&ktest_key_true);
    KT_CHECK(test_true_key());
}
