// epoll: an instance watches a set of (file, descriptor) pairs and keeps a
// ready list that the watched files' own wake-ups feed, so a waiter scans
// only what is ready.  Files are polled with a queue procedure once, when
// they are added.  Instances may watch instances; loops, deep nesting and
// wake-up storms are refused when a watch is added.
#include <asm/barrier.h>
#include <asm/ptrace.h>
#include <orvex/anon_inodes.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/user_record.h>
#include <orvex/wait.h>

// A control call adds an item to the instance's tree and polls the target once, which hangs hooks
// on the target's wait queues. When such a queue wakes, epoll_item_wake puts the item on the ready
// list and wakes a sleeper in epoll_wait_core, which polls the ready items again and copies out
// those that still have events. The instance mutex covers the tree and each scan, while ready_lock
// covers the lists that wake-ups touch. Locks nest in the order epoll_nest_mutex, instance mutex,
// then ready_lock or epoll_links_lock. Items and instances are freed through RCU because the
// upward nesting walks take no instance lock.
int poll_select_set_deadline(ktime_t* out, s64 sec, s64 nsec);
u64 select_estimate_slack(const ktime_t* deadline);

#define EP_EXCLUSIVE 0x10000000u
#define EP_WAKEUP 0x20000000u
#define EP_ONESHOT 0x40000000u
#define EP_EDGE 0x80000000u
// The four flags above share the events word with the poll bits. An item whose word holds nothing
// outside this mask is disarmed and takes no wake-ups.
#define EP_PRIVATE_BITS 0xF0000000u
// What an exclusive watch may ask for: in, out, error, hang-up and the
// wake-up, edge and exclusive flags.
#define EP_EXCLUSIVE_OK 0xB000001Du
// Wake-up key bits: the wait queue is being freed; a ring wake passed on.
#define EP_KEY_QUEUE_FREED 0x4000u
#define EP_KEY_RING_WAKE 0x8000000u

#define EPCTL_ADD 1
#define EPCTL_DEL 2
#define EPCTL_MOD 3

#define EP_MAX_NESTS 4
// At 16 bytes a record this is 134217727 * 16 = 2147483632 bytes, which still fits a signed 32-bit
// int.
#define EP_MAX_EVENTS 0x7FFFFFF
// One past the limit, so a loop and an over-deep chain both fail the same comparison with
// EP_MAX_NESTS.
#define EP_DEPTH_TOO_DEEP (EP_MAX_NESTS + 1)

#define EPIOCSPARAMS 0x80088A01u
#define EPIOCGPARAMS 0x40088A02u

struct epoll_item;

// Marks "no transfer scan running" on the overflow chain, "not chained" on
// an item's link and the end of a check list.
#define EP_UNACTIVE ((epoll_item*)-1l)

struct epoll_instance {
    mutex lock;
    // Callers of the wait calls sleep here, while poll_wait below holds whoever polls or watches
    // the instance's own file.
    waitqueue_head wq;
    waitqueue_head poll_wait;
    list_head ready;
    // Odd while a scan start or finish is moving the lists, even otherwise; lock-free readers use
    // it to notice a change.
    unsigned scan_seq;
    rb_tree_root_cached items;
    // Has three states: EP_UNACTIVE with no scan running, null with a scan running and nothing
    // chained, else the first item that woke during the scan.
    epoll_item* overflow;
    user_record* user;
    file* file;
    // loop_depth is a remembered result that counts only while loop_gen equals
    // epoll_loop_generation.
    u64 loop_gen;
    int loop_depth;
    // Items of other instances that watch this one, linked through their file_link.
    hlist_head refs;
    // One reference for the instance's file and one for each item in the tree, so the instance
    // outlives its file while an item still awaits removal.
    refcount_t refcount;
    u32 busy_poll_id;
    u32 busy_poll_usecs;
    u16 busy_poll_budget;
    u8 prefer_busy_poll;
    spinlock_t ready_lock;
    rcu_head rcu;
};

struct epoll_pollhook;

struct epoll_item {
    // The two can share space because the RCU head is used only after the node has left the tree.
    union {
        rb_tree_node node;
        rcu_head rcu;
    };
    // Links the item into the ready list or a scan's private list; empty means it is on neither.
    list_head ready_link;
    epoll_item* overflow_link;
    // No reference is held on the file. Its final release takes the item away through
    // epoll_release_watched_file, so the pointer stays good while the item is in the tree.
    file* target;
    // Part of the key: one file added through two descriptors makes two items.
    int fd;
    epoll_instance* ep;
    hlist_node file_link;
    // One hook for each wait queue the file's poll named, as a file may use several.
    epoll_pollhook* hooks;
    u32 events;
    u64 data;
};

struct epoll_pollhook {
    epoll_pollhook* next;
    epoll_item* item;
    waitqueue_entry wait;
    // Turns null when the queue is freed first; the hook must not touch the queue after that.
    waitqueue_head* whead;
};

// A watched non-epoll file's list of watching items.
struct epoll_file_head {
    // A plain file's epoll_links points at this member, so container_of gets back to the head. An
    // epoll file's epoll_links points at its instance's refs instead, where that step would be
    // wrong.
    hlist_head items;
    epoll_file_head* next;  // on a check list; null when not listed
    // Set, with a reference held, only while the head is on a check list.
    file* file;
};

// The state of one control call that needs the full checks.
struct epoll_check_ctx {
    epoll_instance* inserting_into;
    epoll_file_head* files;  // EP_UNACTIVE-terminated
    int path_count[EP_MAX_NESTS + 1];
};

static kmem_cache* epoll_item_cache;
static kmem_cache* epoll_hook_cache;
static kmem_cache* epoll_head_cache;
namespace {
extern const file_ops epoll_fops;
}

// Raised at the start of a full check and again at its end, under epoll_nest_mutex, so depths
// remembered by one check do not carry over to the next.
static u64 epoll_loop_generation;
static DEFINE_MUTEX(epoll_nest_mutex);
// Indexed by the number of instances above the direct watcher. Entry 0 is not enforced, since
// epoll_path_count returns early for depth 0.
static const int epoll_path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};

// Guards every watched file's epoll_links and item list (files carry no lock
// of their own for it).
static spinlock_t epoll_links_lock = __SPIN_LOCK_UNLOCKED(epoll_links_lock);

static unsigned long epoll_max_user_watches;
static unsigned long epoll_watches_max_allowed = 0x7fffffff;

// A const object has internal linkage in C++ unless it was declared extern first.
extern const ctl_table epoll_sysctls[1];
const ctl_table epoll_sysctls[1] = {
    {"max_user_watches", &epoll_max_user_watches, sizeof(unsigned long), 0644, proc_doulongvec_minmax, SYSCTL_ZERO,
     &epoll_watches_max_allowed},
};

static inline bool is_file_epoll(const file* f) { return f->ops == &epoll_fops; }

