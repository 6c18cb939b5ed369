// Ranges whose end passes the largest file position, on tmpfs and on the
// card's FAT and ext4 partitions (the storage boot), as root and as uid
// 65534: each call is refused before the file system sees it, the file
// keeps its size, blocks and data, and a hole punched there stops nothing.
// Then sizes, allocations and seeks at each file system's own largest size
// and its data and holes, and bytes a shared mapping stored past the end
// (on ramfs and a memfd too).  The host judges the card's volumes
// afterwards (storage_image.py check).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long long kMax = 0x7fffffffffffffffll;
constexpr unsigned kNobody = 65534;
constexpr long kDataBytes = 3 * 4096 + 100;
constexpr int kSeekData = 3, kSeekHole = 4;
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

// The row set's file: kDataBytes bytes of the pattern k * step + 1,
// written and synced; -1 when it cannot be opened.
int open_filled(rows& r, char* data, int step, struct stat* before) {
    int fd = open(r.path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        printf("# %s: open failed, errno %d\n", r.path, errno);
        return -1;
    }
    for (long k = 0; k < kDataBytes; k++) data[k] = (char)(k * step + 1);
    r.want("write", write(fd, data, kDataBytes), kDataBytes);
    r.want("fsync", __sys_fsync(fd), 0);
    r.want("fstat", fstat(fd, before), 0);
    return fd;
}

// The file kept its size, blocks and bytes; it is closed and removed.
int close_kept(rows& r, int fd, const char* data, const struct stat& before) {
    struct stat after;
    r.want("fstat", fstat(fd, &after), 0);
    r.want("size", (long)after.st_size, kDataBytes);
    r.want("blocks", (long)after.st_blocks, (long)before.st_blocks);
    static char back[kDataBytes];
    r.want("read back", pread(fd, back, kDataBytes, 0), kDataBytes);
    r.want("data kept", memcmp(back, data, kDataBytes), 0);
    close(fd);
    unlink(r.path);
    return r.failed;
}

// The calls of one user on one file; the number of rows that failed.
int range_end_rows(const char* path) {
    rows r{path};
    // Data in the first pages: a range end that wrapped would reach them.
    static char data[kDataBytes];
    struct stat before;
    int fd = open_filled(r, data, 7, &before);
    if (fd < 0) return 1;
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
    return close_kept(r, fd, data, before);
}

// What a file system's own paths do at the edges of its largest size:
// sizes, allocations and seeks there are refused (or land exactly on it),
// and the file keeps its size, blocks and data.
enum class fs_kind { tmpfs, fat, ext4 };
struct volume {
    long long max_bytes;  // the largest file size
    fs_kind kind;
};

