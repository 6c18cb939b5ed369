// A file's owner (the thread, process or process group told of readiness
// by SIGPOLL and of urgent data by SIGURG) and the fasync lists through
// which drivers, pipes and terminals signal it.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/uaccess.h>

static kmem_cache* fasync_cache;
// Serialises insertions into and removals from every fasync list.
static spinlock_t fasync_lock = __SPIN_LOCK_UNLOCKED(fasync_lock);

void fasync_init() { fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_entry), 0, SLAB_PANIC, nullptr); }

static inline file_owner* owner_of(file* f) { return (file_owner*)READ_ONCE(f->owner); }

int file_f_owner_allocate(file* f) {
    if (owner_of(f)) return 0;
    file_owner* o = (file_owner*)kzalloc(sizeof(*o), GFP_KERNEL);
    if (!o) return -ENOMEM;
    o->file = f;
    {
        irq_save_guard g;
        if (!f->owner) {
            f->owner = o;
            return 0;
        }
    }
    kfree(o);  // another caller's record won
    return 0;
}

void file_f_owner_release(file* f) {
    file_owner* o = owner_of(f);
    if (!o) return;
    f->owner = nullptr;
    put_pid(o->pid);
    kfree(o);
}

void __f_setown(file* f, pid* p, int type, bool force) {
    file_owner* o = owner_of(f);
    if (!o) {
        WARN_ON_ONCE(1);
        return;
    }
    irq_save_guard g;
    if (!force && o->pid) return;
    put_pid(o->pid);
    o->pid = p ? pid_get(p) : nullptr;
    o->pid_type = type;
    if (p) {
        const cred* c = current_cred();
        o->uid = c->uid;
        o->euid = c->euid;
    }
}

int file_setown(file* f, long who, bool force) {
    int type = PIDTYPE_TGID;
    if (who < 0) {
        if (who == (long)(int)0x80000000) return -EINVAL;
        type = PIDTYPE_PGID;
        who = -who;
    }
    int err = file_f_owner_allocate(f);
    if (err) return err;
    pid* p = nullptr;
    if (who) {
        rcu_read_lock();
        p = pid_lookup_in_current_ns((int)who);
        if (p) pid_get(p);
        rcu_read_unlock();
        if (!p) return -ESRCH;
    }
    __f_setown(f, p, type, force);
    put_pid(p);
    return 0;
}

long file_getown(file* f) {
    file_owner* o = owner_of(f);
    if (!o) return 0;
    irq_save_guard g;
    if (!o->pid || !pid_first_task(o->pid, o->pid_type)) return 0;
    long id = pid_vnr(o->pid);
    return o->pid_type == PIDTYPE_PGID ? -id : id;
}

struct owner_ext {
    s32 type;
    s32 id;
};

int file_setown_ext(file* f, user_ptr<const void> uarg) {
    owner_ext ex;
    if (copy_from_user(&ex, uarg, sizeof(ex))) return -EFAULT;
    if ((u32)ex.type > PIDTYPE_PGID) return -EINVAL;
    int err = file_f_owner_allocate(f);
    if (err) return err;
    pid* p = nullptr;
    if (ex.id) {
        rcu_read_lock();
        p = pid_lookup_in_current_ns(ex.id);
        if (p) pid_get(p);
        rcu_read_unlock();
        if (!p) return -ESRCH;
    }
    __f_setown(f, p, ex.type, true);
    put_pid(p);
    return 0;
}

