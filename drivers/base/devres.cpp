// Managed device resources: records that a driver took on behalf of a
// device, each with the routine that gives it back.  They are released
// newest first when the driver unbinds, its probe fails or the device goes,
// wholly or group by group.
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/least_form.h>
#include <orvex/list.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Only the addresses of these linker symbols matter; in_rodata uses them as the bounds of the
// read-only data.
extern "C" char __start_rodata[], __init_begin[];

namespace {

// Common head of everything on a device's list: data records, actions and group markers. The
// release pointer doubles as the type tag that node_group, node_record and node_action test before
// casting. release gives the resource back, while free disposes of the memory holding the node.
struct devres_header {
    list_head entry;  // linked to itself while on no list
    void (*release)(device* dev, devres_header* node);
    void (*free)(devres_header* node);
    const char* name;
    size_t size;
};

// Data starts one cache line after the record, so a buffer handed to DMA
// never shares a line with the header.
constexpr size_t kDataOffset = 32;
// Sizes from here up are refused. The largest accepted one plus the 32-byte offset is 0xffffffff,
// so the sum cannot wrap even a 32-bit size_t.
constexpr size_t kMaxData = 0xffffffe0u;

// Callers' release routines take the data pointer, not the node, so the routine is kept here and
// called through record_trampoline.
struct devres_record {
    devres_header node;
    dr_release_t release;
};
// The header must end before the data begins. With four-byte pointers and size_t it takes 28 of
// the 32 bytes, so one more word still fits.
static_assert(sizeof(devres_record) <= kDataOffset);

struct action_record {
    devres_header node;
    void* arg;
    void (*action)(void* arg);
};

// Both markers share one allocation. The closing marker linked to itself means the group is still
// open; color is scratch space for collect_range.
struct devres_bracket {
    devres_header node[2];  // opening and closing markers
    void* id;
    int color;
};

void* record_data(devres_record* r) { return (char*)r + kDataOffset; }
// Valid only for pointers handed out by record_data; the header is found purely by stepping back
// 32 bytes.
devres_record* data_record(void* data) { return (devres_record*)((char*)data - kDataOffset); }

void record_trampoline(device* dev, devres_header* node) {
    devres_record* r = container_of(node, devres_record, node);
    r->release(dev, record_data(r));
}
// Works for data records and actions alike because the node is their first member, so its address
// is the allocation's.
void node_kfree(devres_header* node) { kfree(node); }

void action_trampoline(device*, devres_header* node) {
    action_record* a = container_of(node, action_record, node);
    a->action(a->arg);
}

// The markers hold no resource, so releasing them does nothing, but the two functions must stay
// distinct: their addresses tell an opening marker from a closing one.
void group_open_release(device*, devres_header*) {}
void group_close_release(device*, devres_header*) {}
void group_free(devres_header* node) { kfree(container_of(node, devres_bracket, node[0])); }
// The closing marker lives inside the bracket that group_free gives back through the opening
// marker, so freeing here would free it twice.
void group_close_free(devres_header*) {}

devres_bracket* node_group(devres_header* node) {
    if (node->release == group_open_release) return container_of(node, devres_bracket, node[0]);
    if (node->release == group_close_release) return container_of(node, devres_bracket, node[1]);
    return nullptr;
}

devres_record* node_record(devres_header* node) {
    return node->release == record_trampoline ? container_of(node, devres_record, node) : nullptr;
}

action_record* node_action(devres_header* node) {
    return node->release == action_trampoline ? container_of(node, action_record, node) : nullptr;
}

// A zeroed device has a null next pointer, while an initialized list, even an empty one, points at
// itself.
bool list_ready(const device* dev) { return dev->devres_head.next != nullptr; }

// Devices made without device_initialize get their list on first use.
void devres_link_tail(device* dev, devres_header* node) {
    // Linking a node that is already on a list would corrupt both places, so this stops at once.
    BUG_ON(!list_empty(&node->entry));
    spinlock_irqsave_guard g(&dev->devres_lock);
    // Done under the lock, so two first users cannot both initialize the list and lose an entry.
    if (!list_ready(dev)) INIT_LIST_HEAD(&dev->devres_head);
    list_add_tail(&node->entry, &dev->devres_head);
}

// The newest record with this release that the match accepts; lock held.
devres_record* find_record(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    if (!list_ready(dev)) return nullptr;
    devres_header* node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        devres_record* r = node_record(node);
        // Group markers and actions yield null from node_record and are passed over.
        if (!r || r->release != release) continue;
        // Without a match function, the release routine alone decides.
        if (match && !match(dev, record_data(r), match_data)) continue;
        return r;
    }
    return nullptr;
}

