// What the /proc test suites share: a mounted /proc, whole-file reads and
// directory listings.
#pragma once

#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/fs_parser.h>
#include <orvex/string.h>

namespace proc_kt {

inline char text[8192];

inline bool mount_proc() {
    path p;
    if (kern_path("/proc", PW_FOLLOW, &p) == 0) {
        bool mounted = p.mnt->mnt_sb->s_magic == 0x9FA0;
        path_put(&p);
        if (mounted) return true;
    } else if (init_mkdir("/proc", 0555)) {
        return false;
    }
    return initfs_mount("proc", "/proc", "proc", 0, nullptr) == 0;
}

// Writes the text to a file in one write; the count written or an error.
inline long write_file(const char* name, const char* value) {
    file* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_write(f, value, strlen(value), &pos);
    fput(f);
    return n;
}

// The whole file in small reads, NUL-terminated; the length or an error.
inline long read_file(const char* name) {
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long total = 0, n;
    while ((n = kernel_read(f, text + total, 100, &pos)) > 0 && total + n < (long)sizeof(text) - 100) total += n;
    fput(f);
    text[total] = 0;
    return n < 0 ? n : total;
}

// Whether the whole file reads as `want`.
inline bool reads(const char* name, const char* want) { return read_file(name) >= 0 && !strcmp(text, want); }

// A directory's names, each followed by a space.
struct listing {
    dir_iter_context ctx;
    char names[2048];
    size_t len;
};
inline bool collect(dir_iter_context* ctx, const char* name, int len, s64, u64, unsigned) {
    listing* l = container_of(ctx, listing, ctx);
    if (l->len + len + 2 > sizeof(l->names)) return false;
    memcpy(l->names + l->len, name, len);
    l->len += len;
    l->names[l->len++] = ' ';
    l->names[l->len] = 0;
    return true;
}

// The listing of a directory, or an error.
inline int list_dir(const char* name, listing* l) {
    file* d = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    *l = {};
    l->ctx.actor = collect;
    int err = iterate_dir(d, &l->ctx);
    fput(d);
    return err;
}

}  // namespace proc_kt
