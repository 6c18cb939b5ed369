// Descriptor tables: the map from small integers to open files, its
// growable array, lowest-free allocation, lookups, dup and its kin,
// closing ranges, copies at fork and the close-on-exec sweep.
#include <orvex/bitops.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/init.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>

// Hands out descriptor numbers and tracks the file behind each one, in a per-table array of slots
// with bitmaps beside it. A number is first reserved by setting its open bit and its slot is
// filled later, so an open bit over an empty slot means an open still in progress. Slots and
// bitmaps of a live table change under its spinlock, which is dropped around allocations that may
// sleep and around closing a file, so fdt has to be read again afterwards. A table starts on
// storage embedded in itself and moves to heap arrays as it grows.
unsigned int sysctl_nr_open = 0x100000;
// Both bounds are multiples of 32. The lower one keeps the rounding down in fd_array_alloc from
// producing a capacity of zero.
static unsigned nr_open_min = 32, nr_open_max = 0x3fffffe0;
static const ctl_table fd_sysctls[] = {
    {"nr_open", &sysctl_nr_open, sizeof(unsigned), 0644, proc_douintvec_minmax, &nr_open_min, &nr_open_max,
     nullptr},
};

static int __init fd_sysctls_init() {
    sysctl_register_or_warn("fs", fd_sysctls, "fd_sysctls", 1);
    return 0;
}
fs_initcall(fd_sysctls_init);
static kmem_cache* files_cachep;
fd_table init_files;

// The table points into its own storage here, so a plain memory copy of an fd_table would leave
// the copy pointing at the original. Code that replaces or frees fdt compares it with &fdtab
// first, because only heap arrays may go to fd_array_free.
static void fd_table_init_embedded(fd_table* t) {
    memset(t, 0, sizeof(*t));
    t->users = 1;
    spin_lock_init(&t->lock);
    t->fdt = &t->fdtab;
    t->fdtab.max_fds = FD_EMBEDDED;
    t->fdtab.fd = t->fd_array_embedded;
    t->fdtab.open_fds = &t->open_fds_init;
    t->fdtab.close_on_exec = &t->close_on_exec_init;
    t->fdtab.full_fds_bits = &t->full_fds_bits_init;
}

void fd_tables_init() {
    files_cachep = kmem_cache_create("files_cache", sizeof(fd_table), 8, 0, nullptr);
    fd_table_init_embedded(&init_files);
}

// Tasks without a table of their own all fall back to init_files, which is why fd_table_put never
// frees it.
static fd_table* current_files() { return current->files ? current->files : &init_files; }

static unsigned long nofile_limit() {
    if (!current->signal) return 1024;
    return current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
}

static bool bit_test(const u32* map, unsigned n) { return map[n / 32] & (1u << (n % 32)); }
static void bit_set(u32* map, unsigned n) { map[n / 32] |= 1u << (n % 32); }
static void bit_clear(u32* map, unsigned n) { map[n / 32] &= ~(1u << (n % 32)); }

static void fd_array_free(fd_array* a) {
    kfree(a->fd);
    // This frees all three bitmaps: close_on_exec and full_fds_bits point into the same
    // allocation, and open_fds is its start.
    kfree(a->open_fds);
    kfree(a);
}

static int fd_array_alloc(unsigned wanted, fd_array** out) {
    // Capacity is at least 256 and otherwise the next power of two: wanted 256 gives 256, wanted
    // 257 gives 1u << (32 - 23) = 512. Small values take the first branch, which also keeps a zero
    // away from __builtin_clz.
    unsigned cap = wanted <= 255 ? 256 : 1u << (32 - __builtin_clz(wanted - 1));
    if (sysctl_nr_open < cap) {
        // When the limit is below the power of two, capacity becomes the limit rounded down to
        // whole bitmap words. With nr_open at 1000, wanted 600 first gives 1024 and then 992,
        // while wanted 995 fails with -EMFILE.
        cap = sysctl_nr_open & ~31u;
        if (wanted > cap) return -EMFILE;
    }
    if (cap >= 0x20000000u) return -EMFILE;
    fd_array* a = (fd_array*)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a) return -ENOMEM;
    a->max_fds = cap;
    a->fd = (file**)kzalloc(cap * sizeof(file*), GFP_KERNEL);
    // One bit per slot for the open and close-on-exec maps, and one bit per open word for the full
    // map. For 256 slots that is 8 + 8 + 1 words, or 68 bytes.
    unsigned words = cap / 32, fwords = (words + 31) / 32;
    unsigned bytes = max(32u, (2 * words + fwords) * 4);
    u32* bits = (u32*)kzalloc(bytes, GFP_KERNEL);
    // The two allocations are tested together, and kfree accepts null, so one path cleans up
    // whichever of them succeeded.
    if (!a->fd || !bits) {
        kfree(a->fd);
        kfree(bits);
        kfree(a);
        return -ENOMEM;
    }
    a->open_fds = bits;
    a->close_on_exec = bits + words;
    a->full_fds_bits = bits + 2 * words;
    *out = a;
    return 0;
}

