// The SD card in the console's slot as the disk mmcblk0, run by the storage
// boot with a host-made image (tests/user/storage_image.py): partition
// table, FAT boot partition, ext4 second partition and a raw tail outside
// both, which the writes here fill with a pattern the host checks after
// the power-off.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
// The image's layout (storage_image.py): sectors of 512 bytes.
constexpr long long kDiskSectors = 64 * 2048;        // 64 MiB
constexpr long long kTailStart = 56 * 2048;          // the last 8 MiB belong to no partition
constexpr unsigned long BLKGETSIZE64 = 0x40041272;   // (32-bit size_t)
constexpr unsigned long BLKROGET = 0x2000125e;
constexpr unsigned long BLKROSET = 0x2000125d;
constexpr int kODirect = 0x20000;
alignas(4096) unsigned char g_buf[1 << 20];
alignas(4096) unsigned char g_back[1 << 20];

// The boot's variant, from the kernel command line: "storage_sd=ro" (the
// write-protect switch is set), "=crc" (a data CRC error on sector 0),
// "=remove" (the card is pulled out after 3 s), "=noid" (no answer to
// CMD2 during identification); "sdhci.debug_quirks=0x1c0" (SDMA) and
// "=0x1e0" (programmed I/O) choose the transfer method.
bool cmdline_has(const char* text) {
    static char buf[1024];
    if (!buf[0] && utest_read_file("/proc/cmdline", buf, sizeof buf) < 0) return false;
    return strstr(buf, text) != nullptr;
}
bool read_only_boot() { return cmdline_has("storage_sd=ro"); }
// "storage_sd=spi": the card is in an SPI adapter in EXI slot A, the third
// MMC host, so its disk is mmcblk2.
bool spi_boot() { return cmdline_has("storage_sd=spi"); }
// "storage_sd=emmc": an eMMC device in the slot, the same image as its
// user area, then boot0, boot1 and RPMB areas (storage_image.py make-emmc).
bool emmc_boot() { return cmdline_has("storage_sd=emmc"); }
// "storage_sd=emmc4k": that device with 4 KiB data sectors (--emmc-4k,
// storage_image.py make-emmc4k): its partition table and both file
// systems count in 4096-byte sectors.
bool emmc4k_boot() { return cmdline_has("storage_sd=emmc4k"); }
// The disk's device file, or one of its partitions (0: the whole disk).
const char* disk_path(int part) {
    static char buf[4][32];
    const char* disk = spi_boot() ? "mmcblk2" : "mmcblk0";
    if (part) snprintf(buf[part], sizeof buf[part], "/dev/%sp%d", disk, part);
    else snprintf(buf[0], sizeof buf[0], "/dev/%s", disk);
    return buf[part];
}

// The card is found by a work item after the controller's probe: wait
// for its last partition to appear (5 s at most).
void wait_for_disk() {
    if (cmdline_has("storage_sd=noid")) utest_skip("no card in this boot");
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end;) {
        if (stat(disk_path(2), &st) == 0) return;
        usleep(10000);
    }
}

int open_disk(const char* path, int flags) {
    wait_for_disk();
    int fd = open(path, flags);
    if (fd < 0) utest_skip("no SD card disk");
    return fd;
}

// The byte the host expects at a position of the tail: the sector number
// and the offset inside it mixed so that a misplaced sector shows.
unsigned char pattern_byte(long long sector, unsigned offset) {
    return (unsigned char)((sector * 7 + offset * 13 + (offset >> 8)) & 0xff);
}

void fill_pattern(unsigned char* buf, long long first_sector, unsigned sectors) {
    for (unsigned s = 0; s < sectors; ++s)
        for (unsigned i = 0; i < 512; ++i) buf[s * 512 + i] = pattern_byte(first_sector + s, i);
}

}  // namespace

UTEST(sd, device_nodes) {
    wait_for_disk();
    struct stat st;
    // The first disk takes minors 0-7 whatever its host's number.
    for (int part = 0; part <= 2; ++part) {
        REQUIRE(stat(disk_path(part), &st) == 0);
        CHECK(S_ISBLK(st.st_mode));
        CHECK(major(st.st_rdev) == 179 && minor(st.st_rdev) == (unsigned)part);
    }
}

UTEST(sd, proc_devices_and_queue) {
    wait_for_disk();
    char buf[4096];
    REQUIRE(utest_read_file("/proc/devices", buf, sizeof buf) > 0);
    CHECK(strstr(buf, "\n179 mmc\n") != nullptr);
    char path[64];
    snprintf(path, sizeof path, "/sys/block/%s/queue/io_timeout", disk_path(0) + 5);
    REQUIRE(utest_read_file(path, buf, sizeof buf) > 0);
    CHECK(strcmp(buf, "60000\n") == 0);
    snprintf(path, sizeof path, "/sys/block/%s/size", disk_path(0) + 5);
    REQUIRE(utest_read_file(path, buf, sizeof buf) > 0);
    CHECK(strtoll(buf, nullptr, 10) == kDiskSectors);
    if (spi_boot()) {
        CHECK(utest_log_contains("exi: [0:0]: SD card detected via SPI CMD0"));
        CHECK(utest_log_contains("mmc2: new SDHC card on SPI"));
        CHECK(utest_log_contains(" mmcblk2: mmcblk2p1 mmcblk2p2"));
        CHECK(!utest_log_contains("can't change chip-select polarity"));
        return;
    }
    const char* how = cmdline_has("sdhci.debug_quirks=0x1c0")   ? "using DMA"
                      : cmdline_has("sdhci.debug_quirks=0x1e0") ? "using PIO"
                                                                 : "using ADMA";
    char line[96];
    snprintf(line, sizeof line, "mmc0: SDHCI controller on d070000.sd [d070000.sd] %s\n", how);
    CHECK(utest_log_contains(line));
    CHECK(utest_log_contains(emmc_boot() ? "mmc0: new high speed MMC card at address 0001\n"
                                         : "mmc0: new high speed SDHC card at address"));
    CHECK(utest_log_contains(" mmcblk0: mmcblk0p1 mmcblk0p2"));
}

