// What the parts of usbcore share among themselves.
#pragma once

#include <orvex/usb_hcd.h>


extern usb_device_drv usb_generic_driver;
int usb_char_major_init();
void usb_char_major_exit();
// The device files of major 189 and their interface driver (devio.cpp).
extern usb_iface_driver usbfs_driver;
int usb_devio_init();
void usb_devio_cleanup();

// Matching (driver.cpp).
int usb_device_id_matches(usb_device* udev, const usb_id_entry* id);
const usb_id_entry* usb_device_match_id(usb_device* dev, const usb_id_entry* table);
bool usb_hub_device_is_owned(usb_device* udev);
void usb_rebind_marked_intfs(usb_device* udev);
void usb_intf_mark_forced_unbind(usb_interface* intf);
bool is_usb_device_driver(const dev_driver* drv);

// Hub driver (hub.cpp).
int usb_hub_remove_device(usb_device* udev);
void usb_hub_ep0_reinit(usb_device* udev);
extern int usb_hub_highspeed_hubs;

// Enumeration helpers for the root hub (hcd.cpp).
int usb_root_hub_register(usb_host_ctrl* hcd);
void usb_set_device_state_locked(usb_device* udev, u32 state);

// The device-state lock: every state and children pointer change.
extern spinlock_t usb_device_state_lock;
extern mutex usb_bus_idr_lock;
extern mutex usb_port_peer_mutex;

// Configuration (message.cpp).
int usb_choose_config_and_set(usb_device* udev);
void usb_cancel_async_set_config(usb_device* udev);
void usb_intf_wireless_status_work(work_item* w);
// The association that covers an interface of a configuration (the first;
// a second one is reported).
usb_interface_assoc_desc* usb_find_iad(usb_device* dev, usb_config_rec* config, unsigned inum);

// Parsing one configuration's raw descriptors into its record (config.cpp).
int usb_parse_configuration(usb_device* udev, int cfgidx, usb_config_rec* config, u8* buffer, int size);

// Quirks (quirks.cpp).
bool usb_quirks_endpoint_ignored(usb_device* udev, usb_altsetting_rec* alt, usb_endpoint_desc* epd);

static inline int usb_fls(unsigned x) { return x ? 32 - __builtin_clz(x) : 0; }

// Live USB records, for the leak checks of the tests.
extern atomic_t usb_live_devices, usb_live_interfaces, usb_live_urbs;
