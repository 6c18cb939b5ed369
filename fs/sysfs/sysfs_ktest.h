// Sysfs as the in-kernel tests use it: mounted on /sys, files read,
// written and links read through the VFS.
#pragma once

#include <orvex/types.h>

// Mounts sysfs on /sys unless it is there; false when it cannot.
bool ktest_mount_sysfs();
// The whole file in pieces of chunk bytes, NUL-terminated; the length or
// a negative error.
long ktest_sysfs_read(const char* name, char* buf, size_t size, size_t chunk = 100);
// One write at offset 0: its result.
long ktest_sysfs_write(const char* name, const void* buf, size_t len);
// The text of a link (not followed): its length or a negative error.
int ktest_sysfs_readlink(const char* name, char* buf, size_t size);

struct kobject;
// A top-level object with the test attributes: "ro" ("hello\n"), "rw" (a
// value of up to 63 bytes, longer writes -EINVAL), "big" (a show claiming
// 5000 bytes), "pre" (preallocated, "0123456789\n"), "fail" (show gives
// -EIO) and "wo" (store only).  Null when it cannot be made.
kobject* ktest_sysfs_object(const char* name);
