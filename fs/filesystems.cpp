// The registry of file-system types: one list in registration order,
// lookups by name, the text of /proc/filesystems and the names of the
// block-device types that the root mount tries.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

// Keeps the registered types on a linked list that writers change under fs_type_lock and lookups
// walk under RCU alone. A lookup pins the owning module before it leaves the read section, and
// asks for a module when the name is missing. The /proc text is cached; a change to the list bumps
// a generation number and drops the cache, so the next read builds it anew.
extern "C" int __request_module(bool wait, const char* fmt, ...);

struct fs_type_text {
    rcu_head rcu;
    u32 generation;
    u32 len;
    char text[];
};

static struct {
    fs_type* head;
    u32 generation;
    fs_type_text* cached;
} fs_type_register_list;
static DEFINE_SPINLOCK(fs_type_lock);

static void fs_type_text_free(rcu_head* h) { kfree(container_of(h, fs_type_text, rcu)); }

// Called with the registry lock held.
static void fs_type_text_invalidate() {
    fs_type_register_list.generation++;
    fs_type_text* old = fs_type_register_list.cached;
    rcu_assign_pointer(fs_type_register_list.cached, nullptr);
    if (old) call_rcu(&old->rcu, fs_type_text_free);
}

int register_filesystem(fs_type* t) {
    // fs_type_find cuts a name at its first dot, so a type with a dot in its own name could not be
    // found.
    BUG_ON(strchr(t->name, '.'));
    spinlock_guard g(&fs_type_lock);
    // A non-null pprev marks a type as registered.
    if (t->pprev) return -EBUSY;
    fs_type** p = &fs_type_register_list.head;
    for (; *p; p = &(*p)->next)
        if (!strcmp((*p)->name, t->name)) return -EBUSY;
    t->next = nullptr;
    if (!t->fs_supers.next) INIT_LIST_HEAD(&t->fs_supers);
    t->pprev = p;
    // Published last: a reader that meets t already sees its next pointer set.
    rcu_assign_pointer(*p, t);
    fs_type_text_invalidate();
    return 0;
}

int unregister_filesystem(fs_type* t) {
    {
        spinlock_guard g(&fs_type_lock);
        if (!t->pprev) return -EINVAL;
        *t->pprev = t->next;
        if (t->next) t->next->pprev = t->pprev;
        // t->next stays as it was, so a reader standing on t can still finish its walk.
        t->pprev = nullptr;
        fs_type_text_invalidate();
    }
    // Waits until the readers that may have seen t are done; this can sleep, so the lock is
    // released first.
    synchronize_rcu();
    return 0;
}

fs_type* fs_type_get(fs_type* t) {
    if (t && t->owner && !try_module_get(t->owner)) return nullptr;
    return t;
}

void fs_type_put(fs_type* t) {
    if (t && t->owner) module_put(t->owner);
}

static fs_type* fs_type_find_ref(const char* name, size_t len) {
    rcu_read_lock();
    fs_type* found = nullptr;
    for (fs_type* t = rcu_dereference(fs_type_register_list.head); t; t = rcu_dereference(t->next))
        if (strlen(t->name) == len && !strncmp(t->name, name, len)) {
            // Taken inside the read section, while t cannot finish unregistering; if the module
            // cannot be pinned, the lookup gives null.
            found = fs_type_get(t);
            break;
        }
    rcu_read_unlock();
    return found;
}

// For "fuse.x" the length is 4, so "fuse" is looked up and, if absent, module "fs-fuse" is
// requested. The caller gets a reference on the owning module and drops it with fs_type_put.
fs_type* fs_type_find(const char* name) {
    const char* dot = strchr(name, '.');
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    fs_type* t = fs_type_find_ref(name, len);
    if (!t) {
        if (__request_module(true, "fs-%.*s", (int)len, name)) return nullptr;
        t = fs_type_find_ref(name, len);
        if (!t) {
            pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", (int)len, name);
            return nullptr;
        }
    }
    if (dot && !(t->fs_flags & FST_HAS_SUBTYPE)) {
        fs_type_put(t);
        return nullptr;
    }
    return t;
}

