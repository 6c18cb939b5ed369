// The generic property interface: each call asks the handle's own table
// and, where a handle has a secondary node (a software node behind a
// device-tree node), falls back to it.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Answers questions about a node's properties, relatives and interrupts by calling the matching
// hook in the node's table, if there is one. The device variants pick the device's node and pass
// the call on to the fwnode variants. Where the secondary node is asked too, the rule differs:
// presence and flags turn to it on a no, values on -EINVAL, references on any error, and child
// walks when the primary has no further child. The parent walks drop the reference on each node
// they step away from.
const fwnode_ops* ops_of(const fwnode_handle* fw) { return fwnode_usable(fw) ? fw->ops : nullptr; }

}  // namespace

// A device-tree node takes precedence; dev->fwnode counts only when there is none.
fwnode_handle* __dev_fwnode(device* dev) { return dev->of_node ? &dev->of_node->fwnode : dev->fwnode; }
const fwnode_handle* __dev_fwnode_const(const device* dev) {
    return dev->of_node ? &dev->of_node->fwnode : dev->fwnode;
}

bool fwnode_property_present(const fwnode_handle* fw, const char* name) {
    if (!fwnode_usable(fw)) return false;
    const fwnode_ops* ops = ops_of(fw);
    // A missing hook counts as a no, so the secondary still gets its turn.
    if (ops && ops->property_present && ops->property_present(fw, name)) return true;
    const fwnode_ops* sec = ops_of(fw->secondary);
    return sec && sec->property_present && sec->property_present(fw->secondary, name);
}
bool device_property_present(const device* dev, const char* name) {
    return fwnode_property_present(__dev_fwnode_const(dev), name);
}

bool fwnode_property_read_bool(const fwnode_handle* fw, const char* name) {
    if (!fwnode_usable(fw)) return false;
    const fwnode_ops* ops = ops_of(fw);
    if (ops && ops->property_read_bool && ops->property_read_bool(fw, name)) return true;
    const fwnode_ops* sec = ops_of(fw->secondary);
    return sec && sec->property_read_bool && sec->property_read_bool(fw->secondary, name);
}
bool device_property_read_flag(const device* dev, const char* name) {
    return fwnode_property_read_bool(__dev_fwnode_const(dev), name);
}

// Only a property the primary node does not have (-EINVAL) is looked for
// in the secondary; any other answer of the primary is final.
int fwnode_property_read_ints(const fwnode_handle* fw, const char* name, unsigned int elem_size, void* val,
                              size_t nval) {
    // No usable node gives -EINVAL, the same as a missing property. A usable node without the hook
    // gives -ENXIO, which also keeps the secondary from being asked.
    if (!fwnode_usable(fw)) return -EINVAL;
    const fwnode_ops* ops = ops_of(fw);
    int ret = ops && ops->property_read_int_array ? ops->property_read_int_array(fw, name, elem_size, val, nval)
                                                  : -ENXIO;
    if (ret != -EINVAL) return ret;
    if (!fwnode_usable(fw->secondary)) return -EINVAL;
    const fwnode_ops* sec = ops_of(fw->secondary);
    if (!sec || !sec->property_read_int_array) return -ENXIO;
    return sec->property_read_int_array(fw->secondary, name, elem_size, val, nval);
}

// The element width in bytes goes along, so one hook serves each integer size; nval counts
// elements, not bytes.
int fwnode_property_read_u8_array(const fwnode_handle* fw, const char* name, u8* val, size_t nval) {
    return fwnode_property_read_ints(fw, name, 1, val, nval);
}
int fwnode_property_read_u32_array(const fwnode_handle* fw, const char* name, u32* val, size_t nval) {
    return fwnode_property_read_ints(fw, name, 4, val, nval);
}
int fwnode_read_u64_array(const fwnode_handle* fw, const char* name, u64* val, size_t nval) {
    return fwnode_property_read_ints(fw, name, 8, val, nval);
}
int device_property_read_u32_array(const device* dev, const char* name, u32* val, size_t nval) {
    return fwnode_property_read_u32_array(__dev_fwnode_const(dev), name, val, nval);
}
int device_read_u64_array(const device* dev, const char* name, u64* val, size_t nval) {
    return fwnode_read_u64_array(__dev_fwnode_const(dev), name, val, nval);
}