int size_edge_rows(const char* path, const volume& v) {
    rows r{path};
    static char data[kDataBytes];
    struct stat before;
    int fd = open_filled(r, data, 5, &before);
    if (fd < 0) return 1;
    const long long max = v.max_bytes, page_back = kMax - 4095;
    r.want("ftruncate64 past the largest size", __sys_ftruncate64(fd, 0, hi(max + 1), lo(max + 1)), -EFBIG);
    r.want("ftruncate64 2^63-4096", __sys_ftruncate64(fd, 0, hi(page_back), lo(page_back)), -EFBIG);
    r.want("ftruncate64 -1", __sys_ftruncate64(fd, 0, -1, -1), -EINVAL);
    r.want("truncate64 2^63-1", __sys_truncate64(path, 0, hi(kMax), lo(kMax)), -EFBIG);
    r.want("truncate64 -2^63", __sys_truncate64(path, 0, (long)0x80000000ul, 0), -EINVAL);
    r.want("fallocate 1 byte at the largest size", __sys_fallocate(fd, 0, hi(max), lo(max), 0, 1), -EFBIG);
    r.want("fallocate keep-size across the largest size",
           __sys_fallocate(fd, 1, hi(max - 4096), lo(max - 4096), 0, 8192), -EFBIG);
    r.want("fallocate at -1", __sys_fallocate(fd, 0, -1, -1, 0, 1), -EINVAL);
    r.want("fallocate length 0", __sys_fallocate(fd, 0, 0, 0, 0, 0), -EINVAL);
    r.want("fallocate punch without keep-size", __sys_fallocate(fd, 2, 0, 0, 0, 4096), -EOPNOTSUPP);
    r.want("fallocate mode -1", __sys_fallocate(fd, -1, 0, 0, 0, 4096), -EOPNOTSUPP);
    if (v.kind != fs_kind::fat)
        r.want("fallocate punch across the largest size",
               __sys_fallocate(fd, 3, hi(max - 4096), lo(max - 4096), 0, 8192), -EFBIG);
    if (v.kind == fs_kind::ext4) {
        r.want("fallocate collapse at 1", __sys_fallocate(fd, 8, 0, 1, 0, 4096), -EINVAL);
        r.want("fallocate insert at the end", __sys_fallocate(fd, 0x20, 0, 4 * 4096, 0, 4096), -EINVAL);
        r.want("fallocate insert past the largest size", __sys_fallocate(fd, 0x20, 0, 0, hi(max), lo(max) & ~4095l),
               -EFBIG);
    } else {
        if (v.kind == fs_kind::fat) r.want("fallocate punch", __sys_fallocate(fd, 3, 0, 0, 0, 4096), -EOPNOTSUPP);
        r.want("fallocate collapse", __sys_fallocate(fd, 8, 0, 0, 0, 4096), -EOPNOTSUPP);
        r.want("fallocate insert", __sys_fallocate(fd, 0x20, 0, 0, 0, 4096), -EOPNOTSUPP);
        r.want("fallocate zero range", __sys_fallocate(fd, 0x10, 0, 0, 0, 4096), -EOPNOTSUPP);
    }
    // Seeks: data and holes of a file written in one piece, and the largest position.
    long long at = -2;
    auto seek = [&](long long off, int whence) {
        at = -2;
        long got = __sys__llseek(fd, hi(off), lo(off), &at, whence);
        return got ? (long long)got : at;
    };
    r.want("SEEK_DATA 0", (long)seek(0, kSeekData), 0);
    r.want("SEEK_DATA at the last byte", (long)seek(kDataBytes - 1, kSeekData), kDataBytes - 1);
    r.want("SEEK_DATA at the end", (long)seek(kDataBytes, kSeekData), -ENXIO);
    r.want("SEEK_DATA -1", (long)seek(-1, kSeekData), -ENXIO);
    r.want("SEEK_DATA 2^63-1", (long)seek(kMax, kSeekData), -ENXIO);
    r.want("SEEK_HOLE 0", (long)seek(0, kSeekHole), kDataBytes);
    r.want("SEEK_HOLE at the end", (long)seek(kDataBytes, kSeekHole), -ENXIO);
    r.want("SEEK_HOLE -2^63", (long)seek((long long)0x8000000000000000ull, kSeekHole), -ENXIO);
    r.want("SEEK_SET to the largest size", seek(max, SEEK_SET) == max, 1);
    r.want("SEEK_SET past the largest size", (long)seek(max + 1, SEEK_SET), -EINVAL);
    r.want("SEEK_END to past the largest size", (long)seek(max - kDataBytes + 1, SEEK_END), -EINVAL);
    r.want("the offset after refusals", seek(0, SEEK_CUR) == max, 1);
    return close_kept(r, fd, data, before);
}

// Which of a file's pages each count and each advice touched, for ranges
// whose ends lie past the largest page index (2^44 bytes): a last page past
// it means "to the end", a first page past it holds nothing.  mincore judges
// what is cached.
constexpr int kPages = 10;
constexpr long long kPastIndex = 1ll << 44;

