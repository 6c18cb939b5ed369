// Ranges whose end passes the largest file position, on tmpfs and on the
// card's FAT and ext4 partitions (the storage boot), as root and as uid
// 65534: each call is refused before the file system sees it, the file
// keeps its size, blocks and data, and a hole punched there stops nothing.  The
// host judges the card's volumes afterwards (storage_image.py check).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long long kMax = 0x7fffffffffffffffll;
constexpr unsigned kNobody = 65534;
constexpr long kDataBytes = 3 * 4096 + 100;
constexpr long long kLastAndMinusOne[] = {kMax, -1};

long hi(long long v) { return (long)((unsigned long long)v >> 32); }
long lo(long long v) { return (long)(unsigned long)v; }

struct uvec {
    void* base;
    unsigned long len;
};

struct rows {
    const char* path;
    int failed = 0;
    void want(const char* what, long got, long expected) {
        if (got == expected) return;
        printf("# %s: %s gave %ld, not %ld\n", path, what, got, expected);
        failed++;
    }
};

// The calls of one user on one file; the number of rows that failed.
int range_end_rows(const char* path) {
    rows r{path};
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        printf("# %s: open failed, errno %d\n", path, errno);
        return 1;
    }
    // Data in the first pages: a range end that wrapped would reach them.
    static char data[kDataBytes];
    for (long k = 0; k < kDataBytes; k++) data[k] = (char)(k * 7 + 1);
    r.want("write", write(fd, data, kDataBytes), kDataBytes);
    r.want("fsync", __sys_fsync(fd), 0);
    struct stat before, after;
    r.want("fstat", fstat(fd, &before), 0);
    const long long falloc_at = kMax - 255, near = kMax - 5, page_back = kMax - 4095;
    r.want("fallocate 0", __sys_fallocate(fd, 0, hi(falloc_at), lo(falloc_at), 0, 4096), -EFBIG);
    r.want("fallocate KEEP_SIZE", __sys_fallocate(fd, 1, hi(falloc_at), lo(falloc_at), 0, 4096), -EFBIG);
    r.want("fallocate PUNCH_HOLE|KEEP_SIZE", __sys_fallocate(fd, 3, hi(page_back), lo(page_back), 0, 8192), -EFBIG);
    char buf[16] = "0123456789abcde";
    r.want("pread64", __sys_pread64(fd, buf, 10, 0, hi(near), lo(near)), -EINVAL);
    r.want("pwrite64", __sys_pwrite64(fd, buf, 10, 0, hi(near), lo(near)), -EINVAL);
    uvec v = {buf, 10};
    r.want("preadv", __sys_preadv(fd, &v, 1, lo(near), hi(near)), -EINVAL);
    r.want("pwritev", __sys_pwritev(fd, &v, 1, lo(near), hi(near)), -EINVAL);
    r.want("pwritev2", __sys_pwritev2(fd, &v, 1, lo(near), hi(near), 0), -EINVAL);
    // A file system whose largest size is smaller refuses the seek itself.
    long long at = 0;
    long seek = __sys__llseek(fd, hi(near), lo(near), &at, SEEK_SET);
    if (seek == 0) r.want("read after _llseek", __sys_read(fd, buf, 10), -EINVAL);
    else r.want("_llseek", seek, -EINVAL);
    long long off = page_back;
    int null = open("/dev/null", O_WRONLY);
    r.want("sendfile64", __sys_sendfile64(null, fd, &off, 8192), -EINVAL);
    r.want("sendfile64's offset", off == page_back, 1);
    close(null);
    int p[2];
    if (pipe(p) == 0) {
        r.want("splice file to pipe", __sys_splice(fd, &off, p[1], nullptr, 8192, 0), -EINVAL);
        r.want("pipe filled", write(p[1], buf, 16), 16);
        r.want("splice pipe to file", __sys_splice(p[0], nullptr, fd, &off, 8192, 0), -EINVAL);
        r.want("splice offset", off == page_back, 1);
        close(p[0]);
        close(p[1]);
    }
    // The last position, -1, and sums that pass the largest position by
    // one, for the other calls that take a range.
    r.want("pread64 at the last position", __sys_pread64(fd, buf, 1, 0, hi(kMax), lo(kMax)), -EINVAL);
    r.want("pread64 at -1", __sys_pread64(fd, buf, 1, 0, -1, -1), -EINVAL);
    r.want("pwrite64 at the last position", __sys_pwrite64(fd, buf, 1, 0, hi(kMax), lo(kMax)), -EINVAL);
    r.want("preadv2", __sys_preadv2(fd, &v, 1, lo(near), hi(near), 0), -EINVAL);
    null = open("/dev/null", O_WRONLY);
    for (long long at_start : kLastAndMinusOne) {
        off = at_start;
        r.want("sendfile64 at the last position or -1", __sys_sendfile64(null, fd, &off, 1), -EINVAL);
        r.want("sendfile64's offset kept", off == at_start, 1);
    }
    close(null);
    long long in = page_back, out = 0;
    r.want("copy_file_range from past the end", __sys_copy_file_range(fd, &in, fd, &out, 8192, 0), 0);
    r.want("copy_file_range's offsets kept", in == page_back && out == 0, 1);
    in = 0;
    for (long long to : (const long long[]){page_back, kMax}) {
        out = to;
        r.want("copy_file_range to past the largest size", __sys_copy_file_range(fd, &in, fd, &out, 8192, 0), -EFBIG);
        r.want("copy_file_range's offsets kept", in == 0 && out == to, 1);
    }
    struct {
        const char* what;
        long long offset, length;
        long fadvise, sync, fallocate;
    } const ranges[] = {
        {"the last position, length 1", kMax, 1, 0, -EINVAL, -EFBIG},
        {"a sum one past the last position", near, 6, 0, -EINVAL, -EFBIG},
        {"the largest offset and length", kMax, kMax, 0, -EINVAL, -EFBIG},
        {"offset -1", -1, 1, -EINVAL, -EINVAL, -EINVAL},
        {"length -1", 0, -1, -EINVAL, -EINVAL, -EINVAL},
        // Beyond what a mapping can hold: nothing to write back.
        {"a range ending at the last position", page_back, 4095, 0, 0, -EFBIG},
    };
    for (const auto& c : ranges) {
        char what[96];
        for (int advice : (const int[]){3, 4}) {  // will need, don't need
            snprintf(what, sizeof what, "fadvise %d, %s", advice, c.what);
            r.want(what, __sys_fadvise64_64(fd, advice, hi(c.offset), lo(c.offset), hi(c.length), lo(c.length)),
                   c.fadvise);
        }
        snprintf(what, sizeof what, "sync_file_range, %s", c.what);
        r.want(what, __sys_sync_file_range2(fd, 7, hi(c.offset), lo(c.offset), hi(c.length), lo(c.length)), c.sync);
        for (int mode : (const int[]){0, 1, 3}) {  // allocate, keep size, punch a hole
            snprintf(what, sizeof what, "fallocate %d, %s", mode, c.what);
            r.want(what, __sys_fallocate(fd, mode, hi(c.offset), lo(c.offset), hi(c.length), lo(c.length)),
                   c.fallocate);
        }
    }
    r.want("readahead to the last position", __sys_readahead(fd, 0, hi(page_back), lo(page_back), 8192), 0);
    r.want("readahead at -1", __sys_readahead(fd, 0, -1, -1, 1), -EINVAL);
    if (pipe(p) == 0) {
        for (long long at_start : kLastAndMinusOne) {
            off = at_start;
            r.want("splice from the last position or -1", __sys_splice(fd, &off, p[1], nullptr, 1, 0), -EINVAL);
            r.want("splice's offset kept", off == at_start, 1);
        }
        close(p[0]);
        close(p[1]);
    }
    r.want("fstat", fstat(fd, &after), 0);
    r.want("size", (long)after.st_size, kDataBytes);
    r.want("blocks", (long)after.st_blocks, (long)before.st_blocks);
    static char back[kDataBytes];
    r.want("read back", pread(fd, back, kDataBytes, 0), kDataBytes);
    r.want("data kept", memcmp(back, data, kDataBytes), 0);
    close(fd);
    unlink(path);
    return r.failed;
}

