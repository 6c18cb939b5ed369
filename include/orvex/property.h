// The property interface drivers read their configuration through, on any
// firmware node (device tree or software node), and software nodes.
#pragma once

#include <orvex/fwnode.h>
#include <orvex/kobject.h>
#include <orvex/types.h>

// Gives drivers one way to read named properties, whatever kind of firmware node holds them, and
// lets code build such nodes itself. Readers come in pairs, one taking a node handle and one
// taking a device, whose handle is the one __dev_fwnode chooses. Values come back through
// caller-supplied buffers, and the int result carries the status. A software node starts as a
// software_node_desc with a property table, and swnode_handle_of leads from the description to a
// handle of the same type the generic readers take.
struct device;

// The handle a device's configuration comes from: its device-tree node's,
// else its own firmware-node pointer.
fwnode_handle* __dev_fwnode(device* dev);
// Named apart from __dev_fwnode so that a const device yields a const handle.
const fwnode_handle* __dev_fwnode_const(const device* dev);

bool fwnode_property_present(const fwnode_handle* fw, const char* name);
bool device_property_present(const device* dev, const char* name);
bool fwnode_property_read_bool(const fwnode_handle* fw, const char* name);
bool device_property_read_flag(const device* dev, const char* name);
// val has no type here, so elem_size must match the element type of the buffer, which must have
// room for nval such elements.
int fwnode_property_read_ints(const fwnode_handle* fw, const char* name, unsigned int elem_size, void* val,
                              size_t nval);
int fwnode_property_read_u8_array(const fwnode_handle* fw, const char* name, u8* val, size_t nval);
// The buffer must hold nval whole elements: nval 3 needs 12 bytes.
int fwnode_property_read_u32_array(const fwnode_handle* fw, const char* name, u32* val, size_t nval);
int fwnode_read_u64_array(const fwnode_handle* fw, const char* name, u64* val, size_t nval);
int device_property_read_u32_array(const device* dev, const char* name, u32* val, size_t nval);
int device_read_u64_array(const device* dev, const char* name, u64* val, size_t nval);
// Reads an array of one element and returns the array reader's result unchanged, so errors look
// the same from both forms.
static inline int fwnode_property_read_u32(const fwnode_handle* fw, const char* name, u32* val) {
    return fwnode_property_read_u32_array(fw, name, val, 1);
}
static inline int device_property_read_u32(const device* dev, const char* name, u32* val) {
    return device_property_read_u32_array(dev, name, val, 1);
}
// Fills val with pointers to strings and copies no characters into the caller's memory, so how
// long they stay valid depends on their owner.
int fwnode_read_string_array(const fwnode_handle* fw, const char* name, const char** val, size_t nval);
int device_read_string_array(const device* dev, const char* name, const char** val, size_t nval);
int fwnode_property_read_string(const fwnode_handle* fw, const char* name, const char** val);
int device_read_string(const device* dev, const char* name, const char** val);
int fwnode_property_match_string(const fwnode_handle* fw, const char* name, const char* text);
int fwnode_reference_args(const fwnode_handle* fw, const char* prop, const char* nargs_prop, unsigned int nargs,
                          unsigned int index, fwnode_ref_args* args);
fwnode_handle* fwnode_find_reference(const fwnode_handle* fw, const char* name, unsigned int index);
const char* fwnode_node_name(const fwnode_handle* fw);
const char* fwnode_name_prefix(const fwnode_handle* fw);
fwnode_handle* fwnode_parent(const fwnode_handle* fw);
fwnode_handle* fwnode_next_parent(fwnode_handle* fw);
unsigned int fwnode_parent_count(const fwnode_handle* fw);
fwnode_handle* fwnode_nth_parent(fwnode_handle* fw, unsigned int depth);
fwnode_handle* fwnode_next_child(const fwnode_handle* fw, fwnode_handle* child);
fwnode_handle* device_next_child(const device* dev, fwnode_handle* child);
fwnode_handle* fwnode_next_available_child(const fwnode_handle* fw, fwnode_handle* child);
unsigned int fwnode_child_count(const fwnode_handle* fw);
fwnode_handle* fwnode_get_named_child_node(const fwnode_handle* fw, const char* name);
fwnode_handle* device_named_child(const device* dev, const char* name);
fwnode_handle* fwnode_handle_get(fwnode_handle* fw);
void fwnode_handle_drop(fwnode_handle* fw);
bool fwnode_available(const fwnode_handle* fw);
int fwnode_irq_get(const fwnode_handle* fw, unsigned int index);
int fwnode_irq_by_name(const fwnode_handle* fw, const char* name);

// Software nodes: firmware nodes described by code.
enum { SWNODE_PROP_STRINGS = 4, SWNODE_PROP_REFS = 5 };

struct software_node_desc;

// One named value. When is_inline is set the bytes sit in value, otherwise pointer leads to them,
// so is_inline must be tested before the union is read. The inline space is 8 bytes: two u32
// values fit, while three need 12 and have to go through pointer.
struct swnode_property {
    const char* name;
    size_t length;
    u8 is_inline;
    u8 type;
    union {
        const void* pointer;
        u8 value[8];
    };
};

// A reference to another node with integer arguments. The target can be given as a description or
// as a handle; nargs tells how many of args count and must not exceed FWNODE_MAX_REF_ARGS.
struct swnode_ref_entry {
    const software_node_desc* node;
    fwnode_handle* fwnode;
    unsigned int nargs;
    u64 args[FWNODE_MAX_REF_ARGS];
};

struct software_node_desc {
    const char* name;
    const software_node_desc* parent;
    // No count goes with the table, so its end has to be recognisable from the entries themselves.
    const swnode_property* properties;
};

// A bit separate from SWNODE_MANAGED, so one flags byte can hold both.
#define SWNODE_ALLOCATED 0x80u
#define SWNODE_MANAGED 0x40u

// Left opaque: users of this header can pass the pointer around but cannot reach the fields.
struct swnode_record;

extern const fwnode_ops swnode_ops;
extern kset* swnode_kset;

bool swnode_check(const fwnode_handle* fw);
const software_node_desc* swnode_to_desc(const fwnode_handle* fw);
swnode_record* swnode_find(const software_node_desc* desc);
fwnode_handle* swnode_handle_of(const software_node_desc* desc);
const software_node_desc* swnode_of_device(const device* dev);
int swnode_desc_register(const software_node_desc* desc);
void swnode_desc_unregister(const software_node_desc* desc);
// Takes the parent as a handle and returns a handle, which is also what swnode_remove expects;
// nodes registered from a description are unregistered by that description.
fwnode_handle* swnode_create(const swnode_property* props, const fwnode_handle* parent);
void swnode_remove(fwnode_handle* fw);
int device_attach_software_node(device* dev, const software_node_desc* desc);
void device_detach_software_node(device* dev);
int swnode_device_managed(device* dev, const swnode_property* props, const software_node_desc* parent);
int swnode_sysfs_link(device* dev);
void swnode_sysfs_unlink(device* dev);
// Returns a writable table, the kind swnode_properties_free accepts; a const table cannot be
// passed there without a cast.
swnode_property* swnode_properties_dup(const swnode_property* props);
void swnode_properties_free(swnode_property* props);
void swnode_property_free_data(swnode_property* p);
const swnode_property* swnode_property_lookup(const swnode_property* props, const char* name);
// The return value is a pointer, so the reason for a failure goes out through err.
const void* swnode_property_value(const swnode_property* props, const char* name, size_t min_len, int* err);
int software_nodes_start();