unsigned cached_mask(int fd) {
    long a = __sys_mmap(0, kPages * 4096, 1, 1, fd, 0);  // read-only, shared
    if ((unsigned long)a >= (unsigned long)-4095) return ~0u;
    unsigned char vec[kPages] = {};
    unsigned mask = 0;
    if (__sys_mincore(a, kPages * 4096, vec) == 0)
        for (int k = 0; k < kPages; k++) mask |= (vec[k] & 1u) << k;
    else mask = ~0u;
    __sys_munmap(a, kPages * 4096);
    return mask;
}

int page_rows(const char* path, const volume& v) {
    rows r{path};
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 1;
    static char data[kPages * 4096];
    for (int k = 0; k < kPages * 4096; k++) data[k] = (char)(k * 3 + 1);
    r.want("write", write(fd, data, sizeof data), sizeof data);
    r.want("fsync", __sys_fsync(fd), 0);
    const unsigned all = (1u << kPages) - 1;
    auto cache_all = [&] {
        static char back[kPages * 4096];
        r.want("read", pread(fd, back, sizeof back, 0), sizeof back);
        r.want("all cached", (long)cached_mask(fd), all);
    };
    struct {
        const char* what;
        unsigned long long off, len, cached;
    } const counts[] = {
        {"0, 2^44+4096", 0, kPastIndex + 4096, 10},
        {"4096, 2^44+1", 4096, kPastIndex + 1, 9},
        {"0, 2^64-1", 0, ~0ull, 10},
        {"8192, 0", 8192, 0, 8},
        {"2^44, 8192", (unsigned long long)kPastIndex, 8192, 0},
        {"2^44+4096, 2^64-2^44", (unsigned long long)kPastIndex + 4096, 0ull - kPastIndex, 0},
        {"12288, 8192", 12288, 8192, 2},
    };
    cache_all();
    for (const auto& c : counts) {
        unsigned long long range[2] = {c.off, c.len}, st[5] = {};
        char what[96];
        snprintf(what, sizeof what, "cachestat %s", c.what);
        r.want(what, __sys_cachestat(fd, range, st, 0), 0);
        snprintf(what, sizeof what, "cachestat %s cached", c.what);
        r.want(what, (long)st[0], (long)c.cached);
    }
    // Advice does nothing to a file with no storage behind it.
    if (v.kind != fs_kind::tmpfs) {
        struct {
            const char* what;
            int advice;
            long long off, len;
            unsigned before, after;  // pages cached before and after
        } const advices[] = {
            {"don't need 0, 2^44+8192", 4, 0, kPastIndex + 8192, all, 0},
            {"don't need 2^44, 8192", 4, kPastIndex, 8192, all, all},
            {"don't need 8192, 2^44", 4, 8192, kPastIndex, all, 0x3},
            {"don't need 2^44-4096, 2^44", 4, kPastIndex - 4096, kPastIndex, all, all},
            {"don't need 0, 8192", 4, 0, 8192, all, all & ~0x3u},
            {"will need 2^44, 8192", 3, kPastIndex, 8192, 0, 0},
            {"will need 8192, 2^44+8192", 3, 8192, kPastIndex + 8192, 0, all & ~0x3u},
            {"will need 2^44+4096, 2^63-2^44-4097", 3, kPastIndex + 4096, kMax - kPastIndex - 4096, 0, 0},
        };
        for (const auto& c : advices) {
            char what[96];
            if (c.before == all) cache_all();
            else r.want("drop all", __sys_fadvise64_64(fd, 4, 0, 0, 0, 0), 0);
            r.want("cached before", (long)cached_mask(fd), c.before);
            snprintf(what, sizeof what, "fadvise %s", c.what);
            r.want(what, __sys_fadvise64_64(fd, c.advice, hi(c.off), lo(c.off), hi(c.len), lo(c.len)), 0);
            // Read-ahead completes on its own time.
            unsigned got = cached_mask(fd);
            for (long long end = utest_now_ms() + 2000; got != c.after && utest_now_ms() < end; got = cached_mask(fd))
                usleep(10000);
            snprintf(what, sizeof what, "pages cached after %s", c.what);
            r.want(what, (long)got, c.after);
        }
        // Don't-need starts the write-back of every dirty page of the range
        // before it drops the clean ones.
        r.want("rewrite", pwrite(fd, data, sizeof data, 0), sizeof data);
        r.want("don't need 0, 2^44+8192 with dirty pages",
               __sys_fadvise64_64(fd, 4, 0, 0, hi(kPastIndex + 8192), lo(kPastIndex + 8192)), 0);
        unsigned long long range[2] = {0, 0}, st[5] = {};
        for (long long end = utest_now_ms() + 2000; utest_now_ms() < end; usleep(10000))
            if (__sys_cachestat(fd, range, st, 0) || !st[1]) break;
        r.want("pages still dirty after don't need", (long)st[1], 0);
    }
    close(fd);
    unlink(path);
    return r.failed;
}

