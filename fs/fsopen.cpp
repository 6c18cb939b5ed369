// The file-system context calls: fsopen and fspick open a context as an
// "[fscontext]" descriptor, fsconfig feeds it parameters and commands, and
// reading the descriptor returns the context's messages.
#include <asm/ptrace.h>
#include <orvex/fs_calls.h>
#include <orvex/anon_inodes.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fs_parser.h>
#include <orvex/mount.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Binds a file-system context to a descriptor whose private_data owns one reference until release
// puts it. A context starts in the create or the reconfigure parameter phase, and fsctx_config
// checks the phase before it parses a parameter or runs a command, so steps out of order get
// -EBUSY. The context's uapi_mutex serializes configuration with reading of the message log. The
// entry functions at the end unpack system call arguments from registers, argument 0 being gpr[3].
#define A(i) (regs->gpr[3 + (i)])

bool mount_may_mount();

// Values 0 to 5 carry a parameter and 6 to 8 are commands. CFG_CMD_CREATE_EXCL has to stay the
// highest value, because fsctx_config answers larger numbers with -EOPNOTSUPP before it looks at
// the other arguments.
enum {
    CFG_SET_FLAG = 0,
    CFG_SET_STRING = 1,
    CFG_SET_BINARY = 2,
    CFG_SET_PATH = 3,
    CFG_SET_PATH_EMPTY = 4,
    CFG_SET_FD = 5,
    CFG_CMD_CREATE = 6,
    CFG_CMD_RECONFIGURE = 7,
    CFG_CMD_CREATE_EXCL = 8,
};

// Hands out one whole message per read, oldest first and without a terminating zero byte; the file
// position plays no part. An empty log gives -ENODATA, not 0.
static long fsctx_file_read(file* f, user_ptr<char> buf, size_t len, s64*) {
    fs_context* fc = (fs_context*)f->private_data;
    int err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err) return err;
    fsctx_log* log = fc->log.log;
    if (!log || log->head == log->tail) {
        mutex_unlock(&fc->uapi_mutex);
        return -ENODATA;
    }
    // The log is a ring of eight slots with indexes that run on freely: tail 10 selects slot 10 &
    // 7 = 2.
    unsigned i = log->tail & 7;
    char* msg = log->buffer[i];
    size_t n = strlen(msg);
    // A short buffer leaves the message in the log, so the caller can read again with a larger
    // one.
    if (n > len) {
        mutex_unlock(&fc->uapi_mutex);
        return -EMSGSIZE;
    }
    // The slot's bit tells whether the message was allocated and must be freed here. It is saved
    // before the bit is cleared for the slot's next user.
    bool need_free = log->need_free & (1u << i);
    log->buffer[i] = nullptr;
    log->need_free &= ~(1u << i);
    log->tail++;
    mutex_unlock(&fc->uapi_mutex);
    // The message is already detached from the log, so the copy, which may fault and sleep, runs
    // without the mutex. A failed copy still consumes the message.
    long r = copy_to_user(buf, msg, n) ? -EFAULT : (long)n;
    if (need_free) kfree(msg);
    return r;
}

