// Flow labels: sockets reserve 20-bit labels for a destination through the
// flow-label manager option, share them by mode (exclusive, same process,
// same user, anyone), hold them by reference and send with them; a label
// may carry extension headers that sends merge in. Unused labels live
// until they expire and are collected by a timer. /proc/net/ip6_flowlabel
// lists them.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/timer.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>

namespace {

// Keeps one hash of label records for all network namespaces, plus a list per socket of the
// records that socket holds. A get request first builds a complete candidate record, then either
// joins a record that already carries the label and discards the candidate, or enters the
// candidate in the hash. Dropping the last hold does not remove a record: it stays hashed, and its
// label stays taken, until the timer finds it expired. Where both locks are held together,
// ip6_sk_fl_lock is taken first and ip6_fl_lock inside it.
constexpr int FL_MIN_LINGER = 6;     // seconds
constexpr int FL_MAX_LINGER = 150;   // seconds without the capability
constexpr int FL_MAX_SIZE = 8192;    // labels in the system
constexpr int FL_MAX_PER_SOCK = 32;
constexpr int FL_MAX_PER_NS = 3072;
// Tied to the 0xff mask in fl_hash: a larger table would leave buckets unused, a smaller one would
// be indexed past its end.
constexpr int FL_HASH_SIZE = 256;

enum { FL_GET = 0, FL_PUT = 1, FL_RENEW = 2 };
// FL_S_NONE is refused for a new label; a renew request uses it to reach a label that the socket
// does not hold.
enum { FL_S_NONE = 0, FL_S_EXCL = 1, FL_S_PROCESS = 2, FL_S_USER = 3, FL_S_ANY = 255 };
enum { FL_F_CREATE = 1, FL_F_EXCL = 2, FL_F_REFLECT = 4, FL_F_REMOTE = 8 };

}  // namespace

struct ipv6_flowlabel {
    ipv6_flowlabel* next;
    u32 label;
    // Holds on the record. Zero does not mean freed: the record stays in the hash, where fl_lookup
    // passes over it but fl_intern can raise the count again.
    atomic_t users;
    in6_addr dst;
    ipv6_tx_options* opt;
    // A duration in jiffies, counted from lastuse, while expires is a point in time in jiffies. An
    // unused record goes at the later of lastuse + linger and expires.
    unsigned long linger;
    rcu_head rcu;
    u8 share;
    // share tells which member is valid: pid_owner for FL_S_PROCESS, uid for FL_S_USER, neither
    // for the other modes. Test share before reading either.
    union {
        pid* pid_owner;
        kuid_t uid;
    } owner;
    unsigned long lastuse;
    unsigned long expires;
    net* fl_net;
};

// The 32-byte request of the flow-label manager.
struct ipv6_flowlabel_req {
    in6_addr flr_dst;
    u32 flr_label;
    u8 flr_action;
    u8 flr_share;
    u16 flr_flags;
    u16 flr_expires;
    u16 flr_linger;
    u32 pad;
};
// User space passes this layout, and any extension header data starts right behind it, so the size
// decides where ipv6_fl_create begins to read options.
static_assert(sizeof(ipv6_flowlabel_req) == 32);

