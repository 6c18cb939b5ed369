// The seeded stream of the ext4 suites: creates, writes, truncations,
// renames, links, unlinks, directories, symbolic links, fallocate and
// attributes against a model of the volume; the model read back through
// the mount, and as text for the host's judge (tests/user/ext4_image.py
// judges "F", "D", "L", "X" and "S" lines).
#pragma once

#include <errno.h>

#include <sys/ioctl.h>
#include <sys/statfs.h>

#include "ext4_common.h"
#include "syscalls.h"

namespace ext4m {

using namespace ext4t;

constexpr long kModelOffset = 1 << 20;
constexpr int kMaxNames = 96;
constexpr int kMaxInodes = 96;
constexpr long kMaxSize = 40000;

constexpr int kMaxAttrs = 4;

struct mattr {
    char name[16];
    char value[320];
    bool used;
};

struct minode {
    unsigned char* data;
    long size;
    int nlink;
    bool used;
    mattr attrs[kMaxAttrs];
};

struct mname {
    char path[96];
    int type;  // 1 file, 2 directory, 3 symbolic link
    int ino;   // files: the model inode
    char target[220];
    bool used;
};

struct model {
    const char* mnt;
    bool block_mapped;  // fallocate can only punch holes
    long shift_unit;    // collapse and insert move multiples of it (the cluster)
    // The wider stream (ext4_seq): synced, appended and mapped writes,
    // extent moves, flags and the queries of the mapping; names start
    // with prefix, so that several processes share a folder.
    bool wide;
    bool can_move;      // extent files take moves (not bigalloc, not block maps)
    // FAT: no links, symbolic links or attributes; fallocate preallocates
    // only (with or without keep-size).
    bool fat;
    long block;
    const char* prefix;
    minode inodes[kMaxInodes];
    mname names[kMaxNames];
    unsigned seed;
    int ops, failures;
};

unsigned next(model* m) {
    m->seed = m->seed * 1103515245u + 12345u;
    return (m->seed >> 8) & 0xFFFFFF;
}

int free_name(model* m) {
    for (int k = 0; k < kMaxNames; k++)
        if (!m->names[k].used) return k;
    return -1;
}

int free_inode(model* m) {
    for (int k = 0; k < kMaxInodes; k++)
        if (!m->inodes[k].used) return k;
    return -1;
}

// A used name of the given type (0 any), or -1.
int pick(model* m, int type) {
    int seen = 0, chosen = -1;
    for (int k = 0; k < kMaxNames; k++) {
        if (!m->names[k].used || (type && m->names[k].type != type)) continue;
        if (next(m) % ++seen == 0) chosen = k;
    }
    return chosen;
}

void full_path(model* m, const char* rel, char* out) { snprintf(out, 200, "%s%s", m->mnt, rel); }

// A file of the model at random: its inode, and its full path in p.
minode* pick_file(model* m, char* p) {
    int n = pick(m, 1);
    if (n < 0) return nullptr;
    full_path(m, m->names[n].path, p);
    return &m->inodes[m->names[n].ino];
}

// The model's bytes after a write of len at off.
void model_write(minode* in, long off, const unsigned char* buf, long len) {
    memcpy(in->data + off, buf, len);
    if (off + len > in->size) in->size = off + len;
}

// A new name under a random directory (the root is "").
bool new_path(model* m, char* out) {
    int d = pick(m, 2);
    const char* dir = (d < 0 || next(m) % 3 == 0) ? "" : m->names[d].path;
    if (strlen(dir) > 60) dir = "";
    for (int tries = 0; tries < 8; tries++) {
        snprintf(out, 96, "%s/%s%u", dir, m->prefix ? m->prefix : "n", next(m) % 1000);
        bool taken = false;
        for (int k = 0; k < kMaxNames; k++)
            if (m->names[k].used && !strcmp(m->names[k].path, out)) taken = true;
        if (!taken) return true;
    }
    return false;
}

void fill(model* m, unsigned char* p, long n) {
    unsigned v = next(m);
    for (long k = 0; k < n; k++) {
        v = v * 1664525u + 1013904223u;
        p[k] = (unsigned char)(v >> 24);
    }
}

void fail(model* m, const char* what, const char* path, long v) {
    m->failures++;
    if (m->failures <= 10) printf("# ext4_write: op %d: %s %s (%ld, errno %d)\n", m->ops, what, path, v, errno);
}

bool is_prefix_dir(const char* dir, const char* path) {
    size_t n = strlen(dir);
    return !strncmp(dir, path, n) && path[n] == '/';
}

void op_create(model* m) {
    int n = free_name(m), i = free_inode(m);
    char rel[96], p[200];
    if (n < 0 || i < 0 || !new_path(m, rel)) return;
    full_path(m, rel, p);
    int fd = open(p, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return fail(m, "create", p, fd);
    minode* in = &m->inodes[i];
    in->size = next(m) % 20000;
    in->data = (unsigned char*)malloc(kMaxSize);
    memset(in->data, 0, kMaxSize);
    fill(m, in->data, in->size);
    for (long done = 0; done < in->size;) {
        long chunk = 1 + next(m) % 5000;
        if (chunk > in->size - done) chunk = in->size - done;
        long w = write(fd, in->data + done, chunk);
        if (w != chunk) {
            close(fd);
            return fail(m, "write", p, w);
        }
        done += chunk;
    }
    close(fd);
    in->nlink = 1;
    in->used = true;
    memset(in->attrs, 0, sizeof in->attrs);
    mname* nm = &m->names[n];
    strcpy(nm->path, rel);
    nm->type = 1;
    nm->ino = i;
    nm->used = true;
}

void op_pwrite(model* m) {
    int n = pick(m, 1);
    if (n < 0) return;
    minode* in = &m->inodes[m->names[n].ino];
    char p[200];
    full_path(m, m->names[n].path, p);
    long off = next(m) % (in->size + 3000), len = 1 + next(m) % 6000;
    // Every fourth length writes directly, in whole 512-byte sectors: into
    // holes, past the end and over written or preallocated data.
    bool direct = len % 4 == 0;
    if (direct) {
        off &= ~511L;
        len = (len + 511) & ~511L;
    }
    if (off + len > kMaxSize) return;
    static unsigned char buf[8192] __attribute__((aligned(4096)));
    fill(m, buf, len);
    int fd = open(p, O_WRONLY | (direct ? O_DIRECT : 0));
    if (fd < 0) return fail(m, "open", p, fd);
    long w = pwrite(fd, buf, len, off);
    close(fd);
    if (w != len) return fail(m, direct ? "direct pwrite" : "pwrite", p, w);
    model_write(in, off, buf, len);
}

void op_truncate(model* m) {
    int n = pick(m, 1);
    if (n < 0) return;
    minode* in = &m->inodes[m->names[n].ino];
    char p[200];
    full_path(m, m->names[n].path, p);
    long size = next(m) % (in->size + 5000);
    if (size > kMaxSize) return;
    int r = truncate(p, size);
    if (r) return fail(m, "truncate", p, r);
    if (size < in->size) memset(in->data + size, 0, kMaxSize - size);
    in->size = size;
}

void drop_link(model* m, int n) {
    mname* nm = &m->names[n];
    if (nm->type == 1) {
        minode* in = &m->inodes[nm->ino];
        if (--in->nlink == 0) {
            free(in->data);
            in->used = false;
        }
    }
    nm->used = false;
}

void op_unlink(model* m) {
    int n = pick(m, next(m) % 4 == 0 ? 3 : 1);
    if (n < 0) return;
    char p[200];
    full_path(m, m->names[n].path, p);
    int r = unlink(p);
    if (r) return fail(m, "unlink", p, r);
    drop_link(m, n);
}

void op_link(model* m) {
    if (m->fat) return;
    int n = pick(m, 1), k = free_name(m);
    char rel[96], p[200], q[200];
    if (n < 0 || k < 0 || !new_path(m, rel)) return;
    full_path(m, m->names[n].path, p);
    full_path(m, rel, q);
    int r = link(p, q);
    if (r) return fail(m, "link", q, r);
    m->names[k] = m->names[n];
    strcpy(m->names[k].path, rel);
    m->inodes[m->names[n].ino].nlink++;
}

void op_mkdir(model* m) {
    int k = free_name(m);
    char rel[96], p[200];
    if (k < 0 || !new_path(m, rel)) return;
    full_path(m, rel, p);
    int r = mkdir(p, 0755);
    if (r) return fail(m, "mkdir", p, r);
    mname* nm = &m->names[k];
    strcpy(nm->path, rel);
    nm->type = 2;
    nm->used = true;
}

void op_rmdir(model* m) {
    int d = pick(m, 2);
    if (d < 0) return;
    for (int k = 0; k < kMaxNames; k++)
        if (m->names[k].used && is_prefix_dir(m->names[d].path, m->names[k].path)) return;
    char p[200];
    full_path(m, m->names[d].path, p);
    int r = rmdir(p);
    if (r) return fail(m, "rmdir", p, r);
    m->names[d].used = false;
}

void op_symlink(model* m) {
    if (m->fat) return;
    int k = free_name(m);
    char rel[96], p[200];
    if (k < 0 || !new_path(m, rel)) return;
    full_path(m, rel, p);
    mname* nm = &m->names[k];
    int len = 4 + (int)(next(m) % (next(m) % 2 ? 50 : 200));
    for (int c = 0; c < len; c++) nm->target[c] = (char)('a' + next(m) % 26);
    nm->target[len] = 0;
    int r = symlink(nm->target, p);
    if (r) return fail(m, "symlink", p, r);
    strcpy(nm->path, rel);
    nm->type = 3;
    nm->used = true;
}

// Renames a file or link to a new name, or over another file's name.
void op_rename(model* m) {
    int n = pick(m, next(m) % 3 == 0 ? 3 : 1);
    if (n < 0) return;
    char p[200], q[200];
    full_path(m, m->names[n].path, p);
    int over = next(m) % 2 ? pick(m, 1) : -1;
    if (over == n) return;
    char rel[96];
    if (over >= 0) {
        strcpy(rel, m->names[over].path);
    } else if (!new_path(m, rel)) {
        return;
    }
    full_path(m, rel, q);
    int r = rename(p, q);
    if (r) return fail(m, "rename", q, r);
    if (over >= 0) {
        if (m->names[over].type == 1 && m->names[n].type == 1 && m->names[over].ino == m->names[n].ino) {
            // Two names of one inode: nothing changes.
            return;
        }
        drop_link(m, over);
    }
    strcpy(m->names[n].path, rel);
}

long lmin(long a, long b) { return a < b ? a : b; }

long fallocate64(int fd, int mode, long long off, long long len) {
    return __sys_fallocate(fd, mode, (long)(off >> 32), (long)off, (long)(len >> 32), (long)len);
}

// Preallocation (with and without keep size), hole punching, zero range,
// collapse and insert; the last two on multiples of the shift unit (4096
// bytes, whole blocks on both volumes, or a bigalloc volume's cluster).
void op_fallocate(model* m) {
    int n = pick(m, 1);
    if (n < 0) return;
    minode* in = &m->inodes[m->names[n].ino];
    char p[200];
    full_path(m, m->names[n].path, p);
    int fd = open(p, O_RDWR);
    if (fd < 0) return fail(m, "open", p, fd);
    unsigned kind = m->block_mapped ? 2 : m->fat ? next(m) % 2 : next(m) % 6;
    long off = next(m) % (in->size + 4000), len = 1 + next(m) % 9000;
    long r = 0;
    if (kind == 0 || kind == 1) {
        int keep = kind == 0;
        if (off + len > kMaxSize) goto out;
        r = fallocate64(fd, keep ? 1 : 0, off, len);
        if (!r && !keep && off + len > in->size) in->size = off + len;
    } else if (kind == 2) {
        r = fallocate64(fd, 0x3, off, len);
        if (!r && off < in->size) memset(in->data + off, 0, (size_t)(lmin(off + len, in->size) - off));
    } else if (kind == 3) {
        int keep = next(m) % 2;
        if (off + len > kMaxSize) goto out;
        r = fallocate64(fd, 0x10 | keep, off, len);
        if (!r) {
            long end = keep ? lmin(off + len, in->size) : off + len;
            if (off < end) memset(in->data + off, 0, (size_t)(end - off));
            if (!keep && off + len > in->size) in->size = off + len;
        }
    } else if (kind == 4) {
        off &= ~(m->shift_unit - 1);
        len = m->shift_unit * (1 + next(m) % 2);
        if (off + len >= in->size) goto out;
        r = fallocate64(fd, 0x8, off, len);
        if (!r) {
            memmove(in->data + off, in->data + off + len, (size_t)(in->size - off - len));
            in->size -= len;
            memset(in->data + in->size, 0, (size_t)(kMaxSize - in->size));
        }
    } else {
        off &= ~(m->shift_unit - 1);
        len = m->shift_unit * (1 + next(m) % 2);
        if (off >= in->size || in->size + len > kMaxSize) goto out;
        r = fallocate64(fd, 0x20, off, len);
        if (!r) {
            memmove(in->data + off + len, in->data + off, (size_t)(in->size - off));
            memset(in->data + off, 0, (size_t)len);
            in->size += len;
        }
    }
    if (r) fail(m, "fallocate", p, r * 100 + kind);
out:
    close(fd);
}

// Sets, replaces or removes a "user." attribute of a file; values up to
// 300 bytes, so that some go to the attribute block.
void op_xattr(model* m) {
    if (m->fat) return;
    int n = pick(m, 1);
    if (n < 0) return;
    minode* in = &m->inodes[m->names[n].ino];
    char p[200], full[32];
    full_path(m, m->names[n].path, p);
    mattr* a = &in->attrs[next(m) % kMaxAttrs];
    if (a->used && next(m) % 3 == 0) {
        snprintf(full, sizeof full, "user.%s", a->name);
        long r = __sys_removexattr(p, full);
        if (r) return fail(m, "removexattr", p, r);
        a->used = false;
        return;
    }
    if (!a->used) snprintf(a->name, sizeof a->name, "k%u", next(m) % 100);
    for (int k = 0; k < kMaxAttrs; k++)
        if (&in->attrs[k] != a && in->attrs[k].used && !strcmp(in->attrs[k].name, a->name)) return;
    int len = 1 + (int)(next(m) % (next(m) % 4 ? 40 : 300));
    for (int c = 0; c < len; c++) a->value[c] = (char)('a' + next(m) % 26);
    a->value[len] = 0;
    snprintf(full, sizeof full, "user.%s", a->name);
    long r = __sys_setxattr(p, full, a->value, len, 0);
    if (r) {
        a->used = false;
        return fail(m, "setxattr", p, r);
    }
    a->used = true;
}

void wide_op(model* m);

void run_stream(model* m, int count) {
    for (int end = m->ops + count; m->ops < end; m->ops++) {
        if (m->wide && next(m) % 3 == 0) {
            wide_op(m);
            continue;
        }
        unsigned r = next(m) % 24;
        if (r >= 22) op_xattr(m);
        else if (r >= 20) op_fallocate(m);
        else if (r < 5) op_create(m);
        else if (r < 8) op_pwrite(m);
        else if (r < 10) op_truncate(m);
        else if (r < 12) op_unlink(m);
        else if (r < 13) op_link(m);
        else if (r < 15) op_mkdir(m);
        else if (r < 16) op_rmdir(m);
        else if (r < 18) op_symlink(m);
        else op_rename(m);
    }
}

// ---- the wider stream ----

constexpr unsigned long kFsIocGetFlags = 0x40046601, kFsIocSetFlags = 0x80046602, kFsIocGetVersion = 0x40047601,
                        kFsIocFiemap = 0xC020660B, kExt4IocMoveExt = 0xC028660F, kExt4IocPrecache = 0x20006612;

struct move_request {
    unsigned reserved, donor_fd;
    unsigned long long orig_start, donor_start, len, moved_len;
};

// A write at the end (O_APPEND) or anywhere, synced or not.
void op_write_synced(model* m) {
    char p[200];
    minode* in = pick_file(m, p);
    if (!in) return;
    bool append = next(m) % 2;
    long off = append ? in->size : next(m) % (in->size + 2000), len = 1 + next(m) % 7000;
    if (off + len > kMaxSize) return;
    static unsigned char buf[8192];
    fill(m, buf, len);
    int fd = open(p, O_WRONLY | (append ? O_APPEND : 0));
    if (fd < 0) return fail(m, "open", p, fd);
    long w = append ? write(fd, buf, len) : pwrite(fd, buf, len, off);
    int how = (int)(next(m) % 3);
    long s = how == 0 ? __sys_fsync(fd) : how == 1 ? __sys_fdatasync(fd) : 0;
    close(fd);
    if (w != len || s) return fail(m, append ? "append" : "synced write", p, w != len ? w : s);
    model_write(in, off, buf, len);
}

// Bytes stored through a shared mapping of the file, synced or left to
// the write-back.
void op_mapped_write(model* m) {
    char p[200];
    minode* in = pick_file(m, p);
    if (!in || in->size < 2) return;
    long off = next(m) % in->size, len = 1 + next(m) % lmin(in->size - off, 5000);
    int fd = open(p, O_RDWR);
    if (fd < 0) return fail(m, "open", p, fd);
    long map_len = (in->size + 4095) & ~4095L;
    long a = __sys_mmap(nullptr, map_len, 3 /* read, write */, 1 /* shared */, fd, 0);
    close(fd);
    if ((unsigned long)a >= (unsigned long)-4095) return fail(m, "mmap", p, a);
    static unsigned char buf[5000];
    fill(m, buf, len);
    memcpy((unsigned char*)a + off, buf, len);
    long r = next(m) % 2 ? __sys_msync(a, map_len, 4 /* sync */) : 0;
    __sys_munmap(a, map_len);
    if (r) return fail(m, "msync", p, r);
    memcpy(in->data + off, buf, len);
}

// The whole file moved onto a donor that is preallocated, written or
// sparse; the file's bytes stay. Volumes whose files have no extents,
// and inline files, refuse. A folio whose buffers an earlier piece of the
// move left dirty stops it part-way with -EBUSY when a commit cannot clean
// them: without a journal, and with one when the blocks moved in were
// unwritten (the commit's write-out does not map them).
void op_move(model* m) {
    char p[200], d[200];
    minode* in = pick_file(m, p);
    if (!in) return;
    snprintf(d, sizeof d, "%s/.donor-%s", m->mnt, m->prefix ? m->prefix : "n");
    long blocks = (in->size + m->block - 1) / m->block;
    int kind = (int)(next(m) % 3);
    if (kind == 0 && m->block_mapped) kind = 1;  // block maps take no preallocation
    int fd = open(p, O_RDWR), donor = open(d, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || donor < 0) {
        if (fd >= 0) close(fd);
        if (donor >= 0) close(donor);
        return fail(m, "open", p, -1);
    }
    long size = blocks * m->block, r = 0;
    static unsigned char buf[kMaxSize + 4096];
    if (kind == 0) {
        r = fallocate64(donor, 0, 0, size ? size : 1);
    } else if (kind == 1) {
        fill(m, buf, size ? size : 1);
        r = write(donor, buf, size ? size : 1) == (size ? size : 1) ? 0 : -1;
        if (!r && next(m) % 2) {
            // Both closed and opened again before the move.
            close(donor);
            close(fd);
            fd = open(p, O_RDWR);
            donor = open(d, O_RDWR);
        }
    } else {
        r = ftruncate(donor, size ? size : 1);
    }
    if (r || fd < 0 || donor < 0) {
        fail(m, "donor", d, r);
    } else {
        unsigned flags = 0;
        bool inline_file = ioctl(fd, kFsIocGetFlags, &flags) == 0 && (flags & 0x10000000u);
        move_request mr = {0, (unsigned)donor, 0, 0, (unsigned long long)blocks, 0};
        r = ioctl(fd, kExt4IocMoveExt, &mr);
        bool refused = r && errno == EOPNOTSUPP && (!m->can_move || inline_file);
        bool empty = r && errno == EINVAL && in->size == 0;
        bool busy = r && errno == EBUSY && mr.moved_len > 0;
        if (r && !refused && !empty && !busy) fail(m, "move", p, (long)mr.moved_len * 1000 + errno);
        else if (!r && (mr.moved_len > (unsigned long long)blocks || (kind == 2 && mr.moved_len)))
            fail(m, "moved", p, (long)mr.moved_len);
    }
    bool donor_first = next(m) % 2;
    if (donor_first) close(donor);
    close(fd);
    if (!donor_first) close(donor);
    unlink(d);
}

// Flags a user may set, and the queries of the mapping and the version.
void op_query(model* m) {
    char p[200];
    minode* in = pick_file(m, p);
    if (!in) return;
    int fd = open(p, O_RDONLY);
    if (fd < 0) return fail(m, "open", p, fd);
    unsigned flags = 0, version = 0;
    static fiemap_request<32> fm;
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    fm.fm_extent_count = 32;
    fm.fm_flags = next(m) % 2;  // sync first
    static fsmap_head fs;
    memset(&fs, 0, sizeof fs);
    fs.count = 8;
    fs.keys[1].device = ~0u;
    fs.keys[1].flags = ~0u;
    fs.keys[1].physical = fs.keys[1].owner = fs.keys[1].offset = ~0ull;
    switch (next(m) % 5) {
        case 0:
            if (ioctl(fd, kFsIocGetFlags, &flags)) {
                fail(m, "getflags", p, errno);
                break;
            }
            flags ^= next(m) % 2 ? 0x40 : 0x80;  // nodump, noatime
            if (ioctl(fd, kFsIocSetFlags, &flags)) fail(m, "setflags", p, errno);
            break;
        case 1:
            if (ioctl(fd, kFsIocFiemap, &fm)) {
                fail(m, "fiemap", p, errno);
                break;
            }
            for (unsigned k = 0; k < fm.fm_mapped_extents; k++)
                if (fm.fm_extents[k].fe_logical >= (unsigned long long)in->size + 65536)
                    fail(m, "fiemap extent past the end", p, (long)fm.fm_extents[k].fe_logical);
            break;
        case 2:
            if (ioctl(fd, GETFSMAP, &fs)) fail(m, "getfsmap", p, errno);
            break;
        case 3:
            if (ioctl(fd, kFsIocGetVersion, &version)) fail(m, "getversion", p, errno);
            break;
        default:
            if (ioctl(fd, kExt4IocPrecache, 0) && errno != EOPNOTSUPP) fail(m, "precache", p, errno);
    }
    close(fd);
}

void wide_op(model* m) {
    switch (next(m) % 4) {
        case 0: op_write_synced(m); break;
        case 1: op_mapped_write(m); break;
        case 2: op_move(m); break;
        default: op_query(m);
    }
}

// Files are read through the page cache, or directly (whole sectors into
// an aligned buffer; the read stops at the size).
int verify(model* m, bool direct = false) {
    int bad = 0;
    static unsigned char buf[(kMaxSize + 4095) / 4096 * 4096 + 4096] __attribute__((aligned(4096)));
    for (int k = 0; k < kMaxNames; k++) {
        mname* nm = &m->names[k];
        if (!nm->used) continue;
        char p[200];
        full_path(m, nm->path, p);
        struct stat st;
        if (lstat(p, &st)) {
            bad++;
            printf("# ext4_write: %s is missing\n", p);
            continue;
        }
        if (nm->type == 1) {
            minode* in = &m->inodes[nm->ino];
            int fd = open(p, O_RDONLY | (direct ? O_DIRECT : 0));
            long got = fd < 0 ? -1 : read(fd, buf, sizeof buf);
            if (fd >= 0) close(fd);
            if (!S_ISREG(st.st_mode) || st.st_size != in->size || got != in->size || (int)st.st_nlink != in->nlink ||
                memcmp(buf, in->data, in->size)) {
                bad++;
                long at = 0, last = -1;
                while (at < in->size && buf[at] == in->data[at]) at++;
                for (long q = at; q < in->size; q++)
                    if (buf[q] != in->data[q]) last = q;
                printf("# ext4_write: %s: size %lld/%ld read %ld links %d/%d, differs in [%ld, %ld]\n", p,
                       (long long)st.st_size, in->size, got, (int)st.st_nlink, in->nlink, at, last);
            }
            for (int a = 0; a < kMaxAttrs; a++) {
                char full[32], val[400];
                if (!in->attrs[a].used) continue;
                snprintf(full, sizeof full, "user.%s", in->attrs[a].name);
                long n = __sys_getxattr(p, full, val, sizeof val);
                if (n != (long)strlen(in->attrs[a].value) || memcmp(val, in->attrs[a].value, n)) {
                    bad++;
                    printf("# ext4_write: %s: attribute %s reads %ld bytes\n", p, full, n);
                }
            }
        } else if (nm->type == 2) {
            bad += !S_ISDIR(st.st_mode);
        } else {
            long n = readlink(p, (char*)buf, sizeof buf);
            if (n != (long)strlen(nm->target) || memcmp(buf, nm->target, n)) {
                bad++;
                printf("# ext4_write: link %s reads %ld bytes\n", p, n);
            }
        }
    }
    return bad;
}

// The model as text: "F vol path size crc links", "D vol path",
// "L vol path target".
int describe(model* m, int vol, char* out, int cap) {
    int len = 0;
    for (int k = 0; k < kMaxNames && len < cap - 400; k++) {
        mname* nm = &m->names[k];
        if (!nm->used) continue;
        if (nm->type == 1) {
            minode* in = &m->inodes[nm->ino];
            len += snprintf(out + len, cap - len, "F %d %s %ld %08x %d\n", vol, nm->path, in->size,
                            crc32(0, in->data, in->size), in->nlink);
            for (int a = 0; a < kMaxAttrs && len < cap - 400; a++)
                if (in->attrs[a].used)
                    len += snprintf(out + len, cap - len, "X %d %s user.%s %s\n", vol, nm->path, in->attrs[a].name,
                                    in->attrs[a].value);
        } else if (nm->type == 2) {
            len += snprintf(out + len, cap - len, "D %d %s\n", vol, nm->path);
        } else {
            len += snprintf(out + len, cap - len, "L %d %s %s\n", vol, nm->path, nm->target);
        }
    }
    return len;
}

char g_text[64 << 10];
int g_len;

// Each case runs in a process of its own: its lines join the text the
// earlier cases left at kModelOffset of p1.
bool save_text() {
    static char old[64 << 10];
    int fd = open(kManifestDev, O_RDWR);
    if (fd < 0) return false;
    long n = pread(fd, old, sizeof old - 1, kModelOffset);
    old[n > 0 ? n : 0] = 0;
    long at = (long)strlen(old);
    g_text[g_len] = 0;
    bool ok = at + g_len + 1 < (long)sizeof old &&
              pwrite(fd, g_text, g_len + 1, kModelOffset + at) == g_len + 1 && __sys_fsync(fd) == 0;
    close(fd);
    g_len = 0;
    return ok;
}

// A stream of count operations on a fresh model of the volume dev mounted
// at mnt as type (with opts); verified, again after a remount, and saved
// for the host. A prefix keeps the names apart from another stream's on
// the same volume.
inline void stream_on(const char* dev, const char* mnt, const char* type, int vol, unsigned seed, int count,
                      bool block_mapped = false, long shift_unit = 4096, const char* opts = nullptr,
                      const char* prefix = nullptr) {
    static model m;
    memset(&m, 0, sizeof m);
    m.mnt = mnt;
    m.prefix = prefix;
    m.shift_unit = shift_unit;
    m.seed = seed;
    m.block_mapped = block_mapped;
    wait_for_disk();
    mkdir(mnt, 0755);
    REQUIRE(mount(dev, mnt, type, 0, opts) == 0);
    run_stream(&m, count);
    CHECK(m.failures == 0);
    CHECK(verify(&m) == 0);
    sync();
    struct statfs sf;
    REQUIRE(statfs(mnt, &sf) == 0);
    REQUIRE(umount2(mnt, 0) == 0);
    // After a remount everything reads back the same, also directly.
    REQUIRE(mount(dev, mnt, type, 0, opts) == 0);
    CHECK(verify(&m, true) == 0);
    CHECK(verify(&m) == 0);
    REQUIRE(umount2(mnt, 0) == 0);
    g_len += describe(&m, vol, g_text + g_len, (int)sizeof g_text - g_len);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "S %d %llu %llu\n", vol,
                      (unsigned long long)sf.f_bfree, (unsigned long long)sf.f_ffree);
    CHECK(save_text());
}

// Fills the volume mounted at mnt with one file until -28 (at least min
// bytes), which leaves nothing available; the file goes and a small one
// can be written after it. The host reads "/after-full" back (volume vol).
inline void fill_volume_then_free(const char* mnt, int vol, long min) {
    // Background write-back keeps the card busy, so nearly the whole
    // volume goes to it (at about 4 MiB/s), and the unlink waits for the
    // writes still in flight.
    alarm(20);
    static unsigned char chunk[65536];
    memset(chunk, 0x5C, sizeof chunk);
    char filler[64], after[64];
    snprintf(filler, sizeof filler, "%s/filler", mnt);
    snprintf(after, sizeof after, "%s/after-full", mnt);
    int fd = open(filler, O_CREAT | O_WRONLY, 0644);
    REQUIRE(fd >= 0);
    long r = 0, total = 0;
    while ((r = write(fd, chunk, sizeof chunk)) > 0) total += r;
    CHECK(r == -1 && errno == ENOSPC);
    CHECK(total > min);
    CHECK(close(fd) == 0);
    struct statfs sf;
    CHECK(statfs(mnt, &sf) == 0 && sf.f_bavail == 0);
    CHECK(unlink(filler) == 0);
    int again = open(after, O_CREAT | O_WRONLY, 0644);
    CHECK(again >= 0 && write(again, "ok\n", 3) == 3);
    close(again);
    REQUIRE(umount2(mnt, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F %d /after-full 3 %08x 1\n", vol,
                      crc32(0, (const unsigned char*)"ok\n", 3));
    CHECK(save_text());
}

}  // namespace ext4m
