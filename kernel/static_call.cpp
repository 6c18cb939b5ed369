// Static calls: the target of a key changes by rewriting its trampoline
// and every call site of the key, in the kernel's table and in each
// module's.  A key's type word holds the kernel's first site (bit 0 set),
// or, once modules use the key, the list of its owners.
#include <asm/code-patching.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/static_call.h>

// Each call site is a record of two self-relative offsets, one to the branch instruction and one
// to the key, with flags in the key offset's low bits. Sorting the records brings the sites of a
// key together, so an owner needs to remember only the first of them. An update stores the new
// function in the key, rewrites the trampoline and then walks the kernel's run or the list of
// owners, patching each site. Module events add and remove owners. One mutex covers the updates,
// the list changes and the overlap query, and static_call_init has to run before updates.
extern "C" char _stext[], _etext[], _sinittext[], _einittext[];
extern "C" int system_state;

// One owner's run of sites for a key.
struct static_call_owner_link {
    static_call_owner_link* next;
    // Null for the link that stands for the kernel's own sites.
    module* mod;
    // First site of the run, which ends where the key changes or the owner's table stops. The
    // kernel's link may hold null here.
    static_call_site* sites;
    // A module's sites: where each branched when it was loaded (the key's
    // trampoline, directly or through a stub), taken when the target is
    // out of the site's reach.
    void** fallback;
};

namespace {

DEFINE_MUTEX(static_call_patch_mutex);
int static_calls_ready;

// Flags in the two low bits of a site's key word; they rely on keys being aligned to at least four
// bytes.
constexpr unsigned long SITE_TAIL = 1;
constexpr unsigned long SITE_INIT = 2;
constexpr unsigned long TYPE_KERNEL = 1;

// The offset counts from the field itself, not from the start of the record, so a record cannot be
// copied elsewhere without adjusting it.
unsigned long site_addr(const static_call_site* s) { return (unsigned long)&s->addr + s->addr; }
unsigned long site_key_word(const static_call_site* s) { return (unsigned long)&s->key + s->key; }
static_call_record* site_key(const static_call_site* s) {
    return (static_call_record*)(site_key_word(s) & ~(SITE_TAIL | SITE_INIT));
}
bool site_is_tail(const static_call_site* s) { return site_key_word(s) & SITE_TAIL; }
bool site_is_init(const static_call_site* s) { return site_key_word(s) & SITE_INIT; }
// Changes the stored offset rather than the sum. The field is four-byte aligned, so the low two
// bits of the offset and of the resulting key word agree.
void site_set_init(static_call_site* s, bool init) {
    s->key = init ? (s->key | (s32)SITE_INIT) : (s->key & ~(s32)SITE_INIT);
}

// Exchanges two records, keeping what each field designates.
void site_swap(static_call_site* a, static_call_site* b) {
    // The distance is in bytes. With b 0x10 above a, an offset of 0x100 in b must become 0x110 in
    // a to reach the same address, and one going the other way shrinks by 0x10. The sums stay
    // equal, so the flag bits survive too.
    s32 d = (s32)((char*)b - (char*)a);
    static_call_site t = *a;
    a->addr = b->addr + d;
    a->key = b->key + d;
    b->addr = t.addr - d;
    b->key = t.key - d;
}

// By key address, then by site address.
void sites_sort(static_call_site* start, static_call_site* stop) {
    // An insertion sort: each record sinks until its left neighbour is not greater. sites_write
    // and the owner lists depend on the result, because they take a key's sites to be adjacent.
    for (static_call_site* i = start + 1; i < stop; i++)
        for (static_call_site* j = i; j > start; j--) {
            unsigned long ka = (unsigned long)site_key(j - 1), kb = (unsigned long)site_key(j);
            if (ka < kb || (ka == kb && site_addr(j - 1) <= site_addr(j))) break;
            site_swap(j - 1, j);
        }
}

bool in_kernel_text(unsigned long a) {
    return (a >= (unsigned long)_stext && a < (unsigned long)_etext) ||
           (a >= (unsigned long)_sinittext && a < (unsigned long)_einittext);
}

// A type word of zero also counts as the list form, with no owners in it; the walks over it then
// do nothing.
bool key_has_owners(const static_call_record* key) { return !(key->type & TYPE_KERNEL); }
static_call_owner_link* key_owners(const static_call_record* key) { return (static_call_owner_link*)key->type; }
static_call_site* key_kernel_sites(const static_call_record* key) {
    return (static_call_site*)(key->type & ~TYPE_KERNEL);
}

// Finds the end of an owner's table and whether its init sites may still be written: for a module
// while it is coming, for the kernel while system_state is below 3.
void owner_bounds(module* mod, static_call_site** stop, bool* init) {
    if (mod) {
        *stop = (static_call_site*)mod->static_call_sites + mod->num_static_call_sites;
        *init = mod->state == MODULE_STATE_COMING;
    } else {
        *stop = __stop_static_call_sites;
        *init = system_state < 3;
    }
}

// Sites of one owner from its first one while their key is this key.
void sites_write(static_call_record* key, void* tramp, void** fallback, static_call_site* s,
                 static_call_site* stop, bool init) {
    // The index moves on with the site even when one is skipped, so fallback[i] stays matched to
    // its site. This holds only if s is the first site of the run.
    for (int i = 0; s < stop && site_key(s) == key; s++, i++) {
        if (!init && site_is_init(s)) continue;
        unsigned long a = site_addr(s);
        // Nothing is written outside known kernel or module text; a site flagged as init is passed
        // over without a warning.
        if (!in_kernel_text(a) && !module_text_owner(a)) {
            if (!site_is_init(s)) WARN_ONCE(1, "can't patch static call site at %pS", (void*)a);
            continue;
        }
        arch_static_call_transform((void*)a, fallback ? fallback[i] : tramp, key->func, site_is_tail(s));
    }
}

void key_sites_write(static_call_record* key, void* tramp) {
    static_call_site* stop;
    bool init;
    if (key_has_owners(key)) {
        for (static_call_owner_link* l = key_owners(key); l; l = l->next) {
            owner_bounds(l->mod, &stop, &init);
            if (l->sites) sites_write(key, tramp, l->fallback, l->sites, stop, init);
        }
        return;
    }
    static_call_site* s = key_kernel_sites(key);
    if (!s) return;
    owner_bounds(nullptr, &stop, &init);
    sites_write(key, tramp, nullptr, s, stop, init);
}

}  // namespace

