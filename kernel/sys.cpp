// Identity, session, system-identification, limit and usage calls.
#include <orvex/kernel_calls.h>
#include <orvex/capability.h>
#include <orvex/cputime.h>
#include <orvex/cred.h>
#include <orvex/key.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/posix_timers.h>
#include <orvex/exec_state.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/preempt.h>
#include <orvex/mmzone.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysinfo.h>
#include <orvex/time_namespace.h>
#include <orvex/timekeeping.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/user_record.h>
#include <orvex/utsname.h>

// Answers the calls by which a task reads or changes its ids, process group, session, system
// names, limits, usage and nice values. A credential change checks the new id in the caller's user
// namespace, edits a private copy from prepare_creds, then installs or discards that copy; the
// live credentials are not edited in place. Changes to the real, effective or saved uid end in
// commit_uid_change, while gid changes are installed directly. Group, session and limit updates
// keep preemption off so that their checks and writes form one step, and leave freeing until it is
// on again.
extern "C" unsigned long task_rlimit_nice(const task_struct* p);

// A single bit, tested on its own. PERSONALITY_32BIT is instead compared with the whole low byte,
// so 0x0020008 satisfies both tests while 0x0009 satisfies neither.
#define UNAME26 0x0020000u
#define PERSONALITY_32BIT 0x0008u
// Ceiling for the hard RLIMIT_NOFILE value. resource_limit_access tests it before it asks for a
// capability, so privilege does not lift it.
#define NR_OPEN_MAX 1048576u

template <class P>
static bool user_addr_ok(P p) {
    return user_ptr_addr(p) < TASK_SIZE;
}

// ---- ids ----

// The caller's own pids and its namespace stay as they are while it runs
// (only its own exec or exit changes them), so its numbers need no
// read-side section.
static long own_pid_nr(pid* p) {
    // The caller's own depth picks which of p's numbers to report. With the caller at level 1 and
    // p numbered 500 at level 0 and 3 at level 1, the result is 3.
    pid* self = current->thread_pid;
    unsigned int level = self->level;
    // A pid from a shallower namespace has no entry at this level, so this test must come before
    // numbers[level] is indexed.
    if (p->level < level) return 0;
    const upid* u = &p->numbers[level];
    // Sibling namespaces can sit at the same depth, so the namespace itself is compared too; 0
    // means the caller has no number for p.
    return u->ns == self->numbers[level].ns ? u->nr : 0;
}

// The thread group's pid is the same for all threads of the process, whereas sys_get_thread_id
// reports the calling thread's own.
extern "C" long sys_getpid() { return own_pid_nr(current->signal->pids[PIDTYPE_TGID]); }
extern "C" long sys_get_thread_id() { return own_pid_nr(current->thread_pid); }
extern "C" long sys_getppid() {
    // Unlike the caller's own pids, the parent can exit and be replaced at any moment, so it is
    // read once and used inside a read-side section.
    rcu_read_lock();
    long r = task_tgid_vnr(READ_ONCE(current->real_parent));
    rcu_read_unlock();
    return r;
}
// The munged conversions give the overflow id, not an error, for an id that has no mapping in the
// caller's namespace.
extern "C" long sys_getuid() { return from_kuid_munged(current_user_ns(), current_uid()); }
extern "C" long sys_geteuid() { return from_kuid_munged(current_user_ns(), current_euid()); }
extern "C" long sys_getgid() { return from_kgid_munged(current_user_ns(), current_gid()); }
extern "C" long sys_getegid() { return from_kgid_munged(current_user_ns(), current_egid()); }

// Writes the words in order and stops at the first failure, so a bad c leaves a and b already
// written.
static long put_triple(user_ptr<u32> a, user_ptr<u32> b, user_ptr<u32> c, u32 x, u32 y, u32 z) {
    user_ptr<u32> p[3] = {a, b, c};
    u32 v[3] = {x, y, z};
    for (int i = 0; i < 3; i++)
        if (!user_addr_ok(p[i]) || copy_to_user(p[i], &v[i], 4)) return -EFAULT;
    return 0;
}

extern "C" long sys_get_uid_triple(user_ptr<u32> r, user_ptr<u32> e, user_ptr<u32> s) {
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    return put_triple(r, e, s, from_kuid_munged(ns, c->uid), from_kuid_munged(ns, c->euid), from_kuid_munged(ns, c->suid));
}
extern "C" long sys_get_gid_triple(user_ptr<u32> r, user_ptr<u32> e, user_ptr<u32> s) {
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    return put_triple(r, e, s, from_kgid_munged(ns, c->gid), from_kgid_munged(ns, c->egid), from_kgid_munged(ns, c->sgid));
}

// Expects n->uid to hold the new uid already. The new record is obtained before the old one is
// put, so on -EAGAIN n still has its old record and the caller must discard n.
static int cred_switch_user_record(cred* n) {
    user_record* u = user_record_alloc(n->uid);
    if (!u) return -EAGAIN;
    user_record_put(n->user);
    n->user = u;
    return 0;
}

