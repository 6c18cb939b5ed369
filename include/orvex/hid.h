// Human-interface devices: the report model a report descriptor is parsed
// into, the HID device on the bus "hid", its drivers and transports, and
// the calls between the core, input mapping, raw HID and the transports.
#pragma once

#include <orvex/device.h>
#include <orvex/input.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/semaphore.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#define HID_MAX_USAGES 12288
#define HID_MAX_FIELDS 256
#define HID_MAX_IDS 256
#define HID_MAX_BUFFER_SIZE 16384
#define HID_MAX_DESCRIPTOR_SIZE 4096
#define HID_GLOBAL_STACK_SIZE 4
#define HID_DEFAULT_NUM_COLLECTIONS 16

#define HID_INPUT_REPORT 0
#define HID_OUTPUT_REPORT 1
#define HID_FEATURE_REPORT 2
#define HID_REPORT_TYPES 3

#define HID_REQ_GET_REPORT 0x01
#define HID_REQ_GET_IDLE 0x02
#define HID_REQ_SET_REPORT 0x09
#define HID_REQ_SET_IDLE 0x0a
#define HID_REQ_SET_PROTOCOL 0x0b

#define BUS_USB 0x03
#define BUS_BLUETOOTH 0x05
#define BUS_VIRTUAL 0x06
#define BUS_I2C 0x18

#define HID_GROUP_ANY 0x0000
#define HID_GROUP_GENERIC 0x0001
#define HID_GROUP_MULTITOUCH 0x0002
#define HID_GROUP_SENSOR_HUB 0x0003
#define HID_GROUP_MULTITOUCH_WIN_8 0x0004
#define HID_GROUP_RMI 0x0100
#define HID_GROUP_WACOM 0x0101
#define HID_GROUP_LOGITECH_27MHZ 0x0105

// Main item flags.
#define HID_MAIN_CONSTANT 0x001
#define HID_MAIN_VARIABLE 0x002
#define HID_MAIN_RELATIVE 0x004
#define HID_MAIN_NULL_STATE 0x040
#define HID_MAIN_BUFFERED_BYTE 0x100

#define HID_COLLECTION_PHYSICAL 0
#define HID_COLLECTION_APPLICATION 1
#define HID_COLLECTION_LOGICAL 2
#define HID_COLLECTION_NAMED_ARRAY 4

// Usage pages and usages (page << 16 | id).
#define HID_UP_GENDESK 0x00010000u
#define HID_UP_KEYBOARD 0x00070000u
#define HID_UP_LED 0x00080000u
#define HID_UP_BUTTON 0x00090000u
#define HID_UP_CONSUMER 0x000c0000u
#define HID_UP_DIGITIZER 0x000d0000u
#define HID_UP_BATTERY 0x00850000u
#define HID_USAGE_PAGE 0xffff0000u
#define HID_USAGE 0x0000ffffu
#define HID_GD_POINTER 0x00010001u
#define HID_GD_MOUSE 0x00010002u
#define HID_GD_JOYSTICK 0x00010004u
#define HID_GD_GAMEPAD 0x00010005u
#define HID_GD_KEYBOARD 0x00010006u
#define HID_GD_KEYPAD 0x00010007u
#define HID_GD_RESOLUTION_MULTIPLIER 0x00010048u
#define HID_GD_SYSTEM_CONTROL 0x00010080u

// The connect mask of hid_hw_start.
#define HID_CONNECT_HIDINPUT 0x01
#define HID_CONNECT_HIDINPUT_FORCE 0x02
#define HID_CONNECT_HIDRAW 0x04
#define HID_CONNECT_HIDDEV 0x08
#define HID_CONNECT_HIDDEV_FORCE 0x10
#define HID_CONNECT_FF 0x20
#define HID_CONNECT_DRIVER 0x40
#define HID_CONNECT_DEFAULT 0x2d

// The listeners bits.
#define HID_CLAIMED_INPUT 0x1
#define HID_CLAIMED_HIDDEV 0x2
#define HID_CLAIMED_HIDRAW 0x4
#define HID_CLAIMED_DRIVER 0x8

// Status bits.
#define HID_STAT_ADDED 0x1
#define HID_STAT_PARSED 0x2
#define HID_STAT_DUP_DETECTED 0x4
#define HID_STAT_REPROBED 0x10

