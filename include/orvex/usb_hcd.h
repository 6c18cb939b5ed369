// The host-controller framework: the controller record, its bus record and
// the operations table a controller driver fills in.
#pragma once

#include <orvex/rwsem.h>
#include <orvex/timer.h>
#include <orvex/usb.h>

struct dma_pool;
struct gen_pool;

// Embedded in usb_host_ctrl as self, so code that holds just this record can reach the whole
// controller through bus_to_hcd.
struct usb_bus_rec {
    device* controller;
    device* sysdev;          // the device used for DMA and its tree node
    int busnum;
    const char* bus_name;
    u8 uses_pio_for_control;
    u8 otg_port;
    u8 flags;                // 0x10: no scatter-gather constraint
    int sg_tablesize;
    int devnum_next;
    mutex devnum_next_mutex;
    // A bitmap of 128 bits, stored in as many longs as that takes: 128 / (8 * 4) = 4 words where
    // long has 4 bytes, 128 / (8 * 8) = 2 where it has 8.
    unsigned long devmap[128 / (8 * sizeof(unsigned long))];
    usb_device* root_hub;
    usb_bus_rec* hs_companion;
    int bandwidth_allocated, bandwidth_int_reqs, bandwidth_isoc_reqs;
    u32 resuming_ports;
    void* mon_bus;
    int monitored;
};

// The controller embeds two of these, high_prio_bh and low_prio_bh, each with its own list and
// work item, so the two queues can run independently.
struct usb_giveback_bh {
    bool running;
    bool high_prio;
    list_head head;
    work_item bh;
    usb_endpoint_rec* completing_ep;
};

struct usb_host_driver_ops;

// Atomic flag bits.
#define HCD_FLAG_HW_ACCESSIBLE 0
// The HCD_FLAG_ values are bit positions, not masks. They go through hcd_flag, hcd_set_flag and
// hcd_clear_flag, which do the shift: position 2 here is mask 1 << 2 = 0x4 in the flags word.
#define HCD_FLAG_POLL_RH 2
#define HCD_FLAG_POLL_PENDING 3
#define HCD_FLAG_RH_RUNNING 5
#define HCD_FLAG_DEAD 6
#define HCD_FLAG_INTF_AUTHORIZED 7
#define HCD_FLAG_DEFER_RH_REGISTER 8

// These are whole values, not bit positions like the HCD_FLAG_ set. RUNNING and QUIESCING share
// bit 0 (0x85 & 1 = 1), so telling them apart takes a comparison of the full value.
#define HC_STATE_HALT 0
#define HC_STATE_RUNNING 1
#define HC_STATE_QUIESCING 0x85

struct usb_host_ctrl {
    usb_bus_rec self;        // first: a bus pointer is a controller pointer
    atomic_t kref;
    const char* product_desc;
    int speed;
    // Holds at most 23 characters and the terminating NUL.
    char irq_descr[24];
    wheel_timer rh_timer;
    urb* status_urb;
    work_item died_work;
    const usb_host_driver_ops* driver;
    void* usb_phy;
    list_head phy_roothub;
    // Changed by atomic operations in the helpers below. A plain assignment elsewhere could
    // overwrite a bit that another processor sets at the same moment.
    unsigned long flags;
    int dev_policy;
    // Unlike flags, these bits share storage that is read, changed and written back as a unit.
    // Writers of two different bits therefore need a common lock or a moment when nobody else
    // writes, or one update is lost.
    unsigned rh_registered : 1, rh_pollable : 1, msix_enabled : 1, msi_enabled : 1, skip_phy_initialization : 1,
        uses_new_polling : 1, has_tt : 1,
        amd_resume_bug : 1;  // devices on its root ports resume by reset (usb_amd_resume_table)
    unsigned irq;
    void* regs;
    u32 rsrc_start, rsrc_len;
    unsigned power_budget;
    usb_giveback_bh high_prio_bh, low_prio_bh;
    // Pointers instead of embedded mutexes, which lets two controller records that belong together
    // use one and the same lock.
    mutex* address0_mutex;
    mutex* bandwidth_mutex;
    usb_host_ctrl* shared_hcd;
    usb_host_ctrl* primary_hcd;
    dma_pool* pool[4];
    int state;
    gen_pool* localmem_pool;
    // The driver's private area follows the record in the same allocation and must stay the last
    // member. sizeof(usb_host_ctrl) does not count it, so an allocation has to add the driver's
    // hcd_priv_size. The alignment lets the driver's structure hold 8-byte members.
    alignas(8) unsigned long hcd_priv[];
};

