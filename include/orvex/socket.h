// Sockets: the socket record behind an open file of sockfs, the table of a
// family's socket-level operations, the family table and the send and
// receive entries.
#pragma once

#include <orvex/types.h>
#include <orvex/uio.h>
#include <orvex/wait.h>
#include <orvex/user_ptr.h>

struct file;
struct socket;
struct sock;
struct skbuff;
struct net;
struct poll_table;
struct seq_file;
struct vm_area_struct;
struct fasync_entry;
struct module;

#define MSG_OOB 0x1u
#define MSG_PEEK 0x2u
#define MSG_DONTROUTE 0x4u
#define MSG_CTRUNC 0x8u
#define MSG_PROBE 0x10u
#define MSG_TRUNC 0x20u
#define MSG_DONTWAIT 0x40u
#define MSG_EOR 0x80u
#define MSG_WAITALL 0x100u
#define MSG_CONFIRM 0x800u
#define MSG_ERRQUEUE 0x2000u
#define MSG_NOSIGNAL 0x4000u
#define MSG_MORE 0x8000u
#define MSG_WAITFORONE 0x10000u
#define MSG_BATCH 0x40000u
#define MSG_SOCK_DEVMEM 0x2000000u
#define MSG_ZEROCOPY 0x4000000u
#define MSG_SPLICE_PAGES 0x8000000u
#define MSG_CMSG_CLOEXEC 0x40000000u
#define MSG_INTERNAL_SENDMSG_FLAGS 0x08190000u

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10
#define SOCK_MAX 11
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
#define NPROTO 46

#define SOL_SOCKET 1
#define SOL_NETLINK 270

// A message as the socket layer passes it to a family.
struct msghdr {
    iov_iter msg_iter;
    unsigned msg_flags;
    void* msg_name;      // the address, in kernel memory
    int msg_namelen;
    void* msg_control;   // control messages, user or kernel memory
    size_t msg_controllen;
    bool msg_control_is_user;
    bool msg_get_inq;
    void* msg_ubuf;
};

