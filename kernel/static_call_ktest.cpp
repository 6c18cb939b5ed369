#include <asm/code-patching.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/static_call.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

extern "C" {
__noinline long sc_first(long x) { return x + 1; }
__noinline long sc_second(long x) { return x * 10; }
}
DEFINE_STATIC_CALL(ktest_sc, sc_first);
// The key the test module's site calls through.
DEFINE_STATIC_CALL(ktest_mod_sc, sc_first);
extern "C" {
EXPORT_SYMBOL(__SCK__ktest_mod_sc);
EXPORT_SYMBOL(__SCT__ktest_mod_sc);
}

KTEST(static_call, trampoline_follows_the_target) {
    KT_CHECK_EQ(static_call(ktest_sc)(4), 5);
    static_call_update(ktest_sc, sc_second);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 40);
    static_call_update(ktest_sc, __static_call_return0);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 0);
    static_call_update(ktest_sc, sc_first);
    KT_CHECK_EQ(static_call(ktest_sc)(4), 5);
}

extern "C" const char ktest_mod_image[], ktest_mod_image_end[];

// A module's site follows the key it calls: pointed at the target when
// the module comes, rewritten when the target changes, unlisted when it
// goes.
KTEST(static_call, module_site_follows_the_target) {
    size_t len = (size_t)(ktest_mod_image_end - ktest_mod_image);
    char* img = (char*)vmalloc(len);
    KT_ASSERT(img);
    memcpy(img, ktest_mod_image, len);
    int err = module_load_image(img, len, "", 0);
    vfree(img);
    KT_ASSERT(err == 0);
    auto call = (long (*)(long))__symbol_get("ktest_mod_sc_call");
    auto times3 = (long (*)(long))__symbol_get("ktest_mod_times3");
    KT_ASSERT(call && times3);
    u32* site = (u32*)call;
    KT_CHECK(!(STATIC_CALL_KEY(ktest_mod_sc).type & 1));  // the module is listed
    KT_CHECK_EQ(call(4), 5);
    static_call_update(ktest_mod_sc, __static_call_return0);
    KT_CHECK_EQ(*site, 0x38600000u);
    KT_CHECK_EQ(call(4), 0);
    static_call_update(ktest_mod_sc, times3);
    KT_CHECK(instr_is_relative_branch(*site));
    KT_CHECK_EQ(branch_target_address(site), (unsigned long)times3);
    KT_CHECK_EQ(call(4), 12);
    KT_CHECK_EQ(static_call(ktest_mod_sc)(4), 12);
    static_call_update(ktest_mod_sc, sc_second);
    KT_CHECK_EQ(call(4), 40);
    static_call_update(ktest_mod_sc, sc_first);
    __symbol_put("ktest_mod_sc_call");
    __symbol_put("ktest_mod_times3");
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
    KT_CHECK(STATIC_CALL_KEY(ktest_mod_sc).type & 1);  // back to the kernel's form
    KT_CHECK_EQ(static_call(ktest_mod_sc)(4), 5);
}
