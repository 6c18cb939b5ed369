#include <asm/code-patching.h>
#include <orvex/elf.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/static_call.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include "module/module_ktest.h"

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

// A module's site follows the key it calls: pointed at the target when
// the module comes, rewritten when the target changes, unlisted when it
// goes.
KTEST(static_call, module_site_follows_the_target) {
    KT_ASSERT(ktest_module_load(ktest_mod_image, ktest_mod_image_end) == 0);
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

namespace {

// Makes the module's site name the key's trampoline instead of the key.
void site_names_trampoline(char* img, size_t) {
    auto* h = (elf32_hdr*)img;
    auto* sh = (elf32_shdr*)(img + h->e_shoff);
    const char* names = img + sh[h->e_shstrndx].sh_offset;
    const elf32_shdr* symtab = nullptr;
    for (unsigned i = 1; i < h->e_shnum; i++)
        if (sh[i].sh_type == SHT_SYMTAB) symtab = &sh[i];
    if (!symtab) return;
    const char* strtab = img + sh[symtab->sh_link].sh_offset;
    auto* syms = (const elf32_sym*)(img + symtab->sh_offset);
    unsigned key = 0, tramp = 0;
    for (unsigned i = 1; i < symtab->sh_size / sizeof(elf32_sym); i++) {
        if (!strcmp(strtab + syms[i].st_name, "__SCK__ktest_mod_sc")) key = i;
        if (!strcmp(strtab + syms[i].st_name, "__SCT__ktest_mod_sc")) tramp = i;
    }
    for (unsigned i = 1; i < h->e_shnum; i++) {
        if (sh[i].sh_type != SHT_RELA || strcmp(names + sh[i].sh_name, ".rela.static_call_sites")) continue;
        auto* r = (elf32_rela*)(img + sh[i].sh_offset);
        for (unsigned j = 0; j < sh[i].sh_size / sizeof(elf32_rela); j++)
            if (ELF32_R_SYM(r[j].r_info) == key) r[j].r_info = (tramp << 8) | ELF32_R_TYPE(r[j].r_info);
    }
}

}  // namespace

// A site whose key field names a trampoline cannot be followed: the
// module is refused and the key keeps its plain form.
KTEST(static_call, module_site_naming_a_trampoline_is_refused) {
    ktest_log_text texts[] = {{"Failed to fixup __raw_static_call() usage at: ", 0},
                              {"Failed to allocate memory for static calls", 0}};
    ktest_log_watch(texts, 2);
    int err = ktest_module_load(ktest_mod_image, ktest_mod_image_end, "", 0, site_names_trampoline);
    ktest_log_unwatch();
    KT_CHECK_EQ(err, -EINVAL);
    KT_CHECK_EQ(texts[0].seen, 1u);
    KT_CHECK_EQ(texts[1].seen, 1u);
    KT_CHECK(!module_find_by_name("ktest_mod"));
    KT_CHECK(STATIC_CALL_KEY(ktest_mod_sc).type & 1);
    KT_CHECK_EQ(static_call(ktest_mod_sc)(4), 5);
}