UTEST(sd, partition_contents) {
    int fd = open_disk(disk_path(0), O_RDONLY);
    unsigned char sector[512];
    REQUIRE(pread(fd, sector, 512, 0) == 512);
    CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
    close(fd);
    fd = open_disk(disk_path(1), O_RDONLY);
    REQUIRE(pread(fd, sector, 512, 0) == 512);
    CHECK(memcmp(sector + 3, "mkfs.fat", 8) == 0);
    CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
    close(fd);
    fd = open_disk(disk_path(2), O_RDONLY);
    REQUIRE(pread(fd, sector, 512, 1024) == 512);
    CHECK(sector[56] == 0x53 && sector[57] == 0xef);  // the ext4 super block magic
    close(fd);
    fd = open_disk(disk_path(0), O_RDONLY);
    unsigned long long bytes = 0;
    CHECK(ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == kDiskSectors * 512ull);
    int ro = -1;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == (read_only_boot() ? 1 : 0));
    close(fd);
}

// Direct writes of 4 KiB and 1 MiB into the tail, read back through the
// device after the cache is dropped; the host compares the image.
UTEST(sd, direct_write_read_back) {
    if (read_only_boot()) utest_skip("the card is write-protected");
    if (emmc4k_boot()) utest_skip("these writes are not whole 4 KiB sectors");
    int fd = open_disk(disk_path(0), O_RDWR | kODirect);
    const size_t big = sizeof g_buf;
    unsigned char* buf = g_buf;
    unsigned char* back = g_back;
    struct { long long sector; size_t bytes; } writes[] = {
        {kTailStart, 4096}, {kTailStart + 8, big}, {kTailStart + 8 + 2048 + 3, 512}, {kDiskSectors - 8, 4096}};
    for (auto& w : writes) {
        fill_pattern(buf, w.sector, (unsigned)(w.bytes / 512));
        CHECK(pwrite(fd, buf, w.bytes, w.sector * 512) == (ssize_t)w.bytes);
    }
    CHECK(__sys_fsync(fd) == 0);
    for (auto& w : writes) {
        memset(back, 0, w.bytes);
        REQUIRE(pread(fd, back, w.bytes, w.sector * 512) == (ssize_t)w.bytes);
        fill_pattern(buf, w.sector, (unsigned)(w.bytes / 512));
        CHECK(memcmp(buf, back, w.bytes) == 0);
    }
    // Past the end of the disk: nothing is written.
    CHECK(pwrite(fd, buf, 4096, kDiskSectors * 512) <= 0);
    close(fd);
}

// Buffered writes through the page cache reach the card at fsync.
UTEST(sd, buffered_write_fsync) {
    if (read_only_boot()) utest_skip("the card is write-protected");
    int fd = open_disk(disk_path(0), O_RDWR);
    unsigned char buf[8192];
    long long sector = kTailStart + 4096;
    fill_pattern(buf, sector, 16);
    CHECK(pwrite(fd, buf, sizeof buf, sector * 512) == (ssize_t)sizeof buf);
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
}

// With the write-protect switch set the disk is read-only from the card's
// status up: no write reaches it and the host finds the image unchanged.
UTEST(sd, write_protected) {
    if (!read_only_boot()) utest_skip("the card is writable");
    wait_for_disk();
    CHECK(utest_log_contains("mmcblk0: mmc0:b368 ORVSD 64.0 MiB (ro)"));
    CHECK_ERR(open(disk_path(0), O_RDWR), EROFS);
    int fd = open_disk(disk_path(0), O_RDONLY);
    // Clearing the disk's own read-only flag cannot make a disk on a
    // write-protected card writable: opening for writing still fails.
    int zero = 0;
    CHECK(ioctl(fd, BLKROSET, &zero) == 0);
    CHECK_ERR(open(disk_path(0), O_WRONLY), EROFS);
    CHECK_ERR(open(disk_path(1), O_RDWR), EROFS);
    // force_ro shows the disk's state against the card's: 0 while the disk is
    // read-only because the card is; writing 0 cannot make it writable.
    char text[8];
    CHECK(utest_read_file("/sys/block/mmcblk0/force_ro", text, sizeof text) > 0 && strcmp(text, "0\n") == 0);
    CHECK(utest_write_file("/sys/block/mmcblk0/force_ro", "0") == 0);
    int ro = 0;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 1);
    close(fd);
}

