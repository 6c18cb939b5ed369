// Batteries, chargers and mains adapters as devices of the class
// "power_supply": a fixed vocabulary of properties in sysfs and uevents,
// supplies that feed others, LED triggers and a notifier of changes.
#pragma once

#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/notifier.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

struct led_trigger_def;
struct fwnode_handle;

enum psy_property {
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE = 1,
    POWER_SUPPLY_PROP_CHARGE_TYPES = 2,
    POWER_SUPPLY_PROP_HEALTH = 3,
    POWER_SUPPLY_PROP_PRESENT = 4,
    POWER_SUPPLY_PROP_ONLINE = 5,
    POWER_SUPPLY_PROP_TECHNOLOGY = 7,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN = 11,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN = 12,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN = 23,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX = 31,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX = 33,
    POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR = 38,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN = 42,
    POWER_SUPPLY_PROP_CAPACITY = 48,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL = 52,
    POWER_SUPPLY_PROP_TEMP_MAX = 54,
    POWER_SUPPLY_PROP_TEMP_MIN = 55,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN = 56,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX = 57,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN = 59,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX = 60,
    POWER_SUPPLY_PROP_TYPE = 65,
    POWER_SUPPLY_PROP_USB_TYPE = 66,
    POWER_SUPPLY_PROP_SCOPE = 67,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT = 68,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT = 69,
    POWER_SUPPLY_PROP_MODEL_NAME = 76,
    POWER_SUPPLY_PROP_MANUFACTURER = 77,
    POWER_SUPPLY_PROP_SERIAL_NUMBER = 78,
    POWER_SUPPLY_PROP_COUNT = 79,
};

enum { POWER_SUPPLY_TYPE_UNKNOWN = 0, POWER_SUPPLY_TYPE_BATTERY = 1, POWER_SUPPLY_TYPE_MAINS = 3 };
enum {
    POWER_SUPPLY_STATUS_UNKNOWN = 0,
    POWER_SUPPLY_STATUS_CHARGING = 1,
    POWER_SUPPLY_STATUS_DISCHARGING = 2,
    POWER_SUPPLY_STATUS_NOT_CHARGING = 3,
    POWER_SUPPLY_STATUS_FULL = 4,
};
#define POWER_SUPPLY_TECHNOLOGY_UNKNOWN 0
#define PSY_PROP_CHANGED 0

union psy_propval {
    int intval;
    const char* strval;
};

struct power_supply;

struct psy_descriptor {
    const char* name;
    int type;
    u8 charge_behaviours;
    u32 charge_types;
    u32 usb_types;
    const psy_property* properties;
    size_t num_properties;
    int (*get_property)(power_supply* psy, psy_property psp, psy_propval* val);
    int (*set_property)(power_supply* psy, psy_property psp, const psy_propval* val);
    int (*property_is_writeable)(power_supply* psy, psy_property psp);
    void (*external_power_changed)(power_supply* psy);
};

struct psy_config {
    fwnode_handle* fwnode;
    void* drv_data;
    const sysfs_attr_group** attr_grp;
    char** supplied_to;
    size_t num_supplicants;
    bool no_wakeup_source;
};

struct psy_temp_range {
    int min, max;
};

struct psy_ocv_pair {
    int ocv, capacity;
};
struct psy_resistance_pair {
    int temp, resistance;
};

#define POWER_SUPPLY_OCV_TEMP_MAX 20

struct psy_battery_info {
    int technology;
    int energy_full_design_uwh;
    int charge_full_design_uah;
    int voltage_min_design_uv;
    int voltage_max_design_uv;
    int tricklecharge_current_ua;
    int precharge_current_ua;
    int precharge_voltage_max_uv;
    int charge_term_current_ua;
    int charge_restart_voltage_uv;
    int overvoltage_limit_uv;
    int constant_charge_current_max_ua;
    int constant_charge_voltage_max_uv;
    int factory_internal_resistance_uohm;
    int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
    psy_ocv_pair* ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
    int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
    psy_resistance_pair* resist_table;
    int resist_table_size;
    psy_temp_range ambient, alert, operating;
};

struct power_supply {
    const psy_descriptor* desc;
    char** supplied_to;
    size_t num_supplicants;
    char** supplied_from;
    size_t num_supplies;
    void* drv_data;
    device dev;
    work_item changed_work;
    delayed_work_item deferred_register_work;
    spinlock_t changed_lock;
    // Property extensions a driver adds to the supply: consulted under the
    // semaphore, shared by readers.
    rw_semaphore extensions_sem;
    list_head extensions;
    bool changed;
    bool update_groups;
    bool initialized;
    bool removing;
    int use_cnt;
    psy_battery_info* battery_info;
    led_trigger_def* trig;  // charging-or-full, or online
    led_trigger_def* charging_trig;
    led_trigger_def* full_trig;
    led_trigger_def* charging_blink_full_solid_trig;
    led_trigger_def* charging_orange_full_green_trig;
    char* trig_names[5];
};

extern device_class power_supply_class;
extern blocking_notifier_head power_supply_notifier;

extern "C" {
power_supply* power_supply_register(device* parent, const psy_descriptor* desc, const psy_config* cfg);
power_supply* devm_power_supply_register(device* parent, const psy_descriptor* desc, const psy_config* cfg);
void power_supply_unregister(power_supply* psy);
void* power_supply_get_drvdata(power_supply* psy);
void power_supply_changed(power_supply* psy);
int power_supply_powers(power_supply* psy, device* dev);
int psy_get_property(power_supply* psy, psy_property psp, psy_propval* val);
int psy_set_property(power_supply* psy, psy_property psp, const psy_propval* val);
int psy_get_battery_info(power_supply* psy, psy_battery_info** info_out);
void psy_put_battery_info(power_supply* psy, psy_battery_info* info);
bool power_supply_has_property(power_supply* psy, psy_property psp);
}
