// statmount and listmount: one mount's attributes and strings by its
// unique id, and the ids of the mounts below a mount, in id order with a
// resumable cursor.
#include <asm/ptrace.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mount.h>
#include <orvex/nsfs.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// System call argument i arrives in general register 3 + i. The macro expects a variable called
// regs in scope.
#define A(i) (regs->gpr[3 + (i)])

struct mount_id_req {
    u32 size;
    // When sys_statmount is asked to work by descriptor, this field carries the descriptor of a
    // file on the wanted mount, not that of a namespace.
    u32 mnt_ns_fd;
    u64 mnt_id;
    u64 param;
    u64 mnt_ns_id;
};
static_assert(sizeof(mount_id_req) == 32);

// The string members, such as mnt_root and fs_type, hold offsets into the string area that follows
// the 512 header bytes. The mask tells which members were filled.
struct statmount_hdr {
    u32 size;
    u32 mnt_opts;
    u64 mask;
    u32 sb_dev_major, sb_dev_minor;
    u64 sb_magic;
    u32 sb_flags;
    u32 fs_type;
    u64 mnt_id, mnt_parent_id;
    u32 mnt_id_old, mnt_parent_id_old;
    u64 mnt_attr, mnt_propagation, mnt_peer_group, mnt_master, propagate_from;
    u32 mnt_root, mnt_point;
    u64 mnt_ns_id;
    u32 fs_subtype, sb_source;
    u32 opt_num, opt_array;
    u32 opt_sec_num, opt_sec_array;
    u64 supported_mask;
    u32 mnt_uidmap_num, mnt_uidmap;
    u32 mnt_gidmap_num, mnt_gidmap;
    u64 spare[43];
};
static_assert(sizeof(statmount_hdr) == 512);
static_assert(__builtin_offsetof(statmount_hdr, mnt_root) == 104);
static_assert(__builtin_offsetof(statmount_hdr, supported_mask) == 144);

enum : u64 {
    STATMOUNT_SB_BASIC = 0x1,
    STATMOUNT_MNT_BASIC = 0x2,
    STATMOUNT_PROPAGATE_FROM = 0x4,
    STATMOUNT_MNT_ROOT = 0x8,
    STATMOUNT_MNT_POINT = 0x10,
    STATMOUNT_FS_TYPE = 0x20,
    STATMOUNT_MNT_NS_ID = 0x40,
    STATMOUNT_MNT_OPTS = 0x80,
    STATMOUNT_FS_SUBTYPE = 0x100,
    STATMOUNT_SB_SOURCE = 0x200,
    STATMOUNT_OPT_ARRAY = 0x400,
    STATMOUNT_OPT_SEC_ARRAY = 0x800,
    STATMOUNT_SUPPORTED_MASK = 0x1000,
    STATMOUNT_MNT_UIDMAP = 0x2000,
    STATMOUNT_MNT_GIDMAP = 0x4000,
    // The parts that sys_statmount allocates a string area for. Bits 0x40 and 0x1000 are absent
    // because they fill plain numbers.
    STATMOUNT_STRINGS = 0x6FB8,
    STATMOUNT_ALL = 0x7FFF,
};

static int mount_id_req_copy(user_ptr<const void> ureq, bool by_fd, mount_id_req* req) {
    u32 size;
    // The size is read on its own first, and the checks below use this local copy, not the one
    // that arrives again with the whole structure.
    if (copy_from_user(&size, ureq, 4)) return -EFAULT;
    if (size > 4096) return -E2BIG;
    // 24 bytes is the request without mnt_ns_id. A caller using that form gets a zero there from
    // the memset, which means that no namespace id was given.
    if (size < 24) return -EINVAL;
    memset(req, 0, sizeof(*req));
    if (copy_from_user(req, ureq, size < 32 ? size : 32)) return -EFAULT;
    // A longer structure is accepted as long as the part unknown here is zero. A request of 40
    // bytes has bytes 32 to 39 checked, and a non-zero one gives -E2BIG because it asks for
    // something that would be ignored.
    for (u32 i = 32; i < size; i++) {
        char c;
        if (copy_from_user(&c, user_ptr_cast<const char>(ureq) + i, 1)) return -EFAULT;
        if (c) return -E2BIG;
    }
    if (by_fd) {
        if (req->mnt_id || req->mnt_ns_id) return -EINVAL;
        return 0;
    }
    // A namespace may be named by descriptor or by id but not both. Ids up to 0x80000000 are
    // refused; the all-ones value that sys_listmount treats specially passes.
    if (req->mnt_ns_fd && req->mnt_ns_id) return -EINVAL;
    if (req->mnt_id <= 0x80000000ull) return -EINVAL;
    return 0;
}

