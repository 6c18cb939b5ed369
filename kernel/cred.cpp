// Credentials: shared, copy-on-change records read without locks and freed
// after a grace period.
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/key.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/user_record.h>

// The initialisers are positional and must follow the field order of cred. __put_cred returns
// early for this record, so it is not handed to the slab cache even if its count drops to zero.
cred init_cred = {
    ATOMIC_INIT(4),
    GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
    GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
    0,
    CAP_EMPTY_SET, CAP_FULL_SET, CAP_FULL_SET, CAP_FULL_SET, CAP_EMPTY_SET,
    0, nullptr, nullptr, nullptr, nullptr,
    &root_user_record,
    &init_user_ns,
    &init_ucounts,
    &init_groups,
    {},
};

static kmem_cache* cred_jar;

static cred* cred_alloc() {
    // The cache is created on first use; if that fails, the caller sees a null record and the next
    // call tries again.
    if (!cred_jar) cred_jar = kmem_cache_create("cred", sizeof(cred), 0, 0, nullptr);
    return cred_jar ? (cred*)kmem_cache_alloc(cred_jar, GFP_KERNEL) : nullptr;
}

static bool is_static_cred(const cred* c) { return c == &init_cred; }

// A non-null rcu.next makes __put_cred free the record at once, without a grace period. Clearing
// it selects call_rcu, which a record visible to lockless readers needs.
static void cred_clear_nonrcu(cred* c) { c->rcu.next = nullptr; }

static void put_cred_rcu(rcu_head* head) {
    cred* c = container_of(head, cred, rcu);
    // The count must still be zero after the grace period: get_task_cred refuses to raise it from
    // zero, so a different value means a stray reference.
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", c, (long)atomic_read(&c->usage));
    key_cred_release(c);
    if (c->group_info) put_group_info(c->group_info);
    user_record_put(c->user);
    if (c->ucounts) ucounts_put(c->ucounts);
    user_ns_put(c->user_ns);
    kmem_cache_free(cred_jar, c);
}

extern "C" void __put_cred(cred* c) {
    BUG_ON(atomic_read(&c->usage) != 0);
    BUG_ON(c == current->cred);
    BUG_ON(c == current->real_cred);
    if (is_static_cred(c)) return;
    // The direct call skips the grace period and is meant for records no lockless reader can hold.
    if (c->rcu.next) put_cred_rcu(&c->rcu);
    else call_rcu(&c->rcu, put_cred_rcu);
}

extern "C" void cred_put_many(const cred* c, int n) {
    cred* m = const_cast<cred*>(c);
    if (!m) return;
    // atomic_fetch_add returns the value before the change, so equality with n means this call
    // dropped the last references: a count of 2 with n = 2 frees the record, a count of 3 leaves
    // 1.
    if (atomic_fetch_add(-n, &m->usage) == n) __put_cred(m);
}

// Takes the references a copy of `c` holds.
static void get_cred_parts(cred* c) {
    // The ucounts reference is left out because taking it can fail; callers take it themselves and
    // handle the failure.
    get_group_info(c->group_info);
    user_record_get(c->user);
    user_ns_get(c->user_ns);
    key_cred_copy_refs(c);
}

extern "C" cred* prepare_creds() {
    cred* c = cred_alloc();
    if (!c) return nullptr;
    const cred* old = current->cred;
    memcpy(c, old, sizeof(*c));
    // The copy brought along the old record's RCU link and count, so both are reset before the
    // record is used.
    cred_clear_nonrcu(c);
    atomic_set(&c->usage, 1);
    get_cred_parts(c);
    if (!ucounts_get(c->ucounts)) {
        // No ucounts reference was taken, so the pointer is cleared to keep put_cred_rcu from
        // dropping one.
        c->ucounts = nullptr;
        cred_discard_new(c);
        return nullptr;
    }
    return c;
}

extern "C" void cred_discard_new(cred* c) {
    BUG_ON(atomic_read(&c->usage) < 1);
    cred_put(c);
}

// Whether `ns` descends from `old_ns` through a namespace `owner` created.
static bool descends_through_owner(user_namespace* ns, user_namespace* old_ns, kuid_t owner) {
    // Climbs the parents looking for the direct child of old_ns. If ns has parent B and B has
    // parent old_ns, ns is tested first and then B, whose owner decides. Reaching init_user_ns
    // means no such link exists.
    for (; ns && ns != &init_user_ns; ns = ns->parent)
        if (ns->parent == old_ns && ns->owner == owner) return true;
    return false;
}