// With 4096-byte pages, 1 GiB is 262144 pages: 262144 / 25 = 10485, times 4096 is 42946560, and
// over 104 gives 412947 watches per user.
void eventpoll_init() {
    // 4% of low memory, at 104 bytes a watch.
    epoll_max_user_watches = (totalram_pages() / 25) * 4096 / 104;
    // SLAB_PANIC stops the boot when a cache can't be made, so users of the three caches need no
    // null test.
    epoll_item_cache = kmem_cache_create("eventpoll_epi", sizeof(epoll_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    epoll_hook_cache = kmem_cache_create("eventpoll_pwq", sizeof(epoll_pollhook), 0, SLAB_PANIC, nullptr);
    epoll_head_cache = kmem_cache_create("ep_head", sizeof(epoll_file_head), 0, SLAB_PANIC, nullptr);
}

// ---- the ready list and transfer scans ----

static inline bool item_is_ready(const epoll_item* epi) { return !list_empty(&epi->ready_link); }

// Callers hold ready_lock, the lock under which sleepers join and leave wq.
static void epoll_wake_waiters(epoll_instance* ep, bool sync) {
    if (sync)
        __wake_up_sync(&ep->wq, TASK_NORMAL);
    else
        wake_up(&ep->wq);
}

// Takes the whole ready list private so that files can be polled without the spinlock. Setting
// overflow to null sends wake-ups to the chain from here on, so they leave txlist alone. The
// caller holds the instance mutex, which keeps scans one at a time; scan_seq goes, say, from 4
// through 5 to 6.
static void epoll_scan_start(epoll_instance* ep, list_head* txlist) {
    spinlock_irqsave_guard g(&ep->ready_lock);
    WRITE_ONCE(ep->scan_seq, ep->scan_seq + 1);
    smp_wmb();
    list_splice_init(&ep->ready, txlist);
    WRITE_ONCE(ep->overflow, nullptr);
    smp_wmb();
    WRITE_ONCE(ep->scan_seq, ep->scan_seq + 1);
}

// Ends what epoll_scan_start began: items that woke meanwhile join the ready list, and whatever
// the scan left on txlist goes in front of them.
static void epoll_scan_finish(epoll_instance* ep, list_head* txlist) {
    spinlock_irqsave_guard g(&ep->ready_lock);
    WRITE_ONCE(ep->scan_seq, ep->scan_seq + 1);
    smp_wmb();
    for (epoll_item *epi = ep->overflow, *next; epi; epi = next) {
        // Read before the link is reset, as the reset marks the item as not chained and loses the
        // way on.
        next = epi->overflow_link;
        epi->overflow_link = EP_UNACTIVE;
        // An item may be chained and still sit on txlist or have been queued again by the scan;
        // linking it a second time would corrupt the list.
        if (!item_is_ready(epi)) list_add_tail(&epi->ready_link, &ep->ready);
    }
    WRITE_ONCE(ep->overflow, EP_UNACTIVE);
    list_splice_init(txlist, &ep->ready);
    smp_wmb();
    WRITE_ONCE(ep->scan_seq, ep->scan_seq + 1);
    // Leftover and requeued items have no new wake-up of their own coming, so another sleeper is
    // told about them here.
    if (!list_empty(&ep->ready) && waitqueue_active(&ep->wq)) epoll_wake_waiters(ep, false);
}

// Lock-free: true when the ready list has items, a scan is running, or the
// list changed while it was read.
static bool epoll_events_available(epoll_instance* ep) {
    // A wrong true costs the caller one scan that finds nothing, but a wrong false could leave it
    // asleep with events queued. Doubtful cases therefore count as true.
    unsigned seq;
    do {
        seq = READ_ONCE(ep->scan_seq);
    } while (seq & 1);
    smp_rmb();
    bool avail = !list_empty(&ep->ready) || READ_ONCE(ep->overflow) != EP_UNACTIVE;
    smp_rmb();
    return avail || READ_ONCE(ep->scan_seq) != seq;
}

// ---- polling the watched files ----

static u32 epoll_instance_poll_depth(epoll_instance* ep, poll_table* pt, int depth);

static bool file_is_released(file* f) { return atomic_read(&f->ref.refcnt) < 0; }

// Polls the item's file with `pt` (its queue procedure may be none);
// returns the bits the item watches.
static u32 epoll_item_poll(epoll_item* epi, poll_table* pt, int depth) {
    file* f = epi->target;
    // Tells the file's poll which bits are of interest.
    pt->key = epi->events;
    u32 mask;
    if (is_file_epoll(f)) {
        // Hooks the outer item to the inner instance's poll_wait; the call below only works out
        // readiness and ignores the table.
        poll_wait(f, &((epoll_instance*)f->private_data)->poll_wait, pt);
        mask = epoll_instance_poll_depth((epoll_instance*)f->private_data, pt, depth);
    } else {
        mask = f->ops->poll(f, pt);
    }
    // For a one-shot item that has fired, events holds no poll bits and the result is 0.
    return mask & epi->events;
}

// An instance is readable when at least one of its ready items still has an event. Items that
// prove stale are dropped on the way. The first live one stops the scan and stays on txlist, so
// epoll_scan_finish puts it back with those not yet looked at.
static u32 epoll_instance_poll_depth(epoll_instance* ep, poll_table*, int depth) {
    list_head txlist;
    INIT_LIST_HEAD(&txlist);
    u32 res = 0;
    // Without a queue procedure the polls below only read state and hang up no new hooks.
    poll_table none = {nullptr, ~0u};
    mutex_lock(&ep->lock);
    epoll_scan_start(ep, &txlist);
    epoll_item *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, &txlist, ready_link) {
        if (epoll_item_poll(epi, &none, depth + 1)) {
            res = POLLIN | POLLRDNORM;
            break;
        }
        list_del_init(&epi->ready_link);
    }
    epoll_scan_finish(ep, &txlist);
    mutex_unlock(&ep->lock);
    return res;
}

static u32 epoll_file_poll(file* f, poll_table* pt) {
    epoll_instance* ep = (epoll_instance*)f->private_data;
    // Joins the queue before the scan, so an item that becomes ready during or after the scan
    // still wakes the poller.
    poll_wait(f, &ep->poll_wait, pt);
    return epoll_instance_poll_depth(ep, pt, 0);
}

// ---- wake-ups from the watched files ----

// NAPI ids below 2 name no context.
static bool busy_poll_id_valid(u32 id) { return id >= 2; }

// A socket file's data arrives through one NAPI context: the instance
// busy-polls the context of the socket it last heard from.
static void epoll_note_busy_poll_id(epoll_instance* ep, file* f) {
    socket* sock = sock_file_socket(f);
    if (!sock || !sock->sk) return;
    u32 id = READ_ONCE(sock->sk->sk_napi_id);
    // Written only when it differs, which spares the shared cache line on repeated wake-ups from
    // one socket.
    if (busy_poll_id_valid(id) && READ_ONCE(ep->busy_poll_id) != id) WRITE_ONCE(ep->busy_poll_id, id);
}

// Runs as the callback of the watched file's wait queue, so it must not sleep and takes only
// ready_lock. The return value matters for exclusive watches: 0 tells the queue that this wake-up
// was not used, so it goes on to the next exclusive waiter.
static int epoll_item_wake(waitqueue_entry* wait, unsigned mode, int sync, void* keyp) {
    epoll_pollhook* hook = container_of(wait, epoll_pollhook, wait);
    epoll_item* epi = hook->item;
    epoll_instance* ep = epi->ep;
    u32 key = (u32)(unsigned long)keyp;
    bool exclusive = epi->events & EP_EXCLUSIVE;
    bool counted = true, wake_pollers = false;
    {
        spinlock_irqsave_guard g(&ep->ready_lock);
        // A queue being freed belongs to a socket on its way out.
        if (!(key & EP_KEY_QUEUE_FREED)) epoll_note_busy_poll_id(ep, epi->target);
        // A key of 0 names no event and is let through; the later poll decides. With an item
        // watching POLLIN, a key of just POLLOUT is dropped here, and an exclusive item returns 0.
        if (!(epi->events & ~EP_PRIVATE_BITS) || (key && !(key & epi->events))) {
            counted = false;
            goto out;
        }
        // A scan owns the ready links now, so the item is chained through its separate
        // overflow_link. The inner test keeps an item that wakes twice from being chained twice.
        if (READ_ONCE(ep->overflow) != EP_UNACTIVE) {
            if (epi->overflow_link == EP_UNACTIVE) {
                epi->overflow_link = ep->overflow;
                WRITE_ONCE(ep->overflow, epi);
            }
        } else if (!item_is_ready(epi)) {
            list_add_tail(&epi->ready_link, &ep->ready);
        }
        if (waitqueue_active(&ep->wq)) {
            if (exclusive && !(key & EP_KEY_QUEUE_FREED)) {
                // The wake-up counts as used when it names one direction and the item watches it,
                // or names neither. A key with both bits returns 0, so other exclusive waiters get
                // their chance too.
                switch (key & (POLLIN | POLLOUT)) {
                case POLLIN: counted = epi->events & POLLIN; break;
                case POLLOUT: counted = epi->events & POLLOUT; break;
                case 0: counted = true; break;
                default: counted = false; break;
                }
            }
            epoll_wake_waiters(ep, sync);
        }
        // Noted under the lock but acted on after it: waking poll_wait can run this same function
        // for an outer instance, which takes that instance's own ready_lock.
        wake_pollers = waitqueue_active(&ep->poll_wait);
    }
out:
    if (wake_pollers) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void*)(unsigned long)(POLLIN | (key & EP_KEY_RING_WAKE)));
    if (key & EP_KEY_QUEUE_FREED) {
        // Must come before the store below. Once whead reads null, epoll_item_unhook may free the
        // hook at any moment, so nothing here may touch it afterwards.
        list_del_init(&wait->entry);
        smp_store_release(&hook->whead, (waitqueue_head*)nullptr);
    }
    return exclusive ? counted : 1;
}