// Device quirk bits.
#define HID_QUIRK_INVERT 0x00000001u
#define HID_QUIRK_NOTOUCH 0x00000002u
#define HID_QUIRK_IGNORE 0x00000004u
#define HID_QUIRK_NOGET 0x00000008u
#define HID_QUIRK_HIDDEV_FORCE 0x00000010u
#define HID_QUIRK_BADPAD 0x00000020u
#define HID_QUIRK_MULTI_INPUT 0x00000040u
#define HID_QUIRK_HIDINPUT_FORCE 0x00000080u
#define HID_QUIRK_ALWAYS_POLL 0x00000400u
#define HID_QUIRK_INPUT_PER_APP 0x00000800u
#define HID_QUIRK_X_INVERT 0x00001000u
#define HID_QUIRK_Y_INVERT 0x00002000u
#define HID_QUIRK_IGNORE_MOUSE 0x00004000u
#define HID_QUIRK_SKIP_OUTPUT_REPORTS 0x00010000u
#define HID_QUIRK_SKIP_OUTPUT_REPORT_ID 0x00020000u
#define HID_QUIRK_NO_OUTPUT_REPORTS_ON_INTR_EP 0x00040000u
#define HID_QUIRK_HAVE_SPECIAL_DRIVER 0x00080000u
#define HID_QUIRK_INCREMENT_USAGE_ON_DUPLICATE 0x00100000u
#define HID_QUIRK_NOINVERT 0x00200000u
#define HID_QUIRK_IGNORE_SPECIAL_DRIVER 0x00400000u
#define HID_QUIRK_FULLSPEED_INTERVAL 0x10000000u
#define HID_QUIRK_NO_INIT_REPORTS 0x20000000u
#define HID_QUIRK_NO_IGNORE 0x40000000u
#define HID_QUIRK_NO_INPUT_SYNC 0x80000000u

// Event type of usages that carry a battery state (never reaches the input core).
#define EV_BATTERY 0x16

struct hid_dev;
struct hid_input_rec;
struct hid_report_rec;

struct hid_usage_rec {
    u32 usage;
    u32 collection;
    u32 index;
    s8 resolution_multiplier;
    s8 wheel_divisor;
    u16 code;
    u8 type;
    s16 hat_low;
    s16 hat_high;
    s16 hat_direction;
    s16 wheel_remainder;
};

struct hid_field_rec {
    u32 physical, logical, application;
    hid_usage_rec* usages;
    unsigned usage_count;
    unsigned flags;
    unsigned report_offset, report_size, report_count, report_type;
    s32* values;
    s32* new_values;
    s32* priorities;
    s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
    unsigned unit;
    bool rollover;
    hid_report_rec* report;
    unsigned index;
    hid_input_rec* input;
    u16 dpad_code;
    unsigned slot_index;
};

struct hid_field_entry_rec {
    list_head list;
    hid_field_rec* field;
    unsigned index;
    s32 priority;
};

struct hid_report_rec {
    list_head list;
    list_head hidinput_list;
    list_head field_entry_list;
    hid_field_entry_rec* field_entries;
    unsigned id;
    unsigned type;
    unsigned application;
    hid_field_rec* fields[HID_MAX_FIELDS];
    unsigned field_count;
    unsigned size;
    hid_dev* device;
    bool tool_in_use;
    unsigned tool;
};

struct hid_report_dir {
    unsigned has_ids;
    list_head report_list;
    hid_report_rec* by_id[HID_MAX_IDS];
};

struct hid_collection_rec {
    int parent;
    unsigned type;
    unsigned usage;
    unsigned level;
};

struct hid_id_entry {
    u16 bus;
    u16 group;
    u32 vendor;
    u32 product;
    unsigned long driver_data;
};
#define HID_ANY_ID 0xffffffffu
#define HID_BUS_ANY 0xffff

