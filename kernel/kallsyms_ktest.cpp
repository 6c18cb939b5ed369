/*
 * Checks address-to-name lookup and the /proc/kallsyms listing against the running kernel itself.
 * Expected strings are mostly built from the addresses of known functions, so they follow the
 * linked image, but the listing must begin with _stext at c0000000. The listing test loads a small
 * module, reads the file twice, with addresses shown and then hidden, and unloads the module at
 * its end.
 */
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kallsyms.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "../fs/proc/proc_ktest.h"

#include "module/module_ktest.h"
extern "C" char _stext[], _etext[];

namespace {

// /proc/kallsyms read whole into a vmalloc buffer (NUL-terminated).
char* read_kallsyms(size_t* len) {
    // One byte is held back for the NUL, so a listing of 1 MiB or more comes back cut short,
    // without an error.
    const size_t cap = 1u << 20;
    char* buf = (char*)vmalloc(cap);
    if (!buf || !proc_kt::mount_proc()) {
        vfree(buf);
        return nullptr;
    }
    file* f = filp_open("/proc/kallsyms", O_RDONLY, 0);
    if (IS_ERR(f)) {
        vfree(buf);
        return nullptr;
    }
    s64 pos = 0;
    size_t n = 0;
    long r;
    while (n + 1 < cap && (r = kernel_read(f, buf + n, cap - 1 - n, &pos)) > 0) n += (size_t)r;
    fput(f);
    buf[n] = 0;
    *len = n;
    return buf;
}

int load_test_module() { return ktest_module_load(ktest_mod_image, ktest_mod_image_end); }

}  // namespace

namespace kallsyms_kt {
__attribute__((noinline, used)) int scoped_function(int x) { return x + 1; }
}  // namespace kallsyms_kt

// C++ functions go by their source names, with their namespace, without
// parameter types; %pS prints the same.
KTEST(kallsyms, cxx_functions_by_source_name) {
    static char buf[KSYM_SYMBOL_LEN];
    KT_CHECK_EQ(symbol_name_lookup((unsigned long)&dump_stack, buf), 0);
    KT_CHECK_STREQ(buf, "dump_stack");
    KT_CHECK_EQ(symbol_name_lookup((unsigned long)&kallsyms_kt::scoped_function, buf), 0);
    KT_CHECK_STREQ(buf, "kallsyms_kt::scoped_function");
    KT_CHECK_EQ(symbol_name_lookup((unsigned long)&load_test_module, buf), 0);
    KT_CHECK_STREQ(buf, "load_test_module");  // the anonymous namespace is left out
    snprintf(buf, sizeof(buf), "%ps", (void*)&dump_stack);
    KT_CHECK_STREQ(buf, "dump_stack");
}

KTEST(kallsyms, kernel_function_by_address) {
    static char buf[KSYM_SYMBOL_LEN];
    unsigned long fn = (unsigned long)&symbol_name_of_address;
    unsigned long size = 0, offset = 1;
    long idx = symbol_position(fn + 8, &size, &offset);
    KT_ASSERT(idx >= 0);
    KT_CHECK_EQ(offset, 8ul);
    KT_CHECK(size > 8);
    KT_CHECK_EQ(symbol_name_lookup(fn, buf), 0);
    KT_CHECK_STREQ(buf, "symbol_name_of_address");
    static char want[KSYM_SYMBOL_LEN];
    snprintf(want, sizeof(want), "symbol_name_of_address+0x8/%#lx", size);
    symbol_format_with_offset(buf, fn + 8);
    KT_CHECK_STREQ(buf, want);
    snprintf(want, sizeof(want), "%pS", (void*)(fn + 8));
    KT_CHECK_STREQ(buf, want);
    // One byte past the last instruction: a return address there names the
    // function that made the call, a plain lookup the next symbol.
    unsigned long end = fn + size;
    // Looks up end - 1, which is still inside the function at offset size - 1, then adds the 1
    // back; hence the offset equals the size in the expected text.
    symbol_format_backtrace(buf, end);
    snprintf(want, sizeof(want), "symbol_name_of_address+%#lx/%#lx", size, size);
    KT_CHECK_STREQ(buf, want);
    symbol_name_of_address(buf, end);
    KT_CHECK(strcmp(buf, "symbol_name_of_address") != 0);
    // A leading 0 would be the bare 0x form used when no symbol holds the address, so a following
    // symbol must exist.
    KT_CHECK(buf[0] != '0');
    // The first symbol of the image is at its start.
    KT_CHECK_EQ(symbol_position((unsigned long)_stext, &size, &offset), 0l);
    KT_CHECK_EQ(offset, 0ul);
}

KTEST(kallsyms, addresses_outside_the_texts) {
    static char buf[KSYM_SYMBOL_LEN];
    static int data_object;
    // A data object, the exclusive end of the text and a low address: none is in either text
    // range, so the formatter falls back to the bare number.
    unsigned long addrs[] = {(unsigned long)&data_object, (unsigned long)_etext, 0x1000ul};
    for (unsigned long a : addrs) {
        unsigned long size, offset;
        KT_CHECK_EQ(symbol_position(a, &size, &offset), -1l);
        KT_CHECK_EQ(symbol_name_lookup(a, buf), -ERANGE);
        static char want[32];
        snprintf(want, sizeof(want), "0x%lx", a);
        symbol_format_with_offset(buf, a);
        KT_CHECK_STREQ(buf, want);
    }
}

KTEST(kallsyms, proc_listing_kernel_and_module_symbols) {
    KT_ASSERT(load_test_module() == 0);
    auto answer = (unsigned long)__symbol_get("ktest_mod_answer");
    KT_ASSERT(answer);
    // Only the address is needed; giving the reference back keeps it from holding the module when
    // it is unloaded below.
    __symbol_put("ktest_mod_answer");
    size_t len;
    char* text = read_kallsyms(&len);
    KT_ASSERT(text);
    static char line[128];
    snprintf(line, sizeof(line), "%08lx T symbol_name_of_address\n", (unsigned long)&symbol_name_of_address);
    KT_CHECK(strstr(text, line));
    KT_CHECK(!strncmp(text, "c0000000 T _stext\n", 18));
    // Exported module symbols in upper case, the others in lower case.
    snprintf(line, sizeof(line), "%08lx T ktest_mod_answer\t[ktest_mod]\n", answer);
    KT_CHECK(strstr(text, line));
    KT_CHECK(strstr(text, " t ktest_mod_exit\t[ktest_mod]\n"));
    KT_CHECK_EQ(text[len - 1], '\n');
    vfree(text);
    // An opener who may not see addresses gets zeros.
    int saved = kptr_restrict;
    // Visibility is decided when a read starts at position 0, so the value must be set before the
    // file is read. 2 hides addresses from every opener, whatever its credentials.
    kptr_restrict = 2;
    text = read_kallsyms(&len);
    // Put back before the assert, so that a failed read does not leave the setting changed for
    // later tests.
    kptr_restrict = saved;
    KT_ASSERT(text);
    KT_CHECK(!strncmp(text, "00000000 T _stext\n", 18));
    KT_CHECK(strstr(text, "00000000 T ktest_mod_answer\t[ktest_mod]\n"));
    vfree(text);
    KT_CHECK_EQ(module_unload("ktest_mod", 0), 0);
}
