// /proc/keys and /proc/key-users, the "kernel/keys" sysctls and the
// start-up steps of the key service after the core.
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/cred.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>

#include "internal.h"

// ---- /proc/keys ----

static key_record* proc_keys_first_from(key_serial_t from) {
    // Lower-bound search: a node that qualifies is remembered, then the walk goes left for a
    // smaller one. With serials 5, 9 and 12 and from = 6 the result is 9; from = 13 gives null.
    rb_tree_node* n = key_serial_tree.rb_node;
    key_record* best = nullptr;
    while (n) {
        key_record* k = container_of(n, key_record, serial_node);
        if (k->serial >= from) {
            best = k;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}

// Returns k itself if its user's uid maps into the reader's namespace, otherwise the next key in
// serial order that does, or null at the end. It walks the serial tree, so the caller must hold
// key_serial_lock.
static key_record* proc_keys_skip_unmapped(key_record* k) {
    user_namespace* ns = current_user_ns();
    while (k && from_kuid(ns, k->user->uid) == (u32)-1) {
        rb_tree_node* n = rb_next(&k->serial_node);
        k = n ? container_of(n, key_record, serial_node) : nullptr;
    }
    return k;
}

// The position is a serial number, not a count, so a later read resumes at the first key at or
// above it even if the key last recorded there has gone. The lock is taken before the early
// returns because proc_keys_stop unlocks unconditionally.
static void* proc_keys_start(seq_file* m, s64* pos) {
    spin_lock(&key_serial_lock);
    // Catches the end mark 0x80000000 left by proc_keys_next before the position is narrowed to
    // key_serial_t.
    if (*pos > 0x7fffffff) return nullptr;
    key_record* k = proc_keys_skip_unmapped(proc_keys_first_from((key_serial_t)(*pos < 3 ? 0 : *pos)));
    if (!k) return nullptr;
    *pos = k->serial;
    return k;
}

static void* proc_keys_next(seq_file*, void* v, s64* pos) {
    key_record* k = (key_record*)v;
    rb_tree_node* n = rb_next(&k->serial_node);
    k = proc_keys_skip_unmapped(n ? container_of(n, key_record, serial_node) : nullptr);
    if (k)
        *pos = k->serial;
    else
        *pos = (s64)0x80000000ll;
    return k;
}

static void proc_keys_stop(seq_file*, void*) { spin_unlock(&key_serial_lock); }

static int proc_keys_show(seq_file* m, void* v) {
    key_record* key = (key_record*)v;
    bool possessed = false;
    // Possession matters only if the key grants view to its possessors, so the costly search is
    // skipped otherwise. A key whose count has already dropped to zero cannot be pinned and is
    // treated as not possessed.
    if (key->perm & KEY_POS_VIEW) {
        // The search takes sleeping locks of keyrings: not under the serial
        // lock, so the key is held across it.
        if (refcount_inc_not_zero(&key->usage)) {
            spin_unlock(&key_serial_lock);
            possessed = key_check_possession(key);
            spin_lock(&key_serial_lock);
            key_put(key);
        }
    }
    // Returning 0 with nothing written leaves this key out and lets the listing go on; a negative
    // value would fail the read.
    if (key_task_permission(make_key_ref(key, possessed), current_cred(), KEY_NEED_VIEW) < 0) return 0;
    s64 now = key_now();
    // The widest result is a count of weeks: 14 digits, the unit letter and the terminator,
    // exactly 16 bytes.
    char xbuf[16];
    s64 expiry = READ_ONCE(key->expiry);
    if (expiry == KEY_EXPIRY_NONE) {
        memcpy(xbuf, "perm", 5);
    } else if (now >= expiry) {
        memcpy(xbuf, "expd", 5);
    } else {
        unsigned long long t = (unsigned long long)(expiry - now);
        // Division rounds down to the largest whole unit: 59 gives "59s", 3599 gives "59m" and
        // 90000 gives "1d".
        if (t < 60)
            snprintf(xbuf, sizeof(xbuf), "%llus", t);
        else if (t < 3600)
            snprintf(xbuf, sizeof(xbuf), "%llum", t / 60);
        else if (t < 86400)
            snprintf(xbuf, sizeof(xbuf), "%lluh", t / 3600);
        else if (t < 604800)
            snprintf(xbuf, sizeof(xbuf), "%llud", t / 86400);
        else
            snprintf(xbuf, sizeof(xbuf), "%lluw", t / 604800);
    }
    short state = READ_ONCE(key->state);
    unsigned long f = READ_ONCE(key->flags);
    user_namespace* ns = current_user_ns();
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial, state != 0 ? 'I' : '-',
               (f & (1ul << KEY_FLAG_REVOKED)) ? 'R' : '-', (f & (1ul << KEY_FLAG_DEAD)) ? 'D' : '-',
               (f & (1ul << KEY_FLAG_IN_QUOTA)) ? 'Q' : '-', (f & (1ul << KEY_FLAG_USER_CONSTRUCT)) ? 'U' : '-',
               state < 0 ? 'N' : '-', (f & (1ul << KEY_FLAG_INVALIDATED)) ? 'i' : '-',
               (int)refcount_read(&key->usage), xbuf, key->perm, (int)from_kuid_munged(ns, key->uid),
               gid_valid(key->gid) ? (int)from_kgid_munged(ns, key->gid) : -1, key->index_key.type->name);
    // A type may have no describe hook; its text ends the same line, hence the newline afterwards.
    if (key->index_key.type->describe) key->index_key.type->describe(key, m);
    seq_putc(m, '\n');
    return 0;
}

static const seq_ops proc_keys_ops = {proc_keys_start, proc_keys_stop, proc_keys_next, proc_keys_show};

// ---- /proc/key-users ----

static rb_tree_node* key_users_skip(rb_tree_node* n) {
    user_namespace* ns = current_user_ns();
    while (n && from_kuid(ns, container_of(n, key_user, node)->uid) == (u32)-1) n = rb_next(n);
    return n;
}

// Here the position counts mapped users, so each start walks again from the first: position 2
// gives the third visible user, or null if there are fewer.
static void* proc_key_users_start(seq_file*, s64* pos) {
    spin_lock(&key_user_lock);
    rb_tree_node* n = key_users_skip(rb_first(&key_user_tree));
    for (s64 p = *pos; n && p > 0; p--) n = key_users_skip(rb_next(n));
    return n;
}

// The position advances even past the last user, so a resumed start runs off the tree and ends the
// listing.
static void* proc_key_users_next(seq_file*, void* v, s64* pos) {
    (*pos)++;
    return key_users_skip(rb_next((rb_tree_node*)v));
}

static void proc_key_users_stop(seq_file*, void*) { spin_unlock(&key_user_lock); }

static int proc_key_users_show(seq_file* m, void* v) {
    key_user* user = container_of((rb_tree_node*)v, key_user, node);
    // Compared with the global root uid, so a user who is root only inside a namespace gets the
    // ordinary limits.
    bool root = user->uid == GLOBAL_ROOT_UID;
    unsigned maxkeys = root ? key_quota_root_maxkeys : key_quota_maxkeys;
    unsigned maxbytes = root ? key_quota_root_maxbytes : key_quota_maxbytes;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(current_user_ns(), user->uid),
               (int)refcount_read(&user->usage), atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys,
               maxkeys, user->qnbytes, maxbytes);
    return 0;
}

