// Reading the live tree: walks, lookups by path, alias, phandle, type and
// compatible string, match tables, typed property reads, phandle lists and
// the alias list.
#include <orvex/bug.h>
#include <orvex/bitops.h>
#include <orvex/cpu.h>
#include <orvex/ctype.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <libfdt.h>

// Reads the live device tree, in which nodes are linked by parent, child and sibling and carry a
// list of properties whose cells are stored big-endian. Lookups by path, alias, phandle or match
// table yield a node; the property readers then find a value by name, check its length and convert
// it to CPU order. Phandle lists build on both: an iterator splits a list into entries, and map
// tables can translate an entry's arguments from node to node. of_scan_aliases fills the alias,
// chosen and stdout globals and the alias list, which path lookups by alias and the alias queries
// depend on. A spinlock covers short walks and list edits, while a mutex serialises property
// changes and alias queries.
of_node* of_aliases_node;
of_node* of_chosen_node;
of_node* of_stdout_node;
const char* of_stdout_options;
LIST_HEAD(of_alias_list);

// Held for short walks and pointer updates. It is not recursive, so code holding it must not call
// functions that take it again, such as of_node_by_phandle or of_device_is_compatible. Where both
// locks are needed, of_tree_mutex is taken first, as in of_property_add.
DEFINE_SPINLOCK(of_tree_lock);
DEFINE_MUTEX(of_tree_mutex);

namespace {

// Must equal the range of cache_slot: the shift by 25 leaves 7 bits, so 128 slots. Changing one
// means changing the other.
constexpr int PHANDLE_CACHE_SIZE = 128;
of_node* of_phandle_cache[PHANDLE_CACHE_SIZE];

// The product wraps at 32 bits and its top 7 bits pick the slot, which spreads small consecutive
// phandles. Phandle 1 gives 0x61C88647 >> 25 = 48, and phandle 2 gives 0xC3910C8E >> 25 = 97.
unsigned int cache_slot(u32 ph) { return (u32)(ph * 0x61C88647u) >> 25; }

void of_node_kobj_release(kobject*) {}

// Cells stay big-endian in memory; this converts a single one at the moment it is read.
u32 be32(const void* p) { return fdt32_to_cpu(*(const fdt32_t*)p); }

}  // namespace

// Nodes live as long as the system: their release does nothing.
extern const kobj_type of_node_kobj_type;
const kobj_type of_node_kobj_type = {.release = of_node_kobj_release};

// --- walking ---------------------------------------------------------------

of_node* of_node_parent(const of_node* np) { return np ? np->parent : nullptr; }
of_node* of_node_next_parent(of_node* np) { return np ? np->parent : nullptr; }

// Pass null as prev to get the first child, then the previous result to move on. The lock covers
// one step only and is dropped between calls, so a loop over children is not one atomic walk.
of_node* of_get_next_child(const of_node* np, of_node* prev) {
    if (!np) return nullptr;
    spinlock_irqsave_guard g(&of_tree_lock);
    return prev ? prev->sibling : np->child;
}

of_node* of_get_next_available_child(const of_node* np, of_node* prev) {
    if (!np) return nullptr;
    of_node* c = prev ? prev->sibling : np->child;
    while (c && !of_device_is_available(c)) c = c->sibling;
    return c;
}

// Compares without the unit address, so the first child wins when several differ only after the
// '@'.
of_node* of_get_child_by_name(const of_node* np, const char* name) {
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c))
        if (of_node_name_eq(c, name)) return c;
    return nullptr;
}

// Preorder step: first the child, otherwise the sibling of the nearest node on the way up that has
// one. Null starts at the root, and null comes back after the last node. It takes no lock, which
// lets of_node_by_phandle call it with of_tree_lock held.
of_node* of_next_node_in_tree(const of_node* prev) {
    if (!prev) return of_root_node;
    if (prev->child) return prev->child;
    for (const of_node* n = prev; n; n = n->parent)
        if (n->sibling) return n->sibling;
    return nullptr;
}

namespace {
// Last component of full_name, which may hold a whole path or just the component: both
// "/soc/serial@1000" and "serial@1000" give "serial@1000". A missing name reads as an empty
// string.
const char* unit_name(const of_node* np) {
    const char* s = np->full_name ? np->full_name : "";
    const char* slash = strrchr(s, '/');
    return slash ? slash + 1 : s;
}
}  // namespace

// The part before '@' has to match in full: "serial@1000" equals "serial", but neither "ser" nor
// "serial@1000". The length test is what rejects mere prefixes.
bool of_node_name_eq(const of_node* np, const char* name) {
    if (!np || !name) return false;
    const char* u = unit_name(np);
    const char* at = strchr(u, '@');
    size_t len = at ? (size_t)(at - u) : strlen(u);
    return strlen(name) == len && !strncmp(u, name, len);
}

size_t of_node_path(const of_node* np, char* buf, size_t size) {
    // Collect the chain from the root down, then print it.
    const of_node* chain[64];
    int n = 0;
    // Nodes are gathered from the leaf upwards and the root is left out, because it has no parent
    // and adds no component. An empty chain therefore means the root or null, printed as "/".
    for (const of_node* p = np; p && p->parent && n < 64; p = p->parent) chain[n++] = p;
    size_t len = 0;
    if (!n) return scnprintf(buf, size, "/");
    while (n--) len += scnprintf(buf + len, size - len, "/%s", chain[n]->full_name);
    // scnprintf reports what it really stored, not what it wanted to store, so len stays within
    // the buffer when the path is cut short.
    return len;
}

