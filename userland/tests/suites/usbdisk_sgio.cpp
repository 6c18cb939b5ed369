// SCSI pass-through and the SCSI ioctls of /dev/sda from user mode, in the
// USB disk boot (tests/harness/CMakeLists.txt, user/sd_stream).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

// Checks replies, refusals and settings of the SCSI disk layer by comparing them with exact
// expected values. Commands go through one helper that fills a pass-through header, issues the
// ioctl and hands back the header with the results in it. Two layers of outcome result: the
// ioctl's return value and errno tell whether the request was accepted, the header's status fields
// how the command ended. The tests share one live disk, so those that open it first wait for it,
// and those that change its state or the module settings put the old value back.
extern "C" long __sys_setuid(...);

namespace {

// Field order and widths are the ioctl's binary interface, so nothing here may be reordered or
// resized. The caller fills the part up to usr_ptr; the results come back from status on.
struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    unsigned char* sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void* usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};
// Holds with 4-byte pointers: 16 bytes up to dxfer_len, 12 for three pointers, 12 for timeout,
// flags and pack_id, 4 for usr_ptr, 8 of status and 12 for the last three integers. With 8-byte
// pointers the size would differ and the build stops.
static_assert(sizeof(sg_io_hdr) == 64);

constexpr unsigned long SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SG_EMULATED_HOST = 0x2203,
                        SG_SCSI_RESET = 0x2284, SCSI_IOCTL_GET_IDLUN = 0x5382, SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
                        SCSI_IOCTL_PROBE_HOST = 0x5385, SCSI_IOCTL_DOORLOCK = 0x5380;

// Gives up after 100 tries 50 ms apart, about five seconds.
bool wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat("/dev/sda", &st) == 0) return true;
        usleep(50000);
    }
    return false;
}

// Returns the ioctl's result only: 0 can still mean a failed command, so callers that care must
// look at out->status. The direction is -1 for no data, -2 towards the device and -3 from it.
int sg(int fd, const unsigned char* cdb, unsigned char cdb_len, void* data, unsigned len, int dir,
       sg_io_hdr* out = nullptr, unsigned char* sense = nullptr, int id = 'S') {
    sg_io_hdr h;
    memset(&h, 0, sizeof h);
    h.interface_id = id;
    h.dxfer_direction = dir;
    h.cmd_len = cdb_len;
    h.dxfer_len = len;
    h.dxferp = data;
    h.cmdp = const_cast<unsigned char*>(cdb);
    h.sbp = sense;
    // A caller that passes a sense buffer must give it at least 32 bytes.
    h.mx_sb_len = sense ? 32 : 0;
    int r = ioctl(fd, SG_IO, &h);
    if (out) *out = h;
    return r;
}

}  // namespace

UTEST(usbdisk_sgio, inquiry_returns_the_model_bytes) {
    REQUIRE(wait_for_disk());
    int fd = open("/dev/sda", O_RDONLY);
    REQUIRE(fd >= 0);
    // Byte 4 is the allocation length and equals the 36 bytes of the buffer, so a full reply
    // leaves resid at 0.
    static const unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char buf[36] = {};
    sg_io_hdr h;
    CHECK(sg(fd, cdb, 6, buf, 36, -3, &h) == 0);
    CHECK(h.status == 0 && h.host_status == 0 && h.driver_status == 0 && h.info == 0 && h.resid == 0);
    // Compared by length because the reply begins with zero bytes: 8 of header, 8 of vendor, 16 of
    // product and 4 of revision make 36.
    CHECK(!memcmp(buf, "\x00\x00\x06\x02\x1f\x00\x00\x00Orvex   USB disk        0100", 36));
    // A failed command reports its sense through the header.
    static const unsigned char bad[6] = {0xc0, 0, 0, 0, 0, 0};
    unsigned char sense[32] = {};
    CHECK(sg(fd, bad, 6, nullptr, 0, -1, &h, sense) == 0);
    // Status 2 is CHECK CONDITION; masked_status is the same value shifted right by one, hence 1.
    CHECK(h.status == 2 && h.masked_status == 1 && h.driver_status == 8 && h.info == 1);
    // The mask drops the valid bit from the response code. Key 5 with code 0x20 means an illegal
    // request with an unknown operation code.
    CHECK(h.sb_len_wr == 32 && (sense[0] & 0x7f) == 0x70 && sense[2] == 5 && sense[12] == 0x20);
    close(fd);
}

