// File attribute flags: the inode-flags word of the get/set-flags ioctls
// and the extended flags of the extended-attribute ioctls and of
// file_getattr/file_setattr, translated into one record that the file
// system's attribute operations read and write.
#include <asm/ptrace.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/user_namespace.h>
#include <orvex/errno.h>
#include <orvex/fileattr.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Gets and sets inode attribute flags for two ioctl pairs and two system calls, all passing
// through one fileattr_rec. Each setter decodes its user layout and fills either the plain or the
// extended flag word, and the matching bits of the other are derived from it. vfs_fileattr_set
// then merges in what the caller's interface could not express, checks permissions and file type,
// and calls the file system under the inode lock. User records are big-endian, except the plain
// flags word, which is copied as it is in memory.
#define ENOIOCTLCMD 515
#define FA_COMMON_FLAGS 0x221000F8u
#define FA_COMMON_XFLAGS 0x282F8u
#define FA_XFLAGS_VISIBLE 0x800FFFFBu
#define FA_XFLAG_EXTSIZE 0x800u
#define FA_XFLAG_EXTSZINHERIT 0x1000u
#define FA_XFLAG_COWEXTSIZE 0x10000u
#define FA_XFLAG_DAX 0x8000u
#define FA_XFLAG_PROJINHERIT 0x200u

// Pairs each plain flag with its extended counterpart. The last pair lies in neither common mask,
// so vfs_fileattr_set treats those two bits as private to their own word.
static const struct {
    u32 flag, xflag;
} fa_translation[] = {
    {0x10, 0x8},        {0x20, 0x10},     {0x8, 0x20},        {0x80, 0x40},       {0x40, 0x80},
    {0x2000000, 0x8000}, {0x20000000, 0x200}, {0x100000, 0x20000}, {0x40000000, 0x40000},
};

// The extended word is assigned but the plain one is only added to, so the record must start
// zeroed. For example, xflags 0x18 yields flags 0x30.
void fileattr_fill_xflags(fileattr_rec* fa, u32 xflags) {
    fa->xflags = xflags;
    fa->selector |= FA_SELECT_XFLAGS;
    for (auto& t : fa_translation)
        if (xflags & t.xflag) fa->flags |= t.flag;
}

// The mirror image of fileattr_fill_xflags, with the same need for a zeroed record. The selector
// bit later tells vfs_fileattr_set which word the caller really supplied.
void fileattr_fill_flags(fileattr_rec* fa, u32 flags) {
    fa->flags = flags;
    fa->selector |= FA_SELECT_FLAGS;
    for (auto& t : fa_translation)
        if (flags & t.flag) fa->xflags |= t.xflag;
}

int vfs_fileattr_get(dentry* d, fileattr_rec* fa) {
    inode* i = d->d_inode_ref;
    if (!i->i_ops || !i->i_ops->fileattr_get) return -ENOIOCTLCMD;
    return i->i_ops->fileattr_get(d, fa);
}

