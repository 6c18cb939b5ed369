// The exception table: instructions that may fault on user memory and the
// code to continue at.  Both fields are offsets from the field itself.
#pragma once

#include <orvex/types.h>

struct exception_table_entry {
    s32 insn;
    s32 fixup;
};

extern "C" {
extern exception_table_entry __start___ex_table[], __stop___ex_table[];
const exception_table_entry* extable_search(const exception_table_entry* base, size_t count,
                                            unsigned long addr);
void extable_sort(exception_table_entry* start, exception_table_entry* end);
int extable_compare_entries(const void* a, const void* b);
void extable_swap_entries(void* a, void* b, int size);
int extable_compare_key(const void* key, const void* elt);
// Drops a module's init-code entries from both ends of its sorted table.
struct module;
void extable_trim_init(module* mod);
const exception_table_entry* exception_table_search_kernel(unsigned long addr);
const exception_table_entry* exception_table_lookup(unsigned long addr);
bool addr_in_core_kernel_text(unsigned long addr);
bool addr_in_kernel_or_module_text(unsigned long addr);
extern int system_state;
}

static inline unsigned long extable_insn(const exception_table_entry* e) {
    return (unsigned long)&e->insn + e->insn;
}
static inline unsigned long extable_fixup(const exception_table_entry* e) {
    return (unsigned long)&e->fixup + e->fixup;
}