void __static_call_update(static_call_record* key, void* tramp, void* func) {
    mutex_lock(&static_call_patch_mutex);
    if (key->func != func) {
        // Stored before the sites are visited, since sites_write takes the target from the key.
        key->func = func;
        // A null site leaves only the trampoline to be rewritten.
        arch_static_call_transform(nullptr, tramp, func, false);
        WARN_ON_ONCE(!static_calls_ready);
        key_sites_write(key, tramp);
    }
    mutex_unlock(&static_call_patch_mutex);
}

void static_call_ready_raise() {
    WARN_ON_ONCE(!static_calls_ready);
    static_calls_ready++;
}

bool static_call_text_overlaps(void* start, void* end) {
    unsigned long lo = (unsigned long)start, hi = (unsigned long)end;
    auto overlaps = [&](const static_call_site* s, const static_call_site* stop, bool init) {
        for (; s < stop; s++) {
            if (!init && site_is_init(s)) continue;
            unsigned long a = site_addr(s);
            // A site covers four bytes and hi is inclusive. For a site at 0x1000, a range starting
            // at 0x1002 overlaps because 0x1004 is above it, while one ending at 0xfff does not.
            if (a <= hi && a + 4 > lo) return true;
        }
        return false;
    };
    bool ret = false;
    mutex_lock(&static_call_patch_mutex);
    ret = overlaps(__start_static_call_sites, __stop_static_call_sites, system_state < 3);
    module* mod = module_text_owner(lo);
    WARN_ON_ONCE(module_text_owner(hi) != mod);
    // The reference keeps the module from being unloaded while its table is read; if it cannot be
    // taken, the module's sites are not considered.
    if (!ret && mod && try_module_get(mod)) {
        static_call_site* s = (static_call_site*)mod->static_call_sites;
        ret = overlaps(s, s + mod->num_static_call_sites, true);
        module_put(mod);
    }
    mutex_unlock(&static_call_patch_mutex);
    return ret;
}

// ---- module events ----

