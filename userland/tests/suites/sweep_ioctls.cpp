// The ioctl boundary sweep: every command the kernel's handlers name
// (ioctl_commands.h, made from their case labels; an old-form command
// stands for its type's 256 numbers), on every device node in /dev and on
// a socket of each family, with hostile addresses as the argument.  A
// command whose number says it reads or writes an argument of a size (and
// every socket command of the 0x89 type, whose argument is a request)
// never succeeds through a hostile address; none leaves a fault in the
// kernel log or a changed kernel value.  It runs as root and as 65534.
#include <dirent.h>
#include <stddef.h>
#include <sys/stat.h>

#include "ioctl_commands.h"
#include "inet6.h"
#include "sockets.h"
#include "sweep_common.h"

using namespace sweep;

namespace {

// Nodes whose opening alone changes the machine.
struct left_out {
    const char* name;
    const char* why;
};
const left_out left_out_nodes[] = {
    {"watchdog", "opening it arms the watchdog, which restarts the machine when it is not fed"},
    {"watchdog0", "opening it arms the watchdog, which restarts the machine when it is not fed"},
};

// The console the report goes to, its aliases and its line are not swept:
// the line is the controlling terminal of the report's session, so that a
// hangup (TIOCVHANGUP), a stopped output or a taken terminal ends the
// report rather than showing a fault.  Its hangup has a case of its own.
bool is_console(const char* name, const struct stat& st) {
    struct stat out, console;
    char active[64] = "";
    utest_read_file("/sys/class/tty/console/active", active, sizeof(active));
    for (char* c = active; *c; c++)
        if (*c == ' ' || *c == '\n') *c = 0;
    return (fstat(1, &out) == 0 && out.st_rdev == st.st_rdev) ||
           (stat("/dev/console", &console) == 0 && console.st_rdev == st.st_rdev) || !strcmp(name, active);
}

bool node_left_out(const char* name) {
    for (const left_out& l : left_out_nodes)
        if (!strcmp(l.name, name)) return true;
    return false;
}

// Commands left out: their success takes the console away from the report.
struct left_out_command {
    unsigned cmd;
    const char* why;
};
const left_out_command left_out_commands[] = {
    {0x541d, "TIOCCONS sends the console's output to the terminal it is given"},
    {0x2000741e, "TCXONC with 0 (TCOOFF) stops the line's output, the console's line among them"},
};
bool command_left_out(unsigned cmd) {
    for (const left_out_command& l : left_out_commands)
        if (l.cmd == cmd) return true;
    return false;
}

constexpr unsigned kDirShift = 29, kSizeShift = 16, kSizeMask = 0x1fff;
constexpr unsigned kDirRead = 2, kDirWrite = 4;

// Commands whose number has a direction and size but whose argument is a
// value, or which read a request that asks for nothing to be written.
struct value_command {
    unsigned cmd;
    const char* why;
};
const value_command value_commands[] = {
    {0x80044590, "the input grab takes its argument as a value"},
    {0x80044591, "the input revoke takes its argument as a value (0)"},
    {0x40104592, "an event-mask request of no codes (the zeros of the read-only page) writes nothing"},
    {0x0000894c, "SIOCGSKNS takes no argument: it answers a descriptor of the socket's namespace"},
};

// Whether the command's number says it uses its argument as an address.
bool takes_address(unsigned cmd, bool socket) {
    for (const value_command& v : value_commands)
        if (v.cmd == cmd) return false;
    unsigned dir = cmd >> kDirShift, size = (cmd >> kSizeShift) & kSizeMask;
    if ((dir & (kDirRead | kDirWrite)) && size) return true;
    return socket && (cmd >> 8) == 0x89;
}
// Commands whose number says the kernel writes its argument although it
// only reads it, or reads from it a request for nothing to be written: a
// read-only page is a well-formed request for them.
struct read_command {
    unsigned cmd;
    const char* why;
};
const read_command read_commands[] = {
    {0x4008550e, "the USB disconnect-signal request is read (its number is marked as written)"},
    {0x4108551b, "the USB disconnect-and-claim request is read (its number is marked as written)"},
    {0xc0105500, "a USB control request of zeros (the read-only page) is an OUT transfer of no data: only read"},
    {0x50044802, "the report-descriptor request reads its size first: the read-only page's 0 asks for no bytes"},
};
bool kernel_writes(unsigned cmd) {
    for (const read_command& r : read_commands)
        if (r.cmd == cmd) return false;
    return (cmd >> kDirShift) & kDirRead;
}

// Commands that take no argument and whose every call takes long: swept
// with one hostile address only.
struct slow_command {
    unsigned cmd;
    const char* why;
};
const slow_command slow_commands[] = {
    {0x20005514, "a USB device reset takes no argument and some 650 ms on a low-speed device"},
};
bool command_slow(unsigned cmd) {
    for (const slow_command& c : slow_commands)
        if (c.cmd == cmd) return true;
    return false;
}

// Nodes whose two-way commands (the kernel reads a request and writes the
// answer back) are also called with a zeroed request, a request at the
// edge of an unmapped page and requests that are not present: each such
// command only asks a device for what it holds.
bool two_way_node(const char* path) {
    static const char* const prefixes[] = {"/dev/input/event", "/dev/gpiochip", "/dev/rtc", "/dev/fb", "/dev/hidraw"};
    for (const char* p : prefixes)
        if (!strncmp(path, p, strlen(p))) return true;
    return false;
}

// Two-way commands that leave state the next call would meet, and the
// command that takes it back (with a zeroed argument).
struct undone_command {
    unsigned cmd, undo;
    const char* why;
};
const undone_command undone_commands[] = {
    {0xc100b406, 0xc004b40c, "a watch on line 0 is taken back by the unwatch of line 0"},
};
void undo(int fd, unsigned cmd) {
    for (const undone_command& u : undone_commands)
        if (u.cmd == cmd) {
            alignas(8) static unsigned char zero[8];
            memset(zero, 0, sizeof(zero));
            raw_call(__NR_ioctl, fd, u.undo, (long)zero);
        }
}

// A command that answered into a present zeroed buffer answers the same
// into each kind of buffer that is valid but not present.
bool same_when_absent(int fd, const char* what, unsigned cmd, unsigned size, long good) {
    bool ok = true;
    absent_buffer ab;
    undo(fd, cmd);
    for (int k = 0; k < a_count; k++) {
        unsigned char* b = ab.make(k, size);
        if (!b) {
            printf("# %s: no buffer of %s\n", what, absent_name(k));
            return false;
        }
        interrupt_after(30);
        long r = raw_call(__NR_ioctl, fd, cmd, (long)b);
        interrupt_after(0);
        undo(fd, cmd);
        if (r != good) {
            printf("# %s: ioctl 0x%08x into %s answered %ld, into a present buffer %ld\n", what, cmd, absent_name(k),
                   r, good);
            ok = false;
        }
    }
    return ok;
}

// Sweeps every command on fd in this (child) process.
bool sweep_fd(int fd, const char* what, bool socket, const addresses& a, int* calls) {
    arm_interrupt();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    bool ok = true;
    auto one = [&](unsigned cmd) {
        if (command_left_out(cmd)) return;
        long hostile[h_count];
        int tried = 0;
        for (int h = h_null; h < (command_slow(cmd) ? h_null + 1 : h_count); h++) {
            hostile[h] = 0;
            // A read-only page only for what the kernel writes; for old-form
            // commands, whose direction is unknown, not at all.
            if (h == h_rdonly && !kernel_writes(cmd)) continue;
            interrupt_after(30);
            long r = raw_call(__NR_ioctl, fd, cmd, (long)hostile_address(a, h));
            interrupt_after(0);
            ++*calls;
            hostile[h] = r;
            tried = h + 1;
            if (r >= 0 && takes_address(cmd, socket)) {
                printf("# %s: ioctl 0x%08x with %s answered %ld\n", what, cmd, hostile_name(h), r);
                ok = false;
            }
        }
        // A command that only writes its argument meets a hostile address
        // in its copy: EFAULT, unless the same command into a good buffer
        // is refused the same way (before any copy).
        unsigned size = (cmd >> kSizeShift) & kSizeMask;
        const bool writes_only = (cmd >> kDirShift) == kDirRead && size && takes_address(cmd, socket) && kernel_writes(cmd);
        // A two-way command of the nodes above: its copy in or out meets
        // the hole, so it answers EFAULT unless a good request is refused
        // the same way.
        const bool two_way = (cmd >> kDirShift) == (kDirRead | kDirWrite) && size && takes_address(cmd, socket) &&
                             !socket && two_way_node(what);
        if (writes_only || two_way) {
            alignas(8) static unsigned char good_buf[kSizeMask + 1];
            memset(good_buf, 0, size);
            interrupt_after(30);
            long good = raw_call(__NR_ioctl, fd, cmd, (long)good_buf);
            interrupt_after(0);
            for (int h = h_null; h < tried; h++)
                if (hostile[h] < 0 && hostile[h] != -14 && hostile[h] != good) {
                    printf("# %s: ioctl 0x%08x with %s answered %ld, not EFAULT (a good buffer: %ld)\n", what, cmd,
                           hostile_name(h), hostile[h], good);
                    ok = false;
                }
            if (two_way && tried > h_unmapped && hostile[h_unmapped] != -14 && hostile[h_unmapped] != good) {
                printf("# %s: two-way ioctl 0x%08x ending at an unmapped page answered %ld, not EFAULT\n", what, cmd,
                       hostile[h_unmapped]);
                ok = false;
            }
            if (good >= 0) ok &= same_when_absent(fd, what, cmd, size, good);
        }
        if (!rdonly_intact(a)) {
            printf("# %s: ioctl 0x%08x wrote on the read-only page\n", what, cmd);
            ok = false;
        }
    };
    for (unsigned t : ioctl_old_types)
        for (unsigned nr = 0; nr < 256; nr++) one(t << 8 | nr);
    for (unsigned cmd : ioctl_named_commands) one(cmd);
    return ok;
}

addresses shared_addresses;
kernel_values values_before;
unsigned long ktext, kdata;
int list_nodes(char (*paths)[64], int cap, int* missed);
constexpr int kNodeCap = 1024, kDirCap = 128;
// The nodes as the boot made them, listed once before any sweep: the
// sweeps' own requests add nodes (a free loop device for each ask), which
// would move every part's share of the list.
char node_paths[kNodeCap][64];
int node_count, nodes_missed;

// The boot's SD card, USB disk, USB keyboard and disc (the sweeps' boot
// gives them): the nodes of the MMC, SCSI, hidraw and disc handlers, and
// the keyboard's and the disk's usbfs nodes beside the root hubs'. USB
// devices come some time after start-up, so the list waits for them.
const char* const media_nodes[] = {"/dev/mmcblk0", "/dev/sda", "/dev/hidraw0", "/dev/hlwddi"};
constexpr int kUsbfsNodesWanted = 5;  // three root hubs, the keyboard, the disk

int usbfs_nodes() {
    int n = 0;
    for (int bus = 1; bus <= 4; bus++)
        for (int dev = 1; dev <= 8; dev++) {
            char path[32];
            snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", bus, dev);
            struct stat st;
            n += stat(path, &st) == 0 && S_ISCHR(st.st_mode);
        }
    return n;
}

bool media_present(bool report) {
    bool all = true;
    for (const char* node : media_nodes) {
        struct stat st;
        bool here = stat(node, &st) == 0;
        if (!here && report) printf("# %s: no such node\n", node);
        all = all && here;
    }
    int usb = usbfs_nodes();
    if (usb < kUsbfsNodesWanted && report) printf("# %d usbfs nodes, %d wanted\n", usb, kUsbfsNodesWanted);
    return all && usb >= kUsbfsNodesWanted;
}

UTEST_SETUP(sweep_ioctls) {
    for (int waited = 0; waited < 100 && !media_present(false); waited++) usleep(100000);
    node_count = list_nodes(node_paths, kNodeCap, &nodes_missed);
    lo_up();
    utest_write_once("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    ktext = kernel_symbol("orvex_banner", 0xc0000100);
    kdata = kernel_symbol("vm_swappiness", 0xc0614000);
    read_values(values_before);
}

// Every device node of /dev and of its directories, at any depth; the
// count of what did not fit (none may be left out).
int list_nodes(char (*paths)[64], int cap, int* missed) {
    int n = 0;
    static char dirs[kDirCap][64];
    int ndirs = 1;
    strcpy(dirs[0], "/dev");
    *missed = 0;
    for (int d = 0; d < ndirs; d++) {
        DIR* dir = opendir(dirs[d]);
        if (!dir) continue;
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char path[64];
            if (snprintf(path, sizeof(path), "%s/%s", dirs[d], e->d_name) >= (int)sizeof(path)) {
                ++*missed;
                continue;
            }
            struct stat st;
            if (lstat(path, &st) < 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (ndirs < kDirCap) strcpy(dirs[ndirs++], path);
                else ++*missed;
            } else if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !node_left_out(e->d_name) &&
                       !is_console(e->d_name, st)) {
                if (n < cap) strcpy(paths[n++], path);
                else ++*missed;
            }
        }
        closedir(dir);
    }
    return n;
}

