// The file layer against outside expectations: permissions for an
// unprivileged caller and for root, time setting, descriptor limits, and
// a random stream of namespace operations checked against a model while
// the caches are shrunk part way.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/shrinker.h>
#include <orvex/ktest.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "as_uid.h"
#include "user_program.h"
#include <orvex/fs_calls.h>
#include "user_call.h"

extern "C" {
// The calls declared here take plain numbers and are invoked directly. Those that take a user
// pointer go through user_call, with strings and buffers placed in the page from
// map_data_for_kernel.
long sys_close(unsigned);
long sys_fallocate(int, int, s64, s64);
long sys_fsync(unsigned);
long sys_sync_file_range2(unsigned, unsigned, s64, s64);
long dup_call(unsigned);
long dup3_call(unsigned, unsigned, int);
long fd_range_close_call(unsigned, unsigned, unsigned);
}

namespace {
// Runs the caller as uid/gid 1000 without capabilities.
struct as_user : as_uid {
    // The identity lasts as long as the object, so the tests open a block for it. The chmod after
    // the first block in permission_bits expects root's rights again.
    as_user() : as_uid(1000) {}
};
}  // namespace

// Paths sit in 64-byte slots of one mapped page. Root creates the objects, and the scoped user
// then probes them, so refusals are checked against files that do exist.
KTEST(vfs_model, permission_bits) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    char* f = page;
    strcpy(f, "/perm_f");
    char* d = page + 64;
    strcpy(d, "/perm_d");
    char* df = page + 128;
    strcpy(df, "/perm_d/x");
    long fd = user_call(sys_openat, AT_FDCWD, f, O_CREAT | O_WRONLY, 0600);
    KT_ASSERT(fd >= 0);
    sys_close(fd);
    // With 0755 uid 1000 may search the directory but not add names, which is what makes the
    // create of /perm_d/x fail further down.
    KT_CHECK_EQ(user_call(sys_mkdir, d, 0755), 0l);
    {
        as_user u;
        KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, f, O_RDONLY, 0), (long)-EACCES);  // 0600, owned by root
        KT_CHECK_EQ(user_call(sys_access, f, 4), (long)-EACCES);
        KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, df, O_CREAT | O_WRONLY, 0600), (long)-EACCES);  // no write on the dir
        KT_CHECK_EQ(user_call(sys_chmod, f, 0777), (long)-EPERM);                                 // not the owner
        // Removing a name is decided by write permission on its parent, here "/", and not by the
        // mode of the file itself.
        KT_CHECK_EQ(user_call(sys_unlink, f), (long)-EACCES);
    }
    // 0644 gives others the read bit alone: in the next block opening for reading must work while
    // opening for writing is still refused.
    KT_CHECK_EQ(user_call(sys_chmod, f, 0644), 0l);
    {
        as_user u;
        fd = user_call(sys_openat, AT_FDCWD, f, O_RDONLY, 0);
        KT_CHECK(fd >= 0);
        if (fd >= 0) sys_close(fd);
        KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, f, O_WRONLY, 0), (long)-EACCES);
    }
    // Root reads and writes through any mode, but executes only with an x bit.
    KT_CHECK_EQ(user_call(sys_chmod, f, 0), 0l);
    fd = user_call(sys_openat, AT_FDCWD, f, O_RDWR, 0);
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close(fd);
    // Mode 1 asks for execute. With mode 0 even root is refused, and the single owner bit of 0100
    // set below is enough to allow it.
    KT_CHECK_EQ(user_call(sys_access, f, 1), (long)-EACCES);
    KT_CHECK_EQ(user_call(sys_chmod, f, 0100), 0l);
    KT_CHECK_EQ(user_call(sys_access, f, 1), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, f), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, d), 0l);
    // The path strings live in this page, so it is unmapped after the last call that uses them.
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs_model, utimensat_rules) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    char* f = page;
    strcpy(f, "/times_f");
    char* missing = page + 64;
    strcpy(missing, "/times_missing");
    // Two pairs of seconds and nanoseconds: t[0] and t[1] are the access time, t[2] and t[3] the
    // modification time.
    s32* t = (s32*)(page + 256);
    u8* st = (u8*)(page + 512);
    long fd = user_call(sys_openat, AT_FDCWD, f, O_CREAT | O_WRONLY, 0666);
    KT_ASSERT(fd >= 0);
    sys_close(fd);
    // The mode given to openat is subject to the umask; chmod sets 0666 exactly. The unprivileged
    // "now" update below depends on others having write permission.
    KT_CHECK_EQ(user_call(sys_chmod, f, 0666), 0l);
    t[0] = 5;
    t[1] = 0x3ffffffe;
    t[2] = 7;
    t[3] = 0x3ffffffe;
    KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, missing, t, 0), 0l);  // both omitted: nothing looked up
    t[1] = 0;
    // Nanoseconds run from 0 to 999999999, so this is the first value out of range.
    t[3] = 1000000000;
    KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, f, t, 0), (long)-EINVAL);
    t[0] = 100;
    t[1] = 0;
    t[2] = 200;
    t[3] = 5;
    KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, f, t, 0), 0l);
    KT_CHECK_EQ(user_call(sys_stat64, f, st), 0l);
    // Raw offsets into the stat buffer: access seconds at 72, modification seconds at 80 and
    // nanoseconds at 84. They must return the 100, 200 and 5 stored in t above.
    KT_CHECK_EQ(*(s32*)(st + 72), 100);
    KT_CHECK_EQ(*(s32*)(st + 80), 200);
    KT_CHECK_EQ(*(u32*)(st + 84), 5u);
    {
        as_user u;
        KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, f, nullptr, 0), 0l);  // write permission is enough for "now"
        // One time is omitted and the other asks for the current time. This mix is not the plain
        // "now" request of the null pointer, so write permission no longer suffices.
        t[1] = 0x3ffffffe;
        t[3] = 0x3fffffff;
        KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, f, t, 0), (long)-EPERM);  // explicit times need ownership
    }
    // With a null path the call acts on the descriptor itself and accepts no flags, so EINVAL is
    // expected whether or not 5 is open. With AT_FDCWD there is no descriptor to act on, and the
    // null path is a bad address.
    KT_CHECK_EQ(user_call(sys_utimensat, 5, nullptr, nullptr, AT_SYMLINK_NOFOLLOW), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_utimensat, AT_FDCWD, nullptr, nullptr, 0), (long)-EFAULT);
    KT_CHECK_EQ(user_call(sys_unlink, f), 0l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs_model, descriptor_limits_and_ranges) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/fd_f");
    long fd = user_call(sys_openat, AT_FDCWD, page, O_CREAT | O_RDWR, 0600);
    KT_ASSERT(fd >= 0);
    // The limit belongs to the running task's signal state, so it is saved here and put back
    // before the dup3 to 300, which needs the higher limit.
    rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
    // A new descriptor takes the lowest free number, so after two dups
    // every number up to the second is in use (descriptors earlier cases
    // left open may sit between them).
    long a = dup_call(fd), b = dup_call(fd);
    KT_CHECK(fd < a && a < b);
    // Descriptors must be below rlim_cur. If b is 5, the limit becomes 6 and 0 to 5 are all taken:
    // dup finds nothing free (EMFILE), while dup3 names 6 itself, which is out of range (EBADF).
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = b + 1;
    KT_CHECK_EQ(dup_call(fd), (long)-EMFILE);
    KT_CHECK_EQ(dup3_call(fd, b + 1, 0), (long)-EBADF);  // at the limit
    current->signal->rlim[RLIMIT_NOFILE] = saved;
    // A descriptor far up grows the table.
    KT_CHECK_EQ(dup3_call(fd, 300, O_CLOEXEC), 300l);
    // b is greater than a, so the range is reversed.
    KT_CHECK_EQ(fd_range_close_call(b, a, 0), (long)-EINVAL);
    KT_CHECK_EQ(fd_range_close_call(a, 0xffffffffu, 4), 0l);  // only marks
    KT_CHECK_EQ(fd_get_cloexec(a), 1);
    // Closes a, b, 300 and whatever else is open from a upwards; fd survives because it is lower
    // than a. The two closes that follow must then find nothing.
    KT_CHECK_EQ(fd_range_close_call(a, 0xffffffffu, 0), 0l);
    KT_CHECK_EQ(sys_close(a), (long)-EBADF);
    KT_CHECK_EQ(sys_close(300), (long)-EBADF);
    // The slots of the architecture's own argument layout.
    KT_CHECK_EQ(sys_fallocate(fd, 0x4, 0, 10), (long)-EOPNOTSUPP);
    KT_CHECK_EQ(sys_fallocate(fd, 0, 0, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_fallocate(99, 0, 0, 1), (long)-EBADF);
    // The flags are the bits 1, 2 and 4, so 8 is unknown and 7 is the full set. They come ahead of
    // the two 64-bit offsets in this call.
    KT_CHECK_EQ(sys_sync_file_range2(fd, 8, 0, 0), (long)-EINVAL);
    KT_CHECK_EQ(sys_sync_file_range2(fd, 7, 0, 0), 0l);
    KT_CHECK_EQ(sys_fsync(fd), 0l);
    // The exec sweep closes only the marked descriptors.
    long keep = dup_call(fd);
    long gone = dup3_call(fd, keep + 1, O_CLOEXEC);
    KT_CHECK_EQ(gone, keep + 1);
    // Runs the sweep on the current table without an exec, so both outcomes can be checked from
    // the same task.
    fd_table_close_on_exec(current->files);
    KT_CHECK_EQ(sys_close(gone), (long)-EBADF);
    KT_CHECK_EQ(sys_close(keep), 0l);
    sys_close(fd);
    KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
    ktest_user::unmap_data_for_kernel();
}