// The rows as root, then as 65534 in a child.
void both_users(const char* dir) {
    char path[96];
    snprintf(path, sizeof path, "%s/ROOT.BIN", dir);
    CHECK(range_end_rows(path) == 0);
    snprintf(path, sizeof path, "%s/NOBODY.BIN", dir);
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        if (__sys_setgroups(0, 0) || __sys_setgid(kNobody) || __sys_setuid(kNobody) || getuid() != kNobody) _exit(100);
        _exit(range_end_rows(path));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool plain_storage_boot() {
    static char buf[1024];
    if (utest_read_file("/proc/cmdline", buf, sizeof buf) < 0) return false;
    return !strstr(buf, "storage_sd=") && !strstr(buf, "sdhci.");
}

void on_card(const char* dev, const char* dir, const char* type, const char* options) {
    if (!plain_storage_boot()) utest_skip("the card of another storage boot");
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end && stat(dev, &st) != 0;) usleep(10000);
    mkdir(dir, 0755);
    int r = mount(dev, dir, type, 0, options);
    if (r == -1 && errno == ENODEV) utest_skip("file system not in this kernel");
    REQUIRE(r == 0);
    CHECK(chmod(dir, 0777) == 0 || errno == EPERM);
    both_users(dir);
    CHECK(umount2(dir, 0) == 0);
}

}  // namespace

UTEST(range_ends, tmpfs) {
    mkdir("/tmp/range-tmpfs", 0755);
    REQUIRE(mount("none", "/tmp/range-tmpfs", "tmpfs", 0, "mode=1777") == 0);
    both_users("/tmp/range-tmpfs");
    CHECK(umount2("/tmp/range-tmpfs", 0) == 0);
}

UTEST(range_ends, fat_on_the_card) { on_card("/dev/mmcblk0p1", "/tmp/range-fat", "vfat", "umask=0"); }

UTEST(range_ends, ext4_on_the_card) { on_card("/dev/mmcblk0p2", "/tmp/range-ext4", "ext4", nullptr); }
