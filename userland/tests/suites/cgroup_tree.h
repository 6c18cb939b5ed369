// The cgroup2 tree the cgroup suites share: mounted at kRoot by the first
// case that needs it, reused by the later ones.
#pragma once

#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

namespace cgroup_tree {

constexpr const char* kRoot = "/tmp/cg";

inline void need_cgroup2() {
    struct stat st;
    char probe[64];
    snprintf(probe, sizeof(probe), "%s/cgroup.procs", kRoot);
    if (stat(probe, &st) == 0) return;
    mkdir("/tmp", 0755);
    mkdir(kRoot, 0755);
    if (mount("none", kRoot, "cgroup2", 0, nullptr)) utest_skip("cannot mount cgroup2");
}

// path is relative to kRoot (four results may be in use at once).
inline const char* at(const char* rel) {
    static char buf[4][256];
    static int n;
    char* b = buf[n++ % 4];
    snprintf(b, 256, "%s/%s", kRoot, rel);
    return b;
}

}  // namespace cgroup_tree
