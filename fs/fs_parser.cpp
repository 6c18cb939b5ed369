// Typed mount-parameter tables: finding a parameter's row, converting its
// value, and the path-valued parameters.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/kstrtox.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

// Converts one mount parameter at a time against a table of fs_param_spec rows. __fs_parse finds
// the row by key and by whether a value was given, runs the row's converter and returns the row's
// opt number or a negative error. A row without a converter is a plain flag. Converters return 0,
// or a negative error after logging the reason to the requester. fs_param_lookup_path works
// outside the tables and resolves a parameter to a path.
#define parse_log(log, level, fmt, ...) logfc((log)->log, (log)->prefix, level, fmt, ##__VA_ARGS__)

// Returns the error code so that a converter can log and fail in one statement.
int fs_param_report_bad(fsctx_log_ref* log, fsctx_param* param) {
    parse_log(log, 'e', "Bad value for '%s'", param->key);
    return -EINVAL;
}

// The table ends at a null name. not_found should be a value that no row uses, or a miss looks
// like a hit.
int lookup_constant(const constant_table* table, const char* name, int not_found) {
    for (const constant_table* p = table; p->name; p++)
        if (!strcmp(name, p->name)) return p->value;
    return not_found;
}

// A name may have two rows, one for the bare flag and one taking a value; the row that fits the
// parameter's shape wins. A row of the wrong shape is still returned as a last resort, so the user
// reads about a bad value and not an unknown parameter.
static const fs_param_spec* fs_lookup_key(const fs_param_spec* table, fsctx_param* param, bool* negated) {
    bool is_flag = param->type == fsctx_param_is_flag;
    const fs_param_spec* other = nullptr;
    for (const fs_param_spec* p = table; p->name; p++) {
        if (strcmp(param->key, p->name)) continue;
        if (is_flag == !p->type) return p;
        other = p;
    }
    // The flag "noacl" matches a row "acl" that carries FSP_NEG_WITH_NO. The test of key[2] keeps
    // a bare "no" from matching with an empty name. A flag row spelled "noacl" has already won in
    // the loop above.
    if (is_flag && param->key[0] == 'n' && param->key[1] == 'o' && param->key[2]) {
        for (const fs_param_spec* p = table; p->name; p++)
            if ((p->flags & FSP_NEG_WITH_NO) && !strcmp(param->key + 2, p->name)) {
                *negated = true;
                return p;
            }
    }
    return other;
}

// -ENOPARAM means that no row matched, which fsctx_parse_param takes as leave to try elsewhere.
// For a flag row "acl" gives boolean true and "noacl" false. The result is zeroed first, so a
// converter that accepts an empty value leaves 0 behind.
int __fs_parse(fsctx_log_ref* log, const fs_param_spec* table, fsctx_param* param, fsctx_parse_result* result) {
    memset(result, 0, sizeof(*result));
    bool negated = false;
    const fs_param_spec* p = fs_lookup_key(table, param, &negated);
    if (!p) return -ENOPARAM;
    result->negated = negated;
    if (p->flags & FSP_DEPRECATED) parse_log(log, 'w', "Deprecated parameter '%s'", param->key);
    if (!p->type) {
        if (param->type != fsctx_param_is_flag) {
            parse_log(log, 'e', "Unexpected value for '%s'", param->key);
            return -EINVAL;
        }
        result->boolean = !negated;
    } else {
        int r = p->type(log, p, param, result);
        if (r) return r;
    }
    return p->opt;
}

// With FSP_CAN_BE_EMPTY, "size=" succeeds without a conversion and reads the same as "size=0" in
// the result.
static bool empty_allowed(const fs_param_spec* p, fsctx_param* param) {
    return param->type == fsctx_param_is_string && !param->string[0] && (p->flags & FSP_CAN_BE_EMPTY);
}

int fs_param_is_u32(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (param->type != fsctx_param_is_string) return fs_param_report_bad(log, param);
    if (empty_allowed(p, param)) return 0;
    // The row's data pointer carries the number base itself, not an address. Base 8 turns "755"
    // into 493, while 0 lets the prefix decide, so "0x10" is 16.
    unsigned base = (unsigned)(unsigned long)p->data;
    if (kstrtouint(param->string, base, &r->uint_32)) return fs_param_report_bad(log, param);
    return 0;
}

int fs_param_is_s32(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (param->type != fsctx_param_is_string) return fs_param_report_bad(log, param);
    if (empty_allowed(p, param)) return 0;
    if (kstrtoint(param->string, 0, &r->int_32)) return fs_param_report_bad(log, param);
    return 0;
}

int fs_param_is_u64(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (param->type != fsctx_param_is_string) return fs_param_report_bad(log, param);
    if (empty_allowed(p, param)) return 0;
    unsigned long long v;
    if (kstrtoull(param->string, 0, &v)) return fs_param_report_bad(log, param);
    r->uint_64 = v;
    return 0;
}

