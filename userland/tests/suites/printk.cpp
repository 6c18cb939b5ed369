// The kernel log from user mode: a syslog read (action 2) and a read of
// /proc/kmsg copy as many records as fit, and the rate-limit settings read
// in their own units.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
char buf[8192];

int lines_in(const char* p, long n) {
    int lines = 0;
    for (long i = 0; i < n; i++) lines += p[i] == '\n';
    return lines;
}
}  // namespace

UTEST(printk, syslog_read_takes_records_up_to_the_length) {
    if (geteuid() != 0) utest_skip("reading the log needs root");
    long unread = __sys_syslog(9, 0, 0);
    if (unread < 0) utest_skip("no syslog call");
    if (unread < 8192) utest_skip("too little unread log");
    // Records are at most about 1 KiB: 4 KiB hold several of them.
    long n = __sys_syslog(2, buf, 4096);
    CHECK(n == 4096);  // records joined, the last one cut at the length
    CHECK(lines_in(buf, n) >= 2);
    // The cut record goes on at the next read.
    long m = __sys_syslog(2, buf, 4096);
    CHECK(m > 0 && lines_in(buf, m) >= 1);
    CHECK(__sys_syslog(2, buf, 0) == 0);
    CHECK(__sys_syslog(2, nullptr, 10) == -EINVAL);
}

UTEST(printk, proc_kmsg_read_takes_several_records) {
    if (geteuid() != 0) utest_skip("reading the log needs root");
    // Something new to read.
    int k = open("/dev/kmsg", O_WRONLY);
    if (k >= 0) {
        for (int i = 0; i < 4; i++) write(k, "utest: printk line\n", 19);
        close(k);
    }
    int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0) utest_skip("no /proc/kmsg");
    long total = 0, r;
    int reads = 0;
    while ((r = read(fd, buf, sizeof(buf))) > 0 && reads < 64) {
        total += lines_in(buf, r);
        reads++;
    }
    close(fd);
    CHECK(reads >= 1);
    CHECK(total >= reads * 1l);
    CHECK(total > reads);  // more than one record a read
}

UTEST(printk, ratelimit_interval_reads_in_seconds) {
    char text[32];
    REQUIRE(utest_read_file("/proc/sys/kernel/printk_ratelimit", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "5\n"));
    REQUIRE(utest_read_file("/proc/sys/kernel/printk_ratelimit_burst", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "10\n"));
}
