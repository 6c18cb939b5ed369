// Copies that never wait for a fault: range rules, faults on a vmalloc
// guard page, unit mixes, strings cut at their count.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>

KTEST(maccess, kernel_copies_ranges_and_faults) {
    char* area = (char*)vmalloc(PAGE_SIZE);
    KT_ASSERT(area != nullptr);
    char* guard = area + PAGE_SIZE;  // never mapped
    for (unsigned i = 0; i < PAGE_SIZE; i++) area[i] = (char)(i * 7 + 1);

    char out[64];
    KT_CHECK_EQ(kernel_read_nofault(out, (void*)0x10000000, 4), (long)-ERANGE);
    KT_CHECK_EQ(kernel_read_nofault(out, guard, 4), (long)-EFAULT);
    KT_CHECK_EQ(kernel_write_nofault(guard, out, 4), (long)-EFAULT);
    // A read that runs from mapped memory into the guard still fails.
    KT_CHECK_EQ(kernel_read_nofault(out, guard - 8, 16), (long)-EFAULT);
    // Aligned, half-word aligned and odd sources give the same bytes.
    static const unsigned offsets[] = {0, 2, 1, 3}, lengths[] = {0, 1, 7, 8, 15, 33};
    for (unsigned off : offsets) {
        for (unsigned len : lengths) {
            memset(out, 0, sizeof(out));
            KT_CHECK_EQ(kernel_read_nofault(out, area + off, len), 0l);
            KT_CHECK_EQ(memcmp(out, area + off, len), 0);
            KT_CHECK_EQ(out[len], 0);
        }
    }
    KT_CHECK_EQ(kernel_write_nofault(area + 100, "written", 8), 0l);
    KT_CHECK_STREQ(area + 100, "written");

    // Strings: cut at the count with a NUL, whole with their NUL, faults.
    strcpy(area, "abcdef");
    KT_CHECK_EQ(kernel_string_read_nofault(out, area, 4), 4l);
    KT_CHECK_STREQ(out, "abc");
    KT_CHECK_EQ(kernel_string_read_nofault(out, area, 20), 7l);
    KT_CHECK_STREQ(out, "abcdef");
    KT_CHECK_EQ(kernel_string_read_nofault(out, area, 0), 0l);
    KT_CHECK_EQ(kernel_string_read_nofault(out, (void*)0x10000000, 8), (long)-ERANGE);
    memcpy(guard - 3, "xyz", 3);
    out[3] = 'Q';
    KT_CHECK_EQ(kernel_string_read_nofault(out, guard - 3, 10), (long)-EFAULT);
    KT_CHECK_EQ(memcmp(out, "xyz", 4), 0);

    // User reads refuse kernel ranges and fail on unmapped user memory.
    KT_CHECK_EQ(user_read_nofault(out, area, 4), (long)-EFAULT);
    KT_CHECK_EQ(user_read_nofault(out, (void*)0x10000000, 4), (long)-EFAULT);
    KT_CHECK_EQ(copy_to_user_nofault((void*)0xaffffff0, out, 32), (long)-EFAULT);

    // A report about a mapping record that is not there reads nothing.
    ktest_log_text seen[] = {{"invalid mapping:", 0}};
    ktest_log_watch(seen, 1);
    mapping_debug_print((const page_cache_mapping*)guard);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    vfree(area);
}

KTEST(maccess, copy_overflow_is_reported) {
    ktest_log_text seen[] = {ktest_log_record("Buffer overflow detected (10 < 12)!")};
    ktest_log_watch(seen, 1);
    __copy_overflow(10, 12);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
}
