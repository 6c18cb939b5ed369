// Sysfs attribute files: each attribute of a kernel object is a kernfs
// file whose value one show routine writes into a single page and one
// store routine takes back; binary attributes have their own routines.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/mm_area.h>
#include <orvex/printk.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <stdarg.h>

#include "sysfs.h"

#define SYSFS_PAGE 4096

// The object of a file is the private datum of its directory.
static kobject* sysfs_kobj_of(kernfs_node* kn) { return (kobject*)kn->parent->priv; }

static const kobject_sysfs_ops* sysfs_file_ops_of(kernfs_node* kn) {
    kobject* kobj = sysfs_kobj_of(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// ---- plain attributes ----

static int sysfs_show_record(seq_file* sf, void*) {
    kernfs_file_handle* of = kernfs_handle_of(sf);
    kobject* kobj = sysfs_kobj_of(of->kn);
    const kobject_sysfs_ops* ops = sysfs_file_ops_of(of->kn);
    if (WARN_ON_ONCE(!ops->show)) return -EINVAL;
    char* buf;
    size_t room = seq_buffer_tail(sf, &buf);
    if (room < SYSFS_PAGE) {
        // The reader retries with a bigger buffer.
        seq_buffer_commit(sf, -1);
        return 0;
    }
    memset(buf, 0, SYSFS_PAGE);
    ssize_t count = ops->show(kobj, (sysfs_attribute*)of->kn->priv, buf);
    if (count < 0) return (int)count;
    if (count >= SYSFS_PAGE) {
        printk(KERN_WARNING "OOB write or bad count %zd at %pS\n", count, (void*)ops->show);
        count = SYSFS_PAGE - 1;
    }
    seq_buffer_commit(sf, (int)count);
    return 0;
}

static long sysfs_show_into_buffer(kernfs_file_handle* of, char* buf, size_t count, s64 pos) {
    const kobject_sysfs_ops* ops = sysfs_file_ops_of(of->kn);
    kobject* kobj = sysfs_kobj_of(of->kn);
    if (WARN_ON_ONCE(buf != of->prealloc_buf)) return 0;
    ssize_t len = ops->show(kobj, (sysfs_attribute*)of->kn->priv, buf);
    if (len < 0) return len;
    if (len >= SYSFS_PAGE) {
        printk(KERN_WARNING "fill_read_buffer: %pS returned bad count\n", (void*)ops->show);
        len = SYSFS_PAGE - 1;
    }
    if (pos) {
        if (len <= pos) return 0;
        len -= (ssize_t)pos;
        memmove(buf, buf + pos, (size_t)len);
    }
    return (size_t)len < count ? len : (long)count;
}

static long sysfs_store_write(kernfs_file_handle* of, char* buf, size_t count, s64) {
    const kobject_sysfs_ops* ops = sysfs_file_ops_of(of->kn);
    if (!count) return 0;
    return ops->store(sysfs_kobj_of(of->kn), (sysfs_attribute*)of->kn->priv, buf, count);
}

static const kernfs_file_ops sysfs_file_kfops_rw = {.seq_show = sysfs_show_record, .write = sysfs_store_write};
static const kernfs_file_ops sysfs_file_kfops_ro = {.seq_show = sysfs_show_record};
static const kernfs_file_ops sysfs_file_kfops_wo = {.write = sysfs_store_write};
static const kernfs_file_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_show_into_buffer, .prealloc = true, .write = sysfs_store_write};
static const kernfs_file_ops sysfs_prealloc_kfops_ro = {.read = sysfs_show_into_buffer, .prealloc = true};
static const kernfs_file_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_store_write};
static const kernfs_file_ops sysfs_file_kfops_empty = {};

// ---- binary attributes ----

static const sysfs_bin_attribute* sysfs_bin_of(kernfs_file_handle* of) {
    return (const sysfs_bin_attribute*)of->kn->priv;
}

