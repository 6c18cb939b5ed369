// The guest side of tests/user/ext4_crafted.py: volumes the host made (some
// of them damaged on purpose), mounted over two boots and judged by the
// host's tools in between and afterwards.
// "write": p6 (an inode-table count the lazy zeroing must refuse), p7
// (owners above 65535), p8 (a block count no page cache can address), then
// a synced file on each journalled volume p2, p3 and p5, and the power goes
// with those three still mounted. "replay": the same three mounted again
// after the host flipped a byte in each journal; p6 mounted again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

struct volume {
    const char* part;
    const char* options;
};

// The journalled volumes and the options whose journal features they test.
const volume kJournalled[] = {
    {"p2", ""},                                           // metadata checksums
    {"p3", "journal_checksum"},                           // without them
    {"p5", "journal_async_commit,data=journal"},          // asynchronous commit
};

unsigned char g_buf[5000];

// Prints "# mount PART: ok" or "# mount PART: errno N"; true when mounted.
bool mount_part(const char* part, const char* options, unsigned long flags = 0) {
    char dev[32], dir[32];
    snprintf(dev, sizeof dev, "/dev/mmcblk0%s", part);
    snprintf(dir, sizeof dir, "/mnt/%s", part);
    mkdir(dir, 0755);
    int r = mount(dev, dir, "ext4", flags, options);
    if (r) printf("# mount %s: errno %d\n", part, errno);
    else printf("# mount %s: ok\n", part);
    return r == 0;
}

bool umount_part(const char* part) {
    char dir[32];
    snprintf(dir, sizeof dir, "/mnt/%s", part);
    bool ok = umount2(dir, 0) == 0;
    printf("# umount %s: %s\n", part, ok ? "ok" : "failed");
    return ok;
}

// The pattern the host computes too: byte k of a file of volume n.
bool write_synced(const char* path, int n) {
    for (unsigned k = 0; k < sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 13 + n * 7 + (k >> 8));
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, g_buf, sizeof g_buf) == (long)sizeof g_buf && __sys_fsync(fd) == 0;
    close(fd);
    return ok;
}

void print_file(const char* tag, const char* path) {
    static char text[4096];
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n < 0) n = 0;
    text[n] = 0;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        printf("# %s: %s\n", tag, line);
        if (!end) break;
        line = end + 1;
    }
}

bool owned_file(const char* path, unsigned uid, unsigned gid) {
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return false;
    close(fd);
    return chown(path, uid, gid) == 0;
}

int write_run() {
    // p6: the lazy zeroing meets a descriptor whose unused count would
    // take the reserved inodes; it must leave the table alone.
    if (mount_part("p6", "init_itable=3")) {
        print_file("options p6", "/proc/fs/ext4/mmcblk0p6/options");
        sleep(15);
        umount_part("p6");
    }
    // p7: owners of more than 16 bits.
    if (mount_part("p7", "nouid32")) {
        printf("# chown big: %s\n", owned_file("/mnt/p7/big", 70000, 70001) ? "ok" : "failed");
        printf("# chown edge: %s\n", owned_file("/mnt/p7/edge", 65535, 65535) ? "ok" : "failed");
        umount_part("p7");
    }
    if (mount_part("p7", "")) {
        printf("# chown keep: %s\n", owned_file("/mnt/p7/keep", 70000, 70001) ? "ok" : "failed");
        if (owned_file("/mnt/p7/gone", 70000, 70001)) {
            struct stat st;
            stat("/mnt/p7/gone", &st);
            sync();
            unlink("/mnt/p7/gone");
            sync();
            printf("# gone: inode %lu\n", (unsigned long)st.st_ino);
        }
        umount_part("p7");
    }
    // p8: refused before anything is read past the super block.
    if (mount_part("p8", "")) umount_part("p8");
    int n = 0;
    for (const volume& v : kJournalled) {
        n++;
        if (!mount_part(v.part, v.options)) continue;
        char path[32];
        snprintf(path, sizeof path, "/mnt/%s/a", v.part);
        printf("# synced %s: %s\n", v.part, write_synced(path, n) ? "ok" : "failed");
    }
    // The power goes with the three journals holding their transactions.
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);
    return 1;
}

int replay_run() {
    for (const volume& v : kJournalled)
        if (mount_part(v.part, v.options)) umount_part(v.part);
    if (mount_part("p6", "")) umount_part("p6");
    return 0;
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/mmcblk0p8", &st) != 0; ++i) usleep(10000);
    mkdir("/mnt", 0755);
    int r = argc > 1 && !strcmp(argv[1], "replay") ? replay_run() : write_run();
    printf("# crafted: end\n");
    return r;
}
