// File-system contexts: everything one mount or reconfiguration request
// carries, the common mount-flag words, option strings split into
// parameters, and the requester's message log.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

// Builds, fills and releases the fs_context that carries one mount, submount or reconfigure
// request. Allocation takes references on the type, the credentials and the user namespace, then
// lets the type's init_fs_context set the context up. Generic option text is cut into key and
// value pairs, which go one by one through fsctx_parse_param. The context owns its source string
// and holds a share of the message log, and put_fs_context gives these back. FSCTX_NEED_FREE in
// state records that init succeeded, and the ops' free routine runs only while it is set.
static const struct {
    const char* word;
    unsigned long flag;
} fsctx_set_words[] = {
    {"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK}, {"ro", SB_RDONLY}, {"sync", SB_SYNCHRONOUS},
}, fsctx_clear_words[] = {
    {"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK}, {"rw", SB_RDONLY},
};

// sb_flags holds the wanted values and sb_flags_mask the bits the request mentioned, so both word
// lists set the mask. With "ro,rw" the first word sets SB_RDONLY in both, and the second clears it
// in sb_flags alone: the last word wins and the bit still counts as mentioned.
static int fsctx_common_word(fs_context* fc, const char* key) {
    for (auto& w : fsctx_set_words)
        if (!strcmp(key, w.word)) {
            fc->sb_flags |= w.flag;
            fc->sb_flags_mask |= w.flag;
            return 1;
        }
    for (auto& w : fsctx_clear_words)
        if (!strcmp(key, w.word)) {
            fc->sb_flags &= ~w.flag;
            fc->sb_flags_mask |= w.flag;
            return 1;
        }
    return 0;
}

int fs_context_take_source(fs_context* fc, fsctx_param* param) {
    if (strcmp(param->key, "source")) return -ENOPARAM;
    if (param->type != fsctx_param_is_string) {
        logfc(fc->log.log, nullptr, 'e', "Non-string source");
        return -EINVAL;
    }
    if (fc->source) {
        logfc(fc->log.log, nullptr, 'e', "Multiple sources");
        return -EINVAL;
    }
    // The string changes owner here. Clearing param->string keeps the kfree in vfs_parse_fs_qstr
    // from releasing memory that fc->source now points to.
    fc->source = param->string;
    param->string = nullptr;
    return 0;
}

// Tries the common words, then the file system, then "source". Only -ENOPARAM means "not mine" and
// moves on; any other result from a step, errors included, ends the search. A file system can thus
// take "source" itself, but its parse_param does not see words such as "ro".
int fsctx_parse_param(fs_context* fc, fsctx_param* param) {
    if (!param->key) {
        logfc(fc->log.log, nullptr, 'e', "Unnamed parameter\n");
        return -EINVAL;
    }
    if (fsctx_common_word(fc, param->key)) return 0;
    if (fc->ops->parse_param) {
        int r = fc->ops->parse_param(fc, param);
        if (r != -ENOPARAM) return r;
    }
    int r = fs_context_take_source(fc, param);
    if (r != -ENOPARAM) return r;
    logfc(fc->log.log, nullptr, 'e', "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
    return -EINVAL;
}

// A null value makes a flag and an empty one a string of length 0, so "acl" and "acl=" reach the
// parsers with different types. The value is copied by length and need not end in a zero byte. A
// parser that keeps the copy must set param->string to null.
int vfs_parse_fs_qstr(fs_context* fc, const char* key, const char* value, size_t len) {
    fsctx_param param{};
    param.key = key;
    param.dirfd = -100;
    if (value) {
        param.string = (char*)kmalloc(len + 1, GFP_KERNEL);
        if (!param.string) return -ENOMEM;
        memcpy(param.string, value, len);
        param.string[len] = 0;
        param.type = fsctx_param_is_string;
        param.size = (u32)len;
    } else {
        param.type = fsctx_param_is_flag;
    }
    int r = fsctx_parse_param(fc, &param);
    kfree(param.string);
    return r;
}

int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value) {
    return vfs_parse_fs_qstr(fc, key, value, value ? strlen(value) : 0);
}

// Cuts the buffer in place. "a,,b" yields "a", "" and "b"; the last piece sets *s to null, so the
// next call returns null and ends the caller's loop.
static char* fsctx_split_comma(char** s) {
    char* p = *s;
    if (!p) return nullptr;
    char* c = strchr(p, ',');
    if (c) {
        *c = 0;
        *s = c + 1;
    } else {
        *s = nullptr;
    }
    return p;
}

// The buffer behind data must be writable. In "ro,size=4k,=x", "ro" goes on as a flag, "size" with
// the value "4k" and length 2, and "=x" is skipped because its key is empty. The first negative
// result stops the loop, and parameters before it stay applied.
int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char**)) {
    if (!data) return 0;
    char* options = (char*)data;
    char* key;
    while ((key = sep(&options))) {
        if (!*key) continue;
        char* value = strchr(key, '=');
        size_t len = 0;
        if (value) {
            if (value == key) continue;
            *value++ = 0;
            len = strlen(value);
        }
        int r = vfs_parse_fs_qstr(fc, key, value, len);
        if (r < 0) return r;
    }
    return 0;
}