action_record* find_action(device* dev, void (*action)(void*), void* arg) {
    if (!list_ready(dev)) return nullptr;
    devres_header* node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        action_record* a = node_action(node);
        // Both the function and its argument must agree; among identical registrations the newest
        // is found.
        if (a && a->action == action && a->arg == arg) return a;
    }
    return nullptr;
}

devres_record* alloc_record(dr_release_t release, size_t size, gfp_t gfp, int node, const char* name) {
    if (size >= kMaxData) return nullptr;
    // Asks for the full size the allocator would hand out anyway, so the spare room can serve a
    // later devm_realloc_managed.
    size_t total = kmalloc_size_roundup(size + kDataOffset);
    devres_record* r = (devres_record*)kmalloc_node(total, gfp, node);
    if (!r) return nullptr;
    // Without __GFP_ZERO only the header is cleared, and the data area keeps whatever the memory
    // held.
    if (!(gfp & __GFP_ZERO)) memset(r, 0, kDataOffset);
    INIT_LIST_HEAD(&r->node.entry);
    r->node.release = record_trampoline;
    r->node.free = node_kfree;
    r->node.name = name;
    r->node.size = size;
    r->release = release;
    return r;
}

// Moves the resources of [first, end) to todo and, of the groups whose
// markers lie wholly inside, the opening marker too; a group straddling
// the boundary keeps its markers.  Lock held.  Returns the resources moved.
int collect_range(list_head* first, list_head* end, list_head* todo) {
    int count = 0, groups = 0;
    for (list_head* cur = first; cur != end;) {
        devres_header* node = list_entry(cur, devres_header, entry);
        cur = cur->next;
        devres_bracket* grp = node_group(node);
        if (grp) {
            grp->color = 0;
            groups++;
            continue;
        }
        if (&node->entry == first) first = first->next;
        list_move_tail(&node->entry, todo);
        count++;
    }
    // Without markers in the range there is nothing left for the second pass.
    if (!groups) return count;
    for (list_head* cur = first; cur != end;) {
        devres_header* node = list_entry(cur, devres_header, entry);
        cur = cur->next;
        devres_bracket* grp = node_group(node);
        // The first pass took everything else out of the range, so only markers can remain.
        BUG_ON(!grp);
        // Counts how many ends of the group lie in the range. A closed group inside gets 1 at each
        // marker and reaches 2; an open one gets 1 plus 1 at its opening marker; one with a single
        // marker inside stays at 1 and is left alone.
        grp->color++;
        if (list_empty(&grp->node[1].entry)) grp->color++;  // still open: its end lies inside
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            // Only the opening marker travels on to be freed, so the closing one is unlinked
            // before the memory they share goes away.
            list_del_init(&grp->node[1].entry);
        }
    }
    return count;
}

// Newest first, outside the lock.
void release_nodes(device* dev, list_head* todo) {
    while (!list_empty(todo)) {
        devres_header* node = list_last_entry(todo, devres_header, entry);
        // Unlinking before the call means the routine does not find its own node on a list. Since
        // no lock is held, it may sleep or use the managed resource functions itself.
        list_del_init(&node->entry);
        node->release(dev, node);
        // Freeing comes last because release still reads the record or action.
        node->free(node);
    }
}

devres_bracket* find_group(device* dev, void* id) {
    if (!list_ready(dev)) return nullptr;
    devres_header* node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != group_open_release) continue;
        devres_bracket* grp = container_of(node, devres_bracket, node[0]);
        // A given id must match; a null id picks the newest group that is still open. The caller
        // holds the lock.
        if (id ? grp->id == id : list_empty(&grp->node[1].entry)) return grp;
    }
    return nullptr;
}

}  // namespace

