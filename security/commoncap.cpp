// The capability policy: capability checks along the user-namespace chain,
// capset rules, the adjustments after user-id changes and the capability
// options of prctl.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>
#include <orvex/string.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>

// Judges capability requests and builds changed capability sets only in credentials still being
// prepared; the current ones are read but not edited. Namespace questions climb from the target
// towards the namespace of the credentials. File capabilities are translated to the file system's
// view of their root id when written and back when read, and at exec they are combined with the
// old credentials. Throughout, ambient must lie within both permitted and inheritable, so a change
// that shrinks either has to deal with ambient too. The mmap check and the sysctl share the two
// variables that follow.
unsigned long mmap_min_addr_setting = 4096;
// The limit cap_check_mmap_addr compares against. It follows the setting only when the sysctl
// handler or the initcall copies it, so storing to the setting alone changes nothing.
unsigned long mmap_min_addr_effective = 4096;
int file_caps_on = 1;

// Climbs from ns through its parents until one of three tests decides, so a capability held in a
// namespace also counts in its descendants. With credentials at level 1 and a target below them at
// level 3, the walk tries level 3, then level 2, then reaches the credentials' own namespace and
// reads cap_effective there.
extern "C" int cap_check_in_namespace(const cred* c, user_namespace* ns, int cap, unsigned int) {
    for (;;) {
        if (ns == c->user_ns) return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // A namespace at the same level or higher up that is not the credentials' own can't
        // descend from it. This test also ends the climb.
        if (ns->level <= c->user_ns->level) return -EPERM;
        // The owner of a direct child namespace holds every capability in it, whatever
        // cap_effective says. As the walk passes through that child, the same goes for everything
        // below it.
        if (ns->parent == c->user_ns && ns->owner == c->euid) return 0;
        ns = ns->parent;
    }
}

