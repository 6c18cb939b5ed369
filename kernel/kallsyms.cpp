// Naming code addresses.  Without a symbol table in the image an address
// is named by its value, which is what every form prints.
#include <orvex/kallsyms.h>
#include <orvex/least_form.h>
#include <orvex/sprintf.h>

extern "C" {
LEAST_FORM(symbol_name_of_address);
int symbol_name_of_address(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
LEAST_FORM(symbol_text_of_address);
int symbol_text_of_address(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
LEAST_FORM(symbol_text_with_build_id);
int symbol_text_with_build_id(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
LEAST_FORM(symbol_text_of_return_address);
int symbol_text_of_return_address(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
LEAST_FORM(symbol_text_of_return_address_with_build_id);
int symbol_text_of_return_address_with_build_id(char* buf, unsigned long addr) {
    return sprintf(buf, "0x%08lx", addr);
}
}