// Returns zeroed data that is on no list yet: until devres_add, the caller owns it and gives it up
// with devres_free.
void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int node, const char* name) {
    devres_record* r = alloc_record(release, size, gfp | __GFP_ZERO, node, name);
    return r ? record_data(r) : nullptr;
}

// Hands the record to the device, which from then on releases and frees it. res must come from
// __devres_alloc_node.
void devres_add(device* dev, void* res) { devres_link_tail(dev, &data_record(res)->node); }

void devres_free(void* res) {
    if (!res) return;
    devres_record* r = data_record(res);
    // Frees memory only, without calling the release routine, so a record still on a device's list
    // is a bug here.
    BUG_ON(!list_empty(&r->node.entry));
    kfree(r);
}

// The device keeps the record, so the pointer is good only until someone takes or releases it.
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    spinlock_irqsave_guard g(&dev->devres_lock);
    devres_record* r = find_record(dev, release, match, match_data);
    return r ? record_data(r) : nullptr;
}

// Unlinks the newest match and passes it to the caller, who must then free it; the device no
// longer releases it.
void* devres_take(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    spinlock_irqsave_guard g(&dev->devres_lock);
    devres_record* r = find_record(dev, release, match, match_data);
    if (!r) return nullptr;
    list_del_init(&r->node.entry);
    return record_data(r);
}

// Drops the record without giving the resource back, for a caller that has dealt with the resource
// itself.
int devres_forget(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    void* res = devres_take(dev, release, match, match_data);
    if (!res) return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    void* res = devres_take(dev, release, match, match_data);
    if (!res) return -ENOENT;
    // The record is already off the list and the lock dropped, so the routine runs once and
    // without the lock held.
    release(dev, res);
    devres_free(res);
    return 0;
}

int devres_drain_device(device* dev) {
    LIST_HEAD(todo);
    int count;
    {
        spinlock_irqsave_guard g(&dev->devres_lock);
        // A list that was never set up earns a warning and -ENODEV, while one that is set up but
        // empty is an ordinary 0.
        if (WARN_ON(!list_ready(dev))) return -ENODEV;
        if (list_empty(&dev->devres_head)) return 0;
        // The range is the whole list, so closed and open groups alike are taken. The lock ends
        // with this block, before any release runs.
        count = collect_range(dev->devres_head.next, &dev->devres_head, &todo);
    }
    release_nodes(dev, &todo);
    return count;
}

void* devres_open_group(device* dev, void* id, gfp_t gfp) {
    devres_bracket* grp = (devres_bracket*)kmalloc(sizeof(*grp), gfp);
    if (!grp) return nullptr;
    // Both markers start linked to themselves; only the opening one is put on the list below,
    // which leaves the group open.
    grp->node[0] = {LIST_HEAD_INIT(grp->node[0].entry), group_open_release, group_free, "grp<", 0};
    grp->node[1] = {LIST_HEAD_INIT(grp->node[1].entry), group_close_release, group_close_free, "grp>", 0};
    // With no id given, the bracket's own address serves, which gives the caller a unique value
    // for the later calls.
    grp->id = id ? id : grp;
    grp->color = 0;
    devres_link_tail(dev, &grp->node[0]);
    return grp->id;
}

void devres_close_group(device* dev, void* id) {
    spinlock_irqsave_guard g(&dev->devres_lock);
    devres_bracket* grp = find_group(dev, id);
    if (WARN_ON(!grp)) return;
    // The closing marker goes to the tail, so the group covers exactly what was added since it was
    // opened.
    list_add_tail(&grp->node[1].entry, &dev->devres_head);
}

// Dissolves the group only: its resources stay on the device and are released with the rest.
void devres_remove_group(device* dev, void* id) {
    devres_bracket* grp;
    {
        spinlock_irqsave_guard g(&dev->devres_lock);
        grp = find_group(dev, id);
        if (WARN_ON(!grp)) return;
        list_del_init(&grp->node[0].entry);
        // Harmless for a group still open, since its closing marker is linked to itself.
        list_del_init(&grp->node[1].entry);
    }
    kfree(grp);
}

