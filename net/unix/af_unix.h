// The UNIX-domain socket record and what its files share.
#pragma once

#include <orvex/fs.h>
#include <orvex/mutex.h>
#include <orvex/sock.h>
#include <orvex/wait.h>

struct pid;

struct sockaddr_un {
    u16 sun_family;
    char sun_path[108];
};
static_assert(sizeof(sockaddr_un) == 110);

struct unix_bound_name {
    refcount_t refs;
    int len;
    sockaddr_un addr;
};

struct unix_sock {
    struct sock sk;
    unix_bound_name* addr;
    path fs_path;
    mutex recv_lock;
    mutex name_lock;
    struct sock* peer;
    struct sock* accept_parent;
    void* gc_vertex;
    waitqueue_head peer_wait;
    waitqueue_entry space_hook;
    atomic_t files_queued;
    u32 sockets_queued;
    u32 queued_bytes;
    u8 report_queued;
    skbuff* urgent_buf;
    spinlock_t state_lock;
    list_head node;     // in the namespace's name table
    list_head fs_node;  // in the file-system name table
    unsigned bucket;
};

static inline unix_sock* unix_sk(struct sock* sk) { return (unix_sock*)sk; }

// The local sockets of a namespace: 256 buckets of unnamed and file-system
// named sockets, 256 of abstract names; each bucket has its own lock.
#define UNIX_NAME_BUCKETS 512
struct unix_name_table {
    list_head buckets[UNIX_NAME_BUCKETS];
    spinlock_t locks[UNIX_NAME_BUCKETS];
};

// The control block of a buffer on a local socket.
struct unix_skb_parms {
    pid* pid;
    kuid_t uid;
    kgid_t gid;
    scm_file_list* fp;
    u32 consumed;
    u8 embryo;
};
static_assert(sizeof(unix_skb_parms) <= 48);
#define UNIXCB(skb) (*(unix_skb_parms*)&((skb)->control_block))

struct sock* unix_lookup_peer(net* ns, sockaddr_un* addr, int len, int type, int flags);
