// Directory reading: the file's iterate slot under the directory lock,
// and the getdents calls that fill user records from it.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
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
        if (!(f->mode & FM_NOTIFY_NONE)) {
            fsnotify_access(f);
            touch_atime(&f->path);
        }
    }
    up_read(&i->i_rwsem);
    return err;
}

static int dirent_name_check(const char* name, int len) {
    if (len == 0 || memchr(name, '/', len)) return -EIO;
    return 0;
}

struct getdents_ctx {
    dir_iter_context ctx;
    char* cur;
    char* prev;
    int count;
    int error;
    bool wide;
};

// 64-bit records: ino, offset, record length, type, name with its NUL,
// padded to 8; 32-bit ones put the type in the last byte.
static bool dirent_fill_64(dir_iter_context* c, const char* name, int len, s64 pos, u64 ino, unsigned type) {
    getdents_ctx* g = container_of(c, getdents_ctx, ctx);
    int reclen = g->wide ? ((19 + len + 1 + 7) & ~7) : ((10 + len + 2 + 3) & ~3);
    if (dirent_name_check(name, len)) {
        g->error = -EIO;
        return false;
    }
    if (reclen > g->count) {
        g->error = -EINVAL;
        return false;
    }
    if (g->prev) {
        // The previous record's offset is this entry's position.
        if (g->wide) {
            if (copy_to_user(g->prev + 8, &pos, 8)) goto fault;
        } else {
            u32 p32 = (u32)pos;
            if (copy_to_user(g->prev + 4, &p32, 4)) goto fault;
        }
    }
    {
        char rec[300];
        memset(rec, 0, reclen);
        s64 next = c->pos + 1;
        u16 rl = (u16)reclen;
        if (g->wide) {
            memcpy(rec, &ino, 8);
            memcpy(rec + 8, &next, 8);
            memcpy(rec + 16, &rl, 2);
            rec[18] = (char)type;
            memcpy(rec + 19, name, len);
        } else {
            u32 i32 = (u32)ino, o32 = (u32)next;
            if (i32 != ino) {
                g->error = -EOVERFLOW;
                return false;
            }
            memcpy(rec, &i32, 4);
            memcpy(rec + 4, &o32, 4);
            memcpy(rec + 8, &rl, 2);
            memcpy(rec + 10, name, len);
            rec[reclen - 1] = (char)type;
        }
        if (copy_to_user(g->cur, rec, reclen)) goto fault;
    }
    g->prev = g->cur;
    g->cur += reclen;
    g->count -= reclen;
    return true;
fault:
    g->error = -EFAULT;
    return false;
}

static long getdents_common(unsigned fd, void* dirent, unsigned count, bool wide) {
    fd_ref r = fd_get_with_pos_lock(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    if (!user_range_ok(dirent, count)) {
        fd_ref_put(r);
        return -EFAULT;
    }
    getdents_ctx g{};
    g.ctx.actor = dirent_fill_64;
    g.cur = (char*)dirent;
    g.count = (int)min(count, 0x7fffffffu);
    g.wide = wide;
    long err = iterate_dir(f, &g.ctx);
    if (!g.prev && !err) err = g.error;
    if (g.prev) {
        s64 pos = f->pos;
        if (wide)
            err = copy_to_user(g.prev + 8, &pos, 8) ? -EFAULT : (long)(count - g.count);
        else {
            u32 p32 = (u32)pos;
            err = copy_to_user(g.prev + 4, &p32, 4) ? -EFAULT : (long)(count - g.count);
        }
    }
    fd_ref_put(r);
    return err;
}

extern "C" long sys_getdents64(unsigned fd, void* dirent, unsigned count) { return getdents_common(fd, dirent, count, true); }
extern "C" long sys_getdents(unsigned fd, void* dirent, unsigned count) { return getdents_common(fd, dirent, count, false); }
