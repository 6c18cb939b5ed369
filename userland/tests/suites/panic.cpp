// The kernel's counters and limits as user space reads them: the warning
// and oops counters, the oops limit, the module switch that cannot be
// turned back, and the image's notes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
char text[256];

bool is_count(const char* t) {
    char* end;
    strtol(t, &end, 10);
    return end != t && !strcmp(end, "\n");
}
}  // namespace

UTEST(panic, warn_and_oops_counters) {
    REQUIRE(utest_read_file("/sys/kernel/warn_count", text, sizeof(text)) > 0);
    CHECK(is_count(text));
    REQUIRE(utest_read_file("/sys/kernel/oops_count", text, sizeof(text)) > 0);
    CHECK(is_count(text));
    REQUIRE(utest_read_file("/proc/sys/kernel/oops_limit", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "10000\n"));
}

UTEST(panic, modules_disabled_only_goes_to_one) {
    REQUIRE(utest_read_file("/proc/sys/kernel/modules_disabled", text, sizeof(text)) > 0);
    CHECK(!strcmp(text, "0\n"));
    if (geteuid() != 0) return;
    int fd = open("/proc/sys/kernel/modules_disabled", O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "0\n", 2) == -1 && errno == EINVAL);  // only 1 is taken
    close(fd);
}

UTEST(panic, kernel_notes_hold_the_build_id) {
    int fd = open("/sys/kernel/notes", O_RDONLY);
    if (fd < 0) utest_skip("no /sys/kernel/notes");
    unsigned char n[256];
    long len = read(fd, n, sizeof(n));
    close(fd);
    REQUIRE(len >= 36);
    // The first note: name "GNU", type 3 (build id), 20 bytes of id.
    unsigned namesz = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
    unsigned descsz = n[4] << 24 | n[5] << 16 | n[6] << 8 | n[7];
    unsigned type = n[8] << 24 | n[9] << 16 | n[10] << 8 | n[11];
    CHECK(namesz == 4 && descsz == 20 && type == 3);
    CHECK(!memcmp(n + 12, "GNU", 4));
    printf("# %ld bytes of notes\n", len);
}

namespace {
// Writes text to the system-information selection; the write's result.
long write_sys_info(const char* t) {
    int fd = open("/proc/sys/kernel/kernel_sys_info", O_WRONLY);
    if (fd < 0) return -errno;
    long r = write(fd, t, strlen(t));
    if (r < 0) r = -errno;
    close(fd);
    return r;
}
}  // namespace

// The system-information selection reads as the names of its bits in bit
// order and is written as names; unknown names are left out, and only root
// may write it.
UTEST(panic, kernel_sys_info_reads_and_takes_names) {
    struct stat st;
    REQUIRE(stat("/proc/sys/kernel/kernel_sys_info", &st) == 0);
    CHECK((st.st_mode & 07777) == 0644);
    REQUIRE(utest_read_file("/proc/sys/kernel/kernel_sys_info", text, sizeof(text)) >= 0);
    char saved[256];
    snprintf(saved, sizeof saved, "%s", text);
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"timers,mem\n", "mem,timers\n"},
        {"tasks,bogus,blocked_tasks", "tasks,blocked_tasks\n"},
        {"locks,ftrace,all_bt,tasks,mem,timers,blocked_tasks\n", "tasks,mem,timers,locks,ftrace,all_bt,blocked_tasks\n"},
        {"mem,,Mem,timers,", "mem,timers\n"},
        {"nothing\n", "\n"},
    };
    for (const auto& r : rows) {
        CHECK(write_sys_info(r.in) == (long)strlen(r.in));
        REQUIRE(utest_read_file("/proc/sys/kernel/kernel_sys_info", text, sizeof(text)) >= 0);
        if (strcmp(text, r.out)) printf("# wrote \"%s\", read \"%s\"\n", r.in, text);
        CHECK(!strcmp(text, r.out));
    }
    // A second write on one descriptor goes on from where the first ended.
    int fd = open("/proc/sys/kernel/kernel_sys_info", O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "tasks", 5) == 5);
    CHECK(write(fd, ",timers\n", 8) == 8);
    close(fd);
    REQUIRE(utest_read_file("/proc/sys/kernel/kernel_sys_info", text, sizeof(text)) >= 0);
    if (strcmp(text, "tasks,timers\n")) printf("# two writes read \"%s\"\n", text);
    CHECK(!strcmp(text, "tasks,timers\n"));
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(65534) || __sys_setuid(65534)) _exit(2);
        _exit(write_sys_info("mem\n") == -EACCES ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(write_sys_info(saved) >= 0);
}