static void cred_flag_nproc_exceeded(cred* n) {
    // Shared ucounts leave the flag as it was. Otherwise it is set or cleared but no error is
    // raised: a uid change that exceeds the process limit still succeeds and only leaves this mark
    // on the task.
    if (n->ucounts == current_cred()->ucounts) return;
    if (ucounts_rlimit_over(n->ucounts, UCOUNT_RLIMIT_NPROC, current->signal->rlim[RLIMIT_NPROC].rlim_cur) &&
        n->user != &root_user_record)
        current->process_flags |= PF_NPROC_EXCEEDED;
    else
        current->process_flags &= ~PF_NPROC_EXCEEDED;
}

// Commits a uid change: capability adjustment, user counts, the nproc flag.
static long commit_uid_change(cred* n, int kind) {
    // Takes over n on both outcomes, installed or discarded, so callers must not touch it
    // afterwards. The kind is 1 from setuid, 2 from setreuid and 4 from the triple call;
    // sys_set_fs_uid passes 8 by itself.
    int err = cap_adjust_after_uid_change(n, current_cred(), kind);
    if (!err) err = cred_refresh_ucounts(n);
    if (err) {
        cred_discard_new(n);
        return err;
    }
    // Must run before the install: it compares n with the credentials still in force, and
    // afterwards the two would be the same and it would return early.
    cred_flag_nproc_exceeded(n);
    return cred_install_new(n);
}

static bool uid_arg(user_namespace* ns, u32 id, kuid_t* out) {
    *out = make_kuid(ns, id);
    // *out is written even when the id has no mapping, so callers must go by the result and not by
    // the value.
    return uid_valid(*out);
}
static bool gid_arg(user_namespace* ns, u32 id, kgid_t* out) {
    *out = make_kgid(ns, id);
    return gid_valid(*out);
}

extern "C" long sys_setuid(u32 uid) {
    user_namespace* ns = current_user_ns();
    kuid_t k;
    if (!uid_arg(ns, uid, &k)) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    const cred* old = current_cred();
    if (setid_capable(ns, CAP_SETUID)) {
        // Privilege moves the real and saved uids as well, which makes a drop permanent:
        // setuid(1000) by root leaves none of the ids at 0.
        n->suid = n->uid = k;
        if (k != old->uid) {
            int err = cred_switch_user_record(n);
            if (err) {
                cred_discard_new(n);
                return err;
            }
        }
    } else if (k != old->uid && k != n->suid) {
        // Without privilege the target must be the old real or saved uid, and only the effective
        // and filesystem uids move. With real 1000 and saved 0, setuid(0) is accepted and
        // setuid(1001) ends here.
        cred_discard_new(n);
        return -EPERM;
    }
    n->fsuid = n->euid = k;
    key_fsuid_changed(n);
    return commit_uid_change(n, 1);
}

extern "C" long sys_setgid(u32 gid) {
    user_namespace* ns = current_user_ns();
    kgid_t k;
    if (!gid_arg(ns, gid, &k)) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    const cred* old = current_cred();
    if (setid_capable(ns, CAP_SETGID)) {
        n->gid = n->egid = n->sgid = n->fsgid = k;
        key_fsgid_changed(n);
    } else if (k == old->gid || k == old->sgid) {
        n->egid = n->fsgid = k;
        key_fsgid_changed(n);
    } else {
        cred_discard_new(n);
        return -EPERM;
    }
    // A gid change touches no user record, process count or capability set, so it needs no
    // counterpart of commit_uid_change.
    return cred_install_new(n);
}

extern "C" long sys_setreuid(u32 ruid, u32 euid) {
    user_namespace* ns = current_user_ns();
    // An argument of -1 leaves that id alone. Its placeholder stays invalid and is not used,
    // because later uses sit behind the same -1 test.
    kuid_t kr = INVALID_UID, ke = INVALID_UID;
    if (ruid != (u32)-1 && !uid_arg(ns, ruid, &kr)) return -EINVAL;
    if (euid != (u32)-1 && !uid_arg(ns, euid, &ke)) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    const cred* old = current_cred();
    bool priv = setid_capable(ns, CAP_SETUID);
    long ret = -EPERM;
    if (ruid != (u32)-1) {
        // n is still private, so it may be written before the permission test; the error path
        // throws it away.
        n->uid = kr;
        if (old->uid != kr && old->euid != kr && !priv) goto error;
    }
    if (euid != (u32)-1) {
        n->euid = ke;
        // The effective uid may also take the old saved uid, which the test for the real uid above
        // does not accept.
        if (old->uid != ke && old->euid != ke && old->suid != ke && !priv) goto error;
    }
    if (n->uid != old->uid) {
        ret = cred_switch_user_record(n);
        if (ret) goto error;
    }
    // The saved uid follows the effective one if a real uid is given or the effective uid leaves
    // the old real uid. With real 1000 and effective and saved 0, setreuid(-1, 1000) keeps saved
    // 0, so the caller can switch back; setreuid(1000, 1000) makes it 1000.
    if (ruid != (u32)-1 || (euid != (u32)-1 && ke != old->uid)) n->suid = n->euid;
    n->fsuid = n->euid;
    key_fsuid_changed(n);
    return commit_uid_change(n, 2);
error:
    cred_discard_new(n);
    return ret;
}