UTEST(sd, write_protected_mount) {
    if (!read_only_boot()) utest_skip("the card is writable");
    wait_for_disk();
    mkdir("/tmp/sdmnt", 0755);
    // The disk's open refuses writing (-30) before the file system's own
    // read-only check is reached; read-only the same mount works.
    int r = mount(disk_path(1), "/tmp/sdmnt", "vfat", 0, nullptr);
    if (r == -1 && errno == ENODEV) utest_skip("no vfat file system in this kernel");
    CHECK(r == -1 && errno == EROFS);
    constexpr unsigned long kMsRdonly = 1;
    CHECK(mount(disk_path(1), "/tmp/sdmnt", "vfat", kMsRdonly, nullptr) == 0);
    char text[64];
    CHECK(utest_read_file("/tmp/sdmnt/HELLO.TXT", text, sizeof text) > 0 && strcmp(text, "hello from the host\n") == 0);
    CHECK(umount2("/tmp/sdmnt", 0) == 0);
}

// Raw card commands through the whole disk: CMD13 answers the card's
// status (transfer state, ready for data); a partition refuses; a data
// phase over 512 KiB is refused before anything is sent.
UTEST(sd, card_command_ioctl) {
    struct ioc {
        unsigned write_flag, is_acmd, opcode, arg, response[4], flags, blksz, blocks, postsleep_min, postsleep_max,
            data_timeout_ns, cmd_timeout_ms, pad;
        unsigned long long data_ptr;
    };
    static_assert(sizeof(ioc) == 72);
    constexpr unsigned long MMC_IOC_CMD = 0xc048b300;
    char rca_text[16];
    wait_for_disk();
    if (spi_boot()) utest_skip("an SPI host has no card commands by address");
    REQUIRE(utest_read_file("/sys/block/mmcblk0/device/rca", rca_text, sizeof rca_text) > 0);
    unsigned rca = (unsigned)strtoul(rca_text, nullptr, 16);
    int fd = open_disk(disk_path(0), O_RDONLY);
    ioc c = {};
    c.opcode = 13;
    c.arg = rca << 16;
    c.flags = 0x15 | 0x80;  // R1 and its SPI form, addressed
    REQUIRE(ioctl(fd, MMC_IOC_CMD, &c) == 0);
    CHECK(((c.response[0] >> 9) & 0xf) == 4);
    CHECK(c.response[0] & 0x100);
    static unsigned char big[524289];
    ioc d = c;
    d.opcode = 17;
    d.blksz = 524289;
    d.blocks = 1;
    d.data_ptr = (unsigned long)big;
    CHECK_ERR(ioctl(fd, MMC_IOC_CMD, &d), EOVERFLOW);
    close(fd);
    fd = open_disk(disk_path(1), O_RDONLY);
    CHECK(ioctl(fd, MMC_IOC_CMD, &c) == -1);
    close(fd);
}

// The crc boot's card fails the first read of one tail sector with a data
// CRC error (--sd-fault rcrc@120688, writes spared; tests/user/CMakeLists.txt):
// the block driver retries, so the read returns the sector's bytes.  The
// model's trace shows the error was met.
UTEST(sd, crc_error_is_retried) {
    if (!cmdline_has("storage_sd=crc")) utest_skip("no CRC fault in this boot");
    constexpr long long kFaulty = kTailStart + 6000;
    int fd = open_disk(disk_path(0), O_RDWR | kODirect);
    fill_pattern(g_buf, kFaulty, 1);
    REQUIRE(pwrite(fd, g_buf, 512, kFaulty * 512) == 512);
    CHECK(__sys_fsync(fd) == 0);
    memset(g_back, 0, 512);
    CHECK(pread(fd, g_back, 512, kFaulty * 512) == 512);
    CHECK(memcmp(g_buf, g_back, 512) == 0);
    printf("# expect-trace: sdhci0: data CRC error on block %lld\n", kFaulty);
    close(fd);
}

// The ext boot's card has extension registers (--sd-ext): the kernel turns
// its cache on, so the disk is write-back and a sync flushes the card's
// cache; its power-off notification comes before the power goes.  The
// host judges the model's trace (tests/user/sd_ext_trace.py): the flush
// after this case's write of sector 120700, the notification after the
// last write.
UTEST(sd, extension_registers_cache_flush) {
    if (!cmdline_has("storage_sd=ext")) utest_skip("the card has no extension registers");
    constexpr long long kSector = kTailStart + 6012;
    char text[32];
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/write_cache", text, sizeof text) > 0);
    CHECK(strcmp(text, "write back\n") == 0);
    CHECK(!utest_log_contains("SD ext reg"));
    CHECK(!utest_log_contains("Cache Enable bit"));
    int fd = open_disk(disk_path(0), O_RDWR | kODirect);
    fill_pattern(g_buf, kSector, 8);
    CHECK(pwrite(fd, g_buf, 4096, kSector * 512) == 4096);
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
    CHECK(!utest_log_contains("Cache Flush bit"));
}

