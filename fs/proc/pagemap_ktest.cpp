// The entries /proc/PID/pagemap gives for each kind of page: present
// anonymous, present from a file, the zero page, swapped, a guard region,
// a write-protect marker, untouched, migration entries of a file page and
// an anonymous one; each expected value is built from the
// entry's bit layout, and an opener without the administrator capability
// reads the same flags with the frame field 0.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_calls.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "../../mm/swap_ktest_area.h"
#include "../../tests/ktest/as_uid.h"
#include "../../tests/ktest/user_call.h"
#include "proc_ktest.h"

extern "C" {
long sys_close(unsigned);
long sys_ioctl(unsigned, unsigned, unsigned long);
long sys_lseek(unsigned, long, unsigned);
}

namespace {

// The entry's bits: 63 present, 62 swapped, 61 not anonymous, 58 guard
// region marker, 57 write-protect marker, 56 mapped exactly once; bits
// 0-54 the frame, or for a swap entry the area's type in bits 0-4 and the
// offset from bit 5.
constexpr u64 kPresent = 1ull << 63, kSwapped = 1ull << 62, kFile = 1ull << 61, kGuard = 1ull << 58,
              kWpMarker = 1ull << 57, kOnce = 1ull << 56;
u64 swap_field(unsigned type, unsigned long offset) { return (u64)type | (u64)offset << 5; }

constexpr unsigned kPages = 7;
// Pages of the anonymous area: written, swapped, guard, read only (zero
// page), untouched, write-protect marker; then a page of a file.
enum { kWritten, kSwappedPage, kGuardPage, kZeroPage, kUntouched, kMarker, kFilePage };

bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }
bool touch(unsigned long addr) {
    u32 v;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) == 0;
}

// The entries of `n` pages from addr on, read through the user page io.
bool read_entries(unsigned long io, unsigned long addr, unsigned n, u64* out) {
    static const char name[] = "/proc/self/pagemap";
    if (copy_to_user(user_ptr_from_addr<void>(io), name, sizeof(name))) return false;
    long fd = user_call(sys_openat, AT_FDCWD, (const char*)io, O_RDONLY, 0);
    if (fd < 0) {
        ktest_diag("open: %ld", fd);
        return false;
    }
    long at = (long)(addr / 4096 * 8);
    bool ok = sys_lseek((unsigned)fd, at, SEEK_SET) == at &&
              user_call(sys_read, (unsigned)fd, (char*)(io + 256), (size_t)n * 8) == (long)n * 8;
    sys_close((unsigned)fd);
    return ok && !copy_from_user(out, user_ptr_from_addr<const void>(io + 256), n * 8);
}

// The categories the pagemap scan returns for the page at addr (every
// category asked back), or ~0 when it reports no single range.
u64 scan_categories(unsigned long io, unsigned long addr) {
    static const char name[] = "/proc/self/pagemap";
    if (copy_to_user(user_ptr_from_addr<void>(io), name, sizeof(name))) return ~0ull;
    long fd = user_call(sys_openat, AT_FDCWD, (const char*)io, O_RDONLY, 0);
    if (fd < 0) return ~0ull;
    unsigned long rec = io + 512, vec = io + 1024;
    u64 r[12] = {96, 0, addr, addr + PAGE_SIZE, 0, vec, 1, 0, 0, 0, 0, 0x1ff}, region[3] = {};
    long n = copy_to_user(user_ptr_from_addr<void>(rec), r, sizeof(r)) ? -EFAULT
                                                                       : sys_ioctl((unsigned)fd, 0xc0606610u, rec);
    sys_close((unsigned)fd);
    if (n != 1 || copy_from_user(region, user_ptr_from_addr<const void>(vec), sizeof(region))) return ~0ull;
    return region[2];
}

u64 frame_of(mm_struct* mm, unsigned long addr) { return (u64)(*pte_offset_lookup(mm, addr) >> 12); }
// The swap field of a non-present entry: its area (or marker) type and offset.
u64 swap_field_of(mm_struct* mm, unsigned long addr) {
    unsigned long word = pte_to_swap_word(*pte_offset_lookup(mm, addr));
    return swap_field(swap_word_type(word), swap_word_offset(word));
}

}  // namespace

