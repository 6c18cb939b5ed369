// Numbers at their edges in the mapping calls: addresses 0, 1, 4095, 4096
// and 4097, fixed and not, lengths and offsets at their limits, ranges that
// wrap or start unaligned, the top of user space and just below it, the
// break, and the vectors of the cross-process copies.  As root and as
// 65534 (below the lowest mapping address only root may map).
#include "edges_common.h"

using namespace edges;

namespace {

constexpr long kAnon = 0x22, kShared = 0x21, kFixed = 0x10, kNoReplace = 0x100000;
constexpr long kMayMove = 1, kRemapFixed = 2;

// The mapping the result names is in the list of mappings, of the row's
// length (a refusal names none: the state rule judges it).
bool mapped_at_result(const fixture& f, const row& r, long result, const state& before, const state& after) {
    if (is_error(result)) return true;
    char want[32];
    unsigned long len = (unsigned long)(r.call[1] == 'r' ? r.a[2] : r.a[1]);
    len = (len + kPage - 1) & ~(kPage - 1);
    snprintf(want, sizeof(want), "%08lx-%08lx ", (unsigned long)result, (unsigned long)result + len);
    (void)f;
    if (strstr(after.maps, want) && !strstr(before.maps, want)) return true;
    printf("# no new mapping %s in:\n%s", want, after.maps);
    return false;
}
// A call that succeeded without changing any mapping.
bool maps_unchanged(const fixture&, const row&, long, const state& b, const state& a) {
    if (!strcmp(b.maps, a.maps)) return true;
    printf("# the mappings changed:\n%s", a.maps);
    return false;
}
// The buffer's first page made read-only: its line is split.
bool buffer_split(const fixture&, const row&, long, const state&, const state& a) {
    return strstr(a.maps, "20000000-20001000 r--p") != nullptr;
}
// The page at 4096 is taken, so a hint there must search elsewhere.
bool map_page_4096(fixture&, const row&) { return call("mmap2", 4096, 4096, 3, kAnon | kFixed, -1, 0) == 4096; }
// A shared page for the row's mremap to duplicate.
bool shared_page(fixture& f, const row&) {
    long p = call("mmap2", 0, 4096, 3, kShared, -1, 0);
    return !is_error(p) && (f.chosen() = p, true);
}
bool break_plus_one(fixture& f, const row&) { return (f.chosen() = call("brk", 0) + 1), true; }
bool dev_zero(fixture& f, const row&) { return (f.chosen() = call("open", (long)"/dev/zero", 0, 0)) >= 0; }
// A page mapped three pages above the break; the row's break is that page plus off[0].
bool page_above_break(fixture& f, const row& r) {
    long page = ((call("brk", 0) + kPage - 1) & ~(kPage - 1)) + 3 * kPage;
    f.chosen() = page + (long)r.off[0];
    return call("mmap2", page, kPage, 3, kAnon | kNoReplace, -1, 0) == page;
}
bool last_page_read_only(const fixture&, const row&, long, const state&, const state& a) {
    return strstr(a.maps, "2000f000-20010000 r--p") != nullptr;
}
bool shared_file(fixture& f, const row&) {
    return !is_error(f.chosen() = call("mmap2", 0, 2 * kPage, 3, 1, f.value(t_file), 0));
}
bool locked_buffer(fixture&, const row&) { return call("mlock", kBufAt, kPage) == 0; }
// An iovec for the cross-process copies: local and remote halves of the buffer.
bool copy_iovs(fixture& f, const row&) {
    f.iovs[0] = {kBufAt, 16};
    f.iovs[1] = {kBufAt + 8 * kPage, 16};
    return true;
}
bool copy_iovs_huge(fixture& f, const row&) {
    f.iovs[0] = {kBufAt, 16};
    f.iovs[1] = {kBufAt + 8 * kPage, 0x80000000ul};
    return true;
}

const long kBufMid = (long)kBufAt + kPage;
const long kBufEnd = (long)kBufAt + kBufSize;  // the unmapped page

const row rows[] = {
    // Fixed at 0: root may map there, 65534 may not; either way the hint itself comes back.
    {"mmap2 fixed private at 0", "mmap2", {0, 4096, 3, kAnon | kFixed, -1, 0}, 0, -1, nullptr, mapped_at_result},
    {"mmap2 fixed-noreplace at 0", "mmap2", {0, 4096, 3, kAnon | kNoReplace, -1, 0}, 0, -1, nullptr,
     mapped_at_result},
    {"mmap2 fixed shared at 0", "mmap2", {0, 4096, 3, kShared | kFixed, -1, 0}, 0, -1, nullptr, mapped_at_result},
    {"mmap fixed file at 0", "mmap", {0, 4096, 1, 0x12, t_file, 0}, 0, -1, nullptr, mapped_at_result},
    {"mremap fixed to 0", "mremap", {kBufAt, 4096, 4096, kMayMove | kRemapFixed, 0}, 0, -1, nullptr,
     mapped_at_result},
    {"mmap2 fixed at 4096", "mmap2", {4096, 4096, 3, kAnon | kFixed, -1, 0}, 4096, e_same, nullptr,
     mapped_at_result},
    {"mmap2 fixed at 4097", "mmap2", {4097, 4096, 3, kAnon | kFixed, -1, 0}, -22},
    {"mmap2 fixed at 4095", "mmap2", {4095, 4096, 3, kAnon | kFixed, -1, 0}, -22},
    {"mmap2 fixed-noreplace on the buffer", "mmap2", {kBufAt, 4096, 3, kAnon | kNoReplace, -1, 0}, -17},
    // Hints: below the lowest address they are raised to it, not dropped.
    {"mmap2 hint 1", "mmap2", {1, 4096, 3, kAnon, -1, 0}, 4096, e_same, nullptr, mapped_at_result},
    {"mmap2 hint 4095", "mmap2", {4095, 4096, 3, kAnon, -1, 0}, 4096, e_same, nullptr, mapped_at_result},
    {"mmap2 hint 4096", "mmap2", {4096, 4096, 3, kAnon, -1, 0}, 4096, e_same, nullptr, mapped_at_result},
    {"mmap2 hint 4097", "mmap2", {4097, 4096, 3, kAnon, -1, 0}, 4096, e_same, nullptr, mapped_at_result},
    {"mmap2 hint 4096 taken", "mmap2", {4096, 4096, 3, kAnon, -1, 0}, e_addr, e_same, map_page_4096,
     mapped_at_result},
    {"mmap2 hint 0", "mmap2", {0, 4096, 3, kAnon, -1, 0}, e_addr, e_same, nullptr, mapped_at_result},
    {"mmap2 hint just below the top", "mmap2", {kTop - 4096, 8192, 3, kAnon, -1, 0}, e_addr, e_same, nullptr,
     mapped_at_result},
    // The top of user space.
    {"mmap2 fixed at the top", "mmap2", {kTop, 4096, 3, kAnon | kFixed, -1, 0}, -12},
    {"mmap2 fixed across the top", "mmap2", {kTop - 4096, 8192, 3, kAnon | kFixed, -1, 0}, -12},
    {"mmap2 fixed at -4096", "mmap2", {-4096, 4096, 3, kAnon | kFixed, -1, 0}, -12},
    {"mmap2 fixed-noreplace below the top", "mmap2", {kTop - 4096, 4096, 3, kAnon | kNoReplace, -1, 0}, -17},
    // Lengths.
    {"mmap2 length 0", "mmap2", {0, 0, 3, kAnon, -1, 0}, -22},
    {"mmap2 length -1", "mmap2", {0, -1, 3, kAnon, -1, 0}, -12},
    {"mmap2 length -4096", "mmap2", {0, -4096, 3, kAnon, -1, 0}, -12},
    {"mmap2 length of user space", "mmap2", {0, kTop, 3, kAnon, -1, 0}, -12},
    {"mmap2 length 4095", "mmap2", {0, 4095, 3, kAnon, -1, 0}, e_addr, e_same, nullptr, mapped_at_result},
    {"mmap2 length 4097", "mmap2", {0, 4097, 3, kAnon, -1, 0}, e_addr, e_same, nullptr, mapped_at_result},
    // Offsets and flag words.
    {"mmap2 file offset 2^32-1 pages", "mmap2", {0, 4096, 1, 2, t_file, -1}, -75},
    {"mmap2 file offset 2^32-2 pages", "mmap2", {0, 4096, 1, 2, t_file, -2}, e_addr, e_same, nullptr,
     mapped_at_result},
    {"mmap2 file two pages at 2^32-2 pages", "mmap2", {0, 8192, 1, 2, t_file, -2}, -75},
    {"mmap2 of a device to 4 GiB", "mmap2", {0, 4096, 1, 2, t_chosen, 0xffffe}, e_addr, e_same, dev_zero,
     mapped_at_result},
    {"mmap2 of a device past 4 GiB", "mmap2", {0, 8192, 1, 2, t_chosen, 0xffffe}, -75, e_same, dev_zero},
    {"mmap offset 4095", "mmap", {0, 4096, 1, 2, t_file, 4095}, -22},
    {"mmap offset 4097", "mmap", {0, 4096, 1, 2, t_file, 4097}, -22},
    {"mmap offset -4096", "mmap", {0, 4096, 1, 2, t_file, -4096}, e_addr, e_same, nullptr, mapped_at_result},
    {"mmap2 protection 16", "mmap2", {0, 4096, 16, kAnon, -1, 0}, -22},
    {"mmap2 protection -1", "mmap2", {0, 4096, -1, kAnon, -1, 0}, -22},
    {"mmap2 type 0", "mmap2", {0, 4096, 3, 0x20, -1, 0}, -22},
    {"mmap2 flags -1", "mmap2", {0, 4096, 3, -1, -1, 0}, -22},
    // munmap.
    {"munmap unaligned", "munmap", {kBufAt + 1, 4096}, -22},
    {"munmap length 0", "munmap", {kBufAt, 0}, -22},
    {"munmap length -1", "munmap", {kBufAt, -1}, -22},
    {"munmap wrapping", "munmap", {-4096, 8192}, -22},
    {"munmap across the top", "munmap", {kTop - 4096, 8192}, -22},
    {"munmap at the top", "munmap", {kTop, 4096}, -22},
    {"munmap nothing at 4096", "munmap", {4096, 4096}, 0, e_same, nullptr, maps_unchanged},
    {"munmap nothing at 0", "munmap", {0, 4096}, 0, e_same, nullptr, maps_unchanged},
    {"munmap 4097 into the hole", "munmap", {kBufEnd - 4096, 4097}, 0, e_same, nullptr, maps_changed},
    // mprotect.
    {"mprotect unaligned", "mprotect", {kBufAt + 1, 4096, 1}, -22},
    {"mprotect length 0", "mprotect", {kBufAt, 0, 1}, 0, e_same, nullptr, maps_unchanged},
    {"mprotect length -1", "mprotect", {kBufAt, -1, 1}, -12},
    {"mprotect length 4095", "mprotect", {kBufAt, 4095, 1}, 0, e_same, nullptr, buffer_split},
    {"mprotect wrapping", "mprotect", {-4096, 8192, 1}, -12},
    {"mprotect the hole", "mprotect", {kBufEnd, 4096, 1}, -12},
    // What is mapped changes before the hole refuses the rest.
    {"mprotect into the hole", "mprotect", {kBufEnd - 4096, 8192, 1}, -12, e_same, nullptr, last_page_read_only, {},
     true},
    {"mprotect protection -1", "mprotect", {kBufAt, 4096, -1}, -22},
    {"mprotect protection read and 8", "mprotect", {kBufAt, 4096, 9}, 0, e_same, nullptr, buffer_split},
    {"mprotect protection 16", "mprotect", {kBufAt, 4096, 16}, -22},
    // madvise.
    {"madvise unaligned", "madvise", {kBufAt + 1, 4096, 0}, -22},
    {"madvise length 0", "madvise", {kBufAt, 0, 0}, 0},
    {"madvise length -1", "madvise", {kBufAt, -1, 0}, -22},
    {"madvise wrapping", "madvise", {-4096, 8192, 0}, -22},
    {"madvise the hole", "madvise", {kBufEnd, 4096, 3}, -12},
    {"madvise advice -1", "madvise", {kBufAt, 4096, -1}, -22},
    {"madvise advice INT_MAX", "madvise", {kBufAt, 4096, kIntMax}, -22},
    // mlock and munlock.
    {"mlock length 0", "mlock", {kBufAt, 0}, 0, e_same, nullptr, maps_unchanged},
    {"mlock unaligned", "mlock", {kBufAt + 1, 4096}, 0},
    {"mlock length -1", "mlock", {kBufAt, -1}, 0, e_same, nullptr, maps_unchanged},
    {"mlock wrapping", "mlock", {-4096, 8192}, -22},
    {"mlock the hole", "mlock", {kBufEnd, 4096}, -12},
    {"munlock length -1", "munlock", {kBufAt, -1}, 0, e_same, locked_buffer, maps_unchanged},
    {"munlock wrapping", "munlock", {-4096, 8192}, -22},
    {"munlock unaligned", "munlock", {kBufAt + 1, 4096}, 0, e_same, locked_buffer},
    {"mlock2 flags -1", "mlock2", {kBufAt, 4096, -1}, -22},
    // msync.
    {"msync unaligned", "msync", {kBufAt + 1, 4096, 4}, -22},
    {"msync async and sync", "msync", {kBufAt, 4096, 5}, -22},
    {"msync flags -1", "msync", {kBufAt, 4096, -1}, -22},
    {"msync length 0", "msync", {kBufAt, 0, 4}, 0},
    {"msync length -1", "msync", {kBufAt, -1, 4}, 0},
    {"msync the hole", "msync", {kBufEnd, 4096, 4}, -12},
    {"msync wrapping", "msync", {-4096, 8192, 4}, -12},
    {"msync invalidating a locked page", "msync", {kBufAt, 4096, 2}, -16, e_same, locked_buffer},
    // mincore.
    {"mincore unaligned", "mincore", {kBufAt + 1, 4096, t_rec}, -22},
    {"mincore length 0", "mincore", {kBufAt, 0, t_rec}, 0},
    {"mincore length -1", "mincore", {kBufAt, -1, t_rec}, -12},
    {"mincore wrapping", "mincore", {-4096, 8192, t_rec}, -12},
    {"mincore the hole", "mincore", {kBufEnd, 4096, t_rec}, -12},
    {"mincore below the top", "mincore", {kTop - 4096, 4096, t_rec}, 0},
    {"mincore at the top", "mincore", {kTop, 4096, t_rec}, -12},
    {"mincore into the hole", "mincore", {kBufEnd - 4096, 8192, t_rec}, -12},
    // mremap.
    {"mremap fixed without may-move", "mremap", {kBufAt, 4096, 4096, kRemapFixed, 4096}, -22},
    {"mremap unaligned", "mremap", {kBufAt + 1, 4096, 4096, 0, 0}, -22},
    {"mremap new length 0", "mremap", {kBufAt, 4096, 0, kMayMove, 0}, -22},
    {"mremap new length -1", "mremap", {kBufAt, 4096, -1, kMayMove, 0}, -22},
    {"mremap old length 0 of a private mapping", "mremap", {kBufAt, 0, 4096, kMayMove, 0}, -22},
    {"mremap old length 0 of a shared mapping", "mremap", {t_chosen, 0, 4096, kMayMove, 0}, e_addr, e_same, shared_page,
     nullptr},
    {"mremap flags 8", "mremap", {kBufAt, 4096, 4096, 8, 0}, -22},
    {"mremap flags -1", "mremap", {kBufAt, 4096, 4096, -1, 0}, -22},
    {"mremap fixed to 4096", "mremap", {kBufAt, 4096, 4096, kMayMove | kRemapFixed, 4096}, 4096, e_same, nullptr,
     mapped_at_result},
    {"mremap fixed to 4097", "mremap", {kBufAt, 4096, 4096, kMayMove | kRemapFixed, 4097}, -22},
    {"mremap fixed across the top", "mremap", {kBufAt, 4096, 8192, kMayMove | kRemapFixed, kTop - 4096}, -22},
    {"mremap fixed onto itself", "mremap", {kBufAt, 8192, 8192, kMayMove | kRemapFixed, kBufMid}, -22},
    {"mremap grow into the hole", "mremap", {kBufEnd - 4096, 4096, 8192, 0, 0}, kBufEnd - 4096, e_same, nullptr,
     maps_changed},
    {"mremap grow by 2^31", "mremap", {kBufAt, 4096, kIntMin, 0, 0}, -12},
    // The emulated remapping of file pages: a shared file mapping of two pages.
    {"remap_file_pages protection 1", "remap_file_pages", {t_chosen, 4096, 1, 0, 0}, -22, e_same, shared_file},
    {"remap_file_pages size 0", "remap_file_pages", {t_chosen, 0, 0, 0, 0}, -22, e_same, shared_file},
    {"remap_file_pages size 4095", "remap_file_pages", {t_chosen, 4095, 0, 0, 0}, -22, e_same, shared_file},
    {"remap_file_pages wrapping", "remap_file_pages", {-4096, 8192, 0, 0, 0}, -22},
    {"remap_file_pages offset 2^32-1 pages", "remap_file_pages", {t_chosen, 4096, 0, -1, 0}, -22, e_same,
     shared_file},
    {"remap_file_pages past the mapping", "remap_file_pages", {t_chosen, 3 * 4096, 0, 0, 0}, -22, e_same,
     shared_file},
    {"remap_file_pages a private mapping", "remap_file_pages", {kBufAt, 4096, 0, 0, 0}, -22},
    {"remap_file_pages 4097 bytes", "remap_file_pages", {t_chosen, 4097, 0, 1, 0}, 0, e_same, shared_file},
    // The break.
    {"brk 0", "brk", {0}, e_brk, e_same, nullptr, maps_unchanged},
    {"brk -1", "brk", {-1}, e_brk, e_same, nullptr, maps_unchanged},
    {"brk 4096", "brk", {4096}, e_brk, e_same, nullptr, maps_unchanged},
    {"brk at the top", "brk", {kTop}, e_brk, e_same, nullptr, maps_unchanged},
    {"brk just below the top", "brk", {kTop - 4096}, e_brk, e_same, nullptr, maps_unchanged},
    {"brk one byte up", "brk", {t_chosen}, e_chosen, e_same, break_plus_one, nullptr},
    // Growing keeps a free page below the next mapping.
    {"brk to a page below the next mapping", "brk", {t_chosen}, e_chosen, e_same, page_above_break, maps_changed,
     {-4096}},
    {"brk into the page below the next mapping", "brk", {t_chosen}, e_brk, e_same, page_above_break, maps_unchanged,
     {-4095}},
    // The cross-process copies.
    {"process_vm_readv 0 entries", "process_vm_readv", {t_pid, t_iov, 0, t_iov, 0, 0}, 0},
    {"process_vm_readv one each", "process_vm_readv", {t_pid, t_iov, 1, t_iov_second, 1, 0}, 16, e_same, copy_iovs},
    {"process_vm_readv 1025 local", "process_vm_readv", {t_pid, t_iov, 1025, t_iov, 1, 0}, -22},
    {"process_vm_readv -1 remote", "process_vm_readv", {t_pid, t_iov, 1, t_iov, -1, 0}, -22},
    {"process_vm_readv flags 1", "process_vm_readv", {t_pid, t_iov, 1, t_iov, 1, 1}, -22},
    {"process_vm_writev flags -1", "process_vm_writev", {t_pid, t_iov, 1, t_iov, 1, -1}, -22},
    {"process_vm_writev a remote length of 2^31", "process_vm_writev", {t_pid, t_iov, 1, t_iov_second, 1, 0}, 16,
     e_same, copy_iovs_huge},
};
constexpr int kRows = (int)(sizeof(rows) / sizeof(rows[0]));

}  // namespace

UTEST(edges_memory, rows_as_root) { CHECK(run_rows(rows, kRows, false)); }
UTEST(edges_memory, rows_as_nobody) { CHECK(run_rows(rows, kRows, true)); }
UTEST(edges_memory, kernel_stayed_quiet) { CHECK(sweep::log_quiet()); }
