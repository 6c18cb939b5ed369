// The static-key core: counts, and the rewriting of every site of a key,
// in the kernel's table and in each module's.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jump_label.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/workqueue.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[], __init_end[];
extern "C" int system_state;
extern bool static_keys_ready;
void jump_table_sort(jump_entry* start, jump_entry* stop, unsigned long init_lo, unsigned long init_hi);

DEFINE_MUTEX(static_key_patch_mutex);

namespace {

// One owner's run of entries for a key that modules share.
struct static_key_owner_link {
    static_key_owner_link* next;
    jump_entry* entries;
    module* mod;
};

void check_ready(const char* fn, static_key* key) {
    if (!static_keys_ready) WARN(1, "%s(): static key '%pS' used before call to jump_label_init()", fn, key);
}

bool key_linked(const static_key* key) { return key->sites_word & JUMP_TYPE_LINKED; }
bool key_initially_true(const static_key* key) { return key->sites_word & JUMP_TYPE_TRUE; }
jump_entry* key_entries(const static_key* key) { return (jump_entry*)(key->sites_word & ~JUMP_TYPE_MASK); }
static_key_owner_link* key_links(const static_key* key) {
    return (static_key_owner_link*)(key->sites_word & ~JUMP_TYPE_MASK);
}
void key_set_entries(static_key* key, jump_entry* e) {
    key->sites_word = (unsigned long)e | (key->sites_word & JUMP_TYPE_TRUE);
}
void key_set_links(static_key* key, static_key_owner_link* l) {
    key->sites_word = (unsigned long)l | (key->sites_word & JUMP_TYPE_TRUE) | JUMP_TYPE_LINKED;
}

bool in_kernel_text(unsigned long a) {
    return (a >= (unsigned long)_stext && a < (unsigned long)_etext) ||
           (a >= (unsigned long)_sinittext && a < (unsigned long)_einittext);
}

int entry_mode(static_key* key, const jump_entry* e) {
    bool enabled = atomic_read(&key->enable_count) != 0;
    return (enabled ^ jump_entry_is_branch(e)) ? 1 : 0;
}

void update_run(static_key* key, jump_entry* e, jump_entry* stop, bool init) {
    for (; e < stop && jump_entry_key(e) == key; e++) {
        if (!init && jump_entry_is_init(e)) continue;
        unsigned long code = jump_entry_code(e);
        if (in_kernel_text(code) || module_text_owner(code)) {
            static_branch_transform(e, entry_mode(key, e));
        } else if (!jump_entry_is_init(e)) {
            WARN_ONCE(1, "can't patch jump_label at %pS", (void*)code);
        }
    }
}

void owner_bounds(module* mod, jump_entry** stop, bool* init) {
    if (mod) {
        *stop = (jump_entry*)mod->jump_entries + mod->num_jump_entries;
        *init = mod->state == MODULE_STATE_COMING;
    } else {
        *stop = __stop___jump_table;
        *init = system_state < 3;
    }
}

module* owner_of(void* addr) {
    module* m = module_find_by_address((unsigned long)addr);
    return m;
}

void static_key_sites_write(static_key* key) {
    jump_entry* stop;
    bool init;
    if (key_linked(key)) {
        for (static_key_owner_link* l = key_links(key); l; l = l->next) {
            owner_bounds(l->mod, &stop, &init);
            if (l->entries) update_run(key, l->entries, stop, init);
        }
        return;
    }
    jump_entry* e = key_entries(key);
    if (!e) return;
    owner_bounds(owner_of(key), &stop, &init);
    update_run(key, e, stop, init);
}

}  // namespace

int static_key_enable_count(static_key* key) {
    int n = atomic_read(&key->enable_count);
    return n < 0 ? 1 : n;
}

bool static_key_fast_inc_not_disabled(static_key* key) {
    check_ready("static_key_fast_inc_not_disabled", key);
    int v = atomic_read(&key->enable_count);
    do {
        if (v <= 0 || v > 0x7ffffffe) return false;
    } while (!atomic_try_cmpxchg(&key->enable_count, &v, v + 1));
    return true;
}