// Falls back as the integer reads do, on -EINVAL only. With a null array and nval 0 it serves to
// ask how many strings there are.
int fwnode_read_string_array(const fwnode_handle* fw, const char* name, const char** val, size_t nval) {
    if (!fwnode_usable(fw)) return -EINVAL;
    const fwnode_ops* ops = ops_of(fw);
    int ret = ops && ops->property_read_string_array ? ops->property_read_string_array(fw, name, val, nval)
                                                     : -ENXIO;
    if (ret != -EINVAL) return ret;
    if (!fwnode_usable(fw->secondary)) return -EINVAL;
    const fwnode_ops* sec = ops_of(fw->secondary);
    if (!sec || !sec->property_read_string_array) return -ENXIO;
    return sec->property_read_string_array(fw->secondary, name, val, nval);
}
int device_read_string_array(const device* dev, const char* name, const char** val, size_t nval) {
    return fwnode_read_string_array(__dev_fwnode_const(dev), name, val, nval);
}

// The array read returns a count, so a successful read of one string is turned from 1 into 0 here.
int fwnode_property_read_string(const fwnode_handle* fw, const char* name, const char** val) {
    int ret = fwnode_read_string_array(fw, name, val, 1);
    return ret < 0 ? ret : 0;
}
int device_read_string(const device* dev, const char* name, const char** val) {
    return fwnode_property_read_string(__dev_fwnode_const(dev), name, val);
}

// Reads the list twice, first for its length and then for the strings, and returns the position of
// the first equal one. With "tx", "rx" in the list, "rx" gives 1. An empty list and a list without
// the text both give -ENODATA. Only the array of pointers is allocated and freed here, not the
// strings.
int fwnode_property_match_string(const fwnode_handle* fw, const char* name, const char* text) {
    int n = fwnode_read_string_array(fw, name, nullptr, 0);
    if (n < 0) return n;
    if (n == 0) return -ENODATA;
    if ((size_t)n > (size_t)-1 / sizeof(const char*)) return -ENOMEM;
    const char** values = (const char**)kmalloc_array(n, sizeof(const char*), GFP_KERNEL);
    if (!values) return -ENOMEM;
    int ret = fwnode_read_string_array(fw, name, values, n);
    if (ret >= 0) {
        ret = -ENODATA;
        for (int i = 0; i < n; i++)
            if (values[i] && !strcmp(values[i], text)) {
                ret = i;
                break;
            }
    }
    kfree(values);
    return ret;
}

int fwnode_reference_args(const fwnode_handle* fw, const char* prop, const char* nargs_prop, unsigned int nargs,
                          unsigned int index, fwnode_ref_args* args) {
    if (!fwnode_usable(fw)) return -ENOENT;
    const fwnode_ops* ops = ops_of(fw);
    int ret = ops && ops->get_reference_args ? ops->get_reference_args(fw, prop, nargs_prop, nargs, index, args)
                                             : -ENXIO;
    // Any error moves on to the secondary, whose answer then replaces it; the primary's error is
    // kept only when there is no usable secondary.
    if (ret == 0) return 0;
    if (!fwnode_usable(fw->secondary)) return ret;
    const fwnode_ops* sec = ops_of(fw->secondary);
    if (!sec || !sec->get_reference_args) return -ENXIO;
    return sec->get_reference_args(fw->secondary, prop, nargs_prop, nargs, index, args);
}

// Failure comes back as an error pointer, so callers must test for that and not just for null.
fwnode_handle* fwnode_find_reference(const fwnode_handle* fw, const char* name, unsigned int index) {
    fwnode_ref_args args;
    int ret = fwnode_reference_args(fw, name, nullptr, 0, index, &args);
    return ret ? ERR_PTR_T<fwnode_handle>(ret) : args.fwnode;
}

const char* fwnode_node_name(const fwnode_handle* fw) {
    const fwnode_ops* ops = ops_of(fw);
    return ops && ops->get_name ? ops->get_name(fw) : nullptr;
}
const char* fwnode_name_prefix(const fwnode_handle* fw) {
    const fwnode_ops* ops = ops_of(fw);
    return ops && ops->get_name_prefix ? ops->get_name_prefix(fw) : nullptr;
}
fwnode_handle* fwnode_parent(const fwnode_handle* fw) {
    const fwnode_ops* ops = ops_of(fw);
    return ops && ops->get_parent ? ops->get_parent(fw) : nullptr;
}

// The parent is fetched first, because dropping the reference may free fw. The caller's reference
// is used up, so fw must not be touched afterwards.
fwnode_handle* fwnode_next_parent(fwnode_handle* fw) {
    fwnode_handle* parent = fwnode_parent(fw);
    fwnode_handle_drop(fw);
    return parent;
}

