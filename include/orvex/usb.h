// The USB core: devices, interfaces, endpoints, URBs and the drivers that
// bind to interfaces.  Descriptors stay in memory as the device sent them
// (little-endian); the accessors below convert them at every use.
#pragma once

#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

struct usb_bus_rec;
struct usb_host_ctrl;
struct usb_tt_rec;
struct usb_hub_rec;
struct usb_port;
struct urb;
struct scatterlist;

// --- enumerations ---------------------------------------------------------

enum usb_device_state : u32 {
    USB_STATE_NOTATTACHED = 0, USB_STATE_ATTACHED, USB_STATE_POWERED, USB_STATE_RECONNECTING,
    USB_STATE_UNAUTHENTICATED, USB_STATE_DEFAULT, USB_STATE_ADDRESS, USB_STATE_CONFIGURED,
    USB_STATE_SUSPENDED,
};
enum usb_device_speed : u32 {
    USB_SPEED_UNKNOWN = 0, USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_WIRELESS,
    USB_SPEED_SUPER, USB_SPEED_SUPER_PLUS,
};
// The signalling rate of a SuperSpeedPlus link.
enum usb_ssp_rate : u32 { USB_SSP_GEN_UNKNOWN = 0, USB_SSP_GEN_2x1, USB_SSP_GEN_1x2, USB_SSP_GEN_2x2 };
const char* usb_speed_string(u32 speed);
const char* usb_state_name(u32 state);

// --- descriptors (as on the wire) ------------------------------------------

static inline u16 usb_le16(const void* p) {
    const u8* b = (const u8*)p;
    return (u16)(b[0] | b[1] << 8);
}

#define USB_DT_DEVICE 1
#define USB_DT_CONFIG 2
#define USB_DT_STRING 3
#define USB_DT_INTERFACE 4
#define USB_DT_ENDPOINT 5
#define USB_DT_EUSB2_ISOC_EP_COMP 0x12
#define USB_DT_SS_ENDPOINT_COMP 0x30
#define USB_DT_SSP_ISOC_ENDPOINT_COMP 0x31
#define USB_DT_DEVICE_QUALIFIER 6
#define USB_DT_INTERFACE_ASSOCIATION 11
#define USB_DT_BOS 15
#define USB_DT_HUB 0x29

#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7
#define USB_DT_ENDPOINT_AUDIO_SIZE 9
#define USB_DT_SS_EP_COMP_SIZE 6
#define USB_DT_SSP_ISOC_EP_COMP_SIZE 8

