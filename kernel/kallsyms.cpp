// Naming code addresses.  Module addresses are named from the module's
// kept symbol table; the kernel image carries no symbol table of its own,
// so its addresses are named by their value.
#include <orvex/capability.h>
#include <orvex/kallsyms.h>
#include <orvex/user_namespace.h>
#include <orvex/module.h>
#include <orvex/preempt.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

// The symbol holding addr, with its size and the offset into it, and the
// owning module's name; null when none is known.
const char* symbol_lookup_address(unsigned long addr, unsigned long* size, unsigned long* offset,
                                  const char** modname) {
    preempt_guard g;
    module* mod = module_find_by_address(addr);
    if (!mod) return nullptr;
    const char* name = module_symbol_at(mod, addr, size, offset);
    if (name) *modname = mod->name;
    return name;
}

// "name", or "name+0x%lx/0x%lx" with the module's name in brackets.
int symbol_format(char* buf, unsigned long addr, bool with_offset, unsigned long lookup_bias) {
    unsigned long size = 0, offset = 0;
    const char* modname = nullptr;
    const char* name = symbol_lookup_address(addr - lookup_bias, &size, &offset, &modname);
    if (!name) return sprintf(buf, "0x%08lx", addr);
    offset += lookup_bias;
    int len = snprintf(buf, KSYM_SYMBOL_LEN, "%s", name);
    if (with_offset) len += snprintf(buf + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", offset, size);
    if (modname) len += snprintf(buf + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
    return len;
}

}  // namespace

extern "C" {
int symbol_name_of_address(char* buf, unsigned long addr) { return symbol_format(buf, addr, false, 0); }
int symbol_text_of_address(char* buf, unsigned long addr) { return symbol_format(buf, addr, true, 0); }
int symbol_text_with_build_id(char* buf, unsigned long addr) { return symbol_format(buf, addr, true, 0); }
int symbol_text_of_return_address(char* buf, unsigned long addr) { return symbol_format(buf, addr, true, 1); }
int symbol_text_of_return_address_with_build_id(char* buf, unsigned long addr) {
    return symbol_format(buf, addr, true, 1);
}
}

bool symbol_addresses_visible(const cred* c) {
    if (kptr_restrict > 1) return false;
    return !cap_check_in_namespace(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT);
}
