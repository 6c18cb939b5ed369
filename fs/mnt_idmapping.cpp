// Id mappings of mounts: how the owners of inodes appear on a mount, and
// how ids given on the mount are stored.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/sched.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

// The two static maps are never counted or freed.
mount_id_map nop_mnt_idmap = {};
// Recognised by its address, not its content: the conversions below answer the invalid id for it
// before they look at a table.
mount_id_map invalid_mnt_idmap = {};

static bool static_map(const mount_id_map* m) { return m == &nop_mnt_idmap || m == &invalid_mnt_idmap; }

// Up to the base count both directions search one inline array; above it there are two heap copies
// of the extents. nr_extents alone tells which form is in use.
static const id_map_extent* table_extents(const id_map_table* t, bool reverse) {
    if (t->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) return t->extent;
    return reverse ? t->reverse : t->forward;
}

// Mount side to below: the extent holding id on its first side.
static u32 map_id_down(const id_map_table* t, u32 id) {
    const id_map_extent* e = table_extents(t, false);
    // The subtraction is unsigned, so one comparison checks both ends. With inside_first 1000,
    // outside_first 5000 and count 10, id 1005 gives 5005, while 999 wraps to a huge value and
    // misses.
    for (u32 k = 0; k < t->nr_extents; k++)
        if (id - e[k].inside_first < e[k].count) return e[k].outside_first + (id - e[k].inside_first);
    return (u32)-1;
}

// The inverse of map_id_down: with the same extent 5005 goes back to 1005, and an id in no extent
// gives the invalid id.
static u32 map_id_up(const id_map_table* t, u32 id) {
    const id_map_extent* e = table_extents(t, true);
    for (u32 k = 0; k < t->nr_extents; k++)
        if (id - e[k].outside_first < e[k].count) return e[k].inside_first + (id - e[k].outside_first);
    return (u32)-1;
}

// Two steps in a fixed order: the kernel id becomes a number of the file system's namespace, then
// the mount's table moves that number. An id that fails the first step must not reach the table.
vfsuid_t make_vfsuid(mount_id_map* map, user_namespace* ns, kuid_t kuid) {
    if (map == &nop_mnt_idmap) return kuid;
    if (map == &invalid_mnt_idmap) return (u32)-1;
    u32 uid = (!ns || ns == &init_user_ns || kuid == (u32)-1) ? kuid : from_kuid(ns, kuid);
    return uid == (u32)-1 ? uid : map_id_down(&map->uid_map, uid);
}

vfsgid_t make_vfsgid(mount_id_map* map, user_namespace* ns, kgid_t kgid) {
    if (map == &nop_mnt_idmap) return kgid;
    if (map == &invalid_mnt_idmap) return (u32)-1;
    u32 gid = (!ns || ns == &init_user_ns || kgid == (u32)-1) ? kgid : from_kgid(ns, kgid);
    return gid == (u32)-1 ? gid : map_id_down(&map->gid_map, gid);
}

// Undoes make_vfsuid in reverse order: the mount's table first, then the file system's namespace.
// A failure in either step gives the invalid id.
kuid_t from_vfsuid(mount_id_map* map, user_namespace* ns, vfsuid_t vuid) {
    if (map == &nop_mnt_idmap) return vuid;
    if (map == &invalid_mnt_idmap) return (u32)-1;
    u32 uid = vuid == (u32)-1 ? vuid : map_id_up(&map->uid_map, vuid);
    if (!ns || ns == &init_user_ns || uid == (u32)-1) return uid;
    return make_kuid(ns, uid);
}

kgid_t from_vfsgid(mount_id_map* map, user_namespace* ns, vfsgid_t vgid) {
    if (map == &nop_mnt_idmap) return vgid;
    if (map == &invalid_mnt_idmap) return (u32)-1;
    u32 gid = vgid == (u32)-1 ? vgid : map_id_up(&map->gid_map, vgid);
    if (!ns || ns == &init_user_ns || gid == (u32)-1) return gid;
    return make_kgid(ns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vgid) { return vgid != (u32)-1 && in_group_p((kgid_t)vgid); }

static void table_free(id_map_table* t) {
    if (t->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(t->forward);
        kfree(t->reverse);
    }
}

// An empty map is refused with -EINVAL. On failure nothing stays allocated and the table counts no
// extents, so table_free would do nothing.
static int table_copy(id_map_table* to, const id_map* from) {
    u32 n = from->extent_count;
    if (!n) return -EINVAL;
    to->nr_extents = n;
    if (n <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(to->extent, from->extent, n * sizeof(id_map_extent));
        return 0;
    }
    to->forward = (id_map_extent*)kmemdup(from->by_inside, n * sizeof(id_map_extent), GFP_KERNEL_ACCOUNT);
    to->reverse = (id_map_extent*)kmemdup(from->by_outside, n * sizeof(id_map_extent), GFP_KERNEL_ACCOUNT);
    if (!to->forward || !to->reverse) {
        kfree(to->forward);
        kfree(to->reverse);
        to->nr_extents = 0;
        return -ENOMEM;
    }
    return 0;
}

// Copies both maps of ns, so the result does not depend on ns afterwards. The caller gets the one
// reference, or an error pointer.
mount_id_map* mount_id_map_alloc(user_namespace* ns) {
    auto* m = (mount_id_map*)kzalloc(sizeof(mount_id_map), GFP_KERNEL_ACCOUNT);
    if (!m) return (mount_id_map*)ERR_PTR(-ENOMEM);
    atomic_set(&m->count, 1);
    int err = table_copy(&m->uid_map, &ns->uid_map);
    if (!err) {
        err = table_copy(&m->gid_map, &ns->gid_map);
        // A failed table_copy has cleaned up after itself, so only the finished uid table is left
        // to free.
        if (err) table_free(&m->uid_map);
    }
    if (err) {
        kfree(m);
        return (mount_id_map*)ERR_PTR(err);
    }
    return m;
}

mount_id_map* mount_id_map_get(mount_id_map* map) {
    if (!static_map(map)) WARN_ONCE(atomic_fetch_add(1, &map->count) <= 0, "refcount_t: addition on 0; use-after-free.\n");
    return map;
}

void mnt_idmap_release(mount_id_map* map) {
    // atomic_fetch_add returns the old count, so 1 marks the last reference.
    if (static_map(map) || atomic_fetch_add(-1, &map->count) != 1) return;
    table_free(&map->uid_map);
    table_free(&map->gid_map);
    kfree(map);
}

// Returns the number of entries written, each ended by a zero byte, or -EAGAIN when the buffer is
// full.
int mount_id_map_show(mount_id_map* map, seq_file* m, bool uid) {
    if (static_map(map)) return 0;
    const id_map_table* t = uid ? &map->uid_map : &map->gid_map;
    const id_map_extent* e = table_extents(t, false);
    user_namespace* ns = current_user_ns();
    int lines = 0;
    for (u32 k = 0; k < t->nr_extents; k++) {
        u32 lower = uid ? from_kuid(ns, e[k].outside_first) : from_kgid(ns, e[k].outside_first);
        // A range whose first lower id has no number in the reader's namespace is left out and not
        // counted.
        if (lower == (u32)-1) continue;
        seq_printf(m, "%u %u %u", e[k].inside_first, lower, e[k].count);
        seq_putc(m, '\0');
        if (seq_has_overflowed(m)) return -EAGAIN;
        lines++;
    }
    return lines;
}