struct usb_device_desc {
    u8 bLength, bDescriptorType;
    u8 bcdUSB[2];
    u8 bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    u8 idVendor[2], idProduct[2], bcdDevice[2];
    u8 iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
static_assert(sizeof(usb_device_desc) == 18);

struct usb_config_desc {
    u8 bLength, bDescriptorType;
    u8 wTotalLength[2];
    u8 bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};
static_assert(sizeof(usb_config_desc) == 9);

struct usb_interface_desc {
    u8 bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
    u8 bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
static_assert(sizeof(usb_interface_desc) == 9);

// An interface association: a function made of bInterfaceCount interfaces
// from bFirstInterface on.
struct usb_interface_assoc_desc {
    u8 bLength, bDescriptorType, bFirstInterface, bInterfaceCount;
    u8 bFunctionClass, bFunctionSubClass, bFunctionProtocol, iFunction;
};
static_assert(sizeof(usb_interface_assoc_desc) == 8);

// Seven bytes as received plus the two of audio endpoints (zero for others).
struct usb_endpoint_desc {
    u8 bLength, bDescriptorType, bEndpointAddress, bmAttributes;
    u8 wMaxPacketSize[2];
    u8 bInterval;
    u8 bRefresh, bSynchAddress;
};

// What follows every endpoint of a SuperSpeed device: bursts, streams or
// Mult (bmAttributes), and the periodic payload.
struct usb_ss_ep_comp_desc {
    u8 bLength, bDescriptorType, bMaxBurst, bmAttributes;
    u8 wBytesPerInterval[2];
};
static_assert(sizeof(usb_ss_ep_comp_desc) == 6);
#define USB_SS_EP_COMP_SSP_ISOC 0x80  // an SSP isochronous companion follows

// A SuperSpeedPlus isochronous endpoint's payload above 65535 bytes.
struct usb_ssp_isoc_ep_comp_desc {
    u8 bLength, bDescriptorType;
    u8 wReserved[2];
    u8 dwBytesPerInterval[4];
};
static_assert(sizeof(usb_ssp_isoc_ep_comp_desc) == 8);

struct usb_ctrlrequest {
    u8 bRequestType, bRequest;
    u8 wValue[2], wIndex[2], wLength[2];
};
static_assert(sizeof(usb_ctrlrequest) == 8);

static inline int usb_endpoint_num(const usb_endpoint_desc* d) { return d->bEndpointAddress & 0x0f; }
static inline int usb_endpoint_type(const usb_endpoint_desc* d) { return d->bmAttributes & 3; }
static inline bool usb_endpoint_dir_in(const usb_endpoint_desc* d) { return d->bEndpointAddress & 0x80; }
static inline unsigned usb_endpoint_maxp(const usb_endpoint_desc* d) { return usb_le16(d->wMaxPacketSize) & 0x7ff; }
static inline unsigned usb_endpoint_maxp_mult(const usb_endpoint_desc* d) {
    return ((usb_le16(d->wMaxPacketSize) >> 11) & 3) + 1;
}
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3

// --- endpoints, alternate settings, interfaces, configurations --------------

struct usb_endpoint_rec {
    usb_endpoint_desc desc;
    usb_ss_ep_comp_desc ss_ep_comp;              // byte 1 zero when absent
    usb_ssp_isoc_ep_comp_desc ssp_isoc_ep_comp;  // byte 1 zero when absent
    // The eUSB2 isochronous companion (type 0x12; byte 1 zero when absent):
    // wMaxPacketSize, then the 32-bit bytes per service interval.
    u8 eusb2_isoc_ep_comp[8];
    list_head urb_list;      // queued URBs
    void* hcpriv;            // the host-controller driver's record
    device* ep_dev;          // the endpoint's sysfs device
    u8* extra;
    int extralen;
    int enabled;
    int streams;
};

struct usb_altsetting_rec {
    usb_interface_desc desc;
    usb_endpoint_rec* endpoint;  // desc.bNumEndpoints entries (as parsed)
    char* string;
    u8* extra;
    int extralen;
};

struct usb_interface;

// What a configuration keeps of an interface: all its alternate settings.
struct usb_device;

// An interface's alternate settings as parsed from a configuration; the
// interfaces made from it hold references, so it may outlive the array.
struct usb_intf_cache {
    atomic_t ref;
    unsigned num_altsetting;
    usb_altsetting_rec altsetting[];
};
void usb_intf_cache_put(usb_intf_cache* ic);

// The Binary Object Store of a device: the whole buffer and its known
// capabilities (null when absent).
struct usb_bos_rec {
    u8* desc;  // the BOS descriptor, then the capabilities
    const u8* ext_cap;
    const u8* ss_cap;
    const u8* ssp_cap;
    const u8* ss_id;
    const u8* ptm_cap;
};
int usb_bos_read(usb_device* dev);
void usb_bos_free(usb_device* dev);
// Walks the capabilities of a BOS buffer of len bytes into rec; the
// walked count and length are written back into the descriptor.
void usb_bos_walk(usb_bos_rec* rec, u8* buf, int len, const device* dev);
// Bytes before the next descriptor of the type (or an interface); the
// number of descriptors passed in *skipped when asked.
int usb_next_descriptor_offset(const u8* buffer, int size, int type, int* skipped);

#define USB_MAXINTERFACES 32
#define USB_MAXCONFIG 8
#define USB_MAXENDPOINTS 30
#define USB_MAXALTSETTING 128
#define USB_MAXIADS 16

struct usb_config_rec {
    usb_config_desc desc;
    char* string;
    usb_interface_assoc_desc* intf_assoc[USB_MAXIADS];  // into the raw buffer; unused ones null
    usb_interface* interface[USB_MAXINTERFACES];
    usb_intf_cache* intf_cache[USB_MAXINTERFACES];
    u8* extra;
    int extralen;
};

enum usb_interface_condition { USB_INTERFACE_UNBOUND = 0, USB_INTERFACE_BINDING, USB_INTERFACE_BOUND,
                               USB_INTERFACE_UNBINDING };

struct usb_interface {
    usb_altsetting_rec* altsetting;
    usb_altsetting_rec* cur_altsetting;
    unsigned num_altsetting;
    usb_interface_assoc_desc* intf_assoc;
    int minor;
    int condition;
    unsigned sysfs_files_created : 1, ep_devs_created : 1, unregistering : 1, needs_remote_wakeup : 1,
        needs_altsetting0 : 1, needs_binding : 1, resetting_device : 1, authorized : 1;
    int wireless_status;         // USB_WIRELESS_STATUS_*
    work_item wireless_status_work;
    device dev;
    device* usb_dev;  // the usbmisc class device
    work_item reset_ws;
};

// The link state a driver reports for a wireless interface ("wireless_status").
enum { USB_WIRELESS_STATUS_NA = 0, USB_WIRELESS_STATUS_DISCONNECTED = 1, USB_WIRELESS_STATUS_CONNECTED = 2 };
// Records a new wireless status and reports it from a work item (sysfs
// visibility, pollers, a change uevent).
void usb_set_wireless_status(usb_interface* intf, int status);
void usb_sysfs_wireless_status_update(usb_interface* intf);

static inline usb_interface* to_usb_interface(device* d) { return container_of(d, usb_interface, dev); }

// --- devices -----------------------------------------------------------------

// Exit-latency parameters of a SuperSpeed link state, in ns: maximum,
// path and system exit latency.
struct usb_lpm_params {
    unsigned mel, pel, sel;
};

struct usb_device {
    int devnum;
    char devpath[16];
    u32 route;
    u32 state;
    u32 speed;
    unsigned rx_lanes, tx_lanes, ssp_rate;
    usb_tt_rec* tt;
    int ttport;
    unsigned toggle[2];  // [0] IN, [1] OUT: bit n is endpoint n's toggle
    usb_device* parent;
    usb_bus_rec* bus;
    usb_endpoint_rec ep0;
    device dev;
    usb_device_desc descriptor;
    usb_bos_rec* bos;
    usb_config_rec* config;
    usb_config_rec* actconfig;
    usb_endpoint_rec* ep_in[16];
    usb_endpoint_rec* ep_out[16];
    char** rawdescriptors;
    u16 bus_mA;
    u16 hub_delay;  // SuperSpeed: the isochronous delay of the hubs above, in ns
    u8 portnum;
    u8 level;
    u8 devaddr;
    unsigned can_submit : 1, persist_enabled : 1, reset_in_progress : 1, have_langid : 1, authorized : 1,
        authenticated : 1, lpm_capable : 1, wusb : 1, usb2_hw_lpm_capable : 1, usb2_hw_lpm_allowed : 1,
        use_generic_driver : 1,  // a specific device driver declined it
        reset_resume : 1;        // a resume must reset it, and its subtree with it
    usb_lpm_params u1_params, u2_params;
    int string_langid;
    char* product;
    char* manufacturer;
    char* serial;
    list_head filelist;
    int maxchild;
    u32 quirks;
    atomic_t urbnum;
    unsigned lpm_disable_count;
    int removable;  // 0 unknown, 1 removable, 2 fixed
};

static inline usb_device* to_usb_device(device* d) { return container_of(d, usb_device, dev); }
static inline usb_device* interface_to_usbdev(usb_interface* intf) { return to_usb_device(intf->dev.parent); }

extern const device_kind usb_device_type;
extern const device_kind usb_if_device_type;
extern bus_type usb_bus_type;

bool usb_disabled();
usb_device* usb_device_create(usb_device* parent, usb_bus_rec* bus, unsigned port);
usb_device* usb_get_dev(usb_device* dev);
void usb_put_dev(usb_device* dev);
usb_interface* usb_get_intf(usb_interface* intf);
void usb_put_intf(usb_interface* intf);
int usb_for_each_device(void* data, int (*fn)(usb_device*, void*));
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface);
int usb_get_current_frame_number(usb_device* dev);
unsigned usb_endpoint_interval_us(const usb_endpoint_desc* d, u32 speed);
unsigned usb_endpoint_max_periodic_payload(usb_device* dev, const usb_endpoint_rec* ep);
// An eUSB2 double-bandwidth isochronous IN endpoint (bcdUSB 0x0220,
// wMaxPacketSize 0, with its eUSB2 companion).
bool usb_ep_isoc_double_bw(usb_device* dev, const usb_endpoint_rec* ep);
void usb_queue_reset_device(usb_interface* intf);
int usb_device_authorize(usb_device* udev);
int usb_device_deauthorize(usb_device* udev);
void usb_intf_authorize(usb_interface* intf);
void usb_intf_deauthorize(usb_interface* intf);
int usb_driver_set_configuration(usb_device* udev, int config);
int usb_hub_claim_port(usb_device* hdev, unsigned port1, void* owner);
int usb_hub_release_port(usb_device* hdev, unsigned port1, void* owner);
void usb_hub_drop_port_claims(usb_device* hdev, void* owner);
bool usb_device_lpm_capable(usb_device* udev);
int usb_lpm_disable(usb_device* udev);
int usb_lpm_disable_unlocked(usb_device* udev);
void usb_enable_lpm(usb_device* udev);
void usb_lpm_enable_unlocked(usb_device* udev);
int usb_ltm_disable(usb_device* udev);
void usb_ltm_enable(usb_device* udev);

usb_interface* usb_ifnum_to_if(const usb_device* dev, unsigned ifnum);
usb_altsetting_rec* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum);
usb_altsetting_rec* usb_find_altsetting_in_config(usb_config_rec* config, unsigned iface, unsigned alt);
int usb_find_common_endpoints(usb_altsetting_rec* alt, usb_endpoint_desc** bulk_in, usb_endpoint_desc** bulk_out,
                              usb_endpoint_desc** int_in, usb_endpoint_desc** int_out);