bool static_key_slow_inc(static_key* key) {
    check_ready("static_key_slow_inc", key);
    if (static_key_fast_inc_not_disabled(key)) return true;
    mutex_lock(&static_key_patch_mutex);
    bool ret = true;
    if (!atomic_read(&key->enable_count)) {
        atomic_set(&key->enable_count, -1);
        static_key_sites_write(key);
        atomic_set(&key->enable_count, 1);
    } else if (WARN_ON_ONCE(!static_key_fast_inc_not_disabled(key))) {
        ret = false;
    }
    mutex_unlock(&static_key_patch_mutex);
    return ret;
}

void static_key_slow_dec(static_key* key) {
    check_ready("static_key_slow_dec", key);
    int v = atomic_read(&key->enable_count);
    while (v > 1)
        if (atomic_try_cmpxchg(&key->enable_count, &v, v - 1)) return;
    mutex_lock(&static_key_patch_mutex);
    v = atomic_read(&key->enable_count);
    if (WARN_ON_ONCE(v <= 0)) {
        mutex_unlock(&static_key_patch_mutex);
        return;
    }
    if (atomic_dec_and_test(&key->enable_count)) static_key_sites_write(key);
    mutex_unlock(&static_key_patch_mutex);
}

void static_key_enable_cpuslocked(static_key* key) {
    check_ready("static_key_enable_cpuslocked", key);
    if (atomic_read(&key->enable_count) > 0) {
        WARN_ON_ONCE(atomic_read(&key->enable_count) != 1);
        return;
    }
    mutex_lock(&static_key_patch_mutex);
    if (!atomic_read(&key->enable_count)) {
        atomic_set(&key->enable_count, -1);
        static_key_sites_write(key);
        atomic_set(&key->enable_count, 1);
    }
    mutex_unlock(&static_key_patch_mutex);
}

void static_key_disable_cpuslocked(static_key* key) {
    check_ready("static_key_disable_cpuslocked", key);
    if (atomic_read(&key->enable_count) != 1) {
        WARN_ON_ONCE(atomic_read(&key->enable_count) != 0);
        return;
    }
    mutex_lock(&static_key_patch_mutex);
    if (atomic_cmpxchg(&key->enable_count, 1, 0) == 1) static_key_sites_write(key);
    mutex_unlock(&static_key_patch_mutex);
}

void static_key_switch_on(static_key* key) { static_key_enable_cpuslocked(key); }
void static_key_switch_off(static_key* key) { static_key_disable_cpuslocked(key); }

bool static_key_text_overlaps(void* start, void* end) {
    unsigned long s = (unsigned long)start, e = (unsigned long)end;
    for (jump_entry* j = __start___jump_table; j < __stop___jump_table; j++) {
        if (jump_entry_is_init(j) && system_state >= 3) continue;
        unsigned long c = jump_entry_code(j);
        if (c <= e && c + 4 > s) return true;
    }
    module* mod = module_text_owner(s);
    if (!mod) return false;
    WARN_ON_ONCE(module_text_owner(e) != mod);
    if (!try_module_get(mod)) return false;
    bool hit = false;
    jump_entry* je = (jump_entry*)mod->jump_entries;
    for (unsigned i = 0; i < mod->num_jump_entries && !hit; i++) {
        unsigned long c = jump_entry_code(&je[i]);
        hit = c <= e && c + 4 > s;
    }
    module_put(mod);
    return hit;
}

// ---- module events ----