int generic_parse_monolithic(fs_context* fc, void* data) { return vfs_parse_monolithic_sep(fc, data, fsctx_split_comma); }

int fsctx_parse_monolithic(fs_context* fc, void* data) {
    if (fc->ops->parse_monolithic) return fc->ops->parse_monolithic(fc, data);
    return generic_parse_monolithic(fc, data);
}

fs_context* fsctx_alloc(fs_type* type, dentry* reference, unsigned long sb_flags, unsigned long mask, u8 purpose) {
    fs_context* fc = (fs_context*)kzalloc(sizeof(*fc), GFP_KERNEL);
    if (!fc) return (fs_context*)ERR_PTR(-ENOMEM);
    fc->purpose = purpose;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = mask;
    fc->fs_type = fs_type_get(type);
    fc->cred = get_cred(current_cred());
    fc->log.prefix = type->name;
    mutex_init(&fc->uapi_mutex);
    switch (purpose) {
    case FSCTX_FOR_MOUNT: fc->user_ns = user_ns_get(fc->cred->user_ns); break;
    case FSCTX_FOR_SUBMOUNT: fc->user_ns = user_ns_get(reference->d_super->s_user_ns); break;
    case FSCTX_FOR_RECONFIGURE:
        // The context holds an active reference on the super block as well as one on the root
        // dentry. put_fs_context or fsctx_drop_locked returns the pair.
        atomic_fetch_add(1, &reference->d_super->s_active);
        fc->user_ns = user_ns_get(reference->d_super->s_user_ns);
        fc->root = dget(reference);
        break;
    }
    int err = type->init_fs_context(fc);
    if (err) {
        // FSCTX_NEED_FREE is not set yet, so ops->free will not run here: a failing
        // init_fs_context has to release its own allocations.
        put_fs_context(fc);
        return (fs_context*)ERR_PTR(err);
    }
    fc->state |= FSCTX_NEED_FREE;
    return fc;
}

fs_context* fsctx_for_mount(fs_type* type, unsigned long sb_flags) {
    return fsctx_alloc(type, nullptr, sb_flags, 0, FSCTX_FOR_MOUNT);
}
fs_context* fs_context_for_submount(fs_type* type, dentry* reference) {
    return fsctx_alloc(type, reference, 0, 0, FSCTX_FOR_SUBMOUNT);
}
fs_context* fsctx_for_reconfigure(dentry* d, unsigned long sb_flags, unsigned long mask) {
    return fsctx_alloc(d->d_super->s_type, d, sb_flags, mask, FSCTX_FOR_RECONFIGURE);
}

static void fsctx_log_put(fsctx_log* log) {
    // atomic_fetch_add returns the count from before the change, so 1 means the last user has
    // gone.
    if (!log || atomic_fetch_add(-1, &log->usage) != 1) return;
    for (int i = 0; i < 8; i++)
        if (log->need_free & (1u << i)) kfree(log->buffer[i]);
    kfree(log);
}

fsctx_log* fsctx_log_alloc(fs_context* fc) {
    fsctx_log* log = (fsctx_log*)kzalloc(sizeof(*log), GFP_KERNEL);
    if (!log) return nullptr;
    atomic_set(&log->usage, 1);
    log->owner = fc->fs_type->owner;
    fc->log.log = log;
    return log;
}

fs_context* vfs_dup_fs_context(fs_context* src) {
    if (!src->ops->dup) return (fs_context*)ERR_PTR(-EOPNOTSUPP);
    fs_context* fc = (fs_context*)kmemdup(src, sizeof(*src), GFP_KERNEL);
    if (!fc) return (fs_context*)ERR_PTR(-ENOMEM);
    mutex_init(&fc->uapi_mutex);
    // The byte copy shares its pointers with src. Those that belong to a single context are
    // cleared, and the shared objects below gain a reference each. Both must happen before
    // ops->dup, because on failure put_fs_context drops whatever the copy still points to.
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->source = nullptr;
    fc->security = nullptr;
    fs_type_get(fc->fs_type);
    user_ns_get(fc->user_ns);
    get_cred(fc->cred);
    if (fc->log.log) atomic_fetch_add(1, &fc->log.log->usage);
    if (fc->root) {
        atomic_fetch_add(1, &fc->root->d_super->s_active);
        dget(fc->root);
    }
    int err = src->ops->dup(fc, src);
    if (err) {
        put_fs_context(fc);
        return (fs_context*)ERR_PTR(err);
    }
    return fc;
}