// Copies the slots and bitmaps of old into n (which is at least as big).
static void fd_array_copy(fd_array* n, const fd_array* old) {
    // File references move with the pointers, so no count changes; the old array must be dropped
    // without closing its files. Slots and bits past the old size stay zero from kzalloc, which
    // makes the new numbers free.
    memcpy(n->fd, old->fd, old->max_fds * sizeof(file*));
    unsigned words = old->max_fds / 32;
    memcpy(n->open_fds, old->open_fds, words * 4);
    memcpy(n->close_on_exec, old->close_on_exec, words * 4);
    memcpy(n->full_fds_bits, old->full_fds_bits, ((words + 31) / 32) * 4);
}

// Entered and left with the table lock held.
static int fd_table_expand(fd_table* t, unsigned fd) {
    if (fd < t->fdt->max_fds) return 0;
    if (fd >= sysctl_nr_open) return -EMFILE;
    // The allocation below may sleep, which is not allowed under a spinlock. Callers must
    // therefore treat anything they read from the table before this call as stale.
    spin_unlock(&t->lock);
    fd_array* n;
    int err = fd_array_alloc(fd + 1, &n);
    spin_lock(&t->lock);
    if (err) return err;
    // Another task sharing the table may have grown it while the lock was free. Installing n now
    // could replace a larger array with a smaller one, so the spare is thrown away.
    if (fd < t->fdt->max_fds) {  // grown meanwhile
        fd_array_free(n);
        return 0;
    }
    fd_array* old = t->fdt;
    fd_array_copy(n, old);
    t->fdt = n;
    if (old != &t->fdtab) fd_array_free(old);
    return 0;
}

// Returns the lowest clear bit at or after start, or max_fds when there is none, which fd_alloc_in
// takes as the request to grow.
static unsigned find_next_free(const fd_array* a, unsigned start) {
    unsigned words = a->max_fds / 32;
    unsigned w = start / 32;
    if (w >= words) return a->max_fds;
    // Numbers below start in its word are treated as taken. For start 35 the mask is 7; if only 35
    // is open, bits is 0xF and the result is 32 + 4 = 36.
    u32 bits = a->open_fds[w] | ((1u << (start % 32)) - 1);
    if (bits != 0xffffffffu) return w * 32 + __builtin_ctz(~bits);
    for (w++; w < words; w++) {
        // A set bit here stands for 32 open descriptors, so a dense table is passed over without
        // reading each open word.
        if (a->full_fds_bits[w / 32] & (1u << (w % 32))) continue;
        if (a->open_fds[w] != 0xffffffffu) return w * 32 + __builtin_ctz(~a->open_fds[w]);
    }
    return a->max_fds;
}

static void fd_mark_open(fd_array* a, unsigned fd) {
    bit_set(a->open_fds, fd);
    if (a->open_fds[fd / 32] == 0xffffffffu) bit_set(a->full_fds_bits, fd / 32);
}

static void fd_release_number(fd_table* t, unsigned fd) {
    fd_array* a = t->fdt;
    bit_clear(a->open_fds, fd);
    // The word has a free bit again, so its full mark must go, or find_next_free would skip the
    // number just released.
    bit_clear(a->full_fds_bits, fd / 32);
    // next_fd is a lower bound: no free number lies below it. Releasing a smaller number has to
    // pull it down for lowest-free allocation to hold.
    if (fd < t->next_fd) t->next_fd = fd;
}