// Bytes stored through a shared mapping past the end of a file, inside
// its last page, are not file data: whatever makes the file longer (a new
// size, a write beyond the end, an allocation) shows zeros there.
int past_end_rows(int fd, const char* what) {
    rows r{what};
    constexpr long kSize = 100;
    static char buf[3 * 4096];
    // How the file grows from kSize bytes, and how far.
    enum class grow { truncate, write, allocate, cut_then_truncate };
    struct {
        const char* name;
        grow how;
        long to;
    } const ways[] = {
        {"ftruncate to 2 pages", grow::truncate, 8192},
        {"ftruncate inside the page", grow::truncate, 3000},
        {"pwrite at 3000", grow::write, 3001},
        {"pwrite on the next page", grow::write, 4097},
        {"fallocate to 2 pages", grow::allocate, 8192},
        {"ftruncate from 3000 to 100, then to 2 pages", grow::cut_then_truncate, 8192},
    };
    for (const auto& w : ways) {
        char step[96];
        r.want("ftruncate 0", __sys_ftruncate(fd, 0), 0);
        memset(buf, 'a', sizeof buf);
        long first = w.how == grow::cut_then_truncate ? 3000 : kSize;
        r.want("pwrite the start", pwrite(fd, buf, first, 0), first);
        if (w.how == grow::cut_then_truncate) r.want("ftruncate 100", __sys_ftruncate(fd, kSize), 0);
        long m = __sys_mmap(nullptr, 4096, 3, 1 /* shared */, fd, 0);
        if (m < 0 && m > -4096) {
            r.want("mmap", m, 0);
            break;
        }
        char* page = (char*)m;
        page[kSize] = page[2000] = page[4095] = 'Z';
        r.want("msync", __sys_msync(m, 4096, 4 /* MS_SYNC */), 0);
        long got = 0;
        switch (w.how) {
        case grow::truncate:
        case grow::cut_then_truncate: got = __sys_ftruncate(fd, w.to); break;
        case grow::write: got = pwrite(fd, "w", 1, w.to - 1) == 1 ? 0 : -errno; break;
        case grow::allocate: got = __sys_fallocate(fd, 0, 0, kSize, 0, w.to - kSize); break;
        }
        if (w.how == grow::allocate && got == -EOPNOTSUPP) {
            __sys_munmap(m, 4096);
            continue;
        }
        snprintf(step, sizeof step, "%s: the growth", w.name);
        r.want(step, got, 0);
        long end = w.how == grow::write ? w.to - 1 : w.to;
        memset(buf, 'x', sizeof buf);
        snprintf(step, sizeof step, "%s: read", w.name);
        r.want(step, pread(fd, buf, (size_t)(end - kSize), kSize), end - kSize);
        long stale = 0;
        for (long k = 0; k < end - kSize; k++) stale += buf[k] != 0;
        snprintf(step, sizeof step, "%s: bytes past the old end not zero", w.name);
        r.want(step, stale, 0);
        snprintf(step, sizeof step, "%s: mapped bytes past the old end not zero", w.name);
        r.want(step, (long)(page[kSize] | page[2000] | (end >= 4096 ? page[4095] : 0)), 0);
        __sys_munmap(m, 4096);
    }
    return r.failed;
}