extern "C" int cred_install_new(cred* c) {
    task_struct* t = current;
    const cred* old = t->real_cred;
    // Both pointers must name the same record, so this cannot be called between cred_override and
    // cred_revert.
    BUG_ON(t->cred != old);
    BUG_ON(atomic_read(&c->usage) < 1);
    // The caller's reference and this one pay for real_cred and cred. The caller gives its
    // reference up and must not put it.
    get_cred(c);
    cred_clear_nonrcu(c);

    bool ns_changed = c->user_ns != old->user_ns;
    // A changed effective or filesystem id, or a gain in permitted capabilities, resets
    // dumpability and the parent-death signal. Capability sets are compared within one namespace;
    // across namespaces the ownership test decides instead.
    if (c->euid != old->euid || c->egid != old->egid || c->fsuid != old->fsuid || c->fsgid != old->fsgid ||
        (ns_changed && !descends_through_owner(c->user_ns, old->user_ns, old->euid)) ||
        (!ns_changed && !cap_issubset(c->cap_permitted, old->cap_permitted))) {
        if (t->mm) exec_state_set_dumpable(suid_dumpable);
        t->pdeath_signal = 0;
    }
    // The process count follows the record it will be returned to.
    bool moved = c->user != old->user || ns_changed || c->ucounts != old->ucounts;
    // The new record is charged before the switch and the old one uncharged after it, so the task
    // is counted throughout.
    if (moved) ucounts_rlimit_add(c->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    rcu_assign_pointer(t->real_cred, c);
    rcu_assign_pointer(t->cred, c);
    if (moved) ucounts_rlimit_sub(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    if (ns_changed) {
        // Taken before the old chain is dropped, so a namespace found in both does not lose its
        // last active reference in between.
        ns_active_ref_take_chain(&c->user_ns->ns);
        ns_active_ref_drop_chain(&old->user_ns->ns);
    }
    // Returns the references of both task pointers, last, because the steps above still read the
    // old record.
    cred_put_many(old, 2);
    return 0;
}

extern "C" cred* prepare_kernel_cred(task_struct* task) {
    if (WARN_ON_ONCE(!task)) return nullptr;
    cred* c = cred_alloc();
    if (!c) return nullptr;
    // Holds a reference on the source, which keeps it alive while it is copied even if the task
    // changes its credentials.
    const cred* old = get_task_cred(task);
    memcpy(c, old, sizeof(*c));
    cred_clear_nonrcu(c);
    atomic_set(&c->usage, 1);
    get_cred_parts(c);
    // Drops the key references get_cred_parts has just taken. The pointers are cleared next so
    // that the final put does not drop them again.
    key_cred_release(c);
    c->session_keyring = c->process_keyring = c->thread_keyring = c->request_key_auth = nullptr;
    c->jit_keyring = 1;
    if (!ucounts_get(c->ucounts)) {
        c->ucounts = nullptr;
        cred_put(c);
        cred_put(old);
        return nullptr;
    }
    cred_put(old);
    return c;
}

extern "C" cred* cred_prepare_for_exec() {
    cred* c = prepare_creds();
    if (!c) return nullptr;
    key_put(c->thread_keyring);
    key_put(c->process_keyring);
    c->thread_keyring = nullptr;
    c->process_keyring = nullptr;
    // For a program entered with uid 1000 and euid 0, the saved and filesystem ids become 0 while
    // uid stays 1000.
    c->suid = c->fsuid = c->euid;
    c->sgid = c->fsgid = c->egid;
    return c;
}

extern "C" cred* cred_alloc_blank_record() {
    cred* c = cred_alloc();
    if (!c) return nullptr;
    // The blank record owns no references yet. group_info and ucounts may stay null, since
    // put_cred_rcu tests both.
    memset(c, 0, sizeof(*c));
    atomic_set(&c->usage, 1);
    return c;
}

extern "C" int cred_refresh_ucounts(cred* c) {
    user_counts* old = c->ucounts;
    // The counts belong to a namespace and uid pair; when both still match, the present reference
    // is kept.
    if (old && old->ns == c->user_ns && old->uid == c->uid) return 0;
    user_counts* fresh = ucounts_get_or_alloc(c->user_ns, c->uid);
    if (!fresh) return -EAGAIN;
    // The old reference is dropped only after the new one is in hand, so a failure leaves the
    // record unchanged.
    c->ucounts = fresh;
    if (old) ucounts_put(old);
    return 0;
}

extern "C" int cred_copy_for_clone(task_struct* p, unsigned long clone_flags) {
    const unsigned long clone_same_group = 0x00010000;
    const cred* pc = p->cred;
    if ((clone_flags & clone_same_group) && !pc->thread_keyring) {
        // A thread without a keyring of its own shares the record: two references cover p->cred
        // and p->real_cred.
        atomic_fetch_add(2, &const_cast<cred*>(pc)->usage);
        cred_clear_nonrcu(const_cast<cred*>(pc));
        ucounts_rlimit_add(pc->ucounts, UCOUNT_RLIMIT_NPROC, 1);
        return 0;
    }
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    if (clone_flags & clone_new_user_ns) {
        int err = user_ns_create(c);
        // Runs after user_ns_create because the counts are looked up by the record's user
        // namespace.
        if (!err) err = cred_refresh_ucounts(c);
        if (err) {
            cred_discard_new(c);
            return err;
        }
    }
    // A new thread gets a thread keyring of its own when its creator has
    // one; a new process has none, and no process keyring either.
    bool had_thread_keyring = c->thread_keyring != nullptr;
    key_put(c->thread_keyring);
    c->thread_keyring = nullptr;
    if ((clone_flags & clone_same_group) && had_thread_keyring) {
        int err = key_install_thread_keyring(c);
        if (err) {
            cred_discard_new(c);
            return err;
        }
    }
    if (!(clone_flags & clone_same_group)) {
        key_put(c->process_keyring);
        c->process_keyring = nullptr;
    }
    // The reference from prepare_creds pays for one pointer, get_cred for the other.
    p->cred = p->real_cred = get_cred(c);
    ucounts_rlimit_add(c->ucounts, UCOUNT_RLIMIT_NPROC, 1);
    ns_active_ref_take_chain(&c->user_ns->ns);
    return 0;
}

extern "C" const cred* get_task_cred(task_struct* task) {
    // Inside the read section a record whose count falls to zero is not yet freed, so its count
    // can still be read.
    rcu_read_lock();
    const cred* c;
    for (;;) {
        c = READ_ONCE(task->real_cred);
        BUG_ON(!c);
        int u = atomic_read(&c->usage);
        // Raises the count only from a nonzero value. If it is zero, or another processor changed
        // it first, the loop reads real_cred again, as the task may have moved to a new record.
        if (u > 0 && atomic_try_cmpxchg(&const_cast<cred*>(c)->usage, &u, u + 1)) break;
    }
    rcu_read_unlock();
    return c;
}

extern "C" void cred_release_of_task(task_struct* task) {
    const cred* real = task->real_cred;
    const cred* eff = task->cred;
    task->real_cred = nullptr;
    task->cred = nullptr;
    // The pointers differ while an override is in force; then each holds one reference on its own
    // record.
    if (real == eff) {
        cred_put_many(real, 2);
    } else {
        cred_put(real);
        cred_put(eff);
    }
}

extern "C" int cred_fscmp(const cred* a, const cred* b) {
    if (a == b) return 0;
    if (a->fsuid != b->fsuid) return a->fsuid < b->fsuid ? -1 : 1;
    if (a->fsgid != b->fsgid) return a->fsgid < b->fsgid ? -1 : 1;
    const group_list* ga = a->group_info;
    const group_list* gb = b->group_info;
    // Group lists order by null first, then by length, then by the first differing entry: {100}
    // sorts before {1, 2}, and {5, 9} before {5, 12}. The same groups in a different order do not
    // compare equal.
    if (ga == gb) return 0;
    if (!ga) return -1;
    if (!gb) return 1;
    if (ga->ngroups != gb->ngroups) return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++)
        if (ga->gid[i] != gb->gid[i]) return ga->gid[i] < gb->gid[i] ? -1 : 1;
    return 0;
}

extern "C" bool current_cred_effective_is_real() {
    const cred* c = current_cred();
    return c->euid == c->uid && c->egid == c->gid;
}

extern "C" unsigned int current_euid_get() { return from_kuid_munged(current_user_ns(), current_euid()); }

// Changes the effective record alone; real_cred stays. The reference that current->cred held
// passes to the caller with the returned pointer, which must go back through cred_revert.
const cred* cred_override(const cred* c) {
    const cred* old = current->cred;
    current->cred = get_cred(c);
    return old;
}

void cred_revert(const cred* old) {
    const cred* c = current->cred;
    // Takes the saved reference back without counting it, then drops the one cred_override took.
    current->cred = old;
    cred_put(c);
}