extern "C" long sys_setregid(u32 rgid, u32 egid) {
    user_namespace* ns = current_user_ns();
    kgid_t kr = INVALID_GID, ke = INVALID_GID;
    if (rgid != (u32)-1 && !gid_arg(ns, rgid, &kr)) return -EINVAL;
    if (egid != (u32)-1 && !gid_arg(ns, egid, &ke)) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    const cred* old = current_cred();
    bool priv = setid_capable(ns, CAP_SETGID);
    if (rgid != (u32)-1) {
        if (old->gid != kr && old->egid != kr && !priv) goto error;
        n->gid = kr;
    }
    if (egid != (u32)-1) {
        if (old->gid != ke && old->egid != ke && old->sgid != ke && !priv) goto error;
        n->egid = ke;
    }
    // Same saved-id rule as in sys_setreuid: with gid 100 and egid and sgid 50, setregid(-1, 100)
    // keeps the saved 50.
    if (rgid != (u32)-1 || (egid != (u32)-1 && ke != old->gid)) n->sgid = n->egid;
    n->fsgid = n->egid;
    key_fsgid_changed(n);
    return cred_install_new(n);
error:
    cred_discard_new(n);
    return -EPERM;
}

extern "C" long sys_set_uid_triple(u32 ruid, u32 euid, u32 suid) {
    user_namespace* ns = current_user_ns();
    kuid_t k[3];
    u32 a[3] = {ruid, euid, suid};
    // Entries of k stay unset for -1 arguments, so later reads must test a[i] first. Converting
    // before prepare_creds means -EINVAL has nothing to undo.
    for (int i = 0; i < 3; i++)
        if (a[i] != (u32)-1 && !uid_arg(ns, a[i], &k[i])) return -EINVAL;
    const cred* old = current_cred();
    bool ruid_new = a[0] != (u32)-1 && k[0] != old->uid && k[0] != old->euid && k[0] != old->suid;
    bool euid_new = a[1] != (u32)-1 && k[1] != old->uid && k[1] != old->euid && k[1] != old->suid;
    bool suid_new = a[2] != (u32)-1 && k[2] != old->uid && k[2] != old->euid && k[2] != old->suid;
    // Returns without a new copy if nothing would change. The effective uid must match fsuid too,
    // since the full path sets fsuid from it: with euid 0 and fsuid 5, (-1, 0, -1) goes on and
    // brings fsuid back to 0.
    if ((a[0] == (u32)-1 || k[0] == old->uid) && (a[1] == (u32)-1 || (k[1] == old->euid && k[1] == old->fsuid)) &&
        (a[2] == (u32)-1 || k[2] == old->suid))
        return 0;
    if ((ruid_new || euid_new || suid_new) && !setid_capable(ns, CAP_SETUID)) return -EPERM;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    if (a[0] != (u32)-1) {
        n->uid = k[0];
        if (k[0] != old->uid) {
            int err = cred_switch_user_record(n);
            if (err) {
                cred_discard_new(n);
                return err;
            }
        }
    }
    if (a[1] != (u32)-1) n->euid = k[1];
    if (a[2] != (u32)-1) n->suid = k[2];
    n->fsuid = n->euid;
    key_fsuid_changed(n);
    return commit_uid_change(n, 4);
}

extern "C" long sys_set_gid_triple(u32 rgid, u32 egid, u32 sgid) {
    user_namespace* ns = current_user_ns();
    kgid_t k[3];
    u32 a[3] = {rgid, egid, sgid};
    for (int i = 0; i < 3; i++)
        if (a[i] != (u32)-1 && !gid_arg(ns, a[i], &k[i])) return -EINVAL;
    const cred* old = current_cred();
    if ((a[0] == (u32)-1 || k[0] == old->gid) && (a[1] == (u32)-1 || (k[1] == old->egid && k[1] == old->fsgid)) &&
        (a[2] == (u32)-1 || k[2] == old->sgid))
        return 0;
    // Ids already held may be shuffled freely: real 10, effective 20 and saved 30 may become 30,
    // 10 and 20. The capability is asked for only when a value is none of the three.
    for (int i = 0; i < 3; i++) {
        if (a[i] != (u32)-1 && k[i] != old->gid && k[i] != old->egid && k[i] != old->sgid &&
            !setid_capable(ns, CAP_SETGID))
            return -EPERM;
    }
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    if (a[0] != (u32)-1) n->gid = k[0];
    if (a[1] != (u32)-1) n->egid = k[1];
    if (a[2] != (u32)-1) n->sgid = k[2];
    n->fsgid = n->egid;
    key_fsgid_changed(n);
    return cred_install_new(n);
}

extern "C" long sys_set_fs_uid(u32 uid) {
    const cred* old = current_cred();
    // The previous fsuid is returned whether or not the change took effect. A caller learns the
    // outcome only by calling again, for instance with an unmapped id, which changes nothing.
    long prev = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t k = make_kuid(old->user_ns, uid);
    if (!uid_valid(k)) return prev;
    cred* n = prepare_creds();
    if (!n) return prev;
    if ((k == old->uid || k == old->euid || k == old->suid || k == old->fsuid ||
         setid_capable(old->user_ns, CAP_SETUID)) &&
        k != old->fsuid) {
        n->fsuid = k;
        key_fsuid_changed(n);
        // A refused adjustment falls through to the discard below, so n is consumed exactly once
        // on each path.
        if (cap_adjust_after_uid_change(n, old, 8) == 0) {
            cred_install_new(n);
            return prev;
        }
    }
    cred_discard_new(n);
    return prev;
}

