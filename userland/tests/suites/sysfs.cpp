// /sys as a program sees it: the top directories, kernel attributes and
// the devices of the platform.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock_source.h"
#include "utest.h"

namespace {
// Turns a system without sysfs into a skip. The tmpfs, clock and interrupt cases do not call it:
// they REQUIRE their paths, so there a missing one is a failure.
void need_sysfs() {
    struct stat st;
    if (stat("/sys/kernel", &st) < 0) utest_skip("sysfs is not mounted on /sys");
}

// Returns -1 when the directory cannot be opened and 0 when it is empty, and callers rely on the
// difference. Names with a leading dot are not counted: ".", ".." and "cpu0" give 1.
int entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
}  // namespace

UTEST(sysfs, top_directories) {
    need_sysfs();
    static const char* const dirs[] = {"/sys/kernel", "/sys/devices", "/sys/bus", "/sys/class", "/sys/dev", "/sys/fs"};
    int absent = 0;
    for (const char* d : dirs) {
        struct stat st;
        // Only ENOENT counts as absent. Another stat error falls through to the CHECK below, which
        // repeats the call and fails.
        if (stat(d, &st) < 0 && errno == ENOENT) {
            printf("# %s is not provided\n", d);
            absent++;
            continue;
        }
        CHECK(stat(d, &st) == 0 && S_ISDIR(st.st_mode));
    }
    // The skip waits for the end of the loop, so one absent directory does not keep the later ones
    // from being checked.
    if (absent) utest_skip("some directories are not provided");
}

UTEST(sysfs, platform_devices_are_listed) {
    need_sysfs();
    CHECK(entries("/sys/devices") > 0);
    // A missing bus (-1) skips, while a bus that exists without devices (0) goes on and fails the
    // next check.
    if (entries("/sys/bus/platform/devices") < 0) utest_skip("no platform bus in /sys");
    CHECK(entries("/sys/bus/platform/devices") > 0);
}

UTEST(sysfs, attributes_read_and_refuse_writes) {
    need_sysfs();
    char text[256];
    DIR* d = opendir("/sys/kernel");
    REQUIRE(d);
    int read_ok = 0;
    while (struct dirent* e = readdir(d)) {
        // This drops directories early where d_type is filled in; the S_ISREG test below catches
        // those reported with an unknown type.
        if (e->d_name[0] == '.' || e->d_type == DT_DIR) continue;
        char path[128];
        // The prefix takes 12 bytes, which leaves 115 for the name and one for the terminator.
        snprintf(path, sizeof(path), "/sys/kernel/%s", e->d_name);
        struct stat st;
        // One read bit for anyone is enough; attributes that can only be written are passed over.
        if (stat(path, &st) < 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0444)) continue;
        // An attribute that reads as empty (0) counts too. A failed read adds nothing, and the
        // case fails only if no attribute could be read.
        read_ok += utest_read_file(path, text, sizeof(text)) >= 0;
        if (!(st.st_mode & 0222)) CHECK_ERR(open(path, O_WRONLY), EACCES);
    }
    closedir(d);
    CHECK(read_ok > 0);
    CHECK_ERR(mkdir("/sys/kernel/utest", 0755), EPERM);
}

UTEST(sysfs, device_numbers_link_to_devices) {
    need_sysfs();
    struct stat st;
    CHECK(stat("/sys/dev/char", &st) == 0 && S_ISDIR(st.st_mode));
    char target[256] = {};
    // /dev/null is 1:3 when the memory devices are there.
    if (lstat("/sys/dev/char/1:3", &st) == 0) CHECK(S_ISLNK(st.st_mode) && readlink("/sys/dev/char/1:3", target, 255) > 0);
}

// tmpfs has its directory under /sys/fs with an (empty) "features" group.
UTEST(sysfs, tmpfs_features_group) {
    struct stat st;
    REQUIRE(stat("/sys/fs/tmpfs", &st) == 0);
    CHECK(S_ISDIR(st.st_mode));
    REQUIRE(stat("/sys/fs/tmpfs/features", &st) == 0);
    CHECK(S_ISDIR(st.st_mode));
}