namespace {

bool within_module(void* addr, module* mod) { return module_find_by_address((unsigned long)addr) == mod; }

void module_keys_going(module* mod) {
    jump_entry* start = (jump_entry*)mod->jump_entries;
    jump_entry* stop = start + mod->num_jump_entries;
    static_key* prev = nullptr;
    for (jump_entry* e = start; e < stop; e++) {
        static_key* key = jump_entry_key(e);
        if (key == prev) continue;
        prev = key;
        if (within_module(key, mod)) continue;
        if (WARN_ON_ONCE(!key_linked(key))) continue;
        static_key_owner_link* head = key_links(key);
        static_key_owner_link* prevl = nullptr;
        for (static_key_owner_link* l = head; l; prevl = l, l = l->next) {
            if (l->mod != mod) continue;
            if (prevl)
                prevl->next = l->next;
            else
                head = l->next;
            kfree(l);
            break;
        }
        if (head && !head->next) {
            jump_entry* e0 = head->entries;
            kfree(head);
            key_set_entries(key, e0);
        } else {
            key_set_links(key, head);
        }
    }
}

int module_keys_coming(module* mod) {
    jump_entry* start = (jump_entry*)mod->jump_entries;
    jump_entry* stop = start + mod->num_jump_entries;
    if (!start) return 0;
    unsigned long ilo = (unsigned long)mod->mem[MOD_INIT_TEXT].base;
    jump_table_sort(start, stop, ilo, ilo + mod->mem[MOD_INIT_TEXT].size);
    static_key* prev = nullptr;
    for (jump_entry* e = start; e < stop; e++) {
        static_key* key = jump_entry_key(e);
        if (key != prev) {
            prev = key;
            if (within_module(key, mod)) {
                key_set_entries(key, e);
            } else {
                if (!key_linked(key)) {
                    static_key_owner_link* base = (static_key_owner_link*)kzalloc(sizeof(*base), GFP_KERNEL);
                    if (!base) goto nomem;
                    base->entries = key_entries(key);
                    base->mod = owner_of(key);
                    key_set_links(key, base);
                }
                static_key_owner_link* l = (static_key_owner_link*)kzalloc(sizeof(*l), GFP_KERNEL);
                if (!l) goto nomem;
                l->entries = e;
                l->mod = mod;
                l->next = key_links(key);
                key_set_links(key, l);
            }
        }
        // A site whose key already differs from its compiled form.
        if ((atomic_read(&key->enable_count) != 0) != key_initially_true(key))
            static_branch_transform(e, entry_mode(key, e));
    }
    return 0;
nomem:
    _printk(KERN_WARNING "Failed to allocate memory: jump_label may not work properly.\n");
    module_keys_going(mod);
    return -ENOMEM;
}

int jump_label_module_notify(notifier_entry*, unsigned long val, void* data) {
    module* mod = (module*)data;
    int ret = 0;
    mutex_lock(&static_key_patch_mutex);
    if (val == MODULE_STATE_COMING) {
        ret = module_keys_coming(mod);
    } else if (val == MODULE_STATE_GOING) {
        module_keys_going(mod);
    }
    mutex_unlock(&static_key_patch_mutex);
    return notifier_from_errno(ret);
}

notifier_entry jump_label_module_nb = {jump_label_module_notify, nullptr, 1};

}  // namespace

void jump_label_events_init() { module_event_register(&jump_label_module_nb); }

// ---- deferred keys ----

namespace {
void jump_label_update_timeout(work_item* work) {
    static_key_delayed* key = container_of(container_of(work, delayed_work_item, work), static_key_delayed, work);
    static_key_slow_dec(&key->key);
}
}  // namespace

void __static_key_slow_dec_deferred(static_key* key, delayed_work_item* work, unsigned long timeout) {
    check_ready("__static_key_slow_dec_deferred", key);
    int v = atomic_read(&key->enable_count);
    while (v > 1)
        if (atomic_try_cmpxchg(&key->enable_count, &v, v - 1)) return;
    queue_delayed_work(system_wq, work, timeout);
}

void __static_key_deferred_flush(void* key, delayed_work_item* work) {
    check_ready("__static_key_deferred_flush", (static_key*)key);
    flush_delayed_work(work);
}

void jump_label_rate_limit(static_key_delayed* key, unsigned long rl) {
    check_ready("jump_label_rate_limit", &key->key);
    key->timeout = rl;
    INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}
