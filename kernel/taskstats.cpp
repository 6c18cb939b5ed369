// Task statistics over the generic netlink family "TASKSTATS": records of a
// task or a thread group on request, of every exiting task to registered
// listeners, and the task counts of a cgroup v1 directory.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/genetlink.h>
#include <orvex/init.h>
#include <orvex/mm_area.h>
#include <orvex/net_namespace.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/user_namespace.h>

#include "cgroup/cgroup-internal.h"

namespace {

constexpr u16 TASKSTATS_VERSION = 17;
enum { TASKSTATS_CMD_GET = 1, TASKSTATS_CMD_NEW = 2, CGROUPSTATS_CMD_GET = 4, CGROUPSTATS_CMD_NEW = 5 };
enum { CMD_ATTR_PID = 1, CMD_ATTR_TGID = 2, CMD_ATTR_REGISTER_CPUMASK = 3, CMD_ATTR_DEREGISTER_CPUMASK = 4 };
// TYPE_NULL carries no data; it is the padding attribute nla_put_64bit may insert to align the
// record.
enum { TYPE_PID = 1, TYPE_TGID = 2, TYPE_STATS = 3, TYPE_AGGR_PID = 4, TYPE_AGGR_TGID = 5, TYPE_NULL = 6 };
enum { CGROUPSTATS_CMD_ATTR_FD = 1, CGROUPSTATS_TYPE_CGROUP_STATS = 1 };
enum : u8 { AFORK = 0x01, ASU = 0x02, ACORE = 0x08, AXSIG = 0x10, AGROUP = 0x20 };

// The record is copied into messages byte for byte, so its layout is the interface: the pads are
// spelled out and the asserts below pin the offsets. The delays and zero fields are not filled in
// and go out as zeros.
struct taskstats_record {
    u16 version;
    u16 pad0;
    u32 exit_code;
    u8 flags;
    s8 nice;
    u8 pad1[6];
    u8 delays[64];
    char comm[32];
    u8 sched_policy;
    u8 pad2[7];
    u32 uid, gid, pid, ppid, start_time_s32;
    u32 pad3;
    u64 elapsed_us, user_us, system_us, minor_faults, major_faults, rss_integral, vm_integral;
    u64 peak_rss_kb, peak_vm_kb;
    u64 read_chars, write_chars, read_calls, write_calls, read_bytes, write_bytes, cancelled_write_bytes;
    u64 voluntary_switches, involuntary_switches, user_scaled_us, system_scaled_us;
    u8 zero1[40];
    u64 start_time_s64;
    u8 zero2[16];
    u32 tgid;
    u32 pad4;
    u64 group_elapsed_us, exe_dev, exe_inode;
    u8 zero3[288];
};
static_assert(sizeof(taskstats_record) == 688);
static_assert(__builtin_offsetof(taskstats_record, comm) == 80);
static_assert(__builtin_offsetof(taskstats_record, uid) == 120);
static_assert(__builtin_offsetof(taskstats_record, elapsed_us) == 144);
static_assert(__builtin_offsetof(taskstats_record, read_chars) == 216);
static_assert(__builtin_offsetof(taskstats_record, start_time_s64) == 344);
static_assert(__builtin_offsetof(taskstats_record, tgid) == 368);
static_assert(__builtin_offsetof(taskstats_record, exe_inode) == 392);

// The order of the fields matters, since cmd_cgroupstats passes the address of the first one for
// all the counts.
struct cgroupstats_record {
    u64 nr_sleeping, nr_running, nr_stopped, nr_uninterruptible, nr_io_wait;
};
static_assert(sizeof(cgroupstats_record) == 40);

// One aggregate: 4 bytes of nest header, 8 for the id attribute, 4 for the header of the
// statistics and 688 for the record.
constexpr unsigned kAggrSize = 704;

genl_family_record family;
// Set as the last step of the setup; until then exiting tasks skip the statistics altogether.
bool family_registered;
u32 notify_seq;

// An entry whose port is gone is first marked invalid under the read lock, and is unlinked and
// freed later under the write lock.
struct listener {
    u32 portid;
    bool valid;
    list_head link;
};
LIST_HEAD(listeners);  // one processor: one list
DECLARE_RWSEM(listeners_sem);

// Rounds down to a multiple of 1024: 1536 becomes 1024 and 1000 becomes 0.
u64 round_1k(u64 v) { return v & ~(u64)1023; }

// Puts the low 8 bits of the minor at the bottom, the major from bit 8 and the rest of the minor
// from bit 20. Major 8 and minor 300 give 0x2c + 0x800 + 0x100000 = 0x10082c.
u64 dev_encode(u32 dev) {
    u32 major = dev >> 20, minor = dev & 0xfffff;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The ids are translated into the two namespaces passed in, which are the reader's. The caller
// must keep the task alive during the call.
void fill_record(task_struct* t, user_namespace* uns, pid_namespace* pns, taskstats_record* r) {
    memset(r, 0, sizeof(*r));
    r->version = TASKSTATS_VERSION;
    r->voluntary_switches = t->nvcsw;
    r->involuntary_switches = t->nivcsw;
    u64 now = (u64)ktime_get();
    r->elapsed_us = (now - t->start_time) / 1000;
    r->group_elapsed_us = (now - t->group_leader->start_time) / 1000;
    // The wall-clock start is worked out backwards: the time now less the seconds since the start.
    // The 32-bit copy is clamped at both ends so that it does not wrap.
    s64 start = ktime_get_real_seconds() - (s64)(r->elapsed_us / 1000000);
    r->start_time_s64 = (u64)start;
    r->start_time_s32 = start < 0 ? 0 : (start > 0xffffffffll ? 0xffffffffu : (u32)start);
    if (t->process_flags & PF_EXITING) r->exit_code = (u32)t->exit_code;
    if (thread_group_leader(t) && (t->process_flags & PF_FORKNOEXEC)) r->flags |= AFORK;
    if (t->process_flags & PF_SUPERPRIV) r->flags |= ASU;
    if (t->exit_code & 0x80) r->flags |= ACORE;  // the exit status records the dump
    if (t->process_flags & PF_SIGNALED) r->flags |= AXSIG;
    // Priority 120 is nice 0, so 100 gives -20 and 139 gives 19.
    r->nice = (s8)(t->static_prio - 120);
    r->sched_policy = (u8)t->policy;
    r->pid = (u32)task_pid_nr_ns(t, pns);
    r->tgid = (u32)task_tgid_nr_ns(t, pns);
    const cred* c = t->real_cred;
    r->uid = from_kuid_munged(uns, c->uid);
    r->gid = from_kgid_munged(uns, c->gid);
    // A task that has exited reports parent 0.
    r->ppid = t->exit_state == 0 && t->real_parent ? (u32)task_tgid_nr_ns(t->real_parent, pns) : 0;
    r->user_us = r->user_scaled_us = t->utime / 1000;
    r->system_us = r->system_scaled_us = t->stime / 1000;
    r->minor_faults = t->min_flt;
    r->major_faults = t->maj_flt;
    strscpy(r->comm, t->comm, sizeof(r->comm));
    // The integrals are kept in pages times nanoseconds / 1024 and are turned into megabytes times
    // microseconds. One megabyte, 256 pages, held for 1024000 ns is stored as 256000 and comes out
    // as 1024.
    r->rss_integral = t->acct_rss_mem1 * 4096 / 1000 / 1024;
    r->vm_integral = t->acct_vm_mem1 * 4096 / 1000 / 1024;
    // Without an address space, as for a kernel thread, the peaks and the program's identity stay
    // zero.
    if (mm_struct* mm = t->mm) {
        unsigned long rss = mm_rss(mm);
        // The recorded peak may lag behind the present size, so the larger of the two counts.
        // Pages are 4 KB.
        r->peak_rss_kb = (u64)max(rss, mm->hiwater_rss) * 4;
        r->peak_vm_kb = (u64)mm->total_vm * 4;
        if (file* exe = mm_exe_file_get(mm)) {
            r->exe_dev = dev_encode(exe->inode->i_sb->s_dev);
            r->exe_inode = exe->inode->i_number;
            fput(exe);
        }
    }
    r->read_chars = round_1k(t->ioac.rchar);
    r->write_chars = round_1k(t->ioac.wchar);
    r->read_calls = round_1k(t->ioac.syscr);
    r->write_calls = round_1k(t->ioac.syscw);
    r->read_bytes = round_1k(t->ioac.read_bytes);
    r->write_bytes = round_1k(t->ioac.write_bytes);
    r->cancelled_write_bytes = round_1k(t->ioac.cancelled_write_bytes);
}

// The sums a thread group's live threads add to its accumulation.
void add_thread(taskstats_record* r, task_struct* t, u64 now) {
    // Only these five values are summed for a group. Callers hold the group's signal lock, so the
    // accumulation does not change in between.
    r->elapsed_us += (now - t->start_time) / 1000;
    r->user_us += t->utime / 1000;
    r->system_us += t->stime / 1000;
    r->voluntary_switches += t->nvcsw;
    r->involuntary_switches += t->nivcsw;
}

// A reply or notification carrying one aggregate.
int put_aggregate(skbuff* skb, int aggr, int id_type, u32 id, const taskstats_record* r) {
    // On failure the nest is left half built, so the callers throw the whole message away.
    nlattr* na = nla_nest_start_noflag(skb, aggr);
    if (!na) return -EMSGSIZE;
    if (nla_put_u32(skb, id_type, id) || nla_put_64bit(skb, TYPE_STATS, sizeof(*r), r, TYPE_NULL)) return -EMSGSIZE;
    nla_nest_end(skb, na);
    return 0;
}

// Accepts a list by its characters: "0-0,0\n" passes, and any other digit is refused. The text may
// end at its length or at a zero byte.
int cpulist_ok(const nlattr* a) {
    int len = nla_len(a);
    if (len <= 0) return -EINVAL;
    if (len > 106) return -E2BIG;
    const char* s = static_cast<const char*>(nla_data(a));
    // Only processor 0 exists: "0", "0-0" and lists of those.
    for (int i = 0; i < len && s[i]; i++) {
        char c = s[i];
        if (c != '0' && c != ',' && c != '-' && c != '\n') return -EINVAL;
    }
    return 0;
}

int listener_change(const nlattr* a, u32 portid, bool add) {
    int err = cpulist_ok(a);
    if (err) return err;
    // Exit records are written with the ids of the initial namespaces, so a listener from another
    // one is refused.
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns) return -EINVAL;
    down_write(&listeners_sem);
    listener* l;
    if (add) {
        // Registering a port twice succeeds without a second entry, so a listener gets each record
        // once. An entry marked invalid does not count and a new one is added.
        list_for_each_entry(l, &listeners, link)
            if (l->valid && l->portid == portid) goto out;
        l = static_cast<listener*>(kzalloc(sizeof(listener), GFP_KERNEL));
        if (!l) {
            err = -ENOMEM;
            goto out;
        }
        l->portid = portid;
        l->valid = true;
        list_add_tail(&l->link, &listeners);
    } else {
        listener* tmp;
        // Removes the port's entries, stale ones included; a port that was never registered is no
        // error.
        list_for_each_entry_safe(l, tmp, &listeners, link) {
            if (l->portid != portid) continue;
            list_del(&l->link);
            kfree(l);
        }
    }
out:
    up_write(&listeners_sem);
    return err;
}

int reply_for(genl_info* info, int aggr, int id_type, u32 id, const taskstats_record* r) {
    skbuff* skb = genlmsg_new(kAggrSize, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    void* hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, TASKSTATS_CMD_NEW);
    if (!hdr) {
        kfree_skb(skb);
        return -EINVAL;
    }
    if (put_aggregate(skb, aggr, id_type, id, r)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    genlmsg_end(skb, hdr);
    // From here the message belongs to the netlink code; on the earlier failures it is still ours
    // to free.
    int err = genlmsg_reply(skb, info);
    return err < 0 ? err : 0;
}

int cmd_get(skbuff* skb, genl_info* info) {
    (void)skb;
    nlattr** a = info->attrs;
    // The first attribute found in this order decides: register, deregister, pid, tgid.
    if (a[CMD_ATTR_REGISTER_CPUMASK]) return listener_change(a[CMD_ATTR_REGISTER_CPUMASK], info->snd_portid, true);
    if (a[CMD_ATTR_DEREGISTER_CPUMASK])
        return listener_change(a[CMD_ATTR_DEREGISTER_CPUMASK], info->snd_portid, false);
    user_namespace* uns = current_user_ns();
    pid_namespace* pns = task_active_pid_ns(current);
    auto* r = static_cast<taskstats_record*>(kmalloc(sizeof(taskstats_record), GFP_KERNEL));
    if (!r) return -ENOMEM;
    int err;
    if (a[CMD_ATTR_PID]) {
        u32 pid = nla_get_u32(a[CMD_ATTR_PID]);
        // The reference has to be taken before the read section ends, or the task could be freed
        // between lookup and use.
        rcu_read_lock();
        task_struct* t = pid_ns_find_task((int)pid, pns);
        if (t) get_task_struct(t);
        rcu_read_unlock();
        if (!t) {
            kfree(r);
            return -ESRCH;
        }
        fill_record(t, uns, pns, r);
        put_task_struct(t);
        err = reply_for(info, TYPE_AGGR_PID, TYPE_PID, pid, r);
    } else if (a[CMD_ATTR_TGID]) {
        u32 tgid = nla_get_u32(a[CMD_ATTR_TGID]);
        rcu_read_lock();
        task_struct* t = pid_ns_find_task((int)tgid, pns);
        if (t) get_task_struct(t);
        rcu_read_unlock();
        unsigned long irq;
        // Locking fails for a task that is already past its exit, which is reported like one that
        // was not found. The lock keeps the sums and the thread list steady.
        if (!t || !task_sighand_lock(t, &irq)) {
            if (t) put_task_struct(t);
            kfree(r);
            return -ESRCH;
        }
        // Starts from what exited threads left behind and adds the live ones; those with an exit
        // state are skipped because taskstats_on_exit has counted them.
        if (t->signal->stats)
            memcpy(r, t->signal->stats, sizeof(*r));
        else
            memset(r, 0, sizeof(*r));
        u64 now = (u64)ktime_get();
        task_struct* th;
        list_for_each_entry(th, &t->signal->thread_head, thread_node)
            if (!th->exit_state) add_thread(r, th, now);
        task_sighand_unlock(t, &irq);
        put_task_struct(t);
        // The accumulated record was allocated as zeros and carries no version.
        r->version = TASKSTATS_VERSION;
        err = reply_for(info, TYPE_AGGR_TGID, TYPE_TGID, tgid, r);
    } else {
        err = -EINVAL;
    }
    kfree(r);
    return err;
}

int cmd_cgroupstats(skbuff* skb, genl_info* info) {
    (void)skb;
    nlattr* a = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
    if (!a) return -EINVAL;
    file* f = fget(nla_get_u32(a));
    if (!f) return 0;  // nothing to answer about
    cgroupstats_record stats{};
    int err = cgroup_v1_task_states(&stats.nr_sleeping, f->path.dentry);
    fput(f);
    if (err) return err;
    skbuff* rep = genlmsg_new(NLA_HDRLEN + sizeof(stats) + 4, GFP_KERNEL);
    if (!rep) return -ENOMEM;
    void* hdr = genlmsg_put(rep, info->snd_portid, info->snd_seq, &family, 0, CGROUPSTATS_CMD_NEW);
    if (!hdr || nla_put(rep, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(stats), &stats)) {
        kfree_skb(rep);
        return -EMSGSIZE;
    }
    genlmsg_end(rep, hdr);
    err = genlmsg_reply(rep, info);
    return err < 0 ? err : 0;
}

// Indexed by attribute number, so entry 0 is unused: the two ids are 32-bit numbers and the two
// processor lists are strings.
const nla_policy_entry taskstats_cmd_policy[] = {
    {},
    {NLA_U32, 0, 0, {}},
    {NLA_U32, 0, 0, {}},
    {NLA_STRING, 0, 0, {}},
    {NLA_STRING, 0, 0, {}},
};
const nla_policy_entry cgroupstats_cmd_policy[] = {
    {},
    {NLA_U32, 0, 0, {}},
};

genl_ops taskstats_ops[2];
kmem_cache* taskstats_cache;  // the thread groups' sums

}  // namespace

// ---- exit ----

void taskstats_on_exit(task_struct* t, bool group_dead) {
    if (!family_registered) return;
    process_signal_state* sig = t->signal;
    // A process that never had a second thread needs no sum. Once one exists, the last thread adds
    // to it too, although the count is then down to one.
    bool accumulate = sig->nr_threads > 1 || sig->stats;
    if (accumulate && !sig->stats) {
        // Allocated before taking the lock because the allocation may sleep. Another thread may
        // store its record meanwhile, so the pointer is tested again under the lock and the spare
        // one is freed.
        auto* fresh = static_cast<taskstats_record*>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL));
        unsigned long irq;
        task_sighand_lock(t, &irq);
        if (!sig->stats) {
            sig->stats = fresh;
            fresh = nullptr;
        }
        task_sighand_unlock(t, &irq);
        if (fresh) kmem_cache_free(taskstats_cache, fresh);
    }
    if (sig->stats) {
        unsigned long irq;
        task_sighand_lock(t, &irq);
        add_thread(static_cast<taskstats_record*>(sig->stats), t, (u64)ktime_get());
        task_sighand_unlock(t, &irq);
    }
    down_read(&listeners_sem);
    // Without listeners the work ends here, but the group's sum has been updated, since a later
    // request by tgid needs it.
    bool any = !list_empty(&listeners);
    up_read(&listeners_sem);
    if (!any) return;
    auto* r = static_cast<taskstats_record*>(kmalloc(sizeof(taskstats_record), GFP_KERNEL));
    skbuff* skb = r ? genlmsg_new(kAggrSize * 2, GFP_KERNEL) : nullptr;
    if (!skb) {
        kfree(r);
        return;
    }
    // With one processor, turning interrupts off is enough to give each message its own number.
    unsigned long f = arch_local_irq_save();
    u32 seq = notify_seq++;
    arch_local_irq_restore(f);
    void* hdr = genlmsg_put(skb, 0, seq, &family, 0, TASKSTATS_CMD_NEW);
    fill_record(t, &init_user_ns, &init_pid_ns, r);
    if (group_dead) r->flags |= AGROUP;
    bool ok = hdr && !put_aggregate(skb, TYPE_AGGR_PID, TYPE_PID, (u32)task_pid_nr_ns(t, &init_pid_ns), r);
    // The last thread of a group also sends the group's sum, in the same message. A process
    // without a sum sends its task record alone.
    if (ok && group_dead && sig->stats) {
        memcpy(r, sig->stats, sizeof(*r));
        r->version = TASKSTATS_VERSION;
        ok = !put_aggregate(skb, TYPE_AGGR_TGID, TYPE_TGID, (u32)task_tgid_nr_ns(t, &init_pid_ns), r);
    }
    kfree(r);
    if (!ok) {
        kfree_skb(skb);
        return;
    }
    genlmsg_end(skb, hdr);
    bool stale = false;
    down_read(&listeners_sem);
    listener* l;
    // The last valid listener gets the message itself and the others get clones. Once it is handed
    // over, skb is set to null so that the free below does not release it twice; if a clone fails,
    // the original is freed there.
    listener* last = nullptr;
    list_for_each_entry(l, &listeners, link)
        if (l->valid) last = l;
    list_for_each_entry(l, &listeners, link) {
        if (!l->valid) continue;
        skbuff* copy = l == last ? skb : skb_clone(skb, GFP_KERNEL);
        if (!copy) break;
        // A refused connection means that nobody holds the port any more. Unlinking needs the
        // write lock, so the entry is just marked here.
        if (genlmsg_unicast(&init_net, copy, l->portid) == -ECONNREFUSED) {
            l->valid = false;
            stale = true;
        }
        if (l == last) {
            skb = nullptr;
            break;
        }
    }
    up_read(&listeners_sem);
    if (skb) kfree_skb(skb);
    if (stale) {
        down_write(&listeners_sem);
        listener* tmp;
        list_for_each_entry_safe(l, tmp, &listeners, link) {
            if (l->valid) continue;
            list_del(&l->link);
            kfree(l);
        }
        up_write(&listeners_sem);
    }
}

