// Task statistics from user mode over generic netlink: the "TASKSTATS"
// family found through nlctrl, a task's 688-byte record, exit records to a
// registered listener, and the counts of a cgroup v1 directory.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

extern "C" {
int socket(int family, int type, int protocol);
// Addresses are void pointers here, so a sockaddr_nl goes in without a cast.
long sendto(int fd, const void* buf, unsigned long len, int flags, const void* addr, int alen);
long recvfrom(int fd, void* buf, unsigned long len, int flags, void* addr, int* alen);
int setsockopt(int fd, int level, int name, const void* val, int len);
}

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_GENERIC = 16, MSG_DONTWAIT = 0x40;

// 2 + 2 + 4 + 4 bytes, the 12 that genl_send passes as the address length.
struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned nl_pid, nl_groups;
};
// An attribute's header. len counts these 4 bytes and the payload but not the padding after it,
// and the payload starts at a + 1.
struct nlattr_u {
    unsigned short len, type;
};

// Shared by every receive in these cases. Pointers from find_attr and record_in lead into it, so
// they hold only until the next recvfrom.
alignas(8) char reply[4096];

// A generic-netlink request: header, command and one attribute.
long genl_send(int fd, unsigned short type, unsigned char cmd, unsigned short attr, const void* data, int dlen,
               unsigned short flags = 1) {
    // The payload starts at byte 24, so dlen may be at most 232. Zeroing also clears the padding
    // and the header fields not set below.
    alignas(4) char buf[256] = {};
    int alen = 4 + dlen;
    // Netlink header, generic header and the padded attribute. For the 10 bytes of "TASKSTATS"
    // with its terminator, alen is 14, padded to 16, and total is 36.
    unsigned total = 16 + 4 + ((alen + 3) & ~3);
    unsigned* h = (unsigned*)buf;
    h[0] = total;
    ((unsigned short*)buf)[2] = type;
    ((unsigned short*)buf)[3] = flags;  // a request (and 4: acknowledge it)
    h[2] = 1;                      // sequence
    buf[16] = (char)cmd;
    buf[17] = 1;
    nlattr_u* a = (nlattr_u*)(buf + 20);
    a->len = (unsigned short)alen;
    a->type = attr;
    memcpy(buf + 24, data, (size_t)dlen);
    // Port 0 addresses the kernel itself.
    sockaddr_nl kernel{AF_NETLINK, 0, 0, 0};
    return sendto(fd, buf, total, 0, &kernel, 12);
}

const nlattr_u* find_attr(const char* p, int len, int type) {
    while (len >= 4) {
        const nlattr_u* a = (const nlattr_u*)p;
        // A length below 4 would stop the walk from advancing, and one beyond len would lead out
        // of the message.
        if (a->len < 4 || a->len > len) return nullptr;
        // The top two bits of a type are flags, so 0x8004 matches 4.
        if ((a->type & 0x3fff) == type) return a;
        int step = (a->len + 3) & ~3;
        p += step;
        // Goes negative when the last attribute lacks its padding (5 bytes left, step 8), which
        // ends the loop because len is signed.
        len -= step;
    }
    return nullptr;
}

// The family id of "TASKSTATS", or -1.
int family_id(int fd) {
    if (genl_send(fd, 16, 3, 2, "TASKSTATS", 10) <= 0) return -1;
    long n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    // 24 bytes are both headers and one attribute header. An error reply has type 2, not 16, and
    // is turned away here.
    if (n < 24 || ((unsigned short*)reply)[2] != 16) return -1;
    const nlattr_u* a = find_attr(reply + 20, (int)n - 20, 1);
    return a ? *(const unsigned short*)(a + 1) : -1;
}

// The statistics record inside a reply's aggregate of the given type.
const unsigned char* record_in(long n, int aggr) {
    const nlattr_u* ag = find_attr(reply + 20, (int)n - 20, aggr);
    if (!ag) return nullptr;
    const nlattr_u* st = find_attr((const char*)(ag + 1), ag->len - 4, 3);
    // The size must match exactly, 692 with the attribute header, since the cases read fields at
    // fixed offsets.
    return st && st->len == 4 + 688 ? (const unsigned char*)(st + 1) : nullptr;
}

// Copies the field out because attributes are aligned to 4 bytes only, while the record has 8-byte
// fields.
template <typename T> T at(const unsigned char* r, int off) {
    T v;
    memcpy(&v, r + off, sizeof(T));
    return v;
}

int open_family(int* id) {
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0) utest_skip("no generic netlink");
    *id = family_id(fd);
    if (*id < 0) utest_skip("no TASKSTATS family");
    return fd;
}

}  // namespace