UTEST(sd, removal_mid_transfer) {
    if (!cmdline_has("storage_sd=remove")) utest_skip("the card stays in");
    int fd = open_disk(disk_path(0), O_RDONLY | kODirect);
    long long end = utest_now_ms() + 8000;
    ssize_t r = 0;
    for (long long pos = 0; utest_now_ms() < end; pos = (pos + (1 << 20)) % (kDiskSectors * 512)) {
        r = pread(fd, g_buf, sizeof g_buf, pos);
        if (r != (ssize_t)sizeof g_buf) break;
    }
    CHECK(r != (ssize_t)sizeof g_buf);
    close(fd);
    CHECK(utest_log_contains("mmc0: Card removed during transfer!"));
}

UTEST(sd, no_card_after_identification_time_out) {
    if (!cmdline_has("storage_sd=noid")) utest_skip("the card answers");
    usleep(500000);
    struct stat st;
    CHECK(stat(disk_path(0), &st) == -1);
    CHECK(utest_log_contains("mmc0: error -110 whilst initialising SD card"));
}

// The ssr boot's card leaves the SD status read (ACMD13) unanswered once
// (--sd-fault timeout@13x1): a warning, and the card comes up at the first
// initialisation.  The model's card took the next command (CMD6) as an
// application command until it ended that state with the lost one.
UTEST(sd, lost_sd_status_answer_is_only_a_warning) {
    if (!cmdline_has("storage_sd=ssr")) utest_skip("the card answers its SD status read");
    wait_for_disk();
    CHECK(utest_log_contains("mmc0: problem reading SD Status register\n"));
    CHECK(!utest_log_contains("whilst initialising SD card"));
    CHECK(!utest_log_contains("mmc0: error"));
    CHECK(utest_log_contains("mmc0: new high speed SDHC card at address b368\n"));
}

// --- the eMMC boot ---

namespace {
void need_emmc() {
    if (!emmc_boot() || emmc4k_boot()) utest_skip("no eMMC device of 512-byte sectors in this boot");
    wait_for_disk();
}
bool file_is(const char* path, const char* text) {
    char buf[128] = {};
    if (utest_read_file(path, buf, sizeof buf) > 0 && strcmp(buf, text) == 0) return true;
    printf("# %s reads '%s'\n", path, buf);
    return false;
}
}  // namespace

// The card's attributes, decoded from its CID, CSD and EXT_CSD.
UTEST(emmc, card_attributes) {
    if (!emmc_boot()) utest_skip("no eMMC device in this boot");
    wait_for_disk();
    struct { const char* name; const char* text; } cases[] = {
        {"type", "MMC\n"},        {"name", "ORVMMC\n"},          {"manfid", "0x00004f\n"},
        {"oemid", "0x0100\n"},    {"prv", "0x10\n"},             {"serial", "0x00c0ffee\n"},
        {"date", "01/2025\n"},    {"rev", "0x8\n"},              {"fwrev", "0x4f52564558303031\n"},
        {"rca", "0x0001\n"},      {"erase_size", "524288\n"},    {"preferred_erase_size", "524288\n"},
        {"wp_grp_size", "524288\n"}, {"life_time", "0x01 0x01\n"}, {"pre_eol_info", "0x01\n"},
        {"raw_rpmb_size_mult", "0x1\n"}, {"rel_sectors", "0x1\n"}, {"ffu_capable", "0\n"},
        {"cmdq_en", "0\n"},
    };
    for (auto& c : cases) {
        char path[96];
        snprintf(path, sizeof path, "/sys/bus/mmc/devices/mmc0:0001/%s", c.name);
        CHECK(file_is(path, c.text));
    }
}

// boot0 and boot1: 128 KiB disks, read-only until force_ro is cleared;
// their writes land in the boot areas of the image (the host checks
// them), reads of the user area in between switch the card back.
UTEST(emmc, boot_partitions) {
    need_emmc();
    CHECK(utest_log_contains("mmcblk0boot0: mmc0:0001 ORVMMC 128 KiB\n"));
    CHECK(utest_log_contains("mmcblk0boot1: mmc0:0001 ORVMMC 128 KiB\n"));
    struct stat st;
    for (int i = 0; i < 2; ++i) {
        char path[64], text[16];
        snprintf(path, sizeof path, "/dev/mmcblk0boot%d", i);
        REQUIRE(stat(path, &st) == 0);
        CHECK(S_ISBLK(st.st_mode) && major(st.st_rdev) == 179 && minor(st.st_rdev) == 8u * (i + 1));
        snprintf(path, sizeof path, "/sys/block/mmcblk0boot%d/size", i);
        CHECK(file_is(path, "256\n"));
        snprintf(path, sizeof path, "/sys/block/mmcblk0boot%d/force_ro", i);
        CHECK(file_is(path, "1\n"));
        snprintf(path, sizeof path, "/dev/mmcblk0boot%d", i);
        int fd = open(path, O_RDONLY);
        REQUIRE(fd >= 0);
        unsigned char sector[512];
        REQUIRE(pread(fd, sector, 512, 0) == 512);
        snprintf(text, sizeof text, "ORVEX-BOOT%d", i);
        CHECK(memcmp(sector, text, strlen(text)) == 0);
        close(fd);
    }
    CHECK(utest_write_file("/sys/block/mmcblk0boot0/force_ro", "0") == 0);
    CHECK(file_is("/sys/block/mmcblk0boot0/force_ro", "0\n"));
    int fd = open("/dev/mmcblk0boot0", O_RDWR | kODirect);
    REQUIRE(fd >= 0);
    int user = open_disk(disk_path(0), O_RDONLY | kODirect);
    fill_pattern(g_buf, 1, 8);
    CHECK(pwrite(fd, g_buf, 4096, 512) == 4096);
    REQUIRE(pread(user, g_back, 512, 0) == 512);
    CHECK(g_back[510] == 0x55 && g_back[511] == 0xaa);  // the user area's table, not boot0
    memset(g_back, 0, 4096);
    REQUIRE(pread(fd, g_back, 4096, 512) == 4096);
    CHECK(memcmp(g_buf, g_back, 4096) == 0);
    CHECK(pwrite(fd, g_buf, 4096, 256 * 512) <= 0);  // past boot0's end
    close(user);
    close(fd);
}