static long sysfs_bin_read_clamped(kernfs_file_handle* of, char* buf, size_t count, s64 off) {
    const sysfs_bin_attribute* battr = sysfs_bin_of(of);
    s64 size = of->filp->inode->i_size;
    if (!count) return 0;
    if (size) {
        if (off >= size) return 0;
        if (off + (s64)count > size) count = (size_t)(size - off);
    }
    if (!battr->read) return -EIO;
    return battr->read(of->filp, sysfs_kobj_of(of->kn), battr, buf, off, count);
}

static long sysfs_bin_write_clamped(kernfs_file_handle* of, char* buf, size_t count, s64 off) {
    const sysfs_bin_attribute* battr = sysfs_bin_of(of);
    s64 size = of->filp->inode->i_size;
    if (size) {
        if (off >= size) return -EFBIG;
        if (off + (s64)count > size) count = (size_t)(size - off);
    }
    if (!count) return 0;
    if (!battr->write) return -EIO;
    return battr->write(of->filp, sysfs_kobj_of(of->kn), battr, buf, off, count);
}

static int sysfs_bin_file_open(kernfs_file_handle* of) {
    const sysfs_bin_attribute* battr = sysfs_bin_of(of);
    if (battr->f_mapping) of->filp->mapping = battr->f_mapping();
    return 0;
}

static int sysfs_bin_file_mmap(kernfs_file_handle* of, vm_area_struct* vma) {
    const sysfs_bin_attribute* battr = sysfs_bin_of(of);
    return battr->mmap(of->filp, sysfs_kobj_of(of->kn), battr, vma);
}

static s64 sysfs_bin_file_seek(kernfs_file_handle* of, s64 offset, int whence) {
    const sysfs_bin_attribute* battr = sysfs_bin_of(of);
    if (battr->llseek) return battr->llseek(of->filp, sysfs_kobj_of(of->kn), battr, offset, whence);
    return generic_file_llseek(of->filp, offset, whence);
}

static const kernfs_file_ops sysfs_bin_kfops_mmap = {
    .open = sysfs_bin_file_open,
    .read = sysfs_bin_read_clamped,
    .write = sysfs_bin_write_clamped,
    .mmap = sysfs_bin_file_mmap,
    .llseek = sysfs_bin_file_seek,
};
static const kernfs_file_ops sysfs_bin_kfops_rw = {.read = sysfs_bin_read_clamped, .write = sysfs_bin_write_clamped};
static const kernfs_file_ops sysfs_bin_kfops_ro = {.read = sysfs_bin_read_clamped};
static const kernfs_file_ops sysfs_bin_kfops_wo = {.write = sysfs_bin_write_clamped};

long sysfs_bin_copy_private(file*, kobject*, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count) {
    memcpy(buf, (const char*)attr->priv + off, count);
    return (long)count;
}

// ---- creation ----

