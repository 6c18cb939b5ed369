// Parameters: parsing argument text against parameter tables and the
// standard value types.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/irqflags.h>
#include <orvex/kstrtox.h>
#include <orvex/list.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/irqflags.h>

#include <orvex/slab.h>

// Treats - and _ as the same character, so log-level matches log_level. The mismatch test comes
// first, so true is returned only when both strings end together; a mere prefix does not match.
bool param_name_equal(const char* a, const char* b) {
    for (;; a++, b++) {
        char ca = *a == '-' ? '_' : *a, cb = *b == '-' ? '_' : *b;
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

// The parameter lock: built-in parameters share one, each module has its
// own; sets and sysfs reads run with it.
DEFINE_MUTEX(builtin_param_mutex);
void kernel_param_lock(module* mod) { mutex_lock(mod ? &mod->param_lock : &builtin_param_mutex); }
void kernel_param_unlock(module* mod) { mutex_unlock(mod ? &mod->param_lock : &builtin_param_mutex); }

namespace {

// The first entry with a matching name decides, and later ones of that name are not looked at.
// Without a match the unknown handler's result is returned, or -ENOENT if there is no handler.
int parse_one(char* param, char* val, const char* doing, const param_entry* params, unsigned num, s16 min_level,
              s16 max_level, void* arg, param_unknown_fn unknown) {
    for (unsigned i = 0; i < num; i++) {
        const param_entry* p = &params[i];
        if (!param_name_equal(param, p->name)) continue;
        // A known parameter outside the requested levels counts as handled, so a pass over one
        // level range does not report the parameters of another as unknown.
        if (p->level < min_level || p->level > max_level) return 0;
        if (!val && !(p->ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
        kernel_param_lock(p->mod);
        if (p->flags & KERNEL_PARAM_FL_UNSAFE) {
            _printk(KERN_NOTICE "Setting dangerous option %s - tainting kernel\n", p->name);
            kernel_taint_set(TAINT_USER, true);
        }
        int err = p->ops->set(val, p);
        kernel_param_unlock(p->mod);
        return err;
    }
    if (unknown) return unknown(param, val, doing, arg);
    return -ENOENT;
}

}  // namespace

// Returns null when the whole text was used, the rest of the text after a bare "--", or an
// ERR_PTR. A bad option does not stop the parsing; the error returned is that of the last one that
// failed, and it takes precedence over the rest after "--".
char* params_parse_string(const char* doing, char* args, const param_entry* params, unsigned num, s16 min_level,
                          s16 max_level, void* arg, param_unknown_fn unknown) {
    int err = 0;
    while (*args == ' ' || *args == '\t' || *args == '\n') args++;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && !strcmp(param, "--")) return err ? (char*)ERR_PTR(err) : args;
        bool irqs_were_off = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irqs_were_off && !irqs_disabled())
            _printk(KERN_WARNING "%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        // Goes on with the while loop and so skips err = ret, which keeps an earlier error.
        case 0: continue;
        case -ENOENT: _printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param); break;
        case -ENOSPC:
            _printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default: _printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param); break;
        }
        err = ret;
    }
    return err ? (char*)ERR_PTR(err) : nullptr;
}

// ---- the standard types ----

#define STANDARD_PARAM(name, type, format, conv)                                                                 \
    int param_set_##name(const char* val, const param_entry* kp) {                                               \
        if (!val) return -EINVAL;                                                                                \
        return conv(val, 0, (type*)kp->arg);                                                                     \
    }                                                                                                            \
    int param_get_##name(char* buffer, const param_entry* kp) {                                                  \
        return scnprintf(buffer, 4096, format "\n", *((type*)kp->arg));                                          \
    }                                                                                                            \
    const param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

namespace {
// Limits unsigned long parameters to 32 bits: 4294967295 is stored, 4294967296 gives -ERANGE. On
// failure res is not written.
int kstrtoulong32(const char* s, unsigned base, unsigned long* res) {
    unsigned long long v;
    int r = kstrtoull(s, base, &v);
    if (r) return r;
    if (v > 0xffffffffull) return -ERANGE;
    *res = (unsigned long)v;
    return 0;
}
}  // namespace