// In line in its callers: the open calls allocate through it every time.
static inline __attribute__((always_inline)) int fd_alloc_in(fd_table* t, unsigned start, unsigned end,
                                                            unsigned flags) {
    spinlock_guard g(&t->lock);
    for (;;) {
        // Nothing below next_fd is free, so the search can begin there even when start is lower.
        unsigned fd = max(start, t->next_fd);
        if (fd < t->fdt->max_fds) fd = find_next_free(t->fdt, fd);
        // The limit is checked before growing, so a task at its limit does not enlarge the table
        // for nothing.
        if (fd >= end) return -EMFILE;
        if (fd >= t->fdt->max_fds) {
            int err = fd_table_expand(t, fd);
            if (err) return err;
            // Expansion may have dropped the lock and others may have taken numbers, so the search
            // starts over instead of using fd as it stands.
            continue;
        }
        // Only a search that began at next_fd proves that all numbers up to fd are taken. With
        // start 10 and next_fd 3, numbers 3 to 9 may still be free and next_fd must stay.
        if (start <= t->next_fd) t->next_fd = fd + 1;
        fd_mark_open(t->fdt, fd);
        // The flag is written both ways because fd_release_number leaves the previous owner's
        // close-on-exec bit behind.
        if (flags & O_CLOEXEC)
            bit_set(t->fdt->close_on_exec, fd);
        else
            bit_clear(t->fdt->close_on_exec, fd);
        return (int)fd;
    }
}

int fd_alloc_range(unsigned start, unsigned end, unsigned flags) { return fd_alloc_in(current_files(), start, end, flags); }

int fd_alloc_flags_limit(unsigned flags, unsigned long limit) {
    // Clamping comes before the cast because a limit of 0x100000000 would otherwise truncate to 0
    // and refuse every descriptor.
    return fd_alloc_in(current_files(), 0, (unsigned)min(limit, 0xfffffffful), flags);
}

// The number returned is only reserved. The caller must finish with fd_install, or give it back
// with put_unused_fd.
int get_unused_fd_flags(unsigned flags) { return fd_alloc_flags_limit(flags, nofile_limit()); }

// For reserved numbers whose slot is still empty: the slot is not touched, so a file installed
// there would stay behind under a number marked free.
void put_unused_fd(unsigned fd) {
    fd_table* t = current_files();
    spinlock_guard g(&t->lock);
    fd_release_number(t, fd);
}

// Stores the pointer without taking a reference, so the caller's reference passes to the table.
// The number must already be reserved, which also guarantees that the slot lies inside the array.
void fd_install(unsigned fd, file* f) {
    if (f->mode & FM_BACKING) {
        static bool warned;
        if (!warned) printk(KERN_WARNING "WARNING: at fs/file line 684\n");
        warned = true;
        return;
    }
    fd_table* t = current_files();
    spinlock_guard g(&t->lock);
    t->fdt->fd[fd] = f;
}

static file* fd_detach_locked(fd_table* t, unsigned fd) {
    fd_array* a = t->fdt;
    // A number that is reserved but not yet filled counts as not open and keeps its reservation,
    // so a racing close cannot take it from the open in progress.
    if (fd >= a->max_fds || !a->fd[fd]) return nullptr;
    file* f = a->fd[fd];
    a->fd[fd] = nullptr;
    fd_release_number(t, fd);
    return f;
}

file* fd_detach(unsigned fd) {
    fd_table* t = current_files();
    spinlock_guard g(&t->lock);
    return fd_detach_locked(t, fd);
}

int close_fd(unsigned fd) {
    fd_table* t = current_files();
    file* f;
    {
        spinlock_guard g(&t->lock);
        // Detaching under the lock means that of two racing closes only one gets the file; the
        // other sees an empty slot and returns -EBADF. The inner scope ends before filp_close so
        // that closing runs without the spinlock.
        f = fd_detach_locked(t, fd);
    }
    if (!f) return -EBADF;
    return filp_close(f, t);
}

static file* fd_table_lookup_ref(fd_table* t, unsigned fd, u32 refuse) {
    spinlock_guard g(&t->lock);
    fd_array* a = t->fdt;
    if (fd >= a->max_fds) return nullptr;
    file* f = a->fd[fd];
    if (!f || (f->mode & refuse)) return nullptr;
    // The reference is taken while the lock still keeps the slot from being cleared. It can fail,
    // and the descriptor is then reported as not open.
    if (!file_ref_get(&f->ref)) return nullptr;
    return f;
}