// The namespace a request names, with a passive reference.
static mount_ns* mount_ns_lookup_passive(const mount_id_req* req) {
    mount_ns* ns;
    if (req->mnt_ns_id) {
        rcu_read_lock();
        ns_common* c = ns_tree_lookup(req->mnt_ns_id, clone_new_mount_ns);
        ns = c ? container_of(c, mount_ns, ns) : nullptr;
        // The count goes up before the read section ends, because past that point nothing else
        // keeps the looked-up namespace in place.
        if (ns) atomic_fetch_add(1, &ns->passive);
        rcu_read_unlock();
        return ns ? ns : (mount_ns*)ERR_PTR(-ENOENT);
    }
    if (req->mnt_ns_fd) {
        // The open file holds the namespace while the passive count is raised.
        file* f = fget(req->mnt_ns_fd);
        if (!f) return (mount_ns*)ERR_PTR(-EBADF);
        ns = nullptr;
        // A file that is no namespace file, or one of another namespace type, leaves ns null and
        // ends in -EINVAL, after the file has been released.
        if (file_is_ns_file(f)) {
            ns_common* c = (ns_common*)f->inode->i_fs_private;
            if (c->ns_type == clone_new_mount_ns) {
                ns = container_of(c, mount_ns, ns);
                atomic_fetch_add(1, &ns->passive);
            }
        }
        fput(f);
        return ns ? ns : (mount_ns*)ERR_PTR(-EINVAL);
    }
    ns = current_mount_ns();
    // The caller's own namespace is counted too, so users of this function can call
    // mount_ns_release without knowing which case applied.
    atomic_fetch_add(1, &ns->passive);
    return ns;
}

// The root a namespace is seen from: the caller's own, or the first mount
// below the namespace's root.
static int mount_ns_requested_root(mount_ns* ns, path* root) {
    // Both callers hold the mount tree lock for reading, which the walk below relies on. On
    // success root carries references that the caller must drop with path_put; on failure it is
    // left untouched.
    if (ns == current_mount_ns()) {
        get_fs_root(current_fs_ctx(), root);
        return 0;
    }
    if (!ns->root) return -ENOENT;
    for (rb_tree_node* n = ns->mnt_first_node; n; n = rb_next(n)) {
        mount* m = rb_entry(n, mount, mnt_node);
        if (m->mnt_parent == ns->root && m != ns->root) {
            root->mnt = mntget(m);
            root->dentry = dget(m->mnt_root);
            return 0;
        }
    }
    return -ENOENT;
}

namespace {
struct statmount_state {
    // Allocated zeroed for each attempt. Cleanup depends on that: a null root.mnt means that no
    // root was taken, and null strings mean that no area was allocated.
    statmount_hdr hdr;
    mount* mnt;
    u64 mask;
    path root;
    char* strings;
    size_t cap, len;
    size_t user_size;
};
}  // namespace