// Each line defines the setter, the getter and the ops table of its type. Base 0 lets the text
// choose the base, so 0x10 stores 16. A bare name is refused by parse_one, as the ops flags are 0,
// and again by the setter's null check.
STANDARD_PARAM(byte, u8, "%hhu", kstrtou8)
STANDARD_PARAM(short, s16, "%hi", kstrto_short)
STANDARD_PARAM(ushort, u16, "%hu", kstrtou16)
STANDARD_PARAM(int, int, "%i", kstrtoint)
STANDARD_PARAM(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM(ulong, unsigned long, "%lu", kstrtoulong32)
STANDARD_PARAM(ullong, unsigned long long, "%llu", kstrtoull)
const param_ops param_ops_u8 = param_ops_byte;
const param_ops param_ops_u64 = param_ops_ullong;

// Both bounds are allowed values. A failed conversion also comes back as -EINVAL, whatever its own
// code was, and the old value then stays.
int param_set_uint_minmax(const char* val, const param_entry* kp, unsigned int min, unsigned int max) {
    unsigned int num;
    if (!val || kstrtouint(val, 0, &num) || num < min || num > max) return -EINVAL;
    *(unsigned int*)kp->arg = num;
    return 0;
}

namespace {

// Values this code allocated, so that they are freed only by it.
struct charp_alloc {
    list_head list;
    char text[];
};
// Links the copies made by charp_alloc_copy. A pointer that is not found here, such as a
// compiled-in default, must not go to kfree.
LIST_HEAD(param_allocated_list);
DEFINE_SPINLOCK(param_allocated_lock);

// n is the length without the terminator, and val[n] must be the terminator, since n + 1 bytes are
// copied. The parameter gets the address of text, not of the allocation, so it cannot be passed to
// kfree directly.
char* charp_alloc_copy(const char* val, size_t n) {
    charp_alloc* a = (charp_alloc*)kmalloc(sizeof(charp_alloc) + n + 1, GFP_KERNEL);
    if (!a) return nullptr;
    memcpy(a->text, val, n + 1);
    // Taken after the allocation, since kmalloc with GFP_KERNEL may sleep.
    spin_lock(&param_allocated_lock);
    list_add(&a->list, &param_allocated_list);
    spin_unlock(&param_allocated_lock);
    return a->text;
}

// Frees p if it is the text of a listed copy, compared by address, and does nothing otherwise, so
// callers may pass null or a pointer of either kind.
void charp_maybe_free(char* p) {
    if (!p) return;
    spin_lock(&param_allocated_lock);
    charp_alloc* a;
    list_for_each_entry(a, &param_allocated_list, list) {
        if (a->text == p) {
            list_del(&a->list);
            spin_unlock(&param_allocated_lock);
            kfree(a);
            return;
        }
    }
    spin_unlock(&param_allocated_lock);
}

}  // namespace

int param_set_charp(const char* val, const param_entry* kp) {
    if (!val) return -EINVAL;
    // 1025 bytes are enough to tell the longest allowed text, 1024 characters, from one that is
    // too long.
    size_t n = strnlen(val, 1025);
    if (n > 1024) {
        _printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    char** slot = (char**)kp->arg;
    charp_maybe_free(*slot);
    // Before the slab allocator is up the parameter points straight at val, which then has to stay
    // in place and unchanged for as long as the parameter uses it.
    if (slab_ready()) {
        char* copy = charp_alloc_copy(val, n);
        if (!copy) return -ENOMEM;
        *slot = copy;
    } else {
        *slot = (char*)val;
    }
    return 0;
}
int param_get_charp(char* buffer, const param_entry* kp) {
    const char* s = *(char**)kp->arg;
    return scnprintf(buffer, 4096, "%s\n", s ? s : "(null)");
}
static void param_free_charp(void* arg) {
    charp_maybe_free(*(char**)arg);
    *(char**)arg = nullptr;
}
const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

// A bare name arrives as a null val and means true. Text that kstrtobool refuses leaves the old
// value.
int param_set_bool(const char* val, const param_entry* kp) {
    bool v;
    if (!val) val = "1";
    if (kstrtobool(val, &v)) return -EINVAL;
    *(bool*)kp->arg = v;
    return 0;
}
int param_get_bool(char* buffer, const param_entry* kp) {
    return scnprintf(buffer, 4096, "%c\n", *(bool*)kp->arg ? 'Y' : 'N');
}
const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};

// For flags kept in an int: accepts what param_set_bool accepts but stores 0 or 1, and reads back
// as a number because the ops pair it with param_get_int.
static int param_set_bint(const char* val, const param_entry* kp) {
    bool v;
    if (!val) val = "1";
    if (kstrtobool(val, &v)) return -EINVAL;
    *(int*)kp->arg = v;
    return 0;
}
const param_ops param_ops_bool_int = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};
const param_ops param_ops_bint = param_ops_bool_int;