// --- lookups ---------------------------------------------------------------

namespace {

of_node* child_by_full_name(of_node* np, const char* comp, size_t len) {
    // An empty component matches nothing, so a path with a doubled or trailing slash finds no
    // node.
    if (!len) return nullptr;
    for (of_node* c = np->child; c; c = c->sibling) {
        const char* u = unit_name(c);
        if (strlen(u) == len && !strncmp(u, comp, len)) return c;
    }
    return nullptr;
}

}  // namespace

// Descends one component per turn, unit address included, and stops at the end of the string or at
// the ':' that begins the options. A path that does not start with '/' returns np unchanged, which
// is how an alias without a tail resolves to its own node. It takes no lock;
// find_node_by_path_depth holds of_tree_lock around it.
of_node* of_walk_full_path(of_node* np, const char* path) {
    const char* sep = strchr(path, ':');
    while (np && *path == '/') {
        path++;
        const char* end = path;
        while (*end && *end != '/' && *end != ':') end++;
        np = child_by_full_name(np, path, end - path);
        path = end;
        if (sep && sep < path) break;
        if (*path == ':') break;
    }
    return np;
}

// An alias may name another alias; chains longer than this (a loop in a
// broken tree) resolve to nothing.
static constexpr int of_alias_depth_max = 8;

static of_node* find_node_by_path_depth(const char* path, const char** opts, int depth);

of_node* of_find_node_opts_by_path(const char* path, const char** opts) {
    return find_node_by_path_depth(path, opts, 0);
}

static of_node* find_node_by_path_depth(const char* path, const char** opts, int depth) {
    if (!path) return nullptr;
    const char* sep = strchr(path, ':');
    // Options are what follows the first ':', so "serial0:115200n8" yields "115200n8". They point
    // into the caller's string and live only as long as it does. Without a ':' the result is null.
    if (opts) *opts = sep ? sep + 1 : nullptr;
    // The root needs its own case: the walk would look for an empty component below it and find
    // nothing.
    if (!strcmp(path, "/")) return of_root_node;
    of_node* np = nullptr;
    if (*path != '/') {
        if (!of_aliases_node) return nullptr;
        // The alias name ends at the first '/' or ':', whichever comes first, or at the end of the
        // string. For "serial0/port:opt" it is the 7 characters "serial0", and the rest,
        // "/port:opt", is walked from the node the alias names.
        const char* end = strchr(path, '/');
        if (!end || (sep && sep < end)) end = sep ? sep : path + strlen(path);
        size_t len = end - path;
        for (of_property* pp = of_aliases_node->properties; pp; pp = pp->next) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                // The alias value is resolved by recursion, so it may itself begin with an alias.
                // Null is passed for opts, so options written inside an alias value are not
                // reported and those of the outer path stand.
                if (depth < of_alias_depth_max)
                    np = find_node_by_path_depth((const char*)pp->value, nullptr, depth + 1);
                break;
            }
        }
        if (!np) return nullptr;
        path = end;
    } else {
        np = of_root_node;
    }
    // Taken only after the alias has been resolved: the recursion takes the same lock, and holding
    // it earlier would deadlock.
    spinlock_irqsave_guard g(&of_tree_lock);
    return of_walk_full_path(np, path);
}

// Tries the cache slot first and walks the whole tree on a miss. Zero is the "no node" value and
// never matches. The caller must not hold of_tree_lock.
of_node* of_node_by_phandle(u32 phandle) {
    if (!phandle) return nullptr;
    spinlock_irqsave_guard g(&of_tree_lock);
    unsigned int slot = cache_slot(phandle);
    of_node* np = of_phandle_cache[slot];
    // Slots are shared by different phandles, so the stored node must be compared before use. The
    // detached flag is looked at only in the walk below, not on a hit.
    if (np && np->phandle == phandle) return np;
    for (np = of_root_node; np; np = of_next_node_in_tree(np)) {
        if (np->phandle == phandle && !of_node_check_flag(np, OF_DETACHED)) {
            // The newest lookup replaces whatever held the slot, so two colliding phandles evict
            // each other but are still found by the walk.
            of_phandle_cache[slot] = np;
            return np;
        }
    }
    return nullptr;
}

// Empties all slots, so the next lookup of each phandle walks the tree again and applies the
// detached check.
void of_phandle_cache_flush() {
    spinlock_irqsave_guard g(&of_tree_lock);
    memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
}

void of_phandle_cache_fill() {
    spinlock_irqsave_guard g(&of_tree_lock);
    for (of_node* np = of_root_node; np; np = of_next_node_in_tree(np)) {
        if (!np->phandle) continue;
        unsigned int slot = cache_slot(np->phandle);
        // On a collision the first node in tree order keeps the slot; the others are still found
        // by the walk in of_node_by_phandle.
        if (!of_phandle_cache[slot]) of_phandle_cache[slot] = np;
    }
}

namespace {
// A node's "compatible" strings, split once for scoring against a table;
// a property with more strings than fit is walked again per entry.
struct compat_strings {
    const of_property* pp;
    const char* str[8];
    size_t len[8];
    int n;
    // False once a ninth string turns up. The arrays then hold only the first eight, and find has
    // to walk the property itself to see the rest.
    bool all;

