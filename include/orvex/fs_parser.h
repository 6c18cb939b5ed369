// Mount configuration: the parameters a context is fed, the typed tables
// file systems describe their options with, and the context services.
#pragma once

#include <orvex/fs.h>
#include <orvex/uidgid.h>

// -519: the parameter is not the type's (the common code tries others).
#define ENOPARAM 519

// Carries one mount option at a time from a requester to a file system as an fsctx_param. A file
// system describes its options as an array of fs_param_spec rows, built with the fsparam macros
// and closed by fsparam_end, and fs_parse takes that array with the parameter and fills a typed
// fsctx_parse_result. Messages go to the log inside the fs_context, which fs_parse passes on by
// address and the errorfc family unpacks into log and prefix.
enum fsctx_param_type : u8 {
    fsctx_param_is_flag = 1,
    fsctx_param_is_string = 2,
    fsctx_param_is_blob = 3,
    fsctx_param_is_path = 4,
    fsctx_param_is_file = 5,
};

struct fsctx_param {
    const char* key;
    // Holds an fsctx_param_type value and has to be read before the union, whose pointers share
    // one storage slot.
    u8 type;
    union {
        char* string;
        void* blob;
        pathname* name;
        file* file;
    };
    u32 size;
    int dirfd;
};

// Which union member is valid depends on the checker of the matched row, so a caller reads the one
// that fits the option's declared type. The negated field lies outside the union and can be read
// beside a value.
struct fsctx_parse_result {
    u8 negated;
    union {
        bool boolean;
        s32 int_32;
        u32 uint_32;
        u64 uint_64;
        kuid_t uid;
        kgid_t gid;
    };
};

struct fs_param_spec;
// This is a function type, not a pointer type, which is why one declaration below can list the
// checkers and why rows store a pointer to it.
typedef int fs_param_checker(fsctx_log_ref* log, const fs_param_spec* row, fsctx_param* param,
                             fsctx_parse_result* result);

#define FSP_NEG_WITH_NO 0x2u
#define FSP_CAN_BE_EMPTY 0x4u
#define FSP_DEPRECATED 0x8u
struct fs_param_spec {
    const char* name;
    fs_param_checker* type;
    // Option numbers must fit in 0 to 255, because fsparam_row casts them to u8: an enumerator of
    // 256 would be stored as 0 and collide with the first option.
    u8 opt;
    u16 flags;
    // Its meaning depends on the checker: a number base for the octal and hex rows, a table
    // pointer for enum rows.
    const void* data;
};

struct constant_table {
    const char* name;
    int value;
};

fs_param_checker fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_bool, fs_param_is_enum,
    fs_param_is_string, fs_param_is_file_or_string, fs_param_is_fd, fs_param_is_uid, fs_param_is_gid,
    fs_param_accept_any;