// Valid just for a bus record that is the self member of a controller; a free-standing usb_bus_rec
// would give a pointer to a controller that does not exist.
static inline usb_host_ctrl* bus_to_hcd(usb_bus_rec* bus) { return container_of(bus, usb_host_ctrl, self); }
// The result is an address inside the controller record, so it is good for as long as that record
// lives and is not to be freed by itself.
static inline void* hcd_private(usb_host_ctrl* hcd) { return hcd->hcd_priv; }
// A plain read with no ordering: the answer may be out of date as soon as it is returned, so a
// check followed by a change needs a lock around both.
static inline bool hcd_flag(const usb_host_ctrl* hcd, int bit) { return hcd->flags & (1ul << bit); }
// The atomic OR keeps bits that other processors change meanwhile: flags 0x1 with bit 5 set
// becomes 0x21. The old value is dropped, so a caller cannot learn here whether the bit was
// already set.
static inline void hcd_set_flag(usb_host_ctrl* hcd, int bit) { __atomic_fetch_or(&hcd->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
// The inverted mask clears one bit and keeps the rest: 0x21 with bit 5 cleared becomes 0x1.
static inline void hcd_clear_flag(usb_host_ctrl* hcd, int bit) {
    __atomic_fetch_and(&hcd->flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

#define HCD_MEMORY 0x1
#define HCD_DMA 0x2
#define HCD_SHARED 0x4
#define HCD_NO_COHERENT_MEM 0x8
// From here to HCD_USB32 the values are codes in the field HCD_MASK covers, not independent bits.
// HCD_USB31 is 0x50 = 0x40 | 0x10, so testing it against HCD_USB11 or HCD_USB3 alone also
// succeeds; mask with HCD_MASK and compare for equality.
#define HCD_USB11 0x10
#define HCD_USB2 0x20
#define HCD_USB3 0x40
#define HCD_USB31 0x50
#define HCD_USB32 0x60
#define HCD_MASK 0x70
// Lies above HCD_MASK, so it combines with any of the generation codes without changing them.
#define HCD_BH 0x100

// The 47 slots, in order.
struct usb_host_driver_ops {
    const char* description;                                                  // 0
    const char* product_desc;                                                 // 1
    // Bytes the driver needs in hcd_priv, reached through hcd_private.
    size_t hcd_priv_size;                                                     // 2
    int (*irq)(usb_host_ctrl* hcd);                                           // 3 (1: handled)
    int flags;                                                                // 4
    int (*reset)(usb_host_ctrl* hcd);                                         // 5
    int (*start)(usb_host_ctrl* hcd);                                         // 6
    // Untyped entries hold the places of these slots, so the ones after them keep their numbers.
    void* pm_slots[3];                                                        // 7-9
    void (*stop)(usb_host_ctrl* hcd);                                         // 10
    void (*shutdown)(usb_host_ctrl* hcd);                                     // 11
    int (*get_frame_number)(usb_host_ctrl* hcd);                              // 12
    int (*urb_enqueue)(usb_host_ctrl* hcd, urb* u, gfp_t flags);              // 13
    int (*urb_dequeue)(usb_host_ctrl* hcd, urb* u, int status);               // 14
    int (*map_urb_for_dma)(usb_host_ctrl* hcd, urb* u, gfp_t flags);          // 15
    void (*unmap_urb_for_dma)(usb_host_ctrl* hcd, urb* u);                    // 16
    void (*endpoint_disable)(usb_host_ctrl* hcd, usb_endpoint_rec* ep);       // 17
    void (*endpoint_reset)(usb_host_ctrl* hcd, usb_endpoint_rec* ep);         // 18
    // No buffer length is passed, so the caller must supply room for the largest status bitmap the
    // driver can write.
    int (*hub_status_data)(usb_host_ctrl* hcd, char* buf);                    // 19
    int (*hub_control)(usb_host_ctrl* hcd, u16 type_req, u16 value, u16 index, char* buf, u16 length);  // 20
    void* bus_slots[4];                                                       // 21-24
    void (*relinquish_port)(usb_host_ctrl* hcd, int port);                    // 25
    int (*port_handed_over)(usb_host_ctrl* hcd, int port);                    // 26
    void (*clear_tt_buffer_complete)(usb_host_ctrl* hcd, usb_endpoint_rec* ep);  // 27
    int (*alloc_dev)(usb_host_ctrl* hcd, usb_device* udev);                   // 28
    void (*free_dev)(usb_host_ctrl* hcd, usb_device* udev);                   // 29
    void* stream_slots[2];                                                    // 30-31
    int (*add_endpoint)(usb_host_ctrl* hcd, usb_device* udev, usb_endpoint_rec* ep);   // 32
    int (*drop_endpoint)(usb_host_ctrl* hcd, usb_device* udev, usb_endpoint_rec* ep);  // 33
    // Receives the device but no endpoint, so the driver has to remember by itself what
    // add_endpoint and drop_endpoint changed before this call.
    int (*check_bandwidth)(usb_host_ctrl* hcd, usb_device* udev);             // 34
    void (*reset_bandwidth)(usb_host_ctrl* hcd, usb_device* udev);            // 35
    int (*address_device)(usb_host_ctrl* hcd, usb_device* udev, unsigned timeout_ms);  // 36
    int (*enable_device)(usb_host_ctrl* hcd, usb_device* udev);               // 37
    int (*update_hub_device)(usb_host_ctrl* hcd, usb_device* hdev, usb_tt_rec* tt, gfp_t flags);  // 38
    int (*reset_device)(usb_host_ctrl* hcd, usb_device* udev);                // 39
    void (*update_device)(usb_host_ctrl* hcd, usb_device* udev);              // 40
    void* lpm_slots[3];                                                       // 41-43
    int (*find_raw_port_number)(usb_host_ctrl* hcd, int port);                // 44
    int (*port_power)(usb_host_ctrl* hcd, int port, bool enable);             // 45
    void* single_step;                                                        // 46
};
// Scalars also fill one pointer-sized slot, with padding if needed. The check catches an added or
// removed slot, but not two that were swapped.
static_assert(sizeof(usb_host_driver_ops) == 47 * sizeof(void*));

// Life cycle.
usb_host_ctrl* usb_create_hcd(const usb_host_driver_ops* driver, device* dev, const char* bus_name);
usb_host_ctrl* usb_create_shared_hcd(const usb_host_driver_ops* driver, device* dev, const char* bus_name,
                                     usb_host_ctrl* primary_hcd);
usb_host_ctrl* usb_host_ctrl_get(usb_host_ctrl* hcd);
void usb_put_hcd(usb_host_ctrl* hcd);
// Root-hub PHYs: entries of a controller's phy_roothub list.
struct usb_phy_roothub {
    list_head list;
    void* phy;
};
list_head* usb_roothub_phys_alloc(device* dev);
list_head* usb_roothub_phys_alloc_usb3(device* dev);
int usb_roothub_phys_init(list_head* phys);
int usb_roothub_phys_exit(list_head* phys);
int usb_roothub_phys_set_mode(list_head* phys, int mode);
int usb_roothub_phys_calibrate(list_head* phys);
int usb_roothub_phys_power_on(list_head* phys);
void usb_roothub_phys_power_off(list_head* phys);
dma_addr_t usb_buffer_dma_map(usb_host_ctrl* hcd, void* addr, size_t size);
int usb_add_hcd(usb_host_ctrl* hcd, unsigned irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_host_ctrl* hcd);
bool usb_hcd_is_primary_hcd(usb_host_ctrl* hcd);
void usb_host_ctrl_died(usb_host_ctrl* hcd);
void usb_hcd_poll_rh_status(usb_host_ctrl* hcd);
long usb_host_bus_time(int speed, int is_input, int isoc, int bytecount);
int usb_root_hub_submit(usb_host_ctrl* hcd, urb* u);
int usb_root_hub_unlink(usb_host_ctrl* hcd, urb* u, int status);
// One semaphore for the whole system, not one per controller, so holding it affects ports of other
// controllers too.
extern rw_semaphore ehci_cf_port_reset_rwsem;
void usb_bus_mark_port_resuming(usb_bus_rec* bus, int port);
void usb_bus_clear_port_resuming(usb_bus_rec* bus, int port);
// The hooks of a bus monitor (none is part of the image).
struct usb_mon_ops {
    void (*urb_submit)(usb_bus_rec* bus, urb* u);
    void (*urb_submit_error)(usb_bus_rec* bus, urb* u, int err);
    void (*urb_complete)(usb_bus_rec* bus, urb* u, int status);
};
int usb_mon_register(const usb_mon_ops* ops);
void usb_mon_deregister();

// The URB path.
int usb_hcd_link_urb_to_ep(usb_host_ctrl* hcd, urb* u);
int usb_hcd_check_unlink_urb(usb_host_ctrl* hcd, urb* u, int status);
void usb_hcd_unlink_urb_from_ep(usb_host_ctrl* hcd, urb* u);
int usb_host_submit(urb* u, gfp_t flags);
int usb_host_unlink(urb* u, int status);
void usb_hcd_giveback_urb(usb_host_ctrl* hcd, urb* u, int status);
void usb_host_flush_endpoint(usb_device* udev, usb_endpoint_rec* ep);
void usb_host_disable_endpoint(usb_device* udev, usb_endpoint_rec* ep);
void usb_host_reset_endpoint(usb_device* udev, usb_endpoint_rec* ep);
void usb_host_synchronize_unlinks(usb_device* udev);
// This and the unmap call below have the same signatures as slots 15 and 16, so a driver's own
// hook can pass its arguments straight on.
int usb_hcd_map_urb_for_dma(usb_host_ctrl* hcd, urb* u, gfp_t flags);
void usb_hcd_unmap_urb_for_dma(usb_host_ctrl* hcd, urb* u);
int usb_host_alloc_bandwidth(usb_device* udev, usb_config_rec* new_config, usb_altsetting_rec* cur_alt,
                            usb_altsetting_rec* new_alt);
// Buffer pools.
int usb_host_pools_create(usb_host_ctrl* hcd);
void usb_host_pools_destroy(usb_host_ctrl* hcd);
// Gives two addresses for one buffer: the returned pointer for the processor and *dma for the
// device. The caller keeps both, and the size, because usb_host_buffer_free asks for all three.
void* usb_host_buffer_alloc(usb_bus_rec* bus, size_t size, gfp_t flags, dma_addr_t* dma);
void usb_host_buffer_free(usb_bus_rec* bus, size_t size, void* addr, dma_addr_t dma);
void* usb_host_pages_alloc(usb_host_ctrl* hcd, size_t size, gfp_t flags, dma_addr_t* dma);
void usb_host_pages_free(usb_host_ctrl* hcd, size_t size, void* addr, dma_addr_t dma);
int usb_host_alloc_streams(usb_interface* intf, usb_endpoint_rec** eps, unsigned num_eps, unsigned num_streams,
                           gfp_t flags);
int usb_host_free_streams(usb_interface* intf, usb_endpoint_rec** eps, unsigned num_eps, gfp_t flags);

// The system's vendor id in the root hubs' device descriptors.
#define USB_ROOT_HUB_VENDOR 0x1d6b