extern "C" long sys_set_fs_gid(u32 gid) {
    const cred* old = current_cred();
    long prev = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t k = make_kgid(old->user_ns, gid);
    if (!gid_valid(k)) return prev;
    cred* n = prepare_creds();
    if (!n) return prev;
    if ((k == old->gid || k == old->egid || k == old->sgid || k == old->fsgid ||
         setid_capable(old->user_ns, CAP_SETGID)) &&
        k != old->fsgid) {
        n->fsgid = k;
        key_fsgid_changed(n);
        cred_install_new(n);
        return prev;
    }
    cred_discard_new(n);
    return prev;
}

// ---- process groups and sessions ----
// A process's group and session links hold no reference of their own: a
// pid that no task uses in any way any more leaves its numbers and goes
// (pid_free_list), after the move that emptied it.

static task_struct* task_of_pid_or_self(int pidnr) {
    return pidnr ? pid_find_task_current_ns(pidnr) : current;
}

extern "C" long sys_getpgid(int pidnr) {
    // The read section keeps the found task and its pid in place until the number is taken. A task
    // that no longer has signal state is reported as -ESRCH, like a missing one.
    rcu_read_lock();
    long r = -ESRCH;
    task_struct* t = task_of_pid_or_self(pidnr);
    if (t && t->signal && t->signal->pids[PIDTYPE_PGID]) r = pid_vnr(t->signal->pids[PIDTYPE_PGID]);
    rcu_read_unlock();
    return r;
}
extern "C" long sys_getpgrp() { return sys_getpgid(0); }
extern "C" long sys_getsid(int pidnr) {
    rcu_read_lock();
    long r = -ESRCH;
    task_struct* t = task_of_pid_or_self(pidnr);
    if (t && t->signal && t->signal->pids[PIDTYPE_SID]) r = pid_vnr(t->signal->pids[PIDTYPE_SID]);
    rcu_read_unlock();
    return r;
}

extern "C" long sys_setpgid(int pidnr, int pgid) {
    task_struct* group_leader = current->group_leader;
    // Zero names the caller's process through its leader, even when another thread calls, and a
    // zero pgid means the group named after the target. With leader 42, setpgid(0, 0) becomes (42,
    // 42).
    if (!pidnr) pidnr = task_pid_vnr(group_leader);
    if (!pgid) pgid = pidnr;
    if (pgid < 0) return -EINVAL;
    pid* freed[PIDTYPE_MAX] = {};
    long err;
    // On one processor no other task can run between the checks and pid_change, so the groups and
    // sessions tested are the ones acted on. err is preset before the tests to the code their goto
    // reports.
    preempt_disable();
    {
        err = -ESRCH;
        task_struct* p = pid_find_task_current_ns(pidnr);
        if (!p) goto out;
        err = -EINVAL;
        if (!thread_group_leader(p)) goto out;
        // A parent may move a child only within its own session and only until the child execs,
        // which clears PF_FORKNOEXEC. Any other target must be the caller's own process.
        if (p->real_parent && same_thread_group(p->real_parent, group_leader)) {
            err = -EPERM;
            if (p->signal->pids[PIDTYPE_SID] != group_leader->signal->pids[PIDTYPE_SID]) goto out;
            err = -EACCES;
            if (!(p->process_flags & PF_FORKNOEXEC)) goto out;
        } else {
            err = -ESRCH;
            if (p != group_leader) goto out;
        }
        err = -EPERM;
        if (p->signal->leader) goto out;
        pid* pgrp = task_pid(p);
        // Joining another group needs a member of it in the caller's session. When pgid equals
        // pidnr the lookup is skipped, because the process is founding or keeping the group with
        // its own number.
        if (pgid != pidnr) {
            pgrp = pid_lookup_in_current_ns(pgid);
            task_struct* g = pid_first_task(pgrp, PIDTYPE_PGID);
            if (!g || g->signal->pids[PIDTYPE_SID] != group_leader->signal->pids[PIDTYPE_SID]) goto out;
        }
        if (p->signal->pids[PIDTYPE_PGID] != pgrp) pid_change(freed, p, PIDTYPE_PGID, pgrp);
        err = 0;
    }
out:
    preempt_enable();
    // Reached on failure too, with the list still empty if nothing moved.
    pid_free_list(freed);
    return err;
}

extern "C" long sys_setsid() {
    task_struct* leader = current->group_leader;
    pid* sid = task_pid(leader);
    pid* freed[PIDTYPE_MAX] = {};
    tty* old_tty = nullptr;  // a new session has no controlling terminal
    long ret = -EPERM;
    preempt_disable();
    // Refused for a session leader, and also while some process is in the group with this number,
    // since the new group has to start empty. A group leader therefore forks first and calls from
    // the child. Setting leader also makes sys_setpgid refuse this process from now on.
    if (!leader->signal->leader && !pid_first_task(sid, PIDTYPE_PGID)) {
        leader->signal->leader = 1;
        if (leader->signal->pids[PIDTYPE_SID] != sid) pid_change(freed, leader, PIDTYPE_SID, sid);
        if (leader->signal->pids[PIDTYPE_PGID] != sid) pid_change(freed, leader, PIDTYPE_PGID, sid);
        // The pointer is detached together with the session change, but its reference is dropped
        // only once preemption is on again.
        old_tty = (tty*)leader->signal->tty;
        leader->signal->tty = nullptr;
        ret = pid_vnr(sid);
    }
    preempt_enable();
    pid_free_list(freed);
    if (old_tty) tty_kref_put(old_tty);
    return ret;
}

