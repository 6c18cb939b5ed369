// The live device tree: one node record per node of the flattened tree the
// loader hands over, with its properties, and the lookups drivers use.
#pragma once

#include <orvex/bitops.h>
#include <orvex/fwnode.h>
#include <orvex/irqdomain.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

// Holds the device tree as linked of_node records, each with a list of properties, and declares
// the calls that build, search, read and change it. The tree is unflattened from a blob first;
// lookups by path, phandle, alias or compatible string then yield nodes whose properties the typed
// readers decode. References from one node to another, such as interrupts and graph links, are
// resolved through phandles. Each node embeds a firmware-node handle and a kobject, which tie it
// to generic device code and to sysfs.
struct device;

// A property belongs to one node's list through next and embeds its sysfs file, so it must stay
// allocated while it is linked or the file exists. The value is raw bytes as in the blob, where
// numbers are big-endian, and length counts bytes.
struct of_property {
    const char* name;
    int length;
    void* value;
    of_property* next;
    sysfs_bin_attribute attr;  // its file under /sys/firmware/devicetree
};

// Node flag bits (changed atomically).
#define OF_DETACHED 2
// This is a bit number for test_bit and its relatives, not a mask: 3 stands for the value 0x8 in
// flags.
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4

// The tree needs just three links: child leads to one child, sibling chains the others, and parent
// leads back up. The handle must remain embedded, because to_of_node computes the node's address
// from it.
struct of_node {
    const char* name;
    u32 phandle;
    const char* full_name;  // the unit name, e.g. "memory@0"; the root's is ""
    fwnode_handle fwnode;
    of_property* properties;
    of_property* deadprops;
    of_node* parent;
    of_node* child;
    of_node* sibling;
    kobject kobj;
    unsigned long flags;
    void* data;
};

// The strings are stored inline, so a compatible string has room for 127 characters and its
// terminator. The matching functions receive a table without a count, so the table itself must
// mark its end.
struct of_match_entry {
    char name[32];
    char type[32];
    char compatible[128];
    const void* data;
};

#define OF_MAX_PHANDLE_ARGS 16
// Holds one resolved reference: the target node and the argument cells that followed its phandle.
// At most 16 fit, and only the first args_count are meaningful.
struct of_ref_args {
    of_node* np;
    int args_count;
    u32 args[OF_MAX_PHANDLE_ARGS];
};

// State for walking a list of phandles with arguments. The target can decide how many cells follow
// its phandle, so entries differ in length and the n-th is found only by stepping over those
// before it. In a list such as <&a 1 2 &b 3>, the first entry takes three cells and the second
// takes two.
struct of_phandle_iter {
    const char* cells_name;
    int cell_count;
    const of_node* parent;
    const u32* list_end;
    const u32* phandle_end;
    const u32* cur;
    u32 cur_count;
    u32 phandle;
    of_node* node;
};

// Splits an alias into a stem and a number, so "serial1" is stem "serial" with id 1. The stem is
// stored behind the record, so an allocation must add its length and terminator to the structure's
// size.
struct of_alias_record {
    list_head link;
    const char* alias;
    of_node* np;
    int id;
    char stem[];
};

// Lets the same unflattening code draw memory from different allocators;
// early_init_dt_alloc_memory_arch has this signature.
typedef void* (*of_dt_alloc_t)(u64 size, u64 align);

extern of_node* of_root_node;
extern of_node* of_aliases_node;
extern of_node* of_chosen_node;
extern of_node* of_stdout_node;
extern const char* of_stdout_options;
extern list_head of_alias_list;
extern mutex of_tree_mutex;
extern const void* boot_fdt_blob;
extern u32 boot_fdt_crc;
extern const unsigned char dtb_empty_root[131];
extern const kobj_type of_node_kobj_type;
extern const fwnode_ops of_fwnode_ops;

// Unflattening.
void of_fdt_unflatten_boot_tree();
void* of_fdt_copy_blob(const void* blob);
void* early_init_dt_alloc_memory_arch(u64 size, u64 align);
void* of_fdt_unflatten_blob(const void* blob, of_node* parent, of_node** first, of_dt_alloc_t alloc,
                            bool detached);