KTEST(pagemap, entries_of_each_kind_of_page) {
    KT_ASSERT(proc_kt::mount_proc());
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0 && s.mm);
    mm_struct* mm = s.mm;
    unsigned long io = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
    unsigned long a = vm_map_user_range(nullptr, 0, (kPages - 1) * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(io < TASK_SIZE && a < TASK_SIZE);
    KT_ASSERT(put(a + kWritten * PAGE_SIZE, 1) && put(a + kSwappedPage * PAGE_SIZE, 2));
    KT_ASSERT(put(a + kMarker * PAGE_SIZE, 3));  // its table entry is replaced below
    KT_ASSERT(touch(a + kZeroPage * PAGE_SIZE));
    folio* f = ktest_swap_out(mm, a + kSwappedPage * PAGE_SIZE);
    KT_ASSERT(f);
    unsigned long slot = f->page_.private_;
    folio_unlock(f);
    folio_put(f);
    KT_CHECK_EQ(swap_word_type(slot), (unsigned)s.type);
    KT_ASSERT(madvise_apply(mm, a + kGuardPage * PAGE_SIZE, PAGE_SIZE, 102) == 0);  // install a guard
    // A write-protect marker in place of the written page.
    unsigned long m = a + kMarker * PAGE_SIZE;
    KT_ASSERT(madvise_apply(mm, m, PAGE_SIZE, 4) == 0);  // the page dropped, its table kept
    pte_t* mp = pte_offset_lookup(mm, m);
    KT_ASSERT(mp);
    mm_pte_write(mm, m, mp, swap_word_to_pte((unsigned long)SWP_TYPE_MARKER << 26 | PTE_MARKER_UFFD_WP, false));
    // A page of a file, mapped shared and read.
    file* fl = filp_open("/kt-pagemap", O_CREAT | O_RDWR, 0600);
    KT_ASSERT(!IS_ERR(fl));
    static char page_bytes[PAGE_SIZE];
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(fl, page_bytes, PAGE_SIZE, &pos), (long)PAGE_SIZE);
    unsigned long fm = vm_map_user_range(fl, 0, PAGE_SIZE, 1, 0x01, 0);
    fput(fl);
    KT_ASSERT(fm < TASK_SIZE);
    KT_ASSERT(touch(fm));

    u64 e[kPages], fe;
    KT_ASSERT(read_entries(io, a, kPages - 1, e));
    KT_ASSERT(read_entries(io, fm, 1, &fe));
    e[kFilePage] = fe;
    const struct {
        const char* name;
        u64 flags;   // bits 55-63
        u64 frame;   // bits 0-54 when the opener may see them
    } rows[kPages] = {
        {"written anonymous page", kPresent | kOnce, frame_of(mm, a + kWritten * PAGE_SIZE)},
        {"swapped page", kSwapped, swap_field((unsigned)s.type, swap_word_offset(slot))},
        {"guard region", kSwapped | kGuard, swap_field_of(mm, a + kGuardPage * PAGE_SIZE)},
        {"zero page", kPresent, zero_page_pfn},
        {"untouched page", 0, 0},
        {"write-protect marker", kSwapped | kWpMarker, swap_field_of(mm, m)},
        {"file page", kPresent | kFile | kOnce, frame_of(mm, fm)},
    };
    KT_CHECK_EQ(frame_of(mm, a + kZeroPage * PAGE_SIZE), (u64)zero_page_pfn);
    for (unsigned k = 0; k < kPages; k++) {
        u64 want = rows[k].flags | rows[k].frame;
        if (e[k] != want) ktest_diag("%s: %#llx, want %#llx", rows[k].name, e[k], want);
        KT_CHECK_EQ(e[k], want);
    }
    // Without the capability: the same flags, no frame or swap field.
    {
        as_uid plain(0);  // root without capabilities
        u64 n[kPages - 1];
        KT_ASSERT(read_entries(io, a, kPages - 1, n));
        for (unsigned k = 0; k + 1 < kPages; k++) {
            if (n[k] != rows[k].flags) ktest_diag("%s without the capability: %#llx", rows[k].name, n[k]);
            KT_CHECK_EQ(n[k], rows[k].flags);
        }
    }
    // Migration entries in place of the file page and the written page:
    // bit 61 follows the page named, the frame stands as the offset.
    // The scan puts them among the written (0x2) and swapped (0x10) pages,
    // the file page's among the file pages (0x4) too.
    const struct {
        const char* name;
        unsigned long addr;
        u64 flags, categories;
    } migrating[] = {
        {"migration entry of a file page", fm, kSwapped | kFile, 0x16},
        {"migration entry of an anonymous page", a + kWritten * PAGE_SIZE, kSwapped, 0x12},
    };
    for (const auto& r : migrating) {
        pte_t* ep = pte_offset_lookup(mm, r.addr);
        KT_ASSERT(ep);
        pte_t saved = *ep;
        u64 frame = saved >> 12;
        mm_pte_write(mm, r.addr, ep, swap_word_to_pte((unsigned long)SWP_TYPE_MIGRATION_READ << 26 | frame, false));
        u64 got = 0;
        bool read = read_entries(io, r.addr, 1, &got);
        u64 categories = scan_categories(io, r.addr);
        mm_pte_write(mm, r.addr, ep, saved);
        if (categories != r.categories) ktest_diag("%s: categories %#llx", r.name, categories);
        KT_CHECK_EQ(categories, r.categories);
        KT_ASSERT(read);
        u64 want = r.flags | swap_field(SWP_TYPE_MIGRATION_READ, frame);
        if (got != want) ktest_diag("%s: %#llx, want %#llx", r.name, got, want);
        KT_CHECK_EQ(got, want);
    }
    mm_pte_write(mm, m, mp, 0);
    s.leave();
    KT_CHECK_EQ(s.area.remove(), 0);
    init_unlink("/kt-pagemap");
}
