// The volume whose journal needs recovery on a write-protected SD card: a
// read-only mount cannot replay it and is refused; the host then finds the
// image unchanged.
#include "ext4_common.h"

using namespace ext4t;

UTEST(ext4_journal_ro, recovery_on_a_read_only_disk_is_refused) {
    REQUIRE(manifest() != nullptr);
    CHECK_ERR(mount_volume(), EROFS);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): INFO: recovery required on readonly filesystem"));
    CHECK(utest_log_contains(
        "EXT4-fs (mmcblk0p2): write access unavailable, cannot proceed (try mounting with noload)"));
}