namespace {

struct ipv6_fl_socklist {
    ipv6_fl_socklist* next;
    ipv6_flowlabel* fl;
    rcu_head rcu;
};

ipv6_flowlabel* fl_ht[FL_HASH_SIZE];
DEFINE_SPINLOCK(ip6_fl_lock);    // the hash and the records' timing fields
DEFINE_SPINLOCK(ip6_sk_fl_lock); // the sockets' lists
atomic_t fl_size;
atomic_t fl_excl_count;  // exclusive labels and labels with options
wheel_timer ip6_fl_gc_timer;

unsigned fl_hash(u32 label) { return label & 0xff; }

// Call with ip6_fl_lock held. It takes no hold and also finds records with no users, so fl_intern
// sees labels that are merely waiting to expire as taken.
ipv6_flowlabel* fl_lookup_locked(net* ns, u32 label) {
    for (ipv6_flowlabel* fl = fl_ht[fl_hash(label)]; fl; fl = fl->next)
        if (fl->label == label && fl->fl_net == ns) return fl;
    return nullptr;
}

// Returns the record with a hold that the caller must drop through ipv6_fl_release. A record whose
// count has reached zero counts as not found.
ipv6_flowlabel* fl_lookup(net* ns, u32 label) {
    spin_lock_bh(&ip6_fl_lock);
    ipv6_flowlabel* fl = fl_lookup_locked(ns, label);
    if (fl && !atomic_inc_not_zero(&fl->users)) fl = nullptr;
    spin_unlock_bh(&ip6_fl_lock);
    return fl;
}

bool fl_shared_exclusive(const ipv6_flowlabel* fl) {
    return fl->share == FL_S_EXCL || fl->share == FL_S_PROCESS || fl->share == FL_S_USER;
}

// Runs after the RCU grace period. The put_pid matches the pid_get in ipv6_fl_create, and share is
// tested first because the union may hold a uid instead.
void fl_free_rcu(rcu_head* h) {
    ipv6_flowlabel* fl = container_of(h, ipv6_flowlabel, rcu);
    if (fl->share == FL_S_PROCESS && fl->owner.pid_owner) put_pid(fl->owner.pid_owner);
    if (fl->opt) ipv6_txopts_release(fl->opt);
    kfree(fl);
}

// Accepts null. The record must already be out of the hash, or never have been in it; fl_size and
// the namespace's count are left to the callers that unlink, since a candidate that was never
// entered is in neither.
void fl_free(ipv6_flowlabel* fl) {
    if (!fl) return;
    if (fl_shared_exclusive(fl) || fl->opt) atomic_dec(&fl_excl_count);
    call_rcu(&fl->rcu, fl_free_rcu);
}

// Unused records past their expiry go; the timer returns for the next one.
void ip6_fl_gc(wheel_timer*) {
    // sched is the earliest expiry among the unused records that stay, with 0 standing for none
    // found yet.
    unsigned long now = jiffies, sched = 0;
    spin_lock(&ip6_fl_lock);
    for (int i = 0; i < FL_HASH_SIZE; i++) {
        ipv6_flowlabel** flp = &fl_ht[i];
        while (ipv6_flowlabel* fl = *flp) {
            if (atomic_read(&fl->users) == 0) {
                // lastuse or linger may have moved since the last hold was dropped, so the expiry
                // is worked out again. With lastuse 1000, linger 600 and expires 1200, the record
                // stays until 1600.
                unsigned long ttd = fl->lastuse + fl->linger;
                if (time_after(ttd, fl->expires)) fl->expires = ttd;
                ttd = fl->expires;
                if (time_after_eq(now, ttd)) {
                    *flp = fl->next;
                    atomic_dec(&fl_size);
                    atomic_dec(&fl->fl_net->ipv6.fl_size);
                    fl_free(fl);
                    // The link already points to the next record, so flp must not advance;
                    // advancing would skip one.
                    continue;
                }
                if (!sched || time_before(ttd, sched)) sched = ttd;
            }
            flp = &fl->next;
        }
    }
    // Records remain but all are in use, so there is no expiry to wait for; look again in 150
    // jiffies. With no records left the timer stays off until ipv6_fl_release arms it.
    if (!sched && atomic_read(&fl_size)) sched = now + 150;
    if (sched) mod_timer(&ip6_fl_gc_timer, sched);
    spin_unlock(&ip6_fl_lock);
}

// Unlike the timer, this takes unused records whatever their expiry and leaves those still in use.
// The _bh lock keeps the timer, which takes the same lock in softirq context, from running on this
// CPU meanwhile.
void ip6_fl_purge(net* ns) {
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i < FL_HASH_SIZE; i++) {
        ipv6_flowlabel** flp = &fl_ht[i];
        while (ipv6_flowlabel* fl = *flp) {
            if (fl->fl_net == ns && atomic_read(&fl->users) == 0) {
                *flp = fl->next;
                atomic_dec(&fl_size);
                atomic_dec(&ns->ipv6.fl_size);
                fl_free(fl);
                continue;
            }
            flp = &fl->next;
        }
    }
    spin_unlock_bh(&ip6_fl_lock);
}