    // A null property gives an empty set with all left true, so find returns -1 for anything. The
    // entries point into the property value and nothing is copied.
    explicit compat_strings(const of_property* p) : pp(p), n(0), all(true) {
        for (const char* cp = of_prop_next_string(pp, nullptr); cp; cp = of_prop_next_string(pp, cp)) {
            if (n == 8) {
                all = false;
                break;
            }
            str[n] = cp;
            len[n++] = strnlen(cp, (const char*)pp->value + pp->length - cp);
        }
    }
    // The position of the first string equal to compat (case folded), or -1.
    // Strings of another length cannot be equal.
    int find(const char* compat) const {
        if (all) {
            size_t want = strlen(compat);
            for (int i = 0; i < n; i++)
                if (len[i] == want && !strcasecmp(str[i], compat)) return i;
            return -1;
        }
        int i = 0;
        for (const char* cp = of_prop_next_string(pp, nullptr); cp; cp = of_prop_next_string(pp, cp), i++)
            if (!strcasecmp(cp, compat)) return i;
        return -1;
    }
};

// Returns 0 for no match, otherwise a rank. Criteria that are null or empty are skipped, but any
// criterion that is given must hold, or the whole score is 0. With no criteria at all the result
// is also 0, so such an entry never matches.
int compat_score_with(const of_node* np, const compat_strings& cs, const char* compat, const char* type,
                      const char* name) {
    int score = 0;
    if (compat && compat[0]) {
        int i = cs.find(compat);
        if (i < 0) return 0;
        // Steps of 4 leave room for the 3 points of type and name, so an earlier compatible string
        // beats a later one whatever else matches. The first string alone scores 0x3fffffff; the
        // second with type and name scores 0x3ffffffb + 3 = 0x3ffffffe.
        score = 0x3fffffff - (i << 2);
    }
    if (type && type[0]) {
        int len;
        const char* t = (const char*)of_property_value(np, "device_type", &len);
        // The property must hold a terminated string before strcmp may read it: strnlen equal to
        // len means there is no terminator within the value.
        if (!t || len <= 0 || strnlen(t, len) == (size_t)len || strcmp(t, type)) return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(np, name)) return 0;
        score++;
    }
    return score;
}
}  // namespace

int of_compat_score(const of_node* np, const char* compat, const char* type, const char* name) {
    // The property is looked up only when a compatible string was asked for. Otherwise the set
    // stays empty, and compat_score_with does not consult it.
    compat_strings cs(compat && compat[0] ? of_find_property(np, "compatible", nullptr) : nullptr);
    return compat_score_with(np, cs, compat, type, name);
}

// The node's "compatible" strings are found once for the whole table.
const of_match_entry* of_best_match(const of_match_entry* table, const of_node* np) {
    if (!table || !np) return nullptr;
    const of_match_entry* best = nullptr;
    int best_score = 0;
    compat_strings cs(of_find_property(np, "compatible", nullptr));
    // The table ends at the entry whose name, type and compatible are all empty; without that
    // entry the loop would run past the array.
    for (; table->name[0] || table->type[0] || table->compatible[0]; table++) {
        int s = compat_score_with(np, cs, table->compatible, table->type, table->name);
        // Strictly greater, so the earlier entry wins a tie. Starting from 0 also keeps entries
        // that do not match from being chosen.
        if (s > best_score) {
            best = table;
            best_score = s;
        }
    }
    return best;
}

// The locked form of of_best_match, which takes no lock itself.
const of_match_entry* of_match_node(const of_match_entry* table, const of_node* np) {
    spinlock_irqsave_guard g(&of_tree_lock);
    return of_best_match(table, np);
}

const of_match_entry* of_match_device(const of_match_entry* table, const device* dev) {
    if (!table || !dev->of_node || test_bit(DEV_OF_NODE_REUSED, &dev->flags)) return nullptr;
    return of_match_node(table, dev->of_node);
}

// Null can mean no driver, no matching entry, or an entry whose data is null; callers cannot tell
// these apart.
const void* of_device_match_data(const device* dev) {
    if (!dev->driver) return nullptr;
    const of_match_entry* m = of_match_device(dev->driver->of_match_table, dev);
    return m ? m->data : nullptr;
}

// The search begins after from, in tree order, so passing the last result back continues it. Null
// starts at the root, which is itself tested.
of_node* of_next_compatible_node(of_node* from, const char* type, const char* compatible) {
    for (of_node* np = from ? of_next_node_in_tree(from) : of_root_node; np; np = of_next_node_in_tree(np))
        if (of_compat_score(np, compatible, type, nullptr)) return np;
    return nullptr;
}

of_node* of_find_node_by_device_type(of_node* from, const char* type) {
    return of_next_compatible_node(from, type, nullptr);
}

// *match is cleared first, so it is null whenever no node is found. The node returned is the first
// in tree order with any match, not the one with the highest score in the tree.
of_node* of_find_matching_node_and_match(of_node* from, const of_match_entry* table, const of_match_entry** match) {
    if (match) *match = nullptr;
    for (of_node* np = from ? of_next_node_in_tree(from) : of_root_node; np; np = of_next_node_in_tree(np)) {
        const of_match_entry* m = of_best_match(table, np);
        if (m) {
            if (match) *match = m;
            return np;
        }
    }
    return nullptr;
}

int of_device_is_compatible(const of_node* np, const char* compat) {
    spinlock_irqsave_guard g(&of_tree_lock);
    return of_compat_score(np, compat, nullptr, nullptr);
}

// Best score over a null-terminated list; a null list gives 0. The lock is taken anew for each
// string inside of_device_is_compatible, so the caller must not hold it.
int of_compatible_list_score(const of_node* np, const char* const* list) {
    int best = 0;
    for (; list && *list; list++) {
        int s = of_device_is_compatible(np, *list);
        if (s > best) best = s;
    }
    return best;
}