// ---- times and processor ----

static u32 ns_to_clock_t(u64 ns) { return (u32)(ns / 10000000ull); }

extern "C" long sys_times(user_ptr<u32> buf) {
    // A null buffer is allowed; the caller then gets only the tick count.
    if (!!buf) {
        process_signal_state* s = current->signal;
        u64 ut, st;
        thread_group_cputime_scaled(current, &ut, &st);
        // Times are in units of 10 ms, rounded down: 1,234,000,000 ns gives 123.
        u32 v[4] = {ns_to_clock_t(ut), ns_to_clock_t(st), ns_to_clock_t(s->cutime), ns_to_clock_t(s->cstime)};
        if (copy_to_user(buf, v, sizeof(v))) return -EFAULT;
    }
    // The tick count can grow into values that look like negative error codes; the flag marks the
    // result as a success.
    set_tsk_thread_flag(current, TIF_NOERROR);
    return (long)(jiffies / 10);
}

extern "C" long sys_get_cpu(user_ptr<u32> cpu, user_ptr<u32> node) {
    // With one processor both answers are 0, and a null pointer skips its answer.
    u32 zero = 0;
    if (!!cpu && (!user_addr_ok(cpu) || copy_to_user(cpu, &zero, 4))) return -EFAULT;
    if (!!node && (!user_addr_ok(node) || copy_to_user(node, &zero, 4))) return -EFAULT;
    return 0;
}

// ---- system identification ----

extern "C" long uname_override_release(user_ptr<char> urelease, size_t len) {
    if (!(current->personality & UNAME26)) return 0;
    const char* rest = utsname()->release;
    int ndots = 0;
    unsigned second = 0;
    // Collects the number after the first dot and stops at the third dot or at a character that is
    // neither digit nor dot; the remainder becomes the suffix. Release 5.10.3-x gives second 10
    // and rest "-x", so the caller sees 2.6.70-x.
    for (; *rest; rest++) {
        if (*rest == '.' && ++ndots >= 3) break;
        if (!isdigit(*rest) && *rest != '.') break;
        if (ndots == 1 && isdigit(*rest)) second = second * 10 + (*rest - '0');
    }
    char buf[65];
    int n = snprintf(buf, sizeof(buf), "2.6.%u%s", 60 + second, rest);
    // snprintf returns the length it wanted, which can exceed buf. Cutting to len - 1 keeps both
    // the terminator and the copy within the field: sys_uname_oldest passes 9, so at most 8
    // characters stay.
    if ((size_t)n >= len) n = (int)len - 1;
    buf[n] = 0;
    return copy_to_user(urelease, buf, n + 1) ? -EFAULT : 0;
}

static void machine_override(new_utsname* u) {
    if ((current->personality & 0xff) == PERSONALITY_32BIT) {
        // The whole field is cleared so that nothing of a longer machine name follows the three
        // letters.
        memset(u->machine, 0, sizeof(u->machine));
        memcpy(u->machine, "ppc", 3);
    }
}

extern "C" long sys_uname(user_ptr<new_utsname> name) {
    new_utsname tmp;
    // The snapshot keeps a concurrent set_uts_field from being seen halfway, and lets the copy to
    // user memory, which may fault, happen without the lock.
    uts_read_lock();
    memcpy(&tmp, utsname(), sizeof(tmp));
    uts_read_unlock();
    machine_override(&tmp);
    if (copy_to_user(name, &tmp, sizeof(tmp))) return -EFAULT;
    // The release is rewritten in the caller's copy, so this must follow the full copy above,
    // which would otherwise overwrite it.
    return uname_override_release(user_ptr_cast<char>(user_ptr_member(name, release)), sizeof(tmp.release));
}

extern "C" long sys_uname_old(user_ptr<char> name) {
    if (!name) return -EFAULT;
    new_utsname tmp;
    uts_read_lock();
    memcpy(&tmp, utsname(), sizeof(tmp));
    uts_read_unlock();
    machine_override(&tmp);
    // This layout stops before the domain name: five fields of 65 bytes make 325, and the third,
    // the release, starts at 130.
    if (copy_to_user(name, &tmp, 325)) return -EFAULT;
    return uname_override_release(name + 130, 65);
}