int of_fdt_fill_nodes(const void* blob, void* mem, of_node* parent, of_node** first);
void of_fdt_reverse_children(of_node* parent);
void of_scan_aliases(of_dt_alloc_t alloc);

static inline bool of_node_check_flag(const of_node* n, unsigned long flag) { return test_bit(flag, &n->flags); }
// Flags change at start-up or under the tree lock.
static inline void of_node_set_flag(of_node* n, unsigned long flag) { __set_bit(flag, &n->flags); }
// The double-underscore form is not atomic: it rewrites the whole word, so a simultaneous change
// to a different flag could be lost as well.
static inline void of_node_clear_flag(of_node* n, unsigned long flag) { __clear_bit(flag, &n->flags); }
// Nodes are not counted here: get returns its argument, null included, and put does nothing.
// Holding a "reference" therefore does not keep a node alive.
static inline of_node* of_node_get(of_node* n) { return n; }
static inline void of_node_put(of_node*) {}
// The operations table serves as the type tag. The usable test comes first so that ops is read
// only from a handle that passes it.
static inline bool is_of_node(const fwnode_handle* f) { return fwnode_usable(f) && f->ops == &of_fwnode_ops; }
static inline of_node* to_of_node(const fwnode_handle* f) {
    // Steps back from the embedded handle to its node, which is valid only after the type check; a
    // handle of another kind gives null instead of a wrong address.
    return is_of_node(f) ? container_of(const_cast<fwnode_handle*>(f), of_node, fwnode) : nullptr;
}
static inline fwnode_handle* of_fwnode_handle(const of_node* np) {
    // The null test is needed because fwnode is not the first member: taking its address from a
    // null node would give a small non-null pointer.
    return np ? const_cast<fwnode_handle*>(&np->fwnode) : nullptr;
}

// Walking and finding nodes.
of_node* of_node_parent(const of_node* np);
of_node* of_node_next_parent(of_node* np);
// The previous child is the whole loop state, so a walk needs no iterator object but depends on
// prev staying linked to its siblings.
of_node* of_get_next_child(const of_node* np, of_node* prev);
of_node* of_get_next_available_child(const of_node* np, of_node* prev);
of_node* of_get_child_by_name(const of_node* np, const char* name);
of_node* of_next_node_in_tree(const of_node* prev);
bool of_node_name_eq(const of_node* np, const char* name);
of_node* of_find_node_opts_by_path(const char* path, const char** opts);
// Passes no place for options, so a caller that needs the text after the path must use the longer
// form.
static inline of_node* of_node_by_path(const char* path) { return of_find_node_opts_by_path(path, nullptr); }
of_node* of_node_by_phandle(u32 phandle);
// A remembered phandle answer can go stale when nodes change, which is why the cache has a
// separate flush.
void of_phandle_cache_fill();
void of_phandle_cache_flush();
of_node* of_next_compatible_node(of_node* from, const char* type, const char* compatible);
of_node* of_find_node_by_device_type(of_node* from, const char* type);
of_node* of_find_matching_node_and_match(of_node* from, const of_match_entry* table, const of_match_entry** match);
int of_compat_score(const of_node* np, const char* compat, const char* type, const char* name);
const of_match_entry* of_best_match(const of_match_entry* table, const of_node* np);
const of_match_entry* of_match_node(const of_match_entry* table, const of_node* np);
const of_match_entry* of_match_device(const of_match_entry* table, const device* dev);
const void* of_device_match_data(const device* dev);
of_node* of_walk_full_path(of_node* np, const char* path);
int of_device_is_compatible(const of_node* np, const char* compat);
int of_compatible_list_score(const of_node* np, const char* const* list);
bool of_root_compatible_match(const char* const* list);
bool of_device_is_available(const of_node* np);
bool of_node_status_in(const of_node* np, const char* const* list);
// Gives the number part of a node's alias for a stem: a node aliased as "serial1" has number 1 for
// "serial".
int of_alias_number(const of_node* np, const char* stem);
int of_alias_highest_id(const char* stem);
int of_bus_addr_cells(const of_node* np);
int of_bus_size_cells(const of_node* np);
int of_addr_cells(const of_node* np);
int of_size_cells(const of_node* np);
// Writes the node's path ("/hollywood/exi@d006800"); returns its length.
size_t of_node_path(const of_node* np, char* buf, size_t size);

