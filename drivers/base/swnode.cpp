// Software nodes: firmware nodes described by code (a name, a parent and
// a table of typed properties), each a kobject under
// /sys/kernel/software_nodes, read through the generic property interface.
#include "base.h"

#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/kstrtox.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

// Turns software_node_desc tables into reference-counted firmware nodes that answer the generic
// property calls. Each registration builds a record whose kobject joins swnode_kset and whose
// embedded fwnode points at swnode_ops; callers hold the fwnode, and rec_of leads back to the
// record. software_nodes_start must create the set before descriptions can be found, and a parent
// must be registered before its children. Devices reach their node through dev->fwnode or its
// secondary, and the record's flags decide what unlinking and release clean up.
struct swnode_record {
    kobject kobj;
    fwnode_handle fwnode;
    // Borrowed from the caller and needed for as long as the record lives, unless SWNODE_ALLOCATED
    // is set; then the record owns it and its property table.
    const software_node_desc* node;
    // Unique among siblings only: drawn from the parent's child_ids, or from swnode_root_ids for a
    // node without a parent, and given back in swnode_release.
    unsigned int id;
    ida child_ids;
    list_head entry;     // in the parent's children
    list_head children;
    swnode_record* parent;
    u32 flags;
};

kset* swnode_kset;

namespace {

DEFINE_IDA(swnode_root_ids);

// Gives null for a node of another kind, because container_of is valid only for an fwnode embedded
// in a swnode_record. The callbacks use that null as their type check.
swnode_record* rec_of(const fwnode_handle* fw) {
    return swnode_check(fw) ? container_of(const_cast<fwnode_handle*>(fw), swnode_record, fwnode) : nullptr;
}
swnode_record* rec_of_kobj(kobject* k) { return container_of(k, swnode_record, kobj); }

const void* value_of(const swnode_property* p) { return p->is_inline ? p->value : p->pointer; }

// --- properties ------------------------------------------------------------

bool swnode_has_prop(const fwnode_handle* fw, const char* name) {
    swnode_record* r = rec_of(fw);
    return r && swnode_property_lookup(r->node->properties, name);
}

// Without a buffer this returns the number of elements, so 12 bytes read as 4-byte integers give
// 3. With one, it copies exactly nval elements or fails; a property that is too short yields
// -EOVERFLOW rather than a partial copy.
int swnode_read_ints(const fwnode_handle* fw, const char* name, unsigned int elem_size, void* val, size_t nval) {
    swnode_record* r = rec_of(fw);
    if (!r) return -EINVAL;
    const swnode_property* p = swnode_property_lookup(r->node->properties, name);
    if (!val) return p ? (int)(p->length / elem_size) : -EINVAL;
    // Accepts widths of 1, 2, 4 and 8: a power of two has a single bit set, so ANDing it with
    // itself minus one gives zero.
    if (!elem_size || (elem_size & (elem_size - 1)) || elem_size > 8) return -ENXIO;
    int err;
    const void* v = swnode_property_value(r->node->properties, name, nval * elem_size, &err);
    if (!v) return err;
    memcpy(val, v, nval * elem_size);
    return 0;
}

// Unlike the integer read, a buffer larger than the property is fine: the count is cut to the
// smaller of the two and returned. Only pointers are copied, so the strings still belong to the
// property table.
int swnode_read_strings(const fwnode_handle* fw, const char* name, const char** val, size_t nval) {
    swnode_record* r = rec_of(fw);
    if (!r) return -EINVAL;
    const swnode_property* p = swnode_property_lookup(r->node->properties, name);
    if (!p) return -EINVAL;
    size_t n = p->length / sizeof(const char*);
    if (val) {
        if (n > nval) n = nval;
        int err;
        const void* v = swnode_property_value(r->node->properties, name, n * sizeof(const char*), &err);
        if (!v) return err;
        memcpy(val, v, n * sizeof(const char*));
    }
    return (int)n;
}

// --- walking ---------------------------------------------------------------

fwnode_handle* swnode_get(fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    if (!r || !kobject_get(&r->kobj)) return nullptr;
    return fw;
}
void swnode_put(fwnode_handle* fw) {
    if (swnode_record* r = rec_of(fw)) kobject_put(&r->kobj);
}

const char* swnode_name(const fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    return r ? kobject_name(&r->kobj) : nullptr;
}

// Every ancestor of a software node is one too; the tree's top has no
// prefix of its own, so any node below it is "/".
const char* swnode_name_prefix(const fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    if (!r) return nullptr;
    if (!r->parent) return "";
    swnode_record* top = r->parent;
    while (top->parent) top = top->parent;
    const char* prefix = fwnode_name_prefix(fwnode_parent(&top->fwnode));
    return prefix ? prefix : "/";
}

fwnode_handle* swnode_parent(const fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    if (!r || !r->parent) return nullptr;
    return swnode_get(&r->parent->fwnode);
}

// Consumes the caller's reference on prev on every path and returns the next child with a
// reference of its own, so a loop that runs to the end leaves nothing to drop. A null prev starts
// at the first child.
fwnode_handle* swnode_next_child(const fwnode_handle* fw, fwnode_handle* prev) {
    swnode_record* r = rec_of(fw);
    swnode_record* c = rec_of(prev);
    if (!r || list_empty(&r->children) || (c && list_is_last(&c->entry, &r->children))) {
        fwnode_handle_drop(prev);
        return nullptr;
    }
    swnode_record* next = c ? list_next_entry(c, entry) : list_first_entry(&r->children, swnode_record, entry);
    fwnode_handle_drop(prev);
    return swnode_get(&next->fwnode);
}

fwnode_handle* swnode_named_child(const fwnode_handle* fw, const char* name) {
    swnode_record* r = rec_of(fw);
    if (!r || !name) return nullptr;
    swnode_record* c;
    list_for_each_entry(c, &r->children, entry) if (!strcmp(name, kobject_name(&c->kobj))) {
        return swnode_get(&c->fwnode);
    }
    return nullptr;
}

// Resolves entry number index of a reference property. An entry names its target either by
// description, which must already be registered or the result is -ENOTCONN, or directly by fwnode.
int swnode_ref_args(const fwnode_handle* fw, const char* propname, const char* nargs_prop, unsigned int nargs,
                    unsigned int index, fwnode_ref_args* args) {
    swnode_record* r = rec_of(fw);
    if (!r) return -ENOENT;
    const swnode_property* p = swnode_property_lookup(r->node->properties, propname);
    if (!p) return -ENOENT;
    if (p->type != SWNODE_PROP_REFS || p->is_inline) return -EINVAL;
    if (index >= p->length / sizeof(swnode_ref_entry)) return -ENOENT;
    const swnode_ref_entry* ref = (const swnode_ref_entry*)p->pointer + index;
    fwnode_handle* target;
    if (ref->node) {
        target = swnode_handle_of(ref->node);
        if (!target) return -ENOTCONN;
    } else {
        target = ref->fwnode;
        if (!target) return -EINVAL;
    }
    // A count property on the target takes precedence over the nargs passed in.
    if (nargs_prop) {
        u32 n;
        int err = fwnode_property_read_u32(target, nargs_prop, &n);
        if (err) return err;
        nargs = n;
    }
    if (nargs > FWNODE_MAX_REF_ARGS) return -EINVAL;
    // A null args only tests that the reference resolves; no reference is taken on the target in
    // that case.
    if (!args) return 0;
    args->fwnode = fwnode_handle_get(target);
    args->nargs = nargs;
    // Unused slots are cleared, so with nargs of 2 the caller gets two values followed by zeros
    // and no stale data.
    for (unsigned int i = 0; i < FWNODE_MAX_REF_ARGS; i++) args->args[i] = i < nargs ? ref->args[i] : 0;
    return 0;
}

// --- graphs ----------------------------------------------------------------

bool is_port(const swnode_record* r) { return !strncmp(kobject_name(&r->kobj), "port@", 5); }

// The "port@" children of a device node, or of its child "ports".
swnode_record* next_port(swnode_record* dev, swnode_record* prev) {
    // A later call continues in the parent of the previous port, so "ports" is looked up only when
    // the walk starts.
    swnode_record* holder = prev ? prev->parent : dev;
    if (!prev) {
        fwnode_handle* ports = swnode_named_child(&dev->fwnode, "ports");
        if (ports) {
            holder = rec_of(ports);
            fwnode_handle_drop(ports);
        }
    }
    swnode_record* c = prev;
    for (;;) {
        if (c ? list_is_last(&c->entry, &holder->children) : list_empty(&holder->children)) return nullptr;
        c = c ? list_next_entry(c, entry) : list_first_entry(&holder->children, swnode_record, entry);
        if (is_port(c)) return c;
    }
}

// Walks the endpoints of all ports as one sequence: first the siblings after prev, then the
// children of each following port. Ports without children are passed over.
fwnode_handle* swnode_next_endpoint(const fwnode_handle* fw, fwnode_handle* prev) {
    swnode_record* dev = rec_of(fw);
    if (!dev) return nullptr;
    swnode_record* ep = rec_of(prev);
    swnode_record* port = ep ? ep->parent : next_port(dev, nullptr);
    while (port) {
        // swnode_next_child drops the reference it is given, so it gets an extra one here; the
        // caller's reference on prev is dropped once, when the walk returns.
        fwnode_handle* next = swnode_next_child(&port->fwnode, ep ? swnode_get(&ep->fwnode) : nullptr);
        if (next) {
            fwnode_handle_drop(prev);
            return next;
        }
        // The next port has to start from its first child, not from an endpoint of the port just
        // finished.
        ep = nullptr;
        port = next_port(dev, port);
    }
    fwnode_handle_drop(prev);
    return nullptr;
}

// Goes up two levels, and a third if that lands on the "ports" container. From a node at
// cam/ports/port@0/endpoint the result is cam.
fwnode_handle* swnode_port_parent(fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    if (!r || !r->parent || !r->parent->parent) return nullptr;
    swnode_record* dev = r->parent->parent;
    if (!strcmp(kobject_name(&dev->kobj), "ports") && dev->parent) dev = dev->parent;
    return swnode_get(&dev->fwnode);
}

fwnode_handle* swnode_remote_endpoint(const fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    if (!r) return nullptr;
    const swnode_property* p = swnode_property_lookup(r->node->properties, "remote-endpoint");
    // Only the first reference entry is used, and the length check makes sure that it is there.
    if (!p || p->type != SWNODE_PROP_REFS || p->is_inline || p->length < sizeof(swnode_ref_entry)) return nullptr;
    const swnode_ref_entry* ref = (const swnode_ref_entry*)p->pointer;
    fwnode_handle* target = ref->node ? swnode_handle_of(ref->node) : nullptr;
    return target ? swnode_get(target) : nullptr;
}

// The port number comes from the parent's name, "port@3" giving 3, and a name with nothing after
// the "@" is refused. The endpoint id is the record's own id, not a number parsed from its name.
int swnode_parse_endpoint(const fwnode_handle* fw, fwnode_endpoint* endpoint) {
    swnode_record* r = rec_of(fw);
    if (!r || !r->parent) return -EINVAL;
    const char* parent_name = kobject_name(&r->parent->kobj);
    if (strlen(parent_name) <= 5 || strncmp(parent_name, "port@", 5)) return -EINVAL;
    unsigned int port;
    int err = kstrtouint(parent_name + 5, 10, &port);
    if (err) return err;
    endpoint->port = port;
    endpoint->id = r->id;
    endpoint->local_fwnode = fw;
    return 0;
}

// --- records ---------------------------------------------------------------

void swnode_release(kobject* kobj) {
    swnode_record* r = rec_of_kobj(kobj);
    if (r->parent) {
        ida_free(&r->parent->child_ids, r->id);
        list_del(&r->entry);
    } else {
        ida_free(&swnode_root_ids, r->id);
    }
    if (r->flags & SWNODE_ALLOCATED) {
        // The table is reached through the description, so it has to be freed first.
        swnode_properties_free(const_cast<swnode_property*>(r->node->properties));
        kfree(r->node);
    }
    ida_destroy(&r->child_ids);
    kfree(r);
}

const kobj_type swnode_type = {.release = swnode_release, .sysfs_ops = &kobj_sysfs_ops};

// With allocated set, the new record takes over desc and its properties, but only on success;
// after an error they still belong to the caller.
fwnode_handle* swnode_register_one(const software_node_desc* desc, swnode_record* parent, bool allocated) {
    auto* r = (swnode_record*)kzalloc(sizeof(swnode_record), GFP_KERNEL);
    if (!r) return ERR_PTR_T<fwnode_handle>(-ENOMEM);
    // The upper bound keeps ids within a positive int, which leaves negative results free to carry
    // an error.
    int id = ida_alloc_range(parent ? &parent->child_ids : &swnode_root_ids, 0, 0x7fffffff, GFP_KERNEL);
    if (id < 0) {
        kfree(r);
        return ERR_PTR_T<fwnode_handle>(id);
    }
    fwnode_init(&r->fwnode, &swnode_ops);
    // Everything swnode_release reads is set before the kobject is added, since a failed add ends
    // in that release. The self-linked entry lets its list_del work on a record that never joined
    // the parent's list.
    INIT_LIST_HEAD(&r->entry);
    INIT_LIST_HEAD(&r->children);
    ida_init(&r->child_ids);
    // Puts the record on the list that swnode_find searches, and places a node without a parent in
    // the set's own directory.
    r->kobj.kset = swnode_kset;
    r->node = desc;
    r->id = id;
    r->parent = parent;
    int err = desc->name ? kobject_init_and_add(&r->kobj, &swnode_type, parent ? &parent->kobj : nullptr, "%s",
                                                desc->name)
                         : kobject_init_and_add(&r->kobj, &swnode_type, parent ? &parent->kobj : nullptr,
                                                "node%d", id);
    if (err) {
        // The release returns the id; the caller keeps its description.
        kobject_put(&r->kobj);
        return ERR_PTR_T<fwnode_handle>(err);
    }
    // Set after the add has succeeded; earlier, the release on the failure path would free a
    // description that the caller frees as well.
    if (allocated) r->flags |= SWNODE_ALLOCATED;
    if (parent) list_add_tail(&r->entry, &parent->children);
    kobject_uevent(&r->kobj, KOBJ_ADD);
    return &r->fwnode;
}

}  // namespace

