// UNIX-domain sockets: stream, datagram and sequenced-packet sockets bound
// to file-system, abstract or automatic names; connections through a
// listener's queue of embryo sockets, socket pairs, data transfer with
// credentials and passed files, poll, ioctls, the per-namespace name table,
// "net/unix" and /proc/net/unix.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/fs.h>
#include <orvex/irqflags.h>
#include <orvex/init.h>
#include <orvex/net_sysctl.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pidfs.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/signal_types.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <orvex/utility.h>

#include <orvex/filter.h>

#include "af_unix.h"
#include "garbage.h"

namespace {

proto_record unix_dgram_proto, unix_stream_proto;
extern const socket_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

atomic_t unix_socket_count;
list_head unix_fs_table[256];
DEFINE_SPINLOCK(unix_fs_lock);

// ---- names ----

unix_bound_name* unix_name_new(const void* addr, int len) {
    unix_bound_name* n = (unix_bound_name*)kzalloc(sizeof(unix_bound_name), GFP_KERNEL);
    if (!n) return nullptr;
    refcount_set(&n->refs, 1);
    n->len = len;
    memcpy(&n->addr, addr, (size_t)len);
    return n;
}

void unix_name_put(unix_bound_name* n) {
    if (n && refcount_dec_and_test(&n->refs)) kfree(n);
}

unsigned unix_unbound_bucket(const struct sock* sk) {
    unsigned long a = (unsigned long)sk;
    unsigned long h = a ^ (a >> 16);
    return (unsigned)((sk->sk_type ^ h ^ (h >> 8)) & 255);
}

unsigned unix_abstract_bucket(const sockaddr_un* addr, int len, int type) {
    const u8* p = (const u8*)addr;
    u32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += (u32)p[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    u32 c = ~sum & 0xffff;
    return 256 + ((c ^ (c >> 8) ^ (u32)type) & 255);
}

// Bucket changes run under the bucket's lock; a move between two buckets
// holds both, the lower one taken first.
void unix_table_insert(net* ns, unix_sock* u, unsigned bucket) {
    u->bucket = bucket;
    u->sk.sk_hash = bucket;
    sock_hold(&u->sk);
    list_add(&u->node, &ns->unx.table->buckets[bucket]);
}

void unix_table_remove(unix_sock* u) {
    if (list_empty(&u->node)) return;
    list_del_init(&u->node);
    sock_put(&u->sk);
}

spinlock_t* bucket_lock(net* ns, unsigned bucket) { return &ns->unx.table->locks[bucket]; }

// Both buckets of a move locked (once when they are one).
struct bucket_pair_guard {
    spinlock_t *a, *b;
    bucket_pair_guard(net* ns, unsigned x, unsigned y) {
        if (x > y) {
            unsigned t = x;
            x = y;
            y = t;
        }
        a = bucket_lock(ns, x);
        b = x == y ? nullptr : bucket_lock(ns, y);
        spin_lock(a);
        if (b) spin_lock(b);
    }
    ~bucket_pair_guard() {
        if (b) spin_unlock(b);
        spin_unlock(a);
    }
};

// Moves a socket to the bucket of its new name (both buckets locked).
void unix_bucket_rehash(net* ns, unix_sock* u, unix_bound_name* name, unsigned bucket) {
    unix_table_remove(u);
    u->addr = name;
    unix_table_insert(ns, u, bucket);
}

unix_sock* unix_find_abstract(net* ns, const sockaddr_un* addr, int len, unsigned bucket) {
    unix_sock* u;
    list_for_each_entry(u, &ns->unx.table->buckets[bucket], node)
        if (u->addr && u->addr->len == len && !memcmp(&u->addr->addr, addr, (size_t)len)) return u;
    return nullptr;
}

int unix_auto_name(struct sock* sk) {
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    if (mutex_lock_interruptible(&u->name_lock)) return -ERESTARTSYS;
    int err = 0;
    if (u->addr) goto out;
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        unix_bound_name* n = unix_name_new(&a, 8);
        if (!n) {
            err = -ENOMEM;
            goto out;
        }
        u32 r = get_random_u32() & 0xfffff;
        u32 last = r;
        for (;;) {
            r = (r + 1) & 0xfffff;
            static const char hex[] = "0123456789abcdef";
            for (int i = 0; i < 5; i++) n->addr.sun_path[1 + i] = hex[(r >> (16 - 4 * i)) & 15];
            unsigned bucket = unix_abstract_bucket(&n->addr, 8, sk->sk_type);
            bucket_pair_guard g(ns, u->bucket, bucket);
            if (!unix_find_abstract(ns, &n->addr, 8, bucket)) {
                unix_bucket_rehash(ns, u, n, bucket);
                break;
            }
            if (r == last) {
                unix_name_put(n);
                err = -ENOSPC;
                break;
            }
        }
    }
out:
    mutex_unlock(&u->name_lock);
    return err;
}

int unix_bind_abstract(struct sock* sk, const sockaddr_un* addr, int len) {
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    unix_bound_name* n = unix_name_new(addr, len);
    if (!n) return -ENOMEM;
    if (mutex_lock_interruptible(&u->name_lock)) {
        unix_name_put(n);
        return -ERESTARTSYS;
    }
    int err = 0;
    if (u->addr) {
        err = -EINVAL;
    } else {
        unsigned bucket = unix_abstract_bucket(addr, len, sk->sk_type);
        bucket_pair_guard g(ns, u->bucket, bucket);
        if (unix_find_abstract(ns, addr, len, bucket))
            err = -EADDRINUSE;
        else
            unix_bucket_rehash(ns, u, n, bucket);
    }
    mutex_unlock(&u->name_lock);
    if (err) unix_name_put(n);
    return err;
}

int unix_bind_fs(struct sock* sk, sockaddr_un* addr, int len) {
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    char path_buf[sizeof(addr->sun_path) + 1];
    int plen = len - 2;
    memcpy(path_buf, addr->sun_path, (size_t)plen);
    path_buf[plen] = 0;
    plen = (int)strlen(path_buf);
    sockaddr_un stored{};
    stored.sun_family = AF_UNIX;
    memcpy(stored.sun_path, path_buf, (size_t)plen);
    unix_bound_name* n = unix_name_new(&stored, plen + 3);
    if (!n) return -ENOMEM;
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, path_buf, &parent, 0);
    if (IS_ERR(d)) {
        unix_name_put(n);
        return PTR_ERR(d) == -EEXIST ? -EADDRINUSE : (int)PTR_ERR(d);
    }
    u16 mode = S_IFSOCK | ((SOCK_INODE(sk->sk_socket)->i_mode & 0777) & ~(u16)current->fs->umask);
    int err = vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, mode, 0);
    if (err == -EEXIST) err = -EADDRINUSE;
    if (err) {
        path_create_done(&parent, d);
        unix_name_put(n);
        return err;
    }
    if (mutex_lock_interruptible(&u->name_lock)) {
        err = -ERESTARTSYS;
    } else if (u->addr) {
        err = -EINVAL;
        mutex_unlock(&u->name_lock);
    }
    if (err) {
        vfs_unlink(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d);
        path_create_done(&parent, d);
        unix_name_put(n);
        return err;
    }
    {
        path node = {parent.mnt, d};
        path_get(&node);
        u->fs_path = node;
    }
    unsigned bucket = (unsigned)(d->d_inode_ref->i_number & 255);
    {
        bucket_pair_guard g(ns, u->bucket, bucket);
        unix_bucket_rehash(ns, u, n, bucket);
    }
    {
        spinlock_guard g(&unix_fs_lock);
        list_add(&u->fs_node, &unix_fs_table[bucket]);
    }
    mutex_unlock(&u->name_lock);
    path_create_done(&parent, d);
    return 0;
}

}  // namespace

// A bound socket by address, with a reference.
struct sock* unix_lookup_peer(net* ns, sockaddr_un* addr, int len, int type, int flags) {
    if (addr->sun_path[0] == 0) {
        unsigned bucket = unix_abstract_bucket(addr, len, type);
        unix_sock* u;
        {
            spinlock_guard g(bucket_lock(ns, bucket));
            u = unix_find_abstract(ns, addr, len, bucket);
            if (!u) return (struct sock*)ERR_PTR(-ECONNREFUSED);
            sock_hold(&u->sk);
        }
        if (u->fs_path.dentry) touch_atime(&u->fs_path);
        return &u->sk;
    }
    char path_buf[sizeof(addr->sun_path) + 1];
    int plen = len - 2;
    memcpy(path_buf, addr->sun_path, (size_t)plen);
    path_buf[plen] = 0;
    path p;
    int err;
    if (flags & SOCK_COREDUMP_CONNECT) {
        // The core-dump writer runs in the dumping process, whose root,
        // links and rights are not to be trusted: the path is the first
        // task's, taken with the first task's credentials.
        path root;
        get_fs_root(init_task.fs ? init_task.fs : &init_fs_ctx, &root);
        const char* rest = path_buf;
        while (*rest == '/') rest++;
        const cred* old = cred_override(&init_cred);
        err = vfs_path_lookup(root.dentry, root.mnt, rest, PW_BENEATH | PW_NO_SYMLINKS | PW_NO_MAGICLINKS, &p);
        cred_revert(old);
        path_put(&root);
    } else {
        err = kern_path(path_buf, PW_FOLLOW, &p);
    }
    if (err) return (struct sock*)ERR_PTR(err);
    inode* i = p.dentry->d_inode_ref;
    err = (flags & SOCK_COREDUMP_CONNECT) ? 0 : inode_permission(mnt_idmap_of(p.mnt), i, ACC_WRITE);
    struct sock* res = (struct sock*)ERR_PTR(err ? err : -ECONNREFUSED);
    if (!err && S_ISSOCK(i->i_mode)) {
        spinlock_guard g(&unix_fs_lock);
        unix_sock* u;
        list_for_each_entry(u, &unix_fs_table[i->i_number & 255], fs_node) {
            if (u->fs_path.dentry && u->fs_path.dentry->d_inode_ref == i) {
                if (u->sk.sk_type != type) {
                    res = (struct sock*)ERR_PTR(-EPROTOTYPE);
                } else {
                    sock_hold(&u->sk);
                    res = &u->sk;
                }
                break;
            }
        }
    }
    if (!IS_ERR(res)) touch_atime(&p);
    path_put(&p);
    return res;
}

