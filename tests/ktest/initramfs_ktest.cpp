// The initial root file system: the built-in archive's tree, the
// unpacker's answers to broken and hostile archives, and (manual suite) the
// tree of an external ramdisk the boot tests hand over.
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/initrd.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sprintf.h>

namespace {
bool exists(const char* name) {
    stat_result st;
    return init_stat(name, &st, false) == 0;
}

// Bytes of a file, NUL-terminated; n is the length read or a negative error.
long read_file(const char* name, char* buf, long cap) {
    file* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    s64 pos = 0;
    long n = kernel_read(f, buf, cap - 1, &pos);
    filp_close(f, nullptr);
    if (n >= 0) buf[n] = 0;
    return n;
}

// One newc entry (070701) appended at out + len; answers the new length.
unsigned long entry(char* out, unsigned long len, const char* name, unsigned mode, const char* data,
                    unsigned long namesize = 0, const char* magic = "070701") {
    unsigned long dlen = data ? strlen(data) : 0;
    if (!namesize) namesize = strlen(name) + 1;
    len += sprintf(out + len, "%s%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08lX%08X", magic, 1, mode, 0, 0,
                   1, 0, dlen, 0, 0, 0, 0, namesize, 0);
    memcpy(out + len, name, strlen(name) + 1);
    len += namesize;
    while (len & 3) out[len++] = 0;
    memcpy(out + len, data ? data : "", dlen);
    len += dlen;
    while (len & 3) out[len++] = 0;
    return len;
}

unsigned long trailer(char* out, unsigned long len) { return entry(out, len, "TRAILER!!!", 0, nullptr); }
}  // namespace

KTEST(initramfs, builtin_tree) {
    stat_result st;
    KT_ASSERT(init_stat("/init", &st, false) == 0);
    KT_CHECK(S_ISREG(st.mode));
    KT_CHECK_EQ(st.mode & 07777, 0755);
    KT_ASSERT(init_stat("/dev/console", &st, false) == 0);
    KT_CHECK(S_ISCHR(st.mode));
    KT_CHECK_EQ(st.rdev, (5u << 20) | 1);
    KT_ASSERT(init_stat("/root", &st, false) == 0);
    KT_CHECK(S_ISDIR(st.mode));
    KT_CHECK_EQ(st.mode & 07777, 0700);
}

KTEST(initramfs, plain_archive_with_padding) {
    char* a = (char*)kzalloc(4096, GFP_KERNEL);
    unsigned long n = entry(a, 0, "kt1", 040755, nullptr);
    n = entry(a, n, "kt1/f", 0100644, "abc");
    n = trailer(a, n);
    n += 8;  // NUL padding after the archive
    KT_CHECK(initramfs_unpack(a, n) == nullptr);
    char buf[16];
    KT_CHECK_EQ(read_file("kt1/f", buf, sizeof(buf)), 3);
    KT_CHECK(!strcmp(buf, "abc"));
    kfree(a);
}

// Broken and hostile archives: the first message, and nothing made of the
// refused entry.
KTEST(initramfs, refused_archives) {
    struct {
        const char* name;
        unsigned long namesize;
        const char* magic;
        const char* message;
        const char* absent;
    } cases[] = {
        {"kt2/../kt2esc", 0, "070701", "malformed archive", "kt2esc"},
        {"..", 0, "070701", "malformed archive", nullptr},
        {"kt2old", 0, "070707", "incorrect cpio method used: use -H newc option", "kt2old"},
        {"kt2bad", 0, "07070x", "no cpio magic", "kt2bad"},
        {"kt2long", 4097, "070701", nullptr, "kt2long"},  // skipped silently
    };
    char* a = (char*)kzalloc(16384, GFP_KERNEL);
    init_mkdir("kt2", 0755);
    for (auto& c : cases) {
        memset(a, 0, 16384);
        unsigned long n = entry(a, 0, c.name, 0100644, "x", c.namesize, c.magic);
        n = trailer(a, n);
        const char* msg = initramfs_unpack(a, n);
        if (c.message) {
            KT_CHECK(msg && !strcmp(msg, c.message));
        } else {
            KT_CHECK(msg == nullptr);
        }
        if (msg) ktest_diag("%s: %s", c.name, msg);
        if (c.absent) KT_CHECK(!exists(c.absent));
    }
    // A non-hex digit in a field.
    unsigned long n = entry(a, 0, "kt2hex", 0100644, "x");
    a[20] = 'g';
    const char* msg = initramfs_unpack(a, n);
    KT_CHECK(msg && !strcmp(msg, "damaged header"));
    // A file whose data runs past the end of the archive.
    n = entry(a, 0, "kt2cut", 0100644, "0123456789abcdef");
    msg = initramfs_unpack(a, n - 8);
    KT_CHECK(msg && !strcmp(msg, "truncated archive"));
    KT_CHECK(!exists("kt2cut"));
    // Stray bytes after an entry at an unaligned position.
    n = entry(a, 0, "kt2pad", 0100644, "x");
    a[n] = 0;
    a[n + 1] = 'z';
    msg = initramfs_unpack(a, n + 2);
    KT_CHECK(msg && !strcmp(msg, "broken padding"));
    kfree(a);
}

// The tree that tests/boot/initrd_tests.py packs with cpio (and lz4).
KTEST(manual_initramfs, external_tree) {
    char buf[64];
    KT_CHECK_EQ(read_file("/rd/hello", buf, sizeof(buf)), 6);
    KT_CHECK(!strcmp(buf, "hello\n"));
    stat_result a, b;
    KT_ASSERT(init_stat("/rd/hello", &a, false) == 0);
    KT_ASSERT(init_stat("/rd/hard", &b, false) == 0);
    KT_CHECK_EQ(a.ino, b.ino);
    KT_CHECK_EQ(a.nlink, 2u);
    KT_CHECK_EQ(a.mode & 07777, 0640);
    KT_ASSERT(init_stat("/rd/ln", &a, false) == 0);
    KT_CHECK(S_ISLNK(a.mode));
    KT_CHECK_EQ(read_file("/rd/ln", buf, sizeof(buf)), 6);
    KT_ASSERT(init_stat("/rd/sub/deep", &a, false) == 0);
    KT_CHECK(S_ISDIR(a.mode));
}

// The members of tests/boot/initrd_tests.py's "times" archive keep the
// archive's modification time, a symbolic link's own included.
KTEST(manual_initramfs, external_times) {
    static const char* const names[] = {"/rt/file", "/rt/dir", "/rt/fifo", "/rt/hard", "/rt/link"};
    for (const char* name : names) {
        stat_result st;
        KT_ASSERT(init_stat(name, &st, false) == 0);
        if (st.mtime.tv_sec != 981173106 || st.atime.tv_sec != 981173106)
            ktest_diag("%s: mtime %lld atime %lld", name, (long long)st.mtime.tv_sec, (long long)st.atime.tv_sec);
        KT_CHECK_EQ(st.mtime.tv_sec, 981173106);
        KT_CHECK_EQ(st.atime.tv_sec, 981173106);
    }
}

KTEST(manual_initramfs, refused_members_absent) {
    KT_CHECK(!exists("/escape"));
    KT_CHECK(!exists("/rd/escape"));
    KT_CHECK(!exists("/rd/cut"));
}