bool of_root_compatible_match(const char* const* list) { return of_compatible_list_score(of_root_node, list) > 0; }

// List entries ending in '-' match as prefixes, others must be equal: "fail-" accepts "fail-sram",
// while "fail" accepts only "fail". A missing or unterminated status matches nothing.
bool of_node_status_in(const of_node* np, const char* const* list) {
    int len;
    const char* status = (const char*)of_property_value(np, "status", &len);
    if (!status || len <= 0 || strnlen(status, len) == (size_t)len) return false;
    for (; *list; list++) {
        size_t n = strlen(*list);
        if (n && (*list)[n - 1] == '-') {
            if (!strncmp(status, *list, n)) return true;
        } else if (!strcmp(status, *list)) {
            return true;
        }
    }
    return false;
}

bool of_device_is_available(const of_node* np) {
    static const char* const ok[] = {"okay", "ok", nullptr};
    if (!np) return false;
    // No status property means available. This has to be asked separately, because
    // of_node_status_in answers false for a missing property too.
    if (!of_find_property(np, "status", nullptr)) return true;
    return of_node_status_in(np, ok);
}

int of_alias_number(const of_node* np, const char* stem) {
    mutex_guard g(&of_tree_mutex);
    of_alias_record* ap;
    // Both stem and node must agree, as one node can have aliases with different stems. The first
    // record in list order supplies the id.
    list_for_each_entry(ap, &of_alias_list, link) if (!strcmp(ap->stem, stem) && ap->np == np) return ap->id;
    return -ENODEV;
}

int of_alias_highest_id(const char* stem) {
    mutex_guard g(&of_tree_mutex);
    // Starting from a negative error lets one comparison serve both jobs: any id of 0 or more
    // replaces it, and if the stem is unknown the error itself is returned.
    int id = -ENODEV;
    of_alias_record* ap;
    list_for_each_entry(ap, &of_alias_list, link) if (!strcmp(ap->stem, stem) && ap->id > id) id = ap->id;
    return id;
}

namespace {
bool coreboot_tree() { return of_next_compatible_node(nullptr, nullptr, "coreboot") != nullptr; }

// Looks at np and then at each ancestor, and the nearest value wins. If none has the property, the
// answer is 1.
int bus_cells(const of_node* np, const char* prop, bool* warned) {
    for (; np; np = np->parent) {
        u32 v;
        if (!of_read_u32_prop(np, prop, &v)) return v;
        // The flag is tested first, so the search of the whole tree for "coreboot" is skipped once
        // a warning has been printed. Each of the two properties has its own flag.
        if (!*warned && !coreboot_tree()) {
            *warned = true;
            pr_warn("Missing '%s' in %pOF\n", prop, np);
        }
    }
    return 1;
}
bool addr_warned, size_warned;
}  // namespace

int of_bus_addr_cells(const of_node* np) { return bus_cells(np, "#address-cells", &addr_warned); }
int of_bus_size_cells(const of_node* np) { return bus_cells(np, "#size-cells", &size_warned); }
// The cells of a node's reg are sized by its parent, so the search starts there; only a node
// without a parent is asked itself.
int of_addr_cells(const of_node* np) { return of_bus_addr_cells(np && np->parent ? np->parent : np); }
int of_size_cells(const of_node* np) { return of_bus_size_cells(np && np->parent ? np->parent : np); }

// --- properties ------------------------------------------------------------

of_property* of_find_property(const of_node* np, const char* name, int* lenp) {
    if (!np || !name) return nullptr;
    for (of_property* pp = np->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, name)) {
            if (lenp) *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

const void* of_property_value(const of_node* np, const char* name, int* lenp) {
    of_property* pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

// Errors come back as encoded pointers: -EINVAL when the property is missing, -ENODATA when it has
// no value, -EOVERFLOW when its length in bytes is below min or above max. A max of 0 means no
// upper limit. Test the result with IS_ERR, not against null.
const void* of_property_value_sized(const of_node* np, const char* name, u32 min, u32 max, size_t* lenp) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (!pp) return ERR_PTR(-EINVAL);
    if (!pp->value) return ERR_PTR(-ENODATA);
    if ((u32)pp->length < min || (max && (u32)pp->length > max)) return ERR_PTR(-EOVERFLOW);
    if (lenp) *lenp = pp->length;
    return pp->value;
}

int of_property_read_u32_at(const of_node* np, const char* name, u32 index, u32* out) {
    // The value must reach past the wanted cell: index 2 needs at least 12 bytes. Longer
    // properties are accepted.
    const void* v = of_property_value_sized(np, name, (index + 1) * 4, 0, nullptr);
    if (IS_ERR(v)) return PTR_ERR(v);
    *out = be32((const u32*)v + index);
    return 0;
}

int of_read_u32_prop(const of_node* np, const char* name, u32* out) { return of_property_read_u32_at(np, name, 0, out); }

namespace {
template <typename T>
int read_array(const of_node* np, const char* name, T* out, size_t min, size_t max) {
    size_t len;
    const void* v = of_property_value_sized(np, name, min * sizeof(T), max * sizeof(T), &len);
    if (IS_ERR(v)) return PTR_ERR(v);
    // With max 0 exactly min elements are read, even from a longer property. Otherwise all the
    // whole elements present are read: 12 bytes of u32 with min 2 and max 4 give 3. The count is
    // also the return value, so out needs room for max elements, or for min if max is 0.
    size_t n = max ? len / sizeof(T) : min;
    const u8* p = (const u8*)v;
    for (size_t i = 0; i < n; i++) {
        u64 x = 0;
        // Builds the number from its bytes, highest first, so 0x12 0x34 becomes 0x1234 on any CPU
        // and the value needs no alignment.
        for (size_t b = 0; b < sizeof(T); b++) x = (x << 8) | p[i * sizeof(T) + b];
        out[i] = (T)x;
    }
    return (int)n;
}
}  // namespace

int of_property_read_variable_u32_array(const of_node* np, const char* name, u32* out, size_t min, size_t max) {
    return read_array(np, name, out, min, max);
}
int of_property_read_u8_array_var(const of_node* np, const char* name, u8* out, size_t min, size_t max) {
    return read_array(np, name, out, min, max);
}
int of_property_read_u16_array_var(const of_node* np, const char* name, u16* out, size_t min, size_t max) {
    return read_array(np, name, out, min, max);
}
int of_property_read_u64_array_var(const of_node* np, const char* name, u64* out, size_t min, size_t max) {
    return read_array(np, name, out, min, max);
}

// Presence alone makes it true. A property that carries a value still reads as true, whatever the
// value is, and only adds a warning.
bool of_property_read_bool(const of_node* np, const char* name) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (pp && pp->length) pr_warn("OF: %pOF: Read of boolean property '%s' with a value.\n", np, name);
    return pp != nullptr;
}