// The clock sources and the tick device as sysfs shows them; writing a
// name chooses a clock source, a lone newline goes back to the best one.
UTEST(sysfs, clock_source_and_event_devices) {
    const char* cs = "/sys/devices/system/clocksource/clocksource0/";
    char path[128], buf[128];
    snprintf(path, sizeof(path), "%savailable_clocksource", cs);
    REQUIRE(utest_read_file(path, buf, sizeof(buf)) > 0);
    // The list names several sources, so each is searched for; the current source is a single name
    // and is compared whole, newline included.
    CHECK(strstr(buf, "timebase") && strstr(buf, "jiffies"));
    snprintf(path, sizeof(path), "%scurrent_clocksource", cs);
    CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "timebase\n"));
    {
        // Declared before the first write so that it covers both writes. Its block closes before
        // the last read, which therefore sees the clock after keep is gone.
        clock_source::choice keep;  // "timebase" again however the case ends
        CHECK(utest_write_file(path, "jiffies\n") == 0);
        CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "jiffies\n"));
        CHECK(utest_write_file(path, "\n") == 0);
    }
    CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "timebase\n"));
    snprintf(path, sizeof(path), "%sunbind_clocksource", cs);
    CHECK(utest_write_file(path, "no-such-clock") == -1 && errno == ENODEV);
    struct stat st;
    // path still names unbind_clocksource here: an attribute that can be written by its owner and
    // read by nobody.
    CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0200);
    const char* ce = "/sys/devices/system/clockevents/clockevent0/";
    snprintf(path, sizeof(path), "%scurrent_device", ce);
    CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "decrementer\n"));
    snprintf(path, sizeof(path), "%sunbind_device", ce);
    CHECK(utest_write_file(path, "decrementer") == -1 && errno == EBUSY);  // the tick device, and no other
    CHECK(utest_write_file(path, "nothing") == -1 && errno == ENODEV);
}

// Each interrupt descriptor has a directory under /sys/kernel/irq.
UTEST(sysfs, interrupt_descriptors) {
    DIR* d = opendir("/sys/kernel/irq");
    REQUIRE(d);
    int lines = 0, with_actions = 0;
    char path[128], buf[256];
    for (dirent* e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        lines++;
        static const char* const attrs[] = {"per_cpu_count", "chip_name", "hwirq", "type", "wakeup", "name", "actions"};
        for (const char* a : attrs) {
            snprintf(path, sizeof(path), "/sys/kernel/irq/%s/%s", e->d_name, a);
            struct stat st;
            // The mask strips the file type, so a regular file's 0100444 compares as 0444.
            CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0444);
        }
        snprintf(path, sizeof(path), "/sys/kernel/irq/%s/type", e->d_name);
        CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && (!strcmp(buf, "edge\n") || !strcmp(buf, "level\n")));
        snprintf(path, sizeof(path), "/sys/kernel/irq/%s/actions", e->d_name);
        long n = utest_read_file(path, buf, sizeof(buf));
        if (n > 0) {
            with_actions++;
            // n is the length read, so this is the last byte; the test for n > 0 keeps the index
            // from being -1.
            CHECK(buf[n - 1] == '\n');
        } else {
            // A failed read (negative n) also lands in this branch and fails the check.
            CHECK(n == 0);  // no handlers: not even a newline
        }
    }
    closedir(d);
    CHECK(lines >= 16);
    CHECK(with_actions > 0);
    // The reset switch's line names its handler.
    bool rsw = false;
    // Goes by number instead of listing the directory; a number without a descriptor just fails to
    // read and is passed over.
    for (int irq = 0; irq < 64 && !rsw; irq++) {
        snprintf(path, sizeof(path), "/sys/kernel/irq/%d/actions", irq);
        if (utest_read_file(path, buf, sizeof(buf)) > 0 && strstr(buf, "gcn-rsw")) rsw = true;
    }
    CHECK(rsw);
}

// The EXI channels' SPI controllers are devices of the class "spi_master".
UTEST(sysfs, spi_controllers_in_their_class) {
    struct stat st;
    if (stat("/sys/bus/spi", &st) < 0) utest_skip("no SPI bus");
    char path[64], link[160];
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof(path), "/sys/class/spi_master/spi%d", i);
        // readlink adds no terminator: at most 159 bytes are asked for, so link[n] stays inside
        // the 160.
        long n = readlink(path, link, sizeof(link) - 1);
        CHECK(n > 0);
        if (n > 0) {
            link[n] = 0;
            CHECK(strstr(link, "/devices/") != nullptr);
        }
    }
}
