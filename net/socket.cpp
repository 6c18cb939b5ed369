// Sockets: sockfs and its inodes, the protocol-family table, socket
// creation, socket files and their operations, the in-kernel socket
// interface, and the send and receive entries.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/module.h>
#include <orvex/netdevice.h>
#include <orvex/net_namespace.h>
#include <orvex/nsfs.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal_types.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/splice.h>
#include <orvex/socket.h>
#include <orvex/splice.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/umh.h>
#include <orvex/user_namespace.h>

#include <orvex/net_sysctl.h>

#include "socket_internal.h"

#define SOCKFS_MAGIC 0x534F434B

// One slab object per socket: its user attributes' accounting, the
// socket and the inode.
struct socket_inode_unit {
    unsigned long xattr_space[2];
    // The socket and its inode share one allocation, so neither can outlive the other, and each is
    // found from the other by pointer arithmetic.
    socket sock;
    inode vfs_inode;
};

// Valid only for inodes that came from sockfs_inode_new; any other inode would yield a pointer to
// unrelated memory, as nothing is checked here.
socket* SOCKET_I(inode* i) { return &container_of(i, socket_inode_unit, vfs_inode)->sock; }
inode* SOCK_INODE(socket* sock) { return &container_of(sock, socket_inode_unit, sock)->vfs_inode; }