// Enters a record; a zero label gets a random unused one. An existing
// record with the asked label is returned instead (nothing entered).
ipv6_flowlabel* fl_intern(net* ns, ipv6_flowlabel* fl, u32 label) {
    fl->label = label & IPV6_FLOWLABEL_MASK;
    // The search and the insertion share one lock hold, so two callers cannot enter the same label
    // in one namespace.
    spin_lock_bh(&ip6_fl_lock);
    if (!label) {
        for (;;) {
            fl->label = get_random_u32() & IPV6_FLOWLABEL_MASK;
            // Zero is skipped because a zero label in a request means "choose one". The loop ends
            // because mem_check keeps the table near 8192 records at most, far below the 20-bit
            // label space.
            if (fl->label && !fl_lookup_locked(ns, fl->label)) break;
        }
    } else {
        ipv6_flowlabel* lfl = fl_lookup_locked(ns, fl->label);
        if (lfl) {
            // A plain increment, unlike in fl_lookup: under the lock the collector cannot remove
            // the record, so one with zero users can be taken up again. The hold goes to the
            // caller.
            atomic_inc(&lfl->users);
            spin_unlock_bh(&ip6_fl_lock);
            return lfl;
        }
    }
    fl->lastuse = jiffies;
    fl->next = fl_ht[fl_hash(fl->label)];
    fl_ht[fl_hash(fl->label)] = fl;
    atomic_inc(&fl_size);
    atomic_inc(&ns->ipv6.fl_size);
    spin_unlock_bh(&ip6_fl_lock);
    return nullptr;
}

}  // namespace

// Drops one hold. The caller must not hold ip6_fl_lock, which is taken here, and must not use the
// record afterwards unless it has another hold.
extern "C" void ipv6_fl_release(ipv6_flowlabel* fl) {
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        // An unused record stays at least linger past this moment. If expires is 4 seconds away
        // and linger is 6 seconds, expires moves to 6 seconds from now; a later expires is kept.
        unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires)) fl->expires = ttd;
        ttd = fl->expires;
        if (fl->opt && fl->share == FL_S_EXCL) {
            ipv6_tx_options* opt = fl->opt;
            fl->opt = nullptr;
            ipv6_txopts_release(opt);
            atomic_dec(&fl_excl_count);
        }
        // The timer is only ever pulled earlier here. If it is due before ttd, that run finds this
        // record and schedules the next one itself.
        if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
            mod_timer(&ip6_fl_gc_timer, ttd);
    }
    spin_unlock_bh(&ip6_fl_lock);
}

extern "C" void ipv6_fl_free_socklist(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np || !np->ipv6_fl_list) return;
    // The whole list is detached under the lock, so the walk below has it to itself and can call
    // ipv6_fl_release, which takes the other lock, without nesting.
    spin_lock_bh(&ip6_sk_fl_lock);
    ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list;
    np->ipv6_fl_list = nullptr;
    spin_unlock_bh(&ip6_sk_fl_lock);
    while (sfl) {
        // Read before kfree_rcu, since the entry may be gone once it has been handed over.
        ipv6_fl_socklist* next = sfl->next;
        ipv6_fl_release(sfl->fl);
        kfree_rcu(sfl, rcu);
        sfl = next;
    }
}

// Searches only the labels this socket holds. A match comes back with an extra hold that the
// caller must drop, so it stays valid even if the socket gives the label up meanwhile.
extern "C" ipv6_flowlabel* ipv6_fl_sock_lookup(struct sock* sk, u32 label) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    label &= IPV6_FLOWLABEL_MASK;
    ipv6_flowlabel* found = nullptr;
    spin_lock_bh(&ip6_sk_fl_lock);
    for (ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list; sfl; sfl = sfl->next) {
        ipv6_flowlabel* fl = sfl->fl;
        if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
            fl->lastuse = jiffies;
            found = fl;
            break;
        }
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
    return found;
}