// Properties.
of_property* of_find_property(const of_node* np, const char* name, int* lenp);
const void* of_property_value(const of_node* np, const char* name, int* lenp);
const void* of_property_value_sized(const of_node* np, const char* name, u32 min, u32 max, size_t* lenp);
int of_read_u32_prop(const of_node* np, const char* name, u32* out);
int of_property_read_u32_at(const of_node* np, const char* name, u32 index, u32* out);
// The min and max bounds allow a property of varying length, unlike of_read_u32_prop with its
// single cell; out needs room for max values.
int of_property_read_variable_u32_array(const of_node* np, const char* name, u32* out, size_t min, size_t max);
int of_property_read_u8_array_var(const of_node* np, const char* name, u8* out, size_t min, size_t max);
int of_property_read_u16_array_var(const of_node* np, const char* name, u16* out, size_t min, size_t max);
int of_property_read_u64_array_var(const of_node* np, const char* name, u64* out, size_t min, size_t max);
bool of_property_read_bool(const of_node* np, const char* name);
// Counts elements, not bytes: a 12-byte property with elem_size 4 holds 3.
int of_property_count_elems_of_size(const of_node* np, const char* name, int elem_size);
int of_property_read_string(const of_node* np, const char* name, const char** out);
int of_property_read_string_helper(const of_node* np, const char* name, const char** out, size_t size, int skip);
// Turns a name into its position, which can index a parallel property: in the list "rx", "tx", the
// name "tx" is at 1.
int of_property_string_index(const of_node* np, const char* name, const char* text);
// The cursor is returned and the cell's value goes through out, so a cell holding 0 cannot be
// confused with the end of the property.
const u32* of_prop_next_u32(const of_property* prop, const u32* cur, u32* out);
const char* of_prop_next_string(const of_property* prop, const char* cur);
int of_compatible_model_name(const of_node* np, char* buf, size_t size);

// References.
int of_phandle_iter_start(of_phandle_iter* it, const of_node* np, const char* list_name, const char* cells_name,
                          int cell_count);
int of_phandle_iter_next(of_phandle_iter* it);
int of_phandle_iter_args(of_phandle_iter* it, u32* args, int size);
// Entries have varying lengths, so reaching a given index means going through the earlier ones.
// The argument size comes from the property cells_name of the target or from cell_count.
int __of_parse_phandle_with_args(const of_node* np, const char* list_name, const char* cells_name, int cell_count,
                                 int index, of_ref_args* out);
int of_count_phandle_entries(const of_node* np, const char* list_name, const char* cells_name);
int of_parse_phandle_map_args(const of_node* np, const char* list_name, const char* stem, int index,
                              of_ref_args* out);

// Changes.
// The sysfs view of the tree (/sys/firmware/devicetree/base).
extern kset* of_sysfs_kset;
int of_sysfs_start();
int of_node_sysfs_attach(of_node* np);
void of_node_sysfs_detach(of_node* np);
int of_property_sysfs_add(of_node* np, of_property* pp);
void of_property_sysfs_remove(of_node* np, of_property* pp);
char* of_sysfs_unique_name(kobject* kobj, const char* name);
// The property is linked in through its own next field, so it must outlive this call and cannot be
// on another node's list.
int of_property_add(of_node* np, of_property* prop);
int of_property_remove(of_node* np, of_property* prop);

