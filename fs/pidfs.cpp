// The pidfd file system: one inode per pid, numbered by a 64-bit counter
// that never repeats, reached through the pid's stashed dentry; pidfd files
// poll for the process's exit, give its information record and kill it on
// release when asked to.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/jhash.h>
#include <orvex/mount.h>
#include <orvex/nsfs.h>
#include <orvex/ptrace.h>
#include <orvex/utsname.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/pidfs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/wait.h>
#include <orvex/coredump.h>
#include <orvex/exportfs.h>
#include <orvex/llist.h>
#include <orvex/workqueue.h>

#define PIDFS_MAGIC 0x50494446

// What outlives the task for pidfd queries. pid::pidfs_attr has three states: null (nothing made
// yet), PIDFS_EXITED_EARLY (the task exited with no record in place) or a pointer to one of these.
// It leaves null once, by compare-and-swap, and then stays put until pidfs_attr_release. The state
// bits tell which of the later fields are valid, so the fields are written first and the bit after
// them.
struct pidfs_exit_record {
    simple_xattrs xattrs;
    llist_node free_link;
    u32 state;  // 0x1 exit recorded, 0x2 coredump recorded
    u64 cgroupid;
    s32 exit_code;
    u32 coredump_mask, coredump_signal, coredump_code;
};
// An error value used as a pointer, so it can be told from null and from a real allocation. It
// must be filtered out before pidfs_attr is dereferenced, which pidfs_record_of does.
#define PIDFS_EXITED_EARLY ((void*)(long)-ESRCH)

static mount* pidfs_mnt;
static u64 pidfs_ino_counter = 1;
// Guards the counter and the hash table. A handle lookup also takes its pid reference under this
// lock, so pidfs_pid_leave cannot unhash the pid between the match and the reference.
static DEFINE_SPINLOCK(pidfs_lock);
static hlist_head pidfs_table[256];

// Mixes both halves of the number and keeps the low 8 bits, one of the 256 buckets. For
// 0x100000005 the words hashed are 1 and 5.
static u32 pidfs_ino_hash(u64 ino) {
    u32 k[2] = {(u32)(ino >> 32), (u32)ino};
    return jenkins_hash_words(k, 2, 0) & 255;
}

// Must run before pidfs_pid_enter, which links the node set up here. The number 0 means none
// assigned yet, since the counter starts at 1 and pidfs_pid_enter skips values whose low word is
// 0.
extern "C" void pidfs_pid_init(pid* p) {
    p->pidfs_ino = 0;
    p->stashed = nullptr;
    p->pidfs_attr = nullptr;
    INIT_HLIST_NODE(&p->pidfs_link);
}

extern "C" int pidfs_pid_enter(pid* p) {
    spinlock_guard g(&pidfs_lock);
    u64 ino = pidfs_ino_counter++;
    // The low word becomes the inode number. After 0xffffffff comes 0x100000000, whose low word is
    // 0, so 0x100000001 is handed out instead.
    if (!(u32)ino) ino = pidfs_ino_counter++;  // the low word is never 0
    p->pidfs_ino = ino;
    hlist_add_head(&p->pidfs_link, &pidfs_table[pidfs_ino_hash(ino)]);
    return 0;
}

extern "C" void pidfs_pid_leave(pid* p) {
    spinlock_guard g(&pidfs_lock);
    // The node is reinitialised rather than just unlinked, so a second call finds it unhashed and
    // does nothing.
    hlist_del_init(&p->pidfs_link);
}

// Records with attributes are freed from a work item: a pid may be freed
// where freeing the attribute store cannot be done.
static llist_head pidfs_free_list;
static work_item pidfs_free_work;

static void pidfs_attr_free_deferred(work_item*) {
    // Takes the whole list at once, without a lock. Records added afterwards find an empty list
    // and schedule the work again.
    llist_node* n = llist_del_all(&pidfs_free_list);
    while (n) {
        auto* r = container_of(n, pidfs_exit_record, free_link);
        // The link lives inside the record, so the next pointer must be read before the record is
        // freed.
        n = n->next;
        simple_xattrs_free_all(&r->xattrs, nullptr);
        kfree(r);
    }
}