file* fget(unsigned fd) { return fd_table_lookup_ref(current_files(), fd, FM_PATH); }
file* fget_raw(unsigned fd) { return fd_table_lookup_ref(current_files(), fd, 0); }

static fd_ref fd_light_get(unsigned fd, u32 refuse) {
    fd_table* t = current_files();
    // With a single user no other task shares the table to close the descriptor, so the file is
    // borrowed without lock or reference. The borrow lasts only while the caller leaves that
    // descriptor open.
    if (t->users == 1) {
        fd_array* a = t->fdt;
        file* f = fd < a->max_fds ? a->fd[fd] : nullptr;
        if (!f || (f->mode & refuse)) return {0};
        return {(unsigned long)f};
    }
    file* f = fd_table_lookup_ref(t, fd, refuse);
    // FDREF_PUT is carried in the pointer word itself and tells fd_ref_put that a reference has to
    // be dropped.
    return {f ? (unsigned long)f | FDREF_PUT : 0};
}

fd_ref fdget(unsigned fd) { return fd_light_get(fd, FM_PATH); }
fd_ref fd_light_get_any(unsigned fd) { return fd_light_get(fd, 0); }

bool file_seek_needs_pos_lock(file* f) { return (f->mode & FM_ATOMIC_POS) || f->ops->iterate; }

fd_ref fd_get_with_pos_lock(unsigned fd) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    // A sole reference means nobody else can move the position, so the mutex is skipped, except
    // for files with iterate. In a shared table fdget's own reference counts too, which normally
    // brings the count to two.
    if (f && (f->mode & FM_ATOMIC_POS) && (file_count(f) > 1 || f->ops->iterate)) {
        mutex_lock(&f->pos_lock);
        r.word |= FDREF_POS_UNLOCK;
    }
    return r;
}

void fd_ref_put(fd_ref r) {
    file* f = r.get();
    if (!f) return;
    // Unlocking comes before fput because fput may drop the last reference, and the mutex lives
    // inside the file.
    if (r.word & FDREF_POS_UNLOCK) mutex_unlock(&f->pos_lock);
    if (r.word & FDREF_PUT) fput(f);
}

int fd_set_cloexec(unsigned fd, bool on) {
    fd_table* t = current_files();
    spinlock_guard g(&t->lock);
    if (on)
        bit_set(t->fdt->close_on_exec, fd);
    else
        bit_clear(t->fdt->close_on_exec, fd);
    return 0;
}

int fd_get_cloexec(unsigned fd) {
    fd_table* t = current_files();
    spinlock_guard g(&t->lock);
    return bit_test(t->fdt->close_on_exec, fd);
}

// Called with the table lock held; returns with it released.
static int fd_dup_to(fd_table* t, file* f, unsigned fd, unsigned flags) {
    fd_array* a = t->fdt;
    file* old = a->fd[fd];
    // The number is reserved by an open that has not installed its file yet. Filling the slot now
    // would let that later fd_install overwrite this pointer and lose its reference.
    if (!old && bit_test(a->open_fds, fd)) {
        spin_unlock(&t->lock);
        return -EBUSY;
    }
    // The slot gets a reference of its own; the caller's is left alone. It is taken before
    // unlocking, since dup3_call holds only the lock and no reference on f.
    file_ref_inc(f);
    a->fd[fd] = f;
    fd_mark_open(a, fd);
    if (flags & O_CLOEXEC)
        bit_set(a->close_on_exec, fd);
    else
        bit_clear(a->close_on_exec, fd);
    spin_unlock(&t->lock);
    if (old) filp_close(old, t);
    return (int)fd;
}

// A null f means close. Success is 0 rather than the descriptor, and the lock taken here is
// released by fd_dup_to.
int fd_replace(unsigned fd, file* f, unsigned flags) {
    if (!f) return close_fd(fd);
    if (fd >= nofile_limit()) return -EBADF;
    fd_table* t = current_files();
    spin_lock(&t->lock);
    int err = fd_table_expand(t, fd);
    if (err) {
        spin_unlock(&t->lock);
        return err;
    }
    err = fd_dup_to(t, f, fd, flags);
    return err < 0 ? err : 0;
}

