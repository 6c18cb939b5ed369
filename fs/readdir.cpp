// Directory reading: the file's iterate slot under the directory lock,
// and the three calls that fill user records from it.
#include <orvex/fs_calls.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

int iterate_dir(file* f, dir_iter_context* ctx) {
    inode* i = f->inode;
    if (!f->ops->iterate) return -ENOTDIR;
    int err = down_read_killable(&i->i_rwsem);
    if (err) return err;
    err = -ENOENT;
    if (!(i->i_attr_flags & INODE_FL_DEAD)) {
        ctx->pos = f->pos;
        err = f->ops->iterate(f, ctx);
        f->pos = ctx->pos;
        file_notify(f, FSN_ACCESS | FSN_ISDIR);
        if (!(f->open_flags & O_NOATIME)) touch_atime(&f->path);
    }
    up_read(&i->i_rwsem);
    return err;
}

// For file systems whose iterator needs the directory lock exclusively:
// entered and left with it shared.
int wrap_directory_iterator(file* f, dir_iter_context* ctx, int (*iter)(file*, dir_iter_context*)) {
    inode* i = f->inode;
    up_read(&i->i_rwsem);
    int err = down_write_killable(&i->i_rwsem);
    if (err) {
        down_read(&i->i_rwsem);
        return err;
    }
    err = (i->i_attr_flags & INODE_FL_DEAD) ? -ENOENT : iter(f, ctx);
    downgrade_write(&i->i_rwsem);
    return err;
}

static int dirent_name_check(const char* name, int len) {
    if (len == 0 || len >= 4096 || memchr(name, '/', len)) return -EIO;
    return 0;
}

static void put_be(char* p, u64 v, int n) {
    for (int k = n - 1; k >= 0; k--, v >>= 8) p[k] = (char)v;
}

struct getdents_ctx {
    dir_iter_context ctx;
    user_ptr<char> cur;
    user_ptr<char> prev;
    int prev_len;
    int error;
    bool wide;
};

// One record of getdents64 (8-byte inode number and offset) or getdents
// (4-byte ones, the type in the last byte); the offset of each record is
// written when the next one is, the last one's at the end of the call.
static bool dirent_fill(dir_iter_context* c, const char* name, int len, s64 pos, u64 ino, unsigned type) {
    getdents_ctx* g = container_of(c, getdents_ctx, ctx);
    int err = dirent_name_check(name, len);
    if (err) {
        g->error = err;
        return false;
    }
    if (!g->wide && (u32)ino != ino) {
        g->error = -EOVERFLOW;
        return false;
    }
    int reclen = g->wide ? ((19 + len + 1 + 7) & ~7) : ((10 + len + 2 + 3) & ~3);
    g->error = -EINVAL;  // only seen when nothing fits
    if (reclen > c->space) return false;
    if (!!g->prev && !(type & FILLDIR_NOINTR) && signal_pending(current)) return false;
    // The header and trailer are built here; the name goes out from where
    // it lies, so the record needs no name-sized buffer on the stack.
    int head = g->wide ? 19 : 10;
    char hdr[19] = {}, tail[12] = {};
    int tail_len = reclen - head - len;
    if (g->wide) {
        put_be(hdr, ino, 8);
        put_be(hdr + 16, (u64)reclen, 2);
        hdr[18] = (char)(type & 0xf);
    } else {
        put_be(hdr, ino, 4);
        put_be(hdr + 8, (u64)reclen, 2);
        tail[tail_len - 1] = (char)(type & 0xf);
    }
    if (!!g->prev) {
        char off[8];
        put_be(off, (u64)pos, g->wide ? 8 : 4);
        if (copy_to_user(g->prev + (g->wide ? 8 : 4), off, g->wide ? 8 : 4)) goto fault;
    }
    if (copy_to_user(g->cur, hdr, head) || copy_to_user(g->cur + head, name, len) ||
        copy_to_user(g->cur + head + len, tail, tail_len))
        goto fault;
    g->prev = g->cur;
    g->prev_len = reclen;
    g->cur += reclen;
    c->space -= reclen;
    return true;
fault:
    g->error = -EFAULT;
    return false;
}

static bool dirent_fill_64(dir_iter_context* c, const char* name, int len, s64 pos, u64 ino, unsigned type) {
    return dirent_fill(c, name, len, pos, ino, type);
}
static bool dirent_fill_32(dir_iter_context* c, const char* name, int len, s64 pos, u64 ino, unsigned type) {
    return dirent_fill(c, name, len, pos, ino, type);
}

static long getdents_common(unsigned fd, user_ptr<void> dirent, unsigned count, bool wide) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    getdents_ctx g{};
    g.ctx.actor = wide ? dirent_fill_64 : dirent_fill_32;
    // The space is an int: a larger buffer holds as much, and the result
    // is what was stored in it.
    unsigned space = min(count, 0x7fffffffu);
    g.ctx.space = (int)space;
    g.ctx.type_flags_ok = FILLDIR_NOINTR;
    g.cur = user_ptr_cast<char>(dirent);
    g.wide = wide;
    long err = iterate_dir(f, &g.ctx);
    if (err >= 0) err = g.error;
    if (!!g.prev) {
        char off[8];
        put_be(off, (u64)g.ctx.pos, wide ? 8 : 4);
        user_ptr<char> at = g.prev + (wide ? 8 : 4);
        if (!user_range_ok(at, wide ? 8 : 4) || copy_to_user(at, off, wide ? 8 : 4))
            err = -EFAULT;
        else
            err = (long)(space - (unsigned)g.ctx.space);
    }
    fd_ref_put(r);
    return err;
}

extern "C" long sys_getdents64(unsigned fd, user_ptr<void> dirent, unsigned count) { return getdents_common(fd, dirent, count, true); }
extern "C" long sys_getdents(unsigned fd, user_ptr<void> dirent, unsigned count) { return getdents_common(fd, dirent, count, false); }

// The oldest call: one entry per call.
struct readdir_one_ctx {
    dir_iter_context ctx;
    user_ptr<char> rec;
    int result;
};

static bool readdir_fill_one(dir_iter_context* c, const char* name, int len, s64 pos, u64 ino, unsigned) {
    readdir_one_ctx* r = container_of(c, readdir_one_ctx, ctx);
    if (r->result) return false;
    int err = dirent_name_check(name, len);
    if (!err && (u32)ino != ino) err = -EOVERFLOW;
    if (err) {
        r->result = err;
        return false;
    }
    r->result = 1;
    char hdr[10];
    put_be(hdr, ino, 4);
    put_be(hdr + 4, (u64)pos, 4);
    put_be(hdr + 8, (u64)len, 2);
    const char nul = 0;
    if (copy_to_user(r->rec, hdr, 10) || copy_to_user(r->rec + 10, name, len) || copy_to_user(r->rec + 10 + len, &nul, 1))
        r->result = -EFAULT;
    return r->result == 1;
}

extern "C" long sys_old_readdir(unsigned fd, user_ptr<void> dirent, unsigned) {
    fd_ref f = fd_get_with_pos_lock(fd);
    file* fp = f.get();
    if (!fp) return -EBADF;
    readdir_one_ctx r{};
    r.ctx.actor = readdir_fill_one;
    r.ctx.space = 1;
    r.rec = user_ptr_cast<char>(dirent);
    long err = iterate_dir(fp, &r.ctx);
    if (r.result) err = r.result;
    fd_ref_put(f);
    return err;
}
