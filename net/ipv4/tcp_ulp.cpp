// The registry of TCP upper-layer protocols and their attachment to
// sockets.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/rculist.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/umh.h>
#include <orvex/tcp_ulp.h>

namespace {

// Keeps named protocol handlers in a list that is read under RCU and changed under a spinlock.
// Attaching looks a handler up by name, pins its module, runs its init and only then records it in
// the socket. The module reference lasts as long as the attachment, and detaching gives it back
// after the release hook.
LIST_HEAD(ulp_registry);
DEFINE_SPINLOCK(ulp_registry_lock);

// The caller must be in an RCU read section or hold ulp_registry_lock.
tcp_ulp_handler* find(const char* name) {
    tcp_ulp_handler* u;
    list_for_each_entry_rcu(u, &ulp_registry, list) {
        if (!strncmp(u->name, name, sizeof(u->name))) return u;
    }
    return nullptr;
}

// The handler of a name with its module held, loading "tcp-ulp-NAME" for
// network administrators.
const tcp_ulp_handler* find_get(const char* name) {
    rcu_read_lock();
    const tcp_ulp_handler* u = find(name);
    if (!u && capable(CAP_NET_ADMIN)) {
        // Loading a module can sleep, which an RCU read section forbids, so the search is repeated
        // afterwards.
        rcu_read_unlock();
        request_module("tcp-ulp-%s", name);
        rcu_read_lock();
        u = find(name);
    }
    // A module that is on its way out counts as not found.
    if (u && !try_module_get(u->owner)) u = nullptr;
    rcu_read_unlock();
    return u;
}

} // namespace

extern "C" int ulp_register(tcp_ulp_handler* ulp) {
    spin_lock(&ulp_registry_lock);
    int err = 0;
    if (find(ulp->name))
        err = -EEXIST;
    else
        list_add_tail_rcu(&ulp->list, &ulp_registry);
    spin_unlock(&ulp_registry_lock);
    return err;
}

extern "C" void ulp_unregister(tcp_ulp_handler* ulp) {
    spin_lock(&ulp_registry_lock);
    list_del_rcu(&ulp->list);
    spin_unlock(&ulp_registry_lock);
    // Readers may still be on the removed entry; after this wait the owner can let go of it.
    synchronize_rcu();
}

// No module reference is taken, so the result is good only while the handler stays registered.
extern "C" const tcp_ulp_handler* ulp_lookup_name(const char* name) {
    rcu_read_lock();
    const tcp_ulp_handler* u = find(name);
    rcu_read_unlock();
    return u;
}

extern "C" int ulp_attach_name(struct sock* sk, const char* name) {
    conn_sock* icsk = conn_sk(sk);
    const tcp_ulp_handler* u = find_get(name);
    if (!u) return -ENOENT;
    if (icsk->ulp_ops) {
        module_put(u->owner);
        return -EEXIST;
    }
    // The socket no longer offers zero-copy sends (flag bit 3).
    if (sk->sk_socket) __clear_bit(3, &sk->sk_socket->flags);
    // A listener needs a handler with a clone hook.
    if (!u->clone && sk->sk_state == TCP_LISTEN) {
        module_put(u->owner);
        return -ENOTCONN;
    }
    int err = u->init(sk);
    if (err) {
        module_put(u->owner);
        return err;
    }
    icsk->ulp_ops = u;
    return 0;
}

extern "C" void ulp_detach(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    const tcp_ulp_handler* u = icsk->ulp_ops;
    if (!u) return;
    if (u->release) u->release(sk);
    module_put(u->owner);
    icsk->ulp_ops = nullptr;
}

extern "C" void ulp_names_list(char* buf, size_t size) {
    size_t off = 0;
    buf[0] = 0;
    tcp_ulp_handler* u;
    rcu_read_lock();
    list_for_each_entry_rcu(u, &ulp_registry, list) {
        int n = snprintf(buf + off, size - off, "%s%s", off ? " " : "", u->name);
        // snprintf returns the length it wanted, without the terminator: at off 5 of size 10, an n
        // of 5 is already cut.
        if (n < 0 || off + (size_t)n >= size) {
            WARN_ONCE(1, "ulp names truncated");
            break;
        }
        off += (size_t)n;
    }
    rcu_read_unlock();
}