// Frees the sum that taskstats_on_exit allocated and clears the pointer, so that a second call
// would find nothing to free.
void taskstats_group_free(process_signal_state* sig) {
    if (sig->stats) kmem_cache_free(taskstats_cache, sig->stats);
    sig->stats = nullptr;
}

// Memory integrals: resident and virtual pages times time, in steps of at
// least a millisecond.
void taskstats_mem_update(task_struct* t) {
    mm_struct* mm = t->mm;
    if (!mm || (t->process_flags & PF_KTHREAD)) return;
    u64 now = t->se.sum_exec_runtime;
    u64 delta = now - t->acct_timexpd;
    // For steps below a millisecond the time mark is not moved, so the short time is not lost and
    // counts in a later call.
    if ((s64)delta < 1000000) return;
    t->acct_timexpd = now;
    // The shift by 10 is a cheap division of the nanoseconds by 1024; fill_record takes this scale
    // into account.
    t->acct_rss_mem1 += (delta * mm_rss(mm)) >> 10;
    t->acct_vm_mem1 += (delta * mm->total_vm) >> 10;
}

namespace {

// The cache comes first and the flag last, because an exiting task allocates from the cache as
// soon as it sees the flag.
int taskstats_init() {
    taskstats_cache = kmem_cache_create("taskstats", sizeof(taskstats_record), 0, 0, nullptr);
    if (!taskstats_cache) return -ENOMEM;
    memcpy(family.name, "TASKSTATS", 10);
    family.version = 1;
    family.maxattr = CMD_ATTR_DEREGISTER_CPUMASK;
    family.netnsok = 1;
    family.resv_start_op = CGROUPSTATS_CMD_GET + 1;
    taskstats_ops[0].doit = cmd_get;
    taskstats_ops[0].policy = taskstats_cmd_policy;
    taskstats_ops[0].maxattr = CMD_ATTR_DEREGISTER_CPUMASK;
    taskstats_ops[0].cmd = TASKSTATS_CMD_GET;
    // Requests for task records and listener changes need administrative rights; the cgroup counts
    // carry no such flag.
    taskstats_ops[0].flags = GENL_ADMIN_PERM;
    taskstats_ops[1].doit = cmd_cgroupstats;
    taskstats_ops[1].policy = cgroupstats_cmd_policy;
    taskstats_ops[1].maxattr = CGROUPSTATS_CMD_ATTR_FD;
    taskstats_ops[1].cmd = CGROUPSTATS_CMD_GET;
    family.ops = taskstats_ops;
    family.n_ops = 2;
    int err = genl_register_family(&family);
    if (err) return err;
    family_registered = true;
    pr_info("registered taskstats version %d\n", 1);
    return 0;
}
late_initcall(taskstats_init);

}  // namespace