void put_fs_context(fs_context* fc) {
    if (fc->root) {
        // Read before dput, as fc->root must not be followed once its reference is gone.
        super_block* sb = fc->root->d_super;
        dput(fc->root);
        fc->root = nullptr;
        deactivate_super(sb);
    }
    // Runs before the namespace, credentials and type references are dropped, so the routine can
    // still use them.
    if ((fc->state & FSCTX_NEED_FREE) && fc->ops && fc->ops->free) fc->ops->free(fc);
    if (fc->user_ns) user_ns_put(fc->user_ns);
    if (fc->cred) cred_put(fc->cred);
    fsctx_log_put(fc->log.log);
    fs_type_put(fc->fs_type);
    kfree(fc->source);
    kfree(fc);
}

// For a caller that already holds the super block locked. Clearing fc->root keeps a later
// put_fs_context from dropping the root a second time.
void fsctx_drop_locked(fs_context* fc) {
    super_block* sb = fc->root->d_super;
    dput(fc->root);
    fc->root = nullptr;
    deactivate_locked_super(sb);
}

// Turns a used context into one that awaits reconfiguration, keeping its root, credentials and
// log. With FSCTX_NEED_FREE cleared, the private data is not freed again by put_fs_context.
void fsctx_clean(fs_context* fc) {
    if ((fc->state & FSCTX_NEED_FREE) && fc->ops->free) fc->ops->free(fc);
    fc->fs_private = nullptr;
    fc->s_fs_info = nullptr;
    fc->state &= ~(FSCTX_NEED_FREE | FSCTX_EXCLUSIVE);
    fc->sb_flags = 0;
    kfree(fc->source);
    fc->source = nullptr;
    fc->purpose = FSCTX_FOR_RECONFIGURE;
    fc->phase = FSCTX_PHASE_AWAITING_RECONF;
}

// Runs the init that fsctx_clean left undone. In any phase other than awaiting reconfiguration it
// changes nothing and returns 0, so a repeated call does not run init twice.
int fsctx_finish_clean(fs_context* fc) {
    if (fc->phase != FSCTX_PHASE_AWAITING_RECONF) return 0;
    int err = fc->fs_type->init_fs_context(fc);
    if (err) {
        fc->phase = FSCTX_PHASE_FAILED;
        return err;
    }
    fc->state |= FSCTX_NEED_FREE;
    fc->phase = FSCTX_PHASE_RECONF_PARAMS;
    return 0;
}

void logfc(fsctx_log* log, const char* prefix, char level, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    const char* sep = prefix ? ": " : "";
    if (!prefix) prefix = "";
    char msg[256];
    // Message text beyond 255 characters is cut off.
    vsnprintf(msg, sizeof(msg), fmt, va);
    va_end(va);
    if (!log) {
        const char* lvl = level == 'e' ? KERN_ERR : level == 'w' ? KERN_WARNING : level == 'i' ? KERN_INFO : KERN_NOTICE;
        printk("%s%s%s%s\n", lvl, prefix, sep, msg);
        return;
    }
    char* text = kasprintf(GFP_KERNEL, "%c %s%s%s\n", level, prefix, sep, msg);
    // head and tail keep counting and only their low three bits pick a slot. The u8 cast keeps the
    // difference right across a wrap: head 2 and tail 250 give 8, a full ring. The oldest message
    // is then given up, and its slot is the one head fills next.
    if ((u8)(log->head - log->tail) == 8) {
        unsigned i = log->tail & 7;
        if (log->need_free & (1u << i)) kfree(log->buffer[i]);
        log->need_free &= ~(1u << i);
        log->buffer[i] = nullptr;
        log->tail++;
    }
    unsigned i = log->head & 7;
    if (text) {
        log->buffer[i] = text;
        log->need_free |= 1u << i;
    } else {
        // A literal takes the place of the lost message. Its need_free bit must be clear, or
        // fsctx_log_put would kfree a constant.
        log->buffer[i] = (char*)"OOM: Can't store error string";
        log->need_free &= ~(1u << i);
    }
    log->head++;
}