namespace {

// ---- creation, teardown and final free ----

void unix_space_notify(struct sock* sk) {
    if (sk->sk_state == TCP_LISTEN) return;
    if ((refcount_read(&sk->sk_wmem_alloc) << 2) <= (unsigned)sk->sk_sndbuf) {
        socket_wait_record* wq = sk->sk_wq;
        if (wq && waitqueue_active(&wq->wait)) __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
        if (sock_flag(sk, SOCK_FASYNC)) sock_signal_async_waiters(sk->sk_wq, 2, 2);
    }
}

void unix_sock_final_free(struct sock* sk) {
    unix_sock* u = unix_sk(sk);
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_SOCKET_CLOSE);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    unix_name_put(u->addr);
    u->addr = nullptr;
    atomic_fetch_sub(1, &unix_socket_count);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

int unix_space_hook_fire(waitqueue_entry* e, unsigned mode, int sync, void* key);

struct sock* unix_sock_alloc(net* ns, socket* sock, int kern, int type) {
    if ((unsigned long)atomic_fetch_add(1, &unix_socket_count) + 1 > 2 * files_max_get()) {
        atomic_fetch_sub(1, &unix_socket_count);
        return (struct sock*)ERR_PTR(-ENFILE);
    }
    struct sock* sk = sk_alloc(ns, AF_UNIX, GFP_KERNEL, type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto, kern);
    if (!sk) {
        atomic_fetch_sub(1, &unix_socket_count);
        return (struct sock*)ERR_PTR(-ENOMEM);
    }
    sock_init_data(sock, sk);
    if (!sock) sk->sk_type = (u16)type;
    sk->sk_scm_bits |= SK_SCM_RIGHTS;
    sk->sk_write_space = unix_space_notify;
    sk->sk_destruct = unix_sock_final_free;
    sk->sk_max_ack_backlog = (u32)ns->unx.max_dgram_qlen;
    unix_sock* u = unix_sk(sk);
    spin_lock_init(&u->state_lock);
    mutex_init(&u->recv_lock);
    mutex_init(&u->name_lock);
    init_waitqueue_head(&u->peer_wait);
    init_wait_entry(&u->space_hook, 0);
    u->space_hook.func = unix_space_hook_fire;
    u->space_hook.task = nullptr;
    INIT_LIST_HEAD(&u->node);
    INIT_LIST_HEAD(&u->fs_node);
    {
        unsigned bucket = unix_unbound_bucket(sk);
        spinlock_guard g(bucket_lock(ns, bucket));
        unix_table_insert(ns, u, bucket);
    }
    sock_prot_inuse_add(ns, sk->sk_prot, 1);
    return sk;
}

void unix_space_hook_disarm(struct sock* sk, struct sock* other) {
    unix_sock* u = unix_sk(sk);
    irq_save_guard g;  // the wait queue is changed with interrupts off
    if (u->space_hook.task == other) {
        list_del_init(&u->space_hook.entry);
        u->space_hook.task = nullptr;
    }
}

void unix_sock_teardown(struct sock* sk, bool embryo) {
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    {
        spinlock_guard g(bucket_lock(ns, u->bucket));
        unix_table_remove(u);
    }
    if (!list_empty(&u->fs_node)) {
        spinlock_guard g(&unix_fs_lock);
        list_del_init(&u->fs_node);
    }
    path fs_path;
    struct sock* peer;
    bool was_listening = sk->sk_state == TCP_LISTEN;
    {
        spinlock_guard g(&u->state_lock);
        sock_set_flag(sk, SOCK_DEAD);
        sk->sk_socket = nullptr;
        sk->sk_wq = nullptr;
        sk->sk_ino = 0;
        sk->sk_shutdown = 3;
        fs_path = u->fs_path;
        u->fs_path = {};
        sk->sk_state = TCP_CLOSE;
        peer = u->peer;
        u->peer = nullptr;
    }
    u->urgent_buf = nullptr;
    wake_up_interruptible_all(&u->peer_wait);
    // A space hook still on some receiver's queue would outlive this socket.
    if (struct sock* hooked = static_cast<struct sock*>(READ_ONCE(u->space_hook.task)))
        unix_space_hook_disarm(sk, hooked);
    if (peer) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_sock* pu = unix_sk(peer);
            bool unread = false;
            skbuff* head = skb_peek(&sk->sk_receive_queue);
            if (head && (skb_queue_len(&sk->sk_receive_queue) > 1 || UNIXCB(head).consumed < head->len)) unread = true;
            {
                spinlock_guard g(&pu->state_lock);
                peer->sk_shutdown = 3;
                if (unread || embryo) WRITE_ONCE(peer->sk_err, ECONNRESET);
            }
            peer->sk_state_change(peer);
            if (sock_flag(peer, SOCK_FASYNC)) sock_signal_async_waiters(peer->sk_wq, 1, 0x10);
        }
        unix_space_hook_disarm(sk, peer);
        sock_put(peer);
    }
    skbuff* skb;
    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (was_listening && skb->sk && skb->sk != sk) unix_sock_teardown(skb->sk, true);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_CLOSE);
    }
    if (fs_path.dentry) path_put(&fs_path);
    sock_put(sk);
    gc_kick(nullptr);
}

int unix_family_create(net* ns, socket* sock, int protocol, int kern) {
    if (protocol && protocol != AF_UNIX) return -EPROTONOSUPPORT;
    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        sock->flags |= 1ul << SOCK_CUSTOM_SOCKOPT;
        break;
    case SOCK_RAW:
        sock->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    struct sock* sk = unix_sock_alloc(ns, sock, kern, sock->type);
    return IS_ERR(sk) ? (int)PTR_ERR(sk) : 0;
}

int unix_op_release(socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return 0;
    unix_sock_teardown(sk, false);
    sock->sk = nullptr;
    return 0;
}

int unix_op_bind(socket* sock, sockaddr* uaddr, int len) {
    sockaddr_un* addr = (sockaddr_un*)uaddr;
    if (len == 2) {
        if (addr->sun_family != AF_UNIX) return -EINVAL;
        return unix_auto_name(sock->sk);
    }
    if (len < 3 || len > (int)sizeof(sockaddr_un) || addr->sun_family != AF_UNIX) return -EINVAL;
    if (addr->sun_path[0] == 0) return unix_bind_abstract(sock->sk, addr, len);
    return unix_bind_fs(sock->sk, addr, len);
}

// ---- identities ----

struct peercred {
    pid* p;
    const cred* c;
};

void unix_peercred_capture(peercred* pc) {
    pc->p = get_task_pid(current, PIDTYPE_TGID);
    pc->c = get_cred(current_cred());
}

void unix_peercred_drop(peercred* pc) {
    if (pc->p) put_pid(pc->p);
    if (pc->c) cred_put_many(pc->c, 1);
    pc->p = nullptr;
    pc->c = nullptr;
}

void peercred_install(struct sock* sk, peercred* pc) {
    pid* old_p;
    const cred* old_c;
    {
        spinlock_guard g(&sk->sk_peer_lock);
        old_p = sk->sk_peer_pid;
        old_c = sk->sk_peer_cred;
        sk->sk_peer_pid = pc->p;
        sk->sk_peer_cred = pc->c;
    }
    pc->p = nullptr;
    pc->c = nullptr;
    if (old_p) put_pid(old_p);
    if (old_c) cred_put_many(old_c, 1);
}

void peercred_copy(struct sock* to, struct sock* from) {
    peercred pc{};
    {
        spinlock_guard g(&from->sk_peer_lock);
        pc.p = from->sk_peer_pid ? pid_get(from->sk_peer_pid) : nullptr;
        pc.c = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
    }
    peercred_install(to, &pc);
}

// ---- connections ----

bool unix_recvq_full(const struct sock* sk) { return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog; }

long unix_listener_wait(struct sock* other, long timeo) {
    unix_sock* u = unix_sk(other);
    waitqueue_entry e;
    init_wait_entry(&e, WQ_FLAG_EXCLUSIVE);
    prepare_to_wait(&u->peer_wait, &e, TASK_INTERRUPTIBLE);
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & 1) && unix_recvq_full(other);
    spin_unlock(&u->state_lock);
    if (sched) timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wait, &e);
    return timeo;
}

