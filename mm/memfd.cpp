// memfd: anonymous shared-memory files behind a descriptor, and the seals
// that forbid later changes of their size, contents or execute bits.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "shmem.h"

// Keeps the seals of a shmem file as bits in its inode and checks them when the file is sealed or
// mapped. Creation picks the starting word: with SEAL_SEAL left set nothing can be added later,
// with it cleared the fcntl path may add bits. Adding runs under the inode lock and only sets
// bits; a first write seal must also find no writable shared mapping and wait for folio pins to
// go. The mmap check reads the same word to refuse or narrow shared mappings.
#define MFD_CLOEXEC 0x1u
#define MFD_ALLOW_SEALING 0x2u
#define MFD_HUGETLB 0x4u
#define MFD_NOEXEC_SEAL 0x8u
#define MFD_EXEC 0x10u
#define MFD_HUGE_MASK 0xfc000000u
#define MFD_NAME_PREFIX "memfd:"
// Prefix, longest name and terminator fill the name buffer exactly: 6 + 249 + 1 = 256 bytes.
#define MFD_NAME_MAX_LEN 249
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define MEMFD_TAG_PINNED CACHE_MARK_TOWRITE
#define MEMFD_LRU_WAIT_MAX_SCAN 4

// Points into the inode, so a write through the result changes the seals for every descriptor of
// the file. Null means the file is not shmem and cannot carry seals.
u32* memfd_seals_of(file* f) {
    if (!f->mapping || !mapping_is_shmem(f->mapping)) return nullptr;
    return &SHMEM_I(f->mapping->host)->seals;
}

// The largest setting along the caller's pid namespace and its ancestors.
static int memfd_noexec_effective() {
    // Taking the maximum keeps a child namespace from loosening its parent: 0 below a parent with
    // 2 still yields 2.
    int v = 0;
    for (pid_namespace* ns = task_active_pid_ns(current); ns; ns = ns->parent)
        v = max(v, ns->memfd_noexec_scope);
    return v;
}

// References a folio holds without any pin: the cache's, its private
// data's and one per mapping.
static bool folio_has_extra_refs(folio* f) {
    // A one-page folio mapped twice without private data should hold 1 + 2 + 0 = 3 references; a
    // fourth counts as a pin.
    int expected = (int)folio_nr_pages(f) + folio_mapcount(f) + (folio_test_private(f) ? 1 : 0);
    return folio_ref_count(f) != expected;
}

static void memfd_tag_pins(page_cache_mapping* m) {
    // Pages waiting in this CPU's LRU batches hold a reference that would look like a pin.
    lru_flush_local_batches();
    unsigned long flags;
    xa_lock_irqsave(&m->pages, flags);
    XA_STATE(xas, &m->pages, 0);
    void* e;
    while ((e = xas_find(&xas, 0xffffffffu))) {
        if (xa_is_value(e) || xas_retry(&xas, e)) continue;
        if (folio_has_extra_refs((folio*)e)) xas_set_mark(&xas, MEMFD_TAG_PINNED);
    }
    xa_unlock_irqrestore(&m->pages, flags);
}

// Waits for pins on the file's folios to go: up to five passes, sleeping
// 10, 20, 40 and 80 ms between them.
static int memfd_wait_for_pins(page_cache_mapping* m) {
    memfd_tag_pins(m);
    int error = 0;
    for (int scan = 0; scan <= MEMFD_LRU_WAIT_MAX_SCAN; scan++) {
        if (!xa_marked(&m->pages, MEMFD_TAG_PINNED)) break;
        // Other CPUs' batches can hold such references too; they are flushed once, and only if
        // something was tagged.
        if (!scan) lru_flush_all_batches();
        if (scan) {
            long delay = (1000l << scan) / 200;
            // A fatal signal ends the waiting: the pass that follows becomes the last one.
            if (schedule_timeout_killable(delay)) scan = MEMFD_LRU_WAIT_MAX_SCAN;
        }
        unsigned long flags;
        xa_lock_irqsave(&m->pages, flags);
        XA_STATE(xas, &m->pages, 0);
        void* e;
        while ((e = xas_find_marked(&xas, 0xffffffffu, MEMFD_TAG_PINNED))) {
            bool clear = true;
            if (!xa_is_value(e) && folio_has_extra_refs((folio*)e)) {
                // The last pass reports folios that are still pinned but clears their marks as
                // well, so no tag outlives the call.
                if (scan == MEMFD_LRU_WAIT_MAX_SCAN)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear) xas_clear_mark(&xas, MEMFD_TAG_PINNED);
        }
        xa_unlock_irqrestore(&m->pages, flags);
    }
    return error;
}