int vfs_fileattr_set(mount_id_map* map, dentry* d, fileattr_rec* fa) {
    inode* i = d->d_inode_ref;
    if (!i->i_ops || !i->i_ops->fileattr_set) return -ENOIOCTLCMD;
    if (!inode_owner_or_capable(map, i)) return -EPERM;
    // Held from reading the old attributes to writing the new ones, so that the bits merged from
    // old cannot go stale in between.
    inode_lock(i);
    fileattr_rec old{};
    int err = vfs_fileattr_get(d, &old);
    if (!err) {
        // A plain flags word cannot carry sizes, a project id or the extended-only bits. Taking
        // them from old keeps such a call from resetting them, and makes the project check below
        // see no change.
        if (fa->selector & FA_SELECT_FLAGS) {
            fa->xflags |= old.xflags & ~FA_COMMON_XFLAGS;
            fa->extsize = old.extsize;
            fa->nextents = old.nextents;
            fa->projid = old.projid;
            fa->cowextsize = old.cowextsize;
        } else {
            fa->flags |= old.flags & ~FA_COMMON_FLAGS;
        }
        // These are the immutable and append bits of fa_inode_bits. XOR catches a change in either
        // direction, so clearing them needs the capability just as setting them does.
        if (((fa->flags ^ old.flags) & 0x30u) && !capable(CAP_IMMUTABLE_FILES)) err = -EPERM;
        // A project id or its inherit flag may change only from the initial user namespace;
        // resubmitting the present values passes anywhere.
        if (!err && (fa->projid != old.projid || ((fa->xflags ^ old.xflags) & FA_XFLAG_PROJINHERIT)) &&
            current_user_ns() != &init_user_ns)
            err = -EINVAL;
        if (!err && (fa->xflags & FA_XFLAG_EXTSIZE) && !S_ISREG(i->i_mode)) err = -EINVAL;
        if (!err && (fa->xflags & FA_XFLAG_EXTSZINHERIT) && !S_ISDIR(i->i_mode)) err = -EINVAL;
        if (!err && (fa->xflags & (FA_XFLAG_COWEXTSIZE | FA_XFLAG_DAX)) && !S_ISREG(i->i_mode) &&
            !S_ISDIR(i->i_mode))
            err = -EINVAL;
    }
    if (!err) {
        // A size of zero means no hint, so the flag announcing it is dropped. This follows the
        // type checks, so a flag on the wrong kind of file fails even with a zero size.
        if (!fa->extsize) fa->xflags &= ~(FA_XFLAG_EXTSIZE | FA_XFLAG_EXTSZINHERIT);
        if (!fa->cowextsize) fa->xflags &= ~FA_XFLAG_COWEXTSIZE;
        err = i->i_ops->fileattr_set(d, fa);
        if (!err) fsnotify_change(d, FSN_ATTRIB);
    }
    inode_unlock(i);
    return err;
}

static void put_be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v;
}
static u32 get_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

int copy_fsxattr_to_user(const fileattr_rec* fa, user_ptr<void> u) {
    // The five words fill 20 bytes, and the zeroed remainder keeps stack contents from reaching
    // the user.
    u8 rec[28] = {};
    put_be32(rec, fa->xflags & FA_XFLAGS_VISIBLE);
    put_be32(rec + 4, fa->extsize);
    put_be32(rec + 8, fa->nextents);
    put_be32(rec + 12, fa->projid);
    put_be32(rec + 16, fa->cowextsize);
    return copy_to_user(u, rec, sizeof(rec)) ? -EFAULT : 0;
}

long fileattr_ioctl_get_flags(file* f, user_ptr<void> u) {
    fileattr_rec fa{};
    fa.selector = FA_SELECT_FLAGS;
    int err = vfs_fileattr_get(f->path.dentry, &fa);
    if (err) return err;
    if (!access_ok(u, 4)) return -EFAULT;
    return copy_to_user(u, &fa.flags, 4) ? -EFAULT : 0;
}

long fileattr_ioctl_set_flags(file* f, user_ptr<void> u) {
    u32 flags;
    if (copy_from_user(&flags, u, 4)) return -EFAULT;
    // Write access to the mount is taken after the user copy, so a bad pointer fails with nothing
    // to undo. From here each path must reach mnt_drop_write_file.
    int err = mnt_want_write_file(f);
    if (err) return err;
    fileattr_rec fa{};
    fileattr_fill_flags(&fa, flags);
    err = vfs_fileattr_set(mnt_idmap_of(f->path.mnt), f->path.dentry, &fa);
    mnt_drop_write_file(f);
    return err;
}

long fileattr_ioctl_get_ext(file* f, user_ptr<void> u) {
    fileattr_rec fa{};
    fa.selector = FA_SELECT_XFLAGS;
    int err = vfs_fileattr_get(f->path.dentry, &fa);
    return err ? err : copy_fsxattr_to_user(&fa, u);
}

