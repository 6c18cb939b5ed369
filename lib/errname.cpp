// Symbolic names of error numbers, for "%pe" and reports.
#include <orvex/errname.h>

namespace {

// Numbers 1..133, each stored with its leading "-"; null where a number
// has no name.
const char* const names_low[] = {
    nullptr, "-EPERM", "-ENOENT", "-ESRCH", "-EINTR", "-EIO", "-ENXIO", "-E2BIG", "-ENOEXEC",
    "-EBADF", "-ECHILD", "-EAGAIN", "-ENOMEM", "-EACCES", "-EFAULT", "-ENOTBLK", "-EBUSY",
    "-EEXIST", "-EXDEV", "-ENODEV", "-ENOTDIR", "-EISDIR", "-EINVAL", "-ENFILE", "-EMFILE",
    "-ENOTTY", "-ETXTBSY", "-EFBIG", "-ENOSPC", "-ESPIPE", "-EROFS", "-EMLINK", "-EPIPE", "-EDOM",
    "-ERANGE", "-EDEADLK", "-ENAMETOOLONG", "-ENOLCK", "-ENOSYS", "-ENOTEMPTY", "-ELOOP", nullptr,
    "-ENOMSG", "-EIDRM", "-ECHRNG", "-EL2NSYNC", "-EL3HLT", "-EL3RST", "-ELNRNG", "-EUNATCH",
    "-ENOCSI", "-EL2HLT", "-EBADE", "-EBADR", "-EXFULL", "-ENOANO", "-EBADRQC", "-EBADSLT",
    "-EDEADLOCK", "-EBFONT", "-ENOSTR", "-ENODATA", "-ETIME", "-ENOSR", "-ENONET", "-ENOPKG",
    "-EREMOTE", "-ENOLINK", "-EADV", "-ESRMNT", "-ECOMM", "-EPROTO", "-EMULTIHOP", "-EDOTDOT",
    "-EBADMSG", "-EOVERFLOW", "-ENOTUNIQ", "-EBADFD", "-EREMCHG", "-ELIBACC", "-ELIBBAD",
    "-ELIBSCN", "-ELIBMAX", "-ELIBEXEC", "-EILSEQ", "-ERESTART", "-ESTRPIPE", "-EUSERS",
    "-ENOTSOCK", "-EDESTADDRREQ", "-EMSGSIZE", "-EPROTOTYPE", "-ENOPROTOOPT", "-EPROTONOSUPPORT",
    "-ESOCKTNOSUPPORT", "-EOPNOTSUPP", "-EPFNOSUPPORT", "-EAFNOSUPPORT", "-EADDRINUSE",
    "-EADDRNOTAVAIL", "-ENETDOWN", "-ENETUNREACH", "-ENETRESET", "-ECONNABORTED", "-ECONNRESET",
    "-ENOBUFS", "-EISCONN", "-ENOTCONN", "-ESHUTDOWN", "-ETOOMANYREFS", "-ETIMEDOUT",
    "-ECONNREFUSED", "-EHOSTDOWN", "-EHOSTUNREACH", "-EALREADY", "-EINPROGRESS", "-ESTALE",
    "-EUCLEAN", "-ENOTNAM", "-ENAVAIL", "-EISNAM", "-EREMOTEIO", "-EDQUOT", "-ENOMEDIUM",
    "-EMEDIUMTYPE", "-ECANCELED", "-ENOKEY", "-EKEYEXPIRED", "-EKEYREVOKED", "-EKEYREJECTED",
    "-EOWNERDEAD", "-ENOTRECOVERABLE", "-ERFKILL", "-EHWPOISON",
};
static_assert(sizeof(names_low) / sizeof(names_low[0]) == 134, "numbers 0..133");

// The kernel-internal numbers 512..530.
const char* const names_high[] = {
    "-ERESTARTSYS", "-ERESTARTNOINTR", "-ERESTARTNOHAND", "-ENOIOCTLCMD",
    "-ERESTART_RESTARTBLOCK", "-EPROBE_DEFER", "-EOPENSTALE", "-ENOPARAM", nullptr,
    "-EBADHANDLE", "-ENOTSYNC", "-EBADCOOKIE", "-ENOTSUPP", "-ETOOSMALL", "-ESERVERFAULT",
    "-EBADTYPE", "-EJUKEBOX", "-EIOCBQUEUED", "-ERECALLCONFLICT",
};
static_assert(sizeof(names_high) / sizeof(names_high[0]) == 19, "numbers 512..530");

}  // namespace

const char* error_name_of(int err) {
    unsigned magnitude = err < 0 ? 0u - (unsigned)err : (unsigned)err;
    const char* name = nullptr;
    if (magnitude < sizeof(names_low) / sizeof(names_low[0]))
        name = names_low[magnitude];
    else if (magnitude >= 512 && magnitude <= 530)
        name = names_high[magnitude - 512];
    if (!name) return nullptr;
    return err > 0 ? name + 1 : name;
}