namespace {

// Also the undo step for a failed module_sites_coming, so it has to cope with keys that were never
// reached or that have no link for this module.
void module_sites_going(module* mod) {
    static_call_site* start = (static_call_site*)mod->static_call_sites;
    static_call_site* stop = start + mod->num_static_call_sites;
    static_call_record* prev = nullptr;
    for (static_call_site* s = start; s < stop; s++) {
        static_call_record* key = site_key(s);
        // The table is sorted by key, so comparing with the previous one visits each key once.
        if (key == prev) continue;
        prev = key;
        // A site naming code instead of a key was refused on the way in;
        // what lies there is instructions, not a key's words.
        unsigned long k = (unsigned long)key;
        if (in_kernel_text(k) || module_text_owner(k)) continue;
        // Still in the kernel's plain form, so no module was linked to this key.
        if (!key_has_owners(key)) continue;
        static_call_owner_link* head = key_owners(key);
        static_call_owner_link* prevl = nullptr;
        for (static_call_owner_link* l = head; l; prevl = l, l = l->next) {
            if (l->mod != mod) continue;
            if (prevl)
                prevl->next = l->next;
            else
                head = l->next;
            kfree(l->fallback);
            kfree(l);
            break;
        }
        // Only the kernel's run left: the key goes back to its plain form.
        if (head && !head->next && !head->mod) {
            key->type = (unsigned long)head->sites | TYPE_KERNEL;
            kfree(head);
        } else {
            key->type = (unsigned long)head;
        }
    }
}

int module_sites_coming(module* mod) {
    static_call_site* start = (static_call_site*)mod->static_call_sites;
    static_call_site* stop = start + mod->num_static_call_sites;
    if (!start || start == stop) return 0;
    // Sorting comes first, because the run lengths and the fallback indexes below are taken from
    // the sorted order.
    sites_sort(start, stop);
    unsigned long ilo = (unsigned long)mod->mem[MOD_INIT_TEXT].base;
    unsigned long ihi = ilo + mod->mem[MOD_INIT_TEXT].size;
    int err = 0;
    static_call_record* prev = nullptr;
    for (static_call_site* s = start; s < stop; s++) {
        unsigned long a = site_addr(s);
        // The flag is derived from where the site lies in the module's memory, replacing whatever
        // the record held.
        site_set_init(s, a >= ilo && a < ihi);
        static_call_record* key = site_key(s);
        unsigned long k = (unsigned long)key;
        if (in_kernel_text(k) || module_text_owner(k)) {
            _printk(KERN_WARNING "Failed to fixup __raw_static_call() usage at: %ps\n", (void*)a);
            err = -EINVAL;
            goto fail;
        }
        if (key != prev) {
            prev = key;
            // The first module to use a key lists the kernel's run too.
            if (!key_has_owners(key)) {
                auto* base = (static_call_owner_link*)kzalloc(sizeof(static_call_owner_link), GFP_KERNEL);
                if (!base) {
                    err = -ENOMEM;
                    goto fail;
                }
                // The kernel's run has to be read out of the type word before the link's address
                // overwrites it. The link's mod stays null from the zeroed allocation.
                base->sites = key_kernel_sites(key);
                key->type = (unsigned long)base;
            }
            auto* l = (static_call_owner_link*)kzalloc(sizeof(static_call_owner_link), GFP_KERNEL);
            if (!l) {
                err = -ENOMEM;
                goto fail;
            }
            l->mod = mod;
            l->sites = s;
            // New owners go to the front, so the kernel's link stays last.
            l->next = key_owners(key);
            key->type = (unsigned long)l;
            // Counts the run: three adjacent sites with this key give n = 3 and three fallback
            // slots.
            int n = 1;
            while (s + n < stop && site_key(s + n) == key) n++;
            l->fallback = (void**)kcalloc(n, sizeof(void*), GFP_KERNEL);
            if (!l->fallback) {
                err = -ENOMEM;
                goto fail;
            }
            // The original branches must be read before sites_write replaces them.
            for (int i = 0; i < n; i++) l->fallback[i] = (void*)branch_target_address((const u32*)site_addr(s + i));
            // No trampoline is needed because each site has its own fallback. Init sites are
            // included, as their text is still present at this stage.
            sites_write(key, nullptr, l->fallback, s, stop, true);
        }
    }
    return 0;
fail:
    _printk(KERN_WARNING "Failed to allocate memory for static calls\n");
    // Takes out the links made so far, while the caller still holds the mutex.
    module_sites_going(mod);
    return err;
}

int static_call_module_notify(notifier_entry*, unsigned long val, void* data) {
    module* mod = (module*)data;
    int ret = 0;
    mutex_lock(&static_call_patch_mutex);
    if (val == MODULE_STATE_COMING)
        ret = module_sites_coming(mod);
    else if (val == MODULE_STATE_GOING)
        module_sites_going(mod);
    mutex_unlock(&static_call_patch_mutex);
    // An error from a coming module travels back through the notifier result, and the load is
    // refused.
    return notifier_from_errno(ret);
}

notifier_entry static_call_module_nb = {static_call_module_notify, nullptr, 0};

}  // namespace

// The kernel's own sites, sorted and pointed at their keys' targets.
void static_call_init() {
    if (static_calls_ready) return;
    mutex_lock(&static_call_patch_mutex);
    static_call_site* start = __start_static_call_sites;
    static_call_site* stop = __stop_static_call_sites;
    sites_sort(start, stop);
    static_call_record* prev = nullptr;
    for (static_call_site* s = start; s < stop; s++) {
        unsigned long a = site_addr(s);
        site_set_init(s, a >= (unsigned long)_sinittext && a < (unsigned long)_einittext);
        static_call_record* key = site_key(s);
        if (key != prev) {
            prev = key;
            // Only the first site of each run is recorded; the records' alignment leaves bit 0
            // free for the kernel mark.
            key->type = (unsigned long)s | TYPE_KERNEL;
        }
    }
    // A kernel site reaches its trampoline: point each at its target.
    for (static_call_site* s = start; s < stop; s++) {
        static_call_record* key = site_key(s);
        void* tramp = (void*)branch_target_address((const u32*)site_addr(s));
        // Stopping at s + 1 limits the write to this one site, since each trampoline address is
        // read from the site's own branch just before that branch is replaced.
        sites_write(key, tramp, nullptr, s, s + 1, true);
    }
    static_calls_ready = 1;
    mutex_unlock(&static_call_patch_mutex);
    module_event_register(&static_call_module_nb);
}