namespace {

kmem_cache* sock_inode_cachep;
// Set once, at the end of socket_init_call. socket_new_inode uses it without a check, so no socket
// can be made before that.
mount* sock_mnt;

// Indexed by family number, so the order is fixed: entry 2 is PF_INET and entry 10 is PF_INET6. A
// new name goes at the index of its family.
const char* const family_names[NPROTO] = {
    "PF_UNSPEC", "PF_UNIX/PF_LOCAL", "PF_INET", "PF_AX25", "PF_IPX", "PF_APPLETALK", "PF_NETROM", "PF_BRIDGE",
    "PF_ATMPVC", "PF_X25", "PF_INET6", "PF_ROSE", "PF_DECnet", "PF_NETBEUI", "PF_SECURITY", "PF_KEY",
    "PF_NETLINK/PF_ROUTE", "PF_PACKET", "PF_ASH", "PF_ECONET", "PF_ATMSVC", "PF_RDS", "PF_SNA", "PF_IRDA",
    "PF_PPPOX", "PF_WANPIPE", "PF_LLC", "PF_IB", "PF_MPLS", "PF_CAN", "PF_TIPC", "PF_BLUETOOTH", "PF_IUCV",
    "PF_RXRPC", "PF_ISDN", "PF_PHONET", "PF_IEEE802154", "PF_CAIF", "PF_ALG", "PF_NFC", "PF_VSOCK", "PF_KCM",
    "PF_QIPCRTR", "PF_SMC", "PF_XDP", "PF_MCTP",
};

// Serialises only the writers of family_table; __sock_create reads the table under RCU instead.
DEFINE_SPINLOCK(family_table_lock);
const family_record* family_table[NPROTO];

// The slab memory is not zeroed, so the socket's fields are set one by one, and a new field needs
// its own line here. The type is left to the creators, which set it right after socket_new_inode
// returns.
inode* sockfs_inode_new(super_block*) {
    socket_inode_unit* u = (socket_inode_unit*)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
    if (!u) return nullptr;
    u->xattr_space[0] = u->xattr_space[1] = 0;
    socket* s = &u->sock;
    init_waitqueue_head(&s->wq.wait);
    s->wq.fasync_list = nullptr;
    s->wq.flags = 0;
    s->state = SS_UNCONNECTED;
    s->flags = 0;
    s->ops = nullptr;
    s->sk = nullptr;
    s->file = nullptr;
    return &u->vfs_inode;
}

// Frees the whole unit, so pointers to the socket die together with the inode.
void sockfs_inode_free(inode* i) { kmem_cache_free(sock_inode_cachep, container_of(i, socket_inode_unit, vfs_inode)); }

void sockfs_inode_evict(inode* i) { clear_inode(i); }

const super_ops sockfs_ops = {
    .alloc_inode = sockfs_inode_new,
    .free_inode = sockfs_inode_free,
    .drop_inode = inode_just_drop,
    .evict_inode = sockfs_inode_evict,
    .statfs = simple_statfs,
};

// A socket whose inode number is 4711 shows up as "socket:[4711]".
char* sockfs_dentry_name(dentry* d, char* buf, int len) {
    return pseudo_dentry_name_format(buf, len, "socket:[%llu]", (unsigned long long)d->d_inode_ref->i_number);
}

const dentry_ops sockfs_dentry_ops = {
    .dname = sockfs_dentry_name,
};

// The value is the dentry name that sock_alloc_file chose, plus a terminator. For "TCP" the result
// is 4, a 3-byte buffer gives -ERANGE, and a null buffer asks for the size alone.
int sockfs_protoname_get(const xattr_prefix_handler*, dentry* d, inode*, const char*, void* buf, size_t size) {
    size_t n = d->d_qname.len + 1;
    if (buf) {
        if (size < n) return -ERANGE;
        memcpy(buf, d->d_qname.name, n - 1);
        ((char*)buf)[n - 1] = 0;
    }
    return (int)n;
}

// Each write under this prefix is answered with -EAGAIN and nothing is stored.
int sockfs_security_set(const xattr_prefix_handler*, dentry*, inode*, const char*, const void*, size_t, int) {
    return -EAGAIN;
}

const xattr_prefix_handler sockfs_protoname_handler = {"system.sockprotoname", nullptr, 0, nullptr,
                                                       sockfs_protoname_get, nullptr};
const xattr_prefix_handler sockfs_security_handler = {nullptr, "security.", 0, nullptr, nullptr,
                                                      sockfs_security_set};
const xattr_prefix_handler* const sockfs_xattr_handlers[] = {&sockfs_protoname_handler, &memfs_user_xattr_handler,
                                                             &sockfs_security_handler, nullptr};

// Appends the protocol-name attribute to the list from memfs_listxattr. The name takes 21 bytes
// with its terminator, so after 10 bytes of other names the total is 31; a 30-byte buffer fails
// with -ERANGE, and a null buffer just returns 31.
long sockfs_listxattr(dentry* d, char* buf, size_t size) {
    long n = memfs_listxattr(d, buf, size);
    if (n < 0) return n;
    static const char name[] = "system.sockprotoname";
    if (buf) {
        if ((size_t)n + sizeof(name) > size) return -ERANGE;
        memcpy(buf + n, name, sizeof(name));
    }
    return n + (long)sizeof(name);
}

int sockfs_attr_set(mount_id_map* idmap, dentry* d, attr_change* ch) {
    int err = simple_setattr(idmap, d, ch);
    if (err) return err;
    // A change of owner must also reach the protocol socket, which keeps its own copy of the uid.
    // After __sock_release has cleared sk there is nothing left to update, hence -ENOENT.
    if (ch->valid & AV_UID) {
        socket* sock = SOCKET_I(d->d_inode_ref);
        if (!sock->sk) return -ENOENT;
        sock->sk->sk_uid = ch->uid;
    }
    return 0;
}

const inode_ops sockfs_inode_ops = {
    .setattr = sockfs_attr_set,
    .listxattr = sockfs_listxattr,
};

int sockfs_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, SOCKFS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_ops;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

fs_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// The result has no ops and no type yet, and the caller must supply them. The inode belongs to the
// filesystem ids of the current task. Returns null when no inode can be had.
socket* socket_new_inode() {
    inode* i = new_inode(sock_mnt->mnt_sb);
    if (!i) return nullptr;
    i->i_number = get_next_ino();
    i->i_mode = S_IFSOCK | 0777;
    i->i_owner = current_cred()->fsuid;
    i->i_group = current_cred()->fsgid;
    i->i_ops = &sockfs_inode_ops;
    return SOCKET_I(i);
}

// ---- socket files ----

long socket_file_read(io_cb* cb, iov_iter* to) {
    file* f = cb->ki_filp;
    socket* sock = (socket*)f->private_data;
    // A socket has no file position, so a request that carries one is refused.
    if (cb->ki_pos) return -ESPIPE;
    // An empty read ends here, so it neither blocks nor consumes a message. The write side has no
    // such shortcut, and an empty write still reaches the protocol.
    if (!iov_iter_count(to)) return 0;
    msghdr msg{};
    // The protocol advances the copy inside msg, which is why the iterator is copied back
    // afterwards; otherwise the caller would not see how much was consumed.
    msg.msg_iter = *to;
    // Either the file's own non-blocking mode or a no-wait request on this one call is enough to
    // keep the protocol from sleeping.
    unsigned flags = ((f->open_flags & O_NONBLOCK) || (cb->ki_flags & IOF_NOWAIT)) ? MSG_DONTWAIT : 0;
    long res = sock_recvmsg(sock, &msg, (int)flags);
    *to = msg.msg_iter;
    return res;
}

long socket_file_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    socket* sock = (socket*)f->private_data;
    if (cb->ki_pos) return -ESPIPE;
    msghdr msg{};
    msg.msg_iter = *from;
    if ((f->open_flags & O_NONBLOCK) || (cb->ki_flags & IOF_NOWAIT)) msg.msg_flags = MSG_DONTWAIT;
    // On a record-preserving socket, each write closes its own record.
    if (sock->type == SOCK_SEQPACKET) msg.msg_flags |= MSG_EOR;
    // The message has no address, so the address copy made by sock_sendmsg is not needed.
    long res = sock_sendmsg_direct(sock, &msg);
    *from = msg.msg_iter;
    return res;
}