// Wraps the poll table so that the queue procedure can find its item with container_of and report
// a failure, as it has no return value.
struct epoll_queue_table {
    poll_table pt;
    epoll_item* item;
    bool failed;
};

static void epoll_queue_proc(file*, waitqueue_head* whead, poll_table* pt) {
    epoll_queue_table* q = container_of(pt, epoll_queue_table, pt);
    epoll_item* epi = q->item;
    // After one failed allocation the insert will be undone anyway, so no more hooks are made.
    if (q->failed) return;
    epoll_pollhook* hook = (epoll_pollhook*)kmem_cache_zalloc(epoll_hook_cache, GFP_KERNEL);
    if (!hook) {
        q->failed = true;
        return;
    }
    // Filled in before the hook joins the queue, because a wake-up can come as soon as it is
    // there.
    hook->item = epi;
    hook->whead = whead;
    // The entry stands for a callback and not for a sleeping task.
    hook->wait.task = nullptr;
    hook->wait.func = epoll_item_wake;
    INIT_LIST_HEAD(&hook->wait.entry);
    if (epi->events & EP_EXCLUSIVE)
        add_wait_queue_exclusive(whead, &hook->wait);
    else
        add_wait_queue(whead, &hook->wait);
    hook->next = epi->hooks;
    epi->hooks = hook;
}

// Once this returns, no wake-up can put the item on a list again, so it comes before any freeing.
// A second call finds no hooks and does nothing.
static void epoll_item_unhook(epoll_item* epi) {
    while (epoll_pollhook* hook = epi->hooks) {
        epi->hooks = hook->next;
        // Pairs with the release store in epoll_item_wake: seeing null means the callback has
        // finished with the hook and the queue must be left alone.
        waitqueue_head* whead = smp_load_acquire(&hook->whead);
        if (whead) remove_wait_queue(whead, &hook->wait);
        kmem_cache_free(epoll_hook_cache, hook);
    }
}

// ---- the instance's tree of items ----

static bool item_key_less(const file* f1, int fd1, const file* f2, int fd2) {
    // Orders by file address, then by descriptor: descriptors 5 and 7 of one file sit next to each
    // other, 5 first.
    return (unsigned long)f1 < (unsigned long)f2 || (f1 == f2 && fd1 < fd2);
}

static epoll_item* epoll_find(epoll_instance* ep, file* f, int fd) {
    rb_tree_node* n = ep->items.rb_root.rb_node;
    while (n) {
        epoll_item* epi = rb_entry(n, epoll_item, node);
        if (item_key_less(f, fd, epi->target, epi->fd))
            n = n->rb_left;
        else if (item_key_less(epi->target, epi->fd, f, fd))
            n = n->rb_right;
        else
            return epi;
    }
    return nullptr;
}

