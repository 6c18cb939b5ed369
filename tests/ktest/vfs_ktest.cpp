// The file layer through its system calls on the ramfs root: open, write,
// read, stat, directory reading, links, renames and the walk's limits.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "user_program.h"
#include <orvex/fs_calls.h>
#include "user_call.h"

extern "C" {
// These take plain numbers and no user pointer, so the tests call them directly instead of through
// user_call.
long sys_close(unsigned);
long sys_lseek(unsigned, long, unsigned);
long dup_call(unsigned);
long dup2_call(unsigned, unsigned);
long dup3_call(unsigned, unsigned, int);
}

namespace {
// User-visible scratch: strings at the start of the data page, buffers after.
struct scratch {
    // Next free byte for a string. put() does not check it against the page's end or the buffers,
    // so a test keeps its strings below the fixed offset where its buffers start.
    char* base;
    char* put(const char* s) {
        char* p = base;
        strcpy(p, s);
        // Steps past the NUL too: after "/vfs_a" (6 characters) the next string starts 7 bytes
        // further on.
        base += strlen(s) + 1;
        return p;
    }
};
}  // namespace

KTEST(vfs, create_write_read_stat) {
    // User pointers given to the handlers must lie in this page, so names, data and result buffers
    // are all placed in it rather than on the kernel stack.
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* name = s.put("/vfs_a");
    char* data = s.put("hello, file");
    char* buf = page + 1024;
    // O_EXCL makes a leftover "/vfs_a" an error here, which is why the test unlinks the name at
    // its end.
    long fd = user_call(sys_openat, AT_FDCWD, name, O_CREAT | O_RDWR | O_EXCL, 0644);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(user_call(sys_write, fd, data, 11), 11l);
    // The write left the file position at 11. Without going back to 0 the read would start at end
    // of file and return 0.
    KT_CHECK_EQ(sys_lseek(fd, 0, SEEK_SET), 0l);
    // 100 bytes are asked for and 11 come back, because the read stops at end of file.
    KT_CHECK_EQ(user_call(sys_read, fd, buf, 100), 11l);
    KT_CHECK(!memcmp(buf, "hello, file", 11));
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, name, O_CREAT | O_EXCL | O_RDWR, 0644), (long)-EEXIST);
    KT_CHECK_EQ(user_call(sys_stat64, name, buf), 0l);
    KT_CHECK_EQ(*(s64*)(buf + 48), 11ll);                 // size
    // The mask keeps the file type and the permission bits. 0644 has no bit in common with 022, so
    // the umask takes nothing away here.
    KT_CHECK_EQ(*(u32*)(buf + 16) & 0170777u, 0100644u);  // mode less the umask 022
    // The fourth argument is the request mask; with its top bit set statx must refuse the call.
    KT_CHECK_EQ(user_call(sys_statx, AT_FDCWD, name, 0, 0x80000000u, buf), (long)-EINVAL);
    long fd2 = dup_call(fd);
    // A duplicate gets the lowest free number. fd was the lowest free one when it was opened and
    // is still in use, so the copy has to land above it.
    KT_CHECK(fd2 > fd);
    // Equal numbers separate the two calls: dup3 refuses them, while dup2 returns the open
    // descriptor unchanged.
    KT_CHECK_EQ(dup3_call(fd, fd, 0), (long)-EINVAL);
    KT_CHECK_EQ(dup2_call(fd, fd), fd);
    KT_CHECK_EQ(sys_close(fd2), 0l);
    // The first close freed the number, so the second finds nothing there. fd shares the open file
    // but is its own descriptor, and still closes with 0 below.
    KT_CHECK_EQ(sys_close(fd2), (long)-EBADF);
    KT_CHECK_EQ(sys_close(fd), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, name), 0l);
    KT_CHECK_EQ(user_call(sys_stat64, name, buf), (long)-ENOENT);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs, openat2_checks) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* name = s.put("/");
    u64* how = (u64*)(page + 512);
    // Clears the three 8-byte fields (flags, mode, resolve: 24 bytes) and the bytes after them, so
    // each check below fails or passes for the one thing it changes.
    memset(how, 0, 64);
    // One byte short of the 24-byte first form of the structure.
    KT_CHECK_EQ(user_call(sys_openat2, AT_FDCWD, name, how, 23), (long)-EINVAL);
    // First byte after the 24 known ones. A caller may pass a longer structure if the extra bytes
    // are zero; a nonzero one asks for something the kernel does not know, hence E2BIG.
    page[512 + 24] = 1;
    KT_CHECK_EQ(user_call(sys_openat2, AT_FDCWD, name, how, 32), (long)-E2BIG);
    page[512 + 24] = 0;
    how[0] = O_CREAT | O_DIRECTORY;
    KT_CHECK_EQ(user_call(sys_openat2, AT_FDCWD, name, how, 24), (long)-EINVAL);
    how[0] = O_DIRECTORY;
    // The same size of 32 that failed above is accepted now that the extra 8 bytes are zero.
    long fd = user_call(sys_openat2, AT_FDCWD, name, how, 32);
    KT_CHECK(fd >= 0);
    if (fd >= 0) sys_close(fd);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs, symlink_chain_limit) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    // Two 64-byte slots at the start of the page, a for the link's target and b for its name,
    // rewritten on each pass.
    char* a = page;
    char* b = page + 64;
    strcpy(a, "/vfs_target");
    // The target has to exist, or the 40-link walk would end in ENOENT instead of succeeding.
    long fd = user_call(sys_openat, AT_FDCWD, a, O_CREAT | O_WRONLY, 0600);
    KT_ASSERT(fd >= 0);
    sys_close(fd);
    // l0 -> /vfs_target, l1 -> /vfs_l0, ... l40 -> /vfs_l39
    for (int i = 0; i <= 40; i++) {
        if (i == 0)
            strcpy(a, "/vfs_target");
        else
            snprintf(a, 64, "/vfs_l%d", i - 1);
        snprintf(b, 64, "/vfs_l%d", i);
        KT_CHECK_EQ(user_call(sys_symlink, a, b), 0l);
    }
    char* st = page + 1024;
    // l39 leads through l38 down to l0 and then to the file: links 39 to 0, which makes 40, the
    // most a walk may follow.
    snprintf(b, 64, "/vfs_l%d", 39);  // 40 links
    KT_CHECK_EQ(user_call(sys_stat64, b, st), 0l);
    snprintf(b, 64, "/vfs_l%d", 40);  // 41 links
    KT_CHECK_EQ(user_call(sys_stat64, b, st), (long)-ELOOP);
    // readlink does not follow the last link, so it works on the name whose stat has just failed.
    // It returns the 8 characters of "/vfs_l39" without a NUL, hence memcmp and not a string
    // compare.
    KT_CHECK_EQ(user_call(sys_readlink, b, st, 100), 8l);
    KT_CHECK(!memcmp(st, "/vfs_l39", 8));
    for (int i = 0; i <= 40; i++) {
        // Unlink removes the link itself and not what it points to, so l0 can go first although
        // the others lead through it.
        snprintf(b, 64, "/vfs_l%d", i);
        KT_CHECK_EQ(user_call(sys_unlink, b), 0l);
    }
    // Slot a still holds "/vfs_l39" from the last pass of the creating loop, so the file's name is
    // written again.
    strcpy(a, "/vfs_target");
    KT_CHECK_EQ(user_call(sys_unlink, a), 0l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs, dirs_rename_getdents) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    scratch s{page};
    char* d = s.put("/vfs_d");
    char* f1 = s.put("/vfs_d/one");
    char* f2 = s.put("/vfs_d/two");
    char* dot = s.put("/vfs_d/.");
    // Well past the strings, including the "/" that is added near the end of the test.
    char* buf = page + 2048;
    KT_CHECK_EQ(user_call(sys_mkdir, d, 0755), 0l);
    long fd = user_call(sys_openat, AT_FDCWD, f1, O_CREAT | O_WRONLY, 0600);
    KT_ASSERT(fd >= 0);
    sys_close(fd);
    fd = user_call(sys_openat, AT_FDCWD, f2, O_CREAT | O_WRONLY, 0600);
    sys_close(fd);
    KT_CHECK_EQ(user_call(sys_renameat2, AT_FDCWD, f1, AT_FDCWD, f2, RENAME_FLAG_NOREPLACE), (long)-EEXIST);
    // An exchange needs both names and keeps both, so the directory still has two files for the
    // rmdir and listing checks below.
    KT_CHECK_EQ(user_call(sys_renameat2, AT_FDCWD, f1, AT_FDCWD, f2, RENAME_FLAG_EXCHANGE), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, d), (long)-ENOTEMPTY);
    fd = user_call(sys_openat, AT_FDCWD, dot, O_DIRECTORY | O_RDONLY, 0);
    KT_ASSERT(fd >= 0);
    long n = user_call(sys_getdents64, fd, buf, 1024);
    KT_CHECK(n > 0);
    int entries = 0;
    for (long off = 0; off < n;) {
        // A record has an 8-byte inode number, an 8-byte offset, the 2-byte record length at 16, a
        // type byte at 18 and the name from 19.
        u16 reclen = *(u16*)(buf + off + 16);
        int len = (int)strlen(buf + off + 19);
        // Header, name and NUL, rounded up to a multiple of 8. For "one": 19 + 3 + 1 = 23, which
        // gives 24.
        KT_CHECK_EQ((int)reclen, (19 + len + 1 + 7) & ~7);
        off += reclen;
        entries++;
    }
    KT_CHECK_EQ(entries, 4);  // ".", "..", "one", "two"
    sys_close(fd);
    // Without flags the rename replaces the existing target, so f1 is gone and f2 is the one file
    // left to unlink.
    KT_CHECK_EQ(user_call(sys_renameat2, AT_FDCWD, f1, AT_FDCWD, f2, 0), 0l);
    KT_CHECK_EQ(user_call(sys_stat64, f1, buf), (long)-ENOENT);
    KT_CHECK_EQ(user_call(sys_chdir, d), 0l);
    KT_CHECK_EQ(user_call(sys_getcwd, buf, 100), 7l);  // with its NUL
    KT_CHECK_STREQ(buf, "/vfs_d");
    char* root = s.put("/");
    // Leaves the directory before it is removed, so the task's working directory is the root again
    // for whatever runs next.
    KT_CHECK_EQ(user_call(sys_chdir, root), 0l);
    KT_CHECK_EQ(user_call(sys_unlink, f2), 0l);
    KT_CHECK_EQ(user_call(sys_rmdir, d), 0l);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs, kernel_open_and_name_formats) {
    // Kernel opens take kernel strings, so this test maps no data page.
    file* d = filp_open("/vfs_fmt", O_CREAT | O_DIRECTORY | O_RDONLY, 0755);
    KT_CHECK_EQ(PTR_ERR(d), -EINVAL);  // refused by every open family
    d = filp_open("/vfs_fmt", O_CREAT | O_RDONLY, 0755);
    KT_CHECK(!IS_ERR(d));
    if (!IS_ERR(d)) fput(d);
    path parent;
    // Gives the dentry for a name that does not exist yet and fills in its parent;
    // path_create_done() ends what this call began, once the mkdir is done.
    dentry* dir = kernel_path_create_start(AT_FDCWD, "/vfs_fmtdir", &parent, PW_DIRECTORY);
    KT_ASSERT(!IS_ERR(dir));
    KT_CHECK_EQ(vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, dir, 0755), 0);
    path_create_done(&parent, dir);
    file* f = filp_open("/vfs_fmtdir/leaf", O_CREAT | O_RDWR, 0600);
    KT_ASSERT(!IS_ERR(f));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "abc", 3, &pos), 3l);
    // kernel_write moved pos to 3; the read must start from 0 to see the three bytes.
    pos = 0;
    char buf[64];
    KT_CHECK_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3l);
    char out[64];
    // %pD prints a file's last name, and %pd2 and %pd4 up to two and four names of a dentry's
    // path. This path has only two below the root, so %pd4 reaches the root and begins with a
    // slash.
    snprintf(out, sizeof(out), "%pD|%pd2|%pd4", f, f->path.dentry, f->path.dentry);
    KT_CHECK_STREQ(out, "leaf|vfs_fmtdir/leaf|/vfs_fmtdir/leaf");
    // The text is found at the returned pointer, which need not be the start of buf.
    char* p = d_path(&f->path, buf, sizeof(buf));
    KT_CHECK(!IS_ERR(p) && !strcmp(p, "/vfs_fmtdir/leaf"));
    fput(f);
    path pp;
    KT_ASSERT(kern_path("/vfs_fmtdir/leaf", 0, &pp) == 0);
    // The unlink works on the parent's inode and the dentry that pp holds, so path_put() comes
    // after it. The leaf goes first because rmdir needs an empty directory.
    KT_CHECK_EQ(vfs_unlink(mnt_idmap_of(pp.mnt), pp.dentry->d_parent_dentry->d_inode_ref, pp.dentry), 0);
    path_put(&pp);
    KT_ASSERT(kern_path("/vfs_fmtdir", 0, &pp) == 0);
    KT_CHECK_EQ(vfs_rmdir(mnt_idmap_of(pp.mnt), pp.dentry->d_parent_dentry->d_inode_ref, pp.dentry), 0);
    path_put(&pp);
    KT_ASSERT(kern_path("/vfs_fmt", 0, &pp) == 0);
    KT_CHECK_EQ(vfs_unlink(mnt_idmap_of(pp.mnt), pp.dentry->d_parent_dentry->d_inode_ref, pp.dentry), 0);
    path_put(&pp);
}


