// The memory devices as a program sees them: null, zero, full, the random
// devices and the kernel log device.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
int open_device(const char* path, int flags) {
    struct stat st;
    if (stat(path, &st) < 0 || !S_ISCHR(st.st_mode)) utest_skip("the device node is not there");
    int fd = open(path, flags);
    if (fd < 0 && errno == ENXIO) utest_skip("no driver behind the device node");
    return fd;
}
}  // namespace

UTEST(chardev, null_swallows_and_ends) {
    int fd = open_device("/dev/null", O_RDWR);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "anything", 8) == 8);
    char buf[8];
    CHECK(read(fd, buf, sizeof(buf)) == 0);
    close(fd);
}

UTEST(chardev, zero_reads_zeros) {
    int fd = open_device("/dev/zero", O_RDWR);
    REQUIRE(fd >= 0);
    char buf[5000];
    memset(buf, 'x', sizeof(buf));
    CHECK(read(fd, buf, sizeof(buf)) == (long)sizeof(buf));
    bool zeros = true;
    for (char c : buf) zeros &= c == 0;
    CHECK(zeros);
    CHECK(write(fd, buf, 10) == 10);
    close(fd);
}

UTEST(chardev, full_refuses_writes) {
    int fd = open_device("/dev/full", O_RDWR);
    REQUIRE(fd >= 0);
    CHECK_ERR(write(fd, "x", 1), ENOSPC);
    char c = 1;
    CHECK(read(fd, &c, 1) == 1 && c == 0);
    close(fd);
}

UTEST(chardev, urandom_gives_varied_bytes) {
    int fd = open_device("/dev/urandom", O_RDONLY);
    REQUIRE(fd >= 0);
    unsigned char a[64], b[64];
    CHECK(read(fd, a, sizeof(a)) == (long)sizeof(a));
    CHECK(read(fd, b, sizeof(b)) == (long)sizeof(b));
    CHECK(memcmp(a, b, sizeof(a)) != 0);
    int distinct = 0;
    bool seen[256] = {};
    for (unsigned char c : a) distinct += !seen[c], seen[c] = true;
    CHECK(distinct > 20);
    close(fd);
}

UTEST(chardev, kmsg_write_reaches_the_log) {
    int fd = open_device("/dev/kmsg", O_WRONLY);
    REQUIRE(fd >= 0);
    const char* line = "<5>utest: a line through /dev/kmsg\n";
    CHECK(write(fd, line, strlen(line)) == (long)strlen(line));
    close(fd);
    int size = klogctl(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
    REQUIRE(size > 0);
    static char log[1 << 17];
    int n = klogctl(SYSLOG_ACTION_READ_ALL, log, size < (int)sizeof(log) ? size : (int)sizeof(log));
    REQUIRE(n > 0);
    log[n < (int)sizeof(log) ? n : (int)sizeof(log) - 1] = 0;
    // A user write without a facility is stored as facility 1 (user), so
    // level 5 reads back as <13>; the prefix is not part of the text.
    const char* at = strstr(log, "utest: a line through /dev/kmsg");
    CHECK(at && !strstr(at + 1, "utest: a line through /dev/kmsg"));
    const char* rec = at;
    while (rec && rec > log && rec[-1] != '\n') rec--;
    CHECK(rec && !strncmp(rec, "<13>", 4));
}

UTEST(chardev, kmsg_records_read_back) {
    int fd = open_device("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    REQUIRE(fd >= 0);
    char rec[1024];
    long n = read(fd, rec, sizeof(rec) - 1);
    REQUIRE(n > 0);
    rec[n] = 0;
    // "level,sequence,microseconds,flags;text\n"
    char* semi = strchr(rec, ';');
    CHECK(semi && rec[n - 1] == '\n');
    int commas = 0;
    for (char* p = rec; p < semi; p++) commas += *p == ',';
    CHECK(commas >= 3);
    struct pollfd p = {fd, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 1);
    while (read(fd, rec, sizeof(rec)) > 0)
        ;
    CHECK_ERR(read(fd, rec, sizeof(rec)), EAGAIN);  // all read
    close(fd);
}

// Mapping /dev/mem shows the page frames at the file offset: the same bytes
// a read at that offset gives; offsets at or above 4 GB are refused.
UTEST(chardev, mem_maps_page_frames) {
    if (geteuid() != 0) utest_skip("/dev/mem needs CAP_SYS_RAWIO");
    int fd = open("/dev/mem", O_RDONLY);
    if (fd < 0) utest_skip("no /dev/mem");
    unsigned char want[64];
    REQUIRE(pread(fd, want, sizeof(want), 0x3000) == (long)sizeof(want));
    long p = __sys_mmap(0, 4096, 1 /* read */, 1 /* shared */, fd, 0x3000);
    REQUIRE(p > 0 || p < -4095);
    CHECK(!memcmp((void*)p, want, sizeof(want)));
    CHECK(__sys_munmap(p, 4096) == 0);
    // A page offset of 2^20 is the 4 GB line.
    CHECK(__sys_mmap2(0, 4096, 1, 1, fd, 1ul << 20) == -EINVAL);
    CHECK(__sys_mmap2(0, 8192, 1, 1, fd, (1ul << 20) - 1) == -EINVAL);
    close(fd);
}