// Does not look for duplicates; the caller holds the instance mutex and has already had epoll_find
// return null for this key.
static void epoll_tree_insert(epoll_instance* ep, epoll_item* epi) {
    rb_tree_node** link = &ep->items.rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    // Stays true only if the walk never turns right, in which case the new node is the smallest.
    bool leftmost = true;
    while (*link) {
        parent = *link;
        epoll_item* cur = rb_entry(parent, epoll_item, node);
        if (item_key_less(epi->target, epi->fd, cur->target, cur->fd)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&epi->node, parent, link);
    if (leftmost) ep->items.rb_leftmost = &epi->node;
    rb_insert_color(&epi->node, &ep->items.rb_root);
}

static void epoll_tree_erase(epoll_instance* ep, epoll_item* epi) {
    // The successor has to be found while the node is still linked in the tree.
    if (ep->items.rb_leftmost == &epi->node) ep->items.rb_leftmost = rb_next(&epi->node);
    rb_erase(&epi->node, &ep->items.rb_root);
}

// Fetches the next node before the body runs, so the body may erase the current item.
#define for_each_epoll_item(epi, ep)                                                       \
    for (rb_tree_node* n_ = rb_first(&(ep)->items.rb_root), *next_;                       \
         n_ && ((next_ = rb_next(n_)), (epi) = rb_entry(n_, epoll_item, node), true); n_ = next_)

// ---- the watched files' lists ----

static hlist_head* epoll_watch_list_of(file* f) {
    if (is_file_epoll(f)) return &((epoll_instance*)f->private_data)->refs;
    return nullptr;
}

// Links the item into its file's list of watchers: an epoll file's instance
// refs, or the file's head, made on first use.
static int epoll_item_attach(epoll_item* epi) {
    file* f = epi->target;
    hlist_head* head = epoll_watch_list_of(f);
    epoll_file_head* fresh = nullptr;
    // The head is allocated ahead of the spinlock because GFP_KERNEL may sleep.
    if (!head && !READ_ONCE(f->epoll_links)) {
        fresh = (epoll_file_head*)kmem_cache_zalloc(epoll_head_cache, GFP_KERNEL);
        if (!fresh) return -ENOMEM;
    }
    {
        spinlock_irqsave_guard g(&epoll_links_lock);
        // Looked at again under the lock: another add may have given the file a list in the
        // meantime, and then the spare head is freed below.
        if (!f->epoll_links) {
            if (head) {
                f->epoll_links = head;
            } else {
                f->epoll_links = &fresh->items;
                fresh = nullptr;
            }
        }
        hlist_add_head(&epi->file_link, (hlist_head*)f->epoll_links);
    }
    if (fresh) kmem_cache_free(epoll_head_cache, fresh);
    return 0;
}

// Unlinks the item from its file's list; an emptied head that no check list
// holds is freed and the file is no longer watched.
static void epoll_item_detach(epoll_item* epi) {
    file* f = epi->target;
    epoll_file_head* to_free = nullptr;
    {
        spinlock_irqsave_guard g(&epoll_links_lock);
        hlist_del_init(&epi->file_link);
        hlist_head* h = (hlist_head*)f->epoll_links;
        if (h && hlist_empty(h)) {
            if (is_file_epoll(f)) {
                // The list lives inside the watched instance, so there is nothing to free.
                f->epoll_links = nullptr;
            } else {
                epoll_file_head* head = container_of(h, epoll_file_head, items);
                // A head on a check list is still in that list's chain; epoll_check_list_clear
                // frees it if it is empty by then.
                if (!head->next) {
                    f->epoll_links = nullptr;
                    to_free = head;
                }
            }
        }
    }
    if (to_free) kmem_cache_free(epoll_head_cache, to_free);
}

static void epoll_item_free_rcu(rcu_head* head) {
    kmem_cache_free(epoll_item_cache, container_of(head, epoll_item, rcu));
}

// The delay is for walks that follow an item to its instance's refs under rcu_read_lock alone.
static void epoll_instance_free_rcu(rcu_head* head) { kfree(container_of(head, epoll_instance, rcu)); }

static void epoll_instance_free(epoll_instance* ep) {
    u32 id = READ_ONCE(ep->busy_poll_id);
    // Undoes the quiet that epoll_send_events may have asked for, as nobody will busy-poll this
    // context for the instance any more.
    if (busy_poll_id_valid(id) && READ_ONCE(ep->prefer_busy_poll)) napi_irqs_resume(id);
    user_record_put(ep->user);
    call_rcu(&ep->rcu, epoll_instance_free_rcu);
}

static void epoll_instance_put(epoll_instance* ep) {
    if (refcount_dec_and_test(&ep->refcount)) epoll_instance_free(ep);
}

// Erases an unhooked, detached item from its instance and frees it.
static void epoll_item_forget(epoll_instance* ep, epoll_item* epi) {
    // The instance mutex is held, so no scan is running and the overflow chain can't contain the
    // item; only the tree and the ready list need clearing.
    epoll_tree_erase(ep, epi);
    {
        spinlock_irqsave_guard g(&ep->ready_lock);
        if (item_is_ready(epi)) list_del_init(&epi->ready_link);
    }
    // Gives back the charge that epoll_insert made against the user's limit.
    atomic_add(-1, &ep->user->epoll_watches);
    call_rcu(&epi->rcu, epoll_item_free_rcu);
}

// Removes an item (instance lock held).  An item whose file is already
// being released is left to that release, which finishes the removal.
static void epoll_item_remove(epoll_instance* ep, epoll_item* epi) {
    // Comes first, since a wake-up after the ready list was cleared would link a dying item again.
    epoll_item_unhook(epi);
    file* f = epi->target;
    // Fails once the file's release has begun. The item then stays in the tree with its instance
    // reference, and epoll_release_watched_file does the rest when it gets the instance mutex.
    if (!file_ref_get(&f->ref)) return;
    epoll_item_detach(epi);
    epoll_item_forget(ep, epi);
    // The instance file's own reference is still there during a removal, so the count should not
    // reach zero here.
    if (refcount_dec_and_test(&ep->refcount)) WARN_ON_ONCE(1);
    // The instance lock is held: a final release here would come back for it.
    fput_deferred(f);
}

// ---- loop and path checks ----

static void epoll_check_list_add(epoll_check_ctx* ctx, file* f) {
    spinlock_irqsave_guard g(&epoll_links_lock);
    hlist_head* h = (hlist_head*)f->epoll_links;
    if (!h) return;
    // Valid for plain files only; callers keep epoll files away.
    epoll_file_head* head = container_of(h, epoll_file_head, items);
    // Non-null means already listed. That is why the list ends in EP_UNACTIVE and not in null,
    // which would make the last head look unlisted.
    if (head->next) return;
    // Keeps the file, and with it the link to the head, until the list is cleared.
    if (!file_ref_get(&f->ref)) return;
    head->file = f;
    head->next = ctx->files;
    ctx->files = head;
}

static void epoll_check_list_clear(epoll_check_ctx* ctx) {
    while (ctx->files != (epoll_file_head*)EP_UNACTIVE) {
        epoll_file_head* head = ctx->files;
        file* f = head->file;
        bool free_head = false;
        {
            spinlock_irqsave_guard g(&epoll_links_lock);
            ctx->files = head->next;
            head->next = nullptr;
            head->file = nullptr;
            // The last watcher left while the head was listed, and epoll_item_detach passed the
            // freeing on to this point.
            if (hlist_empty(&head->items)) {
                f->epoll_links = nullptr;
                free_head = true;
            }
        }
        if (free_head) kmem_cache_free(epoll_head_cache, head);
        // May be the final release, which takes instance mutexes, so the caller must have dropped
        // its own by now.
        fput(f);
    }
}

// The nesting depth below `ep`; more than the maximum when `ep` leads back
// to the instance being inserted into.
static int epoll_loop_check_down(epoll_check_ctx* ctx, epoll_instance* ep, int depth) {
    // An instance reachable by several routes is walked once per check, which keeps dense nestings
    // from taking exponential time.
    if (ep->loop_gen == epoll_loop_generation) return ep->loop_depth;
    int result = 0;
    mutex_lock(&ep->lock);
    ep->loop_gen = epoll_loop_generation;
    epoll_item* epi;
    for_each_epoll_item(epi, ep) {
        if (is_file_epoll(epi->target)) {
            epoll_instance* sub = (epoll_instance*)epi->target->private_data;
            // Reaching the instance being inserted into means the new watch would close a loop.
            if (sub == ctx->inserting_into || depth == EP_DEPTH_TOO_DEEP) {
                result = EP_DEPTH_TOO_DEEP;
                break;
            }
            // If the target watches A and A watches B, which watches no instance, B gives 0, A
            // gives 1 and the target gives 2.
            int d = epoll_loop_check_down(ctx, sub, depth + 1) + 1;
            if (d > result) result = d;
            if (result > EP_MAX_NESTS) break;
        } else {
            // Paths from this file upwards will grow by the new watch, so it is noted for the
            // reverse path check.
            epoll_check_list_add(ctx, epi->target);
        }
    }
    ep->loop_depth = result;
    mutex_unlock(&ep->lock);
    return result;
}

// The longest chain of instances watching `ep`.
static int epoll_loop_check_up(epoll_instance* ep) {
    // The same memory as the downward check, holding the height above the instance instead.
    if (ep->loop_gen == epoll_loop_generation) return ep->loop_depth;
    ep->loop_gen = epoll_loop_generation;
    int result = 0;
    epoll_item* epi;
    rcu_read_lock();
    hlist_for_each_entry(epi, &ep->refs, file_link) {
        int d = epoll_loop_check_up(epi->ep) + 1;
        if (d > result) result = d;
    }
    rcu_read_unlock();
    ep->loop_depth = result;
    return result;
}

static int epoll_path_count(epoll_check_ctx* ctx, int depth) {
    if (depth == 0) return 0;
    // With the limit of 500 at depth 1, the 500th path passes and the 501st fails.
    return ++ctx->path_count[depth] > epoll_path_limits[depth] ? -1 : 0;
}

// Walks up the instances watching a file: too deep a nesting, or more
// wake-up paths of one length than its limit, fails.
static int epoll_reverse_path_walk(epoll_check_ctx* ctx, hlist_head* watchers, int depth) {
    if (depth > EP_MAX_NESTS) return -1;
    epoll_item* epi;
    hlist_for_each_entry(epi, watchers, file_link) {
        hlist_head* up = &epi->ep->refs;
        // An instance nobody watches ends a path and is counted at its depth; otherwise the walk
        // goes on above it. A file watched by A, with A watched by B and B by none, adds one path
        // at depth 1.
        int err = hlist_empty(up) ? epoll_path_count(ctx, depth) : epoll_reverse_path_walk(ctx, up, depth + 1);
        if (err) return err;
    }
    return 0;
}

static int epoll_reverse_path_check(epoll_check_ctx* ctx) {
    int err = 0;
    rcu_read_lock();
    for (epoll_file_head* head = ctx->files; head != (epoll_file_head*)EP_UNACTIVE && !err; head = head->next) {
        // Cleared for each file, so the limits apply per watched file and not to the whole check.
        memset(ctx->path_count, 0, sizeof(ctx->path_count));
        err = epoll_reverse_path_walk(ctx, &head->items, 0);
    }
    rcu_read_unlock();
    return err;
}

// ---- adding, modifying ----

struct epoll_user_event {
    u32 events;
    // Keeps data at offset 8. Results are copied out field by field, so these bytes in the
    // caller's buffer stay as they were.
    u32 pad;
    u64 data;
};

// Callers hold the instance mutex, so no scan is running and the item can go straight to the ready
// list.
static void epoll_queue_ready(epoll_instance* ep, epoll_item* epi) {
    bool wake_pollers;
    {
        spinlock_irqsave_guard g(&ep->ready_lock);
        if (!item_is_ready(epi)) {
            list_add_tail(&epi->ready_link, &ep->ready);
            if (waitqueue_active(&ep->wq)) epoll_wake_waiters(ep, false);
        }
        wake_pollers = waitqueue_active(&ep->poll_wait);
    }
    if (wake_pollers) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void*)(unsigned long)POLLIN);
}

