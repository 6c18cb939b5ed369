// Naming code addresses by kernel symbol.
#pragma once

#define KSYM_NAME_LEN 512
#define KSYM_SYMBOL_LEN 640

extern "C" {
// Each writes the text for addr into buf (at least KSYM_SYMBOL_LEN bytes)
// and returns its length: the name alone; name+offset/size; the same with
// the module's build id; the backtrace forms look up addr - 1.
int symbol_name_of_address(char* buf, unsigned long addr);
int symbol_text_of_address(char* buf, unsigned long addr);
int symbol_text_with_build_id(char* buf, unsigned long addr);
int symbol_text_of_return_address(char* buf, unsigned long addr);
int symbol_text_of_return_address_with_build_id(char* buf, unsigned long addr);
}

struct cred;
// Whether these credentials may see kernel and module addresses in
// listings (the "kptr_restrict" setting, then CAP_SYSLOG).
bool symbol_addresses_visible(const cred* c);