u32 socket_file_poll(file* f, poll_table* pt) {
    socket* sock = (socket*)f->private_data;
    // Without a poll slot, no event is ever reported as ready.
    if (!sock->ops->poll) return 0;
    return sock->ops->poll(f, sock, pt);
}

int socket_file_release(inode* i, file*) {
    // Passing the inode makes the release run under the inode lock, unlike sock_release.
    __sock_release(SOCKET_I(i), i);
    return 0;
}

int socket_file_fasync(int fd, file* f, int on) {
    socket* sock = (socket*)f->private_data;
    struct sock* sk = sock->sk;
    if (!sk) return -EINVAL;
    // The socket lock keeps the list and the SOCK_FASYNC flag in step. The flag follows the list
    // rather than the argument: if one of two registered files leaves, the list is not empty and
    // the flag stays set.
    lock_sock_nested(sk, 0);
    fasync_helper(fd, f, on, &sock->wq.fasync_list);
    if (!sock->wq.fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return 0;
}

int socket_file_mmap(file* f, vm_area_struct* vma) {
    socket* sock = (socket*)f->private_data;
    if (!sock->ops->mmap) return -ENODEV;
    return sock->ops->mmap(f, sock, vma);
}

// Sockets that splice on their own do; the others are read through their
// read slot.
long socket_file_splice_read(file* f, s64* pos, void* pipe, size_t len, unsigned flags) {
    socket* sock = (socket*)f->private_data;
    if (!sock->ops->splice_read) return copy_splice_read(f, pos, pipe, len, flags);
    return sock->ops->splice_read(sock, pos, pipe, len, flags);
}

void socket_file_splice_eof(file* f) {
    socket* sock = (socket*)f->private_data;
    if (sock->ops->splice_eof) sock->ops->splice_eof(sock);
}

void socket_file_show_fdinfo(void* m, file* f) {
    socket* sock = (socket*)f->private_data;
    if (sock->ops->show_fdinfo) sock->ops->show_fdinfo((seq_file*)m, sock);
}

long socket_file_ioctl(file* f, unsigned cmd, user_ptr<void> argp);

}  // namespace

const file_ops socket_file_ops = {
    .read_iter = socket_file_read,
    .write_iter = socket_file_write,
    .poll = socket_file_poll,
    .ioctl = socket_file_ioctl,
    .mmap = socket_file_mmap,
    .release = socket_file_release,
    .fasync = socket_file_fasync,
    .splice_write = splice_pipe_to_socket,
    .splice_read = socket_file_splice_read,
    .splice_eof = socket_file_splice_eof,
    .show_fdinfo = socket_file_show_fdinfo,
};