// Runs under the instance mutex. Each failure up to the attach is undone by hand; once the item is
// in the tree and holds its instance reference, epoll_item_remove undoes everything, including the
// charge to the user.
static int epoll_insert(epoll_instance* ep, const epoll_user_event* ev, file* tfile, int fd, epoll_check_ctx* ctx) {
    if ((unsigned long)atomic_read(&ep->user->epoll_watches) >= READ_ONCE(epoll_max_user_watches)) return -ENOSPC;
    atomic_add(1, &ep->user->epoll_watches);
    epoll_item* epi = (epoll_item*)kmem_cache_zalloc(epoll_item_cache, GFP_KERNEL);
    if (!epi) {
        atomic_add(-1, &ep->user->epoll_watches);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&epi->ready_link);
    epi->overflow_link = EP_UNACTIVE;
    epi->target = tfile;
    epi->fd = fd;
    epi->ep = ep;
    epi->events = ev->events;
    epi->data = ev->data;

    epoll_instance* tep = is_file_epoll(tfile) ? (epoll_instance*)tfile->private_data : nullptr;
    // The attach changes the watched instance's refs list, so that instance is locked too.
    if (tep) mutex_lock(&tep->lock);
    int err = epoll_item_attach(epi);
    if (tep) mutex_unlock(&tep->lock);
    if (err) {
        kmem_cache_free(epoll_item_cache, epi);
        atomic_add(-1, &ep->user->epoll_watches);
        return err;
    }
    if (ctx && !tep) epoll_check_list_add(ctx, tfile);
    epoll_tree_insert(ep, epi);
    refcount_inc(&ep->refcount);

    // Checked after the attach so that the walk counts the paths the new item adds.
    if (ctx && epoll_reverse_path_check(ctx)) {
        epoll_item_remove(ep, epi);
        return -EINVAL;
    }
    epoll_queue_table q = {{epoll_queue_proc, ev->events}, epi, false};
    // One call both hangs up the hooks and reads the present state. An event that comes after the
    // hooks are in place is caught by epoll_item_wake.
    u32 revents = epoll_item_poll(epi, &q.pt, 1);
    if (q.failed) {
        epoll_item_remove(ep, epi);
        return -ENOMEM;
    }
    {
        spinlock_irqsave_guard g(&ep->ready_lock);
        epoll_note_busy_poll_id(ep, tfile);
    }
    // A file that was ready before the hooks existed sends no wake-up for it, so the item is
    // queued by hand.
    if (revents) epoll_queue_ready(ep, epi);
    return 0;
}

// Keeps the hooks as they are and changes only the mask, which also arms a fired one-shot item
// again.
static int epoll_modify(epoll_instance* ep, epoll_item* epi, const epoll_user_event* ev) {
    WRITE_ONCE(epi->events, ev->events);
    epi->data = ev->data;
    // Puts the new mask in place before the file's state is read. An event at that moment is then
    // seen either by the poll below or by a wake-up that tests the new mask.
    smp_mb();
    poll_table none = {nullptr, ev->events};
    if (epoll_item_poll(epi, &none, 1)) epoll_queue_ready(ep, epi);
    return 0;
}

static int epoll_lock_instance(epoll_instance* ep, bool nonblock) {
    if (!nonblock) {
        mutex_lock(&ep->lock);
        return 0;
    }
    // A caller that may not block gets -EAGAIN instead of waiting for a scan or another control
    // call.
    return mutex_trylock(&ep->lock) ? 0 : -EAGAIN;
}

