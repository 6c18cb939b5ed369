// Naming code addresses.  Until the symbol table is built into the image
// an address is named by its value, which is what every form prints.
#include <orvex/compiler.h>
#include <orvex/kallsyms.h>
#include <orvex/sprintf.h>

extern "C" {
__weak int symbol_name_of_address(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
__weak int symbol_text_of_address(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
__weak int symbol_text_with_build_id(char* buf, unsigned long addr) { return sprintf(buf, "0x%08lx", addr); }
__weak int symbol_text_of_return_address(char* buf, unsigned long addr) {
    return sprintf(buf, "0x%08lx", addr);
}
__weak int symbol_text_of_return_address_with_build_id(char* buf, unsigned long addr) {
    return sprintf(buf, "0x%08lx", addr);
}
}