// Locking the boot areas until the next power-up: both boot disks turn
// read-only and the card refuses their writes; the user area has no lock.
UTEST(emmc, boot_lock_until_power_up) {
    need_emmc();
    struct stat st;
    CHECK(stat("/sys/block/mmcblk0/ro_lock_until_next_power_on", &st) == -1);
    const char* lock = "/sys/block/mmcblk0boot1/ro_lock_until_next_power_on";
    CHECK(file_is(lock, "0\n"));
    CHECK(utest_write_file(lock, "2") == 0);  // only 1 locks
    CHECK(file_is(lock, "0\n"));
    CHECK(utest_write_file(lock, "1") == 0);
    CHECK(file_is(lock, "1\n"));
    CHECK(file_is("/sys/block/mmcblk0boot0/ro_lock_until_next_power_on", "1\n"));
    CHECK(utest_log_contains("mmcblk0boot1: Locking boot partition ro until next power on\n"));
    CHECK(utest_log_contains("mmcblk0boot0: Locking boot partition ro until next power on\n"));
    int fd = open("/dev/mmcblk0boot0", O_RDONLY);
    REQUIRE(fd >= 0);
    int ro = 0;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 1);
    close(fd);
}

// The RPMB area is a character device of the "rpmb" region, not a disk.
UTEST(emmc, rpmb_character_device) {
    need_emmc();
    char buf[4096];
    REQUIRE(utest_read_file("/proc/devices", buf, sizeof buf) > 0);
    const char* at = strstr(buf, " rpmb\n");
    REQUIRE(at != nullptr);
    while (at > buf && at[-1] != '\n') --at;
    unsigned rpmb_major = (unsigned)strtoul(at, nullptr, 10);
    char line[96];
    snprintf(line, sizeof line, "mmcblk0rpmb: mmc0:0001 ORVMMC 128 KiB, chardev (%u:0)\n", rpmb_major);
    CHECK(utest_log_contains(line));
    struct stat st;
    REQUIRE(stat("/dev/mmcblk0rpmb", &st) == 0);
    CHECK(S_ISCHR(st.st_mode) && major(st.st_rdev) == rpmb_major && minor(st.st_rdev) == 0);
    CHECK(stat("/sys/block/mmcblk0rpmb", &st) == -1);
    int fd = open("/dev/mmcblk0rpmb", O_RDWR);
    REQUIRE(fd >= 0);
    CHECK_ERR(ioctl(fd, 0x1234, 0), EINVAL);
    // A write-counter request frame, then its answer, as one chain: the
    // card has no key yet (result 7) and echoes the nonce.
    struct ioc {
        unsigned write_flag, is_acmd, opcode, arg, response[4], flags, blksz, blocks, postsleep_min, postsleep_max,
            data_timeout_ns, cmd_timeout_ms, pad;
        unsigned long long data_ptr;
    };
    struct {
        unsigned long long count;
        ioc cmds[2];
    } chain = {};
    static unsigned char request[512], answer[512];
    request[511] = 0x02;
    memset(request + 484, 0xa5, 16);
    chain.count = 2;
    chain.cmds[0] = {1, 0, 25, 0, {}, 0xb5, 512, 1, 0, 0, 0, 0, 0, (unsigned long)request};
    chain.cmds[1] = {0, 0, 18, 0, {}, 0xb5, 512, 1, 0, 0, 0, 0, 0, (unsigned long)answer};
    constexpr unsigned long MMC_IOC_MULTI_CMD = 0xc008b301;
    REQUIRE(ioctl(fd, MMC_IOC_MULTI_CMD, &chain) == 0);
    CHECK(answer[510] == 0x02 && answer[511] == 0x00);
    CHECK(answer[508] == 0x00 && answer[509] == 0x07);
    CHECK(answer[484] == 0xa5 && answer[499] == 0xa5);
    close(fd);
    // The user area still reads as itself afterwards.
    int user = open_disk(disk_path(0), O_RDONLY | kODirect);
    REQUIRE(pread(user, g_back, 512, 0) == 512);
    CHECK(g_back[510] == 0x55 && g_back[511] == 0xaa);
    close(user);
}