// A received file installed at a chosen descriptor: the descriptor or the error.
int fd_replace_received(unsigned fd, file* f, unsigned flags) {
    int err = fd_replace(fd, f, flags);
    return err ? err : (int)fd;
}

int file_receive_fd(file* f, user_ptr<int> ufd, unsigned flags) {
    int fd = get_unused_fd_flags(flags);
    if (fd < 0) return fd;
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return (int)PTR_ERR(f);
    }
    if (!f) {
        put_unused_fd(fd);
        return -ENOMEM;
    }
    file_ref_inc(f);
    // The number is copied out before the file is installed, because up to that point a fault can
    // be undone by returning the number. Once installed, other tasks sharing the table could
    // already be using it.
    if (user_ptr_addr(ufd) && copy_to_user(ufd, &fd, sizeof(fd))) {
        put_unused_fd(fd);
        fput(f);
        return -EFAULT;
    }
    fd_install(fd, f);
    return fd;
}

extern "C" long dup_call(unsigned oldfd) {
    file* f = fget_raw(oldfd);
    if (!f) return -EBADF;
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    // The reference taken by fget_raw becomes the table's, so there is no fput on success.
    fd_install(fd, f);
    return fd;
}

extern "C" long dup3_call(unsigned oldfd, unsigned newfd, int flags) {
    if (flags & ~O_CLOEXEC) return -EINVAL;
    if (oldfd == newfd) return -EINVAL;
    if (newfd >= nofile_limit()) return -EBADF;
    fd_table* t = current_files();
    spin_lock(&t->lock);
    // Growing comes before looking up oldfd because it may drop the lock. From the lookup on, the
    // lock is held until fd_dup_to has taken its reference, so f cannot be closed in between.
    int err = fd_table_expand(t, newfd);
    file* f = oldfd < t->fdt->max_fds ? t->fdt->fd[oldfd] : nullptr;
    // A bad oldfd is reported ahead of a failed expansion, which is why err is kept and examined
    // only afterwards.
    if (!f) {
        spin_unlock(&t->lock);
        return -EBADF;
    }
    if (err) {
        spin_unlock(&t->lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return fd_dup_to(t, f, newfd, flags);
}

extern "C" long dup2_call(unsigned oldfd, unsigned newfd) {
    // dup3_call rejects equal descriptors, so this case is settled first: it succeeds without
    // changing anything, provided the descriptor is open.
    if (oldfd == newfd) {
        file* f = fget_raw(oldfd);
        if (!f) return -EBADF;
        fput(f);
        return newfd;
    }
    return dup3_call(oldfd, newfd, 0);
}

// Scans the open bitmap a word at a time, from the word holding limit - 1 down.
static int highest_open_below(const fd_array* a, unsigned limit) {
    unsigned n = min(limit, a->max_fds);
    if (!n) return -1;
    int w = (int)((n - 1) / 32);
    u32 bits = a->open_fds[w];
    // Drops bits at or above the limit: for 40 the scan starts in word 1 with mask 0xFF, leaving
    // 32 to 39. A multiple of 32 needs the whole word, and the mask would come out as 0.
    if (n % 32) bits &= (1u << (n % 32)) - 1;
    for (;;) {
        if (bits) return w * 32 + (int)__fls(bits);
        if (--w < 0) return -1;
        bits = a->open_fds[w];
    }
}

fd_table* fd_table_dup(fd_table* old, const fd_range* range, int* errp) {
    fd_table* t = (fd_table*)kmem_cache_alloc(files_cachep, GFP_KERNEL);
    if (!t) {
        *errp = -ENOMEM;
        return nullptr;
    }
    fd_table_init_embedded(t);
    spin_lock(&old->lock);
    for (;;) {
        fd_array* oa = old->fdt;
        int hi = highest_open_below(oa, oa->max_fds);
        // Files in the range are about to be closed in the copy, so if the highest open one is
        // among them the copy need only reach the highest below the range. Range members under the
        // resulting size are still copied, and the caller closes them.
        if (range && hi >= (int)range->first && hi <= (int)range->last) hi = highest_open_below(oa, range->first);
        // Rounds up to whole words: hi 31 gives 32, hi 32 gives 64, and an empty table still gets
        // 32.
        unsigned size = hi < 0 ? 32 : ((unsigned)hi + 32) & ~31u;
        if (size <= t->fdt->max_fds) {
            fd_array* na = t->fdt;
            unsigned words = size / 32;
            memcpy(na->open_fds, oa->open_fds, words * 4);
            memcpy(na->close_on_exec, oa->close_on_exec, words * 4);
            // Only open descriptors have files: walk the set bits of each word.
            for (unsigned w = 0; w < words; w++) {
                u32 open = na->open_fds[w];
                for (u32 bits = open; bits; bits &= bits - 1) {
                    unsigned fd = w * 32 + __ffs(bits);
                    file* f = oa->fd[fd];
                    if (f) {
                        file_ref_inc(f);
                        na->fd[fd] = f;
                    } else {
                        // The open in progress will install its file in the old table only, so a
                        // bit kept here would reserve the number in the copy for good.
                        open &= ~(1u << (fd % 32));  // reserved by an open still in progress
                    }
                }
                na->open_fds[w] = open;
                // The full map is rebuilt instead of copied, since clearing reserved bits may have
                // made a full word partial.
                if (open == 0xffffffffu) bit_set(na->full_fds_bits, w);
            }
            break;
        }
        spin_unlock(&old->lock);
        fd_array* na;
        int err = fd_array_alloc(size, &na);
        if (err) {
            if (t->fdt != &t->fdtab) fd_array_free(t->fdt);
            kmem_cache_free(files_cachep, t);
            *errp = err;
            return nullptr;
        }
        // The old table may have grown while unlocked, so the loop measures it again, and an array
        // from an earlier round that proved too small is dropped here.
        if (t->fdt != &t->fdtab) fd_array_free(t->fdt);
        t->fdt = na;
        spin_lock(&old->lock);
    }
    spin_unlock(&old->lock);
    return t;
}

// Runs without the lock because the last user is gone. Open bits are left set, as the arrays are
// freed right after.
static void fd_table_close_all(fd_table* t) {
    fd_array* a = t->fdt;
    for (unsigned w = 0; w < a->max_fds / 32; w++) {
        for (u32 bits = a->open_fds[w]; bits; bits &= bits - 1) {
            unsigned fd = w * 32 + __ffs(bits);
            file* f = a->fd[fd];
            if (!f) continue;
            a->fd[fd] = nullptr;
            filp_close(f, t);
        }
    }
}

void fd_table_put(fd_table* t) {
    if (!t || t == &init_files) return;
    if (--t->users > 0) return;
    fd_table_close_all(t);
    if (t->fdt != &t->fdtab) fd_array_free(t->fdt);
    kmem_cache_free(files_cachep, t);
}

void task_fd_table_exit(task_struct* tsk) {
    fd_table* t = tsk->files;
    // The pointer is cleared before the table can be freed, so a /proc reader arriving later finds
    // null instead of a dying table.
    tsk->files = nullptr;
    fd_table_put(t);
}

void fd_table_close_on_exec(fd_table* t) {
    spin_lock(&t->lock);
    for (unsigned w = 0; w < t->fdt->max_fds / 32; w++) {
        fd_array* a = t->fdt;
        u32 set = a->close_on_exec[w];
        if (!set) continue;
        // The whole word is taken and cleared before the lock is first dropped, and the walk
        // continues on the local copy. Stale bits of closed numbers fall out when fd_detach_locked
        // returns null.
        a->close_on_exec[w] = 0;
        while (set) {
            unsigned fd = w * 32 + __builtin_ctz(set);
            set &= set - 1;
            file* f = fd_detach_locked(t, fd);
            if (!f) continue;
            spin_unlock(&t->lock);
            filp_close(f, t);
            spin_lock(&t->lock);
        }
    }
    spin_unlock(&t->lock);
}

// fn runs under the table's spinlock, so it must not sleep or call back into functions that take
// this lock. The file is borrowed for the call, and a nonzero result stops the walk and is
// returned.
int fd_table_iterate(fd_table* t, unsigned first, int (*fn)(void*, file*, unsigned), void* arg) {
    spinlock_guard g(&t->lock);
    for (unsigned fd = first; fd < t->fdt->max_fds; fd++) {
        file* f = t->fdt->fd[fd];
        if (!f) continue;
        int r = fn(arg, f, fd);
        if (r) return r;
    }
    return 0;
}

// Fork: shared with CLONE_FILES, else copied; none when the parent has none.
int copy_files(unsigned long clone_flags, task_struct* p) {
    fd_table* old = current->files;
    if (!old) {
        p->files = nullptr;
        return 0;
    }
    if (clone_flags & 0x400) {
        // Raising users also moves fd_light_get off its lock-free path for both tasks.
        old->users++;
        p->files = old;
        return 0;
    }
    int err = 0;
    fd_table* t = fd_table_dup(old, nullptr, &err);
    if (!t) return err;
    p->files = t;
    return 0;
}

void exit_files(task_struct* tsk) { task_fd_table_exit(tsk); }

extern "C" long fd_range_close_call(unsigned first, unsigned last, unsigned flags) {
    if (flags & ~6u) return -EINVAL;
    if (first > last) return -EINVAL;
    fd_table* t = current_files();
    fd_table* copy = nullptr;
    if ((flags & 2) && t->users > 1) {
        fd_range r = {first, last};
        int err = 0;
        // When descriptors are only being marked, they must all survive in the copy, so no range
        // is passed. When closing, the range lets the copy be smaller.
        copy = fd_table_dup(t, (flags & 4) ? nullptr : &r, &err);
        if (!copy) return err;
        t = copy;
    }
    spin_lock(&t->lock);
    // Clamped only after the switch to the copy, whose array may be smaller than the original's.
    if (last >= t->fdt->max_fds) last = t->fdt->max_fds - 1;
    if (flags & 4) {
        for (unsigned fd = first; fd <= last && fd < t->fdt->max_fds; fd++) bit_set(t->fdt->close_on_exec, fd);
    } else {
        for (unsigned fd = first; fd <= last && fd < t->fdt->max_fds; fd++) {
            if (!bit_test(t->fdt->open_fds, fd)) continue;
            file* f = fd_detach_locked(t, fd);
            if (!f) continue;
            spin_unlock(&t->lock);
            filp_close(f, t);
            spin_lock(&t->lock);
        }
    }
    spin_unlock(&t->lock);
    if (copy) {
        fd_table* old = current->files;
        // The private copy is published only after the range has been handled, so other users of
        // the old table see no change; this task's hold on it is then dropped.
        current->files = copy;
        fd_table_put(old);
    }
    return 0;
}

// Another task's descriptors, for /proc: its table is read with preemption
// off, so an exiting task cannot free it meanwhile.
file* task_file_get_by_fd(task_struct* t, unsigned fd, bool* cloexec) {
    preempt_guard g;
    fd_table* ft = READ_ONCE(t->files);
    if (!ft) return nullptr;
    file* f = fd_table_lookup_ref(ft, fd, 0);
    if (f && cloexec) {
        // The lookup released the lock, so the bound is tested again on the current array. Without
        // a file, *cloexec is left unwritten.
        spinlock_guard lg(&ft->lock);
        *cloexec = fd < ft->fdt->max_fds && bit_test(ft->fdt->close_on_exec, fd);
    }
    return f;
}

// Searches from *fd upward and stores the number found there, so a caller continues with *fd + 1.
// The file comes with a reference to drop; at the end *fd is unchanged.
file* task_fd_next_file(task_struct* t, unsigned* fd) {
    preempt_guard g;
    fd_table* ft = READ_ONCE(t->files);
    if (!ft) return nullptr;
    spinlock_guard lg(&ft->lock);
    fd_array* a = ft->fdt;
    for (unsigned n = *fd; n < a->max_fds; n++) {
        file* f = a->fd[n];
        if (f && file_ref_get(&f->ref)) {
            *fd = n;
            return f;
        }
    }
    return nullptr;
}

unsigned task_open_fd_count(task_struct* t) {
    preempt_guard g;
    fd_table* ft = READ_ONCE(t->files);
    if (!ft) return 0;
    spinlock_guard lg(&ft->lock);
    unsigned n = 0;
    // Counts filled slots rather than open bits, so numbers merely reserved are left out.
    for (unsigned i = 0; i < ft->fdt->max_fds; i++) n += ft->fdt->fd[i] != nullptr;
    return n;
}