long fileattr_ioctl_set_ext(file* f, user_ptr<void> u) {
    u8 rec[28];
    if (copy_from_user(rec, u, sizeof(rec))) return -EFAULT;
    u32 xflags = get_be32(rec);
    // The refused bits are exactly the complement of FA_XFLAGS_VISIBLE, so a word produced by the
    // getter is not rejected here.
    if (xflags & 0x7FF00004u) return -EOPNOTSUPP;
    fileattr_rec fa{};
    // Bits 0x800E0002 are dropped silently instead of refused: 0x80000018 is stored as 0x18. A
    // caller can thus read a record, change one field and send it back.
    fileattr_fill_xflags(&fa, xflags & 0x7FF1FFFDu);
    fa.extsize = get_be32(rec + 4);
    fa.nextents = get_be32(rec + 8);
    fa.projid = get_be32(rec + 12);
    fa.cowextsize = get_be32(rec + 16);
    int err = mnt_want_write_file(f);
    if (err) return err;
    err = vfs_fileattr_set(mnt_idmap_of(f->path.mnt), f->path.dentry, &fa);
    mnt_drop_write_file(f);
    return err;
}

// ---- file_getattr and file_setattr ----

// The record of file_getattr/file_setattr (big-endian, 24 bytes in its
// first version).
struct fileattr_user_rec {
    // Eight big-endian bytes: the low 32 bits, the only ones used, start at offset 4. Byte arrays
    // leave no padding, so the record can be copied to and from the user whole.
    u8 xflags[8];
    u8 extsize[4];
    u8 nextents[4];
    u8 projid[4];
    u8 cowextsize[4];
};
static_assert(sizeof(fileattr_user_rec) == 24);

#define AT_NOFOLLOW 0x100u
#define AT_EMPTY 0x1000u

static int fileattr_path(int dfd, user_ptr<const char> name, unsigned at, path* out) {
    // Without a name, a non-negative dfd itself names the object; otherwise the path is looked up.
    if (!!name || dfd < 0) return user_path_at(dfd, name, (at & AT_NOFOLLOW) ? 0 : PW_FOLLOW, out);
    fd_ref r = fdget((unsigned)dfd);
    if (!r.get()) return -EBADF;
    *out = r.get()->path;
    // The path needs its own reference before the descriptor is released, since fd_ref_put may
    // drop the last one on the file. The caller ends with path_put in both cases.
    path_get(out);
    fd_ref_put(r);
    return 0;
}

// The system calls report a missing attribute operation as -EOPNOTSUPP, while the ioctl functions
// return -ENOIOCTLCMD unchanged.
static int fa_errno(int err) { return err == -ENOIOCTLCMD || err == -ENOTTY ? -EOPNOTSUPP : err; }

extern "C" long sys_file_getattr_entry(register_frame* regs) {
    int dfd = (int)regs->gpr[3];
    user_ptr<const char> name = user_ptr_from_addr<const char>(regs->gpr[4]);
    user_ptr<u8> urec = user_ptr_from_addr<u8>(regs->gpr[5]);
    size_t size = (size_t)regs->gpr[6];
    unsigned at = (unsigned)regs->gpr[7];
    if (at & ~(AT_NOFOLLOW | AT_EMPTY)) return -EINVAL;
    if (size > 4096) return -E2BIG;
    if (size < 24) return -EINVAL;
    path p;
    int err = fileattr_path(dfd, name, at, &p);
    if (err) return err;
    fileattr_rec fa{};
    fa.selector = FA_SELECT_FLAGS;
    err = fa_errno(vfs_fileattr_get(p.dentry, &fa));
    path_put(&p);
    if (err) return err;
    fileattr_user_rec rec{};
    put_be32(rec.xflags + 4, fa.xflags & FA_XFLAGS_VISIBLE);
    put_be32(rec.extsize, fa.extsize);
    put_be32(rec.nextents, fa.nextents);
    put_be32(rec.projid, fa.projid);
    put_be32(rec.cowextsize, fa.cowextsize);
    if (size > 24) {
        static const u8 zeros[64] = {};
        // A caller with a longer record gets the fields beyond the first 24 bytes as zeros. For
        // size 100 the loop writes 64 bytes at offset 24 and 12 at offset 88.
        for (size_t off = 24; off < size; off += sizeof(zeros)) {
            size_t n = size - off < sizeof(zeros) ? size - off : sizeof(zeros);
            if (copy_to_user(urec + off, zeros, n)) return -EFAULT;
        }
    }
    return copy_to_user(urec, &rec, sizeof(rec)) ? -EFAULT : 0;
}