extern "C" long sys_uname_oldest(user_ptr<char> name) {
    if (!name) return -EFAULT;
    char buf[45] = {};
    new_utsname tmp;
    uts_read_lock();
    memcpy(&tmp, utsname(), sizeof(tmp));
    uts_read_unlock();
    machine_override(&tmp);
    const char* f[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
    // Slots are 9 bytes wide but take 8 characters, and the zeroed buf supplies the terminator:
    // "buildserver" comes out as "buildser". The release slot starts at 18.
    for (int i = 0; i < 5; i++) memcpy(buf + 9 * i, f[i], 8);
    if (copy_to_user(name, buf, 45)) return -EFAULT;
    return uname_override_release(name + 18, 9);
}

static long set_uts_field(user_ptr<const char> uname, int len, int field) {
    uts_namespace* ns = current->nsproxy->uts_ns;
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN)) return -EPERM;
    // The cast turns a negative length into a huge one, so one test refuses both.
    if ((unsigned)len > __NEW_UTS_LEN) return -EINVAL;
    char tmp[65] = {};
    // Copied before the lock is taken because user memory may fault. tmp is zero-filled and stored
    // whole, so a shorter name leaves no tail of the old one.
    if (copy_from_user(tmp, uname, len)) return -EFAULT;
    uts_write_lock();
    char* dst = field == 1 ? utsname()->nodename : utsname()->domainname;
    memcpy(dst, tmp, 65);
    uts_write_unlock();
    uts_sysctl_notify_pollers(field == 1 ? 0 : 1);
    return 0;
}
extern "C" long sys_set_host_name(user_ptr<const char> name, int len) { return set_uts_field(name, len, 1); }
extern "C" long sys_set_domain_name(user_ptr<const char> name, int len) { return set_uts_field(name, len, 5); }

extern "C" long sys_personality(unsigned int persona) {
    unsigned int old = current->personality;
    // 0xffffffff only queries; other values replace the whole word. Both cases return the old one.
    if (persona != 0xffffffffu) current->personality = persona;
    return old;
}


// ---- system information ----


extern "C" int thread_count_total();

extern "C" long sys_system_info(user_ptr<sysinfo_record> info) {
    sysinfo_record v;
    // Padding is cleared too, because the record is copied out whole.
    memset(&v, 0, sizeof(v));
    // Whole seconds of the boot-time clock as the caller's time namespace
    // sees it, rounded up.
    s64 up = ktime_get_boottime();
    if (current->nsproxy && current->nsproxy->time_ns)
        up += timespec64_to_ns(&current->nsproxy->time_ns->offsets.boottime);
    // 5,200,000,000 ns gives 6, and exactly 5,000,000,000 gives 5.
    v.uptime = (s32)(up / 1000000000 + (up % 1000000000 ? 1 : 0));
    v.procs = (u16)thread_count_total();
    memory_totals_fill(&v);
    // A sum that wraps in 32 bits comes out below totalram; the counts then stay in units of
    // mem_unit.
    u32 mem_total = v.totalram + v.totalswap;
    if (mem_total >= v.totalram) {
        unsigned bitcount = 0;
        // Tries to restate the counts in bytes, one doubling at a time. With mem_unit 4096, a
        // total of 0x40000 takes 12 shifts to 0x40000000 and the unit becomes 1. A total of
        // 0x100000 wraps to 0 on the twelfth, so the unit returns to 4096 and no field is shifted.
        while (v.mem_unit > 1) {
            bitcount++;
            v.mem_unit >>= 1;
            u32 prev = mem_total;
            mem_total <<= 1;
            if (mem_total < prev) {
                v.mem_unit <<= bitcount;  // overflow: keep pages
                bitcount = 0;
                break;
            }
        }
        if (bitcount) {
            v.totalram <<= bitcount;
            v.freeram <<= bitcount;
            v.sharedram <<= bitcount;
            v.bufferram <<= bitcount;
            v.totalswap <<= bitcount;
            v.freeswap <<= bitcount;
            v.totalhigh <<= bitcount;
            v.freehigh <<= bitcount;
        }
    }
    if (copy_to_user(info, &v, sizeof(v))) return -EFAULT;
    return 0;
}

// ---- resource limits ----

extern "C" int resource_limit_access(task_struct* t, unsigned resource, const rlimit* fresh, rlimit* old) {
    // A null fresh only reads and a null old only writes. The bound must be checked before
    // resource indexes rlim.
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    if (fresh) {
        if (fresh->rlim_cur > fresh->rlim_max) return -EINVAL;
        if (resource == RLIMIT_NOFILE && fresh->rlim_max > NR_OPEN_MAX) return -EPERM;
    }
    int ret = 0;
    // Keeps the soft and hard values together as a pair, and makes the hard limit compared below
    // the same one that is replaced.
    preempt_disable();
    rlimit* r = &t->signal->rlim[resource];
    // Only raising the hard limit needs the capability. Lowering it does not, but cannot be undone
    // without it.
    if (fresh && fresh->rlim_max > r->rlim_max && !capable(CAP_SYS_RESOURCE)) ret = -EPERM;
    if (!ret) {
        if (old) *old = *r;
        if (fresh) *r = *fresh;
    }
    preempt_enable();
    // The process's CPU-time base watches the new limit.
    if (!ret && fresh && resource == RLIMIT_CPU && fresh->rlim_cur != RLIM_INFINITY)
        cpu_rlimit_changed(t, fresh->rlim_cur);
    return ret;
}

extern "C" long sys_getrlimit(unsigned resource, user_ptr<rlimit> ur) {
    rlimit v;
    int ret = resource_limit_access(current, resource, nullptr, &v);
    if (!ret && copy_to_user(ur, &v, sizeof(v))) ret = -EFAULT;
    return ret;
}

