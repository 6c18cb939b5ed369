// Sorting and searching exception tables, and the kernel-text tests.
#include <orvex/extable.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];
extern "C" int system_state;

static bool entry_less(const exception_table_entry* a, const exception_table_entry* b) {
    return extable_insn(a) < extable_insn(b);
}

// Swapping two entries keeps their self-relative offsets valid.
static void entry_swap(exception_table_entry* a, exception_table_entry* b) {
    long d = (char*)b - (char*)a;
    exception_table_entry t = *a;
    a->insn = b->insn + d;
    a->fixup = b->fixup + d;
    b->insn = t.insn - d;
    b->fixup = t.fixup - d;
}

static void sift_down(exception_table_entry* base, size_t root, size_t n) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && entry_less(&base[child], &base[child + 1])) child++;
        if (!entry_less(&base[root], &base[child])) return;
        entry_swap(&base[root], &base[child]);
        root = child;
    }
}

extern "C" void extable_sort(exception_table_entry* start, exception_table_entry* end) {
    size_t n = end - start;
    for (size_t i = n / 2; i-- > 0;) sift_down(start, i, n);
    for (size_t i = n; i-- > 1;) {
        entry_swap(&start[0], &start[i]);
        sift_down(start, 0, i);
    }
}

extern "C" const exception_table_entry* extable_search(const exception_table_entry* base,
                                                       size_t count, unsigned long addr) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        unsigned long v = extable_insn(&base[mid]);
        if (v == addr) return &base[mid];
        if (v < addr) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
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