// Both files must be held by the caller for the whole call. Most adds need just the instance
// mutex; those that could create a loop or lengthen a path take epoll_nest_mutex as well and run
// the full checks. The event record is changed in place.
int epoll_ctl_core(file* epfile, int op, file* tfile, int fd, epoll_user_event* ev, bool nonblock) {
    if (!tfile->ops || !tfile->ops->poll) return -EPERM;
    bool has_event = op != EPCTL_DEL;
    if (has_event) ev->events &= ~EP_WAKEUP;  // system sleep control is not offered
    if (epfile == tfile || !is_file_epoll(epfile)) return -EINVAL;
    if (has_event && (ev->events & EP_EXCLUSIVE)) {
        // Whether a hook is exclusive is fixed when it joins the wait queue, so the flag is
        // accepted on add alone.
        if (op == EPCTL_MOD) return -EINVAL;
        if (op == EPCTL_ADD && (is_file_epoll(tfile) || (ev->events & ~EP_EXCLUSIVE_OK))) return -EINVAL;
    }
    epoll_instance* ep = (epoll_instance*)epfile->private_data;
    int err = epoll_lock_instance(ep, nonblock);
    if (err) return err;

    epoll_check_ctx ctx = {ep, (epoll_file_head*)EP_UNACTIVE, {}};
    bool full_check = false;
    // A full check is needed when this instance is itself watched, when the target is an instance,
    // or when loop_gen shows that a running check has visited this one.
    if (op == EPCTL_ADD &&
        (READ_ONCE(epfile->epoll_links) || ep->loop_gen == epoll_loop_generation || is_file_epoll(tfile))) {
        full_check = true;
        // The nesting mutex comes before any instance mutex, so this one is dropped and taken
        // again later. The tree may change in between, which is why the lookup waits until after
        // that.
        mutex_unlock(&ep->lock);
        if (nonblock) {
            if (!mutex_trylock(&epoll_nest_mutex)) return -EAGAIN;
        } else {
            mutex_lock(&epoll_nest_mutex);
        }
        epoll_loop_generation++;
        if (is_file_epoll(tfile)) {
            err = -ELOOP;
            int down = epoll_loop_check_down(&ctx, (epoll_instance*)tfile->private_data, 0);
            // Adds the chain below the target, the new link and the chain above this instance.
            // With 2 below and 1 above, 2 + 1 + 1 = 4 passes; with 2 above it is 5 and the add
            // fails with -ELOOP.
            if (down > EP_MAX_NESTS || down + 1 + epoll_loop_check_up(ep) > EP_MAX_NESTS) goto out_global;
        }
        err = epoll_lock_instance(ep, nonblock);
        if (err) goto out_global;
    }

    {
        epoll_item* epi = epoll_find(ep, tfile, fd);
        switch (op) {
        case EPCTL_ADD:
            if (epi) {
                err = -EEXIST;
                break;
            }
            // Errors and hang-ups are reported whether asked for or not.
            ev->events |= POLLERR | POLLHUP;
            err = epoll_insert(ep, ev, tfile, fd, full_check ? &ctx : nullptr);
            break;
        case EPCTL_DEL:
            if (!epi) {
                err = -ENOENT;
                break;
            }
            epoll_item_remove(ep, epi);
            err = 0;
            break;
        case EPCTL_MOD:
            if (!epi) {
                err = -ENOENT;
            } else if (epi->events & EP_EXCLUSIVE) {
                err = -EINVAL;
            } else {
                ev->events |= POLLERR | POLLHUP;
                err = epoll_modify(ep, epi, ev);
            }
            break;
        default: err = -EINVAL; break;
        }
    }
    mutex_unlock(&ep->lock);
out_global:
    if (full_check) {
        epoll_check_list_clear(&ctx);
        // Leaves the remembered depths out of date, so that outside a check a match with loop_gen
        // does not force later adds into the slow path.
        epoll_loop_generation++;
        mutex_unlock(&epoll_nest_mutex);
    }
    return err;
}

// ---- handing events to the caller ----

static int epoll_send_events(epoll_instance* ep, user_ptr<epoll_user_event> uevents, int maxevents) {
    // A task being killed gets out here instead of going round the wait loop again.
    if (fatal_signal_pending(current)) return -EINTR;
    list_head txlist;
    INIT_LIST_HEAD(&txlist);
    int res = 0;
    mutex_lock(&ep->lock);
    epoll_scan_start(ep, &txlist);
    epoll_item *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, &txlist, ready_link) {
        // Items not reached stay on txlist and go back to the front of the ready list.
        if (res >= maxevents) break;
        // Taken off before the poll, so an event that arrives after the poll is chained and queued
        // again by epoll_scan_finish instead of being lost.
        list_del_init(&epi->ready_link);
        // The file's release is under way and will remove the item itself, so it is not polled.
        if (file_is_released(epi->target)) continue;
        poll_table none = {nullptr, epi->events};
        // Being on the list is only a hint: the data may have been read since the wake-up, and
        // then the item is dropped until the next one.
        u32 revents = epoll_item_poll(epi, &none, 1);
        if (!revents) continue;
        user_ptr<epoll_user_event> rec = uevents + res;
        if (copy_to_user(user_ptr_member(rec, events), &revents, 4) ||
            copy_to_user(user_ptr_member(rec, data), &epi->data, 8)) {
            // Back to the front, so the event is not lost. Records already copied are reported as
            // a count, and -EFAULT is returned only when there were none.
            list_add(&epi->ready_link, &txlist);
            if (!res) res = -EFAULT;
            break;
        }
        res++;
        if (epi->events & EP_ONESHOT) {
            // Strips the poll bits and keeps the private ones, for example 0x40000019 becomes
            // 0x40000000. The item then stays silent until a modify call sets a new mask.
            epi->events &= EP_PRIVATE_BITS;
        } else if (!(epi->events & EP_EDGE)) {
            spinlock_irqsave_guard g(&ep->ready_lock);
            // A level-triggered item is queued again so that the next wait polls it once more, at
            // the tail so that other items get a turn. An edge-triggered one waits for a new
            // wake-up.
            list_add_tail(&epi->ready_link, &ep->ready);
        }
    }
    epoll_scan_finish(ep, &txlist);
    mutex_unlock(&ep->lock);
    // Events were found by busy polling: its device may keep quiet.
    u32 id = READ_ONCE(ep->busy_poll_id);
    if (res > 0 && busy_poll_id_valid(id) && READ_ONCE(ep->prefer_busy_poll)) napi_irqs_suspend(id);
    return res;
}

static int epoll_autoremove_wake(waitqueue_entry* wait, unsigned mode, int sync, void* key) {
    int ret = default_wake_function(wait, mode, sync, key);
    // Unlinks the entry on each wake-up; epoll_wait_core takes an empty entry to mean that it was
    // woken.
    list_del_init(&wait->entry);
    return ret;
}

// Waits for events until the deadline (none: forever; zero: no waiting).
// Busy polling of an instance ends once events are there, or after its
// own busy-poll time (else the global one); a time of 0 ends it at once.
static bool epoll_busy_end_test(epoll_instance* ep, unsigned long start) {
    unsigned long budget = READ_ONCE(ep->busy_poll_usecs);
    if (!budget) budget = READ_ONCE(sysctl_net_busy_poll);
    // Unsigned subtraction keeps the elapsed time right even if the clock value wraps.
    return epoll_events_available(ep) || busy_poll_clock() - start >= budget;
}

