// Guest-instruction figures of the address-space paths, measured with the
// time base (the console model runs 12 instructions per tick): a first
// touch of anonymous memory, a copy-on-write fault, mmap + munmap of one
// page, and the copy of an address space with 1 MiB touched.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_vm
#include <asm/time.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {
constexpr unsigned long kPages = 256;  // 1 MiB

void touch(unsigned long a) {
    u32 v = 1;
    (void)copy_to_user(user_ptr_from_addr<void>(a), &v, 4);
}
unsigned long per(unsigned long t0, unsigned long n) { return (get_tbl() - t0) * 12 / n; }
}  // namespace

KTEST(manual_bench_vm, instructions) {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    mm_use(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, kPages * PAGE_SIZE, 3, 0x22, 0);
    unsigned long t0 = get_tbl();
    for (unsigned long i = 0; i < kPages; i++) touch(a + i * PAGE_SIZE);
    ktest_diag("anonymous first-touch fault: %lu instructions", per(t0, kPages));

    mm_struct* child = mm_allocate();
    t0 = get_tbl();
    mm_copy_areas(child, mm);
    ktest_diag("address-space copy, 1 MiB touched: %lu instructions", per(t0, 1));
    mm_use(child);
    t0 = get_tbl();
    for (unsigned long i = 0; i < kPages; i++) touch(a + i * PAGE_SIZE);
    ktest_diag("copy-on-write fault: %lu instructions", per(t0, kPages));
    mm_use(mm);
    t0 = get_tbl();
    mm_drop_user(child);
    ktest_diag("teardown, 1 MiB private: %lu instructions", per(t0, 1));

    t0 = get_tbl();
    for (unsigned i = 0; i < 200; i++) {
        unsigned long b = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        vm_unmap_user_range(b, PAGE_SIZE);
    }
    ktest_diag("mmap + munmap of one page: %lu instructions", per(t0, 200));
    mm_use(saved);
    mm_drop_user(mm);
}
