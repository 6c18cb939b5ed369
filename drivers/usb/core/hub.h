// The hub driver's records: hubs, their ports and transaction translators.
#pragma once

#include <orvex/usb_hcd.h>

struct kernfs_node;
struct component_ops_table;

#define USB_PORT_FEAT_CONNECTION 0
#define USB_PORT_FEAT_ENABLE 1
#define USB_PORT_FEAT_SUSPEND 2
#define USB_PORT_FEAT_OVER_CURRENT 3
#define USB_PORT_FEAT_RESET 4
#define USB_PORT_FEAT_LINK_STATE 5
#define USB_PORT_FEAT_POWER 8
#define USB_PORT_FEAT_LOWSPEED 9
#define USB_PORT_FEAT_C_CONNECTION 16
#define USB_PORT_FEAT_C_ENABLE 17
#define USB_PORT_FEAT_C_SUSPEND 18
#define USB_PORT_FEAT_C_OVER_CURRENT 19
#define USB_PORT_FEAT_C_RESET 20
#define USB_PORT_FEAT_INDICATOR 22
#define USB_PORT_FEAT_C_PORT_LINK_STATE 25
#define USB_PORT_FEAT_C_PORT_CONFIG_ERROR 26
#define USB_PORT_FEAT_BH_PORT_RESET 28
#define USB_PORT_FEAT_C_BH_PORT_RESET 29

#define USB_PORT_STAT_CONNECTION 0x0001
#define USB_PORT_STAT_ENABLE 0x0002
#define USB_PORT_STAT_SUSPEND 0x0004
#define USB_PORT_STAT_OVERCURRENT 0x0008
#define USB_PORT_STAT_RESET 0x0010
#define USB_PORT_STAT_POWER 0x0100
#define USB_PORT_STAT_LOW_SPEED 0x0200
#define USB_PORT_STAT_HIGH_SPEED 0x0400
#define USB_PORT_STAT_TEST 0x0800
#define USB_PORT_STAT_INDICATOR 0x1000

#define USB_PORT_STAT_C_CONNECTION 0x0001
#define USB_PORT_STAT_C_ENABLE 0x0002
#define USB_PORT_STAT_C_SUSPEND 0x0004
#define USB_PORT_STAT_C_OVERCURRENT 0x0008
#define USB_PORT_STAT_C_RESET 0x0010
#define USB_PORT_STAT_C_BH_RESET 0x0020
#define USB_PORT_STAT_C_LINK_STATE 0x0040
#define USB_PORT_STAT_C_CONFIG_ERROR 0x0080

// USB 3.0 hub ports: the link state (bits 5-8) and where power is.
#define USB_SS_PORT_STAT_LINK_STATE 0x01e0
#define USB_SS_PORT_STAT_POWER 0x0200
#define USB_SS_PORT_LS_U0 0x0000
#define USB_SS_PORT_LS_U3 0x0060
#define USB_SS_PORT_LS_SS_DISABLED 0x0080
#define USB_SS_PORT_LS_RX_DETECT 0x00a0
#define USB_SS_PORT_LS_SS_INACTIVE 0x00c0
#define USB_SS_PORT_LS_POLLING 0x00e0
#define USB_SS_PORT_LS_COMP_MOD 0x0140

#define USB_DT_SS_HUB 0x2a
#define USB_DT_SS_HUB_SIZE 12
#define HUB_SET_DEPTH 12

#define HUB_CHAR_LPSM 0x0003
#define HUB_CHAR_COMPOUND 0x0004
#define HUB_CHAR_INDICATOR 0x0080

// Request codes as (bRequestType << 8 | bRequest), as the root hub sees them.
#define ClearHubFeature (0x2000 | 1)
#define ClearPortFeature (0x2300 | 1)
#define GetHubDescriptor (0xa000 | 6)
#define GetHubStatus (0xa000 | 0)
#define GetPortStatus (0xa300 | 0)
#define SetHubFeature (0x2000 | 3)
#define SetPortFeature (0x2300 | 3)

// The hub class descriptor as read (a USB 2.0 hub's, type 0x29).  A USB 3.0
// hub's (0x2a) has, after the controller current, its header decode
// latency, hub delay and a 16-bit removable map: see the ss_ accessors.
struct usb_hub_descriptor {
    u8 bDescLength, bDescriptorType, bNbrPorts;
    u8 wHubCharacteristics[2];
    u8 bPwrOn2PwrGood, bHubContrCurrent;
    u8 DeviceRemovable[4];
    u8 PortPwrCtrlMask[4];
};
static_assert(sizeof(usb_hub_descriptor) == 15);
// A hub of the USB 3.0 kind: its ports have link states, warm resets and
// their own power bit.
static inline bool hub_is_superspeed(const usb_device* hdev) { return hdev->speed >= USB_SPEED_SUPER; }
static inline u8 ss_hub_hdr_dec_lat(const usb_hub_descriptor* d) { return d->DeviceRemovable[0]; }
static inline u16 ss_hub_delay(const usb_hub_descriptor* d) { return usb_le16(&d->DeviceRemovable[1]); }
static inline u8* ss_hub_removable(usb_hub_descriptor* d) { return &d->DeviceRemovable[3]; }

struct usb_tt_rec {
    usb_device* hub;
    int multi;
    unsigned think_time;
    void* hcpriv;
    spinlock_t lock;
    list_head clear_list;
    work_item clear_work;
};

