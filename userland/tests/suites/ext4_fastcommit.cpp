// An ext4 volume made with -O fast_commit (p2): fsyncs of small appends
// write fast commits instead of full journal commits; a change the log
// cannot describe (a directory renamed) makes the next fsync a full commit
// and is counted. The host judges the volume afterwards (e2fsck -fn,
// debugfs: tests/user/ext4_image.py check-fastcommit); power cuts of such
// a volume are judged by tests/user/ext4_powercut.py.
#include "acl_rows.h"
#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

const char* const kDir = "/mnt-fc";

// The number at the start of line `line` (0-based) of a /proc text.
long proc_number(const char* path, int line) {
    static char buf[4096];
    if (utest_read_file(path, buf, sizeof buf) <= 0) return -1;
    const char* p = buf;
    for (int k = 0; k < line && p; k++) {
        p = strchr(p, '\n');
        if (p) p++;
    }
    return p ? strtol(p, nullptr, 10) : -1;
}

long full_commits() { return proc_number("/proc/fs/jbd2/mmcblk0p2-8/info", 0); }
long fast_commits() { return proc_number("/proc/fs/ext4/mmcblk0p2/fc_info", 1); }

unsigned char g_data[4096];

}  // namespace

UTEST(ext4_fastcommit, fsyncs_of_appends_write_fast_commits) {
    wait_for_disk();
    mkdir(kDir, 0755);
    REQUIRE(mount(kVolumeDev, kDir, "ext4", 0, nullptr) == 0);
    int fd = open("/mnt-fc/log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    for (unsigned k = 0; k < sizeof g_data; k++) g_data[k] = (unsigned char)(k * 7 + 1);
    // The first fsync after the mount is a full commit (the journal has
    // committed nothing yet).
    CHECK(write(fd, g_data, 100) == 100 && __sys_fsync(fd) == 0);
    long t0 = full_commits(), c0 = fast_commits();
    REQUIRE(t0 >= 0 && c0 >= 0);
    constexpr int kAppends = 20;
    for (int k = 1; k <= kAppends; k++) CHECK(write(fd, g_data + 100 * k, 100) == 100 && __sys_fsync(fd) == 0);
    long t1 = full_commits(), c1 = fast_commits();
    CHECK(t1 - t0 < kAppends / 2);
    CHECK(c1 - c0 > kAppends / 2);
    // A directory renamed: the next fsync falls back to a full commit.
    CHECK(mkdir("/mnt-fc/d1", 0755) == 0);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(rename("/mnt-fc/d1", "/mnt-fc/d2") == 0);
    CHECK(write(fd, g_data, 100) == 100 && __sys_fsync(fd) == 0);
    static char info[4096];
    CHECK(utest_read_file("/proc/fs/ext4/mmcblk0p2/fc_info", info, sizeof info) > 0);
    CHECK(strstr(info, "\"Dir renamed\":\t1\n") != nullptr);
    // The new folder fell back to a full commit too, but no record failed
    // to be allocated: "Insufficient memory" stays 0.
    CHECK(strstr(info, "\"Insufficient memory\":\t0\n") != nullptr);
    close(fd);
    REQUIRE(umount2(kDir, 0) == 0);
    unsigned crc = crc32(0, g_data, 100 * (kAppends + 1));
    crc = crc32(crc, g_data, 100);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /log %d %08x 1\nD 2 /d2\n", 100 * (kAppends + 2), crc);
    CHECK(save_text());
}

// A seeded stream of changes, each fsync'ed file by fast commits where they
// can describe it, verified after a remount and judged by the host.
UTEST(ext4_fastcommit, a_stream_of_changes) { stream_on(kVolumeDev, kDir, "ext4", 2, 91, 250); }

// ACLs on an ext4 volume with 1 KiB blocks and no attribute inodes (the
// same rows run on volumes with them in ext4_eainode).
UTEST(ext4_fastcommit, acls_are_set_inherited_and_removed) {
    wait_for_disk();
    mkdir(kDir, 0755);
    REQUIRE(mount(kVolumeDev, kDir, "ext4", 0, nullptr) == 0);
    acl_rows::run(kDir);
    REQUIRE(umount2(kDir, 0) == 0);
}