// Interrupts.
of_node* of_irq_parent(const of_node* child);
int of_irq_spec_at(const of_node* np, int index, of_ref_args* out);
// The interrupt number of the index-th interrupt of a node, 0 when none.
unsigned irq_of_parse_and_map(const of_node* np, int index);
int of_irq_translate_raw(const u32* addr, of_ref_args* out);
const u32* of_imap_parent_entry(const u32* pos, int left, of_ref_args* out);
// The interrupt number, a parse error, or -EPROBE_DEFER while the
// controller has no domain.
int of_irq_number(const of_node* np, int index);
int of_irq_number_by_name(const of_node* np, const char* name);
const void* of_irq_affinity(const of_node* np, int index);
// Walking a nexus's "interrupt-map" row by row.
struct of_imap_parser {
    const of_node* node;
    // Cells still to be read run from here up to imap_end, which is exclusive. Row length depends
    // on the cell counts of the parent each row names, so rows cannot be reached by multiplying an
    // index.
    const u32* imap;
    const u32* imap_end;
};
// One decoded row: the child-side cells to match against, and the parent controller with its
// specifier. Only the first child_imap_count cells are meaningful.
struct of_imap_item {
    of_ref_args parent_args;
    u32 child_imap_count;
    u32 child_imap[OF_MAX_PHANDLE_ARGS];
};
int of_imap_parser_start(of_imap_parser* parser, const of_node* np, of_imap_item* item);
// Needs a parser prepared by of_imap_parser_start and fills the caller's item, so a later row
// overwrites the earlier one; copy what must be kept.
of_imap_item* of_imap_parser_next(of_imap_parser* parser, of_imap_item* item);
irq_domain* of_msi_domain(device* dev, const of_node* np, u32 token);
void of_msi_setup(device* dev, const of_node* np);

// Device-tree nodes as firmware nodes: supplier bindings and graphs.
struct of_supplier_binding {
    of_node* (*parse_prop)(const of_node* np, const char* prop, int index);
    of_node* (*get_con_dev)(const of_node* np);
    bool optional;
    u8 fwlink_flags;
};
// Declared without a bound, so sizeof cannot give its length here and a walker has to rely on an
// end mark in the table.
extern const of_supplier_binding of_supplier_bindings[];
int of_fwnode_link_suppliers(fwnode_handle* fw);

// Identifies an endpoint by its port number and its number within that port; endpoint@0 under
// port@1 would normally be port 1, id 0.
struct of_graph_endpoint {
    u32 port;
    u32 id;
    const of_node* local_node;
};
of_node* of_parse_phandle_at(const of_node* np, const char* prop, int index);
of_node* of_graph_next_port(const of_node* parent, of_node* prev);
of_node* of_graph_next_port_endpoint(const of_node* port, of_node* prev);
of_node* of_graph_get_next_endpoint(const of_node* parent, of_node* prev);
of_node* of_graph_remote_endpoint(const of_node* ep);
of_node* of_graph_port_parent(const of_node* ep);
of_node* of_graph_remote_port_parent(const of_node* ep);
int of_graph_parse_endpoint(const of_node* ep, of_graph_endpoint* out);
of_node* of_graph_endpoint_by_regs(const of_node* parent, int port_reg, int reg);
bool of_graph_present(const of_node* np);

of_node* of_next_cache_node(const of_node* np);
// A processor node can describe several hardware threads, so the thread index picks which of its
// ids to return.
u64 of_cpu_hw_id(const of_node* cpun, unsigned int thread);
of_node* of_next_cpu_node(of_node* prev);
bool of_cpu_match_phys_id(const of_node* cpun, int cpu, unsigned int* thread);
of_node* of_cpu_node_for(int cpu, unsigned int* thread);
// The node of a processor's cpu device, else the one matching its id.
of_node* of_cpu_device_node(int cpu);

// Handlers of reserved-memory regions by compatible string: the early scan
// calls each with the static regions it has reserved.
struct reserved_mem_handler {
    const char* compatible;
    int (*record)(phys_addr_t base, phys_addr_t size);
};
// Puts a record into a dedicated section, so handlers gather there without a registration call.
// "used" keeps the compiler from dropping a static that nothing refers to, and the fixed alignment
// lets records from different objects follow one another as an array. The name becomes part of a
// variable name, so it must be unique within its source file.
#define RESERVED_MEM_HANDLER(name, compat, fn)                                                     \
    static const reserved_mem_handler __rmem_handler_##name                                     \
        __attribute__((used, section(".init.rmem_handlers"), aligned(4))) = {compat, fn}