int unix_stream_op_connect(socket* sock, sockaddr* uaddr, int len, int flags) {
    sockaddr_un* addr = (sockaddr_un*)uaddr;
    struct sock* sk = sock->sk;
    net* ns = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    if (len < 3 || len > (int)sizeof(sockaddr_un) || addr->sun_family != AF_UNIX) return -EINVAL;
    int err;
    if ((sk->sk_scm_bits & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD)) && !u->addr) {
        err = unix_auto_name(sk);
        if (err) return err;
    }
    long timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;
    peercred pc;
    unix_peercred_capture(&pc);
    struct sock* newsk = unix_sock_alloc(ns, nullptr, 0, sk->sk_type);
    if (IS_ERR(newsk)) {
        unix_peercred_drop(&pc);
        return (int)PTR_ERR(newsk);
    }
    skbuff* skb = skb_alloc(1, GFP_KERNEL);
    if (!skb) {
        err = -ENOMEM;
        goto out;
    }
    skb_set_owner_w(skb, newsk);
    skb_put(skb, 1);
    UNIXCB(skb).embryo = 1;
    for (;;) {
        struct sock* other = unix_lookup_peer(ns, addr, len, sk->sk_type, flags);
        if (IS_ERR(other)) {
            err = (int)PTR_ERR(other);
            goto out;
        }
        unix_sock* ou = unix_sk(other);
        spin_lock(&ou->state_lock);
        if (sock_flag(other, SOCK_DEAD)) {
            spin_unlock(&ou->state_lock);
            sock_put(other);
            continue;
        }
        if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & 1)) {
            spin_unlock(&ou->state_lock);
            sock_put(other);
            err = -ECONNREFUSED;
            goto out;
        }
        if (unix_recvq_full(other)) {
            if (!timeo) {
                spin_unlock(&ou->state_lock);
                sock_put(other);
                err = -EAGAIN;
                goto out;
            }
            timeo = unix_listener_wait(other, timeo);
            sock_put(other);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            continue;
        }
        {
            spinlock_guard g(&u->state_lock);
            if (sk->sk_state != TCP_CLOSE) {
                err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
            } else {
                unix_sock* nu = unix_sk(newsk);
                sock_hold(sk);
                nu->peer = sk;
                newsk->sk_state = TCP_ESTABLISHED;
                newsk->sk_scm_bits = other->sk_scm_bits;
                nu->accept_parent = other;
                peercred_install(newsk, &pc);
                newsk->sk_wq = nullptr;
                if (ou->fs_path.dentry) {
                    nu->fs_path = ou->fs_path;
                    path_get(&nu->fs_path);
                }
                if (ou->addr) {
                    refcount_inc(&ou->addr->refs);
                    nu->addr = ou->addr;
                }
                peercred_copy(sk, other);
                sk->sk_state = TCP_ESTABLISHED;
                sock_hold(newsk);
                u->peer = newsk;
                sock->state = SS_CONNECTED;
            }
        }
        if (err) {
            spin_unlock(&ou->state_lock);
            sock_put(other);
            goto out;
        }
        skb_queue_tail(&other->sk_receive_queue, skb);
        spin_unlock(&ou->state_lock);
        other->sk_data_ready(other);
        sock_put(other);
        return 0;
    }
out:
    if (skb) kfree_skb(skb);
    unix_sock_teardown(newsk, false);
    unix_peercred_drop(&pc);
    return err;
}

void unix_dgram_peer_lost(struct sock* sk, struct sock* old) {
    if (skb_queue_empty(&sk->sk_receive_queue)) return;
    skb_queue_purge_reason(&sk->sk_receive_queue, (drop_reason)7);  // UNIX_DISCONNECT
    wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
    if (!sock_flag(old, SOCK_DEAD) && unix_sk(old)->peer == sk) sk_report_error(old, ECONNRESET);
}

int unix_dgram_op_connect(socket* sock, sockaddr* uaddr, int len, int) {
    sockaddr_un* addr = (sockaddr_un*)uaddr;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    if (len < 2) return -EINVAL;
    struct sock* other = nullptr;
    if (addr->sun_family != AF_UNSPEC) {
        if (len < 3 || len > (int)sizeof(sockaddr_un) || addr->sun_family != AF_UNIX) return -EINVAL;
        if ((sk->sk_scm_bits & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD)) && !u->addr) {
            int err = unix_auto_name(sk);
            if (err) return err;
        }
        for (;;) {
            other = unix_lookup_peer(ns, addr, len, sock->type, 0);
            if (IS_ERR(other)) return (int)PTR_ERR(other);
            if (sock_flag(other, SOCK_DEAD)) {
                sock_put(other);
                continue;
            }
            struct sock* op = unix_sk(other)->peer;
            if (op && op != sk) {
                sock_put(other);
                return -EPERM;
            }
            break;
        }
        sk->sk_state = other->sk_state = TCP_ESTABLISHED;
    }
    struct sock* old;
    {
        spinlock_guard g(&u->state_lock);
        old = u->peer;
        u->peer = other;
        if (!other) sk->sk_state = TCP_CLOSE;
    }
    if (old) {
        unix_space_hook_disarm(sk, old);
        if (sk->sk_wq) __wake_up(&sk->sk_wq->wait, TASK_INTERRUPTIBLE, 1, (void*)0x304ul);
        if (old != other) {
            unix_dgram_peer_lost(sk, old);
            if (!unix_sk(old)->peer) old->sk_state = TCP_CLOSE;
        }
        sock_put(old);
    }
    return 0;
}

int unix_op_socketpair(socket* a, socket* b) {
    struct sock* ska = a->sk;
    struct sock* skb = b->sk;
    peercred pa, pb;
    unix_peercred_capture(&pa);
    unix_peercred_capture(&pb);
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer = skb;
    unix_sk(skb)->peer = ska;
    peercred_install(ska, &pa);
    peercred_install(skb, &pb);
    ska->sk_state = skb->sk_state = TCP_ESTABLISHED;
    if (ska->sk_type != SOCK_DGRAM) a->state = b->state = SS_CONNECTED;
    return 0;
}

int unix_op_listen(socket* sock, int backlog) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
    if (!u->addr) return -EINVAL;
    peercred pc;
    unix_peercred_capture(&pc);
    int err = 0;
    {
        spinlock_guard g(&u->state_lock);
        if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
            err = -EINVAL;
        } else {
            if ((u32)backlog > sk->sk_max_ack_backlog) wake_up_interruptible_all(&u->peer_wait);
            sk->sk_max_ack_backlog = (u32)backlog;
            sk->sk_state = TCP_LISTEN;
        }
    }
    if (!err) peercred_install(sk, &pc);
    unix_peercred_drop(&pc);
    return err;
}

int unix_op_accept(socket* sock, socket* newsock, proto_accept_arg* arg) {
    struct sock* sk = sock->sk;
    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN) return -EINVAL;
    int err;
    skbuff* skb = skb_recv_datagram(sk, (arg->flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &err);
    if (!skb) return err ? err : -EINVAL;
    // The request is charged to the embryo, which its connector keeps alive.
    struct sock* tsk = skb->sk;
    consume_skb(skb);
    wake_up_interruptible(&unix_sk(sk)->peer_wait);
    if (newsock->type == SOCK_STREAM) newsock->flags |= 1ul << SOCK_CUSTOM_SOCKOPT;
    unix_sock* tu = unix_sk(tsk);
    {
        spinlock_guard g(&tu->state_lock);
        gc_accept_update(tu);
        tsk->sk_wq = &newsock->wq;
        tsk->sk_socket = newsock;
        newsock->sk = tsk;
        tsk->sk_uid = SOCK_INODE(newsock)->i_owner;
        tsk->sk_ino = SOCK_INODE(newsock)->i_number;
    }
    newsock->state = SS_CONNECTED;
    return 0;
}

int unix_op_getname(socket* sock, sockaddr* uaddr, int peer) {
    struct sock* sk;
    if (peer) {
        unix_sock* u = unix_sk(sock->sk);
        spinlock_guard g(&u->state_lock);
        sk = u->peer;
        if (!sk) return -ENOTCONN;
        sock_hold(sk);
    } else {
        sk = sock->sk;
        sock_hold(sk);
    }
    unix_bound_name* n = unix_sk(sk)->addr;
    int len;
    if (!n) {
        sockaddr_un* a = (sockaddr_un*)uaddr;
        a->sun_family = AF_UNIX;
        a->sun_path[0] = 0;
        len = 2;
    } else {
        len = n->len;
        memcpy(uaddr, &n->addr, (size_t)len);
    }
    sock_put(sk);
    return len;
}

int unix_op_shutdown(socket* sock, int how) {
    if ((unsigned)how > 2) return -EINVAL;
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int mode = how + 1;
    struct sock* other;
    {
        spinlock_guard g(&u->state_lock);
        sk->sk_shutdown |= (u8)mode;
        other = u->peer;
        if (other) sock_hold(other);
    }
    sk->sk_state_change(sk);
    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        int peer_mode = ((mode & 1) ? 2 : 0) | ((mode & 2) ? 1 : 0);
        {
            spinlock_guard g(&unix_sk(other)->state_lock);
            other->sk_shutdown |= (u8)peer_mode;
        }
        other->sk_state_change(other);
        if (sock_flag(other, SOCK_FASYNC)) {
            if (peer_mode == 3) sock_signal_async_waiters(other->sk_wq, 1, 0x10);
            else if (peer_mode == 1) sock_signal_async_waiters(other->sk_wq, 1, 1);
        }
    }
    if (other) sock_put(other);
    return 0;
}

}  // namespace

// ---- passed files and credentials in buffers ----