static const seq_ops proc_key_users_ops = {proc_key_users_start, proc_key_users_stop, proc_key_users_next,
                                           proc_key_users_show};

// ---- sysctls ----

static const ctl_table key_sysctls[] = {
    {"maxkeys", &key_quota_maxkeys, sizeof(unsigned), 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_INT_MAX,
     nullptr},
    {"maxbytes", &key_quota_maxbytes, sizeof(unsigned), 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_INT_MAX,
     nullptr},
    {"root_maxkeys", &key_quota_root_maxkeys, sizeof(unsigned), 0644, proc_dointvec_minmax, SYSCTL_ONE,
     SYSCTL_INT_MAX, nullptr},
    {"root_maxbytes", &key_quota_root_maxbytes, sizeof(unsigned), 0644, proc_dointvec_minmax, SYSCTL_ONE,
     SYSCTL_INT_MAX, nullptr},
    {"gc_delay", &key_gc_delay, sizeof(unsigned), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_INT_MAX, nullptr},
};

static int key_sysctls_init() {
    sysctl_register_or_warn("kernel/keys", key_sysctls, "key_sysctls", sizeof(key_sysctls) / sizeof(key_sysctls[0]));
    return 0;
}
device_initcall(key_sysctls_init);

static int key_proc_init() {
    // The file is readable by everyone; proc_keys_show decides key by key what a reader sees.
    if (!proc_create_seq("keys", 0444, nullptr, &proc_keys_ops)) panic("Cannot create /proc/keys\n");
    if (!proc_create_seq("key-users", 0444, nullptr, &proc_key_users_ops)) panic("Cannot create /proc/key-users\n");
    return 0;
}
device_initcall(key_proc_init);

// Root's user and user-session keyrings.
static int key_root_keyrings_init() {
    key_user_keyrings_get(nullptr, nullptr);
    return 0;
}
// Late initcalls run after the device level, so the sysctls and proc files above are set up first.
late_initcall(key_root_keyrings_init);