// The operations table is what identifies a socket file; private_data may be read as a socket only
// after this comparison. Takes no reference.
socket* sock_file_socket(file* f) { return f->ops == &socket_file_ops ? (socket*)f->private_data : nullptr; }

int get_user_ifreq(ifreq_record* ifr, user_ptr<void>* data, user_ptr<void> arg) {
    if (copy_from_user(ifr, arg, sizeof(*ifr))) return -EFAULT;
    // The embedded pointer refers to user memory, so it is handed on as a user pointer and must
    // not be dereferenced directly. Callers that do not need it pass null.
    if (data) *data = as_user_ptr(ifr->u.data);
    return 0;
}

int put_user_ifreq(const ifreq_record* ifr, user_ptr<void> arg) {
    return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

namespace {

// An interface request: copied in, handed to the device layer, copied back
// when it asks for it.
long sock_dev_ioctl(socket* sock, unsigned cmd, user_ptr<void> argp) {
    ifreq_record ifr;
    user_ptr<void> data;
    if (get_user_ifreq(&ifr, &data, argp)) return -EFAULT;
    bool copyout = false;
    int err = dev_ioctl(sock_net(sock->sk), cmd, &ifr, data, &copyout);
    // Nothing is written back after a failed request, so the caller's record then stays as it was.
    if (!err && copyout && put_user_ifreq(&ifr, argp)) return -EFAULT;
    return err;
}

// The interface list: IPv4 address records of every device of the
// namespace in device-list order, or only their total size without a buffer.
long sock_ifconf(socket* sock, user_ptr<void> argp) {
    // On entry len is the room in buf; on return it is the number of bytes used or, without a
    // buffer, needed.
    struct {
        int len;
        char* buf;
    } ifc;
    if (copy_from_user(&ifc, argp, sizeof(ifc))) return -EFAULT;
    net* ns = sock_net(sock->sk);
    int total = 0;
    // Holds the device list still for the whole walk, so each exit from the loop has to unlock.
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        // Each device writes after the previous ones into what room is left: with len 100 and 40
        // bytes from the first device, the second gets buf + 40 and 60 bytes.
        int n = inet_ifconf_list(dev, ifc.buf ? as_user_ptr(ifc.buf + total) : user_ptr<char>{}, ifc.len - total, 32);
        if (n < 0) {
            rtnl_unlock();
            return -EFAULT;
        }
        total += n;
    }
    rtnl_unlock();
    ifc.len = total;
    // Only len has changed, so the buffer pointer in the user's structure is not rewritten.
    return copy_to_user(argp, &ifc.len, sizeof(ifc.len)) ? -EFAULT : 0;
}

// The bridge and VLAN ioctls go to their modules' hooks, each called
// under its own mutex; a missing hook asks for the module once.
DEFINE_MUTEX(bridge_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*bridge_ioctl_hook)(net*, unsigned, user_ptr<void>);
int (*vlan_ioctl_hook)(net*, user_ptr<void>);

long bridge_ioctl_forward(net* ns, unsigned cmd, user_ptr<void> argp) {
    // The module must be requested before the mutex is taken, because a loading module installs
    // its hook through bridge_ioctl_hook_set, which needs the same mutex. This first look is only
    // a hint; the hook is tested again under the lock.
    if (!READ_ONCE(bridge_ioctl_hook)) request_module("bridge");
    mutex_guard g(&bridge_ioctl_mutex);
    return bridge_ioctl_hook ? bridge_ioctl_hook(ns, cmd, argp) : -ENOPKG;
}

// Follows the same order as bridge_ioctl_forward. The command number is not passed on, so a hook
// can tell requests apart only by what argp points to.
long vlan_ioctl_forward(net* ns, user_ptr<void> argp) {
    if (!READ_ONCE(vlan_ioctl_hook)) request_module("8021q");
    mutex_guard g(&vlan_ioctl_mutex);
    return vlan_ioctl_hook ? vlan_ioctl_hook(ns, argp) : -ENOPKG;
}

// Requests on ownership, timestamps, bridges, VLANs and namespaces are picked out first. The rest
// go to the protocol, and the device layer gets what the protocol does not know.
long socket_file_ioctl(file* f, unsigned cmd, user_ptr<void> argp) {
    socket* sock = (socket*)f->private_data;
    switch (cmd) {
    case 0x8901:  // FIOSETOWN
    case 0x8902: {  // SIOCSPGRP
        int who;
        if (copy_from_user(&who, argp, 4)) return -EFAULT;
        // Negative values name process groups, and this one has no positive counterpart in an int,
        // so it cannot be negated.
        if (who == (int)0x80000000) return -EINVAL;
        return file_setown(f, who, true);
    }
    case 0x8903:  // FIOGETOWN
    case 0x8904: {  // SIOCGPGRP
        int who = (int)file_getown(f);
        return copy_to_user(argp, &who, 4) ? -EFAULT : 0;
    }
    case 0x8906:
    case 0x8907:
    case 0x40108906:
    case 0x40108907:
        if (!sock->ops->gettstamp) return -ENOIOCTLCMD;
        // The flags are read from the command itself: the low byte gives the first and bit
        // 0x40000000, inverted, the second. So 0x8906 passes true and true, while 0x40108907
        // passes false and false.
        return sock->ops->gettstamp(sock, argp, (cmd & 0xff) == 0x06, !(cmd & 0x40000000));
    case 0x8912:  // SIOCGIFCONF
        return sock_ifconf(sock, argp);
    case 0x8940:  // SIOCGIFBR
    case 0x8941:  // SIOCSIFBR
    case 0x89A0:  // SIOCBRADDBR
    case 0x89A1:  // SIOCBRDELBR
    case 0x89A2:  // SIOCBRADDIF
    case 0x89A3:  // SIOCBRDELIF
        return bridge_ioctl_forward(sock_net(sock->sk), cmd, argp);
    case 0x8982:  // SIOCGIFVLAN
    case 0x8983:  // SIOCSIFVLAN
        return vlan_ioctl_forward(sock_net(sock->sk), argp);
    case 0x894C: {  // SIOCGSKNS: a descriptor of the socket's namespace
        net* ns = sock_net(sock->sk);
        // The capability is checked in the user namespace that owns the network namespace, so an
        // administrator of a container qualifies for its own.
        if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
        return open_related_ns(&ns->ns, get_net_ns);
    }
    default:
        // This range bypasses the protocol and goes straight to the device layer.
        if (cmd >= 0x89F0 && cmd <= 0x89FF) return sock_dev_ioctl(sock, cmd, argp);
        break;
    }
    // -ENOIOCTLCMD means that the protocol does not know the command. The second byte then
    // decides: 0x8913 has 0x89 there and goes to the device layer, while 0x5401 has 0x54 and ends
    // as -ENOTTY. Any other error from the protocol is final.
    long err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, argp) : -ENOIOCTLCMD;
    if (err == -ENOIOCTLCMD && ((cmd >> 8) & 0xff) == 0x89) return sock_dev_ioctl(sock, cmd, argp);
    if (err == -ENOIOCTLCMD) err = -ENOTTY;
    return err;
}

}  // namespace