namespace {

void unix_buf_release(skbuff* skb) {
    unix_skb_parms* cb = &UNIXCB(skb);
    if (cb->pid) put_pid(cb->pid);
    cb->pid = nullptr;
    if (cb->fp) {
        gc_file_list_release(cb->fp);
        scm_file_list_free(cb->fp);
        cb->fp = nullptr;
    }
    sk_wbuf_uncharge(skb);
}

// The credentials the sender gave travel as given; without them the
// buffer carries none (uid and gid -1, no pid) until stamped.
void unix_scm_creds_attach(skbuff* skb, const scm_record* scm) {
    unix_skb_parms* cb = &UNIXCB(skb);
    if (!scm->have_creds) {
        cb->pid = nullptr;
        cb->uid = INVALID_UID;
        cb->gid = INVALID_GID;
        return;
    }
    const cred* c = current_cred();
    cb->pid = scm->pid ? pid_get(scm->pid) : get_task_pid(current, PIDTYPE_TGID);
    cb->uid = make_kuid(c->user_ns, scm->creds.uid);
    cb->gid = make_kgid(c->user_ns, scm->creds.gid);
}

// The sender's own credentials, only where someone may read them: either
// end asked for credentials or a pid descriptor, or the receiver is not
// accepted yet (it cannot have asked).
int unix_creds_stamp(skbuff* skb, struct sock* sender, struct sock* receiver) {
    unix_skb_parms* cb = &UNIXCB(skb);
    if (cb->pid) return 0;
    const u8 wanted = SK_SCM_CREDENTIALS | SK_SCM_PIDFD;
    if (!(READ_ONCE(sender->sk_scm_bits) & wanted) && !(READ_ONCE(receiver->sk_scm_bits) & wanted) &&
        READ_ONCE(receiver->sk_socket))
        return 0;
    pid* p = get_task_pid(current, PIDTYPE_TGID);
    int err = pidfs_pid_attr_prepare(p, GFP_KERNEL);
    if (err) {
        put_pid(p);
        return err;
    }
    const cred* c = current_cred();
    cb->pid = p;
    cb->uid = c->uid;
    cb->gid = c->gid;
    return 0;
}

// The cookie's credentials go into every buffer of a send; its files
// (with pass_files) into the first, prepared for the in-flight graph.
int unix_scm_attach(skbuff* skb, scm_record* scm, bool pass_files) {
    unix_scm_creds_attach(skb, scm);
    UNIXCB(skb).fp = nullptr;
    if (!pass_files || !scm->fp) return 0;
    int err = gc_file_list_prepare(scm->fp);
    if (err) {
        gc_file_list_release(scm->fp);
        return err;
    }
    UNIXCB(skb).fp = scm->fp;
    scm->fp = nullptr;
    return 0;
}

void unix_fill_cookie(scm_record* scm, skbuff* skb, bool take_files) {
    unix_skb_parms* cb = &UNIXCB(skb);
    scm->creds.pid = cb->pid ? pid_vnr(cb->pid) : 0;
    scm->creds.uid = from_kuid_munged(current_user_ns(), cb->uid);
    scm->creds.gid = from_kgid_munged(current_user_ns(), cb->gid);
    scm->have_creds = true;
    if (cb->pid && !scm->pid) scm->pid = pid_get(cb->pid);
    if (cb->fp) {
        if (take_files) {
            gc_file_list_release(cb->fp);
            scm->fp = cb->fp;
            cb->fp = nullptr;
        } else {
            gc_note_peek(cb->fp);
            scm->fp = scm_file_list_dup(cb->fp);
        }
    }
}

bool unix_same_creds(const skbuff* a, const scm_record* scm) {
    const unix_skb_parms* cb = &UNIXCB(a);
    return (cb->pid ? pid_vnr(cb->pid) : 0) == scm->creds.pid &&
           from_kuid_munged(current_user_ns(), cb->uid) == scm->creds.uid &&
           from_kgid_munged(current_user_ns(), cb->gid) == scm->creds.gid;
}

// Bytes in page fragments: whole pages.
static unsigned unix_page_part(unsigned bytes) { return (bytes + PAGE_SIZE - 1) & ~(unsigned)(PAGE_SIZE - 1); }

// A send buffer of `head` linear bytes and `paged` bytes in page fragments
// of up to eight pages each (order-0 pages when larger blocks are short),
// charged to the sender's send buffer; len counts both parts.
skbuff* unix_alloc_send_buf(struct sock* sk, unsigned head, unsigned paged, bool noblock, int* err) {
    long timeo = sock_sndtimeo(sk, noblock);
    for (;;) {
        if (READ_ONCE(sk->sk_err)) {
            *err = sock_error(sk);
            return nullptr;
        }
        if (sk->sk_shutdown & 2) {
            *err = -EPIPE;
            return nullptr;
        }
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf)) {
            skbuff* skb = skb_alloc_paged(head, paged, 3, err, GFP_KERNEL);
            if (!skb) return nullptr;
            skb_put(skb, head);
            skb->len += paged;
            skb->data_len += paged;
            skb_set_owner_w(skb, sk);
            return skb;
        }
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
        if (signal_pending(current)) {
            *err = sock_intr_errno(timeo);
            return nullptr;
        }
        __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
        waitqueue_entry e;
        init_wait_entry(&e, 0);
        prepare_to_wait(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
        if (sk_wmem_alloc_get(sk) >= READ_ONCE(sk->sk_sndbuf) && !(sk->sk_shutdown & 2) && !READ_ONCE(sk->sk_err))
            timeo = schedule_timeout(timeo);
        finish_wait(&sk->sk_wq->wait, &e);
    }
}

void unix_sigpipe(unsigned flags) {
    if (!(flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, current, 0);
}

struct sock* unix_peer_hold(struct sock* sk) {
    unix_sock* u = unix_sk(sk);
    spinlock_guard g(&u->state_lock);
    struct sock* p = u->peer;
    if (p) sock_hold(p);
    return p;
}

// ---- datagrams ----

int unix_space_hook_arm(struct sock* sk, struct sock* other) {
    unix_sock* u = unix_sk(sk);
    unix_sock* o = unix_sk(other);
    irq_save_guard g;  // the wait queue is changed with interrupts off
    bool added = false;
    if (!u->space_hook.task) {
        u->space_hook.task = other;
        list_add_tail(&u->space_hook.entry, &o->peer_wait.head);
        added = true;
    }
    if (unix_recvq_full(other) && !sock_flag(other, SOCK_DEAD)) return 1;
    if (added) {
        list_del_init(&u->space_hook.entry);
        u->space_hook.task = nullptr;
    }
    return 0;
}

int unix_space_hook_fire(waitqueue_entry* e, unsigned, int, void* key) {
    unix_sock* u = container_of(e, unix_sock, space_hook);
    list_del_init(&e->entry);
    e->task = nullptr;
    socket_wait_record* wq = u->sk.sk_wq;
    if (wq && waitqueue_active(&wq->wait)) __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
    return 0;
}

int unix_dgram_op_sendmsg(socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    net* ns = sock_net(sk);
    scm_record scm{};
    int err = scm_parse_control_msgs(sock, msg, &scm, false);
    if (err < 0) return err;
    sockaddr_un* sunaddr = (sockaddr_un*)msg->msg_name;
    struct sock* other = nullptr;
    skbuff* skb = nullptr;
    long timeo;
    if (msg->msg_flags & MSG_OOB) {
        err = -EOPNOTSUPP;
        goto out;
    }
    if (msg->msg_namelen &&
        (msg->msg_namelen < 3 || msg->msg_namelen > (int)sizeof(sockaddr_un) || sunaddr->sun_family != AF_UNIX)) {
        err = -EINVAL;
        goto out;
    }
    if ((sk->sk_scm_bits & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD)) && !u->addr) {
        err = unix_auto_name(sk);
        if (err) goto out;
    }
    if ((long)len > sk->sk_sndbuf - 32) {
        err = -EMSGSIZE;
        goto out;
    }
    {
        // Past 16128 bytes a datagram goes into pages, at most 69632
        // bytes of it.
        unsigned paged = len > 16128 ? unix_page_part(len - 16128 < 69632 ? (unsigned)len - 16128 : 69632) : 0;
        skb = unix_alloc_send_buf(sk, (unsigned)len - paged, paged, msg->msg_flags & MSG_DONTWAIT, &err);
    }
    if (!skb) goto out;
    skb->release_hook = unix_buf_release;
    err = unix_scm_attach(skb, &scm, true);
    if (err) goto out;
    if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)len)) {
        err = -EFAULT;
        goto out;
    }
    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
