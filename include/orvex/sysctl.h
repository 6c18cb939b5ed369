// Sysctl entries and the standard value handlers: text in and out of
// kernel variables.
#pragma once

#include <orvex/atomic.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>
#include <orvex/wait.h>

struct ctl_table;
struct sysctl_poll;
typedef int proc_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos);

struct ctl_table {
    const char* procname;
    void* data;
    int maxlen;
    u16 mode;
    proc_handler* handler;
    void* extra1;
    void* extra2;
    sysctl_poll* poll = nullptr;  // readers polling for changes, or null
};

// The change counter of a polled entry.
struct sysctl_poll {
    atomic_t event;
    waitqueue_head wait;
};

// The tree under /proc/sys (fs/proc/proc_sysctl.cpp).  A table is an
// array of `count` entries registered under a '/'-separated path.
struct sysctl_table_head;
sysctl_table_head* register_sysctl_sz(const char* path, const ctl_table* table, unsigned count);
sysctl_table_head* sysctl_register_mount_point(const char* path);
void unregister_sysctl_table(sysctl_table_head* head);
void sysctl_register_or_warn(const char* path, const ctl_table* table, const char* table_name, unsigned count);
void sysctl_poll_notify(sysctl_poll* poll);
const char* sysctl_alias_lookup(const char* name);
bool sysctl_name_has_alias(const char* name);
void do_sysctl_args();
// Sets of tables of their own (namespaces): a table registered in one
// shows in the global tree as links, which each reader follows into the
// set its root names for it.
struct sysctl_dir;
struct sysctl_root;
struct sysctl_set {
    bool (*is_seen)(sysctl_set* set);  // null: always seen
    sysctl_dir* dir;
    sysctl_root* root;
};
struct sysctl_root {
    sysctl_set default_set;
    sysctl_set* (*lookup)(sysctl_root* root);  // the set of the current task
    void (*set_ownership)(sysctl_table_head* head, kuid_t* uid, kgid_t* gid);
    int (*permissions)(sysctl_table_head* head, const ctl_table* entry);  // the mode to judge by
};
sysctl_set* sysctl_head_set(sysctl_table_head* head);
int sysctl_set_init(sysctl_set* set, sysctl_root* root, bool (*is_seen)(sysctl_set* set));
void sysctl_set_release(sysctl_set* set);
sysctl_table_head* sysctl_register_in_set(sysctl_set* set, const char* path, const ctl_table* table, unsigned count);
// A namespace's own copy of a template table in a set of its own: `bind`
// points the copy's entries at the owner's values.  The head, or null with
// nothing left behind; the unregistration frees the copy and the set.
sysctl_table_head* sysctl_register_copy(sysctl_set* set, sysctl_root* root, bool (*is_seen)(sysctl_set* set),
                                        const char* path, const ctl_table* tmpl, unsigned count,
                                        void (*bind)(ctl_table* copy, void* owner), void* owner);
void sysctl_unregister_copy(sysctl_set* set, sysctl_table_head* head);

extern const int sysctl_vals[12];
#define SYSCTL_ZERO ((void*)&sysctl_vals[0])
#define SYSCTL_ONE ((void*)&sysctl_vals[1])
#define SYSCTL_TWO ((void*)&sysctl_vals[2])
#define SYSCTL_ONE_HUNDRED ((void*)&sysctl_vals[5])
#define SYSCTL_INT_MAX ((void*)&sysctl_vals[9])
#define SYSCTL_NEG_ONE ((void*)&sysctl_vals[11])
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dobool;
// Integers kept in jiffies, shown in seconds or in milliseconds.
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_msecs;
// Integers kept in jiffies, shown in user ticks (USER_HZ); unsigned longs
// kept in jiffies, shown in milliseconds (bounds in extra1/extra2).
proc_handler sysctl_int_userhz_handler;
proc_handler sysctl_ulong_ms_handler;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler sysctl_handle_u8_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler sysctl_large_bitmap;
proc_handler sysctl_static_key_switch;
int sysctl_ulong_vector_with_scale(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos,
                                   unsigned long convmul, unsigned long convdiv);
// A conversion between the text's value (sign and magnitude) and the
// variable; returns 0 or -EINVAL.
typedef int sysctl_int_conv(bool* negp, unsigned long* lvalp, int* valp, int write, void* data);
int sysctl_dointvec_with_conv(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos,
                              sysctl_int_conv* conv, void* data);