static int memfd_add_seals(file* f, u32 seals) {
    if (!(f->mode & FM_WRITE)) return -EPERM;
    if (seals & ~0x3fu) return -EINVAL;
    inode* i = f->mapping->host;
    inode_lock(i);
    int err = 0;
    u32* word = memfd_seals_of(f);
    if (!word) {
        err = -EINVAL;
    } else if (*word & SEAL_SEAL) {
        err = -EPERM;
    } else {
        // Must precede the write-seal step, because it may add SEAL_WRITE itself. On an executable
        // file 0x20 grows to 0x3e.
        if ((seals & SEAL_EXEC) && (i->i_mode & 0111)) seals |= SEAL_SHRINK | SEAL_GROW | SEAL_WRITE | SEAL_FUTURE_WRITE;
        // Skipped when the write seal is already there, otherwise the count below would be lowered
        // twice.
        if ((seals & SEAL_WRITE) && !(*word & SEAL_WRITE)) {
            page_cache_mapping* m = f->mapping;
            // Writable shared mappings are refused from now on.
            down_write(&m->i_mmap_rwsem);
            // The count covers shared mappings that may become writable, even if they are
            // read-only now. With none, it goes from 0 to -1.
            if (m->i_mmap_writable > 0)
                err = -EBUSY;
            else
                m->i_mmap_writable--;
            up_write(&m->i_mmap_rwsem);
            if (!err) {
                err = memfd_wait_for_pins(m);
                // The seal failed, so the count is restored; otherwise it would stay lowered on a
                // file without the seal.
                if (err) {
                    down_write(&m->i_mmap_rwsem);
                    m->i_mmap_writable++;
                    up_write(&m->i_mmap_rwsem);
                }
            }
        }
        // All or nothing: after an error none of the requested bits is set.
        if (!err) *word |= seals;
    }
    inode_unlock(i);
    return err;
}

long memfd_fcntl(file* f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case F_ADD_SEALS: return memfd_add_seals(f, (u32)arg);
    case F_GET_SEALS: {
        u32* word = memfd_seals_of(f);
        return word ? (long)*word : -EINVAL;
    }
    default: return -EINVAL;
    }
}

int memfd_check_mmap(file* f, unsigned long* vm_flags) {
    u32* word = memfd_seals_of(f);
    if (!word || !(*word & (SEAL_WRITE | SEAL_FUTURE_WRITE))) return 0;
    // Private mappings write to their own copies, so the seals do not concern them.
    if (!(*vm_flags & VM_SHARED)) return 0;
    // A read-only shared mapping is allowed but loses VM_MAYWRITE, so it cannot be made writable
    // afterwards.
    if (*vm_flags & VM_WRITE) return -EPERM;
    *vm_flags &= ~VM_MAYWRITE;
    return 0;
}

long memfd_create_call(user_ptr<const char> uname, unsigned flags) {
    if (flags & MFD_HUGETLB) {
        if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC | MFD_HUGE_MASK))
            return -EINVAL;
    } else if (flags & ~0x1fu) {
        return -EINVAL;
    }
    if ((flags & MFD_NOEXEC_SEAL) && (flags & MFD_EXEC)) return -EINVAL;
    int policy = memfd_noexec_effective();
    // From here on exactly one of the two exec flags is set.
    if (!(flags & (MFD_NOEXEC_SEAL | MFD_EXEC))) flags |= policy >= 1 ? MFD_NOEXEC_SEAL : MFD_EXEC;
    // Under policy 2 the default above is already MFD_NOEXEC_SEAL, so only an explicit MFD_EXEC is
    // refused here. The rate limit affects the message, not the refusal.
    if (!(flags & MFD_NOEXEC_SEAL) && policy == 2) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (__ratelimit(&rs))
            printk(KERN_ERR "%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
                   current->comm, task_tgid_vnr(current), policy);
        return -EACCES;
    }
    char* name = (char*)kmalloc(256, GFP_KERNEL);
    if (!name) return -ENOMEM;
    const size_t plen = sizeof(MFD_NAME_PREFIX) - 1;
    memcpy(name, MFD_NAME_PREFIX, plen);
    // The limit is one above the longest name, so a result of 250 means no terminator was found in
    // range and the name is too long.
    long len = strncpy_from_user(name + plen, uname, MFD_NAME_MAX_LEN + 1);
    long err;
    if (len < 0) {
        err = -EFAULT;
        goto out_name;
    }
    if (len > MFD_NAME_MAX_LEN) {
        err = -EINVAL;
        goto out_name;
    }
    name[plen + (size_t)len] = 0;
    {
        // The descriptor is only reserved here; failures after this point must give it back.
        int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
        if (fd < 0) {
            err = fd;
            goto out_name;
        }
        file* f;
        if (flags & MFD_HUGETLB)
            f = (file*)ERR_PTR(-ENOSYS);
        else
            f = shmem_file_setup(name, 0, VM_NORESERVE);
        if (IS_ERR_OR_NULL(f)) {
            put_unused_fd((unsigned)fd);
            err = f ? PTR_ERR(f) : -ENOMEM;
            goto out_name;
        }
        f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE | FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE;
        f->open_flags |= 0x10000;  // large files
        u32* word = memfd_seals_of(f);
        // This flag clears SEAL_SEAL even without MFD_ALLOW_SEALING. The execute bits go first, so
        // a later SEAL_EXEC request does not pull in the write seals.
        if (flags & MFD_NOEXEC_SEAL) {
            inode* i = f->mapping->host;
            i->i_mode &= (u16)~0111;
            *word = (*word & ~SEAL_SEAL) | SEAL_EXEC;
        } else if (flags & MFD_ALLOW_SEALING) {
            *word &= ~SEAL_SEAL;
        }
        // Comes last, since other threads can use the file as soon as it is installed.
        fd_install((unsigned)fd, f);
        err = fd;
    }
// Success passes through here too, with the descriptor number in err.
out_name:
    kfree(name);
    return err;
}

extern "C" long sys_memfd_create_entry(register_frame* regs) {
    return memfd_create_call(user_ptr_from_addr<const char>(regs->gpr[3]), (unsigned)regs->gpr[4]);
}