int usb_find_common_endpoints_reverse(usb_altsetting_rec* alt, usb_endpoint_desc** bulk_in,
                                      usb_endpoint_desc** bulk_out, usb_endpoint_desc** int_in,
                                      usb_endpoint_desc** int_out);
bool usb_check_bulk_endpoints(const usb_interface* intf, const u8* addrs);
bool usb_check_int_endpoints(const usb_interface* intf, const u8* addrs);
int usb_find_extra_descriptor(const u8* buffer, unsigned size, u8 type, void** result, u8 min);

void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t flags, dma_addr_t* dma);
void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma);

// --- pipes -------------------------------------------------------------------

#define PIPE_ISOCHRONOUS 0
#define PIPE_INTERRUPT 1
#define PIPE_CONTROL 2
#define PIPE_BULK 3
#define USB_DIR_IN 0x80
#define USB_DIR_OUT 0

static inline unsigned usb_pipe_make(unsigned type, const usb_device* dev, unsigned ep, bool in) {
    return type << 30 | (ep & 0xf) << 15 | (unsigned)(dev->devnum & 0x7f) << 8 | (in ? 0x80u : 0u);
}
#define usb_sndctrlpipe(dev, ep) usb_pipe_make(PIPE_CONTROL, dev, ep, false)
#define usb_rcvctrlpipe(dev, ep) usb_pipe_make(PIPE_CONTROL, dev, ep, true)
#define usb_sndbulkpipe(dev, ep) usb_pipe_make(PIPE_BULK, dev, ep, false)
#define usb_rcvbulkpipe(dev, ep) usb_pipe_make(PIPE_BULK, dev, ep, true)
#define usb_sndintpipe(dev, ep) usb_pipe_make(PIPE_INTERRUPT, dev, ep, false)
#define usb_rcvintpipe(dev, ep) usb_pipe_make(PIPE_INTERRUPT, dev, ep, true)
// Endpoint 0 of a device still at address 0.
static inline unsigned usb_sndaddr0pipe() { return PIPE_CONTROL << 30; }
static inline unsigned usb_rcvaddr0pipe() { return PIPE_CONTROL << 30 | 0x80u; }
static inline unsigned usb_pipetype(unsigned pipe) { return pipe >> 30; }
static inline unsigned usb_pipeendpoint(unsigned pipe) { return (pipe >> 15) & 0xf; }
static inline unsigned usb_pipedevice(unsigned pipe) { return (pipe >> 8) & 0x7f; }
static inline bool usb_pipein(unsigned pipe) { return pipe & 0x80; }
static inline bool usb_pipeout(unsigned pipe) { return !usb_pipein(pipe); }
static inline bool usb_pipecontrol(unsigned pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
static inline bool usb_pipebulk(unsigned pipe) { return usb_pipetype(pipe) == PIPE_BULK; }
static inline bool usb_pipeint(unsigned pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
static inline bool usb_pipeisoc(unsigned pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }

static inline bool usb_gettoggle(const usb_device* d, unsigned ep, bool out) { return (d->toggle[out] >> ep) & 1; }
static inline void usb_dotoggle(usb_device* d, unsigned ep, bool out) { d->toggle[out] ^= 1u << ep; }
static inline void usb_settoggle(usb_device* d, unsigned ep, bool out, bool bit) {
    d->toggle[out] = (d->toggle[out] & ~(1u << ep)) | ((unsigned)bit << ep);
}

// --- URBs ----------------------------------------------------------------------

#define URB_SHORT_IS_ERROR 0x1u
#define URB_ISO_START_ASAP 0x2u
#define URB_CALLER_DMA 0x4u
#define URB_END_WITH_ZLP 0x40u
#define URB_NO_IRQ_HINT 0x80u
#define URB_OWNS_BUFFER 0x100u
#define URB_IS_IN 0x200u
#define URB_MAPPED_SINGLE 0x10000u
#define URB_MAPPED_PAGE 0x20000u
#define URB_MAPPED_SG 0x40000u
#define URB_MAPPED_LOCAL 0x80000u
#define URB_SETUP_MAPPED_SINGLE 0x100000u
#define URB_SETUP_MAPPED_LOCAL 0x200000u
#define URB_SG_COMBINED 0x400000u
#define URB_HLWD_BOUNCED 0x800000u
#define URB_CORE_MAPPING_BITS 0x7f0000u

struct usb_iso_packet_descriptor {
    u32 offset, length, actual_length;
    int status;
};

struct usb_urb_anchor {
    list_head urb_list;
    waitqueue_head wait;
    spinlock_t lock;
    atomic_t suspend_wakeups;
    unsigned poisoned : 1;
};
void init_usb_anchor(usb_urb_anchor* anchor);

typedef void (*usb_complete_t)(urb*);

struct urb {
    atomic_t kref;
    int unlinked;
    void* hcpriv;
    atomic_t use_count;
    atomic_t reject;
    list_head urb_list;
    list_head anchor_list;
    usb_urb_anchor* anchor;
    usb_device* dev;
    usb_endpoint_rec* ep;
    unsigned pipe;
    unsigned stream_id;
    int status;
    unsigned transfer_flags;
    void* transfer_buffer;
    dma_addr_t transfer_dma;
    scatterlist* sg;
    void* sg_table;
    int num_mapped_sgs;
    int num_sgs;
    u32 transfer_buffer_length;
    u32 actual_length;
    u8* setup_packet;
    dma_addr_t setup_dma;
    int start_frame;
    int number_of_packets;
    int interval;
    int error_count;
    void* context;
    usb_complete_t complete;
    usb_iso_packet_descriptor iso_frame_desc[];
};

urb* usb_alloc_urb(int iso_packets, gfp_t flags);
void usb_init_urb(urb* u);
urb* usb_get_urb(urb* u);
void usb_free_urb(urb* u);
int usb_submit_urb(urb* u, gfp_t flags);
int usb_unlink_urb(urb* u);
void usb_kill_urb(urb* u);
void usb_poison_urb(urb* u);
void usb_unpoison_urb(urb* u);
void usb_urb_block(urb* u);
int usb_pipe_type_check(usb_device* dev, unsigned pipe);
int usb_urb_ep_type_check(const urb* u);
void usb_anchor_urb(urb* u, usb_urb_anchor* anchor);
void usb_unanchor_urb(urb* u);
urb* usb_get_from_anchor(usb_urb_anchor* anchor);
void usb_scuttle_anchored_urbs(usb_urb_anchor* anchor);
void usb_kill_anchored_urbs(usb_urb_anchor* anchor);
int usb_anchor_wait_empty(usb_urb_anchor* anchor, unsigned timeout_ms);
void usb_anchor_hold_wakeups(usb_urb_anchor* anchor);
void usb_anchor_release_wakeups(usb_urb_anchor* anchor);
bool usb_urb_active(const urb* u);

static inline void usb_fill_bulk_urb(urb* u, usb_device* dev, unsigned pipe, void* buf, u32 len, usb_complete_t fn,
                                     void* ctx) {
    u->dev = dev;
    u->pipe = pipe;
    u->transfer_buffer = buf;
    u->transfer_buffer_length = len;
    u->complete = fn;
    u->context = ctx;
}
static inline void usb_fill_control_urb(urb* u, usb_device* dev, unsigned pipe, u8* setup, void* buf, u32 len,
                                        usb_complete_t fn, void* ctx) {
    usb_fill_bulk_urb(u, dev, pipe, buf, len, fn, ctx);
    u->setup_packet = setup;
}
static inline void usb_fill_int_urb(urb* u, usb_device* dev, unsigned pipe, void* buf, u32 len, usb_complete_t fn,
                                    void* ctx, int interval) {
    usb_fill_bulk_urb(u, dev, pipe, buf, len, fn, ctx);
    u->interval = interval;
    u->start_frame = -1;
}

// --- synchronous messages and standard requests -------------------------------

#define USB_CTRL_GET_TIMEOUT 5000
#define USB_CTRL_SET_TIMEOUT 5000

int usb_control_msg(usb_device* dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout);
// The wait behind every synchronous transfer: at most 60 s, the URB killed
// and freed before the call returns.
struct usb_sync_ctx {
    completion done;
    int status;
};
void usb_sync_complete(urb* u);
int usb_sync_submit_wait(urb* u, int timeout, int* actual);
int usb_control_msg_send(usb_device* dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void* data, u16 size, int timeout, gfp_t flags);
int usb_control_msg_recv(usb_device* dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout, gfp_t flags);
int usb_read_string_desc(usb_device* dev, unsigned langid, unsigned index, void* buf, int size);
int usb_send_isoch_delay(usb_device* dev);

// A scatter-gather bulk or interrupt request, owned by its caller: set up,
// run once (which frees its URBs), cancelled from another thread if need be.
struct scatterlist;
struct usb_sg_req {
    int status;    // 0 while all is well, else the first error
    size_t bytes;  // moved by all URBs together
    usb_device* dev;
    unsigned pipe;
    int entries;  // URBs
    urb** urbs;
    int count;  // outstanding
    spinlock_t lock;
    completion complete;
};
int usb_sg_request_setup(usb_sg_req* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg,
                         int nents, size_t length, gfp_t mem_flags);
void usb_sg_request_run(usb_sg_req* io);
void usb_sg_cancel(usb_sg_req* io);
void usb_sg_request_free(usb_sg_req* io);
int usb_bulk_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual, int timeout);
int usb_interrupt_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual, int timeout);
int usb_get_descriptor(usb_device* dev, u8 type, u8 index, void* buf, int size);
int usb_read_device_desc(usb_device* dev, unsigned size);
int usb_string(usb_device* dev, int index, char* buf, size_t size);
char* usb_string_dup(usb_device* dev, int index);
int usb_read_status(usb_device* dev, int recip, int type, int target, void* data);
int usb_clear_halt(usb_device* dev, unsigned pipe);
int usb_set_interface(usb_device* dev, int iface, int alt);
int usb_set_configuration(usb_device* dev, int configuration);
int usb_reset_configuration(usb_device* dev);
void usb_device_teardown(usb_device* dev, int skip_ep0);
void usb_endpoint_enable(usb_device* dev, usb_endpoint_rec* ep, bool reset_toggle);
void usb_endpoint_disable(usb_device* dev, unsigned epaddr, bool reset_hardware);
void usb_interface_endpoints_enable(usb_device* dev, usb_interface* intf, bool reset_toggles);
void usb_interface_endpoints_disable(usb_device* dev, usb_interface* intf, bool reset_hardware);
void usb_endpoint_reset_toggle(usb_device* dev, unsigned epaddr);