int of_property_count_elems_of_size(const of_node* np, const char* name, int elem_size) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (!pp) return -EINVAL;
    if (!pp->value) return -ENODATA;
    if (elem_size <= 0 || pp->length % elem_size) {
        pr_err("OF: size of %s in node %pOF is not a multiple of %d\n", name, np, elem_size);
        return -EINVAL;
    }
    return pp->length / elem_size;
}

int of_property_read_string(const of_node* np, const char* name, const char** out) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (!pp) return -EINVAL;
    if (!pp->length) return -ENODATA;
    // A string without a terminator inside the property is refused, since callers get a pointer
    // into the value and will read up to the terminator.
    if (strnlen((const char*)pp->value, pp->length) >= (size_t)pp->length) return -EILSEQ;
    *out = (const char*)pp->value;
    return 0;
}

// Skips the first skip strings, stores up to size pointers and returns how many were found after
// the skipped ones. With out null it counts to the end of the property and ignores size. Three
// strings with skip 1 and size 4 store two pointers and return 2.
int of_property_read_string_helper(const of_node* np, const char* name, const char** out, size_t size, int skip) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (!pp) return -EINVAL;
    if (!pp->value) return -ENODATA;
    const char *p = (const char*)pp->value, *end = p + pp->length;
    int i = 0;
    for (; p < end && (!out || i < skip + (int)size); i++) {
        size_t l = strnlen(p, end - p) + 1;
        // For an unterminated tail strnlen returns all the bytes left, so adding 1 steps past end
        // and is caught here.
        if (p + l > end) return -EILSEQ;
        if (out && i >= skip) *out++ = p;
        p += l;
    }
    i -= skip;
    // Nothing left after skipping counts as -ENODATA, so a success is always at least 1.
    return i <= 0 ? -ENODATA : i;
}

int of_property_string_index(const of_node* np, const char* name, const char* text) {
    of_property* pp = of_find_property(np, name, nullptr);
    if (!pp) return -EINVAL;
    if (!pp->value) return -ENODATA;
    const char *p = (const char*)pp->value, *end = p + pp->length;
    for (int i = 0; p < end; i++) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end) return -EILSEQ;
        // Comparing is possible only after the check above has shown that this string ends within
        // the property.
        if (!strcmp(text, p)) return i;
        p += l;
    }
    return -ENODATA;
}

// Cursor style: pass null to start and the returned pointer to go on. Null ends the loop and
// leaves *out alone. A trailing piece shorter than 4 bytes is not returned.
const u32* of_prop_next_u32(const of_property* prop, const u32* cur, u32* out) {
    if (!prop) return nullptr;
    const u32* p = cur ? cur + 1 : (const u32*)prop->value;
    if (!cur && !prop->length) return nullptr;
    if ((const u8*)(p + 1) > (const u8*)prop->value + prop->length) return nullptr;
    *out = be32(p);
    return p;
}

const char* of_prop_next_string(const of_property* prop, const char* cur) {
    if (!prop || !prop->value || prop->length <= 0) return nullptr;
    const char* start = (const char*)prop->value;
    const char* end = start + prop->length;
    if (cur && cur < start) return nullptr;
    const char* p = cur ? cur + strnlen(cur, end - cur) + 1 : start;
    // Stops at the end of the value and also at an unterminated last string, so each pointer
    // returned is a complete string.
    if (p >= end || strnlen(p, end - p) == (size_t)(end - p)) return nullptr;
    return p;
}

// Takes the first compatible string and drops the prefix up to the first comma: "vendor,board"
// becomes "board". Without a comma the whole string is used.
int of_compatible_model_name(const of_node* np, char* buf, size_t size) {
    const char* compat;
    if (of_property_read_string(np, "compatible", &compat)) return -ENODEV;
    const char* comma = strchr(compat, ',');
    strscpy(buf, comma ? comma + 1 : compat, size);
    return 0;
}

// --- phandle references ----------------------------------------------------