// Whether a send with this label must find it among the socket's labels.
extern "C" bool ipv6_fl_checked(const struct sock* sk) {
    // The count covers the whole system and the flag only this namespace, so exclusive labels
    // elsewhere do not force the check on sockets here.
    return atomic_read(&fl_excl_count) && READ_ONCE(sock_net(sk)->ipv6.flowlabel_has_excl);
}

// The part before the fragment header (opt_nflen) comes from the label, the part after it
// (opt_flen) from fopt. The result may be the label's own options, fopt itself or opt_space.
// opt_space only borrows the header pointers, so fl and fopt must outlive its use.
extern "C" ipv6_tx_options* ipv6_fl_merge_options(ipv6_tx_options* opt_space, ipv6_flowlabel* fl,
                                                  ipv6_tx_options* fopt) {
    ipv6_tx_options* fl_opt = fl ? fl->opt : nullptr;
    // With nothing after the fragment header to add, the label's options serve as they are, or
    // null if it has none; other headers in fopt are dropped.
    if (!fopt || fopt->opt_flen == 0) return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        // No label options to put in and no headers in fopt to leave out, so fopt can be used
        // without a copy.
        if (fopt->opt_nflen == 0) return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    opt_space->tot_len = fopt->tot_len;
    return opt_space;
}

// Takes seconds and returns jiffies, or 0 for a refusal. Zero cannot be a valid result, as short
// times are raised to the minimum: 0 and 5 both give 6 * HZ. 200 needs the capability.
extern "C" unsigned long ipv6_fl_check_linger(unsigned long ttl) {
    if (ttl < FL_MIN_LINGER) return FL_MIN_LINGER * HZ;
    if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN)) return 0;
    return ttl * HZ;
}

// Both times are checked before anything is written, so -EPERM leaves the record as it was. Times
// only grow: with linger 10 and expires 5 seconds, the record ends up expiring no sooner than 10
// seconds from now.
extern "C" int ipv6_fl_renew(ipv6_flowlabel* fl, unsigned long linger, unsigned long expires) {
    linger = ipv6_fl_check_linger(linger);
    if (!linger) return -EPERM;
    expires = ipv6_fl_check_linger(expires);
    if (!expires) return -EPERM;
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (time_before(fl->linger, linger)) fl->linger = linger;
    if (time_before(expires, fl->linger)) expires = fl->linger;
    if (time_before(fl->expires, fl->lastuse + expires)) fl->expires = fl->lastuse + expires;
    spin_unlock_bh(&ip6_fl_lock);
    return 0;
}

