// Sorting and searching exception tables, and the kernel-text tests.
#include <orvex/extable.h>
#include <orvex/module.h>
#include <orvex/sort.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];
extern "C" int system_state;

// The order of the table: absolute instruction addresses, unsigned.
extern "C" int extable_compare_entries(const void* a, const void* b) {
    unsigned long x = extable_insn((const exception_table_entry*)a);
    unsigned long y = extable_insn((const exception_table_entry*)b);
    return x > y ? 1 : x < y ? -1 : 0;
}

// Swapping two entries keeps their self-relative offsets valid.
extern "C" void extable_swap_entries(void* pa, void* pb, int) {
    exception_table_entry *a = (exception_table_entry*)pa, *b = (exception_table_entry*)pb;
    long d = (char*)b - (char*)a;
    exception_table_entry t = *a;
    a->insn = b->insn + d;
    a->fixup = b->fixup + d;
    b->insn = t.insn - d;
    b->fixup = t.fixup - d;
}

extern "C" int extable_compare_key(const void* key, const void* elt) {
    unsigned long k = *(const unsigned long*)key;
    unsigned long v = extable_insn((const exception_table_entry*)elt);
    return k > v ? 1 : k < v ? -1 : 0;
}

extern "C" void extable_sort(exception_table_entry* start, exception_table_entry* end) {
    sort(start, (size_t)(end - start), sizeof(*start), extable_compare_entries, extable_swap_entries);
}

extern "C" const exception_table_entry* extable_search(const exception_table_entry* base, size_t count,
                                                       unsigned long addr) {
    return (const exception_table_entry*)bsearch(&addr, base, count, sizeof(*base), extable_compare_key);
}

// Entries of a module's init code go at the ends of its sorted table:
// they are dropped from both ends while they lie in an init region.
extern "C" void extable_trim_init(module* mod) {
    auto in_init = [mod](const exception_table_entry* e) {
        unsigned long a = extable_insn(e);
        static const int init_regions[] = {MOD_INIT_TEXT, MOD_INIT_DATA, MOD_INIT_RODATA};
        for (int t : init_regions) {
            unsigned long base = (unsigned long)mod->mem[t].base;
            if (mod->mem[t].size && a >= base && a - base < mod->mem[t].size) return true;
        }
        return false;
    };
    while (mod->num_exentries && in_init(&mod->extable[0])) {
        mod->extable++;
        mod->num_exentries--;
    }
    while (mod->num_exentries && in_init(&mod->extable[mod->num_exentries - 1])) mod->num_exentries--;
}

extern "C" const exception_table_entry* exception_table_search_kernel(unsigned long addr) {
    return extable_search(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

// Module tables join when the module loader exists.
extern "C" const exception_table_entry* exception_table_lookup(unsigned long addr) {
    return exception_table_search_kernel(addr);
}

extern "C" bool addr_in_core_kernel_text(unsigned long addr) {
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) return true;
    return system_state <= 1 && addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

extern "C" bool addr_in_kernel_or_module_text(unsigned long addr) { return addr_in_core_kernel_text(addr); }