// Authenticated access to the RPMB area, by the script of request frames
// and expected answers that the host put into boot1 (sectors 1..12, MACs
// made with the key the script programs): the key is programmed once, the
// counter is read, a signed write lands and counts, a signed read returns
// it, a replayed write and a changed frame are refused.
UTEST(emmc, rpmb_authenticated_access) {
    need_emmc();
    static unsigned char script[13][512];
    int boot1 = open("/dev/mmcblk0boot1", O_RDONLY);
    REQUIRE(boot1 >= 0);
    REQUIRE(pread(boot1, script, sizeof script, 512) == (ssize_t)sizeof script);
    close(boot1);
    int fd = open("/dev/mmcblk0rpmb", O_RDWR);
    REQUIRE(fd >= 0);
    struct ioc {
        unsigned write_flag, is_acmd, opcode, arg, response[4], flags, blksz, blocks, postsleep_min, postsleep_max,
            data_timeout_ns, cmd_timeout_ms, pad;
        unsigned long long data_ptr;
    };
    struct {
        unsigned long long count;
        ioc cmds[3];
    } chain;
    static unsigned char answer[512];
    // Sends request `req` (then, for writes, the result read request) and
    // compares the card's answer with script frame `want`.
    auto exchange = [&](int req, bool result_read, int want) {
        memset(&chain, 0, sizeof chain);
        memset(answer, 0, sizeof answer);
        unsigned n = 0;
        chain.cmds[n++] = {1, 0, 25, 0, {}, 0xb5, 512, 1, 0, 0, 0, 0, 0, (unsigned long)script[req - 1]};
        if (result_read) chain.cmds[n++] = {1, 0, 25, 0, {}, 0xb5, 512, 1, 0, 0, 0, 0, 0, (unsigned long)script[1]};
        chain.cmds[n++] = {0, 0, 18, 0, {}, 0xb5, 512, 1, 0, 0, 0, 0, 0, (unsigned long)answer};
        chain.count = n;
        constexpr unsigned long MMC_IOC_MULTI_CMD = 0xc008b301;
        if (ioctl(fd, MMC_IOC_MULTI_CMD, &chain) != 0) return false;
        return memcmp(answer, script[want - 1], 512) == 0;
    };
    CHECK(exchange(1, true, 3));    // key programmed
    CHECK(exchange(4, false, 5));   // counter 0, signed
    CHECK(exchange(6, true, 7));    // written, counter 1
    CHECK(exchange(8, false, 9));   // read back, signed
    CHECK(exchange(6, true, 10));   // the replay: counter failure
    CHECK(exchange(11, true, 12));  // a changed frame: authentication failure
    CHECK(exchange(1, true, 3) == false && answer[509] == 5);  // a second key: write failure
    close(fd);
}

// --- queue limits against the card's registers ---

namespace {
constexpr unsigned long BLKSECDISCARD = 0x2000127d;
constexpr unsigned long BLKSSZGET = 0x20001268;
constexpr unsigned long BLKPBSZGET = 0x2000127b;

struct mmc_ioc {
    unsigned write_flag, is_acmd, opcode, arg, response[4], flags, blksz, blocks, postsleep_min, postsleep_max,
        data_timeout_ns, cmd_timeout_ms, pad;
    unsigned long long data_ptr;
};

// The eMMC's EXT_CSD as the card sends it now (CMD8).
bool read_ext_csd(unsigned char* ext) {
    int fd = open_disk(disk_path(0), O_RDONLY);
    mmc_ioc c = {};
    c.opcode = 8;
    c.flags = 0xb5;  // R1, data
    c.blksz = 512;
    c.blocks = 1;
    c.data_ptr = (unsigned long)ext;
    bool ok = ioctl(fd, 0xc048b300, &c) == 0;
    close(fd);
    return ok;
}

unsigned long long read_number(const char* path) {
    char text[64] = {};
    if (utest_read_file(path, text, sizeof text) <= 0) return ~0ull;
    return strtoull(text, nullptr, 0);
}

// Bits hi..lo of a 128-bit register shown as 32 hex digits (bit 127 first).
unsigned register_bits(const char* hex, unsigned hi, unsigned lo) {
    unsigned v = 0;
    for (unsigned b = hi + 1; b-- > lo;) {
        unsigned digit = 31 - b / 4;
        char c = hex[digit];
        unsigned nib = c <= '9' ? unsigned(c - '0') : unsigned(c - 'a' + 10);
        v = v << 1 | ((nib >> (b % 4)) & 1);
    }
    return v;
}
}  // namespace