static int fsctx_file_release(inode*, file* f) {
    fs_context* fc = (fs_context*)f->private_data;
    if (fc) {
        f->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

const file_ops fsctx_file_ops = {
    .read = fsctx_file_read,
    .release = fsctx_file_release,
};

// The operations table identifies a context descriptor; for another kind of file the result is
// null, so its private_data is not taken for a context.
fs_context* fsctx_of_file(file* f) { return f->ops == &fsctx_file_ops ? (fs_context*)f->private_data : nullptr; }

// Consumes the caller's reference to fc either way: the descriptor takes it over on success and a
// failure puts it. Callers must not touch fc afterwards. Bit 0 of flags asks for close-on-exec.
static int fsctx_create_fd(fs_context* fc, unsigned flags) {
    int fd = anon_inode_getfd("[fscontext]", &fsctx_file_ops, fc, O_RDWR | (flags & 1 ? O_CLOEXEC : 0));
    if (fd < 0) put_fs_context(fc);
    return fd;
}

extern "C" long fsctx_open(user_ptr<const char> uname, unsigned flags) {
    if (!mount_may_mount()) return -EPERM;
    if (flags & ~1u) return -EINVAL;
    char* name = (char*)kmalloc(4096, GFP_KERNEL);
    if (!name) return -ENOMEM;
    long n = strncpy_from_user(name, uname, 4096);
    // The returned length excludes the terminator, so a result equal to the buffer size means that
    // none was found: 4095 bytes fit, 4096 do not.
    if (n < 0 || n == 4096) {
        kfree(name);
        return n < 0 ? -EFAULT : -EINVAL;
    }
    fs_type* t = fs_type_find(name);
    kfree(name);
    if (!t) return -ENODEV;
    fs_context* fc = fsctx_for_mount(t, 0);
    fs_type_put(t);
    if (IS_ERR(fc)) return PTR_ERR(fc);
    // The phase and the log are set up before the descriptor exists, so no other thread can
    // configure a half-prepared context.
    fc->phase = FSCTX_PHASE_CREATE_PARAMS;
    if (!fsctx_log_alloc(fc)) {
        put_fs_context(fc);
        return -ENOMEM;
    }
    return fsctx_create_fd(fc, flags);
}

// Opens a context for changing the super block behind an existing mount. The path must lead to the
// root of that mount; another directory or file in it gives -EINVAL.
extern "C" long fsctx_pick(int dfd, user_ptr<const char> upath, unsigned flags) {
    if (!mount_may_mount()) return -EPERM;
    if (flags & ~0xfu) return -EINVAL;
    // Bits 0x2 and 0x4 switch defaults off while 0x8 adds a flag: flags 0xa leaves PW_AUTOMOUNT |
    // PW_EMPTY. Bit 0 is left for fsctx_create_fd.
    unsigned lookup = PW_FOLLOW | PW_AUTOMOUNT;
    if (flags & 0x2) lookup &= ~PW_FOLLOW;
    if (flags & 0x4) lookup &= ~PW_AUTOMOUNT;
    if (flags & 0x8) lookup |= PW_EMPTY;
    path p;
    int err = user_path_at(dfd, upath, lookup, &p);
    if (err) return err;
    long r;
    if (p.dentry != p.mnt->mnt_root) {
        r = -EINVAL;
    } else {
        fs_context* fc = fsctx_for_reconfigure(p.dentry, 0, 0);
        if (IS_ERR(fc)) {
            r = PTR_ERR(fc);
        } else {
            fc->phase = FSCTX_PHASE_RECONF_PARAMS;
            if (!fsctx_log_alloc(fc)) {
                put_fs_context(fc);
                r = -ENOMEM;
            } else {
                // This return bypasses the shared path_put below, so the path is released here.
                path_put(&p);
                return fsctx_create_fd(fc, flags);
            }
        }
    }
    path_put(&p);
    return r;
}

// Called with uapi_mutex held. A missing capability leaves the phase alone, so the context can
// still be used, while a failing vfs_get_tree moves it to the failed phase.
static int fsctx_cmd_create(fs_context* fc, bool exclusive) {
    if (fc->phase != FSCTX_PHASE_CREATE_PARAMS) return -EBUSY;
    if (!fc_mount_capable(fc)) return -EPERM;
    if (exclusive) fc->state |= FSCTX_EXCLUSIVE;
    fc->phase = FSCTX_PHASE_CREATING;
    int err = vfs_get_tree(fc);
    if (err) {
        fc->phase = FSCTX_PHASE_FAILED;
        return err;
    }
    // The tree comes back with s_umount held for writing. It is released here because the context
    // now waits for a later mount call.
    up_write(&fc->root->d_super->s_umount);
    fc->phase = FSCTX_PHASE_AWAITING_MOUNT;
    return 0;
}

// Called with uapi_mutex held. The capability is checked in the user namespace of the super block,
// and unlike in fsctx_cmd_create a refusal ends in the failed phase.
static int fsctx_cmd_reconfigure(fs_context* fc) {
    if (fc->phase != FSCTX_PHASE_RECONF_PARAMS) return -EBUSY;
    fc->phase = FSCTX_PHASE_RECONFIGURING;
    super_block* sb = fc->root->d_super;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        fc->phase = FSCTX_PHASE_FAILED;
        return -EPERM;
    }
    down_write(&sb->s_umount);
    int err = super_reconfigure(fc);
    up_write(&sb->s_umount);
    if (err) {
        fc->phase = FSCTX_PHASE_FAILED;
        return err;
    }
    // Success sets no phase here; fsctx_clean takes over the context, and later fsctx_config calls
    // run fsctx_finish_clean before they look at the phase.
    fsctx_clean(fc);
    return 0;
}

// Checks only the shape of the arguments, before the descriptor is looked up. The meaning of aux
// depends on the command: a length from 1 to 1048576 for CFG_SET_BINARY, a descriptor for
// CFG_SET_FD, a base directory for the path commands.
static bool fsconfig_args_ok(unsigned cmd, user_ptr<const char> ukey, user_ptr<const void> uvalue, int aux) {
    const bool key = !!ukey, value = !!uvalue;
    switch (cmd) {
    case CFG_SET_FLAG: return key && !value && !aux;
    case CFG_SET_STRING: return key && value && !aux;
    case CFG_SET_BINARY: return key && value && aux > 0 && aux <= 0x100000;
    case CFG_SET_PATH:
    case CFG_SET_PATH_EMPTY: return key && value && (aux == AT_FDCWD || aux >= 0);
    case CFG_SET_FD: return key && !value && aux >= 0;
    case CFG_CMD_CREATE:
    case CFG_CMD_RECONFIGURE:
    case CFG_CMD_CREATE_EXCL: return !key && !value && !aux;
    }
    return false;
}

// Copies key and value into kernel memory first and takes uapi_mutex only afterwards, so slow user
// copies do not hold up other users of the context. Once the descriptor is found, each exit passes
// through the cleanup at out.
extern "C" long fsctx_config(int fd, unsigned cmd, user_ptr<const char> ukey, user_ptr<const void> uvalue, int aux) {
    if (fd < 0) return -EINVAL;
    if (cmd > CFG_CMD_CREATE_EXCL) return -EOPNOTSUPP;
    if (!fsconfig_args_ok(cmd, ukey, uvalue, aux)) return -EINVAL;
    fd_ref ref = fdget((unsigned)fd);
    file* f = ref.get();
    if (!f) return -EBADF;
    long err;
    fs_context* fc = fsctx_of_file(f);
    // Zeroed so that the cleanup works from any stage: a value that was not obtained is still null
    // there.
    fsctx_param param{};
    param.dirfd = AT_FDCWD;
    char* key = nullptr;
    if (!fc) {
        err = -EINVAL;
        goto out;
    }
    if (!!ukey) {
        key = (char*)kmalloc(256, GFP_KERNEL);
        if (!key) {
            err = -ENOMEM;
            goto out;
        }
        long n = strncpy_from_user(key, ukey, 256);
        if (n < 0 || n == 256) {
            err = n < 0 ? -EFAULT : -EINVAL;
            goto out;
        }
        param.key = key;
    }
    switch (cmd) {
    case CFG_SET_FLAG: param.type = fsctx_param_is_flag; break;
    case CFG_SET_STRING: {
        param.type = fsctx_param_is_string;
        param.string = (char*)kmalloc(256, GFP_KERNEL);
        if (!param.string) {
            err = -ENOMEM;
            goto out;
        }
        long n = strncpy_from_user(param.string, user_ptr_cast<const char>(uvalue), 256);
        if (n < 0 || n == 256) {
            err = n < 0 ? -EFAULT : -EINVAL;
            goto out;
        }
        param.size = (u32)n;
        break;
    }
    case CFG_SET_BINARY:
        param.type = fsctx_param_is_blob;
        param.size = (u32)aux;
        // The extra byte is zeroed after the copy, so the blob also ends like a string; param.size
        // does not count it.
        param.blob = kmalloc((size_t)aux + 1, GFP_KERNEL);
        if (!param.blob) {
            err = -ENOMEM;
            goto out;
        }
        if (copy_from_user(param.blob, uvalue, (size_t)aux)) {
            err = -EFAULT;
            goto out;
        }
        ((char*)param.blob)[aux] = 0;
        break;
    case CFG_SET_PATH:
    case CFG_SET_PATH_EMPTY:
        param.type = fsctx_param_is_path;
        param.name = pathname_from_user(user_ptr_cast<const char>(uvalue), cmd == CFG_SET_PATH_EMPTY ? PW_EMPTY : 0, nullptr);
        if (IS_ERR(param.name)) {
            err = PTR_ERR(param.name);
            // The cleanup puts any non-null name, so the error pointer must not stay in the field.
            param.name = nullptr;
            goto out;
        }
        param.dirfd = aux;
        break;
    case CFG_SET_FD:
        param.type = fsctx_param_is_file;
        param.file = fget((unsigned)aux);
        if (!param.file) {
            err = -EBADF;
            goto out;
        }
        param.dirfd = aux;
        break;
    default: break;
    }
    err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err) goto out;
    // Cleaning left over from an earlier command has to finish before the phase can be judged.
    err = fsctx_finish_clean(fc);
    if (!err) {
        switch (cmd) {
        case CFG_CMD_CREATE:
        case CFG_CMD_CREATE_EXCL: err = fsctx_cmd_create(fc, cmd == CFG_CMD_CREATE_EXCL); break;
        case CFG_CMD_RECONFIGURE: err = fsctx_cmd_reconfigure(fc); break;
        default:
            if (fc->phase != FSCTX_PHASE_CREATE_PARAMS && fc->phase != FSCTX_PHASE_RECONF_PARAMS)
                err = -EBUSY;
            else
                err = fsctx_parse_param(fc, &param);
        }
    }
    mutex_unlock(&fc->uapi_mutex);
out:
    kfree(key);
    // Frees whatever the parameter still holds after parsing. A parser that keeps a value has to
    // clear its pointer, or take its own reference to a counted object.
    switch (param.type) {
    case fsctx_param_is_string: kfree(param.string); break;
    case fsctx_param_is_blob: kfree(param.blob); break;
    case fsctx_param_is_path:
        if (param.name) pathname_put(param.name);
        break;
    case fsctx_param_is_file:
        if (param.file) fput(param.file);
        break;
    }
    // Dropped last: the file reference is what keeps fc alive during the call.
    fd_ref_put(ref);
    return err;
}

extern "C" long sys_fsopen_entry(register_frame* regs) { return fsctx_open(user_ptr_from_addr<const char>(A(0)), (unsigned)A(1)); }
extern "C" long sys_fspick_entry(register_frame* regs) {
    // The cast to int keeps negative values such as AT_FDCWD intact.
    return fsctx_pick((int)A(0), user_ptr_from_addr<const char>(A(1)), (unsigned)A(2));
}
extern "C" long sys_fsconfig_entry(register_frame* regs) {
    return fsctx_config((int)A(0), (unsigned)A(1), user_ptr_from_addr<const char>(A(2)), user_ptr_from_addr<const void>(A(3)), (int)A(4));
}
