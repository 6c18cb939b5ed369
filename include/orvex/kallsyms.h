// Naming code addresses by kernel symbol.
#pragma once

#include <orvex/types.h>

#define KSYM_NAME_LEN 512
#define KSYM_SYMBOL_LEN 640

extern "C" {
// Each writes the text for addr into buf (at least KSYM_SYMBOL_LEN bytes)
// and returns its length: the name alone; name+offset/size; the same with
// the module's build id; the backtrace forms look up addr - 1.
int symbol_name_of_address(char* buf, unsigned long addr);
int symbol_format_with_offset(char* buf, unsigned long addr);
int symbol_format_with_offset_build_id(char* buf, unsigned long addr);
int symbol_format_backtrace(char* buf, unsigned long addr);
int symbol_format_backtrace_build_id(char* buf, unsigned long addr);
}

// The symbol holding addr: its name into name (KSYM_NAME_LEN), size, offset
// and, for module symbols, the module's name into modname (empty for the
// kernel's own).  Returns the name's length, 0 when no symbol holds addr.
int symbol_lookup_address(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                          char* name);
// The name alone; -ERANGE when no symbol holds addr.
int symbol_name_lookup(unsigned long addr, char* buf);
// Index of the kernel symbol holding addr (first of its aliases), or -1.
long symbol_position(unsigned long addr, unsigned long* size, unsigned long* offset);
// Expands the coded name at a stream offset; returns the next one.
unsigned symbol_name_expand(unsigned off, char* type, char* buf, size_t maxlen);

struct cred;
// Whether these credentials may see kernel and module addresses in
// listings (the "kptr_restrict" setting, then CAP_SYSLOG).
bool symbol_addresses_visible(const cred* c);