// Builds a record with one hold for the caller but does not enter it in the hash. On failure it
// returns null and sets *err_p; on success *err_p is left untouched.
extern "C" ipv6_flowlabel* ipv6_fl_create(net* ns, struct sock* sk, ipv6_flowlabel_req* freq, user_ptr<const void> optval,
                                          int optlen, int* err_p) {
    // Bytes of control data behind the request. ipv6_flowlabel_opt has already refused an optlen
    // below the request's size, so this is not negative on that path.
    int olen = optlen - (int)sizeof(*freq);
    int err = -EINVAL;
    if (olen > 64 * 1024) {
        *err_p = err;
        return nullptr;
    }
    err = -ENOMEM;
    ipv6_flowlabel* fl = (ipv6_flowlabel*)kzalloc(sizeof(*fl), GFP_KERNEL);
    if (!fl) {
        *err_p = err;
        return nullptr;
    }
    if (olen > 0) {
        u8* ctl = (u8*)kmalloc((size_t)olen, GFP_KERNEL);
        err = -ENOMEM;
        if (!ctl) goto done;
        err = -EFAULT;
        if (copy_from_user(ctl, user_ptr_cast<const u8>(optval) + sizeof(*freq), (unsigned long)olen)) {
            kfree(ctl);
            goto done;
        }
        msghdr msg{};
        msg.msg_control = ctl;
        msg.msg_controllen = (size_t)olen;
        ipv6_flow_key flowi6{};
        ipv6_send_cookie ipc6{};
        ipc6.hlimit = -1;
        ipc6.tclass = -1;
        ipc6.dontfrag = -1;
        err = ipv6_datagram_send_ctl(ns, sk, &msg, &flowi6, &ipc6);
        kfree(ctl);
        // Stored before err is tested, so that options already built when parsing fails are
        // released at done.
        fl->opt = ipc6.opt;
        if (err) goto done;
        err = -EINVAL;
        // A label may only carry headers from before the fragment header; ipv6_fl_merge_options
        // always takes the rest from the send itself.
        if (fl->opt && fl->opt->opt_flen) goto done;
        if (fl->opt && !fl->opt->opt_nflen) {
            ipv6_txopts_release(fl->opt);  // no header at all
            fl->opt = nullptr;
        }
    }
    fl->fl_net = ns;
    // The record is zeroed and starts to expire now, so the renewal below can raise both linger
    // and expires to the requested times.
    fl->expires = jiffies;
    err = ipv6_fl_renew(fl, freq->flr_linger, freq->flr_expires);
    if (err) goto done;
    fl->share = freq->flr_share;
    {
        // The inner scope is required: C++ does not allow the earlier jumps to done to pass an
        // initialised variable that is still in scope there.
        u32 addr_type = ipv6_addr_type(&freq->flr_dst);
        if ((addr_type & IPV6_ADDR_MAPPED) || addr_type == IPV6_ADDR_ANY) {
            err = -EINVAL;
            goto done;
        }
    }
    fl->dst = freq->flr_dst;
    atomic_set(&fl->users, 1);
    switch (fl->share) {
    case FL_S_EXCL:
    case FL_S_ANY: break;
    // The reference keeps the pid object alive with the record, so fl_join can compare pointers
    // without a reused object matching by accident.
    case FL_S_PROCESS: fl->owner.pid_owner = pid_get(task_pid_ptr(current, PIDTYPE_TGID)); break;
    case FL_S_USER: fl->owner.uid = current_cred()->euid; break;
    default: err = -EINVAL; goto done;
    }
    // No failure can follow, so done never has to take back the count or the pid reference.
    if (fl_shared_exclusive(fl) || fl->opt) {
        WRITE_ONCE(ns->ipv6.flowlabel_has_excl, 1);
        atomic_inc(&fl_excl_count);
    }
    return fl;
done:
    if (fl->opt) ipv6_txopts_release(fl->opt);
    // Freed directly rather than through fl_free: nobody else has seen the record, and it was not
    // yet added to fl_excl_count.
    kfree(fl);
    *err_p = err;
    return nullptr;
}

namespace {

// The memory check of a new label.
int mem_check(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    int room = FL_MAX_SIZE - atomic_read(&fl_size);
    // True while fewer than 32 labels exist in the system; the list is then not even counted.
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK) return 0;
    int count = 0;
    spin_lock_bh(&ip6_sk_fl_lock);
    for (ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list; sfl; sfl = sfl->next) count++;
    spin_unlock_bh(&ip6_sk_fl_lock);
    net* ns = sock_net(sk);
    // A full table refuses everyone. Without the capability, a socket is refused at 32 entries, or
    // with any entry once more than 4096 labels exist; past 6144 labels, or at 3072 in the
    // namespace, even a first label is refused.
    if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) ||
                       room < FL_MAX_SIZE / 4 || atomic_read(&ns->ipv6.fl_size) >= FL_MAX_PER_NS) &&
                      !capable(CAP_NET_ADMIN)))
        return -ENOBUFS;
    return 0;
}

void fl_link(ipv6_sock_info* np, ipv6_fl_socklist* sfl, ipv6_flowlabel* fl) {
    spin_lock_bh(&ip6_sk_fl_lock);
    sfl->fl = fl;
    sfl->next = (ipv6_fl_socklist*)np->ipv6_fl_list;
    np->ipv6_fl_list = sfl;
    spin_unlock_bh(&ip6_sk_fl_lock);
}