KTEST(vfs, statfs_of_the_root) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/");
    u32* r = (u32*)(page + 256);
    // The caller passes the record's size, and 84 is refused: the fields end there, but 8-byte
    // alignment makes the record 88 bytes.
    KT_CHECK_EQ(user_call(sys_statfs64, page, 84, r), (long)-EINVAL);
    KT_CHECK_EQ(user_call(sys_statfs64, page, 88, r), 0l);
    KT_CHECK_EQ(r[0], 0x858458f6u);  // ramfs
    KT_CHECK_EQ(r[1], 4096u);
    KT_CHECK_EQ(r[15], 4096u);        // fragment size defaults to the block size
    KT_CHECK(r[16] & 0x20);
    // This record holds its five counts in one word each instead of two, so the name length and
    // fragment size sit at words 9 and 10, not 14 and 15.
    KT_CHECK_EQ(user_call(sys_statfs, page, r), 0l);
    KT_CHECK_EQ(r[9], 255u);
    KT_CHECK_EQ(r[10], 4096u);
    ktest_user::unmap_data_for_kernel();
}

KTEST(vfs, whole_file_reads_for_the_kernel) {
    file* f = filp_open("/krf", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    void* buf = nullptr;
    // f is open for writing, and a file with a writer is not read this way. That is why it is
    // closed and opened again read-only before the reads below.
    KT_CHECK_EQ(kernel_read_file_from_path("/krf", 0, &buf, 100, nullptr, 0), (long)-ETXTBSY);  // a writer
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(f, "0123456789", 10, &pos), 10l);
    fput(f);
    f = filp_open("/krf", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    char small[4];
    // A non-null pointer passed in means the caller's own buffer is filled.
    void* sp = small;
    size_t fsize = 0;
    // 10 bytes do not fit in 4, and with no place to report the file size that is an error. The
    // next call passes fsize, so it may return the first 4 bytes and report the full 10.
    KT_CHECK_EQ(file_read_into_kernel(f, 0, &sp, 4, nullptr, 0), (long)-EFBIG);
    KT_CHECK_EQ(file_read_into_kernel(f, 0, &sp, 4, &fsize, 0), 4l);
    KT_CHECK_EQ(fsize, 10u);
    KT_CHECK(!memcmp(small, "0123", 4));
    fput(f);
    // Null asks the reader to allocate the buffer, which then belongs to the caller and is
    // released with vfree().
    buf = nullptr;
    KT_CHECK_EQ(file_read_into_kernel_initns("/krf", 0, &buf, 100, nullptr, 0), 10l);
    KT_CHECK(buf && !memcmp(buf, "0123456789", 10));
    vfree(buf);
    KT_CHECK_EQ(kernel_read_file_from_path("", 0, &buf, 100, nullptr, 0), (long)-EINVAL);
    path p;
    KT_ASSERT(kern_path("/krf", 0, &p) == 0);
    KT_CHECK_EQ(vfs_unlink(mnt_idmap_of(p.mnt), p.dentry->d_parent_dentry->d_inode_ref, p.dentry), 0);
    path_put(&p);
}


KTEST(vfs, older_stat_layouts) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/vfs_old");
    char* data = page + 64;
    strcpy(data, "12345");
    u8* r = (u8*)(page + 256);
    long fd = user_call(sys_openat, AT_FDCWD, page, O_CREAT | O_WRONLY, 0640);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(user_call(sys_write, fd, data, 5), 5l);
    sys_close(fd);
    KT_CHECK_EQ(user_call(sys_newstat, page, r), 0l);
    // 0640 has no bit in 022 either, so the umask leaves the mode as given.
    KT_CHECK_EQ(*(u32*)(r + 8), 0100640u);   // mode
    KT_CHECK_EQ(*(u16*)(r + 12), (u16)1);    // link count
    KT_CHECK_EQ(*(u32*)(r + 28), 5u);        // size
    KT_CHECK_EQ(*(u32*)(r + 32), 4096u);     // block size
    KT_CHECK_EQ(user_call(sys_oldstat, page, r), 0l);
    // The oldest layout keeps the mode in 16 bits at offset 4; 0100640 is 0x81a0 and fits.
    KT_CHECK_EQ(*(u16*)(r + 4), (u16)0100640);
    KT_CHECK_EQ(*(u32*)(r + 16), 5u);
    KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
    ktest_user::unmap_data_for_kernel();
}