extern "C" long sys_file_setattr_entry(register_frame* regs) {
    int dfd = (int)regs->gpr[3];
    user_ptr<const char> name = user_ptr_from_addr<const char>(regs->gpr[4]);
    user_ptr<const u8> urec = user_ptr_from_addr<const u8>(regs->gpr[5]);
    size_t size = (size_t)regs->gpr[6];
    unsigned at = (unsigned)regs->gpr[7];
    if (at & ~(AT_NOFOLLOW | AT_EMPTY)) return -EINVAL;
    if (size > 4096) return -E2BIG;
    if (size < 24) return -EINVAL;
    for (size_t off = 24; off < size; off++) {
        u8 b;
        if (copy_from_user(&b, urec + off, 1)) return -EFAULT;
        // A nonzero byte past the known record asks for something this code cannot honour, so it
        // is refused instead of ignored. Zeros are accepted, which lets longer records work.
        if (b) return -E2BIG;
    }
    fileattr_user_rec rec;
    if (copy_from_user(&rec, urec, sizeof(rec))) return -EFAULT;
    u32 hi = get_be32(rec.xflags), xflags = get_be32(rec.xflags + 4);
    // The upper word has no defined bits here, so anything in it is refused along with the
    // unsupported lower bits.
    if (hi || (xflags & 0x7FF00004u)) return -EINVAL;
    fileattr_rec fa{};
    fileattr_fill_xflags(&fa, xflags & 0x7FF1FFFDu);
    // nextents is not taken from the caller and stays zero in the record.
    fa.extsize = get_be32(rec.extsize);
    fa.projid = get_be32(rec.projid);
    fa.cowextsize = get_be32(rec.cowextsize);
    path p;
    int err = fileattr_path(dfd, name, at, &p);
    if (err) return err;
    err = mnt_want_write(p.mnt);
    if (!err) {
        err = fa_errno(vfs_fileattr_set(mnt_idmap_of(p.mnt), p.dentry, &fa));
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

// ---- the in-memory file systems' attribute operations ----

static const struct {
    u32 flag, attr;
} fa_inode_bits[] = {
    {0x10, INODE_FL_IMMUTABLE}, {0x20, INODE_FL_APPEND}, {0x8, INODE_FL_SYNC}, {0x80, INODE_FL_NOATIME},
    {0x40, INODE_FL_NODUMP},
};

int simple_fileattr_get(dentry* d, void* rec) {
    fileattr_rec* fa = (fileattr_rec*)rec;
    u32 flags = 0;
    for (auto& b : fa_inode_bits)
        if (d->d_inode_ref->i_attr_flags & b.attr) flags |= b.flag;
    // Filling from the plain word also sets the matching extended bits, so one getter serves both
    // interfaces.
    fileattr_fill_flags(fa, flags);
    return 0;
}

int simple_fileattr_set(dentry* d, void* rec) {
    fileattr_rec* fa = (fileattr_rec*)rec;
    u32 supported = 0;
    for (auto& b : fa_inode_bits) supported |= b.flag;
    // supported comes to 0xF8, so this refuses the remaining common flags, 0x22100000. Flags
    // outside the common mask are ignored without an error.
    if (fa->flags & ~supported & FA_COMMON_FLAGS) return -EOPNOTSUPP;
    inode* i = d->d_inode_ref;
    // The plain word is the complete wanted state, so an absent flag is cleared. Extended callers
    // work too, because fileattr_fill_xflags has already translated their bits.
    for (auto& b : fa_inode_bits) {
        if (fa->flags & b.flag)
            i->i_attr_flags |= b.attr;
        else
            i->i_attr_flags &= ~b.attr;
    }
    inode_set_ctime_current(i);
    return 0;
}