// Joins an existing label under the sharing rules.
int fl_join(ipv6_flowlabel* fl1, ipv6_flowlabel_req* freq) {
    if (freq->flr_flags & FL_F_EXCL) return -EEXIST;
    if (fl1->share == FL_S_EXCL || fl1->share != freq->flr_share) return -EPERM;
    if (fl1->share == FL_S_PROCESS && fl1->owner.pid_owner != task_pid_ptr(current, PIDTYPE_TGID)) return -EPERM;
    if (fl1->share == FL_S_USER && fl1->owner.uid != current_cred()->euid) return -EPERM;
    return 0;
}

// Links the socket to an existing label it may join (the caller's hold on
// it passes to the socket's list).
int fl_join_link(ipv6_sock_info* np, const ipv6_flowlabel* fl, ipv6_flowlabel* fl1, ipv6_fl_socklist** sfl1,
                 ipv6_flowlabel_req* freq) {
    int err = fl_join(fl1, freq);
    // The missing list entry is reported only after the sharing rules have passed, so a refused
    // join gives its own error rather than -ENOMEM.
    if (!err && !*sfl1) err = -ENOMEM;
    if (err) {
        ipv6_fl_release(fl1);
        return err;
    }
    if (fl->linger > fl1->linger) fl1->linger = fl->linger;
    // The signed difference stays right when jiffies wraps: 5 against a time 10 ticks before the
    // wrap gives 15, so 5 counts as later.
    if ((long)(fl->expires - fl1->expires) > 0) fl1->expires = fl->expires;
    // The list now owns both the entry and the hold on fl1. The caller's pointer is cleared next
    // so that its cleanup does not free a linked entry.
    fl_link(np, *sfl1, fl1);
    *sfl1 = nullptr;
    return 0;
}

int fl_get(struct sock* sk, ipv6_flowlabel_req* freq, user_ptr<void> optval, int optlen) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    // Reflection creates no label record; it only sets the socket's state, which FL_PUT with the
    // same flag clears again.
    if (freq->flr_flags & FL_F_REFLECT) {
        if (ns->ipv6.sysctl.flowlabel_consistency) {
            printk_ratelimited(KERN_INFO "Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP) return -ENOPROTOOPT;
        np->repflow = 1;
        inet_set_bit(INET_FLAGS_REPFLOW, sk);
        return 0;
    }
    if (freq->flr_label & ~IPV6_FLOWLABEL_MASK) return -EINVAL;
    // Only the lower half of the label space may be asked for when this setting is on: 0x7ffff
    // passes, 0x80000 is refused.
    if (ns->ipv6.sysctl.flowlabel_state_ranges && (freq->flr_label & 0x80000)) return -ERANGE;
    int err;
    ipv6_flowlabel* fl = ipv6_fl_create(ns, sk, freq, user_ptr_cast<const void>(optval), optlen, &err);
    if (!fl) return err;
    // A failed allocation is not reported yet, so that -EEXIST, -EPERM and -ENOENT come first.
    ipv6_fl_socklist* sfl1 = (ipv6_fl_socklist*)kmalloc(sizeof(*sfl1), GFP_KERNEL);
    ipv6_flowlabel* fl1 = nullptr;
    if (freq->flr_label) {
        err = -EEXIST;
        bool held_exclusive = false;  // the socket holds it and asks for it exclusively
        spin_lock_bh(&ip6_sk_fl_lock);
        for (ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list; sfl; sfl = sfl->next) {
            if (sfl->fl->label != freq->flr_label) continue;
            if (freq->flr_flags & FL_F_EXCL) {
                held_exclusive = true;
            } else {
                // Getting a held label again adds a second list entry with its own hold, and each
                // FL_PUT removes one entry.
                fl1 = sfl->fl;
                if (!atomic_inc_not_zero(&fl1->users)) fl1 = nullptr;
            }
            break;
        }
        spin_unlock_bh(&ip6_sk_fl_lock);
        if (held_exclusive) goto done;
        if (!fl1) fl1 = fl_lookup(ns, freq->flr_label);
        if (fl1) {
            err = fl_join_link(np, fl, fl1, &sfl1, freq);
            goto done;
        }
        // A label whose record has no users also ends up here, as fl_lookup passes over it.
        // Without FL_F_CREATE the request fails; with it, fl_intern finds that record.
        err = -ENOENT;
        if (!(freq->flr_flags & FL_F_CREATE)) goto done;
    }
    err = -ENOMEM;
    if (!sfl1) goto done;
    err = mem_check(sk);
    if (err) goto done;
    fl1 = fl_intern(ns, fl, freq->flr_label);
    // The label was entered by someone else since the lookup, or its unused record was still in
    // the hash. Either way the sharing rules decide.
    if (fl1) {
        err = fl_join_link(np, fl, fl1, &sfl1, freq);
        goto done;
    }
    if (!freq->flr_label) {
        u32 label = fl->label;
        if (copy_to_user(user_ptr_cast<u8>(optval) + offsetof(ipv6_flowlabel_req, flr_label), &label, sizeof(label))) {
            // The label stands; only its report was lost.
        }
    }
    fl_link(np, sfl1, fl);
    return 0;
done:
    // Also reached after a successful join, with err 0: the joined record takes the candidate's
    // place. The candidate is not in the hash on any path to here, and sfl1 is null once it has
    // been linked.
    fl_free(fl);
    kfree(sfl1);
    return err;
}

}  // namespace