static int param_set_copystring(const char* val, const param_entry* kp) {
    const param_string_desc* s = kp->str;
    if (!val) return -EINVAL;
    // The + 1 is for the terminator: with maxlen 16 a text of 15 characters fits and one of 16
    // gets -ENOSPC. The strcpy below relies on this test.
    if (strlen(val) + 1 > s->maxlen) {
        _printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, s->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(s->string, val);
    return 0;
}
static int param_get_string(char* buffer, const param_entry* kp) {
    return scnprintf(buffer, 4096, "%s\n", kp->str->string);
}
const param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// Splits a copy of val at the commas and hands each piece to the element type's setter. With
// 4-byte elements "1,2,3" goes to offsets 0, 4 and 8, and *num becomes 3. If a piece fails, the
// ones before it stay written but *num is not updated.
static int param_array_set(const char* val, const param_entry* kp) {
    const param_array_desc* arr = kp->arr;
    if (!val) return -EINVAL;
    unsigned int count = 0;
    size_t len = strlen(val);
    char* copy = (char*)kmalloc(len + 1, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    memcpy(copy, val, len + 1);
    char* p = copy;
    int err = 0;
    param_entry elem = *kp;
    elem.ops = arr->ops;
    for (;;) {
        if (count >= arr->max) {
            _printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, arr->max);
            err = -EINVAL;
            break;
        }
        char* comma = strchr(p, ',');
        if (comma) *comma = 0;
        elem.arg = (char*)arr->elem + arr->elemsize * count;
        err = arr->ops->set(p, &elem);
        if (err) break;
        count++;
        // A trailing comma is not the end: "1," hands an empty second piece to the setter, which
        // decides whether to accept it.
        if (!comma) break;
        p = comma + 1;
    }
    kfree(copy);
    if (err) return err;
    if (count < 1) {
        _printk(KERN_ERR "%s: needs at least %i arguments\n", kp->name, 1);
        return -EINVAL;
    }
    if (arr->num) *arr->num = count;
    return 0;
}
static int param_array_get(char* buffer, const param_entry* kp) {
    const param_array_desc* arr = kp->arr;
    param_entry elem = *kp;
    elem.ops = arr->ops;
    int off = 0;
    unsigned n = arr->num ? *arr->num : arr->max;
    for (unsigned i = 0; i < n; i++) {
        // Overwrites the newline that ended the previous element, so 1 and 2 come out as "1,2"
        // with one newline at the end. An element getter therefore has to end its text with a
        // newline and return the exact length.
        if (i && off) buffer[off - 1] = ',';
        elem.arg = (char*)arr->elem + arr->elemsize * i;
        off += arr->ops->get(buffer + off, &elem);
    }
    // Needed when the array has no elements and no getter has written a terminator.
    buffer[off] = 0;
    return off;
}
static void param_array_free(void* arg) {
    const param_array_desc* arr = (const param_array_desc*)arg;
    if (!arr->ops->free) return;
    for (unsigned i = 0; i < (arr->num ? *arr->num : arr->max); i++)
        arr->ops->free((char*)arr->elem + arr->elemsize * i);
}
const param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

// The free hook gets arg alone. param_array_free reads it as the array descriptor, so an array
// entry's arg has to hold the same pointer as its arr.
void params_free_all(const param_entry* params, unsigned num) {
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free) params[i].ops->free(params[i].arg);
}

EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_ulong);

// ---- sysfs files of parameters ----

#include <orvex/kobject.h>
#include <orvex/sysfs.h>

// kattr has to be embedded, because the show and store functions get back to this structure from
// its address with container_of.
struct param_attribute {
    kobj_attribute kattr;
    const param_entry* param;
};

struct param_attr_group {
    unsigned num;
    sysfs_attr_group grp;
    const sysfs_attr_group* groups[2];
    sysfs_attribute** attrs;
    param_attribute* pattrs;
};

namespace {

ssize_t param_attr_show(kobject*, kobj_attribute* a, char* buf) {
    param_attribute* pa = container_of(a, param_attribute, kattr);
    if (!pa->param->ops->get) return -EPERM;
    // Keeps a concurrent store from changing the value, or freeing a string, while it is being
    // formatted.
    kernel_param_lock(pa->param->mod);
    int n = pa->param->ops->get(buf, pa->param);
    kernel_param_unlock(pa->param->mod);
    return n;
}

ssize_t param_attr_store(kobject*, kobj_attribute* a, const char* buf, size_t len) {
    param_attribute* pa = container_of(a, param_attribute, kattr);
    if (!pa->param->ops->set) return -EPERM;
    kernel_param_lock(pa->param->mod);
    if (pa->param->flags & KERNEL_PARAM_FL_UNSAFE) {
        _printk(KERN_NOTICE "Setting dangerous option %s - tainting kernel\n", pa->param->name);
        kernel_taint_set(TAINT_USER, true);
    }
    int err = pa->param->ops->set(buf, pa->param);
    kernel_param_unlock(pa->param->mod);
    return err ? err : (ssize_t)len;
}

}  // namespace

// Makes one file per entry with a nonzero perm. The attributes keep pointers to kp and its names,
// so the table has to live as long as the group. Returns 0 with *out null if no entry wants a
// file; on failure *out is null too.
int module_params_sysfs_add(kobject* kobj, const param_entry* kp, unsigned num, param_attr_group** out) {
    unsigned n = 0;
    for (unsigned i = 0; i < num; i++)
        if (kp[i].perm) n++;
    *out = nullptr;
    if (!n) return 0;
    param_attr_group* g = (param_attr_group*)kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g) return -ENOMEM;
    // The extra slot stays zero and ends the attribute list.
    g->attrs = (sysfs_attribute**)kzalloc((n + 1) * sizeof(sysfs_attribute*), GFP_KERNEL);
    g->pattrs = (param_attribute*)kzalloc(n * sizeof(param_attribute), GFP_KERNEL);
    if (!g->attrs || !g->pattrs) {
        kfree(g->attrs);
        kfree(g->pattrs);
        kfree(g);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < num; i++) {
        if (!kp[i].perm) continue;
        param_attribute* pa = &g->pattrs[g->num];
        pa->param = &kp[i];
        pa->kattr.attr.name = kp[i].name;
        pa->kattr.attr.mode = kp[i].perm;
        pa->kattr.show = param_attr_show;
        pa->kattr.store = (kp[i].perm & 0222) ? param_attr_store : nullptr;
        // num counts the entries filled so far, so skipped parameters leave no gap in attrs; a
        // null there would end the list early.
        g->attrs[g->num++] = &pa->kattr.attr;
    }
    g->grp.name = "parameters";
    g->grp.attrs = g->attrs;
    g->groups[0] = &g->grp;
    int err = sysfs_create_group_array(kobj, g->groups);
    if (err) {
        module_params_sysfs_drop(kobj, g);
        return err;
    }
    *out = g;
    return 0;
}

// The files go first, since they refer to the memory freed after them. A null kobj skips the
// removal.
void module_params_sysfs_drop(kobject* kobj, param_attr_group* g) {
    if (!g) return;
    if (kobj) sysfs_remove_group_array(kobj, g->groups);
    kfree(g->attrs);
    kfree(g->pattrs);
    kfree(g);
}