// The socket layer names the queue an instance's sockets are fed from;
// the instance spins on it before sleeping.
static bool epoll_busy_poll(epoll_instance* ep) {
    u32 id = READ_ONCE(ep->busy_poll_id);
    if (!busy_poll_id_valid(id)) return false;
    bool prefer = READ_ONCE(ep->prefer_busy_poll);
    // Spinning needs a reason: the instance's own time, its prefer flag or the global setting.
    if (!READ_ONCE(ep->busy_poll_usecs) && !prefer && !READ_ONCE(sysctl_net_busy_poll)) return false;
    u16 budget = READ_ONCE(ep->busy_poll_budget);
    napi_busy_poll_run(
        id, [](void* arg, unsigned long start) { return epoll_busy_end_test((epoll_instance*)arg, start); }, ep,
        prefer ? 1u : 0u, budget ? budget : 8);
    bool avail = epoll_events_available(ep);
    if (prefer) napi_irqs_resume(id);
    // Forgotten after each run; the next wake-up from a watched socket supplies an id again.
    WRITE_ONCE(ep->busy_poll_id, 0u);
    return avail;
}

// Alternates between scanning and sleeping. A scan that finds only stale items returns 0 and the
// loop goes on, while a positive count or an error ends it.
static int epoll_wait_core(epoll_instance* ep, user_ptr<epoll_user_event> uevents, int maxevents, const ktime_t* deadline) {
    bool timed_out = false;
    u64 slack = 0;
    if (deadline && !*deadline)
        timed_out = true;
    else if (deadline)
        slack = select_estimate_slack(deadline);
    bool avail = epoll_events_available(ep);
    for (;;) {
        if (avail) {
            int res = epoll_send_events(ep, uevents, maxevents);
            if (res) return res;
        }
        // Tested after the scan, so a call that may not wait still gets events that are already
        // there.
        if (timed_out) return 0;
        if (epoll_busy_poll(ep)) {
            avail = true;
            continue;
        }
        if (signal_pending(current)) return -EINTR;

        waitqueue_entry wait;
        // Each wake-up then rouses one exclusive sleeper and not the whole crowd.
        wait.flags = WQ_FLAG_EXCLUSIVE;
        wait.task = current;
        wait.func = epoll_autoremove_wake;
        INIT_LIST_HEAD(&wait.entry);
        {
            spinlock_irqsave_guard g(&ep->ready_lock);
            // Set before the check, so a wake-up between the check and the sleep makes the task
            // runnable again instead of being missed.
            __set_current_state(TASK_INTERRUPTIBLE);
            // Wake-ups queue items under this same lock, so an item is either seen here or arrives
            // once the entry is in the queue.
            avail = epoll_events_available(ep);
            if (!avail) {
                // At the head, behind any priority entries.
                list_head* pos = &ep->wq.head;
                while (pos->next != &ep->wq.head &&
                       (list_entry(pos->next, waitqueue_entry, entry)->flags & WQ_FLAG_PRIORITY))
                    pos = pos->next;
                // The newest sleeper is woken first.
                list_add(&wait.entry, pos);
            }
        }
        if (!avail) {
            if (deadline && *deadline <= ktime_get())
                timed_out = true;
            else
                timed_out = sleep_until_hrtime_range(deadline, slack, HRTIMER_MODE_ABS) == 0;
        }
        __set_current_state(TASK_RUNNING);
        // Any way out of the sleep earns one more scan, unless the test below finds a plain
        // timeout.
        avail = true;
        if (!list_empty(&wait.entry)) {
            spinlock_irqsave_guard g(&ep->ready_lock);
            // If the entry is gone, a wake-up chose this task just as its time ran out. It must
            // scan then, as that wake-up went to no other sleeper.
            if (timed_out) avail = list_empty(&wait.entry);
            list_del_init(&wait.entry);
        }
    }
}

static int epoll_check_wait_args(user_ptr<epoll_user_event> uevents, int maxevents) {
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
    // Checks the whole array up front, so a bad range fails before any event is taken off the
    // ready list.
    if (!user_range_ok(uevents, (unsigned long)maxevents * sizeof(epoll_user_event))) return -EFAULT;
    return 0;
}

static long epoll_wait_fd(int epfd, user_ptr<epoll_user_event> uevents, int maxevents, const ktime_t* deadline) {
    // Arguments come before the descriptor, so a bad maxevents gives -EINVAL even when epfd is bad
    // too.
    int err = epoll_check_wait_args(uevents, maxevents);
    if (err) return err;
    fd_ref r = fdget((unsigned)epfd);
    file* f = r.get();
    if (!f) return -EBADF;
    long res = is_file_epoll(f) ? epoll_wait_core((epoll_instance*)f->private_data, uevents, maxevents, deadline)
                                : -EINVAL;
    fd_ref_put(r);
    return res;
}

static ktime_t* epoll_ms_to_deadline(ktime_t* out, int ms) {
    // A timeout of -1 gives null and waits forever, 0 gives a zero deadline that doesn't wait, and
    // 5 gives now plus 5000000 ns. The widening cast matters, since 3000 ms is already 3000000000
    // ns, too much for an int.
    if (ms < 0) return nullptr;
    *out = ms ? ktime_add_saturating(ktime_get(), (s64)ms * 1000000) : 0;
    return out;
}

// Puts the caller's mask back unless the call was interrupted, in which
// case signal delivery restores it after the handler ran.
static void epoll_restore_mask(long res) {
    task_struct* t = current;
    if (!(t->sigmask_flags & TASK_RESTORE_SIGMASK)) return;
    if (res == -EINTR) {
        WARN_ON_ONCE(!signal_pending(t));
        return;
    }
    t->sigmask_flags &= ~TASK_RESTORE_SIGMASK;
    signal_set_blocked_mask(&t->saved_sigmask);
}

static long epoll_pwait_deadline(int epfd, user_ptr<epoll_user_event> uevents, int maxevents, const ktime_t* deadline,
                                 user_ptr<const signal_set> sigmask, size_t sigsetsize) {
    int err = signal_install_user_mask(sigmask, sigsetsize);
    if (err) return err;
    long res = epoll_wait_fd(epfd, uevents, maxevents, deadline);
    // Without a mask from the caller nothing was swapped, so there is nothing to put back.
    if (user_ptr_addr(sigmask)) epoll_restore_mask(res);
    return res;
}

// ---- the instance file ----

static int epoll_instance_clear_and_put(epoll_instance* ep) {
    if (waitqueue_active(&ep->poll_wait)) __wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void*)(unsigned long)POLLIN);
    mutex_lock(&ep->lock);
    epoll_item* epi;
    // A full pass of its own: after it no watched file can call into the instance, and only then
    // are items taken apart.
    for_each_epoll_item(epi, ep) epoll_item_unhook(epi);
    // Items whose file is being released stay behind in the tree. Their references keep the
    // instance alive until that release is done with them.
    for_each_epoll_item(epi, ep) epoll_item_remove(ep, epi);
    mutex_unlock(&ep->lock);
    epoll_instance_put(ep);
    return 0;
}

static int epoll_file_release(inode*, file* f) {
    return epoll_instance_clear_and_put((epoll_instance*)f->private_data);
}

// The final release of a watched file takes it out of every instance.
void epoll_release_watched_file(file* f) {
    // Starts over from the head of the list each time, as the spinlock is dropped between items.
    for (;;) {
        epoll_item* epi;
        {
            spinlock_irqsave_guard g(&epoll_links_lock);
            hlist_head* h = (hlist_head*)f->epoll_links;
            if (!h || hlist_empty(h)) break;
            epi = hlist_entry(h->first, epoll_item, file_link);
        }
        // Safe to follow after the spinlock is dropped: the file can't be referenced any more, so
        // epoll_item_remove backs off and the item, with its hold on the instance, is left to this
        // loop.
        epoll_instance* ep = epi->ep;
        mutex_lock(&ep->lock);
        epoll_item_unhook(epi);
        epoll_item_detach(epi);
        epoll_item_forget(ep, epi);
        mutex_unlock(&ep->lock);
        // Dropped after the unlock, since it may be the last reference and the mutex is part of
        // the instance.
        epoll_instance_put(ep);
    }
}

