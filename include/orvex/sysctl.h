// Sysctl entries and the standard value handlers: text in and out of
// kernel variables.
#pragma once

#include <orvex/types.h>

struct ctl_table;
typedef int proc_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos);

struct ctl_table {
    const char* procname;
    void* data;
    int maxlen;
    u16 mode;
    proc_handler* handler;
    void* extra1;
    void* extra2;
};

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
