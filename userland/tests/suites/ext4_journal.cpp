// An ext4 volume whose journal holds a transaction written by debugfs
// (jo, jw, jc), mounted read-only from a writable SD card: the journal is
// replayed onto the blocks it names, the unlinked file the host left on
// the orphan list is deleted, and the volume unmounts clean; the host's
// e2fsck -fn then finds it sound.
#include "ext4_common.h"

using namespace ext4t;

UTEST(ext4_journal, a_read_only_mount_replays_the_journal) {
    unsigned blocks[8];
    int n = logged_blocks(blocks);
    REQUIRE(n == 3);
    for (int k = 0; k < n; k++) CHECK(!block_logged(blocks[k]));
    REQUIRE(mount_volume() == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): INFO: recovery required on readonly filesystem"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): write access will be enabled during recovery"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): recovery complete"));
    // The host left an unlinked file on the orphan list: it goes too.
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): orphan cleanup on readonly fs"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): 1 orphan inode deleted"));
    for (int k = 0; k < n; k++) CHECK(block_logged(blocks[k]));
    REQUIRE(umount2(kMnt, 0) == 0);
}