// Names are packed one after another, each with its NUL: "ext4" takes 5 bytes. The first that does
// not fit ends the list, and the count covers those copied.
int list_bdev_fs_names(char* buf, size_t size) {
    int count = 0;
    rcu_read_lock();
    for (fs_type* t = rcu_dereference(fs_type_register_list.head); t; t = rcu_dereference(t->next)) {
        if (!(t->fs_flags & FST_REQUIRES_DEV)) continue;
        size_t len = strlen(t->name) + 1;
        if (len > size) {
            pr_warn("%s: truncating file system list\n", "list_bdev_fs_names");
            break;
        }
        memcpy(buf, t->name, len);
        buf += len;
        size -= len;
        count++;
    }
    rcu_read_unlock();
    return count;
}

// With a null out it only measures: "nodev", a tab, "tmpfs" and a newline give 5 + 5 + 2 = 12
// bytes.
static size_t fs_type_line(char* out, const fs_type* t) {
    const char* col = (t->fs_flags & FST_REQUIRES_DEV) ? "" : "nodev";
    size_t a = strlen(col), b = strlen(t->name);
    if (out) {
        memcpy(out, col, a);
        out[a] = '\t';
        memcpy(out + a + 1, t->name, b);
        out[a + 1 + b] = '\n';
    }
    return a + b + 2;
}

static int fs_type_text_build() {
    for (;;) {
        rcu_read_lock();
        // Read before measuring, so that a list change after this point shows as a mismatch once
        // the lock is held, and the stale length is thrown away.
        u32 gen = READ_ONCE(fs_type_register_list.generation);
        size_t len = 0;
        for (fs_type* t = rcu_dereference(fs_type_register_list.head); t; t = rcu_dereference(t->next))
            len += fs_type_line(nullptr, t);
        rcu_read_unlock();
        fs_type_text* txt = (fs_type_text*)kmalloc(sizeof(fs_type_text) + len + 1, GFP_KERNEL);
        if (!txt) return -ENOMEM;
        txt->len = (u32)len;
        txt->generation = gen;
        txt->text[len] = 0;
        spinlock_guard g(&fs_type_lock);
        fs_type_text* cur = fs_type_register_list.cached;
        if (cur && cur->generation == fs_type_register_list.generation) {
            kfree(txt);
            return 0;
        }
        if (gen != fs_type_register_list.generation) {
            kfree(txt);
            continue;
        }
        size_t w = 0;
        for (fs_type* t = fs_type_register_list.head; t; t = t->next) w += fs_type_line(txt->text + w, t);
        WARN_ON_ONCE(w != len);
        rcu_assign_pointer(fs_type_register_list.cached, txt);
        if (cur) call_rcu(&cur->rcu, fs_type_text_free);
        return 0;
    }
}

static void fs_type_text_show_direct(seq_file* m) {
    rcu_read_lock();
    for (fs_type* t = rcu_dereference(fs_type_register_list.head); t; t = rcu_dereference(t->next))
        seq_printf(m, "%s\t%s\n", (t->fs_flags & FST_REQUIRES_DEV) ? "" : "nodev", t->name);
    rcu_read_unlock();
}

// A missing text is built and then looked up again, since a registration may drop it in between. A
// failed build, or the tenth round without a text, writes the list out directly.
int fs_type_proc_show(seq_file* m, void*) {
    for (int tries = 0;; tries++) {
        rcu_read_lock();
        fs_type_text* txt = rcu_dereference(fs_type_register_list.cached);
        if (txt) {
            seq_write(m, txt->text, txt->len);
            rcu_read_unlock();
            return 0;
        }
        rcu_read_unlock();
        if (fs_type_text_build() || tries > 8) {
            fs_type_text_show_direct(m);
            return 0;
        }
    }
}

void fs_type_proc_init() { proc_create_single("filesystems", 0, nullptr, fs_type_proc_show); }