extern "C" int ipv6_flowlabel_opt(struct sock* sk, user_ptr<void> optval, int optlen) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    ipv6_flowlabel_req freq;
    if (optlen < (int)sizeof(freq)) return -EINVAL;
    if (copy_from_user(&freq, optval, sizeof(freq))) return -EFAULT;
    switch (freq.flr_action) {
    case FL_PUT:
        if (freq.flr_flags & FL_F_REFLECT) {
            if (sk->sk_protocol != IPPROTO_TCP) return -ENOPROTOOPT;
            if (!np->repflow) return -ESRCH;
            np->flow_label = 0;
            np->repflow = 0;
            inet_clear_bit(INET_FLAGS_REPFLOW, sk);
            return 0;
        }
        spin_lock_bh(&ip6_sk_fl_lock);
        // sflp points at the link itself, so the first entry is removed in the same way as a later
        // one.
        for (ipv6_fl_socklist** sflp = (ipv6_fl_socklist**)&np->ipv6_fl_list; *sflp; sflp = &(*sflp)->next) {
            ipv6_fl_socklist* sfl = *sflp;
            if (sfl->fl->label == freq.flr_label) {
                // Only the label bits are cleared; the other bits in flow_label keep their value.
                if (freq.flr_label == (np->flow_label & IPV6_FLOWLABEL_MASK)) np->flow_label &= ~IPV6_FLOWLABEL_MASK;
                *sflp = sfl->next;
                // The entry is off the list, so no other walk can find it, and the lock can go
                // before ipv6_fl_release takes ip6_fl_lock.
                spin_unlock_bh(&ip6_sk_fl_lock);
                ipv6_fl_release(sfl->fl);
                kfree_rcu(sfl, rcu);
                return 0;
            }
        }
        spin_unlock_bh(&ip6_sk_fl_lock);
        return -ESRCH;
    case FL_RENEW: {
        // A temporary hold keeps the record alive after the list lock is dropped. The release
        // below gives it back and also restarts the linger time.
        ipv6_flowlabel* held = nullptr;
        spin_lock_bh(&ip6_sk_fl_lock);
        for (ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list; sfl; sfl = sfl->next)
            if (sfl->fl->label == freq.flr_label && atomic_inc_not_zero(&sfl->fl->users)) {
                held = sfl->fl;
                break;
            }
        spin_unlock_bh(&ip6_sk_fl_lock);
        if (!held && freq.flr_share == FL_S_NONE && ns_capable(ns->owner_ns, CAP_NET_ADMIN))
            held = fl_lookup(ns, freq.flr_label);
        if (!held) return -ESRCH;
        int err = ipv6_fl_renew(held, freq.flr_linger, freq.flr_expires);
        ipv6_fl_release(held);
        return err;
    }
    case FL_GET: return fl_get(sk, &freq, optval, optlen);
    default: return -EINVAL;
    }
}