restart:
    if (!other && msg->msg_namelen) {
        other = unix_lookup_peer(ns, sunaddr, msg->msg_namelen, sk->sk_type, 0);
        if (IS_ERR(other)) {
            err = (int)PTR_ERR(other);
            other = nullptr;
            goto out;
        }
    } else if (!other && !(other = unix_peer_hold(sk))) {
        err = -ENOTCONN;
        goto out;
    }
    if (sk_filter(other, skb)) {
        // Dropped by the receiver's filter; the sender is not told.
        err = (int)len;
        goto out;
    }
    err = unix_creds_stamp(skb, sk, other);
    if (err) goto out;
    {
        unix_sock* ou = unix_sk(other);
        spin_lock(&ou->state_lock);
        if (sock_flag(other, SOCK_DEAD)) {
            spin_unlock(&ou->state_lock);
            if (sk->sk_type == SOCK_SEQPACKET) {
                err = -EPIPE;
                goto out;
            }
            bool was_peer;
            {
                spinlock_guard g(&u->state_lock);
                was_peer = u->peer == other;
                if (was_peer) {
                    u->peer = nullptr;
                    sk->sk_state = TCP_CLOSE;
                }
            }
            if (was_peer) {
                // The connected peer died: the socket is disconnected, a
                // writer waiting for the peer's room is let go, and what the
                // peer sent and this socket did not read goes with it.
                unix_space_hook_disarm(sk, other);
                if (sk->sk_wq) __wake_up(&sk->sk_wq->wait, TASK_INTERRUPTIBLE, 1, (void*)0x304ul);
                unix_dgram_peer_lost(sk, other);
                sock_put(other);  // the reference the peer link held
                err = -ECONNREFUSED;
                goto out;
            }
            sock_put(other);
            other = nullptr;
            if (!msg->msg_namelen) {
                err = -ECONNRESET;
                goto out;
            }
            goto restart;
        }
        if (unix_sk(other)->peer && unix_sk(other)->peer != sk) {
            spin_unlock(&ou->state_lock);
            err = -EPERM;
            goto out;
        }
        if (other->sk_shutdown & 1) {
            spin_unlock(&ou->state_lock);
            err = -EPIPE;
            goto out;
        }
        if (UNIXCB(skb).fp && !(other->sk_scm_bits & SK_SCM_RIGHTS)) {
            spin_unlock(&ou->state_lock);
            err = -EPERM;
            goto out;
        }
        if (other != sk && unix_recvq_full(other) && unix_sk(other)->peer != sk) {
            if (!timeo) {
                // Only a sender connected to this receiver waits for room
                // on it: its hook is taken back when the connection ends.
                // A sender by name to someone else just gets -EAGAIN.
                int wait = u->peer == other ? unix_space_hook_arm(sk, other) : 1;
                spin_unlock(&ou->state_lock);
                if (wait) {
                    err = -EAGAIN;
                    goto out;
                }
                goto restart;
            }
            timeo = unix_listener_wait(other, timeo);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                goto out;
            }
            goto restart;
        }
        // A receiver that wants time stamps gets the time of the send.
        if (sock_flag(other, SOCK_RCVTSTAMP)) skb->timestamp = (u64)ktime_get_real();
        unix_files_account_add(ou, skb);
        skb_queue_tail(&other->sk_receive_queue, skb);
        spin_unlock(&ou->state_lock);
        other->sk_data_ready(other);
        sock_put(other);
        scm_release(&scm);
        return (int)len;
    }
out:
    if (skb) kfree_skb(skb);
    if (other) sock_put(other);
    scm_release(&scm);
    return err;
}

void unix_copy_addr(msghdr* msg, struct sock* sk) {
    unix_bound_name* n = unix_sk(sk)->addr;
    msg->msg_namelen = 0;
    if (n && msg->msg_name) {
        msg->msg_namelen = n->len;
        memcpy(msg->msg_name, &n->addr, (size_t)n->len);
    }
}

int unix_dgram_op_recvmsg(socket* sock, msghdr* msg, size_t size, int flags) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    if (flags & MSG_OOB) return -EOPNOTSUPP;
    int err;
    mutex_lock(&u->recv_lock);
    // A peek starts at the peek offset: whole messages before it are
    // passed over, and skip is what remains inside the one found.
    const bool peek = flags & MSG_PEEK;
    int skip = peek ? (READ_ONCE(sk->sk_peek_off) < 0 ? 0 : sk->sk_peek_off) : 0;
    // Read before the queue, as in the stream read: only a shutdown that
    // came before the empty queue is the end.
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    skbuff* skb = datagram_take_from_queue(sk, &sk->sk_receive_queue, (unsigned)flags, &skip, &err);
    if (!skb) {
        mutex_unlock(&u->recv_lock);
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (shutdown & 1)) return 0;
        return err;
    }
    if (!peek) unix_files_account_del(u, skb);
    if (waitqueue_active(&u->peer_wait)) __wake_up_sync_key(&u->peer_wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
    if (msg->msg_name && skb->sk) unix_copy_addr(msg, skb->sk);
    const size_t unread = skb->len - (unsigned)skip;
    size_t copied = unread;
    if (size < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = size;
    }
    err = skb_copy_datagram_iter(skb, skip, &msg->msg_iter, (int)copied);
    if (!err) {
        if (sock_flag(sk, SOCK_RCVTSTAMP)) __sock_recv_timestamp(msg, sk, skb);
        scm_record scm{};
        unix_fill_cookie(&scm, skb, !peek);
        if (sk->sk_peek_off >= 0) {
            if (peek)
                sk->sk_peek_off += (int)copied;
            else
                sk->sk_peek_off = sk->sk_peek_off > (int)skb->len ? sk->sk_peek_off - (int)skb->len : 0;
        }
        scm_recv_local(sock, msg, &scm, flags);
        scm_release(&scm);
        err = (flags & MSG_TRUNC) ? (int)unread : (int)copied;
    }
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->recv_lock);
    return err;
}

// ---- streams ----

int unix_stream_op_sendmsg(socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    scm_record scm{};
    int err = scm_parse_control_msgs(sock, msg, &scm, false);
    if (err < 0) return err;
    size_t sent = 0;
    bool oob = msg->msg_flags & MSG_OOB;
    struct sock* other = nullptr;
    if (oob) {
        if (!len) {
            err = -EOPNOTSUPP;
            goto out_err;
        }
        len--;
    }
    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    other = unix_peer_hold(sk);
    if (!other) {
        err = -ENOTCONN;
        goto out_err;
    }
    if (sk->sk_shutdown & 2) {
        err = -EPIPE;
        goto pipe_err;
    }
    while (sent < len || (oob && sent == len)) {
        bool this_oob = sent == len;
        size_t size = this_oob ? 1 : len - sent;
        size_t cap = (size_t)(sk->sk_sndbuf / 2 - 64);
        if (size > cap) size = cap;
        if (size > 36608) size = 36608;
        // Spliced pages join an empty buffer by reference; otherwise a head
        // of at most 3840 bytes, the rest in pages.
        bool splice = (msg->msg_flags & MSG_SPLICE_PAGES) && !this_oob;
        unsigned paged = splice ? 0 : size > 3840 ? unix_page_part((unsigned)size - 3840) : 0;
        if (paged > size) paged = (unsigned)size;
        unsigned head = splice ? 0 : (unsigned)size - paged;
        skbuff* skb = unix_alloc_send_buf(sk, head, paged, msg->msg_flags & MSG_DONTWAIT, &err);
        if (!skb) goto out_err;
        skb->release_hook = unix_buf_release;
        if ((err = unix_scm_attach(skb, &scm, !sent)) || (err = unix_creds_stamp(skb, sk, other))) {
            kfree_skb(skb);
            goto out_err;
        }
        if (splice) {
            ssize_t got = skb_attach_pages_from_iter(skb, &msg->msg_iter, (ssize_t)size);
            if (got <= 0) {
                kfree_skb(skb);
                err = got ? (int)got : -EFAULT;
                goto out_err;
            }
            // The attached pages count as write memory as a copy would.
            size = (size_t)got;
            refcount_add((int)got, &sk->sk_wmem_alloc);
        } else if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)size)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out_err;
        }
        unix_sock* ou = unix_sk(other);
        spin_lock(&ou->state_lock);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & 1)) {
            spin_unlock(&ou->state_lock);
            kfree_skb(skb);
            err = -EPIPE;
            goto pipe_err;
        }
        if (UNIXCB(skb).fp && !(other->sk_scm_bits & SK_SCM_RIGHTS)) {
            spin_unlock(&ou->state_lock);
            kfree_skb(skb);
            err = -EPERM;
            goto out_err;
        }
        unix_files_account_add(ou, skb);
        {
            spinlock_irqsave_guard g(&other->sk_receive_queue.lock);
            ou->queued_bytes += (u32)skb->len;
            if (this_oob) ou->urgent_buf = skb;
            __skb_queue_tail(&other->sk_receive_queue, skb);
        }
        spin_unlock(&ou->state_lock);
        if (this_oob && other->sk_socket && other->sk_socket->file) sigurg_send(other->sk_socket->file);
        other->sk_data_ready(other);
        sent += size;
        if (this_oob) break;
    }
    sock_put(other);
    scm_release(&scm);
    return (int)sent;
pipe_err:
    if (!sent) unix_sigpipe(msg->msg_flags);
out_err:
    if (other) sock_put(other);
    scm_release(&scm);
    return sent ? (int)sent : err;
}

// The unread part of a stream buffer.
unsigned unix_unread(const skbuff* skb) { return skb->len - UNIXCB(skb).consumed; }

int unix_stream_wait(struct sock* sk, long* timeo, skbuff* last, unsigned last_len) {
    waitqueue_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
    skbuff* tail = skb_peek_tail(&sk->sk_receive_queue);
    if (tail == last && (!tail || tail->len == last_len) && !READ_ONCE(sk->sk_err) && !(sk->sk_shutdown & 1) &&
        !signal_pending(current) && *timeo)
        *timeo = schedule_timeout(*timeo);
    finish_wait(&sk->sk_wq->wait, &e);
    return 0;
}

struct pipe_info;

// One stream read: where the bytes go (the caller's message, or a pipe)
// and how much is still wanted.
struct unix_stream_read_state {
    int (*actor)(skbuff* skb, int offset, int chunk, unix_stream_read_state* st);
    socket* sock;
    msghdr* msg;  // null when splicing
    size_t size;
    int flags;
    pipe_info* pipe;
    unsigned splice_flags;
};

