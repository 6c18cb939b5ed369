// UTS namespaces: the system names uname reports.
#pragma once

#include <orvex/ns_common.h>
#include <orvex/rcupdate.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
    // Room for __NEW_UTS_LEN characters and a terminating NUL: 64 + 1 = 65.
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char domainname[65];
};
// Char arrays need no padding, so 6 * 65 = 390; resizing or adding a field stops the build here.
static_assert(sizeof(new_utsname) == 390);

struct user_namespace;
struct user_counts;

struct uts_namespace {
    new_utsname name;
    user_namespace* user_ns;
    user_counts* ucounts;
    ns_common ns;
    rcu_head rcu;
};

extern uts_namespace init_uts_ns;
extern const struct ns_operations utsns_operations;

// Steps back from the embedded member to its enclosing record, so ns must point at the ns field of
// a uts_namespace.
static inline uts_namespace* to_uts_ns(ns_common* ns) { return container_of(ns, uts_namespace, ns); }

extern "C" {
uts_namespace* uts_ns_copy(unsigned long flags, user_namespace* user_ns, uts_namespace* old);
void uts_ns_get(uts_namespace* ns);
void uts_ns_put(uts_namespace* ns);
new_utsname* utsname();
void uts_sysctl_notify_pollers(int which);
// Guards every read and write of names.
void uts_read_lock();
void uts_read_unlock();
void uts_write_lock();
void uts_write_unlock();
}