unsigned param_attr_group_count(const param_attr_group* g) { return g ? g->num : 0; }
// The caller has to keep i below param_attr_group_count.
ssize_t param_attr_group_show(param_attr_group* g, unsigned i, char* buf) {
    return param_attr_show(nullptr, &g->pattrs[i].kattr, buf);
}
ssize_t param_attr_group_store(param_attr_group* g, unsigned i, const char* buf, size_t len) {
    return param_attr_store(nullptr, &g->pattrs[i].kattr, buf, len);
}

// ---- built-in parameters in sysfs ----

#include <orvex/init.h>
#include <orvex/module_sysfs.h>

namespace {

// The module part of a built-in parameter's name ("printk" of
// "printk.time", at most 63 bytes); names without a dot belong to
// "kernel".  *skip is the length of the prefix with its dot.
struct builtin_module {
    // Points into the parameter's own name and is not terminated there; len says where the module
    // part ends.
    const char* name;
    size_t len;
    unsigned count;
};

// For "printk.time" the dot is at 6, so len is 6 and *skip is 7. "panic" has no dot and gives
// "kernel" with *skip 0.
builtin_module builtin_module_of(const char* name, size_t* skip) {
    const char* dot = strchr(name, '.');
    if (!dot) {
        *skip = 0;
        return {"kernel", 6, 0};
    }
    *skip = (size_t)(dot - name) + 1;
    // The cut at 63 leaves room for the terminator in the caller's 64-byte buffer; *skip still
    // covers the full prefix.
    return {name, min((size_t)(dot - name), (size_t)63), 0};
}

// Each module's entries become one "parameters" group, named without
// their module prefix; modules in the order of their first entry.
int builtin_params_sysfs_start() {
    const param_entry* start = __start___param;
    const unsigned total = (unsigned)(__stop___param - __start___param);
    if (!total) return 0;
    auto* mods = (builtin_module*)kcalloc(total, sizeof(builtin_module), GFP_KERNEL);
    auto* mod_of = (unsigned*)kcalloc(total, sizeof(unsigned), GFP_KERNEL);
    auto* skip = (size_t*)kcalloc(total, sizeof(size_t), GFP_KERNEL);
    int err = -ENOMEM;
    unsigned nmods = 0;
    // kfree takes null, so the exit path works whichever allocation failed, with err still at
    // -ENOMEM.
    if (!mods || !mod_of || !skip) goto out;
    for (unsigned i = 0; i < total; i++) {
        if (!start[i].perm) continue;
        builtin_module m = builtin_module_of(start[i].name, &skip[i]);
        unsigned k = 0;
        while (k < nmods && (mods[k].len != m.len || memcmp(mods[k].name, m.name, m.len))) k++;
        if (k == nmods) mods[nmods++] = m;
        mods[k].count++;
        mod_of[i] = k;
    }
    err = 0;
    for (unsigned k = 0; k < nmods && !err; k++) {
        char module[64];
        memcpy(module, mods[k].name, mods[k].len);
        module[mods[k].len] = 0;
        // Stays allocated after success, because the sysfs files keep pointing at these copies.
        auto* entries = (param_entry*)kcalloc(mods[k].count, sizeof(param_entry), GFP_KERNEL);
        module_sysfs_object* mk = entries ? module_sysfs_find_or_add(module) : nullptr;
        if (!mk) {
            kfree(entries);
            err = -ENOMEM;
            break;
        }
        unsigned n = 0;
        for (unsigned j = 0; j < total; j++) {
            // Entries without perm have mod_of 0 from kcalloc. Without the perm test they would be
            // taken for entries of module 0 and overrun its array, which was sized without them.
            if (!start[j].perm || mod_of[j] != k) continue;
            entries[n] = start[j];
            entries[n].name += skip[j];
            n++;
        }
        err = module_params_sysfs_add(&mk->kobj, entries, n, &mk->mp);
        if (err) kfree(entries);
    }
out:
    kfree(mods);
    kfree(mod_of);
    kfree(skip);
    return err;
}
late_initcall(builtin_params_sysfs_start);

}  // namespace