// The user's message header: 28 bytes.
struct user_msghdr {
    u32 msg_name;
    int msg_namelen;
    u32 msg_iov;
    u32 msg_iovlen;
    u32 msg_control;
    u32 msg_controllen;
    u32 msg_flags;
};
static_assert(sizeof(user_msghdr) == 28);
struct mmsghdr {
    user_msghdr msg_hdr;
    u32 msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

// A socket address: family, then up to 126 bytes.
struct sockaddr_storage {
    u16 ss_family;
    char data[126];
} __attribute__((aligned(4)));
struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

// Control-message headers (in the user's layout).
struct cmsghdr {
    u32 cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
#define CMSG_ALIGN(len) (((len) + 3u) & ~3u)
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
// The bytes of a device-memory read that lay in the packet's head.
#define SCM_DEVMEM_LINEAR 78
struct devmem_linear_rec {
    u64 frag_offset;
    u32 frag_size;
    u32 frag_token;
    u32 dmabuf_id;
    u32 flags;
};
static_assert(sizeof(devmem_linear_rec) == 24);

struct ucred {
    int pid;
    u32 uid;
    u32 gid;
};

struct socket_wait_record {
    waitqueue_head wait;
    fasync_entry* fasync_list;
    unsigned long flags;  // bit 0: a sender waits for space; bit 1: a reader waits for data
};

enum socket_state { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

#define SOCK_NOSPACE 2
#define SOCK_CUSTOM_SOCKOPT 4

struct socket_ops;

struct socket {
    int state;
    short type;
    unsigned long flags;
    file* file;
    struct sock* sk;
    const socket_ops* ops;
    socket_wait_record wq;
};

struct proto_accept_arg {
    int flags;
    int err;
    int is_empty;
    bool kern;
};

struct sockopt_arg;

// A consumer of whole buffers taken from a socket (it owns the buffer).
typedef int (*skb_read_actor_t)(struct sock* sk, skbuff* skb);

struct socket_ops {
    int family;
    module* owner;
    int (*release)(socket* sock);
    int (*bind)(socket* sock, sockaddr* addr, int len);
    int (*connect)(socket* sock, sockaddr* addr, int len, int flags);
    int (*socketpair)(socket* a, socket* b);
    int (*accept)(socket* sock, socket* newsock, proto_accept_arg* arg);
    int (*getname)(socket* sock, sockaddr* addr, int peer);
    u32 (*poll)(file* f, socket* sock, poll_table* pt);
    int (*ioctl)(socket* sock, unsigned cmd, user_ptr<void> arg);
    int (*gettstamp)(socket* sock, user_ptr<void> userstamp, bool timeval, bool time32);
    int (*listen)(socket* sock, int backlog);
    int (*shutdown)(socket* sock, int how);
    int (*setsockopt)(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool kernel);
    int (*getsockopt)(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen);
    int (*getsockopt_iter)(socket* sock, int level, int name, sockopt_arg* opt);
    void (*show_fdinfo)(seq_file* m, socket* sock);
    int (*sendmsg)(socket* sock, msghdr* m, size_t len);
    int (*recvmsg)(socket* sock, msghdr* m, size_t len, int flags);
    int (*mmap)(file* f, socket* sock, vm_area_struct* vma);
    long (*splice_read)(socket* sock, s64* ppos, void* pipe, size_t len, unsigned flags);
    void (*splice_eof)(socket* sock);
    int (*set_peek_off)(struct sock* sk, int val);
    int (*peek_len)(socket* sock);
    int (*read_sock)(struct sock* sk, void* desc, void* actor);
    int (*read_skb)(struct sock* sk, void* actor);  // actor: skb_read_actor_t
    int (*sendmsg_locked)(struct sock* sk, msghdr* m, size_t len);
    int (*set_rcvlowat)(struct sock* sk, int val);
    void (*set_rcvbuf)(struct sock* sk, int val);
};

struct family_record {
    int family;
    int (*create)(net* ns, socket* sock, int protocol, int kern);
    module* owner;
};

// Connect flag of the core-dump writer: a UNIX socket path is looked up
// from the first task's root with its credentials.
#define SOCK_COREDUMP_CONNECT 0x100

extern "C" {
int sock_register(const family_record* rec);
void sock_unregister(int family);
bool sock_family_registered(int family);
// The bridge and VLAN modules' handlers of their socket ioctls (none: the
// ioctl asks for the module, then gives -ENOPKG).
void bridge_ioctl_hook_set(int (*hook)(net* ns, unsigned cmd, user_ptr<void> arg));
void vlan_ioctl_hook_set(int (*hook)(net* ns, user_ptr<void> arg));

int __sock_create(net* ns, int family, int type, int protocol, socket** res, int kern);
int sock_create_kern(net* ns, int family, int type, int protocol, socket** res);
int socket_create_bare(int family, int type, int protocol, socket** res);
file* sock_alloc_file(socket* sock, int flags, const char* name);
socket* sockfd_lookup(int fd, int* err);
void sock_release(socket* sock);

long sock_sendmsg(socket* sock, msghdr* msg);
long sock_recvmsg(socket* sock, msghdr* msg, int flags);
int kernel_sendmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size);
int kernel_recvmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t size, int flags);
int kernel_bind(socket* sock, sockaddr* addr, int len);
int kernel_connect(socket* sock, sockaddr* addr, int len, int flags);
int kernel_listen(socket* sock, int backlog);
int kernel_getsockname(socket* sock, sockaddr* addr);
int kernel_getpeername(socket* sock, sockaddr* addr);
int kernel_sock_shutdown(socket* sock, int how);
int kernel_accept(socket* sock, socket** res, int flags);

int sock_signal_async_waiters(socket_wait_record* wq, int how, int band);
// Whether a network message that may repeat may be printed now.
int net_ratelimit();
}

// The socket behind a socket file, or none.
socket* sock_file_socket(file* f);
// The socket record of a sockfs inode.
struct inode;
socket* SOCKET_I(inode* i);
inode* SOCK_INODE(socket* sock);