int unix_stream_copy_actor(skbuff* skb, int offset, int chunk, unix_stream_read_state* st) {
    return skb_copy_datagram_iter(skb, offset, &st->msg->msg_iter, chunk) ? -EFAULT : chunk;
}

skbuff* unix_queue_next(struct sock* sk, skbuff* skb) {
    return skb->next == (skbuff*)&sk->sk_receive_queue ? nullptr : skb->next;
}

int unix_stream_oob_read(unix_stream_read_state* st) {
    struct sock* sk = st->sock->sk;
    unix_sock* u = unix_sk(sk);
    mutex_lock(&u->recv_lock);
    skbuff* oob;
    skbuff* read_before = nullptr;
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        oob = u->urgent_buf;
        if (sock_flag(sk, SOCK_URGINLINE) || !oob || UNIXCB(oob).consumed >= oob->len) {
            mutex_unlock(&u->recv_lock);
            return -EINVAL;
        }
        if (!(st->flags & MSG_PEEK)) {
            u->urgent_buf = nullptr;
            u->queued_bytes -= 1;
            // The read-up buffer before it goes; the urgent one stays
            // queued, read, to mark the place for the at-mark test.
            skbuff* prev = oob->prev;
            if (prev != (skbuff*)&sk->sk_receive_queue && !unix_unread(prev)) {
                __skb_unlink(prev, &sk->sk_receive_queue);
                read_before = prev;
            }
        }
    }
    if (read_before) consume_skb(read_before);
    int n = st->actor(oob, (int)UNIXCB(oob).consumed, 1, st);
    if (n == 1 && !(st->flags & MSG_PEEK)) UNIXCB(oob).consumed += 1;
    mutex_unlock(&u->recv_lock);
    if (n != 1) return -EFAULT;
    if (st->msg) st->msg->msg_flags |= MSG_OOB;
    return 1;
}

// Buffers a read took off the queue, freed once the locks are dropped:
// fully read ones, and out-of-band bytes passed over.
struct unix_passed_over {
    skbuff_queue read, skipped_oob;
};

// Gives the buffer the read takes next, starting at skb, with the
// out-of-band byte and fully read buffers handled; null at the queue end
// or (with *stop) where the read must end. Under the queue lock.
skbuff* unix_oob_filter(struct sock* sk, skbuff* skb, int copied, bool peek, unix_passed_over* dead, bool* stop) {
    unix_sock* u = unix_sk(sk);
    while (skb) {
        if (unix_unread(skb) && skb != u->urgent_buf) return skb;
        if (!unix_unread(skb)) {
            if (copied && (!u->urgent_buf || skb == u->urgent_buf)) {
                *stop = true;
                return nullptr;
            }
            skbuff* next = unix_queue_next(sk, skb);
            if (!peek) {
                __skb_unlink(skb, &sk->sk_receive_queue);
                __skb_queue_tail(&dead->read, skb);
            }
            skb = next;
            continue;
        }
        // The pending out-of-band byte.
        if (copied) {
            *stop = true;
            return nullptr;
        }
        if (sock_flag(sk, SOCK_URGINLINE)) {
            if (!peek) u->urgent_buf = nullptr;
            return skb;
        }
        skbuff* next = unix_queue_next(sk, skb);
        if (!peek) {
            u->urgent_buf = nullptr;
            u->queued_bytes -= unix_unread(skb);
            __skb_unlink(skb, &sk->sk_receive_queue);
            __skb_queue_tail(&dead->skipped_oob, skb);
        }
        skb = next;
    }
    return nullptr;
}

void unix_free_passed_over(unix_passed_over* dead) {
    skbuff* skb;
    while ((skb = __skb_dequeue(&dead->read)) != nullptr) consume_skb(skb);
    while ((skb = __skb_dequeue(&dead->skipped_oob)) != nullptr)
        kfree_skb_reason(skb, (drop_reason)8);  // UNIX_SKIP_OOB
}

// The common reader of stream receive and splice.
int unix_stream_reader(unix_stream_read_state* st) {
    struct sock* sk = st->sock->sk;
    unix_sock* u = unix_sk(sk);
    const int flags = st->flags;
    const bool peek = flags & MSG_PEEK;
    if (sk->sk_state != TCP_ESTABLISHED) return -EINVAL;
    if (flags & MSG_OOB) return unix_stream_oob_read(st);
    int target = (flags & MSG_WAITALL) ? (int)st->size
                                       : (sk->sk_rcvlowat < (int)st->size ? sk->sk_rcvlowat : (int)st->size);
    if (target < 1) target = 1;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    int copied = 0, err = 0;
    scm_record scm{};
    bool have_creds = false;
    unix_passed_over dead;
    skb_queue_head_init(&dead.read);
    skb_queue_head_init(&dead.skipped_oob);
    mutex_lock(&u->recv_lock);
    int skip = peek ? (sk->sk_peek_off < 0 ? 0 : sk->sk_peek_off) : 0;
    skbuff* resume = nullptr;  // peeking goes on with this buffer
    for (;;) {
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            break;
        }
        skbuff *skb, *last;
        unsigned last_len;
        bool stop = false;
        // The shutdown is read before the queue: a writer queues its last
        // bytes before it shuts its side, so an empty queue seen after a
        // shutdown is the end, while one seen before it may fill meanwhile.
        u8 shutdown;
        {
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            shutdown = READ_ONCE(sk->sk_shutdown);
            last = skb_peek_tail(&sk->sk_receive_queue);
            last_len = last ? last->len : 0;
            skb = unix_oob_filter(sk, resume ? resume : skb_peek(&sk->sk_receive_queue), copied, peek, &dead, &stop);
            // A peek offset passes over whole buffers; past the last one
            // there is nothing to read yet, as with an empty queue.
            while (skb && !stop && skip >= (int)unix_unread(skb)) {
                skip -= (int)unix_unread(skb);
                skb = unix_queue_next(sk, skb);
            }
        }
        if (stop || (resume && !skb)) break;
        if (!skb) {
            if (copied >= target) break;
            if ((err = sock_error(sk)) != 0) break;
            if (shutdown & 1) break;
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            mutex_unlock(&u->recv_lock);
            unix_free_passed_over(&dead);
            unix_stream_wait(sk, &timeo, last, last_len);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                mutex_lock(&u->recv_lock);
                break;
            }
            mutex_lock(&u->recv_lock);
            if (!timeo && copied < target) {
                err = -EAGAIN;
                break;
            }
            skip = peek ? (sk->sk_peek_off < 0 ? 0 : sk->sk_peek_off) : 0;
            continue;
        }
        if (have_creds) {
            if (!unix_same_creds(skb, &scm)) break;
        } else if (sk->sk_scm_bits & (SK_SCM_CREDENTIALS | SK_SCM_PIDFD)) {
            unix_fill_cookie(&scm, skb, false);
            scm_file_list_free(scm.fp);
            scm.fp = nullptr;
            have_creds = true;
        }
        if (st->msg && st->msg->msg_name) {
            struct sock* peer = unix_peer_hold(sk);
            if (peer) {
                unix_copy_addr(st->msg, peer);
                sock_put(peer);
            }
        }
        int chunk = (int)unix_unread(skb) - skip;
        if (chunk > (int)st->size) chunk = (int)st->size;
        chunk = st->actor(skb, (int)UNIXCB(skb).consumed + skip, chunk, st);
        if (chunk < 0) {
            if (!copied) err = chunk == -EFAULT ? -EFAULT : chunk;
            break;
        }
        copied += chunk;
        st->size -= (size_t)chunk;
        const bool had_files = UNIXCB(skb).fp != nullptr;
        if (!peek) {
            UNIXCB(skb).consumed += (u32)chunk;
            if (sk->sk_peek_off >= 0) sk->sk_peek_off = sk->sk_peek_off > chunk ? sk->sk_peek_off - chunk : 0;
            if (had_files) {
                unix_files_account_del(u, skb);
                gc_file_list_release(UNIXCB(skb).fp);
                scm_file_list_free(scm.fp);
                scm.fp = UNIXCB(skb).fp;
                UNIXCB(skb).fp = nullptr;
            }
            {
                spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
                u->queued_bytes -= (u32)chunk;
                if (unix_unread(skb)) break;
                __skb_unlink(skb, &sk->sk_receive_queue);
            }
            consume_skb(skb);
            if (had_files || !st->size) break;
        } else {
            if (had_files && !scm.fp) {
                gc_note_peek(UNIXCB(skb).fp);
                scm.fp = scm_file_list_dup(UNIXCB(skb).fp);
            }
            if (sk->sk_peek_off >= 0) sk->sk_peek_off += chunk;
            if (had_files || !st->size) break;
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            resume = unix_queue_next(sk, skb);
            skip = 0;
            if (!resume) break;
        }
    }
    const u32 queued = u->queued_bytes;
    mutex_unlock(&u->recv_lock);
    unix_free_passed_over(&dead);
    if (st->msg) {
        scm.have_creds = have_creds;
        scm_recv_local(st->sock, st->msg, &scm, flags);
        if (u->report_queued && copied >= 0 && !(copied == 0 && err))
            put_cmsg(st->msg, SOL_SOCKET, 84, sizeof(queued), &queued);
    }
    scm_release(&scm);
    return copied > 0 ? copied : err;
}