// Table rows: fsparam_flag("ro", Opt_ro), fsparam_u32oct("mode", Opt_mode)...
#define fsparam_row(NAME, CHECK, OPT, FLAGS, DATA) {NAME, CHECK, (u8)(OPT), (u16)(FLAGS), (const void*)(DATA)}
#define fsparam_flag(NAME, OPT) fsparam_row(NAME, nullptr, OPT, 0, nullptr)
#define fsparam_flag_no(NAME, OPT) fsparam_row(NAME, nullptr, OPT, FSP_NEG_WITH_NO, nullptr)
#define fsparam_bool(NAME, OPT) fsparam_row(NAME, fs_param_is_bool, OPT, 0, nullptr)
#define fsparam_u32(NAME, OPT) fsparam_row(NAME, fs_param_is_u32, OPT, 0, nullptr)
// The 8 is stored in the data pointer itself, so it must be read back as an integer and never
// dereferenced. In that base the text 755 means 493.
#define fsparam_u32oct(NAME, OPT) fsparam_row(NAME, fs_param_is_u32, OPT, 0, 8)
#define fsparam_u32hex(NAME, OPT) fsparam_row(NAME, fs_param_is_u32, OPT, 0, 16)
#define fsparam_s32(NAME, OPT) fsparam_row(NAME, fs_param_is_s32, OPT, 0, nullptr)
#define fsparam_u64(NAME, OPT) fsparam_row(NAME, fs_param_is_u64, OPT, 0, nullptr)
// The row keeps only the address of TABLE, so the table must live as long as the rows do.
#define fsparam_enum(NAME, OPT, TABLE) fsparam_row(NAME, fs_param_is_enum, OPT, 0, TABLE)
#define fsparam_string(NAME, OPT) fsparam_row(NAME, fs_param_is_string, OPT, 0, nullptr)
#define fsparam_string_empty(NAME, OPT) fsparam_row(NAME, fs_param_is_string, OPT, FSP_CAN_BE_EMPTY, nullptr)
#define fsparam_fd(NAME, OPT) fsparam_row(NAME, fs_param_is_fd, OPT, 0, nullptr)
#define fsparam_file_or_string(NAME, OPT) fsparam_row(NAME, fs_param_is_file_or_string, OPT, 0, nullptr)
#define fsparam_uid(NAME, OPT) fsparam_row(NAME, fs_param_is_uid, OPT, 0, nullptr)
#define fsparam_gid(NAME, OPT) fsparam_row(NAME, fs_param_is_gid, OPT, 0, nullptr)
// The array carries no length, so this row marks its end. The null name is what identifies it,
// since flag rows also have a null checker.
#define fsparam_end {nullptr, nullptr, 0, 0, nullptr}

int __fs_parse(fsctx_log_ref* log, const fs_param_spec* table, fsctx_param* param, fsctx_parse_result* result);
static inline int fs_parse(fs_context* fc, const fs_param_spec* table, fsctx_param* param,
                           fsctx_parse_result* result) {
    return __fs_parse(&fc->log, table, param, result);
}
// The caller picks not_found, which should be a number that no entry of the table uses, or a miss
// looks like a hit.
int lookup_constant(const constant_table* table, const char* name, int not_found);
int fs_param_lookup_path(fs_context* fc, fsctx_param* param, bool want_bdev, unsigned lookup_flags, path* out);
int fs_param_report_bad(fsctx_log_ref* log, fsctx_param* param);

// Messages for the requester: level 'e', 'w', 'i' or another (notice).
__printf(4, 5) void logfc(fsctx_log* log, const char* prefix, char level, const char* fmt, ...);
// The macro evaluates fc twice, so pass an expression without side effects.
#define errorfc(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infofc(fc, fmt, ...) logfc((fc)->log.log, (fc)->log.prefix, 'i', fmt, ##__VA_ARGS__)
// The comma operator logs first and then yields -EINVAL, so a parser can log and fail in one
// return statement.
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)

// Contexts (fs/fs_context.cpp).
fs_context* fsctx_alloc(fs_type* type, dentry* reference, unsigned long sb_flags, unsigned long mask, u8 purpose);
fs_context* fsctx_for_mount(fs_type* type, unsigned long sb_flags);
fs_context* fs_context_for_submount(fs_type* type, dentry* reference);
fs_context* fsctx_for_reconfigure(dentry* d, unsigned long sb_flags, unsigned long mask);
fs_context* vfs_dup_fs_context(fs_context* fc);
int fsctx_parse_param(fs_context* fc, fsctx_param* param);
int vfs_parse_fs_qstr(fs_context* fc, const char* key, const char* value, size_t len);
int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value);
int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char**));
int generic_parse_monolithic(fs_context* fc, void* data);
int fsctx_parse_monolithic(fs_context* fc, void* data);
int fs_context_take_source(fs_context* fc, fsctx_param* param);
void put_fs_context(fs_context* fc);
void fsctx_drop_locked(fs_context* fc);
void fsctx_clean(fs_context* fc);
int fsctx_finish_clean(fs_context* fc);
fsctx_log* fsctx_log_alloc(fs_context* fc);
int super_reconfigure(fs_context* fc);