extern "C" int ipv6_flowlabel_opt_get(struct sock* sk, ipv6_flowlabel_req* freq, int flags) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (flags & FL_F_REMOTE) {
        freq->flr_label = np->rcv_flowinfo & IPV6_FLOWLABEL_MASK;
        return 0;
    }
    if (np->repflow) {
        freq->flr_label = np->flow_label;
        return 0;
    }
    int err = -ENOENT;
    spin_lock_bh(&ip6_sk_fl_lock);
    for (ipv6_fl_socklist* sfl = (ipv6_fl_socklist*)np->ipv6_fl_list; sfl; sfl = sfl->next) {
        if (sfl->fl->label == (np->flow_label & IPV6_FLOWLABEL_MASK)) {
            // Nested inside the list lock so that the times and share are read together. Code that
            // takes both locks must keep this order.
            spin_lock_bh(&ip6_fl_lock);
            freq->flr_label = sfl->fl->label;
            freq->flr_dst = sfl->fl->dst;
            freq->flr_share = sfl->fl->share;
            freq->flr_expires = (u16)((sfl->fl->expires - jiffies) / HZ);
            freq->flr_linger = (u16)(sfl->fl->linger / HZ);
            spin_unlock_bh(&ip6_fl_lock);
            err = 0;
            break;
        }
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
    return err;
}

// ---- /proc/net/ip6_flowlabel ----

namespace {

int ip6fl_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
    pid_namespace* pidns = task_active_pid_ns(current);
    user_namespace* uns = m->sf_file->cred->user_ns;
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i < FL_HASH_SIZE; i++) {
        for (ipv6_flowlabel* fl = fl_ht[i]; fl; fl = fl->next) {
            if (fl->fl_net != ns) continue;
            // The owner is shown as the reading process sees it: a pid in its pid namespace, or a
            // uid mapped into the user namespace of whoever opened the file.
            int owner = fl->share == FL_S_PROCESS ? pid_nr_ns(fl->owner.pid_owner, pidns)
                        : fl->share == FL_S_USER  ? (int)from_kuid_munged(uns, fl->owner.uid)
                                                  : 0;
            // The time left is made signed before the division, so a record still in use past its
            // expiry shows a negative number. Opt is -1 without options.
            seq_printf(m, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned)fl->label, fl->share, owner,
                       atomic_read(&fl->users), (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / HZ,
                       &fl->dst, fl->opt ? fl->opt->opt_nflen : -1);
        }
    }
    spin_unlock_bh(&ip6_fl_lock);
    return 0;
}
// The file has a single element, at position 0, and one show call prints the heading and all the
// labels.
void* ip6fl_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* ip6fl_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void ip6fl_seq_stop(seq_file*, void*) {}
const seq_ops ip6fl_seq_ops = {ip6fl_seq_start, ip6fl_seq_stop, ip6fl_seq_next, ip6fl_seq_show};

int ip6_flowlabel_net_init(net* ns) {
    if (!proc_create_net_data("ip6_flowlabel", 0444, ns->proc_net, &ip6fl_seq_ops, sizeof(net*), nullptr))
        return -ENOMEM;
    return 0;
}

void ip6_flowlabel_net_exit(net* ns) {
    ip6_fl_purge(ns);
    remove_proc_entry("ip6_flowlabel", ns->proc_net);
}

pernet_operations ip6_flowlabel_net_ops = {{}, ip6_flowlabel_net_init, ip6_flowlabel_net_exit, nullptr};

}  // namespace

extern "C" int ipv6_flowlabel_init() {
    // This only prepares the timer; it is first armed when a label loses its last user.
    timer_setup(&ip6_fl_gc_timer, ip6_fl_gc, 0);
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

extern "C" void ipv6_flowlabel_cleanup() {
    // Waits for a running collection, which could otherwise arm the timer again. The purge in the
    // namespace exit that follows does not arm it.
    timer_delete_sync(&ip6_fl_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
