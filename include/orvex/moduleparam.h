// Kernel and module parameters: named, typed variables set from the
// command line, at module load and through sysfs.
#pragma once

#include <orvex/cmdline.h>
#include <orvex/compiler.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

struct module;
struct param_entry;

#define KERNEL_PARAM_OPS_FL_NOARG 0x1
#define KERNEL_PARAM_FL_UNSAFE 0x1

struct param_ops {
    u32 flags;
    int (*set)(const char* val, const param_entry* kp);
    int (*get)(char* buffer, const param_entry* kp);
    void (*free)(void* arg);
};

struct param_string_desc {
    unsigned int maxlen;
    char* string;
};

struct param_array_desc {
    unsigned int max;
    unsigned int elemsize;
    unsigned int* num;
    const param_ops* ops;
    void* elem;
};

struct param_entry {
    const char* name;
    module* mod;
    const param_ops* ops;
    u16 perm;
    s8 level;
    u8 flags;
    union {
        void* arg;
        const param_string_desc* str;
        const param_array_desc* arr;
    };
};
static_assert(sizeof(param_entry) == 20);

extern "C" {
extern const param_entry __start___param[], __stop___param[];
}

extern const param_ops param_ops_byte, param_ops_u8, param_ops_short, param_ops_ushort, param_ops_int,
    param_ops_uint, param_ops_ulong, param_ops_ullong, param_ops_u64, param_ops_charp, param_ops_bool,
    param_ops_bool_int, param_ops_bint, param_ops_string, param_array_ops;

typedef int (*param_unknown_fn)(char* param, char* val, const char* doing, void* arg);

// Parses `args` against the table; returns the text after "--", null
// when none, or an error pointer with the last error met.
char* params_parse_string(const char* doing, char* args, const param_entry* params, unsigned num, s16 min_level,
                          s16 max_level, void* arg, param_unknown_fn unknown);
bool param_name_equal(const char* a, const char* b);
// The lock of built-in parameters; modules have their own.
extern mutex builtin_param_mutex;
void kernel_param_lock(module* mod);
void kernel_param_unlock(module* mod);
void params_free_all(const param_entry* params, unsigned num);
int param_set_uint_minmax(const char* val, const param_entry* kp, unsigned int min, unsigned int max);

int param_set_bool(const char* val, const param_entry* kp);
int param_get_bool(char* buffer, const param_entry* kp);
int param_set_int(const char* val, const param_entry* kp);
int param_get_int(char* buffer, const param_entry* kp);
int param_set_uint(const char* val, const param_entry* kp);
int param_get_uint(char* buffer, const param_entry* kp);
int param_set_ulong(const char* val, const param_entry* kp);
int param_get_ulong(char* buffer, const param_entry* kp);
int param_set_charp(const char* val, const param_entry* kp);
int param_get_charp(char* buffer, const param_entry* kp);

#define __param_ops_of(type) (&param_ops_##type)

// An entry of the built-in table.  `full_name` is "prefix.name" for the
// parameters of a part of the kernel, or a bare name.
#define define_param_entry(id, full_name, ops_ptr, argp, perm_, level_, flags_)                                  \
    static const char __param_str_##id[] = full_name;                                                            \
    __attribute__((section("__param"), used, aligned(4))) static const param_entry __param_##id = {              \
        __param_str_##id, nullptr, ops_ptr, (u16)(perm_), (s8)(level_), (u8)(flags_), {(void*)(argp)}}

#define core_param(name, var, type, perm) define_param_entry(name, #name, __param_ops_of(type), &(var), perm, -1, 0)
#define module_param_named_prefix(prefix, name, var, type, perm)                                                 \
    define_param_entry(name, prefix "." #name, __param_ops_of(type), &(var), perm, -1, 0)

// The "parameters" attribute group of a module's sysfs object.
struct kobject;
struct param_attr_group;
int module_params_sysfs_add(kobject* kobj, const param_entry* kp, unsigned num, param_attr_group** out);
void module_params_sysfs_drop(kobject* kobj, param_attr_group* g);
unsigned param_attr_group_count(const param_attr_group* g);
ssize_t param_attr_group_show(param_attr_group* g, unsigned i, char* buf);
ssize_t param_attr_group_store(param_attr_group* g, unsigned i, const char* buf, size_t len);

// Start-up options outside the parameter table ("console=", "loglevel").
struct obs_kernel_param {
    const char* str;
    int (*setup_func)(char* val);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                                                                 \
    static const char __setup_str_##unique_id[] = str;                                                           \
    __attribute__((section(".init.setup"), used, aligned(4))) static const obs_kernel_param                      \
        __setup_##unique_id = {__setup_str_##unique_id, fn, early}
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const obs_kernel_param __setup_start[], __setup_end[];
}

// Runs the early options of a command line.
void early_options_parse(const char* cmdline);
// The parse of the start-up command line: options, parameters, and what
// is left for the init process.
void boot_command_line_parse(const char* cmdline);
// Set when the command line had more init arguments or variables than fit.
extern const char* init_panic_later;
extern const char* init_panic_param;
extern const char* init_panic_param;
extern const char* init_argv[];
extern const char* init_envp[];