// The model: a small tree of names, each a file, a directory or a symlink.
namespace {
constexpr int kNames = 12;
// NONE has to stay zero: model m{} relies on it to start with no names present.
enum kind : u8 { NONE, FILE, DIR, LINK };
// Names 6 to 11 can exist only while n0 is a directory. The stream keeps this true: n0 is not
// renamed or exchanged, and rmdir takes it away only when it is empty.
struct model {
    kind k[kNames];  // "/m/n<i>" for i < 6, "/m/n0/n<i>" for i >= 6 (inside n0)
};
// buf needs room for 32 bytes. For example, 2 gives "/m/n2" and 7 gives "/m/n0/n7".
void name_of(char* buf, int i) {
    if (i < 6)
        snprintf(buf, 32, "/m/n%d", i);
    else
        snprintf(buf, 32, "/m/n0/n%d", i);
}
bool parent_ok(const model& m, int i) { return i < 6 || m.k[0] == DIR; }
// The error of reaching the parent of name i, 0 when it is a directory.
long parent_err(const model& m, int i) {
    if (i < 6 || m.k[0] == DIR) return 0;
    // A link at n0 points to "target", which resolves to /m/target and is not created, so walking
    // through it ends in ENOENT. A plain file at n0 gives ENOTDIR.
    return m.k[0] == NONE || m.k[0] == LINK ? -ENOENT : -ENOTDIR;  // links dangle
}
// Only n0 has modelled children, so a directory under any other name counts as empty.
bool dir_empty(const model& m, int i) {
    if (i != 0) return true;
    for (int j = 6; j < kNames; j++)
        if (m.k[j] != NONE) return false;
    return true;
}
}  // namespace