// --- descriptor parsing ----------------------------------------------------------

int usb_config_read_all(usb_device* dev);
void usb_config_free_all(usb_device* dev);

// --- drivers and matching -----------------------------------------------------------

#define USB_DEVICE_ID_MATCH_VENDOR 0x0001
#define USB_DEVICE_ID_MATCH_PRODUCT 0x0002
#define USB_DEVICE_ID_MATCH_DEV_LO 0x0004
#define USB_DEVICE_ID_MATCH_DEV_HI 0x0008
#define USB_DEVICE_ID_MATCH_DEV_CLASS 0x0010
#define USB_DEVICE_ID_MATCH_DEV_SUBCLASS 0x0020
#define USB_DEVICE_ID_MATCH_DEV_PROTOCOL 0x0040
#define USB_DEVICE_ID_MATCH_INT_CLASS 0x0080
#define USB_DEVICE_ID_MATCH_INT_SUBCLASS 0x0100
#define USB_DEVICE_ID_MATCH_INT_PROTOCOL 0x0200
#define USB_DEVICE_ID_MATCH_INT_NUMBER 0x0400

struct usb_id_entry {
    u16 match_flags;
    u16 idVendor, idProduct, bcdDevice_lo, bcdDevice_hi;
    u8 bDeviceClass, bDeviceSubClass, bDeviceProtocol;
    u8 bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, bInterfaceNumber;
    unsigned long driver_info;
};