// The node itself is not counted, so a root gives 0. The walk starts at the parent and each step
// drops the node it leaves, so the caller's own reference on fw is untouched.
unsigned int fwnode_parent_count(const fwnode_handle* fw) {
    unsigned int count = 0;
    for (fwnode_handle* p = fwnode_parent(fw); p; p = fwnode_next_parent(p)) count++;
    return count;
}

// Depth 0 gives the node itself with a new reference, so the result can be dropped whatever the
// depth. For depth 2 the first parent is fetched, --depth gives 1 and moves up once more, then
// gives 0 and stops. The result is null if the tree is not that deep.
fwnode_handle* fwnode_nth_parent(fwnode_handle* fw, unsigned int depth) {
    if (depth == 0) return fwnode_handle_get(fw);
    fwnode_handle* p = fwnode_parent(fw);
    while (p && --depth) p = fwnode_next_parent(p);
    return p;
}

// Children of the secondary come after those of the primary, whose hook is asked first on each
// step. A null child starts the walk.
fwnode_handle* fwnode_next_child(const fwnode_handle* fw, fwnode_handle* child) {
    const fwnode_ops* ops = ops_of(fw);
    fwnode_handle* next = ops && ops->get_next_child_node ? ops->get_next_child_node(fw, child) : nullptr;
    if (next || !fwnode_usable(fw)) return next;
    const fwnode_ops* sec = ops_of(fw->secondary);
    return sec && sec->get_next_child_node ? sec->get_next_child_node(fw->secondary, child) : nullptr;
}
fwnode_handle* device_next_child(const device* dev, fwnode_handle* child) {
    return fwnode_next_child(__dev_fwnode_const(dev), child);
}

// A child that is not available is handed back in as the position to go on from, so the walk
// passes over it; null ends the search.
fwnode_handle* fwnode_next_available_child(const fwnode_handle* fw, fwnode_handle* child) {
    fwnode_handle* next = child;
    do {
        next = fwnode_next_child(fw, next);
    } while (next && !fwnode_available(next));
    return next;
}

unsigned int fwnode_child_count(const fwnode_handle* fw) {
    unsigned int count = 0;
    for (fwnode_handle* c = fwnode_next_child(fw, nullptr); c; c = fwnode_next_child(fw, c)) count++;
    return count;
}

fwnode_handle* fwnode_get_named_child_node(const fwnode_handle* fw, const char* name) {
    const fwnode_ops* ops = ops_of(fw);
    return ops && ops->get_named_child_node ? ops->get_named_child_node(fw, name) : nullptr;
}
fwnode_handle* device_named_child(const device* dev, const char* name) {
    return fwnode_get_named_child_node(__dev_fwnode_const(dev), name);
}

// Without a get hook the same pointer is returned, so callers need not tell counted nodes from
// uncounted ones.
fwnode_handle* fwnode_handle_get(fwnode_handle* fw) {
    const fwnode_ops* ops = ops_of(fw);
    return ops && ops->get ? ops->get(fw) : fw;
}
void fwnode_handle_drop(fwnode_handle* fw) {
    const fwnode_ops* ops = ops_of(fw);
    if (ops && ops->put) ops->put(fw);
}

bool fwnode_available(const fwnode_handle* fw) {
    if (!fwnode_usable(fw)) return false;
    const fwnode_ops* ops = ops_of(fw);
    // A table without this hook means available, so its nodes are not skipped by the child walk.
    return !ops || !ops->device_is_available || ops->device_is_available(fw);
}

int fwnode_irq_get(const fwnode_handle* fw, unsigned int index) {
    if (!fwnode_usable(fw)) return -EINVAL;
    const fwnode_ops* ops = ops_of(fw);
    if (!ops || !ops->irq_get) return -ENXIO;
    int ret = ops->irq_get(fw, index);
    // 0 is not a valid interrupt number; as an error it cannot be taken for success.
    return ret == 0 ? -EINVAL : ret;
}

int fwnode_irq_by_name(const fwnode_handle* fw, const char* name) {
    if (!name) return -EINVAL;
    // The position of the name is the interrupt's index: with "rx", "tx" in the list, "tx" asks
    // for interrupt 1.
    int index = fwnode_property_match_string(fw, "interrupt-names", name);
    if (index < 0) return index;
    return fwnode_irq_get(fw, index);
}
