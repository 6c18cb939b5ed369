// A network namespace's /proc/sys/net: owned by the root of the
// namespace's user namespace, writable by the namespace's administrators,
// and separate from the initial namespace's values.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr unsigned long kNewUser = 0x10000000, kNewNet = 0x40000000;
const char* const kQlen = "/proc/sys/net/unix/max_dgram_qlen";

// What a child in a fresh user and network namespace found, one letter a
// check; the parent maps the child's namespace root onto uid and gid 1000
// (and 5 onto 1005 for a user without capabilities).
enum : char { kOk = 'y', kBad = 'n' };

void child_report(int fd, bool ok) {
    char c = ok ? kOk : kBad;
    write(fd, &c, 1);
}

// Owned by kernel ids 1000, the namespace root's, as the initial user
// namespace sees them.
bool owned_by_ns_root(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && st.st_uid == 1000 && st.st_gid == 1000;
}

long read_number(const char* path) {
    char text[32] = {};
    if (utest_read_file(path, text, sizeof(text) - 1) <= 0) return -1;
    return strtol(text, nullptr, 10);
}

// Runs in the new namespaces: the administrator's write, the read-only
// copies of global values, and a user without capabilities.
void namespace_checks(int out) {
    child_report(out, utest_write_file(kQlen, "21\n") == 0 && read_number(kQlen) == 21);
    // A value every namespace shares stays read-only here.
    child_report(out, utest_write_file("/proc/sys/net/core/wmem_max", "300000\n") != 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(5) || __sys_setuid(5)) _exit(2);
        if (read_number(kQlen) != 21) _exit(3);
        int fd = open(kQlen, O_WRONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 4);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    child_report(out, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

UTEST(net_sysctl, namespace_files_belong_to_its_user_namespace) {
    const long init_qlen = read_number(kQlen);
    REQUIRE(init_qlen > 0);
    int go[2], out[2];
    REQUIRE(pipe(go) == 0 && pipe(out) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        close(out[0]);
        char c = __sys_unshare(kNewUser) == 0 ? kOk : kBad;
        write(out[1], &c, 1);
        if (read(go[0], &c, 1) != 1 || c != kOk) _exit(1);
        // Now the map exists: become the namespace's root, then give it a
        // network namespace of its own.
        if (__sys_setgid(0) || __sys_setuid(0) || __sys_unshare(kNewNet)) _exit(1);
        c = kOk;
        write(out[1], &c, 1);
        if (read(go[0], &c, 1) != 1 || c != kOk) _exit(1);
        namespace_checks(out[1]);
        _exit(0);
    }
    close(go[0]);
    close(out[1]);
    char c = 0;
    REQUIRE(read(out[0], &c, 1) == 1);
    if (c != kOk) {
        close(go[1]);
        waitpid(pid, nullptr, 0);
        utest_skip("no user namespaces");
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/uid_map", pid);
    CHECK(utest_write_file(path, "0 1000 1\n5 1005 1\n") == 0);
    snprintf(path, sizeof(path), "/proc/%d/gid_map", pid);
    CHECK(utest_write_file(path, "0 1000 1\n5 1005 1\n") == 0);
    c = kOk;
    write(go[1], &c, 1);
    // Seen from inside the child's network namespace.
    char r = 0;
    REQUIRE(read(out[0], &r, 1) == 1 && r == kOk);
    snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
    int child_net = open(path, O_RDONLY), own_net = open("/proc/self/ns/net", O_RDONLY);
    REQUIRE(child_net >= 0 && own_net >= 0);
    REQUIRE(__sys_setns(child_net, kNewNet) == 0);
    CHECK(owned_by_ns_root(kQlen));
    CHECK(owned_by_ns_root("/proc/sys/net/core/somaxconn"));
    CHECK(owned_by_ns_root("/proc/sys/net/ipv4/ip_default_ttl"));
    REQUIRE(__sys_setns(own_net, kNewNet) == 0);
    close(child_net);
    close(own_net);
    CHECK(!owned_by_ns_root(kQlen));  // the initial namespace's stay root's
    write(go[1], &c, 1);
    const char* const what[] = {"administrator writes its namespace's value",
                                "global value read-only", "a user without capabilities reads only"};
    for (const char* w : what) {
        r = 0;
        bool got = read(out[0], &r, 1) == 1;
        if (!got || r != kOk) utest_fail(__FILE__, __LINE__, w, 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(go[1]);
    close(out[0]);
    // The initial namespace keeps its own value.
    CHECK(read_number(kQlen) == init_qlen);
}