extern "C" int cap_get_sets(task_struct* t, kernel_cap_t* effective, kernel_cap_t* inheritable,
                            kernel_cap_t* permitted) {
    // Another task's credentials can be replaced at any time. The read section keeps the ones
    // found here from being freed during the copy, and the single load of the pointer makes all
    // three sets come from the same credentials.
    rcu_read_lock();
    const cred* c = READ_ONCE(t->real_cred);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

static bool ambient_invariant_ok(const cred* c) {
    return cap_issubset(c->cap_ambient, c->cap_permitted & c->cap_inheritable);
}

// Every test runs before the first store, so a refused request leaves n as it was. Permitted can
// only shrink, and effective must fit in the new permitted set, not the old one.
extern "C" int cap_check_and_set_sets(cred* n, const cred* old, kernel_cap_t effective, kernel_cap_t inheritable,
                                      kernel_cap_t permitted) {
    // Without CAP_SETPCAP, new inheritable bits must come from the old permitted set. With it they
    // need not, but the next test still holds them to the bounding set.
    if (cap_check_in_namespace(current_cred(), current_user_ns(), CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
        !cap_issubset(inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(inheritable, old->cap_inheritable | old->cap_bset)) return -EPERM;
    if (!cap_issubset(permitted, old->cap_permitted)) return -EPERM;
    if (!cap_issubset(effective, permitted)) return -EPERM;
    n->cap_effective = effective;
    n->cap_inheritable = inheritable;
    n->cap_permitted = permitted;
    // A capability dropped from permitted or inheritable leaves ambient as well. With ambient
    // 0b110, permitted 0b011 and inheritable 0b111, ambient becomes 0b010.
    n->cap_ambient &= permitted & inheritable;
    if (WARN_ON(!ambient_invariant_ok(n))) return -EINVAL;
    return 0;
}

// Kinds 1, 2 and 4 follow the user ids, kind 8 the file-system id alone. Root is uid 0 of the old
// credentials' namespace, not of the initial one.
extern "C" int cap_adjust_after_uid_change(cred* n, const cred* old, int kind) {
    if (current_cred()->securebits & (1u << SECURE_NO_SETUID_FIXUP)) return 0;
    kuid_t root = make_kuid(old->user_ns, 0);
    switch (kind) {
    case 1:
    case 2:
    case 4:
        // Permitted goes only when the last of the three root ids goes. From ids 1000, 0, 0 (real,
        // effective, saved) to 1000, 1000, 0 the saved id is still root, so permitted stays and
        // just the euid rule below empties effective.
        if ((old->uid == root || old->euid == root || old->suid == root) &&
            n->uid != root && n->euid != root && n->suid != root) {
            // Ambient is emptied even under SECURE_KEEP_CAPS, which spares permitted; effective is
            // still emptied below if the old effective id was root.
            n->cap_ambient = CAP_EMPTY_SET;
            if (!(current_cred()->securebits & (1u << SECURE_KEEP_CAPS))) {
                n->cap_permitted = CAP_EMPTY_SET;
                n->cap_effective = CAP_EMPTY_SET;
            }
        }
        if (old->euid == root && n->euid != root) n->cap_effective = CAP_EMPTY_SET;
        if (old->euid != root && n->euid == root) n->cap_effective = n->cap_permitted;
        return 0;
    case 8:
        // Only the capabilities in CAP_FS_MASK follow the file-system id; the rest of effective
        // stays. Going back to root returns those that permitted still holds.
        if (old->fsuid == root && n->fsuid != root) n->cap_effective &= ~CAP_FS_MASK;
        if (old->fsuid != root && n->fsuid == root) n->cap_effective |= n->cap_permitted & CAP_FS_MASK;
        return 0;
    default:
        return -EINVAL;
    }
}

// Passes when the caller's permitted set covers the target's, or else with CAP_SYS_NICE over the
// target's namespace. The three checks below all share this rule.
extern "C" int cap_check_priority_target(task_struct* t) {
    rcu_read_lock();
    const cred* tc = READ_ONCE(t->real_cred);
    int ret = 0;
    if (!cap_issubset(tc->cap_permitted, current_cred()->cap_permitted) && !ns_capable(tc->user_ns, CAP_SYS_NICE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}
extern "C" int cap_check_sched_policy_change(task_struct* t) { return cap_check_priority_target(t); }
extern "C" int cap_check_ioprio_change(task_struct* t) { return cap_check_priority_target(t); }
extern "C" int cap_check_nice_change(task_struct* t) { return cap_check_priority_target(t); }

// A tracer of the target's own namespace may reach it only when it holds
// every capability the target may raise (its effective ones when it acts
// with its file-system ids); otherwise it needs CAP_SYS_PTRACE over the
// target's namespace.
extern "C" int cap_ptrace_access_check(task_struct* t, unsigned int mode) {
    rcu_read_lock();
    const cred* tc = READ_ONCE(t->real_cred);
    const cred* me = current_cred();
    kernel_cap_t mine = (mode & PTRACE_MODE_FSCREDS) ? me->cap_effective : me->cap_permitted;
    unsigned opts = (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE;
    int ret = 0;
    // The target is measured by its permitted set in both modes; PTRACE_MODE_FSCREDS changes only
    // which of the tracer's sets is compared. CAP_SYS_PTRACE is asked for only when the comparison
    // fails.
    if (!(tc->user_ns == me->user_ns && cap_issubset(tc->cap_permitted, mine)) &&
        cap_check_in_namespace(me, tc->user_ns, CAP_SYS_PTRACE, opts) != 0)
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

// Turns the roles of cap_ptrace_access_check round: the current task is the target, so its
// permitted set must fit in the parent's, or the parent needs CAP_SYS_PTRACE over the current
// task's namespace.
extern "C" int cap_check_ptrace_traceme(task_struct* parent) {
    rcu_read_lock();
    const cred* pc = READ_ONCE(parent->real_cred);
    const cred* me = current_cred();
    int ret = 0;
    if (!(pc->user_ns == me->user_ns && cap_issubset(me->cap_permitted, pc->cap_permitted)) &&
        !task_has_ns_capability_noaudit(parent, me->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

extern "C" int cap_check_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

extern "C" int cap_admin_for_memory_reserve() {
    return cap_check_in_namespace(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 0 : -EPERM;
}

extern "C" int cap_check_mmap_addr(unsigned long addr) {
    // With the limit at 4096, address 4096 passes here while 4095 needs CAP_SYS_RAWIO in the
    // initial namespace.
    if (addr >= mmap_min_addr_effective) return 0;
    if (cap_check_in_namespace(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0) return -EPERM;
    // Records that a privilege was used, which cap_check_in_namespace does not do itself.
    current->process_flags |= PF_SUPERPRIV;
    return 0;
}

static long install_changed(cred* n) { return cred_install_new(n); }

// Changes are made in a copy from prepare_creds and then installed. All refusals come before that
// copy is made, so none of them has to release it; keep that order when adding an option.
extern "C" long cap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
    const cred* old = current_cred();
    cred* n;
    switch (option) {
    case 7:  // PR_GET_KEEPCAPS
        return (old->securebits >> SECURE_KEEP_CAPS) & 1;
    case 8:  // PR_SET_KEEPCAPS
        if (a2 > 1) return -EINVAL;
        // The bit above SECURE_KEEP_CAPS is its lock. Once it is set this option fails, even when
        // asked for the value already in place.
        if (old->securebits & (1u << (SECURE_KEEP_CAPS + 1))) return -EPERM;
        if (!(n = prepare_creds())) return -ENOMEM;
        if (a2) n->securebits |= 1u << SECURE_KEEP_CAPS;
        else n->securebits &= ~(1u << SECURE_KEEP_CAPS);
        return install_changed(n);
    case 23:  // PR_CAPBSET_READ
        if (a2 > CAP_LAST_CAP) return -EINVAL;
        return cap_raised(old->cap_bset, (int)a2);
    case 24:  // PR_CAPBSET_DROP
        if (!ns_capable(old->user_ns, CAP_SETPCAP)) return -EPERM;
        if (a2 > CAP_LAST_CAP) return -EINVAL;
        if (!(n = prepare_creds())) return -ENOMEM;
        // Only the bounding set changes, so capabilities already permitted stay. The drop limits
        // later additions to inheritable and what a file can grant at exec.
        n->cap_bset &= ~(1ull << a2);
        return install_changed(n);
    case 27:  // PR_GET_SECUREBITS
        return old->securebits;
    case 28: {  // PR_SET_SECUREBITS
        unsigned o = old->securebits;
        // Refuses a changed value bit whose lock is set, a lock bit that would be cleared, and any
        // bit beyond the low twelve. The shift by one lines each lock up with the value bit below
        // it.
        if (((o >> 1) & (o ^ a2) & SECUREBITS_VALUE_MASK) || (o & ~a2 & SECUREBITS_LOCK_MASK) || a2 > 0xfff)
            return -EPERM;
        // Without CAP_SETPCAP the call passes only if something changes and all changed bits lie
        // in 0xf00. Going from 0x100 to 0x300 differs by 0x200 and passes; a difference of 0x201
        // fails, and so does writing the same value again.
        if (cap_check_in_namespace(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
            !(a2 != o && !((a2 ^ o) & ~0xf00u)))
            return -EPERM;
        if (!(n = prepare_creds())) return -ENOMEM;
        n->securebits = (unsigned)a2;
        return install_changed(n);
    }
    case 47:  // PR_CAP_AMBIENT
        // Action 4 empties the whole set and takes no capability number, so it is handled before
        // a3 is checked as one.
        if (a2 == 4) {
            if (a3 | a4 | a5) return -EINVAL;
            if (!(n = prepare_creds())) return -ENOMEM;
            n->cap_ambient = CAP_EMPTY_SET;
            return install_changed(n);
        }
        if (a3 > CAP_LAST_CAP || a4 || a5) return -EINVAL;
        if (a2 == 1) return cap_raised(old->cap_ambient, (int)a3);
        if (a2 != 2 && a2 != 3) return -EINVAL;
        // Action 2 raises a bit, which must already be permitted and inheritable or the ambient
        // invariant would break. Action 3 lowers one, which can't break it, so it skips this test.
        if (a2 == 2 && (!cap_raised(old->cap_permitted, (int)a3) || !cap_raised(old->cap_inheritable, (int)a3) ||
                        (old->securebits & (1u << SECURE_NO_CAP_AMBIENT_RAISE))))
            return -EPERM;
        if (!(n = prepare_creds())) return -ENOMEM;
        if (a2 == 2) n->cap_ambient |= 1ull << a3;
        else n->cap_ambient &= ~(1ull << a3);
        return install_changed(n);
    default:
        return -ENOSYS;
    }
}

extern "C" int mmap_min_addr_sysctl_handler(const ctl_table* table, int write, void* buffer, size_t* lenp,
                                            s64* ppos) {
    // Only writes need the capability. The copy below runs after reads and failed writes too, and
    // then takes the setting as it stands.
    if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    mmap_min_addr_effective = mmap_min_addr_setting;
    return ret;
}

static const ctl_table min_addr_sysctl_table[] = {
    {"mmap_min_addr", &mmap_min_addr_setting, sizeof(unsigned long), 0644, mmap_min_addr_sysctl_handler, nullptr,
     nullptr, nullptr},
};
static int mmap_min_addr_init() {
    sysctl_register_or_warn("vm", min_addr_sysctl_table, "min_addr_sysctl_table", 1);
    mmap_min_addr_effective = mmap_min_addr_setting;
    return 0;
}
__define_initcall(mmap_min_addr_init, 4);

// Whether a file-capability root id is root in the current namespace or
// one of its ancestors.
extern "C" bool cap_rootid_owns_current_ns(u32 rootid) {
    if (!uid_valid(rootid)) return false;
    for (user_namespace* ns = current_user_ns(); ns; ns = ns->parent) {
        // from_kuid gives the id as that namespace numbers it. If the current namespace maps kuid
        // 100000 to 0, that id matches on the first step, while a kuid it doesn't map can match
        // only at an ancestor.
        if (from_kuid(ns, rootid) == 0) return true;
        if (ns == &init_user_ns) break;
    }
    return false;
}

// ---- file capabilities ----

static u32 le32_at(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// The "security.capability" value: revision 1 is 12 bytes, 2 is 20 and 3
// is 24 with the owning root id, which revisions 1 and 2 take as uid 0 of
// the file system's namespace. Capabilities past the last are dropped.
extern "C" int cap_decode_file_caps(const u8* v, int len, user_namespace* sb_ns, file_caps_decoded* out) {
    *out = {};
    // The first four bytes hold the revision and must exist before they are read. The exact length
    // tests below then cover all later reads.
    if (len < 4) return -EINVAL;
    u32 magic = le32_at(v);
    out->magic_etc = magic;
    out->rootid = make_kuid(sb_ns, 0);
    // The top byte is the revision and bit 0 the effective flag that exec looks at: 0x02000001 is
    // revision 2 with the flag set.
    unsigned rev = magic >> 24;
    if (rev == 1) {
        if (len != 12) return -EINVAL;
    } else if (rev == 2) {
        if (len != 20) return -EINVAL;
    } else if (rev == 3) {
        if (len != 24) return -EINVAL;
        out->rootid = make_kuid(sb_ns, le32_at(v + 20));
    } else {
        return -EINVAL;
    }
    out->permitted = le32_at(v + 4);
    out->inheritable = le32_at(v + 8);
    if (rev > 1) {
        // The second pair of words carries capabilities 32 and up. The mask keeps nine of them, so
        // bits 0 to 40 survive; revision 1 leaves the upper ones zero.
        out->permitted |= (u64)(le32_at(v + 12) & 0x1ff) << 32;
        out->inheritable |= (u64)(le32_at(v + 16) & 0x1ff) << 32;
    }
    return 0;
}

// The root id is judged as the mount shows it: through an id-mapped
// mount the capabilities belong to the root the map gives.
extern "C" int cap_load_file_caps(mnt_idmap* idmap, dentry* d, file_caps_decoded* out) {
    *out = {};
    inode* i = d ? d->d_inode_ref : nullptr;
    if (!i) return -ENODATA;
    u8 buf[24];
    // Read with the empty id map so the root id arrives as stored; the mount's map is applied
    // once, by make_vfsuid below.
    long n = vfs_getxattr(&nop_mnt_idmap, d, "security.capability", buf, sizeof(buf));
    if (n == -ENODATA || n == -EOPNOTSUPP) return -ENODATA;
    if (n == -ERANGE) return -EINVAL;  // longer than any revision
    if (n < 0) return (int)n;
    user_namespace* sb_ns = i->i_sb->s_user_ns;
    int err = cap_decode_file_caps(buf, (int)n, sb_ns, out);
    if (err) return err;
    out->rootid = make_vfsuid(idmap, sb_ns, out->rootid);
    // Capabilities of a root that doesn't rule this namespace are reported as if the file had
    // none, a result that lets exec go on without them.
    if (!cap_rootid_owns_current_ns(out->rootid)) {
        *out = {};
        return -ENODATA;
    }
    return 0;
}

static void put_le32(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// Written file capabilities are stored as revision 3 with the root id as
// the file system's namespace sees it, so that they mean the same to every
// reader; a revision-2 value from a holder of the right in that namespace
// is stored as given. *value may be replaced by a new buffer (the caller
// frees it); the result is the size to store.
extern "C" int cap_convert_file_caps_for_write(mnt_idmap* idmap, dentry* d, const void** value, size_t size) {
    if (!*value) return -EINVAL;
    const u8* v = (const u8*)*value;
    // Size and revision must agree, and bit 0 is the one low bit allowed. A 20-byte value starting
    // 0x02000001 passes; 0x02000002 fails, as does a 12-byte revision 1 value.
    unsigned rev = size == 20 ? 2 : size == 24 ? 3 : 0;
    if (!rev || (le32_at(v) & ~1u) != rev << 24) return -EINVAL;
    inode* i = d->d_inode_ref;
    if (!capable_wrt_inode_uidgid(idmap, i, CAP_SETFCAP)) return -EPERM;
    user_namespace* sb_ns = i->i_sb->s_user_ns;
    if (size == 20 && idmap == &nop_mnt_idmap && ns_capable(sb_ns, CAP_SETFCAP)) return 20;
    u32 rootid = size == 24 ? le32_at(v + 20) : 0;
    // The root id goes from the writer's numbering to a kuid, back through the mount's map, then
    // to the file system's numbering. For a writer whose namespace maps 0 to 100000, a revision 2
    // value on a plain mount of an initial-namespace file system is stored with root id 100000.
    kuid_t kroot = make_kuid(current_user_ns(), rootid);
    if (!uid_valid(kroot)) return -EINVAL;
    kroot = from_vfsuid(idmap, sb_ns, kroot);
    if (!uid_valid(kroot)) return -EINVAL;
    u32 on_disk = from_kuid(sb_ns, kroot);
    if (on_disk == (u32)-1) return -EINVAL;
    u8* out = (u8*)kmalloc(24, GFP_KERNEL);
    if (!out) return -ENOMEM;
    // Both revisions share the layout of these 20 bytes, so only the magic is rewritten, keeping
    // its effective flag, and the root id added. *value is replaced last, so a failure leaves the
    // caller's pointer alone.
    memcpy(out, v, 20);
    put_le32(out, 0x03000000u | (le32_at(v) & 1));
    put_le32(out + 20, on_disk);
    *value = out;
    return 24;
}

// The stored value as the caller's namespace sees it: revision 3 with the
// root id mapped there when that id is a real, non-zero user of it, else
// revision 2 for a root id that owns the caller's namespace; -EOVERFLOW
// for a value that means nothing there. With `alloc` the value is handed
// out in a new buffer (the caller frees it), else only its length.
extern "C" int cap_read_file_caps_xattr(mnt_idmap* idmap, inode* i, const char* name, void** buffer, bool alloc) {
    if (strcmp(name, "capability")) return -EOPNOTSUPP;
    dentry* d = d_find_any_alias(i);
    if (!d) return -EINVAL;
    u8 raw[24];
    long n = vfs_getxattr(&nop_mnt_idmap, d, "security.capability", raw, sizeof(raw));
    dput(d);
    if (n == -ERANGE) return -EINVAL;
    if (n < 0) return (int)n;
    u32 magic = le32_at(raw);
    u32 rootid;
    // Anything but a well-formed revision 2 or 3 is refused, revision 1 included, although
    // cap_decode_file_caps accepts that one.
    if (n == 20 && (magic & ~1u) == 0x02000000u) rootid = 0;
    else if (n == 24 && (magic & ~1u) == 0x03000000u) rootid = le32_at(raw + 20);
    else return -EINVAL;
    kuid_t kroot = make_vfsuid(idmap, i->i_sb->s_user_ns, make_kuid(i->i_sb->s_user_ns, rootid));
    u32 seen = uid_valid(kroot) ? from_kuid(current_user_ns(), kroot) : (u32)-1;
    u8 out[24];
    memcpy(out, raw, 20);
    int len;
    // For a stored root id of 100000 on an initial-namespace file system with a plain mount, a
    // caller in the initial namespace gets 24 bytes naming 100000. A caller whose namespace maps
    // that id to 0 gets 20 bytes.
    if (uid_valid(kroot) && seen != (u32)-1 && seen != 0) {
        put_le32(out, 0x03000000u | (magic & 1));
        put_le32(out + 20, seen);
        len = 24;
    } else {
        // Reached for an id seen as 0, an unmapped one and an invalid one; the last fails inside
        // this call and so also ends in -EOVERFLOW.
        if (!cap_rootid_owns_current_ns(kroot)) return -EOVERFLOW;
        put_le32(out, 0x02000000u | (magic & 1));
        len = 20;
    }
    if (!alloc || !buffer) return len;
    void* b = kmalloc((size_t)len, GFP_KERNEL);
    if (!b) return -ENOMEM;
    memcpy(b, out, (size_t)len);
    *buffer = b;
    return len;
}

// ---- guards of the extended attributes ----

static bool security_name(const char* name) { return !strncmp(name, "security.", 9); }

extern "C" int cap_check_setxattr(dentry* d, const char* name) {
    // The capability attribute passes because cap_convert_file_caps_for_write asks for CAP_SETFCAP
    // itself.
    if (!security_name(name) || !strcmp(name, "security.capability")) return 0;
    return ns_capable(d->d_super->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

extern "C" int cap_check_removexattr(mnt_idmap* idmap, dentry* d, const char* name) {
    if (!security_name(name)) return 0;
    // A removal has no value to convert, so CAP_SETFCAP is checked here instead.
    if (!strcmp(name, "security.capability")) {
        inode* i = d->d_inode_ref;
        if (!i) return -EINVAL;
        return capable_wrt_inode_uidgid(idmap, i, CAP_SETFCAP) ? 0 : -EPERM;
    }
    return ns_capable(d->d_super->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

extern "C" int cap_inode_has_file_caps(dentry* d) {
    if (!d->d_inode_ref) return 0;
    // A null buffer of size 0 asks just for the length. Errors, a missing attribute among them,
    // count as no capabilities.
    return vfs_getxattr(&nop_mnt_idmap, d, "security.capability", nullptr, 0) > 0 ? 1 : 0;
}

// ---- capabilities at exec ----

static bool ambient_ok(const cred* c) { return ambient_invariant_ok(c); }

// The order matters: file capabilities, root rules, limits for unsafe execs, ambient, and
// effective last, from the finished permitted set. The credentials in req already carry the new
// program's ids and are changed in place, so they are half done after a failure.
extern "C" int cap_compute_exec_creds(cap_exec_request* req) {
    const cred* old = current_cred();
    cred* n = req->cred;
    if (WARN_ON(!ambient_ok(old))) return -EPERM;
    n->cap_permitted = CAP_EMPTY_SET;
    bool effective = false, has_fcap = false;
    if (file_caps_on && req->load_file_caps) {
        file_caps_decoded fc{};
        int err = req->load_file_caps(req, &fc);
        if (err == -EINVAL) {
            pr_notice("Invalid argument reading file caps for %s\n", req->filename);
            n->cap_permitted = CAP_EMPTY_SET;
            return -EINVAL;
        }
        if (err && err != -ENODATA) {
            n->cap_permitted = CAP_EMPTY_SET;
            return err;
        }
        if (!err) {
            has_fcap = (fc.magic_etc >> 24) != 0;
            effective = fc.magic_etc & 1;
            // The bounding set limits what the file grants but not the inheritable part. With
            // bounding 0b011, file permitted 0b110 and both inheritable sets 0b100, the result is
            // 0b010 | 0b100 = 0b110.
            n->cap_permitted = (n->cap_bset & fc.permitted) | (n->cap_inheritable & fc.inheritable);
            // With the effective flag the file's permitted set is all or nothing: one missing bit
            // fails the exec instead of starting the program with a part.
            if (effective && !cap_issubset(fc.permitted, n->cap_permitted)) {
                n->cap_permitted = CAP_EMPTY_SET;
                return -EPERM;
            }
        }
    }
    kuid_t root = make_kuid(n->user_ns, 0);
    if (!(old->securebits & (1u << SECURE_NOROOT))) {
        // A set-user-id root file with its own capabilities, started by another user, keeps to
        // those and doesn't get the full root set.
        if (has_fcap && n->uid != root && n->euid == root) {
            printk_once(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
                                  "raising all capabilities.\n",
                        req->filename);
        } else {
            // This replaces the file's result. A real root id is enough for permitted, but
            // effective also needs the effective id to be root.
            if (n->euid == root || n->uid == root) n->cap_permitted = old->cap_bset | old->cap_inheritable;
            if (n->euid == root) effective = true;
        }
    }
    if (!cap_issubset(n->cap_permitted, old->cap_permitted)) req->personality_clear |= 0x00740000u;
    // Taken before the ids may be put back below, so ambient is still cleared and secureexec still
    // set for an exec that asked for new ids.
    bool id_changed = n->euid != old->euid || !in_group_p(n->egid);
    // Applies only if the exec gains ids or capabilities. Any bit of unsafe except 0x2 then
    // triggers it; 0x2 alone does so only when the tracer lacks the capability.
    if ((id_changed || !cap_issubset(n->cap_permitted, old->cap_permitted)) &&
        ((req->unsafe & ~0x2u) || ((req->unsafe & 0x2u) && !ptracer_has_capability(current, n->user_ns)))) {
        // CAP_SETUID keeps the new ids unless 0x4 is set; permitted is cut to the old set in both
        // cases.
        if (!ns_capable(n->user_ns, CAP_SETUID) || (req->unsafe & 0x4u)) {
            n->euid = n->uid;
            n->egid = n->gid;
        }
        n->cap_permitted &= old->cap_permitted;
    }
    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    if (has_fcap || id_changed) n->cap_ambient = CAP_EMPTY_SET;
    n->cap_permitted |= n->cap_ambient;
    // Without the effective flag only ambient is active at the start, and the program must raise
    // the rest of permitted itself.
    n->cap_effective = effective ? n->cap_permitted : n->cap_ambient;
    if (WARN_ON(!ambient_ok(n))) return -EPERM;
    n->securebits &= ~(1u << SECURE_KEEP_CAPS);
    // For a non-root program that got its capabilities from ambient alone, permitted equals
    // ambient and effective is false, so the last test doesn't ask for secureexec.
    if (id_changed || n->euid != old->uid || n->egid != old->gid ||
        (n->uid != root && (effective || !cap_issubset(n->cap_permitted, n->cap_ambient))))
        req->secureexec = true;
    return 0;
}