const fwnode_ops swnode_ops = {
    .get = swnode_get,
    .put = swnode_put,
    .property_present = swnode_has_prop,
    .property_read_bool = swnode_has_prop,
    .property_read_int_array = swnode_read_ints,
    .property_read_string_array = swnode_read_strings,
    .get_name = swnode_name,
    .get_name_prefix = swnode_name_prefix,
    .get_parent = swnode_parent,
    .get_next_child_node = swnode_next_child,
    .get_named_child_node = swnode_named_child,
    .get_reference_args = swnode_ref_args,
    .graph_get_next_endpoint = swnode_next_endpoint,
    .graph_get_remote_endpoint = swnode_remote_endpoint,
    .graph_get_port_parent = swnode_port_parent,
    .graph_parse_endpoint = swnode_parse_endpoint,
};

// The address of the ops table identifies a software node, so every record must be initialised
// with this very table.
bool swnode_check(const fwnode_handle* fw) { return fwnode_usable(fw) && fw->ops == &swnode_ops; }

// The table ends at the first entry without a name. A null table finds nothing, and of two entries
// with the same name the first wins.
const swnode_property* swnode_property_lookup(const swnode_property* props, const char* name) {
    for (const swnode_property* p = props; p && p->name; p++)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

// Writes err on every path: -EINVAL for a missing property, -ENODATA for an empty one and
// -EOVERFLOW when it is shorter than min_len, for example 4 bytes stored and 8 wanted.
const void* swnode_property_value(const swnode_property* props, const char* name, size_t min_len, int* err) {
    const swnode_property* p = swnode_property_lookup(props, name);
    *err = !p ? -EINVAL : !p->length ? -ENODATA : p->length < min_len ? -EOVERFLOW : 0;
    return *err ? nullptr : value_of(p);
}

const software_node_desc* swnode_to_desc(const fwnode_handle* fw) {
    swnode_record* r = rec_of(fw);
    return r ? r->node : nullptr;
}

// Compares addresses, not names or contents, so a copy of a registered description is not found.
// The record comes back without an extra reference.
swnode_record* swnode_find(const software_node_desc* desc) {
    if (!desc || !swnode_kset) return nullptr;
    preempt_guard g;
    kobject* k;
    list_for_each_entry(k, &swnode_kset->list, entry) {
        swnode_record* r = rec_of_kobj(k);
        if (r->node == desc) return r;
    }
    return nullptr;
}

fwnode_handle* swnode_handle_of(const software_node_desc* desc) {
    swnode_record* r = swnode_find(desc);
    return r ? &r->fwnode : nullptr;
}

const software_node_desc* swnode_of_device(const device* dev) {
    const fwnode_handle* fw = dev->fwnode;
    if (swnode_check(fw)) return swnode_to_desc(fw);
    return fwnode_usable(fw) ? swnode_to_desc(fw->secondary) : nullptr;
}

// The description is kept by pointer and not copied. Registering the same one twice gives -EEXIST,
// and a parent that is not registered yet gives -EINVAL.
int swnode_desc_register(const software_node_desc* desc) {
    if (swnode_find(desc)) return -EEXIST;
    swnode_record* parent = nullptr;
    if (desc->parent) {
        parent = swnode_find(desc->parent);
        if (!parent) return -EINVAL;
    }
    fwnode_handle* fw = swnode_register_one(desc, parent, false);
    return IS_ERR(fw) ? (int)PTR_ERR(fw) : 0;
}

void swnode_desc_unregister(const software_node_desc* desc) {
    if (swnode_record* r = swnode_find(desc)) swnode_remove(&r->fwnode);
}

void swnode_remove(fwnode_handle* fw) {
    if (swnode_record* r = rec_of(fw)) {
        // The event goes out while the node is still in sysfs. The final put drops only the
        // creating reference, so other holders keep the record alive after it has left the set.
        kobject_uevent(&r->kobj, KOBJ_REMOVE);
        kobject_del(&r->kobj);
        kobject_put(&r->kobj);
    }
}

// Frees what the property owns but not the entry itself. Copied strings are freed for inline
// values too, because there the inline bytes hold the string pointers.
void swnode_property_free_data(swnode_property* p) {
    void* v = p->is_inline ? (void*)p->value : const_cast<void*>(p->pointer);
    if (p->type == SWNODE_PROP_STRINGS && v) {
        const char** s = (const char**)v;
        for (size_t i = 0; i < p->length / sizeof(const char*); i++) kfree(s[i]);
    }
    if (!p->is_inline) kfree(p->pointer);
    kfree(p->name);
}

void swnode_properties_free(swnode_property* props) {
    if (!props) return;
    for (swnode_property* p = props; p->name; p++) swnode_property_free_data(p);
    kfree(props);
}

swnode_property* swnode_properties_dup(const swnode_property* props) {
    if (!props) return nullptr;
    size_t n = 0;
    while (props[n].name) n++;
    // The extra zeroed entry terminates the table, and zeroing the rest lets
    // swnode_properties_free stop at the first entry not yet filled when a copy is cut short.
    auto* out = (swnode_property*)kcalloc(n + 1, sizeof(swnode_property), GFP_KERNEL);
    if (!out) return ERR_PTR_T<swnode_property>(-ENOMEM);
    int err = 0;
    for (size_t i = 0; i < n && !err; i++) {
        const swnode_property* src = &props[i];
        swnode_property* dst = &out[i];
        if (!src->is_inline && !src->length) {
            err = -ENODATA;
            break;
        }
        if (src->is_inline && src->type == SWNODE_PROP_REFS) {
            err = -EINVAL;
            break;
        }
        const void* sv = value_of(src);
        void* dv;
        // The copy's layout depends on size alone, so a short value stored behind a pointer in the
        // source becomes inline in the copy.
        if (src->length <= sizeof(dst->value)) {
            dst->is_inline = 1;
            dv = dst->value;
        } else {
            dv = kmalloc(src->length, GFP_KERNEL);
            if (!dv) {
                err = -ENOMEM;
                break;
            }
            dst->pointer = dv;
        }
        dst->length = src->length;
        dst->type = src->type;
        if (src->type == SWNODE_PROP_STRINGS) {
            const char* const* ss = (const char* const*)sv;
            const char** ds = (const char**)dv;
            size_t count = src->length / sizeof(const char*);
            // If a kstrdup fails, the slots without a copy must be null for the cleanup to pass
            // over them.
            memset(ds, 0, src->length);
            for (size_t k = 0; k < count; k++) {
                if (ss[k] && !(ds[k] = kstrdup(ss[k], GFP_KERNEL))) err = -ENOMEM;
            }
        } else {
            memcpy(dv, sv, src->length);
        }
        dst->name = kstrdup(src->name, GFP_KERNEL);
        if (!dst->name) err = -ENOMEM;
        if (err) {
            // The failed entry is cleaned here and then cleared, so its null name ends the table.
            // If the third of five fails, the call below frees the first two and does not touch
            // this one again.
            swnode_property_free_data(dst);
            *dst = {};
        }
    }
    if (err) {
        swnode_properties_free(out);
        return ERR_PTR_T<swnode_property>(err);
    }
    return out;
}

// Builds a node from a private copy of props, so the caller's table may go away afterwards. An
// error pointer as parent is handed straight back, which allows calls to be chained; a null parent
// makes a root node.
fwnode_handle* swnode_create(const swnode_property* props, const fwnode_handle* parent) {
    if (IS_ERR(parent)) return const_cast<fwnode_handle*>(parent);
    swnode_record* p = nullptr;
    if (parent) {
        p = rec_of(parent);
        if (!p) return ERR_PTR_T<fwnode_handle>(-EINVAL);
    }
    swnode_property* copy = swnode_properties_dup(props);
    if (IS_ERR(copy)) return ERR_PTR_T<fwnode_handle>(PTR_ERR(copy));
    auto* desc = (software_node_desc*)kzalloc(sizeof(software_node_desc), GFP_KERNEL);
    if (!desc) {
        swnode_properties_free(copy);
        return ERR_PTR_T<fwnode_handle>(-ENOMEM);
    }
    // The name stays null, so the node is called "node" followed by its id.
    desc->properties = copy;
    desc->parent = p ? p->node : nullptr;
    fwnode_handle* fw = swnode_register_one(desc, p, true);
    if (IS_ERR(fw)) {
        swnode_properties_free(copy);
        kfree(desc);
    }
    return fw;
}

// --- devices ---------------------------------------------------------------

namespace {

// The device's software node: its own node, or the secondary of it.
swnode_record* dev_swnode(const device* dev) {
    fwnode_handle* fw = dev->fwnode;
    if (swnode_check(fw)) return rec_of(fw);
    return fwnode_usable(fw) ? rec_of(fw->secondary) : nullptr;
}

}  // namespace

// Links device and node in both directions and holds a reference on the node while the links
// exist. Failure undoes the first link and the reference; a device without a software node counts
// as success.
int swnode_sysfs_link(device* dev) {
    swnode_record* r = dev_swnode(dev);
    if (!r) return 0;
    kobject_get(&r->kobj);
    int err = sysfs_create_link(&dev->kobj, &r->kobj, "software_node");
    if (!err) {
        err = sysfs_create_link(&r->kobj, &dev->kobj, dev_name(dev));
        if (err) sysfs_remove_link(&dev->kobj, "software_node");
    }
    if (err) kobject_put(&r->kobj);
    return err;
}

void swnode_sysfs_unlink(device* dev) {
    swnode_record* r = dev_swnode(dev);
    if (!r) return;
    sysfs_remove_link(&r->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "software_node");
    kobject_put(&r->kobj);
    // A managed node goes away with its links. It is detached from the device before removal so
    // that dev no longer points at it, and the flag is cleared while the record is still held by
    // its creating reference.
    if (r->flags & SWNODE_MANAGED) {
        device_attach_secondary_fwnode(dev, nullptr);
        r->flags &= ~SWNODE_MANAGED;
        swnode_remove(&r->fwnode);
    }
}

int device_attach_software_node(device* dev, const software_node_desc* desc) {
    // A device takes one software node at a time, whether as its own node or as the secondary.
    if (swnode_of_device(dev)) return -EBUSY;
    swnode_record* r = swnode_find(desc);
    if (r) {
        // Both branches leave the device with one reference: an extra one on an existing record,
        // or the creating one on a record registered here. device_detach_software_node drops it.
        kobject_get(&r->kobj);
    } else {
        int err = swnode_desc_register(desc);
        if (err) return err;
        r = swnode_find(desc);
    }
    device_attach_secondary_fwnode(dev, &r->fwnode);
    if (dev->kobj.state_in_sysfs) swnode_sysfs_link(dev);
    return 0;
}

void device_detach_software_node(device* dev) {
    // Looked up first, because after the detach the record can no longer be reached through the
    // device.
    swnode_record* r = dev_swnode(dev);
    if (!r) return;
    if (dev->kobj.state_in_sysfs) swnode_sysfs_unlink(dev);
    device_attach_secondary_fwnode(dev, nullptr);
    kobject_put(&r->kobj);
}

int swnode_device_managed(device* dev, const swnode_property* props, const software_node_desc* parent) {
    swnode_record* p = nullptr;
    if (parent) {
        p = swnode_find(parent);
        if (!p) return -EINVAL;
    }
    fwnode_handle* fw = swnode_create(props, p ? &p->fwnode : nullptr);
    if (IS_ERR(fw)) return (int)PTR_ERR(fw);
    // Marks the node for removal by swnode_sysfs_unlink, so the caller has no handle to give back.
    rec_of(fw)->flags |= SWNODE_MANAGED;
    device_attach_secondary_fwnode(dev, fw);
    if (dev->kobj.state_in_sysfs) swnode_sysfs_link(dev);
    return 0;
}

// Until this has run, swnode_find returns null for every description, so nothing can be looked up
// or used as a parent.
int software_nodes_start() {
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    if (!swnode_kset) {
        pr_err("failed to register software nodes\n");
        return -ENOMEM;
    }
    return 0;
}