int sysfs_add_file_mode(kernfs_node* parent, const sysfs_attribute* attr, u16 mode, u32 uid, u32 gid,
                        const void* ns) {
    kobject* kobj = (kobject*)parent->priv;
    const kobject_sysfs_ops* sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (WARN(!sysfs_ops, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
        return -EINVAL;
    const kernfs_file_ops* ops;
    bool prealloc = mode & SYSFS_PREALLOC;
    if (sysfs_ops->show && sysfs_ops->store)
        ops = prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
    else if (sysfs_ops->show)
        ops = prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
    else if (sysfs_ops->store)
        ops = prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
    else
        ops = &sysfs_file_kfops_empty;
    kernfs_node* kn = kernfs_file_create(parent, attr->name, (u16)(mode & 0777), uid, gid, SYSFS_PAGE, ops,
                                         (void*)attr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_add_bin_file_mode(kernfs_node* parent, const sysfs_bin_attribute* battr, u16 mode, u32 size, u32 uid,
                            u32 gid, const void* ns) {
    const kernfs_file_ops* ops;
    if (battr->mmap)
        ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
        ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
        ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
        ops = &sysfs_bin_kfops_wo;
    else
        ops = &sysfs_file_kfops_empty;
    kernfs_node* kn = kernfs_file_create(parent, battr->attr.name, (u16)(mode & 0777), uid, gid, size, ops,
                                         (void*)battr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, battr->attr.name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

int sysfs_create_file_ns(kobject* kobj, const sysfs_attribute* attr, const void* ns) {
    if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    return sysfs_add_file_mode(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject* kobj, const sysfs_attribute* const* attrs) {
    int err = 0;
    int i;
    for (i = 0; attrs[i] && !err; i++) err = sysfs_create_file_ns(kobj, attrs[i], nullptr);
    if (err) {
        // The failed one is at i - 1; undo those before it.
        for (i -= 2; i >= 0; i--) sysfs_remove_file_ns(kobj, attrs[i], nullptr);
    }
    return err;
}

int sysfs_group_add_file(kobject* kobj, const sysfs_attribute* attr, const char* group) {
    kernfs_node* parent;
    if (group) {
        parent = kernfs_lookup_child_ref(kobj->sd, group, nullptr);
    } else {
        parent = kobj->sd;
        kernfs_node_hold(parent);
    }
    if (!parent) return -ENOENT;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    int err = sysfs_add_file_mode(parent, attr, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return err;
}

int sysfs_add_binary_file(kobject* kobj, const sysfs_bin_attribute* attr) {
    if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    return sysfs_add_bin_file_mode(kobj->sd, attr, attr->attr.mode, attr->size, uid, gid, nullptr);
}

// ---- removal ----

void sysfs_remove_file_ns(kobject* kobj, const sysfs_attribute* attr, const void* ns) {
    kernfs_remove_child(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(kobject* kobj, const sysfs_attribute* const* attrs) {
    for (int i = 0; attrs[i]; i++) sysfs_remove_file_ns(kobj, attrs[i], nullptr);
}

void sysfs_remove_binary_file(kobject* kobj, const sysfs_bin_attribute* attr) {
    kernfs_remove_child(kobj->sd, attr->attr.name, nullptr);
}

bool sysfs_remove_own_file(kobject* kobj, const sysfs_attribute* attr) {
    kernfs_node* kn = kernfs_lookup_child_ref(kobj->sd, attr->name, nullptr);
    if (WARN_ON_ONCE(!kn)) return false;
    bool ret = kernfs_node_remove_own(kn);
    kernfs_put(kn);
    return ret;
}

kernfs_node* sysfs_drop_active_guard(kobject* kobj, const sysfs_attribute* attr) {
    kobject_get(kobj);
    kernfs_node* kn = kernfs_lookup_child_ref(kobj->sd, attr->name, nullptr);
    if (kn)
        kernfs_active_guard_drop(kn);
    else
        kobject_put(kobj);
    return kn;
}

void sysfs_restore_active_guard(kernfs_node* kn) {
    kobject* kobj = (kobject*)kn->parent->priv;
    kernfs_active_guard_restore(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

void sysfs_notify(kobject* kobj, const char* dir, const char* attr) {
    kernfs_node* kn = kobj->sd;
    if (dir) {
        kn = kernfs_lookup_child_ref(kn, dir, nullptr);
    } else {
        kernfs_node_hold(kn);
    }
    if (kn && attr) {
        kernfs_node* tmp = kernfs_lookup_child_ref(kn, attr, nullptr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_node_notify_change(kn);
        kernfs_put(kn);
    }
}

// ---- formatting into the page ----

int sysfs_emit(char* buf, const char* fmt, ...) {
    if (WARN(!buf || ((unsigned long)buf & (SYSFS_PAGE - 1)), "invalid sysfs_emit: buf:%p\n", (void*)buf)) return 0;
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf_clamped(buf, SYSFS_PAGE, fmt, args);
    va_end(args);
    return len;
}

int sysfs_emit_at(char* buf, int at, const char* fmt, ...) {
    if (WARN(!buf || ((unsigned long)buf & (SYSFS_PAGE - 1)) || at < 0 || at >= SYSFS_PAGE,
             "invalid sysfs_emit_at: buf:%p at:%d\n", (void*)buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf_clamped(buf + at, (size_t)(SYSFS_PAGE - at), fmt, args);
    va_end(args);
    return len;
}