int of_phandle_iter_start(of_phandle_iter* it, const of_node* np, const char* list_name, const char* cells_name,
                          int cell_count) {
    // Cleared before any check, so after a failed start cur is null and of_phandle_iter_next
    // answers -ENOENT.
    memset(it, 0, sizeof(*it));
    if (cell_count < 0 && !cells_name) return -EINVAL;
    int size;
    const u32* list = (const u32*)of_property_value(np, list_name, &size);
    if (!list) return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + size / 4;
    // phandle_end marks where the next entry begins. Setting it to the start of the list makes the
    // first call to of_phandle_iter_next read entry 0.
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

// Moves to the next entry, leaving cur at its arguments and phandle_end just behind them. In the
// cells {5, 1, 2, 0}, with node 5 asking for 2 cells, the first call yields phandle 5 with two
// arguments, the second an empty entry, and the third -ENOENT.
int of_phandle_iter_next(of_phandle_iter* it) {
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end) return -ENOENT;
    it->cur = it->phandle_end;
    it->phandle = be32(it->cur++);
    u32 count = 0;
    // Phandle 0 is an empty entry: it takes one cell, has no arguments and no node, and still
    // counts as success. This keeps the positions of later entries.
    if (it->phandle) {
        it->node = of_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("OF: %pOF: could not find phandle %d\n", it->parent, it->phandle);
                goto fail;
            }
            // The target node's own cell count comes first; cell_count is only the fallback, and a
            // negative one means that the property is required.
            if (of_read_u32_prop(it->node, it->cells_name, &count)) {
                if (it->cell_count >= 0) {
                    count = it->cell_count;
                } else {
                    pr_err("OF: %pOF: could not get %s for %pOF\n", it->parent, it->cells_name, it->node);
                    goto fail;
                }
            }
        } else {
            count = it->cell_count;
        }
        // Guards the argument reads: an entry may not claim more cells than the list still has.
        if (count > (u32)(it->list_end - it->cur)) {
            if (it->cells_name)
                pr_err("OF: %pOF: %s = %d found %td\n", it->parent, it->cells_name, count, it->list_end - it->cur);
            else
                pr_err("OF: %pOF: phandle %s needs %d, found %td\n", it->parent,
                       it->node ? it->node->full_name : "<no-node>", count, it->list_end - it->cur);
            goto fail;
        }
    }
    it->cur_count = count;
    it->phandle_end = it->cur + count;
    return 0;
fail:
    it->node = nullptr;
    return -EINVAL;
}

int of_phandle_iter_args(of_phandle_iter* it, u32* args, int size) {
    int count = it->cur_count;
    // Arguments beyond the caller's array are dropped with a warning, and the returned count is
    // the reduced one.
    if (WARN_ON(size < count)) count = size;
    for (int i = 0; i < count; i++) args[i] = be32(it->cur + i);
    return count;
}

int __of_parse_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name, int cell_count,
                                 int index, of_ref_args* out) {
    if (index < 0) return -EINVAL;
    of_phandle_iter it;
    // The result can be ignored because a failed start leaves the iterator cleared and the first
    // step below then returns -ENOENT.
    of_phandle_iter_start(&it, np, list_name, cells_name, cell_count);
    for (int cur = 0; cur <= index; cur++) {
        int rc = of_phandle_iter_next(&it);
        if (rc) return rc;
    }
    // The wanted entry exists but is empty, which is reported just like a missing one.
    if (!it.phandle) return -ENOENT;
    if (out) {
        out->np = it.node;
        out->args_count = of_phandle_iter_args(&it, out->args, OF_MAX_PHANDLE_ARGS);
    }
    return 0;
}

namespace {

// Up to n cells of a property (the rest keep their value); false when it
// is missing.
bool read_cells(const of_node* np, const char* name, u32* out, int n) {
    int len;
    const void* v = of_property_value(np, name, &len);
    if (!v) return false;
    for (int i = 0; i < n && (i + 1) * 4 <= len; i++) out[i] = be32((const u8*)v + 4 * i);
    return true;
}

// Follows a specifier through the "<stem>-map" tables from node to node
// until one has no map: the specifier of the last node is the result.
int follow_maps(of_ref_args* out, const char* cells_name, const char* map_name, const char* mask_name,
                const char* pass_name) {
    u32 size;
    if (of_read_u32_prop(out->np, cells_name, &size) || size > OF_MAX_PHANDLE_ARGS) return -EINVAL;
    // The specifier in its current form. It is rewritten after each map, so the next node's table
    // is compared with the translated cells, not the original ones.
    u32 match[OF_MAX_PHANDLE_ARGS];
    memcpy(match, out->args, sizeof(match));
    for (const of_node* cur = out->np; cur;) {
        int len;
        const u8* map = (const u8*)of_property_value(cur, map_name, &len);
        // No map here ends the translation, and out already holds this node and its arguments.
        if (!map) return 0;
        u32 mask[OF_MAX_PHANDLE_ARGS];
        // Without a mask property every bit must match; if the mask is shorter than the specifier,
        // the remaining cells keep all bits set.
        for (u32& m : mask) m = ~0u;
        read_cells(cur, mask_name, mask, OF_MAX_PHANDLE_ARGS);
        int left = len / 4;
        of_node* parent = nullptr;
        u32 new_size = 0;
        bool matched = false;
        // A row is the cells to match, the phandle of the new parent, and as many cells as that
        // parent's cell count says. Rows differ in length, so the parent must be resolved even for
        // a row that does not match, just to find the next one.
        while (left > (int)size + 1 && !matched) {
            matched = true;
            for (u32 i = 0; i < size; i++, map += 4, left--)
                if ((be32(map) ^ match[i]) & mask[i]) matched = false;
            parent = of_node_by_phandle(be32(map));
            map += 4;
            left--;
            if (!parent) return -EINVAL;
            // A row that leads to an unavailable node is passed over, and the search goes on with
            // the next row.
            if (matched) matched = of_device_is_available(parent);
            if (of_read_u32_prop(parent, cells_name, &new_size)) return -EINVAL;
            if (new_size > OF_MAX_PHANDLE_ARGS) {
                pr_warn("OF: %pOF: %s = %u exceeds %d\n", parent, cells_name, new_size, OF_MAX_PHANDLE_ARGS);
                return -EINVAL;
            }
            if (left < (int)new_size) return -EINVAL;
            // Only rows that were rejected are stepped over. On a match map stays at the new
            // arguments, where the copy below reads them.
            if (!matched) {
                map += 4 * new_size;
                left -= (int)new_size;
            }
        }
        if (!matched) return -ENOENT;
        u32 pass[OF_MAX_PHANDLE_ARGS] = {};
        read_cells(cur, pass_name, pass, OF_MAX_PHANDLE_ARGS);
        for (u32 i = 0; i < new_size; i++) {
            u32 v = be32(map + 4 * i);
            // Bits set in the pass mask come from the incoming specifier, the others from the
            // table: table cell 0x10, pass 0x7 and incoming 0x5 give 0x15. Cells beyond the old
            // size have no incoming value and are taken from the table as they are.
            if (i < size) v = (v & ~pass[i]) | (match[i] & pass[i]);
            out->args[i] = match[i] = v;
        }
        out->np = parent;
        out->args_count = (int)new_size;
        size = new_size;
        cur = parent;
    }
    return 0;
}

}  // namespace