// How a hub port is connected (its "connect_type").
enum {
    USB_PORT_CONNECT_TYPE_UNKNOWN = 0, USB_PORT_CONNECT_TYPE_HOT_PLUG, USB_PORT_CONNECT_TYPE_HARD_WIRED,
    USB_PORT_NOT_USED
};

// A connector component bound to a port: told when a device comes and goes.
struct usb_port_connector {
    device* dev;
    void (*attach)(usb_port_connector* connector, device* udev);
    void (*detach)(usb_port_connector* connector, device* udev);
};

// A port's power-management request: that its power stay on.  Ports of
// hubs that switch power per port (or ganged) do without one.
struct usb_port_pm_request {
    u32 flags;
};
#define USB_PORT_PM_NO_POWER_OFF 0x1u

struct usb_port {
    usb_device* child;
    device dev;
    usb_port_connector* connector;
    usb_port* peer;
    usb_port_pm_request* pm_req;
    int connect_type;  // 0 unknown, 1 hot-plug, 2 hard-wired, 3 not used
    u32 location;      // 0: unknown
    unsigned over_current_count;
    u32 quirks;
    kernfs_node* state_kn;
    u32 state;
    mutex status_lock;
    int portnum;
    void* port_owner;
    unsigned early_stop : 1, ignore_event : 1, is_superspeed : 1, usb3_lpm_u1_permit : 1, usb3_lpm_u2_permit : 1;
};

struct usb_hub_rec {
    device* intfdev;
    usb_device* hdev;
    atomic_t kref;
    urb* irq_urb;
    u8* buffer;
    u8* status;
    mutex status_mutex;
    int error;
    int nerrors;
    unsigned long event_bits[1];
    unsigned long change_bits[1];
    unsigned long removed_bits[1];
    unsigned long wakeup_bits[1];
    unsigned long power_bits[1];
    unsigned long child_usage_bits[1];
    unsigned long warm_reset_bits[1];
    usb_hub_descriptor* descriptor;
    usb_tt_rec tt;
    unsigned mA_per_port;
    unsigned limited_power : 1, quiescing : 1, disconnected : 1, in_reset : 1, quirk_disable_autosuspend : 1,
        quirk_check_port_auto_suspend : 1, has_indicators : 1;
    u8 indicator[31];
    delayed_work_item leds;
    delayed_work_item init_work;
    work_item events;
    wheel_timer irq_urb_retry;
    usb_port** ports;
};

// Device-tree lookups: the node of a hub's port, of an interface (reg =
// <interface configuration>), whether a device's only interface shares its
// node, and a port's connection type from the nodes.
struct of_node;
of_node* usb_of_port_node(usb_device* hub, int port1);
of_node* usb_of_interface_node(usb_device* udev, u8 config, u8 ifnum);
bool usb_of_combined_node(usb_device* udev);
int usb_of_port_connect_type(usb_device* hub, int port1);
// Whether a device is no longer the one enumerated: its new device
// descriptor, its BOS, configurations or serial number differ.
bool usb_hub_descriptors_changed(usb_device* udev, const usb_device_desc* desc, usb_bos_rec* old_bos);
// Sets the DeviceRemovable bit of every hard-wired port in a hub descriptor.
void usb_hub_mark_fixed_ports(usb_device* hdev, usb_hub_descriptor* desc);

// A CLEAR_TT_BUFFER waiting in its translator's list.
struct usb_tt_clear {
    list_head clear_list;
    unsigned tt;          // the port for a multiple-TT hub, else 1
    u16 devinfo;          // endpoint | address << 4 | type << 11 | IN 0x8000
    usb_host_ctrl* hcd;
    usb_endpoint_rec* ep;
};

usb_hub_rec* usb_hub_of(usb_device* hdev);
// Queues a CLEAR_TT_BUFFER for the URB's endpoint at the translator of its
// full- or low-speed device: 0 or -12.
int usb_hub_tt_clear_request(urb* u);
int usb_hub_port_power_set(usb_device* hdev, usb_hub_rec* hub, int port1, bool on);

// Port devices (port.cpp): made and removed by the hub driver under the
// port-peer mutex; peers are linked in both directions or not at all.
int usb_port_device_create(usb_hub_rec* hub, int port1);
void usb_port_device_remove(usb_hub_rec* hub, int port1);
int usb_port_link_peers(usb_port* left, usb_port* right);
void usb_port_unlink_peers(usb_port* left, usb_port* right);
extern const component_ops_table usb_port_connector_ops;
// Helpers the port devices share with the hub driver.
void hub_get(usb_hub_rec* hub);
void hub_put(usb_hub_rec* hub);
int usb_clear_port_feature(usb_device* hdev, int port1, int feature);
int usb_hub_read_port_status(usb_hub_rec* hub, int port1, u16* status, u16* change);
unsigned hub_power_on_good_delay(usb_hub_rec* hub);
// The USB 2.0 extension's attribute bits: LPM, and BESL values given.
#define USB_LPM_SUPPORT 0x02
#define USB_BESL_SUPPORT 0x04
void usb_set_lpm_parameters_usb2(usb_device* udev, usb_port* port);
// The U1 and U2 exit latencies (in ns) of a SuperSpeed device with LPM
// behind a hub: the hubs above it add theirs.
void usb_set_lpm_parameters_usb3(usb_device* udev);
// Port quirk bits.
#define USB_PORT_QUIRK_OLD_SCHEME 0x1u