// Every queue limit of the medium in this boot, each worked out from what
// the card reports (CSD command classes, erase sizes, and on the eMMC its
// EXT_CSD: data sector size 61, cache control 33, erased byte 181,
// security features 231, cache size 249) and from its host (the SD host
// controller, or the SPI host with its CRC checking): a table, so that a
// limit the queue set-up forgets shows in every boot of that medium.
UTEST(sd, queue_limits_against_registers) {
    wait_for_disk();
    const char* disk = disk_path(0) + 5;
    char path[128], text[128];
    snprintf(path, sizeof path, "/sys/block/%s/device/csd", disk);
    REQUIRE(utest_read_file(path, text, sizeof text) > 0 && strlen(text) == 33);
    bool erase_class = register_bits(text, 95, 84) & 0x20;
    bool mmc = emmc_boot();
    static unsigned char ext[512];
    if (mmc) REQUIRE(read_ext_csd(ext));
    unsigned lbs = mmc && ext[61] == 1 ? 4096 : 512;
    snprintf(path, sizeof path, "/sys/block/%s/device/preferred_erase_size", disk);
    unsigned long long preferred = read_number(path);
    bool cache = mmc ? ((ext[249] | ext[250] | ext[251] | ext[252]) && (ext[33] & 1)) : cmdline_has("storage_sd=ext");
    // Reliable writes (EXT_CSD[166] bit 2, or rel_sectors in 222) make
    // the disk write-back with forced unit access, as writes through
    // CMD23 with its reliable-write bit.
    bool reliable = mmc && ((ext[166] & 0x4) || ext[222]);
    if (reliable) cache = true;
    bool trim = mmc && (ext[231] & 0x10);
    bool secure = mmc && (ext[231] & 0x01);
    // The host's own limits: request size, segments and segment size of
    // the SD host controller by transfer method (ADMA descriptors of 64 KiB,
    // one SDMA segment, programmed I/O, SDMA through the 64 KiB bounce
    // buffer) and of the SPI host.
    bool spi = spi_boot();
    struct { unsigned long long kb, segments, segment; } host = {512, 128, 65536};
    if (spi || cmdline_has("sdhci.debug_quirks2=0x4000")) host = {64, 128, 65536};
    else if (cmdline_has("sdhci.debug_quirks=0x1c0")) host = {512, 1, 524288};
    else if (cmdline_has("sdhci.debug_quirks=0x1e0")) host = {512, 128, 524288};
    unsigned long long max_hw_kb = host.kb, segments = host.segments, segment = host.segment;
    snprintf(path, sizeof path, "/sys/block/%s/queue/discard_max_hw_bytes", disk);
    unsigned long long discard = read_number(path);
    struct { const char* name; unsigned long long want; } rows[] = {
        {"logical_block_size", lbs},
        {"hw_sector_size", lbs},
        {"physical_block_size", lbs},
        {"minimum_io_size", lbs},
        {"optimal_io_size", 0},
        {"max_hw_sectors_kb", max_hw_kb},
        {"max_sectors_kb", max_hw_kb},
        {"max_segments", segments},
        {"max_segment_size", segment / lbs * lbs},
        {"max_discard_segments", 1},
        {"discard_max_bytes", discard},
        // The card's preferred erase size, 512 when that is above the
        // largest discard; the block layer keeps it at least a block.
        {"discard_granularity", !discard ? 0 : preferred > discard ? lbs : preferred < lbs ? lbs : preferred},
        {"write_zeroes_max_bytes", trim && ext[181] == 0 ? discard : 0},
        {"stable_writes", spi ? 1ull : 0ull},
        {"rotational", 0},
        {"virt_boundary_mask", 0},
        {"chunk_sectors", 0},
        {"io_timeout", 60000},
        {"fua", reliable ? 1ull : 0ull},
        {"dma_alignment", 511},
        {"max_integrity_segments", 0},
        {"atomic_write_max_bytes", 0},
        {"zone_append_max_bytes", 0},
    };
    for (auto& r : rows) {
        snprintf(path, sizeof path, "/sys/block/%s/queue/%s", disk, r.name);
        unsigned long long got = read_number(path);
        if (got != r.want) printf("# %s reads %llu, the registers give %llu\n", r.name, got, r.want);
        CHECK(got == r.want);
    }
    // The card erases when its CSD has the erase class.
    CHECK((discard != 0) == erase_class);
    CHECK(discard % 512 == 0);
    snprintf(path, sizeof path, "/sys/block/%s/queue/write_cache", disk);
    REQUIRE(utest_read_file(path, text, sizeof text) > 0);
    CHECK(strcmp(text, cache ? "write back\n" : "write through\n") == 0);
    int fd = open_disk(disk_path(0), O_RDONLY);
    int size = 0;
    CHECK(ioctl(fd, BLKSSZGET, &size) == 0 && size == (int)lbs);
    unsigned psize = 0;
    CHECK(ioctl(fd, BLKPBSZGET, &psize) == 0 && psize == lbs);
    close(fd);
    // The secure-erase limit has no file of its own: an empty secure
    // discard passes the checks exactly when the limit is not zero.
    if (read_only_boot()) return;
    fd = open_disk(disk_path(0), O_RDWR);
    unsigned long long none[2] = {0, 0};
    if (secure) CHECK(ioctl(fd, BLKSECDISCARD, none) == 0);
    else CHECK_ERR(ioctl(fd, BLKSECDISCARD, none), EOPNOTSUPP);
    close(fd);
}