static u64 mount_attr_of(const mount* m) {
    u64 a = 0;
    if (m->mnt_flags & MF_READONLY) a |= 0x1;
    if (m->mnt_flags & MF_NOSUID) a |= 0x2;
    if (m->mnt_flags & MF_NODEV) a |= 0x4;
    if (m->mnt_flags & MF_NOEXEC) a |= 0x8;
    // The access-time mode is one choice out of three: noatime wins, relatime is expressed by
    // setting neither bit, and the absence of both flags gives 0x20.
    if (m->mnt_flags & MF_NOATIME)
        a |= 0x10;
    else if (!(m->mnt_flags & MF_RELATIME))
        a |= 0x20;
    if (m->mnt_flags & MF_NODIRATIME) a |= 0x80;
    if (m->mnt_idmap != &nop_mnt_idmap) a |= 0x100000;
    if (m->mnt_flags & MF_NOSYMFOLLOW) a |= 0x200000;
    return a;
}

// Undoes the octal escapes of the mount tables in place.
static size_t unescape_octal(char* s, size_t len) {
    // The write position never passes the read position, so the buffer can be reused. The 6 bytes
    // a\040b become 3, with octal 040 turning into a space. The first digit stops at 3 because 377
    // is the largest value of a byte. The result is not terminated; its length is returned.
    size_t w = 0;
    for (size_t r = 0; r < len; r++) {
        if (s[r] == '\\' && r + 3 < len && s[r + 1] >= '0' && s[r + 1] <= '3' &&
            s[r + 2] >= '0' && s[r + 2] <= '7' && s[r + 3] >= '0' && s[r + 3] <= '7') {
            s[w++] = (char)(((s[r + 1] - '0') << 6) | ((s[r + 2] - '0') << 3) | (s[r + 3] - '0'));
            r += 3;
        } else {
            s[w++] = s[r];
        }
    }
    return w;
}