int file_getown_ext(file* f, user_ptr<void> uarg) {
    owner_ext ex = {0, 0};
    if (file_owner* o = owner_of(f)) {
        irq_save_guard g;
        if (o->pid && pid_first_task(o->pid, o->pid_type)) ex.id = pid_vnr(o->pid);
        if ((u32)o->pid_type > PIDTYPE_PGID) {
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
        ex.type = o->pid_type;
    }
    return copy_to_user(uarg, &ex, sizeof(ex)) ? -EFAULT : 0;
}

int file_set_owner_signal(file* f, unsigned long sig) {
    if (sig > 64) return -EINVAL;
    int err = file_f_owner_allocate(f);
    if (err) return err;
    owner_of(f)->signum = (int)sig;
    return 0;
}

int file_get_owner_signal(file* f) {
    file_owner* o = owner_of(f);
    return o ? o->signum : 0;
}

// ---- delivery ----

static const s32 poll_band_of_reason[] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

static bool sigio_permitted(const file_owner* o, task_struct* t) {
    const cred* c = READ_ONCE(t->real_cred);
    return o->euid == 0 || o->euid == c->suid || o->euid == c->uid || o->uid == c->suid || o->uid == c->uid;
}

static bool sig_has_specific_codes(int sig) {
    return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGCHLD ||
           sig == SIGSYS;
}

static void sigio_send_to_task(task_struct* t, file_owner* o, int fd, int reason, int type) {
    if (!sigio_permitted(o, t)) return;
    int signum = READ_ONCE(o->signum);
    if (signum) {
        BUG_ON(reason < 1 || reason > 6);
        signal_info si{};
        si.si_signo = signum;
        si.si_code = (sig_has_specific_codes(signum) && signum != SIGPOLL) ? SI_SIGIO : reason;
        si.poll.band = poll_band_of_reason[reason - 1];
        si.poll.fd = fd;
        if (!signal_deliver_info(signum, &si, t, type)) return;
    }
    signal_deliver_info(SIGPOLL, SEND_PRIVATE, t, type);
}

// The tasks an owner names: the single task of a thread or process id,
// every task of a process group.
template <typename Fn>
static void owner_for_each_task(file_owner* o, Fn fn) {
    if (!o->pid) return;
    if (o->pid_type == PIDTYPE_PGID) {
        task_struct* t;
        do_each_pid_task(o->pid, PIDTYPE_PGID, t) fn(t);
    } else if (task_struct* t = pid_first_task(o->pid, o->pid_type)) {
        fn(t);
    }
}

void sigio_send(file_owner* o, int fd, int reason) {
    irq_save_guard g;
    int type = o->pid_type;
    owner_for_each_task(o, [&](task_struct* t) { sigio_send_to_task(t, o, fd, reason, type); });
}

int sigurg_send(file* f) {
    file_owner* o = owner_of(f);
    if (!o) return 0;
    irq_save_guard g;
    if (!o->pid) return 0;
    int type = o->pid_type;
    owner_for_each_task(o, [&](task_struct* t) {
        if (sigio_permitted(o, t)) signal_deliver_info(SIGURG, SEND_PRIVATE, t, type);
    });
    return 1;
}

void kill_fasync(fasync_entry** list, int sig, int reason) {
    if (!READ_ONCE(*list)) return;
    rcu_read_lock();
    for (fasync_entry* e = READ_ONCE(*list); e; e = READ_ONCE(e->next)) {
        if (e->magic != FASYNC_RECORD_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        irq_save_guard g;
        file* f = e->file;
        if (!f) continue;
        file_owner* o = owner_of(f);
        if (!o) continue;
        // SIGURG has its own path; owners without a queued signal get none here.
        if (sig == SIGURG && !o->signum) continue;
        sigio_send(o, e->fd, reason);
    }
    rcu_read_unlock();
}

static void fasync_free_rcu(rcu_head* h) { kmem_cache_free(fasync_cache, container_of(h, fasync_entry, rcu)); }

int fasync_helper(int fd, file* f, int on, fasync_entry** list) {
    if (!on) {
        spinlock_irqsave_guard g(&fasync_lock);
        for (fasync_entry** pp = list; *pp; pp = &(*pp)->next) {
            fasync_entry* e = *pp;
            if (e->file != f) continue;
            {
                irq_save_guard eg;
                e->file = nullptr;
            }
            *pp = e->next;
            call_rcu(&e->rcu, fasync_free_rcu);
            f->open_flags &= ~FASYNC;
            return 1;
        }
        return 0;
    }
    fasync_entry* fresh = (fasync_entry*)kmem_cache_zalloc(fasync_cache, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    {
        spinlock_irqsave_guard g(&fasync_lock);
        for (fasync_entry* e = *list; e; e = e->next) {
            if (e->file != f) continue;
            // Already listed: only its descriptor changes.
            {
                irq_save_guard eg;
                e->fd = fd;
            }
            kmem_cache_free(fasync_cache, fresh);
            return 0;
        }
        fresh->magic = FASYNC_RECORD_MAGIC;
        fresh->file = f;
        fresh->fd = fd;
        fresh->next = *list;
        WRITE_ONCE(*list, fresh);
        f->open_flags |= FASYNC;
    }
    return 1;
}