// Every byte of the 104-byte record is written, the padding as zero, and
// nothing past its end.
KTEST(vfs, stat64_record_every_byte) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/vfs_st64");
    strcpy(page + 64, "12345");
    u8* r = (u8*)(page + 256);
    long fd = user_call(sys_openat, AT_FDCWD, page, O_CREAT | O_WRONLY, 0640);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(user_call(sys_write, fd, page + 64, 5), 5l);
    sys_close(fd);
    path p;
    KT_ASSERT(kern_path("/vfs_st64", PW_FOLLOW, &p) == 0);
    inode* i = p.dentry->d_inode_ref;
    // 104 bytes of record plus 8 guard bytes. A byte the call skips keeps 0xa5 and fails its check
    // below, and the guard must still hold 0xa5 afterwards.
    memset(r, 0xa5, 112);
    KT_CHECK_EQ(user_call(sys_stat64, page, r), 0l);
    u32 dev = i->i_sb->s_dev, major = dev >> 20, minor = dev & 0xfffff;
    // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of
    // the minor at bit 20. Major 1 with minor 0x123 gives 0x100123.
    KT_CHECK_EQ(*(u64*)(r + 0), (u64)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12)));
    KT_CHECK_EQ(*(u64*)(r + 8), (u64)i->i_number);
    KT_CHECK_EQ(*(u32*)(r + 16), 0100640u);
    KT_CHECK_EQ(*(u32*)(r + 20), 1u);
    KT_CHECK_EQ(*(u32*)(r + 24), (u32)i->i_owner);
    KT_CHECK_EQ(*(u32*)(r + 28), (u32)i->i_group);
    KT_CHECK_EQ(*(u64*)(r + 32), 0ull);  // special device of a regular file
    // Padding that puts nothing between the device and the size but zeros; the words at 60 and 96
    // are checked for the same reason.
    KT_CHECK_EQ(*(u64*)(r + 40), 0ull);
    KT_CHECK_EQ(*(s64*)(r + 48), 5ll);
    KT_CHECK_EQ(*(u32*)(r + 56), 1u << i->i_block_bits);
    KT_CHECK_EQ(*(u32*)(r + 60), 0u);
    KT_CHECK_EQ(*(u64*)(r + 64), (u64)i->i_block_count);
    KT_CHECK_EQ(*(s32*)(r + 72), (s32)i->i_access_sec);
    KT_CHECK_EQ(*(u32*)(r + 76), (u32)i->i_access_nsec);
    KT_CHECK_EQ(*(s32*)(r + 80), (s32)i->i_modify_sec);
    KT_CHECK_EQ(*(u32*)(r + 84), (u32)i->i_modify_nsec);
    KT_CHECK_EQ(*(s32*)(r + 88), (s32)i->i_change_sec);
    // The top bit of the inode's field is not part of the time. Nanoseconds stay below
    // 1,000,000,000, which fits in 30 bits, so the mask loses nothing.
    KT_CHECK_EQ(*(u32*)(r + 92), (u32)(i->i_change_nsec & 0x7fffffff));
    KT_CHECK_EQ(*(u64*)(r + 96), 0ull);
    for (int k = 104; k < 112; k++) KT_CHECK_EQ(r[k], (u8)0xa5);
    // Held until here because the checks above read the inode through this path.
    path_put(&p);
    KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
    ktest_user::unmap_data_for_kernel();
}