int of_parse_phandle_map_args(const of_node* np, const char* list_name, const char* stem, int index,
                              of_ref_args* out) {
    if (index < 0) return -EINVAL;
    // The stem "gpio" gives "#gpio-cells", "gpio-map", "gpio-map-mask" and "gpio-map-pass-thru".
    // GFP_KERNEL allocations may sleep, so this must not be called in atomic context.
    char* cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem);
    char* map_name = kasprintf(GFP_KERNEL, "%s-map", stem);
    char* mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem);
    char* pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem);
    int ret = -ENOMEM;
    if (cells_name && map_name && mask_name && pass_name) {
        ret = __of_parse_phandle_with_args(np, list_name, cells_name, -1, index, out);
        if (!ret) ret = follow_maps(out, cells_name, map_name, mask_name, pass_name);
    }
    kfree(cells_name);
    kfree(map_name);
    kfree(mask_name);
    kfree(pass_name);
    return ret;
}

int of_count_phandle_entries(const of_node* np, const char* list_name, const char* cells_name) {
    // Without a cells property each entry is taken to be a single phandle cell, so the length
    // alone gives the count.
    if (!cells_name) {
        int size;
        if (!of_find_property(np, list_name, &size)) return -ENOENT;
        return size / 4;
    }
    of_phandle_iter it;
    int rc = of_phandle_iter_start(&it, np, list_name, cells_name, -1);
    if (rc) return rc;
    int n = 0;
    while (!(rc = of_phandle_iter_next(&it))) n++;
    // At this point -ENOENT just means the end of the list, so the count is returned; other errors
    // pass through. Empty entries are counted. A missing list has already returned its own -ENOENT
    // above.
    return rc == -ENOENT ? n : rc;
}

// --- changes -----------------------------------------------------------------

int of_property_add(of_node* np, of_property* prop) {
    mutex_guard g(&of_tree_mutex);
    {
        spinlock_irqsave_guard l(&of_tree_lock);
        of_property** next = &np->properties;
        for (; *next; next = &(*next)->next)
            if (!strcmp((*next)->name, prop->name)) return -EEXIST;
        // Ends the new tail before it is linked, so a walk that reaches prop stops there.
        prop->next = nullptr;
        *next = prop;
    }
    // Runs after the spinlock is released but still under the mutex, so sysfs changes follow the
    // same order as list changes.
    return of_property_sysfs_add(np, prop);
}

int of_property_remove(of_node* np, of_property* prop) {
    if (!prop) return -ENODEV;
    mutex_guard g(&of_tree_mutex);
    bool found = false;
    {
        spinlock_irqsave_guard l(&of_tree_lock);
        for (of_property** next = &np->properties; *next; next = &(*next)->next) {
            // Matches by address, not by name: another property with an equal name is not removed,
            // and the result is then -ENODEV.
            if (*next == prop) {
                *next = prop->next;
                // The property is moved to the node's dead list instead of being freed, so value
                // pointers handed out earlier still point at existing memory.
                prop->next = np->deadprops;
                np->deadprops = prop;
                found = true;
                break;
            }
        }
    }
    if (!found) return -ENODEV;
    of_property_sysfs_remove(np, prop);
    return 0;
}

// --- aliases ---------------------------------------------------------------