UTEST(taskstats, record_of_a_task) {
    int id;
    int fd = open_family(&id);
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        int z = open("/dev/zero", O_RDONLY);
        char c;
        // 1500 lies well between 1024 and 2048, so a few reads more or less leave the rounded
        // count at 1024.
        for (int i = 0; i < 1500; i++) read(z, &c, 1);
        // Sent after the reads, so the parent asks only once the counts have settled; pause then
        // keeps the task alive to be asked about.
        write(p[1], "x", 1);
        pause();
        _exit(0);
    }
    // Without this, a child that died early would leave the parent's read waiting instead of
    // returning 0.
    close(p[1]);
    char c;
    REQUIRE(read(p[0], &c, 1) == 1);
    unsigned pid = (unsigned)child;
    REQUIRE(genl_send(fd, (unsigned short)id, 1, 1, &pid, 4) > 0);
    long n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    REQUIRE(n > 0);
    const unsigned char* r = record_in(n, 4);
    REQUIRE(r != nullptr);
    CHECK(at<unsigned short>(r, 0) == 17);
    CHECK(!strcmp((const char*)r + 80, "taskstats"));
    CHECK(at<unsigned>(r, 128) == pid && at<unsigned>(r, 132) == (unsigned)getpid());
    CHECK(at<unsigned>(r, 120) == getuid());
    CHECK(at<unsigned long long>(r, 232) == 1024);  // read calls, to 1024
    char path[64], io[512];
    snprintf(path, sizeof(path), "/proc/%d/io", child);
    if (utest_read_file(path, io, sizeof(io)) > 0) {
        const char* rc = strstr(io, "rchar: ");
        // The record holds the byte count rounded down to 1024, so the exact figure loses its low
        // ten bits first: 1500 becomes 1024.
        CHECK(rc && at<unsigned long long>(r, 216) == (strtoull(rc + 7, nullptr, 10) & ~1023ull));
    }
    // A process that is not there; a request without any attribute.
    unsigned none = 99999;
    REQUIRE(genl_send(fd, (unsigned short)id, 1, 1, &none, 4) > 0);
    n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    // An error message (type 2) carries its code at byte 16, the int at index 4; -3 is ESRCH.
    CHECK(n >= 20 && ((unsigned short*)reply)[2] == 2 && ((int*)reply)[4] == -3);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fd);
}

UTEST(taskstats, exit_records_reach_a_listener) {
    int id;
    int fd = open_family(&id);
    // Flags 5 are request and acknowledge. The mask "0" registers for processor 0, and its length
    // of 2 includes the terminator.
    REQUIRE(genl_send(fd, (unsigned short)id, 1, 3, "0", 2, 5) > 0);
    long n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);  // the acknowledgement
    CHECK(n >= 20 && ((int*)reply)[4] == 0);
    REQUIRE(genl_send(fd, (unsigned short)id, 1, 3, "0", 2, 5) > 0);  // once more: one entry
    recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    pid_t child = fork();
    if (child == 0) _exit(5);
    // Reaped before the loop below, which does not wait: the record has to be queued by now.
    waitpid(child, nullptr, 0);
    int records = 0;
    bool found = false;
    for (;;) {
        n = recvfrom(fd, reply, sizeof(reply), MSG_DONTWAIT, nullptr, nullptr);
        if (n <= 0) break;
        const unsigned char* r = record_in(n, 4);
        // Records of other tasks that exit meanwhile are passed over, so only the child's are
        // counted.
        if (!r || at<unsigned>(r, 128) != (unsigned)child) continue;
        records++;
        found = true;
        CHECK(at<unsigned>(r, 4) == (5u << 8));  // the exit code
        CHECK(r[8] & 0x20);                      // the group's last thread
    }
    CHECK(found && records == 1);
    REQUIRE(genl_send(fd, (unsigned short)id, 1, 4, "0", 2, 5) > 0);  // deregistered
    recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    close(fd);
}

UTEST(taskstats, cgroup_directory_counts) {
    int id;
    int fd = open_family(&id);
    unsigned closed = 999;
    // Asks for an acknowledgement because a descriptor that is not open brings no counts, and the
    // receive below would otherwise wait for ever.
    REQUIRE(genl_send(fd, (unsigned short)id, 4, 1, &closed, 4, 5) > 0);
    long n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    CHECK(n >= 20 && ((unsigned short*)reply)[2] == 2 && ((int*)reply)[4] == 0);  // nothing to say
    mkdir("/tmp", 0755);
    mkdir("/tmp/tsv1", 0755);
    REQUIRE(mount("none", "/tmp/tsv1", "cgroup", 0, "name=tsv1") == 0);
    mkdir("/tmp/tsv1/g", 0755);
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            pause();
            _exit(0);
        }
        char buf[16];
        snprintf(buf, sizeof(buf), "%d", k);
        int w = open("/tmp/tsv1/g/cgroup.procs", O_WRONLY);
        write(w, buf, strlen(buf));
        close(w);
    }
    // Gives both children time to reach pause, since the check below counts sleepers.
    usleep(20000);
    int dir = open("/tmp/tsv1/g", O_RDONLY);
    REQUIRE(dir >= 0);
    unsigned d = (unsigned)dir;
    REQUIRE(genl_send(fd, (unsigned short)id, 4, 1, &d, 4) > 0);
    n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    const nlattr_u* a = n > 20 ? find_attr(reply + 20, (int)n - 20, 1) : nullptr;
    // The 4-byte attribute header and five 64-bit counts, the sleeping tasks first.
    CHECK(a && a->len == 44);
    if (a) CHECK(at<unsigned long long>((const unsigned char*)(a + 1), 0) == 2);  // both asleep
    close(dir);
    // Both children must be gone before the rmdir: a cgroup that still has members cannot be
    // removed.
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
    rmdir("/tmp/tsv1/g");
    umount2("/tmp/tsv1", 0);
    close(fd);
}