void sweep_nodes(int part, int parts, bool nobody) {
    char (*paths)[64] = node_paths;
    int n = node_count;
    REQUIRE(n > 0);
    if (part == 0) printf("# %d device nodes in /dev\n", n);
    CHECK(nodes_missed == 0);
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (int i = part; i < n; i += parts) {
        const char* path = paths[i];
        swept++;
        long long start = utest_now_ms();
        bool ok = in_child(path, 2000, [&] {
            // setsid: a terminal opened here does not become the sweep's own
            setsid();
            int fd = open(path, O_RDWR | O_NONBLOCK | 0400 /* O_NOCTTY */);
            if (fd < 0) fd = open(path, O_RDONLY | O_NONBLOCK | 0400);
            if (fd < 0) return true;  // not this caller's to open
            int calls = 0;
            return sweep_fd(fd, path, false, shared_addresses, &calls);
        });
        if (!ok) failed++;
        if (utest_now_ms() - start > 400) printf("# %s: %lld ms\n", path, utest_now_ms() - start);
    }
    printf("# device nodes (part %d of %d) as uid %d: %d swept, %d with faults\n", part + 1, parts, (int)getuid(),
           swept, failed);
    CHECK(failed == 0);
    CHECK(values_unchanged(values_before));
}

struct family {
    const char* name;
    int domain, type, protocol;
    bool root_only;
};
const family families[] = {
    {"IPv4 TCP", 2, 1, 0, false},     {"IPv4 UDP", 2, 2, 0, false},         {"IPv4 ping", 2, 2, 1, false},
    {"IPv6 TCP", 10, 1, 0, false},    {"IPv6 UDP", 10, 2, 0, false},        {"IPv6 ping", 10, 2, 58, false},
    {"UNIX stream", 1, 1, 0, false},  {"UNIX datagram", 1, 2, 0, false},    {"UNIX seqpacket", 1, 5, 0, false},
    {"netlink route", 16, 3, 0, false}, {"netlink generic", 16, 3, 16, false}, {"IPv4 raw", 2, 3, 1, true},
    {"IPv6 raw", 10, 3, 58, true},    {"packet", 17, 3, 0x0300, true},
};

