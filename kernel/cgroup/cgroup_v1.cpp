// Cgroup v1 pieces the core calls: the release check of notify-on-release
// cgroups and the pid lists. No named v1 hierarchy can be mounted on this
// system yet, so no cgroup has v1 files or v1 flags.
#include "cgroup-internal.h"

int cgroup_v1_files_populate(cgroup*) { return -EINVAL; }

void cgroup_v1_release_check(cgroup* c) {
    if (cgroup_on_dfl(c) || !(c->flags & CGRP_NOTIFY_ON_RELEASE)) return;
}

void cgroup_v1_pidlists_destroy(cgroup*) {}
