// /proc/config.gz: the build configuration the image carries. The whole
// stream is printed in hex ("# config.gz: " lines) for the host's check,
// which gunzips it and compares it with the configuration and the image.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace {
constexpr long kMax = 64 * 1024;
unsigned char whole[kMax], part[kMax];

// The file read start to end in chunks of the given size; its length.
long read_in_chunks(long chunk) {
    int fd = open("/proc/config.gz", O_RDONLY);
    if (fd < 0) return -1;
    long total = 0;
    for (;;) {
        long n = read(fd, part + total, chunk);
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    return total;
}
}  // namespace

UTEST(config, file_mode_and_size) {
    struct stat st;
    REQUIRE(stat("/proc/config.gz", &st) == 0);
    CHECK((st.st_mode & 07777) == 0444);
    CHECK(S_ISREG(st.st_mode));
    long n = read_in_chunks(kMax);
    CHECK(n > 0 && n == (long)st.st_size);
    CHECK(part[0] == 0x1f && part[1] == 0x8b && part[2] == 0x08);
}

UTEST(config, reads_of_any_size_agree) {
    long n = read_in_chunks(kMax);
    REQUIRE(n > 0);
    memcpy(whole, part, n);
    const long chunks[] = {1, 3, 511, 4097};
    for (long chunk : chunks) {
        memset(part, 0, n);
        CHECK(read_in_chunks(chunk) == n);
        CHECK(!memcmp(part, whole, n));
    }
    int fd = open("/proc/config.gz", O_RDONLY);
    REQUIRE(fd >= 0);
    unsigned seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 1103515245 + 12345;
        long off = (seed >> 8) % (n + 16), len = 1 + (seed >> 4) % 300;
        unsigned char buf[300];
        long got = pread(fd, buf, len, off);
        long want = off >= n ? 0 : (off + len > n ? n - off : len);
        CHECK(got == want);
        if (got > 0) CHECK(!memcmp(buf, whole + off, got));
    }
    CHECK(lseek(fd, 0, SEEK_END) == n);
    unsigned char c;
    CHECK(read(fd, &c, 1) == 0);  // at the end
    CHECK(pread(fd, &c, 1, n + 100000) == 0);
    close(fd);
}

UTEST(config, stream_in_hex) {
    long n = read_in_chunks(kMax);
    REQUIRE(n > 0);
    char line[16 + 2 * 64 + 2];
    for (long at = 0; at < n; at += 64) {
        int len = snprintf(line, sizeof(line), "# config.gz: ");
        for (long i = at; i < at + 64 && i < n; ++i) len += snprintf(line + len, sizeof(line) - len, "%02x", part[i]);
        puts(line);
    }
}