// Writes one string part at the end of the area; 0, -EAGAIN when the area
// is full, -EOVERFLOW when the user's buffer cannot take it.
static int statmount_add_string(statmount_state* s, u64 bit) {
    // Offset 0 is reserved for an empty string. A header member left at zero then points to valid
    // empty text, and real strings start at 1.
    if (!s->len) s->strings[s->len++] = 0;
    size_t start = s->len;
    size_t room = s->cap - s->len;
    char* out = s->strings + s->len;
    mount* m = s->mnt;
    super_block* sb = m->mnt_sb;
    size_t n = 0;
    u32 count = 0;
    seq_file q{};
    q.sf_buf = out;
    q.sf_size = (u32)room;
    int err = 0;
    switch (bit) {
    case STATMOUNT_FS_TYPE: seq_puts(&q, sb->s_type->name); break;
    case STATMOUNT_MNT_ROOT:
        if (sb->s_op->show_path) {
            err = sb->s_op->show_path(&q, m->mnt_root);
        } else {
            // The path is built in a scratch buffer of its own and then appended through q, so
            // that running out of room shows up as an overflow of q.
            char* buf = (char*)kmalloc(4096, GFP_KERNEL);
            if (!buf) return -ENOMEM;
            char* p = dentry_path_raw(m->mnt_root, buf, 4096);
            if (IS_ERR(p))
                err = (int)PTR_ERR(p);
            else
                seq_puts(&q, p);
            kfree(buf);
        }
        break;
    case STATMOUNT_MNT_POINT: {
        char* buf = (char*)kmalloc(4096, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        path p = {m, m->mnt_root};
        char* name = d_path_under_root(&p, &s->root, buf, 4096);
        // There are three outcomes: an error, a name, or null. For null nothing is written, so the
        // part counts as empty and its bit stays clear.
        if (IS_ERR(name))
            err = (int)PTR_ERR(name);
        else if (name)
            seq_puts(&q, name);
        kfree(buf);
        break;
    }
    // Both forms start from the same option text and part ways further down: one keeps the comma
    // list, the other splits it.
    case STATMOUNT_MNT_OPTS:
    case STATMOUNT_OPT_ARRAY:
        if (sb->s_op->show_options) err = sb->s_op->show_options(&q, m->mnt_root);
        break;
    case STATMOUNT_FS_SUBTYPE:
        if (sb->s_subtype) seq_puts(&q, sb->s_subtype);
        break;
    case STATMOUNT_SB_SOURCE:
        if (sb->s_op->show_devname)
            err = sb->s_op->show_devname(&q, m->mnt_root);
        else
            seq_puts(&q, m->mnt_devname ? m->mnt_devname : "none");
        break;
    default: break;
    }
    if (err) return err;
    // The text did not fit in the rest of the area. sys_statmount answers -EAGAIN by starting over
    // with twice the capacity.
    if (seq_has_overflowed(&q)) return -EAGAIN;
    n = q.sf_count;
    // The option text may begin with a comma, which is a separator with nothing before it.
    if (bit == STATMOUNT_MNT_OPTS && n && out[0] == ',') {
        memmove(out, out + 1, n - 1);
        n--;
    }
    if (bit == STATMOUNT_MNT_ROOT || bit == STATMOUNT_SB_SOURCE) n = unescape_octal(out, n);
    if (bit == STATMOUNT_OPT_ARRAY) {
        // Each option as its own zero-terminated, unescaped string.
        size_t w = 0;
        for (size_t r = 0; r < n;) {
            if (out[r] == ',') {
                r++;
                continue;
            }
            size_t e = r;
            while (e < n && out[e] != ',') e++;
            // Unescaping comes after the search for the comma, so an escaped comma stays inside
            // its option. For example ,ro,size=4k becomes ro and size=4k, each followed by a zero
            // byte: 11 bytes, with opt_num 2.
            size_t len = unescape_octal(out + r, e - r);
            memmove(out + w, out + r, len);
            w += len;
            out[w++] = 0;
            count++;
            r = e;
        }
        n = w;
        s->hdr.opt_num = count;
        if (!n) return 0;
        s->len += n;
    } else {
        // An empty part is a success without its mask bit, which is how the user learns that there
        // was nothing to report.
        if (!n) return 0;
        if (n + 1 > room) return -EAGAIN;
        out[n] = 0;
        s->len += n + 1;
    }
    // The comparison includes equality, so one byte of the user's buffer has to remain free. This
    // is final, unlike -EAGAIN, as a larger kernel area would not help.
    if (512 + s->len >= s->user_size) return -EOVERFLOW;
    if (s->len > s->cap) return -EAGAIN;
    // The bit is set after all size checks, so a set bit means that the text is complete and the
    // offset stored below is usable.
    s->hdr.mask |= bit;
    u32 off = (u32)start;
    switch (bit) {
    case STATMOUNT_FS_TYPE: s->hdr.fs_type = off; break;
    case STATMOUNT_MNT_ROOT: s->hdr.mnt_root = off; break;
    case STATMOUNT_MNT_POINT: s->hdr.mnt_point = off; break;
    case STATMOUNT_MNT_OPTS: s->hdr.mnt_opts = off; break;
    case STATMOUNT_OPT_ARRAY: s->hdr.opt_array = off; break;
    case STATMOUNT_FS_SUBTYPE: s->hdr.fs_subtype = off; break;
    case STATMOUNT_SB_SOURCE: s->hdr.sb_source = off; break;
    }
    return 0;
}

// Runs with the mount tree locked for reading. It fills the plain numbers first and then the
// strings, and the first string that fails ends it, leaving a partial header that sys_statmount
// discards.
static int statmount_fill(statmount_state* s) {
    mount* m = s->mnt;
    super_block* sb = m->mnt_sb;
    u64 mask = s->mask;
    if (mask & STATMOUNT_SB_BASIC) {
        s->hdr.sb_dev_major = sb->s_dev >> 20;
        s->hdr.sb_dev_minor = sb->s_dev & 0xfffff;
        s->hdr.sb_magic = sb->s_magic;
        s->hdr.sb_flags = (u32)(sb->s_flags & 0x2000091);
        s->hdr.mask |= STATMOUNT_SB_BASIC;
    }
    if (mask & STATMOUNT_MNT_BASIC) {
        s->hdr.mnt_id = m->mnt_id_unique;
        s->hdr.mnt_parent_id = m->mnt_parent->mnt_id_unique;
        s->hdr.mnt_id_old = (u32)m->mnt_id;
        s->hdr.mnt_parent_id_old = (u32)m->mnt_parent->mnt_id;
        s->hdr.mnt_attr = mount_attr_of(m);
        s->hdr.mnt_propagation = vfsmount_to_propagation_flags(m);
        // Group ids are given only where the relation exists; otherwise they are 0, with the basic
        // bit still set.
        s->hdr.mnt_peer_group = mount_is_shared(m) ? (u64)m->mnt_group_id : 0;
        s->hdr.mnt_master = mount_is_slave(m) ? (u64)m->mnt_master->mnt_group_id : 0;
        s->hdr.mask |= STATMOUNT_MNT_BASIC;
    }
    if (mask & STATMOUNT_PROPAGATE_FROM) {
        if (mount_is_slave(m)) {
            // This uses the root of the calling process, even when s->root belongs to another
            // namespace.
            path root;
            get_fs_root(current_fs_ctx(), &root);
            s->hdr.propagate_from = (u64)mount_dominating_group(m, &root);
            path_put(&root);
        }
        s->hdr.mask |= STATMOUNT_PROPAGATE_FROM;
    }
    static const u64 order[] = {STATMOUNT_FS_TYPE,   STATMOUNT_MNT_ROOT,   STATMOUNT_MNT_POINT,
                                STATMOUNT_MNT_OPTS,  STATMOUNT_OPT_ARRAY,  STATMOUNT_OPT_SEC_ARRAY,
                                STATMOUNT_FS_SUBTYPE, STATMOUNT_SB_SOURCE, STATMOUNT_MNT_UIDMAP,
                                STATMOUNT_MNT_GIDMAP};
    // The order of the table is the order of the strings in the user's buffer. Parts passed over
    // here leave their mask bits clear.
    for (u64 bit : order) {
        if (!(mask & bit)) continue;
        // No security module supplies options and mappings are the identity.
        if (bit == STATMOUNT_OPT_SEC_ARRAY || bit == STATMOUNT_MNT_UIDMAP || bit == STATMOUNT_MNT_GIDMAP) continue;
        int err = statmount_add_string(s, bit);
        if (err) return err;
    }
    // The namespace id is reported just for a mount that is attached to one.
    if ((mask & STATMOUNT_MNT_NS_ID) && mount_ns_is_mounted(m)) {
        s->hdr.mnt_ns_id = m->mnt_ns->ns.ns_id;
        s->hdr.mask |= STATMOUNT_MNT_NS_ID;
    }
    if (mask & STATMOUNT_SUPPORTED_MASK) {
        s->hdr.supported_mask = STATMOUNT_ALL;
        s->hdr.mask |= STATMOUNT_SUPPORTED_MASK;
    }
    WARN_ON_ONCE(s->hdr.mask & ~(u64)STATMOUNT_ALL);
    return 0;
}

extern "C" long sys_statmount(user_ptr<const void> ureq, user_ptr<void> ubuf, size_t bufsize, unsigned flags) {
    if (flags & ~1u) return -EINVAL;
    mount_id_req req;
    int err = mount_id_req_copy(ureq, flags & 1, &req);
    if (err) return err;
    // Exactly one of the two is set, by bit 0 of the flags, and the cleanup at done relies on the
    // other staying null.
    mount_ns* ns = nullptr;
    file* f = nullptr;
    if (!(flags & 1)) {
        ns = mount_ns_lookup_passive(&req);
        if (IS_ERR(ns)) return PTR_ERR(ns);
        // Looking into a foreign namespace by its id needs CAP_SYS_ADMIN in the user namespace
        // that owns it.
        if (req.mnt_ns_id && ns != current_mount_ns() && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
            mount_ns_release(ns);
            return -EPERM;
        }
    } else {
        f = fget(req.mnt_ns_fd);
        if (!f) return -EBADF;
    }
    if (!user_range_ok(ubuf, bufsize)) {
        err = -EFAULT;
        goto done;
    }
    // Every round builds a fresh state, since the previous one is partly filled and the tree may
    // have changed between two locks. The area starts at 12288 bytes, then 24576, and so on.
    for (size_t cap = 0x3000;; cap *= 2) {
        statmount_state* s = (statmount_state*)kzalloc(sizeof(*s), GFP_KERNEL);
        if (!s) {
            err = -ENOMEM;
            break;
        }
        s->mask = req.param;
        s->user_size = bufsize;
        s->cap = cap;
        if (s->mask & STATMOUNT_STRINGS) {
            // A buffer of exactly the header size leaves no byte for strings, so the allocation is
            // skipped.
            if (bufsize == 512) {
                kfree(s);
                err = -EOVERFLOW;
                break;
            }
            s->strings = (char*)kmalloc(cap, GFP_KERNEL);
            if (!s->strings) {
                kfree(s);
                err = -ENOMEM;
                break;
            }
        }
        mount_tree_lock_read();
        err = 0;
        if (f) {
            s->mnt = f->path.mnt;
            // A detached mount has no mount point or namespace to show. Those requests are dropped
            // silently and the remaining parts are still answered.
            if (!mount_ns_is_mounted(s->mnt)) s->mask &= ~(STATMOUNT_MNT_POINT | STATMOUNT_MNT_NS_ID);
            get_fs_root(current_fs_ctx(), &s->root);
        } else {
            rb_tree_node* n = ns->mounts.rb_node;
            mount* found = nullptr;
            while (n) {
                mount* m = rb_entry(n, mount, mnt_node);
                if (req.mnt_id == m->mnt_id_unique) {
                    found = m;
                    break;
                }
                // Ordinary binary search: the tree is ordered by unique id, with smaller ids on
                // the left.
                n = req.mnt_id < m->mnt_id_unique ? n->rb_left : n->rb_right;
            }
            if (!found) err = -ENOENT;
            s->mnt = found;
            if (!err) err = mount_ns_requested_root(ns, &s->root);
            // A mount outside the visible root needs the capability. The error test comes first
            // because s->mnt is null when the search failed.
            if (!err && !path_reachable(s->mnt, s->mnt->mnt_root, &s->root) &&
                !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
                err = -EPERM;
        }
        if (!err) err = statmount_fill(s);
        // The lock is dropped before the copies, because touching user memory can fault and sleep.
        // All that is copied lives in s.
        mount_tree_unlock_read();
        if (!err) {
            // A caller with a shorter structure gets just the beginning of the header; a buffer of
            // 256 bytes receives 256.
            size_t hdr_len = bufsize < 512 ? bufsize : 512;
            s->hdr.size = (u32)(hdr_len + s->len);
            if (s->len && copy_to_user(ubuf + 512, s->strings, s->len)) err = -EFAULT;
            // The header goes last, so a failed copy of the strings leaves it unwritten.
            if (!err && copy_to_user(ubuf, &s->hdr, hdr_len)) err = -EFAULT;
        }
        if (s->root.mnt) path_put(&s->root);
        kfree(s->strings);
        kfree(s);
        // Any result but -EAGAIN ends the loop. If the next doubling would pass the limit, -EAGAIN
        // itself goes back to the user.
        if (err != -EAGAIN || cap * 2 > 0x7FFFF000) break;
    }
done:
    if (ns) mount_ns_release(ns);
    if (f) fput(f);
    return err;
}

extern "C" long sys_listmount(user_ptr<const void> ureq, user_ptr<u64> uids, size_t nr, unsigned flags) {
    if (flags & ~1u) return -EINVAL;
    // This limit also keeps the multiplication below small: 1000000 ids take 8000000 bytes.
    if (nr > 1000000) return -EOVERFLOW;
    if (!user_range_ok(uids, nr * 8)) return -EFAULT;
    mount_id_req req;
    int err = mount_id_req_copy(ureq, false, &req);
    if (err) return err;
    if (req.param && req.param <= 0x80000000ull) return -EINVAL;
    // Ids are collected in kernel memory while the tree is locked and copied out afterwards. A
    // request for 0 ids still allocates one slot, so that a null pointer can only mean failure.
    u64* ids = (u64*)kmalloc((nr ? nr : 1) * 8, GFP_KERNEL);
    if (!ids) return -ENOMEM;
    mount_ns* ns = mount_ns_lookup_passive(&req);
    if (IS_ERR(ns)) {
        kfree(ids);
        return PTR_ERR(ns);
    }
    if (req.mnt_ns_id && ns != current_mount_ns() && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
        mount_ns_release(ns);
        kfree(ids);
        // Reported as a missing namespace, whereas sys_statmount answers -EPERM in the same
        // situation.
        return -ENOENT;
    }
    long count = 0;
    path root{};
    mount_tree_lock_read();
    err = mount_ns_requested_root(ns, &root);
    // A plain copy without references of its own, so only root is put at the end.
    path origin = root;
    if (!err && req.mnt_id != 0xFFFFFFFFFFFFFFFFull) {
        mount* m = mount_find_id_at(ns, req.mnt_id);
        // The lookup can return a mount with a different id, so the match is checked. An all-ones
        // id skips this block and lists from the visible root.
        if (!m || m->mnt_id_unique != req.mnt_id) err = -ENOENT;
        else origin = {m, m->mnt_root};
    }
    if (!err && !path_reachable(origin.mnt, origin.dentry, &root) && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
        err = -EPERM;
    if (!err) {
        bool rev = flags & 1;
        rb_tree_node* n;
        // The cursor is the last id already delivered, and it is left out of the next batch. With
        // ids a < b < c and cursor b, the forward walk starts at c and the reverse walk at a. If
        // no mount has an id of at least the cursor, the reverse walk starts at the last one.
        if (!req.param) {
            n = rev ? ns->mnt_last_node : ns->mnt_first_node;
        } else if (!rev) {
            mount* m = mount_find_id_at(ns, req.param + 1);
            n = m ? &m->mnt_node : nullptr;
        } else {
            mount* m = mount_find_id_at(ns, req.param);
            n = m ? rb_prev(&m->mnt_node) : ns->mnt_last_node;
        }
        for (; n && (size_t)count < nr; n = rev ? rb_prev(n) : rb_next(n)) {
            mount* m = rb_entry(n, mount, mnt_node);
            // A mount named by the request is not listed among the mounts below it. With the
            // all-ones id the starting mount is included, provided that it passes the reachability
            // test below.
            if (m == origin.mnt && req.mnt_id != 0xFFFFFFFFFFFFFFFFull) continue;
            if (m != origin.mnt && !path_reachable(m, m->mnt_root, &origin)) continue;
            if (m == origin.mnt && !path_reachable(m, m->mnt_root, &root)) continue;
            ids[count++] = m->mnt_id_unique;
        }
    }
    mount_tree_unlock_read();
    if (root.mnt) path_put(&root);
    mount_ns_release(ns);
    // Just the filled slots are copied. The count returned may be smaller than nr, and 0 means
    // that nothing is left after the cursor.
    if (!err && count && copy_to_user(uids, ids, (size_t)count * 8)) err = -EFAULT;
    kfree(ids);
    return err ? err : count;
}

// Unpacks the four arguments from the saved registers, so sys_statmount itself does not depend on
// the register layout.
extern "C" long sys_statmount_entry(register_frame* regs) {
    return sys_statmount(user_ptr_from_addr<const void>(A(0)), user_ptr_from_addr<void>(A(1)), (size_t)A(2), (unsigned)A(3));
}
extern "C" long sys_listmount_entry(register_frame* regs) {
    return sys_listmount(user_ptr_from_addr<const void>(A(0)), user_ptr_from_addr<u64>(A(1)), (size_t)A(2), (unsigned)A(3));
}