// Matching is by strcmp, so "Yes" and "on" are refused.
static const constant_table bool_names[] = {
    {"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true}, {nullptr, 0},
};

int fs_param_is_bool(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (param->type != fsctx_param_is_string) return fs_param_report_bad(log, param);
    if (empty_allowed(p, param)) return 0;
    // The stored values are only 0 and 1, which leaves -1 free to mean not found.
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1) return fs_param_report_bad(log, param);
    r->boolean = b;
    return 0;
}

// The row's data points to a constant_table ended by a null name; the matching value is stored in
// uint_32.
int fs_param_is_enum(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (param->type != fsctx_param_is_string) return fs_param_report_bad(log, param);
    if (empty_allowed(p, param)) return 0;
    for (const constant_table* c = (const constant_table*)p->data; c->name; c++)
        if (!strcmp(c->name, param->string)) {
            r->uint_32 = (u32)c->value;
            return 0;
        }
    return fs_param_report_bad(log, param);
}

// Only checks the value and leaves the result alone: the caller reads param->string, and sets it
// to null if it keeps the memory.
int fs_param_is_string(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result*) {
    if (param->type != fsctx_param_is_string || (!*param->string && !(p->flags & FSP_CAN_BE_EMPTY)))
        return fs_param_report_bad(log, param);
    return 0;
}

static int param_file_number(fsctx_param* param) { return param->dirfd; }

// uint_32 is filled in only for a file parameter. For a string it stays 0, so the caller must look
// at param->type before using it.
int fs_param_is_file_or_string(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param,
                               fsctx_parse_result* r) {
    if (param->type == fsctx_param_is_string) return fs_param_is_string(log, p, param, r);
    if (param->type != fsctx_param_is_file) return fs_param_report_bad(log, param);
    int fd = param_file_number(param);
    if (fd < 0) return fs_param_report_bad(log, param);
    r->uint_32 = (u32)fd;
    return 0;
}

int fs_param_is_fd(fsctx_log_ref* log, const fs_param_spec*, fsctx_param* param, fsctx_parse_result* r) {
    unsigned int fd;
    if (param->type == fsctx_param_is_string) {
        if (!*param->string || kstrtouint(param->string, 0, &fd)) return fs_param_report_bad(log, param);
    } else if (param->type == fsctx_param_is_file) {
        fd = (unsigned)param_file_number(param);
    } else {
        return fs_param_report_bad(log, param);
    }
    // Also catches a negative dirfd: -1 becomes 0xffffffff in the unsigned fd and is refused here.
    if (fd > 0x7fffffffu) return fs_param_report_bad(log, param);
    r->uint_32 = fd;
    return 0;
}

int fs_param_is_uid(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (fs_param_is_u32(log, p, param, r)) return fs_param_report_bad(log, param);
    // The number is read as an id in the caller's user namespace. One that has no mapping there
    // gives an invalid kuid and -EINVAL, even though it parsed correctly.
    kuid_t uid = make_kuid(current_user_ns(), r->uint_32);
    if (!uid_valid(uid)) {
        parse_log(log, 'e', "Invalid uid '%s'", param->string);
        return -EINVAL;
    }
    r->uid = uid;
    return 0;
}

int fs_param_is_gid(fsctx_log_ref* log, const fs_param_spec* p, fsctx_param* param, fsctx_parse_result* r) {
    if (fs_param_is_u32(log, p, param, r)) return fs_param_report_bad(log, param);
    // Mapped through the caller's namespace in the same way as a uid.
    kgid_t gid = make_kgid(current_user_ns(), r->uint_32);
    if (!gid_valid(gid)) {
        parse_log(log, 'e', "Invalid gid '%s'", param->string);
        return -EINVAL;
    }
    r->gid = gid;
    return 0;
}

int fs_param_accept_any(fsctx_log_ref*, const fs_param_spec*, fsctx_param*, fsctx_parse_result*) { return 0; }

// On success the caller owns the reference in out and must path_put it. A string is turned into a
// temporary pathname, while a path parameter lends its own name, which stays with the parameter;
// own tells the two apart.
int fs_param_lookup_path(fs_context* fc, fsctx_param* param, bool want_bdev, unsigned flags, path* out) {
    pathname* name;
    bool own = false;
    switch (param->type) {
    case fsctx_param_is_string:
        name = pathname_from_kernel(param->string);
        if (IS_ERR(name)) return (int)PTR_ERR(name);
        param->dirfd = -100;
        own = true;
        break;
    case fsctx_param_is_path: name = param->name; break;
    default: return invalfc(fc, "%s: not usable as path", param->key);
    }
    int err = pathname_lookup(param->dirfd, name, flags, out, nullptr);
    if (err) {
        errorfc(fc, "%s: Lookup failure for '%s'", param->key, name->name);
    } else if (want_bdev && !S_ISBLK(out->dentry->d_inode_ref->i_mode)) {
        // The lookup succeeded, so its reference must be returned before failing. Clearing out
        // keeps the caller from putting the path again.
        path_put(out);
        out->mnt = nullptr;
        out->dentry = nullptr;
        errorfc(fc, "%s: Non-blockdev passed as '%s'", param->key, name->name);
        err = -ENOTBLK;
    }
    // Comes last because the error messages above still print name->name.
    if (own) pathname_put(name);
    return err;
}