// An open file holds exactly one reference on its dentry and one on its
// mount, whether the walk's own references became the file's or not, and
// an open that fails after the walk holds none.
KTEST(vfs, open_holds_one_reference_pair) {
    char* page = (char*)ktest_user::map_data_for_kernel();
    strcpy(page, "/vfs_refs");
    long fd = user_call(sys_openat, AT_FDCWD, page, O_CREAT | O_WRONLY, 0600);
    KT_ASSERT(fd >= 0);
    sys_close(fd);
    path p;
    KT_ASSERT(kern_path("/vfs_refs", PW_FOLLOW, &p) == 0);
    // Taken after the close and with p held, so the counts include p's own references and the
    // checks compare differences, not absolute values.
    int drefs = p.dentry->d_refs, mrefs = p.mnt->mnt_count;
    fd = user_call(sys_openat, AT_FDCWD, page, O_RDONLY, 0);
    KT_ASSERT(fd >= 0);
    KT_CHECK_EQ(p.dentry->d_refs, drefs + 1);
    KT_CHECK_EQ(p.mnt->mnt_count, mrefs + 1);
    // A second open of the same name, in another mode, must add its own pair and not share the
    // first one's.
    long fd2 = user_call(sys_openat, AT_FDCWD, page, O_RDWR, 0);
    KT_ASSERT(fd2 >= 0);
    KT_CHECK_EQ(p.dentry->d_refs, drefs + 2);
    KT_CHECK_EQ(p.mnt->mnt_count, mrefs + 2);
    sys_close(fd2);
    sys_close(fd);
    // Read straight after the closes, so both references must be gone by the time sys_close
    // returns.
    KT_CHECK_EQ(p.dentry->d_refs, drefs);
    KT_CHECK_EQ(p.mnt->mnt_count, mrefs);
    // Refused by the open routine itself: no direct I/O on this file system.
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, page, O_RDONLY | O_DIRECT, 0), (long)-EINVAL);
    // Refused by the checks before it.
    KT_CHECK_EQ(user_call(sys_openat, AT_FDCWD, page, O_RDONLY | O_DIRECTORY, 0), (long)-ENOTDIR);
    // Both refused opens had already walked to the file; a reference kept by either would show
    // here as a count above the start value.
    KT_CHECK_EQ(p.dentry->d_refs, drefs);
    KT_CHECK_EQ(p.mnt->mnt_count, mrefs);
    path_put(&p);
    KT_CHECK_EQ(user_call(sys_unlink, page), 0l);
    ktest_user::unmap_data_for_kernel();
}