// Applies one random operation to the kernel and to the model, compares the results, then compares
// the whole tree. The seed is fixed, so a reported step can be reached again by rerunning.
KTEST(vfs_model, random_namespace_stream) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    char* a = page;
    char* b = page + 64;
    u8* st = (u8*)(page + 512);
    char* tgt = page + 400;
    strcpy(tgt, "target");
    strcpy(a, "/m");
    KT_ASSERT(user_call(sys_mkdir, a, 0755) == 0);
    model m{};
    u32 seed = 12345;
    auto rnd = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper half because the low bits of this kind of generator repeat after short
        // periods.
        return (seed >> 16) % n;
    };
    // Counts disagreements in both results and tree state. Five at most are printed, and the
    // stream runs on to the single check at the end.
    unsigned mismatches = 0;
    for (int step = 0; step < 600; step++) {
        int i = (int)rnd(kNames), j = (int)rnd(kNames);
        int op = (int)rnd(8);
        // Moving n0 would move its children too: not modelled.
        if ((op == 5 || op == 6) && (i == 0 || j == 0)) op = 3;
        name_of(a, i);
        name_of(b, j);
        long r = 0, want = 0;
        long pi = parent_err(m, i), pj = parent_err(m, j);
        switch (op) {
        case 0: {  // create a file
            long fd = user_call(sys_openat, AT_FDCWD, a, O_CREAT | O_EXCL | O_WRONLY, 0644);
            r = fd < 0 ? fd : 0;
            if (fd >= 0) sys_close(fd);
            // A failure to reach the parent comes before anything about the name itself. O_EXCL is
            // what turns an existing name, a dangling link included, into EEXIST.
            want = pi ? pi : m.k[i] != NONE ? -EEXIST : 0;
            if (!want) m.k[i] = FILE;
            break;
        }
        case 1:
            r = user_call(sys_mkdir, a, 0755);
            want = pi ? pi : m.k[i] != NONE ? -EEXIST : 0;
            if (!want) m.k[i] = DIR;
            break;
        case 2:
            r = user_call(sys_symlink, tgt, a);
            want = pi ? pi : m.k[i] != NONE ? -EEXIST : 0;
            if (!want) m.k[i] = LINK;
            break;
        case 3:
            r = user_call(sys_unlink, a);
            want = pi ? pi : m.k[i] == NONE ? -ENOENT : m.k[i] == DIR ? -EISDIR : 0;
            if (!want) m.k[i] = NONE;
            break;
        case 4:
            r = user_call(sys_rmdir, a);
            want = pi ? pi : m.k[i] == NONE ? -ENOENT : m.k[i] != DIR ? -ENOTDIR : !dir_empty(m, i) ? -ENOTEMPTY : 0;
            if (!want) m.k[i] = NONE;
            break;
        case 5: {  // rename, plain or without replacing
            // This extra draw happens for op 5 alone and shifts the numbers that follow, so adding
            // or removing a draw changes the rest of the stream.
            unsigned fl = rnd(2) ? RENAME_FLAG_NOREPLACE : 0;
            r = user_call(sys_renameat2, AT_FDCWD, a, AT_FDCWD, b, fl);
            // The order of these tests is the order in which errors win: both parents, then a
            // missing source, then the no-replace flag, then a clash between directory and
            // non-directory.
            if (pi || pj)
                want = pi ? pi : pj;
            else if (m.k[i] == NONE)
                want = -ENOENT;
            else if (i == j)
                want = (fl && m.k[j] != NONE) ? -EEXIST : 0;
            else if (fl && m.k[j] != NONE)
                want = -EEXIST;
            else if (m.k[j] == DIR && m.k[i] != DIR)
                want = -EISDIR;
            else if (m.k[i] == DIR && m.k[j] != NONE && m.k[j] != DIR)
                want = -ENOTDIR;
            else if (m.k[j] == DIR && !dir_empty(m, j))
                want = -ENOTEMPTY;
            else
                want = 0;
            // Renaming a name onto itself succeeds and leaves it there. Without i != j the second
            // assignment would erase it from the model.
            if (!want && i != j) {
                m.k[j] = m.k[i];
                m.k[i] = NONE;
            }
            break;
        }
        case 6: {  // exchange
            r = user_call(sys_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_FLAG_EXCHANGE);
            if (pi || pj)
                want = pi ? pi : pj;
            else if (m.k[i] == NONE || m.k[j] == NONE)
                want = -ENOENT;
            else
                want = 0;
            if (!want) {
                kind t = m.k[i];
                m.k[i] = m.k[j];
                m.k[j] = t;
            }
            break;
        }
        case 7:  // hard link of a file
            r = user_call(sys_link, a, b);
            // Unlike rename, link resolves its source completely before the target's parent. With
            // n0 a file, source n2 missing and target n7, link gives ENOENT where rename gives
            // ENOTDIR.
            if (pi)
                want = pi;
            else if (m.k[i] == NONE)
                want = -ENOENT;
            else if (pj)
                want = pj;
            else if (m.k[j] != NONE)
                want = -EEXIST;
            else if (m.k[i] == DIR)
                want = -EPERM;
            else
                want = 0;
            // Copies the kind instead of storing FILE, because linking a symlink makes another
            // name for the link itself.
            if (!want) m.k[j] = m.k[i];
            break;
        }
        // Must run before the tree check below, which overwrites the name in a.
        if (r != want) {
            if (mismatches++ < 5) ktest_diag("step %d op %d %s %s: %ld, model %ld", step, op, a, b, r, want);
        }
        if (step == 200 || step == 400) {
            // Shrink the caches part way; the tree must be unchanged.
            path root;
            // The root path is held until both shrinkers have run, since the superblock is reached
            // through it. The tree check of this same step then looks the names up straight after
            // the shrink.
            get_fs_root(current_fs_ctx(), &root);
            shrink_dcache_sb(root.dentry->d_super);
            shrink_control sc{GFP_KERNEL, 0, 1000, 0};
            icache_prune_sb(root.dentry->d_super, &sc);
            path_put(&root);
        }
        // Every name agrees with the model after every step.
        for (int k = 0; k < kNames; k++) {
            name_of(a, k);
            // readlink is tried first because stat follows links: these dangle, so stat alone
            // would report a link as absent.
            long s = user_call(sys_readlink, a, (char*)st, 64);
            long e = user_call(sys_stat64, a, st + 128);
            // The mode is read at offset 16 of the stat buffer and masked to its type bits; 040000
            // is a directory, and other types count as FILE.
            kind seen = s >= 0 ? LINK : e < 0 ? NONE : (*(u32*)(st + 128 + 16) & 0170000) == 040000 ? DIR : FILE;
            kind expect = parent_ok(m, k) ? m.k[k] : NONE;
            if (seen != expect && mismatches++ < 5) ktest_diag("step %d: %s is %d, model %d", step, a, seen, expect);
        }
    }
    KT_CHECK_EQ(mismatches, 0u);
    // Counts down so that the children of n0 are gone before n0 is removed.
    for (int k = kNames - 1; k >= 0; k--) {
        name_of(a, k);
        if (!parent_ok(m, k) || m.k[k] == NONE) continue;
        if (m.k[k] == DIR)
            user_call(sys_rmdir, a);
        else
            user_call(sys_unlink, a);
    }
    strcpy(a, "/m");
    // Succeeds only if /m is empty, so a name the model does not know about is noticed here too.
    KT_CHECK_EQ(user_call(sys_rmdir, a), 0l);
    ktest_user::unmap_data_for_kernel();
}