struct hid_transport_ops {
    int (*start)(hid_dev* hdev);
    void (*stop)(hid_dev* hdev);
    int (*open)(hid_dev* hdev);
    void (*close)(hid_dev* hdev);
    int (*power)(hid_dev* hdev, int level);
    int (*parse)(hid_dev* hdev);
    void (*request)(hid_dev* hdev, hid_report_rec* report, int reqtype);
    int (*wait)(hid_dev* hdev);
    int (*raw_request)(hid_dev* hdev, unsigned char reportnum, u8* buf, size_t len, unsigned char rtype, int reqtype);
    int (*output_report)(hid_dev* hdev, u8* buf, size_t len);
    int (*idle)(hid_dev* hdev, int report, int idle, int reqtype);
    bool (*can_wake)(hid_dev* hdev);
    unsigned max_report_bytes;
};

struct hid_usage_id {
    unsigned usage_hid, usage_type, usage_code;
};

struct hid_drv {
    const char* name;
    const hid_id_entry* ids;
    list_head dyn_list;
    spinlock_t dyn_lock;
    bool (*match)(hid_dev* hdev, bool ignore_special);
    int (*probe)(hid_dev* hdev, const hid_id_entry* id);
    void (*remove)(hid_dev* hdev);
    const unsigned* raw_report_types;
    int (*on_raw_report)(hid_dev* hdev, hid_report_rec* report, u8* data, int size);
    // The usages on_usage_value wants, ended by a type of 0xfffffffe; 0xffffffff matches anything.
    const struct hid_usage_id* event_usages;
    int (*on_usage_value)(hid_dev* hdev, hid_field_rec* field, hid_usage_rec* usage, s32 value);
    void (*on_report)(hid_dev* hdev, hid_report_rec* report);
    const u8* (*fixup_descriptor)(hid_dev* hdev, u8* buf, unsigned* size);
    int (*map_usage)(hid_dev* hdev, hid_input_rec* hidinput, hid_field_rec* field, hid_usage_rec* usage,
                     u32** bit, int* max);
    int (*after_map_usage)(hid_dev* hdev, hid_input_rec* hidinput, hid_field_rec* field, hid_usage_rec* usage,
                           u32** bit, int* max);
    int (*inputs_configured)(hid_dev* hdev, hid_input_rec* hidinput);
    void (*map_feature_usage)(hid_dev* hdev, hid_field_rec* field, hid_usage_rec* usage);
    int (*resume_after_reset)(hid_dev* hdev);
    int (*on_open)(hid_dev* hdev);
    void (*on_close)(hid_dev* hdev);
    dev_driver driver;
};

struct hid_input_rec {
    list_head list;
    hid_report_rec* report;
    input_dev* input;
    const char* name;
    list_head reports;
    unsigned application;
    bool registered;
};

struct hidraw_node;
struct power_supply;

struct hid_battery_rec {
    hid_dev* dev;
    power_supply* ps;
    s32 min, max;
    int report_type;
    int report_id;
    unsigned report_offset;
    int charge_status;
    int state;
    int capacity;
    bool skip_query;
    bool present;
    u64 ratelimit_until;
    list_head list;
    char name[64];
};
enum { HID_BATTERY_UNKNOWN = 0, HID_BATTERY_QUERIED = 1, HID_BATTERY_REPORTED = 2 };

struct hid_dev {
    u8* raw_descriptor;
    u8* probe_descriptor;
    u8* descriptor;
    unsigned raw_descriptor_size, probe_descriptor_size, descriptor_size;
    unsigned collection_capacity;
    hid_collection_rec* collections;
    unsigned collection_count;
    unsigned application_count;
    u16 bus;
    u16 group;
    u32 vendor, product, version;
    unsigned type;
    unsigned country;
    hid_report_dir report_dirs[HID_REPORT_TYPES];
    work_item led_update_work;
    counting_semaphore input_gate;
    device dev;
    hid_drv* driver;
    void* devres_group;
    const hid_transport_ops* transport;
    mutex open_lock;
    unsigned open_count;
    list_head batteries;
    unsigned status;
    unsigned listeners;
    unsigned quirks;
    unsigned transport_quirks;
    bool io_released;
    list_head inputs;
    void* hiddev;
    hidraw_node* hidraw;
    char name[128];
    char phys[64];
    char uniq[64];
    u64 firmware_version;
    void* transport_data;
    waitqueue_head debug_wait;
    atomic_t ref;
    unsigned id;
};

static inline hid_dev* to_hid_dev(device* d) { return container_of(d, hid_dev, dev); }