UTEST(usbdisk_sgio, header_checks) {
    REQUIRE(wait_for_disk());
    int fd = open("/dev/sda", O_RDONLY);
    REQUIRE(fd >= 0);
    int v = 0;
    CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30527);
    CHECK(ioctl(fd, SG_EMULATED_HOST, &v) == 0 && v == 1);
    // The array has 33 bytes so that the over-long length below still describes real memory.
    static const unsigned char cdb[33] = {0x12, 0, 0, 0, 36, 0};
    unsigned char buf[36];
    CHECK_ERR(sg(fd, cdb, 6, buf, 36, -3, nullptr, nullptr, 'Q'), EINVAL);
    CHECK_ERR(sg(fd, cdb, 33, buf, 36, -3), EINVAL);
    // Opcode 0x12 belongs to the six-byte command group, so five bytes are too few.
    CHECK_ERR(sg(fd, cdb, 5, buf, 36, -3), EMSGSIZE);
    CHECK_ERR(sg(fd, cdb, 6, buf, 36, 7), EINVAL);
    CHECK_ERR(ioctl(fd, SG_IO, (void*)16), EFAULT);
    unsigned id[2] = {};
    CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, id) == 0 && id[0] == 0);
    CHECK(ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &v) == 0 && v == 0);
    // The buffer works both ways: its first integer gives the room for the text, which then
    // overwrites it. With room for 4, only "usb-" is compared.
    char text[32] = {};
    int len = 4;
    memcpy(text, &len, sizeof len);
    CHECK(ioctl(fd, SCSI_IOCTL_PROBE_HOST, text) == 1 && !memcmp(text, "usb-", 4));
    CHECK(ioctl(fd, SCSI_IOCTL_DOORLOCK, nullptr) == 0);  // a fixed disk: nothing sent
    close(fd);
}