// Hooks run under this same mutex, so once a call with null returns, no caller is still inside the
// old hook and its module can go away.
extern "C" void bridge_ioctl_hook_set(int (*hook)(net* ns, unsigned cmd, user_ptr<void> arg)) {
    mutex_guard g(&bridge_ioctl_mutex);
    bridge_ioctl_hook = hook;
}

extern "C" void vlan_ioctl_hook_set(int (*hook)(net* ns, user_ptr<void> arg)) {
    mutex_guard g(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
}

// ---- the family table ----

extern "C" int sock_register(const family_record* rec) {
    // The family indexes both family_table and family_names, so the range is checked before either
    // is touched.
    if (rec->family < 0 || rec->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", rec->family, NPROTO);
        return -ENOBUFS;
    }
    int err = 0;
    {
        spinlock_guard g(&family_table_lock);
        // The first registration keeps the slot; a later one for the same family gets -EEXIST and
        // does not replace it.
        if (family_table[rec->family])
            err = -EEXIST;
        else
            rcu_assign_pointer(family_table[rec->family], rec);
    }
    pr_info("NET: Registered %s protocol family\n", family_names[rec->family]);
    return err;
}

extern "C" void sock_unregister(int family) {
    // Here a number out of range is a bug in the calling module, not an error to report.
    BUG_ON(family < 0 || family >= NPROTO);
    {
        spinlock_guard g(&family_table_lock);
        family_table[family] = nullptr;
    }
    // Waits for lookups that may already have fetched the record. By the time it returns, each has
    // either pinned the owning module or given up, so the caller may then discard the record.
    synchronize_rcu();
    pr_info("NET: Unregistered %s protocol family\n", family_names[family]);
}

extern "C" bool sock_family_registered(int family) {
    // The bounds are tested first so that the table is never read outside its range. The answer is
    // a snapshot that holds no reference and can be outdated at once.
    return family >= 0 && family < NPROTO && READ_ONCE(family_table[family]);
}

// ---- creation and release ----

extern "C" int socket_create_bare(int, int type, int, socket** res) {
    // The family and protocol arguments are ignored and no protocol is attached: ops stays null
    // until the caller sets it.
    socket* sock = socket_new_inode();
    if (!sock) return -ENOMEM;
    sock->type = (short)type;
    *res = sock;
    return 0;
}

// Two module references are involved. The one on the family's module covers only the call to
// create; the one on the module that owns sock->ops lasts as long as the socket and is dropped by
// __sock_release. On failure res is not written.
extern "C" int __sock_create(net* ns, int family, int type, int protocol, socket** res, int kern) {
    static bool packet_warned;
    if (family < 0 || family >= NPROTO) return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX) return -EINVAL;
    if (family == AF_INET && type == SOCK_PACKET) {
        if (!packet_warned) {
            packet_warned = true;
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        // The family is rewritten before the table lookup, so the packet family creates the
        // socket; the type stays SOCK_PACKET.
        family = AF_PACKET;
    }
    socket* sock = socket_new_inode();
    if (!sock) {
        if (net_ratelimit()) pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = (short)type;
    // Loading a module can sleep, so it happens before the RCU read section. An absent family 10
    // asks for "net-pf-10". The outcome is not checked here, as the lookup below decides.
    if (!READ_ONCE(family_table[family])) request_module("net-pf-%d", family);
    const family_record* rec;
    {
        rcu_read_lock();
        rec = rcu_dereference(family_table[family]);
        // The module must be pinned inside the read section; after the unlock, nothing else would
        // keep rec from disappearing. This also fails when the module is already on its way out.
        bool ok = rec && try_module_get(rec->owner);
        rcu_read_unlock();
        if (!ok) {
            sock_release(sock);
            return -EAFNOSUPPORT;
        }
    }
    int err = rec->create(ns, sock, protocol, kern);
    if (err < 0) {
        // With ops cleared, sock_release skips both the protocol's release and its module_put,
        // which is right because no reference on the ops owner has been taken yet.
        sock->ops = nullptr;
        module_put(rec->owner);
        sock_release(sock);
        return err;
    }
    // The operations may belong to a different module than the family record, so they need a
    // reference of their own. A successful create must have set sock->ops, which is read here
    // without a check.
    if (!try_module_get(sock->ops->owner)) {
        module_put(rec->owner);
        sock->ops = nullptr;
        sock_release(sock);
        return -EAFNOSUPPORT;
    }
    module_put(rec->owner);
    *res = sock;
    return 0;
}

extern "C" int sock_create_kern(net* ns, int family, int type, int protocol, socket** res) {
    return __sock_create(ns, family, type, protocol, res, 1);
}

// Detaches the protocol and then gives up the inode if no file owns it. A socket whose ops is
// null, such as one that failed in creation, goes straight to the second part.
void __sock_release(socket* sock, inode* i) {
    if (sock->ops) {
        // The owner is saved because ops is cleared before the reference is dropped. The
        // module_put comes last, since the release code and the ops table may lie in that module.
        module* owner = sock->ops->owner;
        // Under the inode lock, an attribute change sees sk either intact or already null, never
        // halfway through the release.
        if (i) inode_lock(i);
        sock->ops->release(sock);
        sock->sk = nullptr;
        if (i) inode_unlock(i);
        sock->ops = nullptr;
        module_put(owner);
    }
    if (sock->wq.fasync_list) pr_err("%s: fasync list not empty!\n", __func__);
    // Without a file, the creator's inode reference is dropped here and the socket is freed with
    // it. With a file, the inode belongs to the file and goes away with it, so an iput here would
    // drop it twice.
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

extern "C" void sock_release(socket* sock) { __sock_release(sock, nullptr); }

// Takes over the socket even on failure: it is released before the error pointer is returned, so
// the caller must not release it again.
extern "C" file* sock_alloc_file(socket* sock, int flags, const char* name) {
    if (!name) name = (sock->sk && sock->sk->sk_prot_creator) ? sock->sk->sk_prot_creator->name : "";
    // Of the caller's flags, only O_NONBLOCK reaches the file.
    file* f = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, name, O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
    if (IS_ERR(f)) {
        sock_release(sock);
        return f;
    }
    f->mode |= FM_NOWAIT | FM_STREAM | FM_NOTIFY_NONE;
    // Positions mean nothing on a socket, so seeking and positioned reads and writes are turned
    // off.
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    // From here on, __sock_release leaves the inode to the file.
    sock->file = f;
    f->private_data = sock;
    return f;
}

// On success the reference from fget is kept, and the caller must drop it through the socket's
// file when done. err is written only on failure.
extern "C" socket* sockfd_lookup(int fd, int* err) {
    file* f = fget(fd);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    socket* sock = sock_file_socket(f);
    if (!sock) {
        *err = -ENOTSOCK;
        fput(f);
    }
    return sock;
}

// ---- send and receive entries ----

long sock_sendmsg_direct(socket* sock, msghdr* msg) {
    int ret = sock->ops->sendmsg(sock, msg, iov_iter_count(&msg->msg_iter));
    // A queued result would mean that the protocol still uses msg after returning, yet callers
    // such as socket_file_write keep it on their stack.
    BUG_ON(ret == -EIOCBQUEUED);
    return ret;
}

// The protocol works on a private copy of the address, so whatever it writes there does not reach
// the caller. An address longer than sockaddr_storage is cut to that size.
extern "C" long sock_sendmsg(socket* sock, msghdr* msg) {
    sockaddr_storage copy;
    void* saved = msg->msg_name;
    int saved_len = msg->msg_namelen;
    if (saved) {
        int n = saved_len < (int)sizeof(copy) ? saved_len : (int)sizeof(copy);
        if (n > 0) memcpy(&copy, saved, (size_t)n);
        msg->msg_name = &copy;
        msg->msg_namelen = n;
    }
    long ret = sock_sendmsg_direct(sock, msg);
    // The caller's pointer and length are put back whether or not the send succeeded; otherwise
    // msg would keep pointing at the local copy.
    msg->msg_name = saved;
    msg->msg_namelen = saved_len;
    return ret;
}

long sock_recvmsg_direct(socket* sock, msghdr* msg, int flags) {
    return sock->ops->recvmsg(sock, msg, iov_iter_count(&msg->msg_iter), flags);
}

extern "C" long sock_recvmsg(socket* sock, msghdr* msg, int flags) { return sock_recvmsg_direct(sock, msg, flags); }

extern "C" int kernel_sendmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size) {
    // The direction is as seen from the data: the vector is the source for a send and the
    // destination in kernel_recvmsg.
    iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
    return (int)sock_sendmsg(sock, msg);
}

extern "C" int kernel_recvmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size, int flags) {
    // Control data is to go to a kernel buffer here, so it must not be treated as a user address.
    msg->msg_control_is_user = false;
    iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
    return (int)sock_recvmsg(sock, msg, flags);
}

// Binds through a local copy, so a protocol that modifies the address leaves the caller's
// untouched. A length beyond sockaddr_storage is reduced to its size.
extern "C" int kernel_bind(socket* sock, sockaddr* addr, int len) {
    sockaddr_storage copy;
    if (len > (int)sizeof(copy)) len = (int)sizeof(copy);
    memcpy(&copy, addr, (size_t)len);
    return sock->ops->bind(sock, (sockaddr*)&copy, len);
}

extern "C" int kernel_connect(socket* sock, sockaddr* addr, int len, int flags) {
    sockaddr_storage copy;
    if (len > (int)sizeof(copy)) len = (int)sizeof(copy);
    memcpy(&copy, addr, (size_t)len);
    return sock->ops->connect(sock, (sockaddr*)&copy, len, flags);
}

extern "C" int kernel_listen(socket* sock, int backlog) { return sock->ops->listen(sock, backlog); }
extern "C" int kernel_getsockname(socket* sock, sockaddr* addr) { return sock->ops->getname(sock, addr, 0); }
// The last argument picks the end: 0 is the local address and 1 the peer's.
extern "C" int kernel_getpeername(socket* sock, sockaddr* addr) { return sock->ops->getname(sock, addr, 1); }
extern "C" int kernel_sock_shutdown(socket* sock, int how) { return sock->ops->shutdown(sock, how); }

extern "C" int kernel_accept(socket* sock, socket** res, int flags) {
    socket* n;
    // The new socket takes its type from the listener; the protocol's accept then connects it.
    int err = socket_create_bare(0, sock->type, 0, &n);
    if (err) return err;
    n->ops = sock->ops;
    proto_accept_arg arg{};
    arg.flags = flags;
    arg.kern = true;
    err = sock->ops->accept(sock, n, &arg);
    if (err < 0) {
        sock_release(n);
        *res = nullptr;
        return err;
    }
    // Pairs with the module_put in __sock_release when the accepted socket is closed. The
    // listener's own reference keeps the module loaded up to this point.
    __module_get(n->ops->owner);
    *res = n;
    return 0;
}

// Returns -1 when nobody is registered for signals, and 0 otherwise, even if the flags suppress
// the signal or how is unknown.
extern "C" int sock_signal_async_waiters(socket_wait_record* wq, int how, int band) {
    if (!wq || !wq->fasync_list) return -1;
    switch (how) {
    case 1:  // waiting for data
        if (wq->flags & 2) return 0;
        [[fallthrough]];
    case 0:
        kill_fasync(&wq->fasync_list, SIGPOLL, band);
        break;
    case 2:
        // Testing and clearing bit 0 is one atomic step, so of several concurrent callers only one
        // sends the signal: flags of 3 become 2 and signal, and the next call finds 2 and does
        // nothing.
        if (__atomic_fetch_and(&wq->flags, ~1ul, __ATOMIC_SEQ_CST) & 1) kill_fasync(&wq->fasync_list, SIGPOLL, band);
        break;
    case 3:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    default:
        break;
    }
    return 0;
}

// ---- start-up ----

static int socket_init_call() {
    // The order matters: the inode cache must exist before kern_mount, because mounting already
    // allocates an inode through sockfs_inode_new.
    int err = net_sysctl_setup();
    if (err) return err;
    skb_init();
    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_inode_unit), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!sock_inode_cachep) panic("cannot create sock_inode_cache\n");
    err = register_filesystem(&sock_fs_type);
    if (err) return err;
    mount* m = kern_mount(&sock_fs_type);
    // A null mount counts as a failure too and becomes -ENOMEM. The filesystem type is
    // unregistered so that no half-finished set-up stays behind.
    if (IS_ERR_OR_NULL(m)) {
        unregister_filesystem(&sock_fs_type);
        return m ? (int)PTR_ERR(m) : -ENOMEM;
    }
    sock_mnt = m;
    return 0;
}
// Runs at an early initcall level, ahead of the later ones in which protocols may create sockets
// of their own.
core_initcall(socket_init_call);