// Ends the record's life along with the pid. The early-exit marker owns no memory and is just
// dropped. A record whose attribute store is in use goes to the work item; one with an empty or
// unused store is freed on the spot.
extern "C" void pidfs_attr_release(pid* p) {
    void* a = p->pidfs_attr;
    p->pidfs_attr = nullptr;
    if (!a || a == PIDFS_EXITED_EARLY) return;
    auto* r = (pidfs_exit_record*)a;
    if (r->xattrs.ready && !list_empty(&r->xattrs.head)) {
        // llist_add returns true when the list was empty, so only the first record of a batch
        // schedules the work; later ones are picked up by the same run.
        if (llist_add(&r->free_link, &pidfs_free_list)) schedule_work(&pidfs_free_work);
        return;
    }
    simple_xattrs_free_all(&r->xattrs, nullptr);
    kfree(r);
}

static pidfs_exit_record* pidfs_record_of(pid* p) {
    void* a = READ_ONCE(p->pidfs_attr);
    return (a && a != PIDFS_EXITED_EARLY) ? (pidfs_exit_record*)a : nullptr;
}

// Makes sure a record exists. Returns 0 if there is one, new or old, -ESRCH if the task exited
// before one was made, and -ENOMEM if allocation fails. It takes no lock, so several callers may
// race.
extern "C" int pidfs_pid_attr_prepare(pid* p, unsigned gfp) {
    void* cur = READ_ONCE(p->pidfs_attr);
    if (cur == PIDFS_EXITED_EARLY) return -ESRCH;
    if (cur) return 0;
    void* fresh = kzalloc(sizeof(pidfs_exit_record), (gfp_t)gfp);
    if (!fresh) return -ENOMEM;
    void* expected = nullptr;
    // Only one racer can replace null. The loser frees its own copy and looks at what won: another
    // opener's record counts as success, the exit marker as -ESRCH.
    if (!__atomic_compare_exchange_n(&p->pidfs_attr, &expected, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        kfree(fresh);
        return expected == PIDFS_EXITED_EARLY ? -ESRCH : 0;
    }
    return 0;
}

extern "C" void pidfs_note_exit(task_struct* t) {
    pid* p = t->thread_pid;
    if (!p) return;
    void* expected = nullptr;
    // With no record present, the marker closes the slot, so pidfs_pid_attr_prepare cannot later
    // create a record that would lack the exit status. If the swap fails, expected holds the
    // record to fill in.
    if (__atomic_compare_exchange_n(&p->pidfs_attr, &expected, PIDFS_EXITED_EARLY, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
        return;
    if (expected == PIDFS_EXITED_EARLY) return;
    auto* r = (pidfs_exit_record*)expected;
    r->exit_code = t->exit_code;
    // Set after exit_code, and paired with the acquire load in pidfd_info: a reader that sees bit
    // 0x1 also sees the code. An atomic OR keeps a coredump bit that is already there.
    __atomic_or_fetch(&r->state, 0x1u, __ATOMIC_SEQ_CST);
}

// The dumpability (0, 1, 2) as the record's mask bits, with "dumped".
static u32 pidfs_coredump_mask(int dumpable) {
    static const u32 bits[3] = {0x2, 0x4, 0x8};
    return (dumpable >= 0 && dumpable <= 2) ? bits[dumpable] : 0;
}

// Runs in the dumping task, hence current. Without a record nothing is kept, as no one has asked
// for one through a pidfd or an attribute.
void pidfs_note_coredump(const coredump_state* cs) {
    pid* p = current->thread_pid;
    pidfs_exit_record* r = p ? pidfs_record_of(p) : nullptr;
    if (!r) return;
    // Bit 0x1 says a dump was taken, and the mode adds one more bit: mode 1 gives 0x4 | 0x1 = 0x5.
    // A mode outside 0 to 2 leaves just 0x1.
    r->coredump_mask = pidfs_coredump_mask(cs->dump_mode) | 0x1;
    r->coredump_signal = cs->signal_info ? (u32)cs->signal_info->si_signo : 0;
    r->coredump_code = cs->signal_info ? (u32)cs->signal_info->si_code : 0;
    __atomic_or_fetch(&r->state, 0x2u, __ATOMIC_SEQ_CST);
}

// ---- the files ----

static pid* pidfs_pid_of(file* f) { return (pid*)f->inode->i_fs_private; }

static u32 pidfd_file_poll(file* f, poll_table* pt) {
    pid* p = pidfs_pid_of(f);
    // Joins the wait queue before looking at the task, so an exit that falls between the two steps
    // still wakes the poller.
    poll_wait(f, (waitqueue_head*)&p->wait_pidfd, pt);
    rcu_read_lock();
    task_struct* t = pid_first_task(p, PIDTYPE_PID);
    u32 res = 0;
    // No task attached means it has been reaped, which adds POLLHUP. A task that has exited but is
    // not yet reaped is only readable. A group leader that exits while other threads remain is not
    // reported until nr_threads drops to 1.
    if (!t)
        res = POLLIN | POLLRDNORM | POLLHUP;
    else if (t->exit_state && (!thread_group_leader(t) || t->signal->nr_threads <= 1))
        res = POLLIN | POLLRDNORM;
    rcu_read_unlock();
    return res;
}

// Acts only on files carrying the kill-on-close bit 0x200. The pid is looked up as a thread group
// id, so a process already reaped gives null and nothing is signalled. Kernel threads are never
// killed; reaching one raises a warning.
static int pidfd_file_release(inode*, file* f) {
    if (!(f->open_flags & 0x200)) return 0;
    pid* p = pidfs_pid_of(f);
    task_struct* t = pid_get_task_ref(p, PIDTYPE_TGID);
    if (!t) return 0;
    if (t->process_flags & PF_KTHREAD)
        WARN_ON(1);
    else
        send_sig(SIGKILL, t, 1);
    put_task_struct(t);
    return 0;
}

static void pidfd_file_fdinfo(void* mv, file* f) {
    seq_file* m = (seq_file*)mv;
    pid* p = pidfs_pid_of(f);
    pid_namespace* ns = task_active_pid_ns(current);
    // -1 is printed once the task is reaped, and 0 when the pid has no number in the reader's
    // namespace. Only a positive number is followed by those of the deeper namespaces: a reader at
    // level 0 and a pid at level 2 give three values on the NSpid line.
    int nr = pid_first_task(p, PIDTYPE_PID) ? pid_nr_ns(p, ns) : -1;
    seq_printf(m, "Pid:\t%d\nNSpid:\t%d", nr, nr);
    if (nr > 0)
        for (unsigned i = ns->level + 1; i <= p->level; i++) seq_printf(m, "\t%d", p->numbers[i].nr);
    seq_putc(m, '\n');
}

// Layout shared with user space, so fields must keep their offsets. The first 64 bytes end right
// after exit_code (16 bytes of u64, 11 ids of 4, then 4), which is the smallest size the ioctl
// accepts. The coredump fields start at 64 and supported_mask at 80.
struct pidfd_info_record {
    u64 mask, cgroupid;
    u32 pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    s32 exit_code;
    u32 coredump_mask, coredump_signal, coredump_code, spare;
    u64 supported_mask;
};
static_assert(sizeof(pidfd_info_record) == 88);

// Reads the request mask from the start of the caller's buffer, fills a zeroed record and writes
// it back over the same buffer. The returned mask names the groups really filled in, and may hold
// more than was asked for (credentials and ids of a live task) or less (an exit not yet recorded).
static long pidfd_info(file* f, unsigned cmd, user_ptr<void> uarg) {
    if (!uarg) return -EINVAL;
    // The buffer size is encoded in bits 16 to 28 of the command, so 0xc058ff0b means 88 bytes.
    size_t usize = (cmd >> 16) & 0x1fff;
    u64 mask;
    if (copy_from_user(&mask, uarg, 8)) return -EFAULT;
    pid* p = pidfs_pid_of(f);
    pid_namespace* ns = task_active_pid_ns(current);
    if (!pid_nr_ns(p, ns)) return -66;  // EREMOTE: not visible from here
    pidfd_info_record rec{};
    pidfs_exit_record* ex = pidfs_record_of(p);
    // Loaded once, so both tests below work on the same snapshot; the acquire makes the fields
    // behind each bit visible.
    u32 state = ex ? __atomic_load_n(&ex->state, __ATOMIC_ACQUIRE) : 0;
    if ((mask & PIDFD_INFO_EXIT) && (state & 0x1)) {
        rec.cgroupid = ex->cgroupid;
        rec.exit_code = ex->exit_code;
        rec.mask |= PIDFD_INFO_EXIT | PIDFD_INFO_CGROUPID;
    }
    if ((mask & PIDFD_INFO_COREDUMP) && (state & 0x2)) {
        rec.coredump_mask = ex->coredump_mask;
        rec.coredump_signal = ex->coredump_signal;
        rec.coredump_code = ex->coredump_code;
        rec.mask |= PIDFD_INFO_COREDUMP | PIDFD_INFO_COREDUMP_SIGNAL | PIDFD_INFO_COREDUMP_CODE;
    }
    task_struct* t = pid_get_task_ref(p, PIDTYPE_PID);
    if (!t) {
        // Once the task is reaped only recorded data can be given, so a caller that did not ask
        // for exit information gets -ESRCH.
        if (!(mask & PIDFD_INFO_EXIT)) return -ESRCH;
    } else {
        // No dump recorded so far: the mask then tells how the live task would be dumped, without
        // bit 0x1. The signal and code bits stay clear, as those values do not exist yet.
        if ((mask & PIDFD_INFO_COREDUMP) && !(rec.mask & PIDFD_INFO_COREDUMP)) {
            task_exec_state* es = task_exec_state_of(t);
            rec.coredump_mask = pidfs_coredump_mask(es ? es->dumpable : 0);
            rec.mask |= PIDFD_INFO_COREDUMP;
        }
        const cred* c = get_task_cred(t);
        user_namespace* uns = current_user_ns();
        // Ids are translated to the caller's user namespace; one without a mapping there shows up
        // as the overflow id instead of failing the call.
        rec.ruid = from_kuid_munged(uns, c->uid);
        rec.rgid = from_kgid_munged(uns, c->gid);
        rec.euid = from_kuid_munged(uns, c->euid);
        rec.egid = from_kgid_munged(uns, c->egid);
        rec.suid = from_kuid_munged(uns, c->suid);
        rec.sgid = from_kgid_munged(uns, c->sgid);
        rec.fsuid = from_kuid_munged(uns, c->fsuid);
        rec.fsgid = from_kgid_munged(uns, c->fsgid);
        cred_put(c);
        rec.mask |= PIDFD_INFO_CREDS;
        rec.pid = (u32)task_pid_nr_ns(t, ns);
        rec.tgid = (u32)task_tgid_nr_ns(t, ns);
        // real_parent may change or go away at any time, so it is read and used within one RCU
        // section. A parent outside the caller's pid namespace yields 0.
        rcu_read_lock();
        task_struct* parent = t->real_parent;
        rec.ppid = parent ? (u32)task_tgid_nr_ns(parent, ns) : 0;
        rcu_read_unlock();
        rec.mask |= PIDFD_INFO_PID;
        put_task_struct(t);
        // The task can be detached from its ids while the record is being filled; a zero here
        // means that, and the half-valid record is not handed out. The task reference has already
        // been dropped, so returning is fine.
        if (!rec.pid || !rec.tgid) return -ESRCH;
    }
    if (mask & PIDFD_INFO_SUPPORTED_MASK) {
        rec.supported_mask = 0xff;
        rec.mask |= PIDFD_INFO_SUPPORTED_MASK;
    }
    WARN_ON_ONCE(rec.mask & ~0xffull);
    // Copes with callers built for a shorter or longer record. With 64 bytes the tail is cut off;
    // with 96, 88 are copied and the last 8 are zeroed below, so new fields read as absent.
    size_t n = usize < sizeof(rec) ? usize : sizeof(rec);
    if (copy_to_user(uarg, &rec, n)) return -EFAULT;
    for (size_t i = n; i < usize; i++) {
        char z = 0;
        if (copy_to_user(uarg + i, &z, 1)) return -EFAULT;
    }
    return 0;
}

// A namespace of the process as a descriptor: 1 cgroup, 2 IPC, 3 mount,
// 4 network, 5 PID, 6 PID for children, 7 time, 8 time for children,
// 9 user, 10 UTS.
static long pidfd_open_namespace(pid* p, unsigned kind) {
    // Indexed by the low byte of the command. A null entry, such as 1 (cgroup) or 4 (network),
    // ends in -EOPNOTSUPP.
    static const ns_operations* const kinds[11] = {
        nullptr, nullptr, nullptr, &mntns_operations, nullptr, &pidns_operations, &pidns_for_children_operations,
        nullptr, nullptr, &userns_operations, &utsns_operations,
    };
    task_struct* t = pid_get_task_ref(p, PIDTYPE_PID);
    if (!t) return -ESRCH;
    long r;
    // A namespace descriptor exposes the process's environment, so the caller needs ptrace read
    // access, judged by its filesystem credentials.
    if (!ptrace_access_allowed(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
        r = -EACCES;
    } else {
        const ns_operations* ops = kinds[kind];
        ns_common* ns = ops ? ops->get(t) : nullptr;
        r = ns ? ns_open_fd(ns) : -EOPNOTSUPP;
    }
    put_task_struct(t);
    return r;
}

static long pidfd_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    if (cmd == 0x40047601) {
        if (!arg) return -EINVAL;
        // The generation is the high half of the pid's 64-bit number. Together with the inode
        // number, the low half, it gives user space the full unique value.
        u32 gen = f->inode->i_gen;
        return copy_to_user(arg, &gen, 4) ? -EFAULT : 0;
    }
    // The size bits are left out of the comparison and checked apart, so the same request is
    // accepted with any size from 64 bytes up.
    if ((cmd & 0xe000ffffu) == 0xc000ff0bu && ((cmd >> 16) & 0x1fff) >= 64) return pidfd_info(f, cmd, arg);
    // The range keeps the low byte within 1 to 10, which is what makes indexing the kinds table
    // valid. These commands take no argument, so a nonzero one is refused.
    if (cmd >= 0x2000ff01 && cmd <= 0x2000ff0a) {
        if (user_ptr_addr(arg)) return -EINVAL;
        return pidfd_open_namespace(pidfs_pid_of(f), cmd & 0xff);
    }
    return -ENOIOCTLCMD;
}

static const file_ops pidfd_file_operations = {
    .poll = pidfd_file_poll,
    .ioctl = pidfd_file_ioctl,
    .release = pidfd_file_release,
    .show_fdinfo = pidfd_file_fdinfo,
};

extern "C" pid* pidfd_file_to_pid(file* f) {
    // The operations table identifies a pidfd. The pid is returned without a reference of its own:
    // it is valid only while the caller holds the file.
    if (f->ops != &pidfd_file_operations) return (pid*)ERR_PTR(-EBADF);
    return pidfs_pid_of(f);
}

// ---- inodes and the file system ----

static int pidfs_inode_setattr(mount_id_map* idmap, dentry*, attr_change*) { return -EOPNOTSUPP; }

static int pidfs_inode_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    generic_fillattr(mask, p->dentry->d_inode_ref, st);
    // Drops the file type from the reported mode: the inode's S_IFREG | 0700 is shown as plain
    // 0700.
    st->mode &= ~S_IFMT;
    return 0;
}

// "trusted." attributes live in the pid's record, so they outlast the
// process as long as the pid does.
static int pidfs_xattr_get(const xattr_prefix_handler* h, dentry*, inode* i, const char* name, void* buf,
                           size_t size) {
    pidfs_exit_record* r = pidfs_record_of((pid*)i->i_fs_private);
    if (!r) return -ENODATA;
    return simple_xattr_find(&r->xattrs, xattr_full_name(h, name), buf, size);
}

static int pidfs_xattr_set(const xattr_prefix_handler* h, dentry*, inode* i, const char* name, const void* value,
                           size_t size, int flags) {
    WARN_ON_ONCE(!rwsem_is_locked(&i->i_rwsem));
    pid* p = (pid*)i->i_fs_private;
    // Setting an attribute may be what creates the record. After success pidfs_record_of cannot
    // give null, since neither a marker nor null can replace a record while the pid is in use. A
    // task that exited without a record gets -ESRCH.
    int err = pidfs_pid_attr_prepare(p, GFP_KERNEL);
    if (err) return err;
    return simple_xattr_update(nullptr, &pidfs_record_of(p)->xattrs, xattr_full_name(h, name), value, size, flags);
}

static const xattr_prefix_handler pidfs_trusted_xattr_handler = {
    .prefix = "trusted.", .get = pidfs_xattr_get, .set = pidfs_xattr_set};
static const xattr_prefix_handler* const pidfs_xattr_handlers[] = {&pidfs_trusted_xattr_handler, nullptr};

static long pidfs_inode_listxattr(dentry* d, char* buf, size_t size) {
    pidfs_exit_record* r = pidfs_record_of((pid*)d->d_inode_ref->i_fs_private);
    return simple_xattr_list_names(nullptr, r ? &r->xattrs : nullptr, buf, size);
}

static const inode_ops pidfs_inode_operations = {
    .setattr = pidfs_inode_setattr,
    .getattr = pidfs_inode_getattr,
    .listxattr = pidfs_inode_listxattr,
};

// Fills in a new inode for the pid passed as stash data. The inode takes over that caller's pid
// reference, which pidfs_inode_evict gives back.
static int pidfs_inode_setup(inode* i, void* data) {
    pid* p = (pid*)data;
    i->i_fs_private = p;
    i->i_attr_flags = (i->i_attr_flags | 0x80200u) & ~INODE_FL_IMMUTABLE;
    i->i_mode = S_IFREG | 0700;
    i->i_number = (u32)p->pidfs_ino;
    i->i_gen = (u32)(p->pidfs_ino >> 32);
    i->i_ops = &pidfs_inode_operations;
    i->i_fops = &pidfd_file_operations;
    return 0;
}

static void pidfs_stash_put(void* data) { put_pid((pid*)data); }

// The stashed dentry is the pid's one way in: it is kept in the pid, and
// a racing opener's dentry gives way to the one already there.
static dentry* pidfs_stash_hook(dentry** slot, dentry* d) { return stash_slot_store(slot, d); }

static const stash_operations pidfs_stash_ops = {
    .stash = pidfs_stash_hook,
    .put_data = pidfs_stash_put,
    .init_inode = pidfs_inode_setup,
};

static void pidfs_inode_evict(inode* i) {
    clear_inode(i);
    if (i->i_fs_private) put_pid((pid*)i->i_fs_private);
}

static const super_ops pidfs_super_ops = {
    .drop_inode = inode_just_drop,
    .evict_inode = pidfs_inode_evict,
    .statfs = simple_statfs,
};

// Builds the name at the end of the buffer and returns its start. The text has 18 characters plus
// the terminator, so with len 32 it starts at offset 13, and a len of 18 or less gives
// -ENAMETOOLONG.
static char* pidfs_dname_text(dentry* d, char* buf, int len) {
    (void)d;
    static const char name[] = "anon_inode:[pidfd]";
    int n = (int)sizeof(name) - 1;
    if (n >= len) return (char*)ERR_PTR(-ENAMETOOLONG);
    char* out = buf + len - n - 1;
    memcpy(out, name, sizeof(name));
    return out;
}

static const dentry_ops pidfs_dentry_operations = {
    .prune = stash_slot_prune,
    .dname = pidfs_dname_text,
};

extern const export_ops pidfs_export_ops;

static int pidfs_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, PIDFS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &pidfs_super_ops;
    ctx->eops = &pidfs_export_ops;
    ctx->xattr = pidfs_xattr_handlers;
    ctx->dops = &pidfs_dentry_operations;
    ctx->s_d_flags = DENTRY_DONT_CACHE;
    return 0;
}

static fs_type pidfs_type = {
    .name = "pidfs",
    .init_fs_context = pidfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Every pidfd is open for reading and writing; the thread (0x80) and
// kill-on-close (0x200) bits of the request stay in the file's flags.
static file* pidfs_path_open(const path* p, unsigned flags) {
    file* f = dentry_open(p, (flags & ~O_ACCMODE) | O_RDWR, current_cred());
    // Added after the open, so that pidfd_file_release can find the kill-on-close bit in the file.
    // An error pointer must not be written through.
    if (!IS_ERR(f)) f->open_flags |= flags & 0x280;
    return f;
}

extern "C" file* pidfs_open_file(pid* p, unsigned flags) {
    // The exit record is kept from the first open on, for queries after the exit.
    pidfs_pid_attr_prepare(p, GFP_KERNEL);
    // path_from_stash consumes this reference on every outcome, which is why the error path below
    // has no put_pid.
    refcount_inc(&p->count);  // the inode's, or dropped by the stash
    path pth;
    int err = path_from_stash((dentry**)&p->stashed, pidfs_mnt, p, &pth);
    if (err) return (file*)ERR_PTR(err);
    file* f = pidfs_path_open(&pth, flags & ~0x1000u);
    // The opened file holds its own references to mount and dentry, so the ones from
    // path_from_stash are released whether or not the open worked.
    path_put(&pth);
    return f;
}

// ---- file handles: the pid's 64-bit number, high word first ----

int pidfs_encode_handle(inode* i, u32* fh, int* max_len, inode* parent) {
    (void)parent;
    // Lengths count 32-bit words. A buffer too small returns 0xff and the needed length, 2, so the
    // caller can retry.
    if (*max_len < 2) {
        *max_len = 2;
        return 0xff;
    }
    pid* p = (pid*)i->i_fs_private;
    fh[0] = (u32)(p->pidfs_ino >> 32);
    fh[1] = (u32)p->pidfs_ino;
    *max_len = 2;
    return 0xfe;
}

// A pid the caller's pid namespace cannot see is refused with -ESTALE: a
// handle must not reach processes across namespaces.
dentry* pidfs_handle_to_dentry(super_block*, const u32* fh, int len, int type) {
    if (type != 0xfe || len < 2) return nullptr;
    // The reverse of pidfs_encode_handle: words 1 and 5 give 0x100000005.
    u64 ino = (u64)fh[0] << 32 | fh[1];
    pid* p;
    {
        spinlock_guard g(&pidfs_lock);
        p = nullptr;
        pid* q;
        hlist_for_each_entry(q, &pidfs_table[pidfs_ino_hash(ino)], pidfs_link) if (q->pidfs_ino == ino) {
            p = q;
            break;
        }
        void* a = p ? READ_ONCE(p->pidfs_attr) : nullptr;
        // Only a pid with a record, no recorded exit and a task still attached as thread group
        // leader can be reached by handle. A pid that was never opened has no record, and one for
        // a non-leader thread has no such task, so both fail here with null.
        if (!p || !a || a == PIDFS_EXITED_EARLY || (((pidfs_exit_record*)a)->state & 0x1) ||
            !pid_first_task(p, PIDTYPE_TGID))
            return nullptr;
        refcount_inc(&p->count);
    }
    // Checked after the lock is dropped, which the reference taken above allows; that reference
    // must be given back on refusal.
    if (!pid_nr_ns(p, task_active_pid_ns(current))) {
        put_pid(p);
        return (dentry*)ERR_PTR(-ESTALE);
    }
    path pth;
    int err = path_from_stash((dentry**)&p->stashed, pidfs_mnt, p, &pth);
    if (err) return (dentry*)ERR_PTR(err);
    // Only a dentry is returned, so the mount reference is dropped here while the dentry reference
    // passes to the caller.
    mntput(pth.mnt);
    return pth.dentry;
}

// Any process the caller can see may be opened by handle, as by pidfd_open:
// only the access mode, the thread bit, non-blocking, large-file and
// close-on-exec are accepted.
static int pidfs_handle_permission(const path*, unsigned oflags) {
    return (oflags & ~(O_ACCMODE | 0x80u | 0x800u | 0x10000u | 0x80000u)) ? -EINVAL : 0;
}

static file* pidfs_handle_open(const path* p, unsigned oflags) {
    // Kill-on-close is already refused by pidfs_handle_permission, so finding it here means that
    // check was skipped, hence the warning.
    if (oflags & 0x200) {
        WARN_ON_ONCE(1);
        return (file*)ERR_PTR(-EINVAL);
    }
    return pidfs_path_open(p, oflags & ~0x10000u);
}

const export_ops pidfs_export_ops = {
    .encode_fh = pidfs_encode_handle,
    .fh_to_dentry = pidfs_handle_to_dentry,
    .permission = pidfs_handle_permission,
    .open = pidfs_handle_open,
};

int pidfs_get_root(path* p) {
    *p = {mntget(pidfs_mnt), dget(pidfs_mnt->mnt_root)};
    return 0;
}

// The work item is set up before the mount exists, so it is ready before any record can be queued.
// A failed mount panics, as the other functions use pidfs_mnt without checking it.
void pidfs_init() {
    INIT_WORK(&pidfs_free_work, pidfs_attr_free_deferred);
    register_filesystem(&pidfs_type);
    pidfs_mnt = kern_mount(&pidfs_type);
    if (IS_ERR(pidfs_mnt)) panic("Failed to mount pidfs pseudo filesystem");
    // path_from_stash is given the mount but no operations table, so the table is attached to the
    // superblock here, before the first pidfd is opened.
    pidfs_mnt->mnt_sb->s_fs_info = (void*)&pidfs_stash_ops;
}