UTEST(usbdisk_sgio, unprivileged_commands_follow_the_open_mode) {
    REQUIRE(wait_for_disk());
    int fd = open("/dev/sda", O_RDONLY);
    REQUIRE(fd >= 0);
    // Root is given up in a child, so the later tests keep their privileges; the descriptor is
    // inherited. The exit code, 10 to 13, names the step that failed.
    pid_t child = fork();
    if (child == 0) {
        // Without root's capabilities: READ(10) passes, WRITE(10) needs a write open.
        if (__sys_setuid(65534) != 0) _exit(10);
        // Bytes 2 to 5 are the big-endian block address, 0x8800 or 34816, and bytes 7 and 8 the
        // count of one block, which matches the 512 bytes passed.
        static const unsigned char rd[10] = {0x28, 0, 0, 0, 0x88, 0, 0, 0, 1, 0};
        static const unsigned char wr[10] = {0x2a, 0, 0, 0, 0x88, 0, 0, 0, 1, 0};
        static unsigned char block[512];
        sg_io_hdr h;
        if (sg(fd, rd, 10, block, 512, -3, &h) != 0 || h.status) _exit(11);
        // The block still holds what was read from this same address, so a write that did get
        // through would store the same bytes again.
        if (sg(fd, wr, 10, block, 512, -2) != -1 || errno != EPERM) _exit(12);
        int kind = 0x101;
        if (ioctl(fd, SG_SCSI_RESET, &kind) != -1 || errno != EACCES) _exit(13);
        _exit(0);
    }
    int status = 0;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

UTEST(usbdisk_sgio, device_reset_and_queue_depth) {
    REQUIRE(wait_for_disk());
    int fd = open("/dev/sda", O_RDONLY);
    REQUIRE(fd >= 0);
    int kind = 0x102;  // a bus reset only: the USB port is reset
    CHECK(ioctl(fd, SG_SCSI_RESET, &kind) == 0);
    kind = 0x1ff;  // no such kind
    CHECK_ERR(ioctl(fd, SG_SCSI_RESET, &kind), EIO);
    static const unsigned char tur[6] = {0, 0, 0, 0, 0, 0};
    sg_io_hdr h;
    // TEST UNIT READY moves no data; a good status shows that the disk still answers after the
    // reset.
    CHECK(sg(fd, tur, 6, nullptr, 0, -1, &h) == 0 && h.status == 0);
    close(fd);
    // usb-storage cannot change a depth: the attribute is read-only.
    CHECK_ERR(open("/sys/block/sda/device/queue_depth", O_WRONLY), EACCES);
    char buf[16];
    CHECK(utest_read_file("/sys/block/sda/device/queue_depth", buf, sizeof buf) > 0 && !strcmp(buf, "1\n"));
}

// The device's state from user mode: a name with its newline, running and
// offline only; offline refuses I/O until the device runs again.
UTEST(usbdisk_sgio, device_state_writes) {
    REQUIRE(wait_for_disk());
    const char* state = "/sys/block/sda/device/state";
    char buf[32];
    CHECK(utest_write_file(state, "offline") != 0 && errno == EINVAL);
    CHECK(utest_write_file(state, "blocked\n") != 0 && errno == EINVAL);
    CHECK(utest_write_file(state, "running\n") == 0);
    CHECK(utest_read_file(state, buf, sizeof buf) > 0 && !strcmp(buf, "running\n"));
    CHECK(utest_write_file(state, "offline\n") == 0);
    CHECK(utest_read_file(state, buf, sizeof buf) > 0 && !strcmp(buf, "offline\n"));
    // O_DIRECT keeps cached pages from answering the read, and needs the aligned buffer.
    int fd = open("/dev/sda", O_RDONLY | O_DIRECT);
    static unsigned char block[4096] __attribute__((aligned(4096)));
    // Either refusal is accepted: the open may fail, or the read after it must.
    if (fd >= 0) {
        CHECK(pread(fd, block, sizeof block, 1 << 20) < 0);
        close(fd);
    }
    CHECK(utest_write_file(state, "running\n") == 0);
    CHECK(utest_read_file(state, buf, sizeof buf) > 0 && !strcmp(buf, "running\n"));
    fd = open("/dev/sda", O_RDONLY | O_DIRECT);
    REQUIRE(fd >= 0);
    CHECK(pread(fd, block, sizeof block, 1 << 20) == (ssize_t)sizeof block);
    close(fd);
}

// The logging level is one integer behind the sysctl and the parameter;
// the sequential-scan bound takes 64 bits.
UTEST(usbdisk_sgio, scsi_mod_settings) {
    const char* sysctl = "/proc/sys/dev/scsi/logging_level";
    const char* param = "/sys/module/scsi_mod/parameters/scsi_logging_level";
    char buf[16];
    CHECK(utest_read_file(sysctl, buf, sizeof buf) > 0 && !strcmp(buf, "0\n"));
    // Each file is written once and read back through the other, which shows both reach the same
    // value; the second write also restores 0.
    CHECK(utest_write_file(sysctl, "6") == 0);
    CHECK(utest_read_file(param, buf, sizeof buf) > 0 && !strcmp(buf, "6\n"));
    CHECK(utest_write_file(param, "0") == 0);
    CHECK(utest_read_file(sysctl, buf, sizeof buf) > 0 && !strcmp(buf, "0\n"));
    CHECK(utest_write_file(sysctl, "x") != 0 && errno == EINVAL);
    const char* max_luns = "/sys/module/scsi_mod/parameters/max_luns";
    char big[32];
    CHECK(utest_read_file(max_luns, big, sizeof big) > 0 && !strcmp(big, "512\n"));
    // This is 2 to the power 32, which would read back as 0 if only 32 bits were kept.
    CHECK(utest_write_file(max_luns, "4294967296") == 0);
    CHECK(utest_read_file(max_luns, big, sizeof big) > 0 && !strcmp(big, "4294967296\n"));
    CHECK(utest_write_file(max_luns, "512") == 0);
}