int devres_release_group(device* dev, void* id) {
    LIST_HEAD(todo);
    int count;
    {
        spinlock_irqsave_guard g(&dev->devres_lock);
        devres_bracket* grp = find_group(dev, id);
        if (!grp) {
            // An empty list: the device is being drained already.
            WARN_ON(list_ready(dev) && !list_empty(&dev->devres_head));
            return 0;
        }
        // The end is exclusive: the entry after the closing marker, or the list head for an open
        // group. With r0, open, r1, close, r2 on the list, only r1 and the markers go, and the
        // result is 1.
        list_head* end = list_empty(&grp->node[1].entry) ? &dev->devres_head : grp->node[1].entry.next;
        count = collect_range(&grp->node[0].entry, end, &todo);
    }
    release_nodes(dev, &todo);
    return count;
}

// Managed memory: freeing the record frees the memory.
void devm_kmalloc_release(device*, void*) {}

namespace {

// The data address identifies the allocation, so this picks one record among all that share
// devm_kmalloc_release.
int devm_kmalloc_match(device*, void* res, void* data) { return res == data; }

bool in_rodata(const void* p) { return (const char*)p >= __start_rodata && (const char*)p < __init_begin; }

// Unlike __devres_alloc_node, this adds no __GFP_ZERO, so the memory is cleared only if the
// caller's flags ask for it.
void* devm_alloc_named(device* dev, size_t size, gfp_t gfp, const char* name) {
    devres_record* r = alloc_record(devm_kmalloc_release, size, gfp, -1, name);
    if (!r) return nullptr;
    devres_link_tail(dev, &r->node);
    return record_data(r);
}

}  // namespace

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp) {
    // Not null, so callers don't take it for a failure, and with no record behind it; devm_kfree
    // ignores it.
    if (!size) return ZERO_SIZE_PTR;
    return devm_alloc_named(dev, size, gfp, "devm_kzalloc_release");
}

void devm_kfree(device* dev, const void* p) {
    // Pointers into read-only data have no record in front of them, so they are skipped, not
    // looked up.
    if (ZERO_OR_NULL_PTR(p) || in_rodata(p)) return;
    // Warns if this device holds no such record; nothing is freed then.
    WARN_ON(devres_forget(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void*>(p)));
}

