// An ext4 volume (p2) whose journal lives on a device of its own (p3, made
// by mke2fs -O journal_dev) that holds a transaction the host logged. The
// journal device is checked before use (its super block, its UUID against
// the volume's, its single user); a requested device number is stored in
// the volume's super block; the first mount replays the journal. The host
// then judges p2 with p3 as its journal (e2fsck -fn, debugfs: tests/user/
// ext4_image.py check-extjournal).
#include <sys/ioctl.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

const char* const kDir = "/mnt-ej";
// Device numbers as the super block keeps them: major << 8 | minor.
constexpr unsigned kJournalDev = 179 << 8 | 3;

int mount_ej(const char* options = nullptr) {
    wait_for_disk();
    mkdir(kDir, 0755);
    return mount(kVolumeDev, kDir, "ext4", 0, options);
}

// A mount that fails with err and logs text (after earlier failures).
bool refused(const char* options, int err, const char* text) {
    errno = 0;
    return mount_ej(options) == -1 && errno == err && utest_log_contains(text);
}

unsigned char g_data[24 << 10];

}  // namespace

UTEST(ext4_extjournal, bad_journal_devices_are_refused) {
    // The volume names p4 (179:4), a copy of its journal that lists a
    // second user.
    CHECK(refused(nullptr, EINVAL, "EXT4-fs (mmcblk0p2): External journal has more than one user (unsupported) - 2"));
    // Its UUID changed: not this volume's journal.
    int fd = open("/dev/mmcblk0p4", O_RDWR);
    REQUIRE(fd >= 0);
    unsigned char b;
    REQUIRE(pread(fd, &b, 1, 1024 + 104) == 1);
    b ^= 0xFF;
    CHECK(pwrite(fd, &b, 1, 1024 + 104) == 1 && __sys_fsync(fd) == 0);
    close(fd);
    CHECK(refused(nullptr, EUCLEAN, "EXT4-fs (mmcblk0p2): journal UUID does not match"));
    // p1 holds no super block; a device that does not exist cannot open.
    CHECK(refused("journal_path=/dev/mmcblk0p1", EUCLEAN, "EXT4-fs (mmcblk0p2): external journal has bad superblock"));
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): external journal device major/minor numbers have changed"));
    errno = 0;
    CHECK(mount_ej("journal_dev=1234") == -1 && errno != 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): failed to open journal device unknown-block(4,210)"));
    // Nothing was replayed by the refused mounts.
    unsigned blocks[8];
    int n = logged_blocks(blocks);
    REQUIRE(n == 3);
    for (int k = 0; k < n; k++) CHECK(!block_logged(blocks[k]));
}

UTEST(ext4_extjournal, the_journal_device_serves_the_volume) {
    char opt[32];
    snprintf(opt, sizeof opt, "journal_dev=%u", kJournalDev);
    REQUIRE(mount_ej(opt) == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): recovery complete"));
    CHECK(utest_log_contains("r/w with ordered data mode"));
    // The journal is named by its device.
    char info[256];
    CHECK(utest_read_file("/proc/fs/jbd2/mmcblk0p3/info", info, sizeof info) > 0 && strstr(info, "transactions"));
    for (unsigned k = 0; k < sizeof g_data; k++) g_data[k] = (unsigned char)(k * 29 + 11);
    int fd = open("/mnt-ej/data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, g_data, sizeof g_data) == (long)sizeof g_data && __sys_fsync(fd) == 0);
    close(fd);
    CHECK(mkdir("/mnt-ej/dir", 0755) == 0);
    CHECK(rename("/mnt-ej/data", "/mnt-ej/dir/data") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    unsigned blocks[8];
    int n = logged_blocks(blocks);
    REQUIRE(n == 3);
    for (int k = 0; k < n; k++) CHECK(block_logged(blocks[k]));
    // The number asked for was stored: a plain mount finds the journal.
    REQUIRE(mount_ej() == 0);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-ej/dir/data", &crc, &size) && size == (long long)sizeof g_data &&
          crc == crc32(0, g_data, sizeof g_data));
    REQUIRE(umount2(kDir, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /dir/data %ld %08x 1\n", (long)sizeof g_data,
                      crc32(0, g_data, sizeof g_data));
    CHECK(save_text());
}

// A seeded stream of changes with its journal on p3, verified after a
// remount and judged by the host.
UTEST(ext4_extjournal, a_stream_of_changes) { stream_on(kVolumeDev, kDir, "ext4", 2, 77, 250); }

// The space map goes on past the volume's device to the journal's: one
// record owned by the journal. Keys pick devices: a low key on the journal
// device gives only that record, a high key on the volume's device leaves
// it out, an unknown device is refused.
UTEST(ext4_extjournal, the_space_map_names_the_journal_device) {
    constexpr unsigned kVolume = 179 << 8 | 2, kOwnJournal = 2;
    constexpr unsigned long long kOwnLog = 0x5800000000ull | kOwnJournal;
    REQUIRE(mount_ej() == 0);
    int fd = open(kDir, O_RDONLY);
    REQUIRE(fd >= 0);
    static fsmap_head h;
    auto everything = [] {
        memset(&h, 0, sizeof h);
        h.keys[1].device = 0xFFFFFFFFu;
        h.keys[1].physical = h.keys[1].owner = h.keys[1].offset = ~0ull;
        h.keys[1].flags = 0xFFFFFFFFu;
    };
    everything();
    CHECK(ioctl(fd, GETFSMAP, &h) == 0);
    unsigned all = h.entries;
    everything();
    h.keys[0].device = kJournalDev;
    h.count = 8;
    CHECK(ioctl(fd, GETFSMAP, &h) == 0 && h.entries == 1);
    const fsmap_rec& j = h.recs[0];
    CHECK(j.device == kJournalDev && j.owner == kOwnLog && j.length > 0 && (j.flags & 0x20));
    everything();
    h.keys[1].device = kVolume;
    CHECK(ioctl(fd, GETFSMAP, &h) == 0 && h.entries == all - 1);
    everything();
    h.keys[0].device = (179 << 8) | 9;
    CHECK(ioctl(fd, GETFSMAP, &h) == -1 && errno == EINVAL);
    close(fd);
    REQUIRE(umount2(kDir, 0) == 0);
}