int past_end_rows(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        printf("# %s: open failed, errno %d\n", path, errno);
        return 1;
    }
    int failed = past_end_rows(fd, path);
    close(fd);
    unlink(path);
    return failed;
}

int all_rows(const char* path, const volume& v) {
    return range_end_rows(path) + size_edge_rows(path, v) + page_rows(path, v) + past_end_rows(path);
}

// The rows as root, then as 65534 in a child.
void both_users(const char* dir, const volume& v, int (*rows_of)(const char*, const volume&) = all_rows) {
    char path[96];
    snprintf(path, sizeof path, "%s/ROOT.BIN", dir);
    CHECK(rows_of(path, v) == 0);
    snprintf(path, sizeof path, "%s/NOBODY.BIN", dir);
    pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        if (__sys_setgroups(0, 0) || __sys_setgid(kNobody) || __sys_setuid(kNobody) || getuid() != kNobody) _exit(100);
        _exit(rows_of(path, v));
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

void on_card(const char* dev, const char* dir, const char* type, const char* options, volume v) {
    if (!plain_storage_boot()) utest_skip("the card of another storage boot");
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end && stat(dev, &st) != 0;) usleep(10000);
    mkdir(dir, 0755);
    int r = mount(dev, dir, type, 0, options);
    if (r == -1 && errno == ENODEV) utest_skip("file system not in this kernel");
    REQUIRE(r == 0);
    CHECK(chmod(dir, 0777) == 0 || errno == EPERM);
    if (!v.max_bytes) {
        // ext4 with huge files: 2^32 - 1 blocks, at most (2^32 - 1) pages.
        struct statfs sf;
        REQUIRE(statfs(dir, &sf) == 0);
        v.max_bytes = (long long)0xffffffffll * (long long)(sf.f_bsize < 4096 ? sf.f_bsize : 4096);
    }
    both_users(dir, v);
    CHECK(umount2(dir, 0) == 0);
}

}  // namespace

UTEST(range_ends, tmpfs) {
    mkdir("/tmp/range-tmpfs", 0755);
    REQUIRE(mount("none", "/tmp/range-tmpfs", "tmpfs", 0, "mode=1777") == 0);
    both_users("/tmp/range-tmpfs", {0xffffffff000ll, fs_kind::tmpfs});
    CHECK(umount2("/tmp/range-tmpfs", 0) == 0);
}

UTEST(range_ends, fat_on_the_card) { on_card("/dev/mmcblk0p1", "/tmp/range-fat", "vfat", "umask=0", {0xffffffffll, fs_kind::fat});
}

UTEST(range_ends, ext4_on_the_card) { on_card("/dev/mmcblk0p2", "/tmp/range-ext4", "ext4", nullptr, {0, fs_kind::ext4});
}

// ramfs keeps no blocks and knows no holes: only the bytes past the end.
static int past_end_only(const char* path, const volume&) { return past_end_rows(path); }

UTEST(range_ends, ramfs) {
    mkdir("/tmp/range-ramfs", 0755);
    REQUIRE(mount("none", "/tmp/range-ramfs", "ramfs", 0, "mode=1777") == 0);
    both_users("/tmp/range-ramfs", {0xffffffff000ll, fs_kind::tmpfs}, past_end_only);
    CHECK(umount2("/tmp/range-ramfs", 0) == 0);
}

// The same on a memfd, a shared-memory file with no name.
UTEST(range_ends, stored_past_the_end_of_a_memfd) {
    long fd = __sys_memfd_create("tail", 0);
    REQUIRE(fd >= 0);
    CHECK(past_end_rows((int)fd, "memfd") == 0);
    close((int)fd);
}