void sweep_sockets(bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (const family& f : families) {
        if (f.root_only && nobody) continue;
        swept++;
        bool ok = in_child(f.name, 4000, [&] {
            int fd = socket(f.domain, f.type | 0x800, f.protocol);
            if (fd < 0) {
                printf("# %s: socket: errno %d\n", f.name, errno);
                return false;
            }
            int calls = 0;
            return sweep_fd(fd, f.name, true, shared_addresses, &calls);
        });
        if (!ok) failed++;
    }
    printf("# sockets as uid %d: %d families swept, %d with faults\n", (int)getuid(), swept, failed);
    CHECK(failed == 0);
    CHECK(values_unchanged(values_before));
}

}  // namespace

UTEST(sweep_ioctls, the_boot_gives_media_and_a_keyboard_to_sweep) { CHECK(media_present(true)); }
UTEST(sweep_ioctls, device_nodes_part_1_as_root) { sweep_nodes(0, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_2_as_root) { sweep_nodes(1, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_3_as_root) { sweep_nodes(2, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_4_as_root) { sweep_nodes(3, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_5_as_root) { sweep_nodes(4, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_6_as_root) { sweep_nodes(5, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_7_as_root) { sweep_nodes(6, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_8_as_root) { sweep_nodes(7, 8, false); }
UTEST(sweep_ioctls, device_nodes_part_1_as_nobody) { sweep_nodes(0, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_2_as_nobody) { sweep_nodes(1, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_3_as_nobody) { sweep_nodes(2, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_4_as_nobody) { sweep_nodes(3, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_5_as_nobody) { sweep_nodes(4, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_6_as_nobody) { sweep_nodes(5, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_7_as_nobody) { sweep_nodes(6, 8, true); }
UTEST(sweep_ioctls, device_nodes_part_8_as_nobody) { sweep_nodes(7, 8, true); }
UTEST(sweep_ioctls, sockets_as_root) { sweep_sockets(false); }
UTEST(sweep_ioctls, sockets_as_nobody) { sweep_sockets(true); }

namespace {
// The hole kinds: what a command that reads a request or writes a result
// meets in its copy, and answers with exactly EFAULT.
constexpr int hole_kinds[] = {h_null, h_ktext, h_kdata, h_unmapped};

// A call with a good buffer first (it must answer want_good and changes
// no device state), then the same command with each hole as its argument.
bool holes_give_efault(int fd, const char* what, unsigned cmd, void* good, long want_good) {
    long r = raw_call(__NR_ioctl, fd, cmd, (long)good);
    bool ok = r == want_good;
    if (!ok) printf("# %s: ioctl 0x%08x with a good buffer answered %ld, want %ld\n", what, cmd, r, want_good);
    for (int h : hole_kinds) {
        r = raw_call(__NR_ioctl, fd, cmd, (long)hostile_address(shared_addresses, h));
        if (r != -14) {
            printf("# %s: ioctl 0x%08x with %s answered %ld, not EFAULT\n", what, cmd, hostile_name(h), r);
            ok = false;
        }
    }
    return ok;
}

// A request whose own pointer (at offset at, a 32-bit user address) is
// each hole in turn (but null where null asks for a count): exactly EFAULT.
bool inner_holes_give_efault(int fd, const char* what, unsigned cmd, void* req, unsigned at, bool null_counts = false) {
    bool ok = true;
    for (int h : hole_kinds) {
        if (h == h_null && null_counts) continue;
        unsigned long addr = hostile_address(shared_addresses, h);
        memcpy((char*)req + at, &addr, sizeof(addr));
        long r = raw_call(__NR_ioctl, fd, cmd, (long)req);
        if (r != -14) {
            printf("# %s: ioctl 0x%08x with its buffer at %s answered %ld, not EFAULT\n", what, cmd, hostile_name(h), r);
            ok = false;
        }
    }
    return ok;
}

struct ifreq_rec {
    char name[16];
    union {
        int index;
        unsigned char bytes[16];
    } u;
};
static_assert(sizeof(ifreq_rec) == 32);
struct ifconf_rec {
    int len;
    void* buf;
};

// The interface get commands of the socket type (numbers without direction
// bits) on lo: SIOCGIFNAME, SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR,
// SIOCGIFNETMASK, SIOCGIFMTU, SIOCGIFHWADDR, SIOCGIFINDEX, SIOCGIFTXQLEN.
void socket_get_commands(bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int fd = socket(2, 2, 0);
    REQUIRE(fd >= 0);
    const unsigned by_name[] = {0x8913, 0x8915, 0x891b, 0x8921, 0x8927, 0x8933, 0x8942};
    bool ok = true;
    for (unsigned cmd : by_name) {
        ifreq_rec r = {};
        strcpy(r.name, "lo");
        ok &= holes_give_efault(fd, "IPv4 UDP", cmd, &r, 0);
    }
    ifreq_rec by_index = {};
    strcpy(by_index.name, "lo");
    REQUIRE(ioctl(fd, 0x8933, &by_index) == 0);
    ok &= holes_give_efault(fd, "IPv4 UDP", 0x8910, &by_index, 0);
    static ifreq_rec conf_buf[8];
    ifconf_rec conf = {(int)sizeof(conf_buf), conf_buf};
    ok &= holes_give_efault(fd, "IPv4 UDP", 0x8912, &conf, 0);
    // A null list only counts the entries: 32 bytes for lo's address.
    ifconf_rec count = {0, nullptr};
    CHECK(ioctl(fd, 0x8912, &count) == 0 && count.len == 32);
    conf.len = (int)sizeof(conf_buf);
    ok &= inner_holes_give_efault(fd, "IPv4 UDP", 0x8912, &conf, 4, true);
    CHECK(ok);
    close(fd);
}

struct mmc_ioc {
    unsigned write_flag, is_acmd, opcode, arg, response[4], flags, blksz, blocks, postsleep_min, postsleep_max,
        data_timeout_ns, cmd_timeout_ms, pad;
    unsigned long long data_ptr;
};
static_assert(sizeof(mmc_ioc) == 72);

struct sg_io_rec {
    int interface_id, dxfer_direction;
    unsigned char cmd_len, mx_sb_len;
    unsigned short iovec_count;
    unsigned dxfer_len;
    void* dxferp;
    unsigned char* cmdp;
    unsigned char* sbp;
    unsigned timeout, flags;
    int pack_id;
    void* usr_ptr;
    unsigned char status, masked_status, msg_status, sb_len_wr;
    unsigned short host_status, driver_status;
    int resid;
    unsigned duration, info;
};
static_assert(sizeof(sg_io_rec) == 64);
}  // namespace

UTEST(sweep_ioctls, socket_get_commands_as_root) { socket_get_commands(false); }
UTEST(sweep_ioctls, socket_get_commands_as_nobody) { socket_get_commands(true); }

// Commands that read a request and write a result (the card command
// pass-through, SG_IO) and terminal get commands without direction bits:
// a good call that changes no device state first, then each hole, at the
// command's argument and at the request's own buffer pointers: EFAULT.
UTEST(sweep_ioctls, two_way_commands_give_efault) {
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    bool ok = true;
    // The card's status (CMD13) and one block read (CMD17) through the whole disk.
    char rca_text[16] = {};
    int mmc = open("/dev/mmcblk0", O_RDONLY);
    REQUIRE(mmc >= 0 && utest_read_file("/sys/block/mmcblk0/device/rca", rca_text, sizeof(rca_text)) > 0);
    mmc_ioc status = {};
    status.opcode = 13;
    status.arg = (unsigned)strtoul(rca_text, nullptr, 16) << 16;
    status.flags = 0x15 | 0x80;  // R1 and its SPI form, addressed
    ok &= holes_give_efault(mmc, "mmcblk0", 0xc048b300, &status, 0);
    static unsigned char block[512];
    mmc_ioc read_one = {};
    read_one.opcode = 17;
    read_one.flags = 0x15 | 0x80 | 0x20;  // R1, a data transfer
    read_one.blksz = 512;
    read_one.blocks = 1;
    read_one.data_ptr = (unsigned long)block;
    long r = raw_call(__NR_ioctl, mmc, 0xc048b300, (long)&read_one);
    if (r != 0) printf("# mmcblk0: a one-block read answered %ld\n", r);
    ok &= r == 0;
    // data_ptr is 64 bits: its low word is the big-endian second half.
    ok &= inner_holes_give_efault(mmc, "mmcblk0", 0xc048b300, &read_one, offsetof(mmc_ioc, data_ptr) + 4);
    close(mmc);
    // TEST UNIT READY and INQUIRY through SG_IO on the USB disk.
    int sda = open("/dev/sda", O_RDONLY | O_NONBLOCK);
    REQUIRE(sda >= 0);
    static unsigned char tur[6] = {0x00}, inquiry[6] = {0x12, 0, 0, 0, 36, 0}, answer[36], sense[32];
    sg_io_rec h = {};
    h.interface_id = 'S';
    h.dxfer_direction = -1;  // none
    h.cmd_len = 6;
    h.cmdp = tur;
    h.timeout = 5000;
    ok &= holes_give_efault(sda, "sda", 0x2285, &h, 0);
    h.cmdp = tur;
    ok &= inner_holes_give_efault(sda, "sda", 0x2285, &h, offsetof(sg_io_rec, cmdp));
    sg_io_rec q = {};
    q.interface_id = 'S';
    q.dxfer_direction = -3;  // from the device
    q.cmd_len = 6;
    q.cmdp = inquiry;
    q.dxfer_len = sizeof(answer);
    q.dxferp = answer;
    q.sbp = sense;
    q.mx_sb_len = sizeof(sense);
    q.timeout = 5000;
    r = raw_call(__NR_ioctl, sda, 0x2285, (long)&q);
    if (r != 0) printf("# sda: INQUIRY answered %ld\n", r);
    ok &= r == 0;
    ok &= inner_holes_give_efault(sda, "sda", 0x2285, &q, offsetof(sg_io_rec, dxferp));
    close(sda);
    // Terminal get commands of the old form on a pseudo-terminal slave:
    // TIOCGSOFTCAR, TIOCGETD, TIOCGLCKTRMIOS.
    int m = open("/dev/ptmx", O_RDWR | 0400);
    REQUIRE(m >= 0);
    int unlock = 0, n = -1;
    REQUIRE(ioctl(m, 0x80045431, &unlock) == 0 && ioctl(m, 0x40045430, &n) == 0);
    char path[32];
    snprintf(path, sizeof(path), "/dev/pts/%d", n);
    int s = open(path, O_RDWR | 0400);
    REQUIRE(s >= 0);
    static unsigned char result[44];
    const unsigned terminal_gets[] = {0x5419, 0x5424, 0x5456};
    for (unsigned cmd : terminal_gets) ok &= holes_give_efault(s, path, cmd, result, 0);
    close(s);
    close(m);
    CHECK(ok);
}

// A hangup of the console's line while /dev/console holds it: the hangup
// closes the driver once for each file of the line it hangs up, and the
// releases of those files must not close it again (with two such files the
// driver warned of a close too many, and its count of users, already too
// low after one, stopped its poller and with it the console's line).  The
// line is the controlling terminal of the report's session, so its hangup
// ends the report: the case runs last, from run-sweep after the end of the
// report (which leaves kLastMarker), and the host judges the kernel log
// after it (user_tests.py boot-sweep).
constexpr const char* kLastMarker = "/tmp/sweep-hangup-console";
UTEST(sweep_ioctls, a_hangup_of_the_console_line_closes_its_driver_once) {
    if (access(kLastMarker, F_OK) != 0) utest_skip("runs last, from run-sweep: the hangup ends the report");
    char active[64];
    REQUIRE(utest_read_file("/sys/class/tty/console/active", active, sizeof(active)) > 0);
    for (char* c = active; *c; c++)
        if (*c == ' ' || *c == '\n') *c = 0;
    char path[80];
    snprintf(path, sizeof(path), "/dev/%s", active);
    int kmsg = open("/dev/kmsg", O_WRONLY);
    REQUIRE(kmsg >= 0);
    signal(SIGHUP, SIG_IGN);
    bool hung = in_child(path, 2000, [&] {
        setsid();
        int fd = open(path, O_RDWR | O_NONBLOCK | 0400 /* O_NOCTTY */);
        int second = open(path, O_RDWR | O_NONBLOCK | 0400);
        long r = fd < 0 || second < 0 ? -errno : raw_call(__NR_ioctl, fd, 0x5437 /* TIOCVHANGUP */, 0);
        char line[96];
        snprintf(line, sizeof(line), "sweep: the console's line %s was hung up: %ld\n", path, r);
        write(kmsg, line, strlen(line));
        return r == 0;
    });
    const char done[] = "sweep: the console's line was released\n";
    if (hung) write(kmsg, done, sizeof(done) - 1);
}

UTEST(sweep_ioctls, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}

// The disk's usbfs calls with zero inputs do what their rows give and no
// more: claiming the interface its storage driver holds is busy, releasing
// what this file never claimed is refused, setting a configuration (the
// active one or 0) while a driver holds an interface is busy; the storage
// driver stays bound and the disk's node stays.  As root, whom nothing
// else stops.
UTEST(sweep_ioctls, the_disks_usbfs_calls_with_zero_inputs_keep_its_driver) {
    struct getdriver {
        unsigned interface;
        char driver[256];
    };
    int disk = -1;
    char path[32];
    for (int bus = 1; bus <= 4 && disk < 0; bus++)
        for (int dev = 1; dev <= 8 && disk < 0; dev++) {
            snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d", bus, dev);
            int fd = open(path, O_RDWR);
            if (fd < 0) continue;
            static getdriver gd;
            memset(&gd, 0, sizeof(gd));
            if (raw_call(__NR_ioctl, fd, 0x81045508, (long)&gd) == 0 && !strcmp(gd.driver, "usb-storage")) disk = fd;
            else close(fd);
        }
    REQUIRE(disk >= 0);
    struct row {
        unsigned long cmd;
        int value;
        long want;
        const char* what;
    } rows[] = {
        {0x4004550f, 0, -16, "claim interface 0, held by the storage driver"},
        {0x40045510, 0, -22, "release interface 0, never claimed here"},
        {0x40045505, 1, -16, "set the active configuration"},
        {0x40045505, 0, -16, "set configuration 0"},
        {0x20005514, 0, 0, "reset the device (its storage driver keeps it across)"},
        {0xc00c5512, 0, -25, "a driver request of zeros (code 0: not the storage driver's)"},
    };
    struct driver_request {
        int interface, code;
        void* data;
    };
    for (const row& r : rows) {
        static driver_request v;  // an interface number, or a zeroed driver request
        memset(&v, 0, sizeof(v));
        v.interface = r.value;
        long got = raw_call(__NR_ioctl, disk, r.cmd, (long)&v);
        if (got != r.want) printf("# %s: %s answered %ld, want %ld\n", path, r.what, got, r.want);
        CHECK(got == r.want);
    }
    static getdriver gd;
    memset(&gd, 0, sizeof(gd));
    CHECK(raw_call(__NR_ioctl, disk, 0x81045508, (long)&gd) == 0 && !strcmp(gd.driver, "usb-storage"));
    struct stat st;
    CHECK(stat("/dev/sda", &st) == 0);
    // The one zero-input call that unbinds: disconnect-and-claim of
    // interface 0 with no name test takes the interface from the storage
    // driver for this file.  The disk is given back to its driver after.
    static struct {
        unsigned interface, flags;
        char driver[256];
    } claim;
    memset(&claim, 0, sizeof(claim));
    CHECK(raw_call(__NR_ioctl, disk, 0x4108551b, (long)&claim) == 0);
    memset(&gd, 0, sizeof(gd));
    CHECK(raw_call(__NR_ioctl, disk, 0x81045508, (long)&gd) == 0 && !strcmp(gd.driver, "usbfs"));
    int ifno = 0;
    CHECK(raw_call(__NR_ioctl, disk, 0x40045510, (long)&ifno) == 0);
    static driver_request connect;
    connect = {0, 0x20005517, nullptr};  // bind a driver to the interface
    CHECK(raw_call(__NR_ioctl, disk, 0xc00c5512, (long)&connect) == 0);
    memset(&gd, 0, sizeof(gd));
    CHECK(raw_call(__NR_ioctl, disk, 0x81045508, (long)&gd) == 0 && !strcmp(gd.driver, "usb-storage"));
    close(disk);
    long long until = utest_now_ms() + 10000;
    while (stat("/dev/sda", &st) != 0 && utest_now_ms() < until) usleep(20000);
    CHECK(stat("/dev/sda", &st) == 0);
}

// The request-size limit of every disk at the edges of its number: a
// size in KiB is doubled to sectors, the result is the smaller of that and
// the hardware's maximum (rounded down to whole logical blocks), below 8
// sectors is refused; values near and past half the 32-bit range must
// come out at the hardware's maximum, not wrapped to a few sectors.  The
// disk's own setting is put back afterwards.
UTEST(sweep_ioctls, request_size_limits_at_their_edges_on_every_disk) {
    CHECK(media_present(true));
    DIR* dir = opendir("/sys/block");
    REQUIRE(dir);
    int disks = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[128], hw_path[128], lbs_path[128], text[32];
        snprintf(path, sizeof path, "/sys/block/%s/queue/max_sectors_kb", e->d_name);
        snprintf(hw_path, sizeof hw_path, "/sys/block/%s/queue/max_hw_sectors_kb", e->d_name);
        snprintf(lbs_path, sizeof lbs_path, "/sys/block/%s/queue/logical_block_size", e->d_name);
        if (utest_read_file(path, text, sizeof text) <= 0) continue;
        unsigned long long before = strtoull(text, nullptr, 10);
        REQUIRE(utest_read_file(hw_path, text, sizeof text) > 0);
        unsigned long long hw = strtoull(text, nullptr, 10);
        REQUIRE(utest_read_file(lbs_path, text, sizeof text) > 0);
        unsigned long long block_kb = strtoull(text, nullptr, 10) / 1024;
        if (!block_kb) block_kb = 1;
        auto expect = [&](unsigned long long kb) {
            unsigned long long got = kb < hw ? kb : hw;
            return got / block_kb * block_kb;
        };
        disks++;
        struct {
            unsigned long long kb;
            int err;  // 0: accepted
        } rows[] = {
            {2147483652ull, 0}, {4294967295ull, 0}, {hw + 1, 0}, {hw, 0}, {4, 0},  {8, 0},
            {64, 0},            {hw - 1, 0},        {3, EINVAL}, {1, EINVAL},      {4294967296ull, EINVAL},
        };
        for (auto& r : rows) {
            unsigned long long last = 0;
            REQUIRE(utest_read_file(path, text, sizeof text) > 0);
            last = strtoull(text, nullptr, 10);
            char number[24];
            snprintf(number, sizeof number, "%llu", r.kb);
            long w = utest_write_once(path, number);
            REQUIRE(utest_read_file(path, text, sizeof text) > 0);
            unsigned long long now = strtoull(text, nullptr, 10);
            unsigned long long want = r.err ? last : expect(r.kb);
            if ((r.err ? w != -r.err : w != (long)strlen(number)) || now != want)
                printf("# %s: writing %s answered %ld and reads %llu (hardware %llu KiB): want %d, %llu\n",
                       e->d_name, number, w, now, hw, -r.err, want);
            CHECK(r.err ? w == -r.err : w == (long)strlen(number));
            CHECK(now == want);
        }
        // Writing it is the administrator's alone.
        pid_t child = fork();
        if (child == 0) _exit(become_nobody() && utest_write_once(path, "64") == -EACCES ? 0 : 1);
        int status = -1;
        waitpid(child, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        snprintf(text, sizeof text, "%llu", before);
        CHECK(utest_write_once(path, text) == (long)strlen(text));
    }
    closedir(dir);
    printf("# %d disks\n", disks);
    CHECK(disks >= 2);
}

// The usbfs commands the sweeps give the disk's node leave its storage
// driver bound: the disk's node is there after them and reads its first
// sector, so that what follows still runs on the disk.
UTEST(sweep_ioctls, the_disk_stays_after_the_sweeps) {
    CHECK(media_present(true));
    int fd = open("/dev/sda", O_RDONLY);
    CHECK(fd >= 0);
    if (fd >= 0) {
        static unsigned char sector[512];
        long r = read(fd, sector, sizeof(sector));
        if (r != 512) printf("# /dev/sda: read answered %ld (errno %d)\n", r, errno);
        CHECK(r == 512);
        close(fd);
    }
}
