// Taking user pages: references (get) or pins on the pages behind a range
// of the current address space, faulting them in unless told not to.
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/string.h>

namespace {

// The page mapped at addr when its entry allows the access, else null.
page* page_if_usable(mm_struct* mm, unsigned long addr, bool write) {
    pte_t* ptep = pte_offset_lookup(mm, addr);
    if (!ptep) return nullptr;
    pte_t e = *ptep;
    if (!pte_present(e) || !(e & _PAGE_READ) || (e & _PAGE_SPECIAL)) return nullptr;
    if (write && !(e & _PAGE_RW)) return nullptr;
    if (!pfn_valid(e >> PAGE_SHIFT)) return nullptr;
    return pfn_to_page(e >> PAGE_SHIFT);
}

// Faults addr in for the access; false when the area refuses it.
bool fault_in_page(mm_struct* mm, unsigned long addr, bool write) {
    vm_area_struct* a = mm_fault_lock_area(mm, addr, nullptr);
    if (!a) return false;
    unsigned long need = write ? VM_WRITE : VM_READ;
    if (!(a->vm_flags & need) || (a->vm_flags & (VM_IO | VM_PFNMAP))) {
        up_read(&mm->mmap_lock);
        return false;
    }
    // A read of untouched memory would map the shared zero page, which has
    // no page to hand out: ask for a private page in a writable area.
    unsigned flags = write || (a->vm_flags & VM_WRITE) ? FAULT_F_WRITE : 0;
    unsigned r = area_fault_resolve(a, addr, flags, nullptr);
    if (!(r & (VM_FAULT_AGAIN | VM_FAULT_DONE_UNLOCKED))) up_read(&mm->mmap_lock);
    return !(r & VM_FAULT_ERROR_MASK);
}

}  // namespace

// The pages of a range of mm (any address space, its mmap lock not held).
long mm_user_pages_take(mm_struct* mm, unsigned long start, int nr_pages, unsigned int gup_flags, page** pages,
                        bool pin) {
    if (!mm || nr_pages <= 0) return nr_pages < 0 ? -EINVAL : 0;
    if ((start & ~PAGE_MASK) || start >= TASK_SIZE || (unsigned long)nr_pages > (TASK_SIZE - start) >> PAGE_SHIFT)
        return -EFAULT;
    bool write = gup_flags & FOLL_WRITE;
    int got = 0;
    for (; got < nr_pages; got++) {
        unsigned long addr = start + ((unsigned long)got << PAGE_SHIFT);
        page* p = nullptr;
        for (int tries = 0; tries < 2; tries++) {
            {
                spinlock_guard g(&mm->page_table_lock);
                p = page_if_usable(mm, addr, write);
                if (p) get_page(p);
            }
            if (p || (gup_flags & FOLL_NOFAULT) || !fault_in_page(mm, addr, write)) break;
        }
        if (!p) break;
        pages[got] = p;
    }
    if (pin && got) __atomic_fetch_or(&mm->flags, 1ul << MMF_HAS_PINNED, __ATOMIC_RELAXED);
    return got ? got : -EFAULT;
}

long user_pages_get_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages) {
    return mm_user_pages_take(current->mm, start, nr_pages, gup_flags, pages, false);
}

long user_pages_pin_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page** pages) {
    return mm_user_pages_take(current->mm, start, nr_pages, gup_flags, pages, true);
}

void unpin_user_page(page* p) { __free_page(p); }

// Reads or writes another address space's memory a page at a time through
// the kernel's direct map; the bytes moved (0 at the first page that the
// areas refuse).  Forced access is not offered: every transfer follows the
// areas' own permissions.
long remote_mm_access(mm_struct* mm, unsigned long addr, void* buf, size_t len, unsigned flags) {
    bool write = flags & REMOTE_WRITE;
    size_t done = 0;
    while (done < len) {
        unsigned long a = addr + done;
        if (a < addr || a >= TASK_SIZE) break;
        unsigned long off = a & ~PAGE_MASK;
        size_t n = PAGE_SIZE - off < len - done ? PAGE_SIZE - off : len - done;
        page* p = nullptr;
        if (mm_user_pages_take(mm, a & PAGE_MASK, 1, write ? FOLL_WRITE : 0, &p, false) != 1) break;
        char* kaddr = (char*)page_address(p) + off;
        if (write) {
            memcpy(kaddr, (const char*)buf + done, n);
            set_page_flag(p, PG_dirty);
            flush_icache_range((unsigned long)kaddr, (unsigned long)kaddr + n);
        } else {
            memcpy((char*)buf + done, kaddr, n);
        }
        unpin_user_page(p);
        done += n;
    }
    return (long)done;
}

// Faults in the pages of a user range for reading or writing; returns the
// bytes that could not be faulted in (from the first page that failed).
static size_t fault_in_range(const char* uaddr, size_t size, bool write) {
    mm_struct* mm = current->mm;
    unsigned long start = (unsigned long)uaddr, end = start + size;
    if (!size) return 0;
    if (!mm || end < start) return size;
    for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
        bool present;
        {
            spinlock_guard g(&mm->page_table_lock);
            present = page_if_usable(mm, a, write) != nullptr;
        }
        if (!present && !fault_in_page(mm, a, write)) return end - max(a, start);
        if (a + PAGE_SIZE < a) break;
    }
    return 0;
}

size_t fault_in_readable(const char* uaddr, size_t size) { return fault_in_range(uaddr, size, false); }
size_t fault_in_writeable(char* uaddr, size_t size) { return fault_in_range(uaddr, size, true); }
