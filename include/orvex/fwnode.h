// Firmware-node handles: the one interface through which drivers read
// their configuration, whether it comes from a device-tree node or from a
// software node, and through which the device-link layers see dependencies
// between nodes before their devices exist.
#pragma once

#include <orvex/err.h>
#include <orvex/list.h>
#include <orvex/types.h>

struct device;
struct fwnode_ops;

// Handle flag bits.
#define FWNODE_FLAG_LINKS_ADDED 0x1       // supplier properties parsed
#define FWNODE_FLAG_NOT_DEVICE 0x2        // never gets a device of its own
#define FWNODE_FLAG_INITIALIZED 0x4       // brought up by a driver without a device
#define FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD 0x8
#define FWNODE_FLAG_BEST_EFFORT 0x10      // probe even with suppliers missing
#define FWNODE_FLAG_VISITED 0x20          // on the current cycle search

struct fwnode_handle {
    fwnode_handle* secondary;
    const fwnode_ops* ops;
    device* dev;          // the device made for this node, if any
    list_head suppliers;  // firmware links to supplier nodes
    list_head consumers;  // firmware links to consumer nodes
    u32 flags;
    int fdt_offset;       // -1 when the node is not in the flat tree
};

#define FWNODE_MAX_REF_ARGS 16
struct fwnode_ref_args {
    fwnode_handle* fwnode;
    unsigned int nargs;
    u64 args[FWNODE_MAX_REF_ARGS];
};

struct fwnode_endpoint {
    unsigned int port;
    unsigned int id;
    const fwnode_handle* local_fwnode;
};

// The operations a node type answers; any slot may be empty.
struct fwnode_ops {
    fwnode_handle* (*get)(fwnode_handle* fw);
    void (*put)(fwnode_handle* fw);
    bool (*device_is_available)(const fwnode_handle* fw);
    const void* (*device_get_match_data)(const fwnode_handle* fw, const device* dev);
    bool (*device_dma_supported)(const fwnode_handle* fw);
    int (*device_get_dma_attr)(const fwnode_handle* fw);
    bool (*property_present)(const fwnode_handle* fw, const char* name);
    bool (*property_read_bool)(const fwnode_handle* fw, const char* name);
    int (*property_read_int_array)(const fwnode_handle* fw, const char* name, unsigned int elem_size, void* val,
                                   size_t nval);
    int (*property_read_string_array)(const fwnode_handle* fw, const char* name, const char** val, size_t nval);
    const char* (*get_name)(const fwnode_handle* fw);
    const char* (*get_name_prefix)(const fwnode_handle* fw);
    fwnode_handle* (*get_parent)(const fwnode_handle* fw);
    fwnode_handle* (*get_next_child_node)(const fwnode_handle* fw, fwnode_handle* child);
    fwnode_handle* (*get_named_child_node)(const fwnode_handle* fw, const char* name);
    int (*get_reference_args)(const fwnode_handle* fw, const char* prop, const char* nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_ref_args* args);
    fwnode_handle* (*graph_get_next_endpoint)(const fwnode_handle* fw, fwnode_handle* prev);
    fwnode_handle* (*graph_get_remote_endpoint)(const fwnode_handle* fw);
    fwnode_handle* (*graph_get_port_parent)(fwnode_handle* fw);
    int (*graph_parse_endpoint)(const fwnode_handle* fw, fwnode_endpoint* endpoint);
    void* (*iomap)(fwnode_handle* fw, int index);
    int (*irq_get)(const fwnode_handle* fw, unsigned int index);
    int (*add_links)(fwnode_handle* fw);
};

// An address in the top 4095 bytes of the address space is an error value.
static inline bool fwnode_usable(const fwnode_handle* fw) { return fw && !IS_ERR(fw); }

static inline void fwnode_init(fwnode_handle* fw, const fwnode_ops* ops) {
    fw->secondary = nullptr;
    fw->ops = ops;
    fw->dev = nullptr;
    INIT_LIST_HEAD(&fw->suppliers);
    INIT_LIST_HEAD(&fw->consumers);
    fw->flags = 0;
    fw->fdt_offset = -1;
}

// Handles made before their lists were set up (static controller records)
// take part in no firmware links.
static inline bool fwnode_has_link_lists(const fwnode_handle* fw) {
    return fwnode_usable(fw) && fw->suppliers.next != nullptr;
}

// Firmware links: dependencies between nodes recorded before their
// devices exist, turned into device links as the devices appear.
#define FW_LINK_F_CYCLE 0x1
#define FW_LINK_F_IGNORE 0x2
struct fw_link {
    fwnode_handle* supplier;
    list_head s_hook;  // on the supplier's consumer list
    fwnode_handle* consumer;
    list_head c_hook;  // on the consumer's supplier list
    u8 flags;
};
int fw_link_record(fwnode_handle* con, fwnode_handle* sup, u8 flags);
bool fw_links_strict();
extern bool fw_links_strict_opt;
void fw_link_delete(fw_link* link);
// Deletes every firmware link of a node that is going away.
void fwnode_links_purge(fwnode_handle* fw);
