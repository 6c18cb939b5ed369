// An ext4 volume whose journal holds a transaction written by debugfs
// (jo, jw, jc), mounted read-only from a writable SD card: the journal is
// replayed onto the blocks it names and the volume unmounts clean; the
// host's e2fsck -fn then finds it sound.
#include "ext4_common.h"

using namespace ext4t;

namespace {
// The blocks the transaction names (manifest line "J b1 b2 b3").
int logged_blocks(unsigned* blocks) {
    const char* text = manifest();
    if (!text) return 0;
    const char* pos = nullptr;
    const char* line = next_line(text, &pos, 'J');
    words f;
    if (!line || split(line, &f) < 1) return 0;
    for (int k = 0; k < f.n; k++) blocks[k] = (unsigned)f.num(k);
    return f.n;
}

bool block_logged(unsigned block) {
    int fd = open(kVolumeDev, O_RDONLY);
    if (fd < 0) return false;
    unsigned char b[1024];
    bool ok = lseek(fd, (long long)block * 1024, SEEK_SET) == (long long)block * 1024 && read(fd, b, 1024) == 1024;
    close(fd);
    for (int k = 0; ok && k < 1024; k += 8) {
        unsigned v = (unsigned)b[k + 4] << 24 | b[k + 5] << 16 | b[k + 6] << 8 | b[k + 7];
        ok = !memcmp(b + k, "JRNL", 4) && v == block;
    }
    return ok;
}
}  // namespace

UTEST(ext4_journal, a_read_only_mount_replays_the_journal) {
    unsigned blocks[8];
    int n = logged_blocks(blocks);
    REQUIRE(n == 3);
    for (int k = 0; k < n; k++) CHECK(!block_logged(blocks[k]));
    REQUIRE(mount_volume() == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): INFO: recovery required on readonly filesystem"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): write access will be enabled during recovery"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): recovery complete"));
    for (int k = 0; k < n; k++) CHECK(block_logged(blocks[k]));
    REQUIRE(umount2(kMnt, 0) == 0);
}