int unix_stream_op_recvmsg(socket* sock, msghdr* msg, size_t size, int flags) {
    unix_stream_read_state st = {unix_stream_copy_actor, sock, msg, size, flags, nullptr, 0};
    return unix_stream_reader(&st);
}

// Splicing hands the buffers' pages to the pipe instead of copying.
int unix_stream_splice_actor(skbuff* skb, int offset, int chunk, unix_stream_read_state* st) {
    return (int)skb_splice_to_pipe(skb, st->sock->sk, (u32)offset, st->pipe, (size_t)chunk, st->splice_flags);
}

long unix_stream_op_splice(socket* sock, s64* ppos, void* pipe, size_t size, unsigned flags) {
    if (*ppos != 0) return -ESPIPE;
    constexpr unsigned kSpliceNonblock = 2;
    int rflags = 0;
    if ((sock->file && (sock->file->open_flags & O_NONBLOCK)) || (flags & kSpliceNonblock)) rflags = MSG_DONTWAIT;
    unix_stream_read_state st = {unix_stream_splice_actor, sock, nullptr, size, rflags, (pipe_info*)pipe, flags};
    return unix_stream_reader(&st);
}

u32 unix_stream_op_poll(file* f, socket* sock, poll_table* pt) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    poll_wait(f, &sock->wq.wait, pt);
    u32 mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (READ_ONCE(sk->sk_err)) mask |= POLLERR;
    if (shutdown == 3) mask |= POLLHUP;
    if (shutdown & 1) mask |= 0x2000 | POLLIN | POLLRDNORM;
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if (READ_ONCE(u->urgent_buf)) mask |= POLLPRI;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->sk_state == TCP_LISTEN) return mask;
    if ((refcount_read(&sk->sk_wmem_alloc) << 2) <= (unsigned)sk->sk_sndbuf) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    return mask;
}

u32 unix_dgram_op_poll(file* f, socket* sock, poll_table* pt) {
    struct sock* sk = sock->sk;
    poll_wait(f, &sock->wq.wait, pt);
    u32 mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (shutdown & 1) mask |= 0x2000 | POLLIN | POLLRDNORM;
    if (shutdown == 3) mask |= POLLHUP;
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (pt && !(pt->key & 0x304)) return mask;
    bool writable = sk->sk_state != TCP_LISTEN && (refcount_read(&sk->sk_wmem_alloc) << 2) <= (unsigned)sk->sk_sndbuf;
    if (writable) {
        unix_sock* u = unix_sk(sk);
        spinlock_guard g(&u->state_lock);
        struct sock* other = u->peer;
        if (other && unix_sk(other)->peer != sk && unix_recvq_full(other) && unix_space_hook_arm(sk, other)) writable = false;
    }
    if (writable)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        __atomic_or_fetch(&sock->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    return mask;
}

int unix_seqpacket_op_sendmsg(socket* sock, msghdr* msg, size_t len) {
    struct sock* sk = sock->sk;
    if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
    if (msg->msg_namelen) msg->msg_namelen = 0;
    int err = unix_dgram_op_sendmsg(sock, msg, len);
    if (err == -ECONNREFUSED) err = -EPIPE;
    return err;
}

int unix_seqpacket_op_recvmsg(socket* sock, msghdr* msg, size_t size, int flags) {
    if (sock->sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
    return unix_dgram_op_recvmsg(sock, msg, size, flags);
}

// Readable bytes: a stream's unread bytes, the sum of a sequenced-packet
// queue, the first datagram's length; -EINVAL for a listener.
int unix_queued_bytes(struct sock* sk) {
    if (sk->sk_state == TCP_LISTEN) return -EINVAL;
    spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
    if (sk->sk_type == SOCK_STREAM) return (int)unix_sk(sk)->queued_bytes;
    if (sk->sk_type == SOCK_SEQPACKET) {
        int amount = 0;
        for (skbuff* s = sk->sk_receive_queue.next; s != (skbuff*)&sk->sk_receive_queue; s = s->next)
            amount += (int)s->len;
        return amount;
    }
    skbuff* s = skb_peek(&sk->sk_receive_queue);
    return s ? (int)s->len : 0;
}

// A path-only descriptor of the node a socket is bound to, opened with the
// caller's credentials.
int unix_open_node(struct sock* sk) {
    if (!ns_capable(sock_net(sk)->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    unix_sock* u = unix_sk(sk);
    path node;
    {
        mutex_guard g(&u->name_lock);
        if (!u->addr || !u->fs_path.dentry) return -ENOENT;  // unnamed or abstract
        node = u->fs_path;
        path_get(&node);
    }
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd >= 0) {
        file* f = dentry_open(&node, O_PATH, current_cred());
        if (IS_ERR_OR_NULL(f)) {
            put_unused_fd((unsigned)fd);
            fd = f ? (int)PTR_ERR(f) : -ENOMEM;
        } else {
            fd_install((unsigned)fd, f);
        }
    }
    path_put(&node);
    return fd;
}

int unix_op_ioctl(socket* sock, unsigned cmd, user_ptr<void> arg) {
    struct sock* sk = sock->sk;
    unix_sock* u = unix_sk(sk);
    int amount;
    switch (cmd) {
    case 0x40047473:  // SIOCOUTQ
        amount = sk_wmem_alloc_get(sk);
        break;
    case 0x4004667F:  // SIOCINQ
        amount = unix_queued_bytes(sk);
        if (amount < 0) return amount;
        break;
    case 0x8905: {  // SIOCATMARK
        if (sk->sk_type != SOCK_STREAM) return -EOPNOTSUPP;
        // At the mark: the urgent byte's buffer is next, or the head is
        // read up and only the urgent byte (or nothing urgent) follows.
        mutex_guard m(&u->recv_lock);
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        skbuff* s = skb_peek(&sk->sk_receive_queue);
        amount = 0;
        if (s && s == u->urgent_buf) {
            amount = 1;
        } else if (s && UNIXCB(s).consumed >= s->len) {
            skbuff* next = s->next != (skbuff*)&sk->sk_receive_queue ? s->next : nullptr;
            amount = !u->urgent_buf || next == u->urgent_buf ? 1 : 0;
        }
        break;
    }
    case 0x89E0:  // SIOCUNIXFILE
        return unix_open_node(sk);
    default:
        return -ENOIOCTLCMD;
    }
    if (user_ptr_addr(arg) >= TASK_SIZE - 3) return -EFAULT;
    return copy_to_user(arg, &amount, 4) ? -EFAULT : 0;
}

int unix_stream_op_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    if (level != SOL_SOCKET) return -EOPNOTSUPP;
    if (name != 84) return socket_level_setsockopt(sock, level, name, optval, optlen, kernel);
    if (optlen != 4) return -EINVAL;
    int val;
    if (kernel)
        memcpy(&val, user_ptr_to_kernel_unchecked(optval), 4);
    else if (copy_from_user(&val, optval, 4))
        return -EFAULT;
    if (val != 0 && val != 1) return -EINVAL;
    unix_sk(sock->sk)->report_queued = (u8)val;
    return 0;
}

void unix_op_fdinfo(seq_file* m, socket* sock) {
    struct sock* sk = sock->sk;
    if (!sk) return;
    unix_sock* u = unix_sk(sk);
    unsigned n = 0;
    if (sock->type == SOCK_DGRAM || sk->sk_state == TCP_ESTABLISHED) {
        n = (unsigned)atomic_read(&u->files_queued);
    } else if (sk->sk_state == TCP_LISTEN) {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        for (skbuff* s = sk->sk_receive_queue.next; s != (skbuff*)&sk->sk_receive_queue; s = s->next)
            n += (unsigned)atomic_read(&unix_sk(s->sk)->files_queued);
    }
    seq_printf(m, "scm_fds: %u\n", n);
}

int unix_set_peek_off(struct sock* sk, int val) {
    unix_sock* u = unix_sk(sk);
    // Under the receive lock: a reader moves the offset as it takes data.
    if (mutex_lock_interruptible(&u->recv_lock)) return -EINTR;
    sk_peek_offset_set(sk, val);
    mutex_unlock(&u->recv_lock);
    return 0;
}

// ---- whole buffers for in-kernel consumers ----

namespace {

// A buffer leaves for a consumer: its files leave the collector's graph and
// are closed, its credentials go, and it is charged to the reader.
int unix_hand_over(struct sock* sk, skbuff* skb, void* actor) {
    unix_skb_parms* cb = &UNIXCB(skb);
    if (cb->fp) {
        unix_files_account_del(unix_sk(sk), skb);
        gc_file_list_release(cb->fp);
        scm_file_list_free(cb->fp);
        cb->fp = nullptr;
    }
    if (cb->pid) put_pid(cb->pid);
    cb->pid = nullptr;
    skb_orphan(skb);
    skb_set_owner_r(skb, sk);
    return ((skb_read_actor_t)actor)(sk, skb);
}

// Drops the first n bytes of a stream buffer: those of its head, then
// those of its page fragments (whole fragments let go), without copying;
// the charge stays with the buffer's true size.
void unix_drop_front(skbuff* skb, unsigned n) {
    unsigned from_head = n < skb_headlen(skb) ? n : skb_headlen(skb);
    skb_pull(skb, from_head);
    n -= from_head;
    skbuff_shinfo* sh = skb_shinfo(skb);
    int kept = 0;
    for (int i = 0; i < sh->nr_frags; i++) {
        skbuff_frag f = sh->frags[i];
        unsigned cut = n < f.len ? n : f.len;
        n -= cut;
        skb->len -= cut;
        skb->data_len -= cut;
        if (cut == f.len) {
            if (!(f.page_ref & 1)) folio_put(page_folio((page*)f.page_ref));
            continue;
        }
        f.offset += cut;
        f.len -= cut;
        sh->frags[kept++] = f;
    }
    sh->nr_frags = (u8)kept;
}

}  // namespace

int unix_stream_op_read_skb(struct sock* sk, void* actor) {
    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED) return -ENOTCONN;
    int err = sock_error(sk);
    if (err) return err;
    unix_sock* u = unix_sk(sk);
    skbuff* skb;
    bool urgent = false;
    mutex_lock(&u->recv_lock);
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        skb = __skb_dequeue(&sk->sk_receive_queue);
        if (skb) {
            u->queued_bytes -= unix_unread(skb);
            if (skb == u->urgent_buf) {
                u->urgent_buf = nullptr;
                urgent = true;
            }
        }
    }
    mutex_unlock(&u->recv_lock);
    if (!skb) return -EAGAIN;
    if (urgent) {
        kfree_skb(skb);
        return -EAGAIN;
    }
    // Bytes a reader already took are not handed over a second time.
    if (UNIXCB(skb).consumed) unix_drop_front(skb, UNIXCB(skb).consumed);
    UNIXCB(skb).consumed = 0;
    return unix_hand_over(sk, skb, actor);
}