struct usb_iface_driver {
    const char* name;
    int (*probe)(usb_interface* intf, const usb_id_entry* id);
    void (*disconnect)(usb_interface* intf);
    int (*unlocked_ioctl)(usb_interface* intf, unsigned code, void* buf);
    // Power management (nothing suspends USB devices in this system yet).
    int (*suspend)(usb_interface* intf, unsigned message);
    int (*resume)(usb_interface* intf);
    int (*reset_resume)(usb_interface* intf);
    int (*pre_reset)(usb_interface* intf);
    int (*post_reset)(usb_interface* intf);
    void (*shutdown)(usb_interface* intf);
    const usb_id_entry* id_table;
    list_head dynids;  // usb_dyn_id records added through "new_id"
    unsigned no_dynamic_id : 1, supports_autosuspend : 1, disable_hub_initiated_lpm : 1,
        soft_unbind : 1, dynid_files : 1;
    dev_driver driver;
};

// An id added at run time to an interface driver.
struct usb_dyn_id {
    list_head node;
    usb_id_entry id;
};
// Parses a "new_id" text ("vendor product [class [ref-vendor ref-product]]"
// in hexadecimal), appends the id and attaches the driver: count or an error.
ssize_t usb_store_new_id(list_head* dynids, const usb_id_entry* id_table, dev_driver* driver, const char* buf,
                         size_t count);