// Size 0 frees, and a null or zero-size pointer allocates anew. On failure null is returned and
// the old memory stays valid and managed.
void* devm_realloc_managed(device* dev, void* ptr, size_t new_size, gfp_t gfp) {
    if (!new_size) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (ZERO_OR_NULL_PTR(ptr)) return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(in_rodata(ptr))) return nullptr;
    if (new_size >= kMaxData) return nullptr;
    size_t total = kmalloc_size_roundup(new_size + kDataOffset);
    devres_record* old = data_record(ptr);
    size_t old_total = ksize(old);
    if (!old_total) {
        WARN(1, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    // Compares whole blocks, header included: in a 128-byte block, any new size up to 96 keeps the
    // same pointer. Shrinking therefore does not move the data.
    if (old_total >= total) return ptr;
    // Allocated before the lock is taken, because the allocation may sleep.
    devres_record* fresh = alloc_record(devm_kmalloc_release, new_size, gfp, -1, "devm_krealloc_release");
    if (!fresh) return nullptr;
    bool managed;
    {
        spinlock_irqsave_guard g(&dev->devres_lock);
        // Confirms under the lock that ptr belongs to this device before its list entry is
        // replaced.
        managed = find_record(dev, devm_kmalloc_release, devm_kmalloc_match, ptr) == old;
        // The new record takes the old one's place, so the release order
        // stays what it was.
        if (managed) {
            list_replace(&old->node.entry, &fresh->node.entry);
            INIT_LIST_HEAD(&old->node.entry);
        }
    }
    if (!managed) {
        // The new record was not linked, so a plain kfree is enough.
        kfree(fresh);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    // Copies the old block's whole data area, not just the size once asked for. Here old_total is
    // below total, so it fits: growing from a 64-byte to a 128-byte block copies 32 bytes.
    memcpy(record_data(fresh), ptr, old_total - kDataOffset);
    kfree(old);
    return record_data(fresh);
}

void* devm_memdup(device* dev, const void* src, size_t len, gfp_t gfp) {
    void* p = devm_kmalloc(dev, len, gfp);
    // With len 0, p is ZERO_SIZE_PTR and must not be written to.
    if (p && len) memcpy(p, src, len);
    return p;
}

char* devm_kstrdup(device* dev, const char* s, gfp_t gfp) {
    // The extra byte carries the terminator along in the copy.
    return s ? (char*)devm_memdup(dev, s, strlen(s) + 1, gfp) : nullptr;
}

char* devm_vformat(device* dev, gfp_t gfp, const char* fmt, va_list args) {
    va_list copy;
    // Measuring consumes an argument list, so it works on a copy and leaves args for the real
    // formatting. Text of 3 characters gives len 3 and a 4-byte buffer.
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    char* p = (char*)devm_kmalloc(dev, (size_t)len + 1, gfp);
    if (p) vsnprintf(p, (size_t)len + 1, fmt, args);
    return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* p = devm_vformat(dev, gfp, fmt, args);
    va_end(args);
    return p;
}

namespace {

// free_pages needs the order as well as the address, so both are remembered.
struct managed_pages {
    unsigned long addr;
    unsigned int order;
};

int managed_pages_match(device*, void* res, void* data) { return ((managed_pages*)res)->addr == *(unsigned long*)data; }

}  // namespace

void managed_pages_free(device*, void* res) {
    managed_pages* mp = (managed_pages*)res;
    free_pages(mp->addr, mp->order);
}

unsigned long devm_get_managed_pages(device* dev, gfp_t gfp, unsigned int order) {
    // The record is allocated before the pages, so once the pages exist nothing can fail and leave
    // them unmanaged. gfp applies to the pages only.
    managed_pages* mp = (managed_pages*)__devres_alloc_node(managed_pages_free, sizeof(*mp), GFP_KERNEL, -1,
                                                            "managed_pages_free");
    if (!mp) return 0;
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr) {
        // The record is still unlinked, so this frees it without running managed_pages_free on an
        // address that was not obtained.
        devres_free(mp);
        return 0;
    }
    *mp = {addr, order};
    devres_add(dev, mp);
    return addr;
}

void devm_free_managed_pages(device* dev, unsigned long addr) {
    // Unlike devm_kfree, this goes through devres_release, because the pages are separate from the
    // record and need the release routine.
    WARN_ON(devres_release(dev, managed_pages_free, managed_pages_match, &addr));
}

int __devm_add_action(device* dev, void (*action)(void*), void* arg, const char* name) {
    action_record* a = (action_record*)kzalloc(sizeof(*a), GFP_KERNEL);
    // On failure the action has not been run, so undoing the work is left to the caller.
    if (!a) return -ENOMEM;
    a->node = {LIST_HEAD_INIT(a->node.entry), action_trampoline, node_kfree, name, sizeof(*a)};
    a->arg = arg;
    a->action = action;
    devres_link_tail(dev, &a->node);
    return 0;
}

namespace {
// Removes the newest matching action under the lock and passes it to the caller, who must free it.
// An older identical registration stays.
action_record* action_unlink(device* dev, void (*action)(void*), void* arg) {
    spinlock_irqsave_guard g(&dev->devres_lock);
    action_record* a = find_action(dev, action, arg);
    if (a) list_del_init(&a->node.entry);
    return a;
}
}  // namespace

// Cancels the action without running it, so the caller takes over whatever it would have undone.
int devm_action_take(device* dev, void (*action)(void*), void* arg) {
    action_record* a = action_unlink(dev, action, arg);
    if (!a) return -ENOENT;
    kfree(a);
    return 0;
}

int devm_remove_action_nowarn(device* dev, void (*action)(void*), void* arg) {
    return devm_action_take(dev, action, arg);
}

void devm_action_release_now(device* dev, void (*action)(void*), void* arg) {
    action_record* a = action_unlink(dev, action, arg);
    if (WARN_ON(!a)) return;
    // Runs after unlinking and outside the lock, so a later drain cannot run this registration
    // again.
    action(arg);
    kfree(a);
}

// The answer holds only for the moment of the call, since the lock is dropped on return.
bool devm_action_present(device* dev, void (*action)(void*), void* arg) {
    spinlock_irqsave_guard g(&dev->devres_lock);
    return find_action(dev, action, arg) != nullptr;
}