extern "C" long sys_getrlimit_old(unsigned resource, user_ptr<rlimit> ur) {
    if (resource >= RLIM_NLIMITS) return -EINVAL;
    preempt_disable();
    rlimit v = current->group_leader->signal->rlim[resource];
    preempt_enable();
    // This older form reports nothing above 0x7fffffff, so an unlimited value appears as that
    // number.
    if (v.rlim_cur > 0x7fffffffu) v.rlim_cur = 0x7fffffffu;
    if (v.rlim_max > 0x7fffffffu) v.rlim_max = 0x7fffffffu;
    return copy_to_user(ur, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" long sys_setrlimit(unsigned resource, user_ptr<const rlimit> ur) {
    rlimit v;
    if (copy_from_user(&v, ur, sizeof(v))) return -EFAULT;
    return resource_limit_access(current, resource, &v, nullptr);
}

struct rlimit64 {
    u64 rlim_cur;
    u64 rlim_max;
};

static bool prlimit_allowed(task_struct* t) {
    const cred* c = current_cred();
    const cred* tc = READ_ONCE(t->real_cred);
    // The caller's real ids must equal all three of the target's uids and gids. A target with a
    // different effective uid needs the capability in the target's own namespace.
    if (c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid && c->gid == tc->sgid &&
        c->gid == tc->gid)
        return true;
    return ns_capable(tc->user_ns, CAP_SYS_RESOURCE);
}

extern "C" long sys_process_limit(int pidnr, unsigned resource, user_ptr<const rlimit64> unew, user_ptr<rlimit64> uold) {
    rlimit fresh;
    if (!!unew) {
        rlimit64 v;
        if (copy_from_user(&v, unew, sizeof(v))) return -EFAULT;
        // Without this cap a 64-bit request would be truncated: 0x100000000 would turn into a
        // limit of 0.
        fresh.rlim_cur = v.rlim_cur >= 0xffffffffull ? RLIM_INFINITY : (u32)v.rlim_cur;
        fresh.rlim_max = v.rlim_max >= 0xffffffffull ? RLIM_INFINITY : (u32)v.rlim_max;
    }
    rcu_read_lock();
    task_struct* t = pidnr ? pid_find_task_current_ns(pidnr) : current;
    if (!t) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (t != current && !prlimit_allowed(t)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // The reference stands in for the read section, which has to end before the copy to user
    // memory below.
    refcount_inc(&t->usage);
    rcu_read_unlock();
    rlimit old;
    int ret = (!t->sighand) ? -ESRCH : resource_limit_access(t, resource, !!unew ? &fresh : nullptr, !!uold ? &old : nullptr);
    if (!ret && !!uold) {
        // Unlimited is widened to all 64 bits so that it does not read as a finite 0xffffffff.
        rlimit64 o = {old.rlim_cur == RLIM_INFINITY ? ~0ull : old.rlim_cur,
                      old.rlim_max == RLIM_INFINITY ? ~0ull : old.rlim_max};
        if (copy_to_user(uold, &o, sizeof(o))) ret = -EFAULT;
    }
    refcount_dec(&t->usage);
    return ret;
}

// ---- resource usage ----

struct rusage_record {
    s32 utime_sec, utime_usec, stime_sec, stime_usec;
    s32 maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw, nivcsw;
};
// Eighteen 32-bit fields; the record is copied out whole, so its size is part of the call's
// interface.
static_assert(sizeof(rusage_record) == 72);

// Fractions of a microsecond are dropped: 2,500,000,999 ns gives 2 s and 500000 us.
static void ns_to_tv(u64 ns, s32* sec, s32* usec) {
    *sec = (s32)(ns / 1000000000ull);
    *usec = (s32)((ns % 1000000000ull) / 1000);
}

// who selects the scope: 1 is the thread t alone, 0 its process, -1 the children's totals and -2
// process and children together. sys_getrusage does not accept -2.
extern "C" void process_usage(task_struct* t, int who, rusage_record* r) {
    memset(r, 0, sizeof(*r));
    process_signal_state* s = t->signal;
    u64 ut = 0, st = 0;
    unsigned long maxrss = 0;
    auto add_task = [&](task_struct* th) {
        r->nvcsw += th->nvcsw;
        r->nivcsw += th->nivcsw;
        r->minflt += th->min_flt;
        r->majflt += th->maj_flt;
        // Bytes become 512-byte blocks per thread, rounded down: 4096 bytes count 8, while two
        // threads with 300 bytes each add nothing.
        r->inblock += (s32)(th->ioac.read_bytes / 512);
        r->oublock += (s32)(th->ioac.write_bytes / 512);
    };
    if (who == 1) {
        task_cputime_scaled(t, &ut, &st);
        add_task(t);
        maxrss = s->maxrss;
    } else {
        if (who == -1 || who == -2) {
            ut = s->cutime;
            st = s->cstime;
            r->nvcsw = s->cnvcsw;
            r->nivcsw = s->cnivcsw;
            r->minflt = s->cmin_flt;
            r->majflt = s->cmaj_flt;
            r->inblock = s->cinblock;
            r->oublock = s->coublock;
            maxrss = s->cmaxrss;
        }
        if (who == 0 || who == -2) {
            r->nvcsw += s->nvcsw;
            r->nivcsw += s->nivcsw;
            r->minflt += s->min_flt;
            r->majflt += s->maj_flt;
            r->inblock += s->inblock;
            r->oublock += s->oublock;
            // Peaks do not add up, so for -2 the larger one wins.
            if (maxrss < s->maxrss) maxrss = s->maxrss;
            task_struct* th;
            list_for_each_entry(th, &s->thread_head, thread_node) add_task(th);
            u64 gut, gst;
            thread_group_cputime_scaled(t, &gut, &gst);
            ut += gut;
            st += gst;
        }
    }
    // A live process's peak is still in its address space.  Read with
    // preemption off (wait4 calls this so): on this one processor the
    // task cannot drop its address space meanwhile.
    if (who != -1) {
        preempt_guard g;
        mm_struct* mm = READ_ONCE(t->mm);
        if (mm && !(t->process_flags & PF_KTHREAD)) mm_maxrss_raise(&maxrss, mm);
    }
    r->maxrss = (s32)(maxrss * 4);
    ns_to_tv(ut, &r->utime_sec, &r->utime_usec);
    ns_to_tv(st, &r->stime_sec, &r->stime_usec);
}

extern "C" long sys_getrusage(int who, user_ptr<rusage_record> ru) {
    if (who != 0 && who != -1 && who != 1) return -EINVAL;
    rusage_record r;
    process_usage(current, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

// ---- priorities ----

static int set_one_priority(task_struct* p, int niceval, int error) {
    const cred* c = current_cred();
    rcu_read_lock();
    const cred* pc = READ_ONCE(p->real_cred);
    // The caller's effective uid has to match the target's real or effective uid; otherwise the
    // capability is needed in the target's namespace.
    bool owner = pc->uid == c->euid || pc->euid == c->euid;
    user_namespace* ns = pc->user_ns;
    rcu_read_unlock();
    if (!owner && !ns_capable(ns, CAP_SYS_NICE)) return -EPERM;
    // Lowering nice is weighed in the initial namespace, as nice() does:
    // a namespace's root holds no more of the processor than its creator.
    if (niceval < task_nice(p) && !sched_can_nice(p, niceval)) return -EACCES;
    int err = cap_check_nice_change(p);
    if (err) return err;
    set_user_nice(p, niceval);
    // The first success turns the initial -ESRCH into 0, while an earlier failure outlives later
    // successes: -EPERM followed by a success stays -EPERM.
    return error == -ESRCH ? 0 : error;
}

// Visits the targets of (which, who); returns -EINVAL for a bad which,
// -ESRCH for a missing user record.
template <typename F> static long for_each_priority_target(int which, int who, F visit) {
    if (which < 0 || which > 2) return -EINVAL;
    rcu_read_lock();
    // visit runs with preemption off and inside the read section, so it must not sleep. It may be
    // called many times or not at all.
    preempt_disable();
    long r = 0;
    if (which == 0) {
        task_struct* p = who ? pid_find_task_current_ns(who) : current;
        if (p) visit(p);
    } else if (which == 1) {
        pid* pg = who ? pid_lookup_in_current_ns(who) : current->signal->pids[PIDTYPE_PGID];
        task_struct* p;
        do_each_pid_task(pg, PIDTYPE_PGID, p) {
            task_struct* t;
            list_for_each_entry(t, &p->signal->thread_head, thread_node) visit(t);
        }
    } else {
        // Zero stands for the caller's own real uid, not for uid 0.
        kuid_t uid = who ? make_kuid(current_user_ns(), (u32)who) : current_uid();
        user_record* u = nullptr;
        if (uid != current_uid()) {
            u = user_record_find(uid);
            if (!u) r = -ESRCH;
        }
        if (!r) {
            task_struct* p;
            list_for_each_entry(p, &init_task.tasks, tasks) {
                task_struct* t;
                // Threads with no number in the caller's pid namespace are skipped, even when
                // their uid matches.
                list_for_each_entry(t, &p->signal->thread_head, thread_node)
                    if (READ_ONCE(t->real_cred)->uid == uid && task_pid_vnr(t)) visit(t);
            }
        }
        user_record_put(u);
    }
    preempt_enable();
    rcu_read_unlock();
    return r;
}

extern "C" long sys_setpriority(int which, int who, int niceval) {
    // Out-of-range values are clamped, not refused: 100 becomes 19.
    if (niceval < -20) niceval = -20;
    if (niceval > 19) niceval = 19;
    long error = -ESRCH;
    long r = for_each_priority_target(which, who, [&](task_struct* t) { error = set_one_priority(t, niceval, (int)error); });
    return r ? r : error;
}

extern "C" long sys_getpriority(int which, int who) {
    long best = -ESRCH;
    long r = for_each_priority_target(which, who, [&](task_struct* t) {
        // Nice -20 to 19 becomes 40 to 1, so a found value is positive and cannot be taken for an
        // error. The highest one, from the most favoured target, is returned.
        long v = 20 - task_nice(t);
        if (v > best) best = v;
    });
    return r ? r : best;
}