extern bus_type hid_bus_type;

// The report model (hid-parse.cpp).
int hid_parse_report(hid_dev* hdev, const u8* bytes, unsigned size);
int hid_open_report(hid_dev* hdev);
void hid_free_report_model(hid_dev* hdev);
hid_report_rec* hid_register_report(hid_dev* hdev, unsigned type, unsigned id, unsigned application);
void hid_choose_group(hid_dev* hdev);
u32 hid_field_extract(const hid_dev* hdev, const u8* report, unsigned offset, unsigned n);
void hid_implement(const hid_dev* hdev, u8* report, unsigned offset, unsigned n, u32 value);
s32 hid_snto32(u32 value, unsigned n);
u32 hid_to_signed_field(s32 value, unsigned n);
void hid_build_output_report(hid_report_rec* report, u8* buf);
int hid_store_field_value(hid_field_rec* field, unsigned offset, s32 value);
u8* hid_alloc_report_buf(hid_report_rec* report, gfp_t flags);
unsigned hid_report_len(const hid_report_rec* report);
void hid_setup_resolution_multiplier(hid_dev* hdev);
extern bool hid_ignore_special_drivers;

// The core (hid-core.cpp).
hid_dev* hid_allocate_device();
int hid_add_device(hid_dev* hdev);
void hid_destroy_device(hid_dev* hdev);
int __hid_register_driver(hid_drv* drv, const char* owner, const char* module_name);
void hid_unregister_driver(hid_drv* drv);
const hid_id_entry* hid_find_id(hid_dev* hdev, hid_drv* drv);
int hid_hw_start(hid_dev* hdev, unsigned connect_mask);
void hid_hw_stop(hid_dev* hdev);
int hid_hw_open(hid_dev* hdev);
void hid_hw_close(hid_dev* hdev);
int hid_hw_raw_request(hid_dev* hdev, unsigned char reportnum, u8* buf, size_t len, unsigned char rtype, int reqtype);
int hid_hw_output_report(hid_dev* hdev, u8* buf, size_t len);
void hid_hw_request(hid_dev* hdev, hid_report_rec* report, int reqtype);
int hid_input_report(hid_dev* hdev, unsigned type, u8* data, unsigned size, int interrupt);
int hid_input_report_sized(hid_dev* hdev, unsigned type, u8* data, size_t bufsize, unsigned size, int interrupt);
int hid_report_raw_event(hid_dev* hdev, unsigned type, u8* data, size_t bufsize, unsigned size, int interrupt);
int hid_connect_listeners(hid_dev* hdev, unsigned connect_mask);
void hid_disconnect_listeners(hid_dev* hdev);
bool hid_compare_device_paths(hid_dev* a, hid_dev* b, char separator);
int hid_any_key_down(hid_dev* hdev);
int hid_add_battery(hid_dev* hdev, unsigned report_type, hid_field_rec* field, bool percentage);
void hid_battery_value(hid_dev* hdev, hid_field_rec* field, hid_usage_rec* usage, s32 value);

// Input mapping (hid-input.cpp).
int hidinput_attach(hid_dev* hdev, bool force);
void hidinput_detach(hid_dev* hdev);
void hidinput_value(hid_dev* hdev, hid_field_rec* field, hid_usage_rec* usage, s32 value);
void hidinput_report_end(hid_dev* hdev, hid_report_rec* report);
int hidinput_calc_abs_res(const hid_field_rec* field, unsigned code);
void hidinput_raise_multipliers(hid_dev* hdev);
void hidinput_resume_multipliers(hid_dev* hdev);

// Quirks, raw HID (hid-quirks.cpp, hidraw.cpp).
unsigned hid_quirks_for(const hid_dev* hdev);
bool hid_ignore(hid_dev* hdev);
int hid_quirks_add_params(char** strings, u16 bus, unsigned count);
void hid_quirks_remove_bus(u16 bus);
int hidraw_attach(hid_dev* hdev);
void hidraw_detach(hid_dev* hdev);
int hidraw_deliver(hid_dev* hdev, const u8* data, unsigned len);
int hidraw_setup();
// The raw device's minor, or -1 when the device has none.
int hidraw_minor_of(const hid_dev* hdev);
bool hid_is_usb(const hid_dev* hdev);