struct epoll_busy_params {
    u32 usecs;
    u16 budget;
    u8 prefer;
    u8 pad;
};

static long epoll_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    epoll_instance* ep = (epoll_instance*)f->private_data;
    epoll_busy_params p;
    switch (cmd) {
    case EPIOCSPARAMS:
        if (copy_from_user(&p, arg, sizeof(p))) return -EFAULT;
        // A non-zero pad is refused, as is a time that does not fit a signed 32-bit int.
        if (p.pad || p.usecs > 0x7fffffffu || p.prefer > 1) return -EINVAL;
        // Budgets up to 64 are open to everyone; larger ones need the network administration
        // capability.
        if (p.budget > 64 && !capable(CAP_NET_ADMIN)) return -EPERM;
        WRITE_ONCE(ep->busy_poll_usecs, p.usecs);
        WRITE_ONCE(ep->busy_poll_budget, p.budget);
        WRITE_ONCE(ep->prefer_busy_poll, p.prefer);
        return 0;
    case EPIOCGPARAMS:
        // Clears pad too, so no stale stack bytes reach the caller.
        memset(&p, 0, sizeof(p));
        p.usecs = READ_ONCE(ep->busy_poll_usecs);
        p.budget = READ_ONCE(ep->busy_poll_budget);
        p.prefer = READ_ONCE(ep->prefer_busy_poll);
        return copy_to_user(arg, &p, sizeof(p)) ? -EFAULT : 0;
    default: return -EINVAL;
    }
}

static void epoll_show_fdinfo(void* mp, file* f) {
    seq_file* m = (seq_file*)mp;
    epoll_instance* ep = (epoll_instance*)f->private_data;
    // Keeps each target valid while it is printed, because a file's release needs this mutex to
    // take its item away.
    mutex_lock(&ep->lock);
    epoll_item* epi;
    for_each_epoll_item(epi, ep) {
        inode* i = epi->target->inode;
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%llx sdev:%x\n", epi->fd, epi->events,
                   (unsigned long long)epi->data, (long long)epi->target->pos, (unsigned long long)i->i_number,
                   i->i_sb->s_dev);
        // The buffer is full and further lines would be lost, so the walk stops.
        if (seq_has_overflowed(m)) break;
    }
    mutex_unlock(&ep->lock);
}

namespace {
const file_ops epoll_fops = {
    .seek = noop_llseek,
    .poll = epoll_file_poll,
    .ioctl = epoll_file_ioctl,
    .release = epoll_file_release,
    .show_fdinfo = epoll_show_fdinfo,
};
}  // namespace

// ---- system calls ----

static long epoll_instance_create(int flags) {
    if (flags & ~O_CLOEXEC) return -EINVAL;
    epoll_instance* ep = (epoll_instance*)kzalloc(sizeof(*ep), GFP_KERNEL);
    if (!ep) return -ENOMEM;
    mutex_init(&ep->lock);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->ready);
    spin_lock_init(&ep->ready_lock);
    ep->items = RB_ROOT_CACHED;
    // The zero left by kzalloc would mean a running scan: wake-ups would go to the chain and
    // epoll_events_available would always be true.
    ep->overflow = EP_UNACTIVE;
    // Watches are charged to the user who created the instance, whoever adds them later.
    ep->user = user_record_get(current_cred()->user);
    refcount_set(&ep->refcount, 1);
    int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        epoll_instance_free(ep);
        return fd;
    }
    file* f = anon_inode_file_new("[eventpoll]", &epoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR_OR_NULL(f)) {
        put_unused_fd((unsigned)fd);
        epoll_instance_free(ep);
        return f ? PTR_ERR(f) : -ENOMEM;
    }
    ep->file = f;
    // Comes last, because other threads can use the descriptor from this moment on.
    fd_install((unsigned)fd, f);
    return fd;
}

extern "C" long sys_epoll_create_entry(register_frame* regs) {
    // The size has to be positive but is not used otherwise.
    if ((int)regs->gpr[3] <= 0) return -EINVAL;
    return epoll_instance_create(0);
}

extern "C" long sys_epoll_create1_entry(register_frame* regs) { return epoll_instance_create((int)regs->gpr[3]); }

extern "C" long sys_epoll_ctl_entry(register_frame* regs) {
    int epfd = (int)regs->gpr[3], op = (int)regs->gpr[4], fd = (int)regs->gpr[5];
    epoll_user_event ev = {};
    // A delete takes no event, so its pointer is never read and may be null.
    if (op != EPCTL_DEL && copy_from_user(&ev, user_ptr_from_addr<const epoll_user_event>(regs->gpr[6]), sizeof(ev))) return -EFAULT;
    fd_ref er = fdget((unsigned)epfd);
    if (!er.get()) return -EBADF;
    fd_ref tr = fdget((unsigned)fd);
    long res = -EBADF;
    if (tr.get()) {
        res = epoll_ctl_core(er.get(), op, tr.get(), fd, &ev, false);
        fd_ref_put(tr);
    }
    fd_ref_put(er);
    return res;
}

extern "C" long sys_epoll_wait_entry(register_frame* regs) {
    ktime_t d;
    return epoll_wait_fd((int)regs->gpr[3], user_ptr_from_addr<epoll_user_event>(regs->gpr[4]), (int)regs->gpr[5],
                         epoll_ms_to_deadline(&d, (int)regs->gpr[6]));
}

extern "C" long sys_epoll_pwait_entry(register_frame* regs) {
    ktime_t d;
    return epoll_pwait_deadline((int)regs->gpr[3], user_ptr_from_addr<epoll_user_event>(regs->gpr[4]), (int)regs->gpr[5],
                                epoll_ms_to_deadline(&d, (int)regs->gpr[6]),
                                user_ptr_from_addr<const signal_set>(regs->gpr[7]),
                                (size_t)regs->gpr[8]);
}

extern "C" long sys_epoll_pwait2_entry(register_frame* regs) {
    ktime_t d = 0, *dp = nullptr;
    // A null timeout leaves dp null, which waits without a deadline; otherwise the two words are
    // seconds and nanoseconds.
    if (user_ptr<const s64> uts = user_ptr_from_addr<const s64>(regs->gpr[6]); user_ptr_addr(uts)) {
        s64 ts[2];
        if (copy_from_user(ts, uts, sizeof(ts))) return -EFAULT;
        if (poll_select_set_deadline(&d, ts[0], ts[1])) return -EINVAL;
        dp = &d;
    }
    return epoll_pwait_deadline((int)regs->gpr[3], user_ptr_from_addr<epoll_user_event>(regs->gpr[4]), (int)regs->gpr[5], dp,
                                user_ptr_from_addr<const signal_set>(regs->gpr[7]), (size_t)regs->gpr[8]);
}