ssize_t usb_show_dynids(list_head* dynids, char* buf);
static inline usb_iface_driver* to_usb_iface_driver(const dev_driver* d) {
    return container_of(const_cast<dev_driver*>(d), usb_iface_driver, driver);
}

struct usb_device_drv {
    const char* name;
    bool (*match)(usb_device* udev);
    int (*probe)(usb_device* udev);
    void (*disconnect)(usb_device* udev);
    const usb_id_entry* id_table;
    unsigned generic_subclass : 1;
    dev_driver driver;
    list_head node;  // on usbcore's list of device drivers while registered
};

int usb_register_driver(usb_iface_driver* drv, const char* owner);
void usb_deregister(usb_iface_driver* drv);
int usb_register_device_driver(usb_device_drv* drv, const char* owner);
void usb_deregister_device_driver(usb_device_drv* drv);
const usb_id_entry* usb_match_id(usb_interface* intf, const usb_id_entry* table);
int usb_match_one_id(usb_interface* intf, const usb_id_entry* id);
int usb_driver_claim_interface(usb_iface_driver* drv, usb_interface* intf, void* data);
void usb_driver_release_interface(usb_iface_driver* drv, usb_interface* intf);
static inline void* usb_get_intfdata(usb_interface* intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(usb_interface* intf, void* data) { dev_set_drvdata(&intf->dev, data); }
int usb_pick_configuration(usb_device* udev);

// --- quirks ---------------------------------------------------------------------

#define UQ_NO_255_STRING_READ 0x1u
#define UQ_RESUME_BY_RESET 0x2u
#define UQ_NO_SET_INTERFACE 0x4u
#define UQ_NO_CONFIG_STRINGS 0x8u
#define UQ_NO_RESET 0x10u
#define UQ_TRUST_NUM_INTERFACES 0x20u
#define UQ_INIT_DELAY 0x40u
#define UQ_INTERVAL_IN_MICROFRAMES 0x80u
#define UQ_NO_DEVICE_QUALIFIER 0x100u
#define UQ_IGNORE_WAKEUP 0x200u
#define UQ_NO_LINK_PM 0x400u
#define UQ_INTERVAL_IN_FRAMES 0x800u
#define UQ_DISCONNECT_ON_SUSPEND 0x1000u
#define UQ_CONTROL_DELAY 0x2000u
#define UQ_SLOW_HUB_RESET 0x4000u
#define UQ_IGNORE_ENDPOINTS 0x8000u
#define UQ_SHORT_ADDRESS_TIMEOUT 0x10000u
#define UQ_NO_BOS_READ 0x20000u
#define UQ_ASSUME_ONE_CONFIG 0x40000u
#define UQ_CONFIG_READ_255 0x80000u

void usb_quirks_detect_device(usb_device* udev);
void usb_quirks_detect_interface(usb_device* udev);
// Sets the "usbcore.quirks" list: 0 or -28 when longer than 127 characters.
int usb_quirks_param_set(const char* value);
const char* usb_quirks_param_get();

// --- hubs, enumeration and device states ------------------------------------------

void usb_device_set_state(usb_device* udev, u32 new_state);
usb_device* usb_hub_port_child(usb_device* hdev, int port);
int usb_device_register_new(usb_device* udev);
void usb_device_disconnect(usb_device** pdev);
int usb_reset_device(usb_device* udev);
void usb_hub_kick(usb_device* hdev);
int usb_hub_driver_start();
void usb_hub_driver_stop();
void usb_root_hub_lost_power(usb_device* rhdev);

// --- notifier -------------------------------------------------------------------------

#define USB_DEVICE_ADD 0x0001
#define USB_DEVICE_REMOVE 0x0002
#define USB_BUS_ADD 0x0003
#define USB_BUS_REMOVE 0x0004
void usb_register_notify(notifier_entry* nb);
void usb_unregister_notify(notifier_entry* nb);
void usb_notify_device_added(usb_device* udev);
void usb_notify_device_removed(usb_device* udev);
void usb_notify_bus_added(usb_bus_rec* bus);
void usb_notify_bus_removed(usb_bus_rec* bus);

// --- character minors ---------------------------------------------------------------

#define USB_MAJOR 180
#define USB_DEVICE_MAJOR 189
struct file_ops;
// A class driver's record for a minor of major 180: its node-name format
// (one integer), node-name routine, file operations and first minor.
struct usb_class_drv {
    const char* name;
    char* (*devnode)(const device* dev, u16* mode);
    const file_ops* fops;
    int minor_base;
};
int usb_register_dev(usb_interface* intf, usb_class_drv* class_driver);
void usb_deregister_dev(usb_interface* intf, usb_class_drv* class_driver);

// --- sysfs ----------------------------------------------------------------------------------

int usb_sysfs_device_add(usb_device* udev);
void usb_sysfs_device_remove(usb_device* udev);
int usb_sysfs_intf_add(usb_interface* intf);
void usb_sysfs_intf_remove(usb_interface* intf);
int usb_ep_devices_add(device* parent, usb_endpoint_rec* ep, usb_device* udev);
void usb_ep_devices_remove(usb_endpoint_rec* ep);
extern const sysfs_attr_group* usb_device_groups[];
extern const sysfs_attr_group* usb_interface_groups[];