int unix_dgram_op_read_skb(struct sock* sk, void* actor) {
    unix_sock* u = unix_sk(sk);
    int err = 0;
    mutex_lock(&u->recv_lock);
    skbuff* skb = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
    mutex_unlock(&u->recv_lock);
    if (!skb) return err;
    // Senders waiting for room in this queue may go on.
    if (waitqueue_active(&u->peer_wait)) __wake_up_sync_key(&u->peer_wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
    return unix_hand_over(sk, skb, actor);
}

const socket_ops unix_stream_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_op_release,
    .bind = unix_op_bind,
    .connect = unix_stream_op_connect,
    .socketpair = unix_op_socketpair,
    .accept = unix_op_accept,
    .getname = unix_op_getname,
    .poll = unix_stream_op_poll,
    .ioctl = unix_op_ioctl,
    .listen = unix_op_listen,
    .shutdown = unix_op_shutdown,
    .setsockopt = unix_stream_op_setsockopt,
    .show_fdinfo = unix_op_fdinfo,
    .sendmsg = unix_stream_op_sendmsg,
    .recvmsg = unix_stream_op_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = unix_stream_op_splice,
    .set_peek_off = unix_set_peek_off,
    .read_skb = unix_stream_op_read_skb,
};

const socket_ops unix_dgram_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_op_release,
    .bind = unix_op_bind,
    .connect = unix_dgram_op_connect,
    .socketpair = unix_op_socketpair,
    .accept = sock_no_accept,
    .getname = unix_op_getname,
    .poll = unix_dgram_op_poll,
    .ioctl = unix_op_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_op_shutdown,
    .show_fdinfo = unix_op_fdinfo,
    .sendmsg = unix_dgram_op_sendmsg,
    .recvmsg = unix_dgram_op_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
    .read_skb = unix_dgram_op_read_skb,
};

const socket_ops unix_seqpacket_ops = {
    .family = AF_UNIX,
    .owner = nullptr,
    .release = unix_op_release,
    .bind = unix_op_bind,
    .connect = unix_stream_op_connect,
    .socketpair = unix_op_socketpair,
    .accept = unix_op_accept,
    .getname = unix_op_getname,
    .poll = unix_dgram_op_poll,
    .ioctl = unix_op_ioctl,
    .listen = unix_op_listen,
    .shutdown = unix_op_shutdown,
    .show_fdinfo = unix_op_fdinfo,
    .sendmsg = unix_seqpacket_op_sendmsg,
    .recvmsg = unix_seqpacket_op_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

const family_record unix_family_ops = {AF_UNIX, unix_family_create, nullptr};

// ---- /proc/net/unix ----

int unix_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    struct row {
        void* sk;
        u32 refs, flags;
        u16 type;
        u8 st;
        u64 ino;
        char name[112];
        int nlen;
    };
    const int cap = 32;
    row* rows = (row*)kmalloc(sizeof(row) * cap, GFP_KERNEL);
    if (!rows) return -ENOMEM;
    // Each bucket is copied out in rounds of at most cap sockets, so that
    // printing never runs under a bucket lock and no socket is left out.
    for (int b = 0, skip = 0; b < UNIX_NAME_BUCKETS;) {
        int n = 0, at = 0;
        bool more = false;
        {
            spinlock_guard g(bucket_lock(ns, (unsigned)b));
            unix_sock* u;
            list_for_each_entry(u, &ns->unx.table->buckets[b], node) {
                if (at++ < skip) continue;
                if (n == cap) {
                    more = true;
                    break;
                }
                struct sock* s = &u->sk;
                row& r = rows[n++];
                r.sk = s;
                r.refs = refcount_read(&s->sk_refcnt);
                r.flags = s->sk_state == TCP_LISTEN ? 0x10000 : 0;
                r.type = s->sk_type;
                r.st = s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? 3 : 1) : (s->sk_state == TCP_ESTABLISHED ? 2 : 4);
                r.ino = s->sk_ino;
                r.nlen = 0;
                if (u->addr) {
                    int len = u->addr->len - 3;
                    const char* p = u->addr->addr.sun_path;
                    int i = 0;
                    if (p[0] == 0) {
                        r.name[r.nlen++] = '@';
                        i = 1;
                        len += 1;
                    }
                    for (; i < len && r.nlen < 110; i++) r.name[r.nlen++] = p[i] ? p[i] : '@';
                }
                r.name[r.nlen] = 0;
            }
        }
        for (int i = 0; i < n; i++) {
            seq_printf(m, "%pK: %08X %08X %08X %04X %02X %5llu", rows[i].sk, rows[i].refs, 0u, rows[i].flags,
                       (unsigned)rows[i].type, (unsigned)rows[i].st, (unsigned long long)rows[i].ino);
            if (rows[i].nlen) {
                seq_puts(m, " ");
                seq_puts(m, rows[i].name);
            }
            seq_puts(m, "\n");
        }
        skip = more ? skip + n : 0;
        if (!more) b++;
    }
    kfree(rows);
    return 0;
}

void* u_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* u_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void u_seq_stop(seq_file*, void*) {}
const seq_ops unix_seq_ops = {u_seq_start, u_seq_stop, u_seq_next, unix_seq_show};

// ---- per namespace ----

const ctl_table unix_table[] = {
    {"max_dgram_qlen", (void*)&init_net.unx.max_dgram_qlen, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
void unix_sysctl_remove(net* ns) {
    net_sysctl_unregister(ns->unx.sysctl_head);
    kfree(ns->unx.sysctl_entries);
    ns->unx.sysctl_head = nullptr;
    ns->unx.sysctl_entries = nullptr;
}

int unix_pernet_setup(net* ns) {
    ns->unx.max_dgram_qlen = 10;
    ctl_table* t = (ctl_table*)kmemdup(unix_table, sizeof(unix_table), GFP_KERNEL);
    if (!t) return -ENOMEM;
    t[0].data = &ns->unx.max_dgram_qlen;
    ns->unx.sysctl_head = net_sysctl_register(ns, "net/unix", t, 1);
    if (!ns->unx.sysctl_head) {
        kfree(t);
        return -ENOMEM;
    }
    ns->unx.sysctl_entries = t;
    if (!proc_create_net_data("unix", 0, ns->proc_net, &unix_seq_ops, sizeof(net*), nullptr)) {
        unix_sysctl_remove(ns);
        return -ENOMEM;
    }
    ns->unx.table = (unix_name_table*)kmalloc(sizeof(unix_name_table), GFP_KERNEL);
    if (!ns->unx.table) {
        remove_proc_entry("unix", ns->proc_net);
        unix_sysctl_remove(ns);
        return -ENOMEM;
    }
    for (int i = 0; i < UNIX_NAME_BUCKETS; i++) {
        INIT_LIST_HEAD(&ns->unx.table->buckets[i]);
        spin_lock_init(&ns->unx.table->locks[i]);
    }
    return 0;
}

void unix_pernet_teardown(net* ns) {
    kfree(ns->unx.table);
    ns->unx.table = nullptr;
    unix_sysctl_remove(ns);
    remove_proc_entry("unix", ns->proc_net);
}

pernet_operations unix_net_ops = {{}, unix_pernet_setup, unix_pernet_teardown};

void unix_close(struct sock*, long) {}
bool unix_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_SOCKET && optname == 77; }

}  // namespace

static int af_unix_init() {
    for (auto& h : unix_fs_table) INIT_LIST_HEAD(&h);
    memcpy(unix_dgram_proto.name, "UNIX", 5);
    memcpy(unix_stream_proto.name, "UNIX-STREAM", 12);
    for (proto_record* p : {&unix_dgram_proto, &unix_stream_proto}) {
        p->obj_size = sizeof(unix_sock);
        p->close = unix_close;
        p->bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt;
    }
    int err = proto_register(&unix_dgram_proto, 1);
    if (err) {
        pr_err("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        return err;
    }
    err = proto_register(&unix_stream_proto, 1);
    if (err) {
        pr_err("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        proto_unregister(&unix_dgram_proto);
        return err;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}
fs_initcall(af_unix_init);
