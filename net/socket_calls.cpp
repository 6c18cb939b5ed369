// The socket system calls: creation, addresses, data transfer with one
// message or batches, options, and the socketcall multiplexer.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/fs.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <asm/ptrace.h>

#include "socket_internal.h"

namespace {

// Turns user-space socket requests into calls on a socket's ops table or on the shared send and
// receive helpers. The direct entry points read arguments from saved registers and the multiplexer
// reads them from a user array; both end in the same workers, so their behaviour agrees. A worker
// on an existing socket holds its descriptor through a scoped reference, copies user addresses and
// message headers into kernel storage, makes the call, then copies results back. Workers that
// create sockets reserve descriptor numbers early and publish them last, when nothing can fail any
// more.
net* current_net_ns() {
    nsproxy* ns = current->nsproxy;
    // A task without an nsproxy, or whose nsproxy has no network namespace, falls back to the
    // initial one, so callers get a non-null pointer.
    return ns && ns->net_ns ? ns->net_ns : &init_net;
}

// A socket behind a descriptor for the length of one call.
struct socket_ref {
    // The constructor reports failure through err, so callers must test it before touching sock,
    // f() or nonblock(). Pass this by reference: a copy would drop the same file reference twice.
    fd_ref ref{};
    socket* sock = nullptr;
    int err = 0;
    explicit socket_ref(int fd) {
        ref = fdget((unsigned)fd);
        file* f = ref.get();
        if (!f) {
            err = -EBADF;
            return;
        }
        sock = sock_file_socket(f);
        // The file reference is still held in this case; the destructor drops it, so callers can
        // return at once.
        if (!sock) err = -ENOTSOCK;
    }
    ~socket_ref() {
        if (ref.get()) fd_ref_put(ref);
    }
    file* f() const { return ref.get(); }
    bool nonblock() const { return f()->open_flags & O_NONBLOCK; }
};

// Fills kaddr with len bytes of a user address. The unsigned comparison also refuses negative
// lengths: -1 becomes 4294967295. A zero length succeeds and leaves kaddr unwritten, so whoever
// reads the address must go by the length.
int sockaddr_copy_in(user_ptr<const void> uaddr, int len, sockaddr_storage* kaddr) {
    if ((unsigned)len > sizeof(sockaddr_storage)) return -EINVAL;
    if (len == 0) return 0;
    if (copy_from_user(kaddr, uaddr, (unsigned long)len)) return -EFAULT;
    return 0;
}

// Follows the value-result convention: ulen holds the buffer size on entry and the full address
// length on return. With klen 16 and a user size of 8, 8 bytes are copied but 16 is written back,
// which tells the caller that the address was cut.
int sockaddr_copy_out(const void* kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen) {
    // Callers pass a sockaddr_storage as kaddr, so a greater length would mean reading past its
    // end.
    BUG_ON(klen > (int)sizeof(sockaddr_storage));
    int len;
    if (copy_from_user(&len, ulen, 4)) return -EFAULT;
    if (len > klen) len = klen;
    if (len < 0) return -EINVAL;
    if (len && copy_to_user(uaddr, kaddr, (unsigned long)len)) return -EFAULT;
    if (copy_to_user(ulen, &klen, 4)) return -EFAULT;
    return 0;
}

// The type argument carries the socket type in its low bits and the close-on-exec and nonblocking
// flags above them; other bits are refused before anything is allocated.
long do_socket(int family, int type, int protocol) {
    if (type & ~(SOCK_TYPE_MASK | SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
    int flags = type & ~SOCK_TYPE_MASK;
    socket* sock;
    int err = __sock_create(current_net_ns(), family, type & SOCK_TYPE_MASK, protocol, &sock, 0);
    if (err < 0) return err;
    int fd = get_unused_fd_flags(flags & SOCK_CLOEXEC ? O_CLOEXEC : 0);
    if (fd < 0) {
        sock_release(sock);
        return fd;
    }
    file* f = sock_alloc_file(sock, flags, nullptr);
    // Only the descriptor is given back here, unlike the branch above: a failed sock_alloc_file
    // has already disposed of the socket, and a second release would free it twice.
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    // Once installed, the descriptor can be used or closed by other threads, so this has to be the
    // last step and f must not be touched afterwards.
    fd_install((unsigned)fd, f);
    return fd;
}

// Acquires two descriptors, two sockets and two files in turn. The labels at the end undo them in
// reverse order by falling through, so each failure jumps to the label for the last thing it still
// owns.
long do_socketpair(int family, int type, int protocol, user_ptr<int> usv) {
    if (type & ~(SOCK_TYPE_MASK | SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
    int flags = type & ~SOCK_TYPE_MASK;
    unsigned cl = flags & SOCK_CLOEXEC ? O_CLOEXEC : 0;
    int fd1 = get_unused_fd_flags(cl);
    if (fd1 < 0) return fd1;
    int fd2 = get_unused_fd_flags(cl);
    if (fd2 < 0) {
        put_unused_fd((unsigned)fd1);
        return fd2;
    }
    int fds[2] = {fd1, fd2};
    socket *s1 = nullptr, *s2 = nullptr;
    file *f1, *f2;
    // The numbers go to user space while they are merely reserved. A bad usv thus fails before any
    // socket exists, and no copy can fail after the descriptors are installed. A later error
    // leaves numbers in the array that mean nothing.
    long err = copy_to_user(usv, fds, 8) ? -EFAULT : 0;
    if (err) goto out_fds;
    err = __sock_create(current_net_ns(), family, type & SOCK_TYPE_MASK, protocol, &s1, 0);
    if (err) goto out_fds;
    err = __sock_create(current_net_ns(), family, type & SOCK_TYPE_MASK, protocol, &s2, 0);
    if (err) goto out_s1;
    err = s1->ops->socketpair ? s1->ops->socketpair(s1, s2) : -EOPNOTSUPP;
    if (err < 0) goto out_s2;
    // From here a failed sock_alloc_file has consumed its own socket, so just the other one needs
    // cleanup: s2 directly in the first branch, s1 through fput(f1) in the second.
    f1 = sock_alloc_file(s1, flags, nullptr);
    if (IS_ERR(f1)) {
        sock_release(s2);
        err = PTR_ERR(f1);
        goto out_fds;
    }
    f2 = sock_alloc_file(s2, flags, nullptr);
    if (IS_ERR(f2)) {
        fput(f1);
        err = PTR_ERR(f2);
        goto out_fds;
    }
    fd_install((unsigned)fd1, f1);
    fd_install((unsigned)fd2, f2);
    return 0;
out_s2:
    sock_release(s2);
out_s1:
    sock_release(s1);
out_fds:
    put_unused_fd((unsigned)fd1);
    put_unused_fd((unsigned)fd2);
    return err;
}

long do_bind(int fd, user_ptr<const void> uaddr, int len) {
    socket_ref s(fd);
    if (s.err) return s.err;
    sockaddr_storage addr;
    int err = sockaddr_copy_in(uaddr, len, &addr);
    if (err) return err;
    return s.sock->ops->bind(s.sock, (sockaddr*)&addr, len);
}

long do_connect(int fd, user_ptr<const void> uaddr, int len) {
    socket_ref s(fd);
    if (s.err) return s.err;
    sockaddr_storage addr;
    int err = sockaddr_copy_in(uaddr, len, &addr);
    if (err) return err;
    // The open flags go along so that the protocol can see O_NONBLOCK and not wait for the
    // connection.
    return s.sock->ops->connect(s.sock, (sockaddr*)&addr, len, (int)s.f()->open_flags);
}

long do_listen(int fd, int backlog) {
    socket_ref s(fd);
    if (s.err) return s.err;
    // The limit belongs to the socket's namespace, not the caller's, and is read once because a
    // sysctl write can change it meanwhile.
    unsigned somaxconn = (unsigned)READ_ONCE(sock_net(s.sock->sk)->core.sysctl_somaxconn);
    // Compared as unsigned, a negative backlog counts as huge: with a limit of 4096, both -1 and
    // 5000 become 4096.
    if ((unsigned)backlog > somaxconn) backlog = (int)somaxconn;
    return s.sock->ops->listen(s.sock, backlog);
}

// Prepares the descriptor, the bare socket and its file before asking the protocol for a
// connection, so running out of any of them fails without taking one from the queue.
long do_accept4(int fd, user_ptr<void> uaddr, user_ptr<int> ulen, int flags) {
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
    socket_ref s(fd);
    if (s.err) return s.err;
    int newfd = get_unused_fd_flags(flags & SOCK_CLOEXEC ? O_CLOEXEC : 0);
    if (newfd < 0) return newfd;
    socket* n;
    if (socket_create_bare(0, s.sock->type, 0, &n)) {
        put_unused_fd((unsigned)newfd);
        return -ENFILE;
    }
    n->ops = s.sock->ops;
    // The new socket shares the listener's ops and needs its own reference on their module. The
    // listener already pins that module during the call, so there is no failure to handle.
    __module_get(n->ops->owner);
    file* nf = sock_alloc_file(n, flags, s.sock->sk && s.sock->sk->sk_prot_creator ? s.sock->sk->sk_prot_creator->name : "");
    if (IS_ERR(nf)) {
        put_unused_fd((unsigned)newfd);
        return PTR_ERR(nf);
    }
    proto_accept_arg arg{};
    arg.flags = (int)(s.f()->open_flags | (unsigned)flags);
    long err = s.sock->ops->accept(s.sock, n, &arg);
    // The peer address is fetched only on request. If that fails the accepted connection is lost:
    // the error path below drops the file, and the socket with it.
    if (err >= 0 && !!uaddr) {
        sockaddr_storage addr;
        int len = n->ops->getname(n, (sockaddr*)&addr, 2);
        err = len < 0 ? -ECONNABORTED : sockaddr_copy_out(&addr, len, uaddr, ulen);
    }
    if (err < 0) {
        fput(nf);
        put_unused_fd((unsigned)newfd);
        return err;
    }
    fd_install((unsigned)newfd, nf);
    return newfd;
}

long do_getname(int fd, user_ptr<void> uaddr, user_ptr<int> ulen, int peer) {
    socket_ref s(fd);
    if (s.err) return s.err;
    sockaddr_storage addr;
    int len = s.sock->ops->getname(s.sock, (sockaddr*)&addr, peer);
    if (len < 0) return len;
    return sockaddr_copy_out(&addr, len, uaddr, ulen);
}

// Serves both send and sendto; send passes a null address, which leaves msg_name null from the
// zeroed header.
long do_sendto(int fd, user_ptr<const void> buf, size_t len, unsigned flags, user_ptr<const void> uaddr, int alen) {
    socket_ref s(fd);
    if (s.err) return s.err;
    msghdr msg{};
    // A source iterator only reads through the address.
    int err = import_ubuf(ITER_SOURCE, user_ptr_cast<void>(buf), len, &msg.msg_iter);
    if (err) return err;
    sockaddr_storage addr;
    if (!!uaddr) {
        err = sockaddr_copy_in(uaddr, alen, &addr);
        if (err) return err;
        msg.msg_name = &addr;
        msg.msg_namelen = alen;
    }
    // These flag bits are for callers inside the kernel, so user space must not be able to set
    // them.
    flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
    if (s.nonblock()) flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    return sock_sendmsg(s.sock, &msg);
}

// Serves both recv and recvfrom. The protocol fills in msg_namelen, which starts at zero, so a
// protocol that stores no address reports length 0. If copying the address out fails, that error
// replaces the byte count although the data has been received.
long do_recvfrom(int fd, user_ptr<void> buf, size_t len, unsigned flags, user_ptr<void> uaddr, user_ptr<int> ulen) {
    socket_ref s(fd);
    if (s.err) return s.err;
    msghdr msg{};
    int err = import_ubuf(ITER_DEST, buf, len, &msg.msg_iter);
    if (err) return err;
    sockaddr_storage addr;
    msg.msg_name = !uaddr ? nullptr : &addr;
    msg.msg_namelen = 0;
    if (s.nonblock()) flags |= MSG_DONTWAIT;
    long ret = sock_recvmsg(s.sock, &msg, (int)flags);
    if (ret >= 0 && !!uaddr) {
        int e = sockaddr_copy_out(&addr, msg.msg_namelen, uaddr, ulen);
        if (e < 0) return e;
    }
    return ret;
}

long do_shutdown(int fd, int how) {
    socket_ref s(fd);
    if (s.err) return s.err;
    return s.sock->ops->shutdown(s.sock, how);
}

// A negative length is refused before the descriptor is looked up, so it gives -EINVAL even for a
// bad fd; after this check the casts to unsigned keep the value.
long do_setsockopt(int fd, int level, int name, user_ptr<const void> optval, int optlen) {
    if (optlen < 0) return -EINVAL;
    socket_ref s(fd);
    if (s.err) return s.err;
    // A socket flagged SOCK_CUSTOM_SOCKOPT gets SOL_SOCKET options through its own ops. The getter
    // below has no such exception.
    if (level == SOL_SOCKET && !(s.sock->flags & (1ul << SOCK_CUSTOM_SOCKOPT)))
        return socket_level_setsockopt(s.sock, level, name, optval, (unsigned)optlen, false);
    if (!s.sock->ops->setsockopt) return -EOPNOTSUPP;
    return s.sock->ops->setsockopt(s.sock, level, name, optval, (unsigned)optlen, false);
}

// The length is not checked here because optlen is a user pointer, handed on for the chosen
// handler to read and update.
long do_getsockopt(int fd, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    socket_ref s(fd);
    if (s.err) return s.err;
    if (level == SOL_SOCKET) return socket_level_getsockopt(s.sock, level, name, optval, optlen);
    if (s.sock->ops->getsockopt) return s.sock->ops->getsockopt(s.sock, level, name, optval, optlen);
    return -EOPNOTSUPP;
}

// ---- message headers ----

struct msg_import {
    // Kernel copy of one user message header with the storage it refers to. Since msg and its
    // iterator point into addr and fast, the object must stay where it was built and must not be
    // copied. The destructor frees iov only when it is not the built-in array.
    msghdr msg{};
    iovec fast[8];
    iovec* iov = fast;
    sockaddr_storage addr;
    ~msg_import() {
        if (iov != fast) kfree(iov);
    }
};

// Builds m from the user header for either direction. The raw header also goes to out, because
// callers later need the user addresses and the original control length, which m does not keep
// unchanged.
int msghdr_import(user_ptr<const user_msghdr> umsg, msg_import* m, int dir, user_msghdr* out) {
    user_msghdr h;
    if (copy_from_user(&h, umsg, sizeof(h))) return -EFAULT;
    *out = h;
    // The control pointer still refers to user memory. The receive path leaves it so, while
    // sendmsg_one swaps in a kernel copy and clears the mark.
    m->msg.msg_control = user_ptr_raw(user_ptr_from_addr<void>(h.msg_control));
    m->msg.msg_control_is_user = true;
    m->msg.msg_controllen = h.msg_controllen;
    m->msg.msg_flags = h.msg_flags;
    // Without a name pointer the length counts as zero. A length above the storage size is cut,
    // not refused as sockaddr_copy_in would do, so sendmsg accepts an overlong name length that
    // sendto rejects.
    int namelen = h.msg_name ? h.msg_namelen : 0;
    if (namelen < 0) return -EINVAL;
    if (namelen > (int)sizeof(sockaddr_storage)) namelen = (int)sizeof(sockaddr_storage);
    if (dir == ITER_SOURCE) {
        m->msg.msg_name = namelen ? &m->addr : nullptr;
        if (namelen) {
            int err = sockaddr_copy_in(user_ptr_from_addr<const void>(h.msg_name), namelen, &m->addr);
            if (err) return err;
        }
    } else {
        // Receiving always provides room for the sender's address; whether it is copied out is
        // decided in recvmsg_one.
        m->msg.msg_name = &m->addr;
    }
    m->msg.msg_namelen = namelen;
    if (h.msg_iovlen > 1024) return -EMSGSIZE;
    // Up to 8 segments fit in fast, and import_iovec then sets m->iov to null; more need an
    // allocated array, left in m->iov. For 3 segments the pointer is put back to fast below, for
    // 20 the destructor frees the array.
    long r = import_iovec(dir, user_ptr_from_addr<const iovec>(h.msg_iov), h.msg_iovlen, 8, &m->iov,
                          &m->msg.msg_iter);
    if (r < 0) {
        // Nothing is left to free after a failure, so this keeps the destructor away from the
        // pointer.
        m->iov = m->fast;
        return (int)r;
    }
    if (!m->iov) m->iov = m->fast;
    return 0;
}

// The destination of the last send that went through sock_sendmsg within a batch. Only the first
// len bytes of name are meaningful, and 0 records a send without an address.
struct used_address {
    sockaddr_storage name;
    int len;  // -1: none
};

// Sends one message for both sendmsg and sendmmsg. A single send passes null for used; allowed
// names the flags that the message's own header may add, none for a single send and MSG_EOR for a
// batch.
long sendmsg_one(socket_ref& s, user_ptr<const user_msghdr> umsg, unsigned flags, used_address* used, unsigned allowed) {
    msg_import m;
    user_msghdr h;
    int err = msghdr_import(umsg, &m, ITER_SOURCE, &h);
    if (err) return err;
    // Keeps the conversion to int below from turning negative.
    if (m.msg.msg_controllen > 0x7fffffff) return -ENOBUFS;
    u8 stack_ctl[32] __attribute__((aligned(4)));
    void* ctl = nullptr;
    int ctl_len = (int)m.msg.msg_controllen;
    if (ctl_len) {
        // Control data of up to 32 bytes sits on the stack; 33 or more come from the socket's
        // option memory and must be returned with the same length at the end.
        if (ctl_len > (int)sizeof(stack_ctl)) {
            ctl = sk_optmem_alloc(s.sock->sk, ctl_len, GFP_KERNEL);
            if (!ctl) return -ENOBUFS;
        } else {
            ctl = stack_ctl;
        }
        if (copy_from_user(ctl, user_ptr_from_addr<const void>(h.msg_control), (unsigned long)ctl_len)) {
            err = -EFAULT;
            goto out;
        }
        // The protocol must parse the kernel copy, which user space can no longer change, so
        // pointer and mark switch together.
        m.msg.msg_control = ctl;
        m.msg.msg_control_is_user = false;
    }
    flags = (flags | (m.msg.msg_flags & allowed)) & ~MSG_INTERNAL_SENDMSG_FLAGS;
    if (s.nonblock()) flags |= MSG_DONTWAIT;
    m.msg.msg_flags = flags;
    long ret;
    // A destination equal to the remembered one takes the direct call. For a batch to X, X, Y, Y
    // the first and third messages go through sock_sendmsg and update the record, the second and
    // fourth go direct. A null name never matches, even when the recorded length is 0.
    if (used && used->len >= 0 && used->len == m.msg.msg_namelen && m.msg.msg_name &&
        !memcmp(&used->name, m.msg.msg_name, (size_t)used->len)) {
        ret = sock_sendmsg_direct(s.sock, &m.msg);
    } else {
        ret = sock_sendmsg(s.sock, &m.msg);
        if (used && ret >= 0) {
            used->len = m.msg.msg_name ? m.msg.msg_namelen : 0;
            if (used->len) memcpy(&used->name, m.msg.msg_name, (size_t)used->len);
        }
    }
    err = (int)ret;
out:
    if (ctl && ctl != stack_ctl) sk_optmem_free(s.sock->sk, ctl, ctl_len);
    return err;
}

// Receives one message, then writes address, flags and control length back into the user's header.
// A failed copy returns -EFAULT although the message has already been received.
long recvmsg_one(socket_ref& s, user_ptr<user_msghdr> umsg, unsigned flags) {
    msg_import m;
    user_msghdr h;
    int err = msghdr_import(user_ptr_cast<const user_msghdr>(umsg), &m, ITER_DEST, &h);
    if (err) return err;
    // Drops the user's length, so that afterwards the field holds what the protocol stored.
    // sockaddr_copy_out reads the user's buffer size again from the header itself.
    m.msg.msg_namelen = 0;
    m.msg.msg_flags = flags & MSG_CMSG_CLOEXEC;
    // Receiving lowers msg_controllen as control messages are written, so the space used is the
    // difference: 64 bytes offered and 40 left are reported as 24.
    u32 ctl_start = h.msg_controllen;
    if (s.nonblock()) flags |= MSG_DONTWAIT;
    long ret = sock_recvmsg_direct(s.sock, &m.msg, (int)flags);
    if (ret < 0) return ret;
    if (h.msg_name) {
        err = sockaddr_copy_out(&m.addr, m.msg.msg_namelen, user_ptr_from_addr<void>(h.msg_name),
                                user_ptr_member(umsg, msg_namelen));
        if (err) return err;
    }
    u32 f = m.msg.msg_flags;
    if (copy_to_user(user_ptr_member(umsg, msg_flags), &f, 4)) return -EFAULT;
    u32 used = ctl_start - (u32)m.msg.msg_controllen;
    if (copy_to_user(user_ptr_member(umsg, msg_controllen), &used, 4)) return -EFAULT;
    return ret;
}

// Sends up to 1024 messages and returns how many were sent; a longer vector is cut, not refused,
// so callers must go on from the returned count. An error is returned only if it stops the very
// first message.
long do_sendmmsg(int fd, user_ptr<mmsghdr> vec, unsigned vlen, unsigned flags) {
    socket_ref s(fd);
    if (s.err) return s.err;
    if (vlen > 1024) vlen = 1024;
    used_address used;
    used.len = -1;
    unsigned sent = 0;
    long err = 0;
    for (; sent < vlen; ++sent) {
        // Every message but the last says that more will follow: with vlen 3, messages 0 and 1
        // carry MSG_BATCH and message 2 does not.
        unsigned f = flags | (sent + 1 < vlen ? MSG_BATCH : 0);
        err = sendmsg_one(s, user_ptr_cast<const user_msghdr>(user_ptr_member(vec + sent, msg_hdr)), f, &used, MSG_EOR);
        if (err < 0) break;
        u32 n = (u32)err;
        // The message has gone out by now, but without its length stored it is not counted.
        if (copy_to_user(user_ptr_member(vec + sent, msg_len), &n, 4)) {
            err = -EFAULT;
            break;
        }
        err = 0;
    }
    return sent ? (long)sent : err;
}

// Receives until the vector is full, an error occurs, the deadline has passed or out-of-band data
// arrives. The deadline is checked only after a message has come in, so it does not interrupt a
// receive that is waiting.
long do_recvmmsg(int fd, user_ptr<mmsghdr> vec, unsigned vlen, unsigned flags, user_ptr<void> utimeout, bool time32) {
    s64 end_ns = 0;
    if (!!utimeout) {
        s64 sec, nsec;
        if (time32) {
            s32 t[2];
            if (copy_from_user(t, utimeout, 8)) return -EFAULT;
            sec = t[0];
            nsec = t[1];
        } else {
            s64 t[2];
            if (copy_from_user(t, utimeout, 16)) return -EFAULT;
            sec = t[0];
            nsec = t[1];
        }
        if (sec < 0 || nsec < 0 || nsec >= 1000000000) return -EINVAL;
        end_ns = ktime_get() + sec * 1000000000ll + nsec;
    }
    socket_ref s(fd);
    if (s.err) return s.err;
    // An error pending on the socket, perhaps left by an earlier partial batch, is reported before
    // anything is received. Reading the error queue skips this.
    if (!(flags & MSG_ERRQUEUE)) {
        int e = sock_error(s.sock->sk);
        if (e) return e;
    }
    unsigned got = 0;
    long err = 0;
    s64 left = 0;
    while (got < vlen) {
        err = recvmsg_one(s, user_ptr_member(vec + got, msg_hdr), flags & ~MSG_WAITFORONE);
        if (err < 0) break;
        u32 n = (u32)err;
        if (copy_to_user(user_ptr_member(vec + got, msg_len), &n, 4)) {
            err = -EFAULT;
            break;
        }
        ++got;
        // err held the byte count; the return logic below takes zero to mean a clean stop.
        err = 0;
        // MSG_WAITFORONE waits for the first message only; later rounds take what is already
        // there.
        if (flags & MSG_WAITFORONE) flags |= MSG_DONTWAIT;
        if (!!utimeout) {
            left = end_ns - ktime_get();
            if (left <= 0) {
                left = 0;
                break;
            }
        }
        u32 mf;
        if (!copy_from_user(&mf, user_ptr_member(user_ptr_member(vec + (got - 1), msg_hdr), msg_flags), 4) &&
            (mf & MSG_OOB))
            break;
    }
    // The remaining time replaces the user's timeout once at least one message arrived: 1500000000
    // ns left becomes 1 s and 500000000 ns, and a passed deadline becomes zero.
    if (!!utimeout && got) {
        s64 sec = left / 1000000000ll, nsec = left % 1000000000ll;
        if (time32) {
            s32 t[2] = {(s32)sec, (s32)nsec};
            if (copy_to_user(utimeout, t, 8)) return -EFAULT;
        } else {
            s64 t[2] = {sec, nsec};
            if (copy_to_user(utimeout, t, 16)) return -EFAULT;
        }
    }
    if (err == 0) return got;
    if (!got) return err;
    // The count hides the error, so it is stored on the socket for a later call to report. -EAGAIN
    // only means that no further message was ready and is not kept.
    if (err != -EAGAIN) WRITE_ONCE(s.sock->sk->sk_err, (int)-err);
    return got;
}

#define A(i) (args[i])
// An argument of the call's block taken as a user address.
#define UP(i, T) user_ptr_from_addr<T>(args[i])

}  // namespace

// System call arguments start at gpr[3], so argument 0 is gpr[3] and argument 5 is gpr[8].
#define ARG(n) regs->gpr[3 + (n)]
// A register taken as a user address.
#define UPTR(n, T) user_ptr_from_addr<T>(ARG(n))

extern "C" long sys_socket_entry(register_frame* regs) { return do_socket((int)ARG(0), (int)ARG(1), (int)ARG(2)); }
extern "C" long sys_socketpair_entry(register_frame* regs) {
    return do_socketpair((int)ARG(0), (int)ARG(1), (int)ARG(2), UPTR(3, int));
}
extern "C" long sys_bind_entry(register_frame* regs) { return do_bind((int)ARG(0), UPTR(1, const void), (int)ARG(2)); }
extern "C" long sys_connect_entry(register_frame* regs) { return do_connect((int)ARG(0), UPTR(1, const void), (int)ARG(2)); }
extern "C" long sys_listen_entry(register_frame* regs) { return do_listen((int)ARG(0), (int)ARG(1)); }
extern "C" long sys_accept_entry(register_frame* regs) { return do_accept4((int)ARG(0), UPTR(1, void), UPTR(2, int), 0); }
extern "C" long sys_accept4_entry(register_frame* regs) {
    return do_accept4((int)ARG(0), UPTR(1, void), UPTR(2, int), (int)ARG(3));
}
extern "C" long sys_getsockname_entry(register_frame* regs) { return do_getname((int)ARG(0), UPTR(1, void), UPTR(2, int), 0); }
extern "C" long sys_getpeername_entry(register_frame* regs) { return do_getname((int)ARG(0), UPTR(1, void), UPTR(2, int), 1); }
extern "C" long sys_send_entry(register_frame* regs) {
    return do_sendto((int)ARG(0), UPTR(1, const void), ARG(2), (unsigned)ARG(3), user_ptr<const void>{}, 0);
}
extern "C" long sys_sendto_entry(register_frame* regs) {
    return do_sendto((int)ARG(0), UPTR(1, const void), ARG(2), (unsigned)ARG(3), UPTR(4, const void), (int)ARG(5));
}
extern "C" long sys_recv_entry(register_frame* regs) {
    return do_recvfrom((int)ARG(0), UPTR(1, void), ARG(2), (unsigned)ARG(3), user_ptr<void>{}, user_ptr<int>{});
}
extern "C" long sys_recvfrom_entry(register_frame* regs) {
    return do_recvfrom((int)ARG(0), UPTR(1, void), ARG(2), (unsigned)ARG(3), UPTR(4, void), UPTR(5, int));
}
extern "C" long sys_shutdown_entry(register_frame* regs) { return do_shutdown((int)ARG(0), (int)ARG(1)); }
extern "C" long sys_setsockopt_entry(register_frame* regs) {
    return do_setsockopt((int)ARG(0), (int)ARG(1), (int)ARG(2), UPTR(3, const void), (int)ARG(4));
}
extern "C" long sys_getsockopt_entry(register_frame* regs) {
    return do_getsockopt((int)ARG(0), (int)ARG(1), (int)ARG(2), UPTR(3, char), UPTR(4, int));
}
extern "C" long sys_sendmsg_entry(register_frame* regs) {
    socket_ref s((int)ARG(0));
    if (s.err) return s.err;
    return sendmsg_one(s, UPTR(1, const user_msghdr), (unsigned)ARG(2), nullptr, 0);
}
extern "C" long sys_recvmsg_entry(register_frame* regs) {
    socket_ref s((int)ARG(0));
    if (s.err) return s.err;
    return recvmsg_one(s, UPTR(1, user_msghdr), (unsigned)ARG(2));
}
extern "C" long sys_sendmmsg_entry(register_frame* regs) {
    return do_sendmmsg((int)ARG(0), UPTR(1, mmsghdr), (unsigned)ARG(2), (unsigned)ARG(3));
}
// Differs from the time64 entry only in the timeout's layout, here two 32-bit fields and there two
// 64-bit ones.
extern "C" long sys_recvmmsg_entry(register_frame* regs) {
    return do_recvmmsg((int)ARG(0), UPTR(1, mmsghdr), (unsigned)ARG(2), (unsigned)ARG(3), UPTR(4, void), true);
}
extern "C" long sys_recvmmsg_time64_entry(register_frame* regs) {
    return do_recvmmsg((int)ARG(0), UPTR(1, mmsghdr), (unsigned)ARG(2), (unsigned)ARG(3), UPTR(4, void), false);
}

// Bytes to copy from the user's argument block, indexed by call number. Call 4 copies 8 bytes, the
// two words do_listen takes. A new call needs an entry here, a case below and a higher range
// limit.
static const u8 socketcall_arg_sizes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

extern "C" long sys_socketcall_entry(register_frame* regs) {
    unsigned call = (unsigned)ARG(0);
    // Has to come before the table lookup, which it keeps in bounds; it also means that the
    // default case below is reached by call 20 alone.
    if (call < 1 || call > 20) return -EINVAL;
    u32 args[6] = {};
    // Copies just the words this call uses, so a short block at the end of mapped memory does not
    // fault. The switch then works on this one copy, whatever user space writes to the block
    // meanwhile.
    if (copy_from_user(args, UPTR(1, const void), socketcall_arg_sizes[call])) return -EFAULT;
    switch (call) {
    case 1: return do_socket((int)A(0), (int)A(1), (int)A(2));
    case 2: return do_bind((int)A(0), UP(1, const void), (int)A(2));
    case 3: return do_connect((int)A(0), UP(1, const void), (int)A(2));
    case 4: return do_listen((int)A(0), (int)A(1));
    case 5: return do_accept4((int)A(0), UP(1, void), UP(2, int), 0);
    case 6: return do_getname((int)A(0), UP(1, void), UP(2, int), 0);
    case 7: return do_getname((int)A(0), UP(1, void), UP(2, int), 1);
    case 8: return do_socketpair((int)A(0), (int)A(1), (int)A(2), UP(3, int));
    case 9: return do_sendto((int)A(0), UP(1, const void), A(2), A(3), user_ptr<const void>{}, 0);
    case 10: return do_recvfrom((int)A(0), UP(1, void), A(2), A(3), user_ptr<void>{}, user_ptr<int>{});
    case 11: return do_sendto((int)A(0), UP(1, const void), A(2), A(3), UP(4, const void), (int)A(5));
    case 12: return do_recvfrom((int)A(0), UP(1, void), A(2), A(3), UP(4, void), UP(5, int));
    case 13: return do_shutdown((int)A(0), (int)A(1));
    case 14: return do_setsockopt((int)A(0), (int)A(1), (int)A(2), UP(3, const void), (int)A(4));
    case 15: return do_getsockopt((int)A(0), (int)A(1), (int)A(2), UP(3, char), UP(4, int));
    case 16: {
        socket_ref s((int)A(0));
        if (s.err) return s.err;
        return sendmsg_one(s, UP(1, const user_msghdr), A(2), nullptr, 0);
    }
    case 17: {
        socket_ref s((int)A(0));
        if (s.err) return s.err;
        return recvmsg_one(s, UP(1, user_msghdr), A(2));
    }
    case 18: return do_accept4((int)A(0), UP(1, void), UP(2, int), (int)A(3));
    case 19: return do_recvmmsg((int)A(0), UP(1, mmsghdr), A(2), A(3), UP(4, void), true);
    default: return do_sendmmsg((int)A(0), UP(1, mmsghdr), A(2), A(3));
    }
}