void of_scan_aliases(of_dt_alloc_t alloc) {
    // Must be set before stdout is resolved below, because a path such as "serial0:115200n8" is
    // looked up through this node.
    of_aliases_node = of_node_by_path("/aliases");
    of_chosen_node = of_node_by_path("/chosen");
    if (!of_chosen_node) of_chosen_node = of_node_by_path("/chosen@0");
    if (of_chosen_node) {
        const char* name = (const char*)of_property_value(of_chosen_node, "stdout-path", nullptr);
        if (!name) name = (const char*)of_property_value(of_chosen_node, "orvex,stdout-path", nullptr);
        if (!name && of_aliases_node) name = (const char*)of_property_value(of_aliases_node, "stdout", nullptr);
        if (name) {
            // The options keep pointing into the property value, so that value has to stay in
            // place as long as of_stdout_options is used.
            of_stdout_node = of_find_node_opts_by_path(name, &of_stdout_options);
            if (of_stdout_node) of_stdout_node->fwnode.flags |= FWNODE_FLAG_BEST_EFFORT;
        }
    }
    if (!of_aliases_node) return;
    for (of_property* pp = of_aliases_node->properties; pp; pp = pp->next) {
        // These describe the aliases node itself and are not aliases.
        if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") || !strcmp(pp->name, "orvex,phandle"))
            continue;
        of_node* np = of_node_by_path((const char*)pp->value);
        if (!np) continue;
        const char* start = pp->name;
        const char* end = start + strlen(start);
        while (end > start && isdigit(*(end - 1))) end--;
        // Names without a trailing number get no record, though path lookups still resolve them
        // from the property. The digits are scanned from the end, so "i2c1" splits into stem "i2c"
        // and id 1.
        if (!*end) continue;
        int id;
        if (kstrtoint(end, 10, &id) < 0) continue;
        size_t stem_len = end - start;
        // The stem is stored behind the record, with one extra byte that the memset below turns
        // into its terminator.
        of_alias_record* ap = (of_alias_record*)alloc(sizeof(*ap) + stem_len + 1, 4);
        if (!ap) continue;
        memset(ap, 0, sizeof(*ap) + stem_len + 1);
        ap->alias = start;
        ap->np = np;
        ap->id = id;
        memcpy(ap->stem, start, stem_len);
        list_add_tail(&ap->link, &of_alias_list);
    }
}

// --- processors ------------------------------------------------------------

of_node* of_next_cpu_node(of_node* prev) {
    static const char* const failed[] = {"fail", "fail-", nullptr};
    of_node* cpus = of_node_by_path("/cpus");
    if (!cpus) return nullptr;
    for (of_node* np = prev ? prev->sibling : cpus->child; np; np = np->sibling) {
        if (of_find_property(np, "status", nullptr) && of_node_status_in(np, failed)) continue;
        const char* type = (const char*)of_property_value(np, "device_type", nullptr);
        if (of_node_name_eq(np, "cpu") || (type && !strcmp(type, "cpu"))) return np;
    }
    return nullptr;
}

of_node* of_next_cache_node(const of_node* np) {
    u32 ph;
    // A successful read returns 0, so next-level-cache is tried only when l2-cache cannot be read.
    if (!of_read_u32_prop(np, "l2-cache", &ph) || !of_read_u32_prop(np, "next-level-cache", &ph))
        return of_node_by_phandle(ph);
    return nullptr;
}

u64 of_cpu_hw_id(const of_node* cpun, unsigned int thread) {
    int n = of_addr_cells(cpun), len;
    const u32* reg = (const u32*)of_property_value(cpun, "reg", &len);
    // All ones signals failure. The length check makes sure that reg covers the wanted thread,
    // with n cells for each.
    if (!reg || n <= 0 || len / 4 < n * (int)(thread + 1)) return ~0ull;
    u64 v = 0;
    // Joins the thread's cells, highest first. With n = 2, thread 1 uses cells 2 and 3.
    for (int i = 0; i < n; i++) v = (v << 32) | be32(reg + thread * n + i);
    return v;
}

namespace {
// The one processor's physical id, as the loader recorded it in the tree.
u32 processor_phys_id(int cpu) { return cpu == 0 && boot_fdt_blob ? fdt_boot_cpuid_phys(boot_fdt_blob) : 0; }
}  // namespace

bool of_cpu_match_phys_id(const of_node* cpun, int cpu, unsigned int* thread) {
    u32 phys = processor_phys_id(cpu);
    int ac = of_addr_cells(cpun);
    static const char* const id_props[] = {"ibm,ppc-interrupt-server#s", "reg"};
    // The first of these properties that exists decides alone: if it does not list the id, reg is
    // not tried as a second chance.
    for (const char* name : id_props) {
        int len;
        const u32* cells = (const u32*)of_property_value(cpun, name, &len);
        if (!cells) continue;
        if (ac != 1 && ac != 2) return false;
        // Each id takes ac cells, and its position in the list is the thread number. With ac = 2
        // the cells {0, 4, 0, 5} hold id 4 for thread 0 and id 5 for thread 1.
        for (int t = 0; (t + 1) * ac * 4 <= len; t++) {
            u64 id = ac == 1 ? be32(cells + t) : ((u64)be32(cells + 2 * t) << 32) | be32(cells + 2 * t + 1);
            if (id == phys) {
                if (thread) *thread = t;
                return true;
            }
        }
        return false;
    }
    // Reached only when neither property exists. A node without an id, under a parent with zero
    // address cells, can stand only for physical id 0.
    if (ac == 0 && phys == 0) {
        if (thread) *thread = 0;
        return true;
    }
    return false;
}

of_node* of_cpu_node_for(int cpu, unsigned int* thread) {
    for (of_node* np = of_next_cpu_node(nullptr); np; np = of_next_cpu_node(np))
        if (of_cpu_match_phys_id(np, cpu, thread)) return np;
    return nullptr;
}

of_node* of_cpu_device_node(int cpu) {
    device* dev = cpu_device_of(cpu);
    // The node attached to the CPU device is preferred; the tree is searched only when there is no
    // device or it has no node.
    if (dev && dev->of_node) return dev->of_node;
    return of_cpu_node_for(cpu, nullptr);
}