// BLKSECDISCARD on the eMMC (EXT_CSD[231] offers secure erase and trim):
// a whole erase group is erased securely, a range inside one is trimmed
// securely; both read back as the card's erased byte, their neighbours
// keep the host's pattern (storage_image.py judges the image too).
// Without the queue's secure-erase limit both calls fail with -95.
UTEST(emmc, secure_discard) {
    need_emmc();
    static unsigned char ext[512];
    REQUIRE(read_ext_csd(ext));
    REQUIRE((ext[231] & 0x11) == 0x11);
    unsigned char erased = ext[181] ? 0xff : 0x00;
    int fd = open_disk(disk_path(0), O_RDWR | kODirect);
    struct { long long sector, count; } ranges[] = {{kTailStart + 6144, 1024}, {kTailStart + 7300, 37}};
    for (auto& r : ranges) {
        // The host filled the range and one sector either side.
        REQUIRE(pread(fd, g_back, 512, r.sector * 512) == 512);
        fill_pattern(g_buf, r.sector, 1);
        REQUIRE(memcmp(g_buf, g_back, 512) == 0);
        unsigned long long range[2] = {(unsigned long long)r.sector * 512, (unsigned long long)r.count * 512};
        CHECK(ioctl(fd, BLKSECDISCARD, range) == 0);
        size_t bytes = (size_t)(r.count + 2) * 512;
        REQUIRE(pread(fd, g_back, bytes, (r.sector - 1) * 512) == (ssize_t)bytes);
        fill_pattern(g_buf, r.sector - 1, 1);
        CHECK(memcmp(g_buf, g_back, 512) == 0);
        fill_pattern(g_buf, r.sector + r.count, 1);
        CHECK(memcmp(g_buf, g_back + bytes - 512, 512) == 0);
        bool all_erased = true;
        for (size_t i = 512; i < bytes - 512; ++i) all_erased = all_erased && g_back[i] == erased;
        CHECK(all_erased);
    }
    close(fd);
}

// --- the eMMC with 4 KiB data sectors ---

namespace {
void need_emmc4k() {
    if (!emmc4k_boot()) utest_skip("no eMMC device of 4 KiB sectors in this boot");
    wait_for_disk();
}

bool write_whole_file(const char* path, const char* line, int times) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t len = strlen(line);
    bool ok = true;
    for (int i = 0; i < times && ok; ++i) ok = write(fd, line, len) == (ssize_t)len;
    ok = __sys_fsync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}
}  // namespace

// The card's 4 KiB data sectors are the disk's logical blocks: its own
// and its partitions' sizes count in them, and the table of 4096-byte
// sectors that the host made is read as such.
UTEST(emmc4k, logical_blocks_of_4096_bytes) {
    need_emmc4k();
    CHECK(file_is("/sys/block/mmcblk0/queue/logical_block_size", "4096\n"));
    CHECK(file_is("/sys/block/mmcblk0/queue/hw_sector_size", "4096\n"));
    CHECK(file_is("/sys/block/mmcblk0/mmcblk0p1/start", "2048\n"));  // 1 MiB, in 512-byte units
    CHECK(file_is("/sys/block/mmcblk0/mmcblk0p2/size", "65536\n"));
    CHECK(file_is("/sys/block/mmcblk0boot0/queue/logical_block_size", "4096\n"));
}

// Direct I/O must cover whole logical blocks at block-aligned offsets and
// from block-aligned memory: anything else is refused with -22 before a
// command reaches the card, which would answer ADDRESS_ERROR.
UTEST(emmc4k, unaligned_direct_io_refused) {
    need_emmc4k();
    int fd = open_disk(disk_path(0), O_RDWR | kODirect);
    constexpr long long kAt = kTailStart * 512;
    CHECK_ERR(pread(fd, g_buf, 512, kAt), EINVAL);
    CHECK_ERR(pread(fd, g_buf, 4096, kAt + 512), EINVAL);
    CHECK_ERR(pread(fd, g_buf + 1, 4096, kAt), EINVAL);  // memory past the DMA alignment (511)
    CHECK_ERR(pwrite(fd, g_buf, 4096 + 512, kAt), EINVAL);
    CHECK_ERR(pwrite(fd, g_buf, 4096, kAt + 2048), EINVAL);
    fill_pattern(g_buf, kTailStart, 16);
    CHECK(pwrite(fd, g_buf, 8192, kAt) == 8192);
    memset(g_back, 0, 8192);
    CHECK(pread(fd, g_back, 8192, kAt) == 8192);
    CHECK(memcmp(g_buf, g_back, 8192) == 0);
    close(fd);
    CHECK(!utest_log_contains("mmcblk0: error"));
}

// The host made a FAT volume of 4096-byte sectors and an ext4 volume of
// 4 KiB blocks: both mount, take a file and unmount; the host judges them
// afterwards (storage_image.py check-emmc4k: fsck.fat -n, e2fsck -fn,
// dumpe2fs -h, and the files by mtools and debugfs).
UTEST(emmc4k, fat_and_ext4_volumes) {
    need_emmc4k();
    mkdir("/tmp/fourk", 0755);
    REQUIRE(mount(disk_path(1), "/tmp/fourk", "vfat", 0, nullptr) == 0);
    char text[64] = {};
    CHECK(utest_read_file("/tmp/fourk/HELLO.TXT", text, sizeof text) > 0 && strcmp(text, "hello from the host\n") == 0);
    CHECK(write_whole_file("/tmp/fourk/FOURK.TXT", "written through 4096-byte sectors\n", 300));
    CHECK(umount2("/tmp/fourk", 0) == 0);
    REQUIRE(mount(disk_path(2), "/tmp/fourk", "ext4", 0, nullptr) == 0);
    CHECK(mkdir("/tmp/fourk/fourk", 0755) == 0);
    CHECK(write_whole_file("/tmp/fourk/fourk/data.txt", "ext4 on a 4 KiB card\n", 900));
    CHECK(umount2("/tmp/fourk", 0) == 0);
}
