// The property vocabulary of power supplies: their sysfs files, the text
// values of enumerated properties and the uevent variables.
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "power_supply.h"

namespace {
// Turns property values into text for sysfs and uevents, and text written to sysfs back into
// values. power_supply_init_attrs fills one table entry for each property; its index is the
// property number, and sysfs callbacks recover that number from the attribute's address. Reads for
// both outputs pass through format_property, which gets the value from the core and looks up its
// text. In the text arrays here, a string's position is the raw value and a null ends the list, so
// entries must not be reordered.
const char* const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full", nullptr};
const char* const charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast", "Standard", "Adaptive", "Custom",
                                        "Long Life", "Bypass", nullptr};
const char* const health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage", "Under voltage",
                                   "Unspecified failure", "Cold", "Watchdog timer expire", "Safety timer expire",
                                   "Over current", "Calibration required", "Warm", "Cool", "Hot", "No battery",
                                   "Blown fuse", "Cell imbalance", nullptr};
const char* const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn", nullptr};
const char* const behaviour_text[] = {"auto", "inhibit-charge", "inhibit-charge-awake", "force-discharge", nullptr};
const char* const capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full", nullptr};
const char* const type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA",
                                 "USB_C", "USB_PD", "USB_PD_DRP", "BrickID", "Wireless", nullptr};
const char* const usb_type_text[] = {"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS",
                                     "PD_SPR_AVS", "PD_PPS_SPR_AVS", "BrickID", nullptr};
const char* const scope_text[] = {"Unknown", "System", "Device", nullptr};

// Indexed by property number, so the order has to follow the psy_property enumeration. These names
// serve the uevent variables directly and, in lower case, the sysfs files.
const char* const prop_names[POWER_SUPPLY_PROP_COUNT] = {
    "STATUS", "CHARGE_TYPE", "CHARGE_TYPES", "HEALTH", "PRESENT", "ONLINE", "AUTHENTIC", "TECHNOLOGY",
    "CYCLE_COUNT", "VOLTAGE_MAX", "VOLTAGE_MIN", "VOLTAGE_MAX_DESIGN", "VOLTAGE_MIN_DESIGN", "VOLTAGE_NOW",
    "VOLTAGE_AVG", "VOLTAGE_OCV", "VOLTAGE_BOOT", "CURRENT_MAX", "CURRENT_NOW", "CURRENT_AVG", "CURRENT_BOOT",
    "POWER_NOW", "POWER_AVG", "CHARGE_FULL_DESIGN", "CHARGE_EMPTY_DESIGN", "CHARGE_FULL", "CHARGE_EMPTY",
    "CHARGE_NOW", "CHARGE_AVG", "CHARGE_COUNTER", "CONSTANT_CHARGE_CURRENT", "CONSTANT_CHARGE_CURRENT_MAX",
    "CONSTANT_CHARGE_VOLTAGE", "CONSTANT_CHARGE_VOLTAGE_MAX", "CHARGE_CONTROL_LIMIT", "CHARGE_CONTROL_LIMIT_MAX",
    "CHARGE_CONTROL_START_THRESHOLD", "CHARGE_CONTROL_END_THRESHOLD", "CHARGE_BEHAVIOUR", "INPUT_CURRENT_LIMIT",
    "INPUT_VOLTAGE_LIMIT", "INPUT_POWER_LIMIT", "ENERGY_FULL_DESIGN", "ENERGY_EMPTY_DESIGN", "ENERGY_FULL",
    "ENERGY_EMPTY", "ENERGY_NOW", "ENERGY_AVG", "CAPACITY", "CAPACITY_ALERT_MIN", "CAPACITY_ALERT_MAX",
    "CAPACITY_ERROR_MARGIN", "CAPACITY_LEVEL", "TEMP", "TEMP_MAX", "TEMP_MIN", "TEMP_ALERT_MIN", "TEMP_ALERT_MAX",
    "TEMP_AMBIENT", "TEMP_AMBIENT_ALERT_MIN", "TEMP_AMBIENT_ALERT_MAX", "TIME_TO_EMPTY_NOW", "TIME_TO_EMPTY_AVG",
    "TIME_TO_FULL_NOW", "TIME_TO_FULL_AVG", "TYPE", "USB_TYPE", "SCOPE", "PRECHARGE_CURRENT", "CHARGE_TERM_CURRENT",
    "CALIBRATE", "MANUFACTURE_YEAR", "MANUFACTURE_MONTH", "MANUFACTURE_DAY", "INTERNAL_RESISTANCE",
    "STATE_OF_HEALTH", "MODEL_NAME", "MANUFACTURER", "SERIAL_NUMBER",
};

struct psy_property_entry {
    const char* prop_name;
    // The longest name, CHARGE_CONTROL_START_THRESHOLD, has 30 characters and fills this exactly
    // with its terminator. Anything longer would be cut off.
    char attr_name[31];
    // Embedded by value, not by pointer: to_property computes the entry's address from it.
    device_attribute dev_attr;
    const char* const* text_values;
};

psy_property_entry psy_property_table[POWER_SUPPLY_PROP_COUNT];
// The extra element stays null and ends the list for sysfs.
sysfs_attribute* psy_attrs[POWER_SUPPLY_PROP_COUNT + 1];

// A null result marks a property without text values, which is shown and parsed as a plain number.
const char* const* texts_of(int p) {
    switch (p) {
    case POWER_SUPPLY_PROP_STATUS: return status_text;
    case POWER_SUPPLY_PROP_CHARGE_TYPE:
    case POWER_SUPPLY_PROP_CHARGE_TYPES: return charge_type_text;
    case POWER_SUPPLY_PROP_HEALTH: return health_text;
    case POWER_SUPPLY_PROP_TECHNOLOGY: return technology_text;
    case POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR: return behaviour_text;
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: return capacity_level_text;
    case POWER_SUPPLY_PROP_TYPE: return type_text;
    case POWER_SUPPLY_PROP_USB_TYPE: return usb_type_text;
    case POWER_SUPPLY_PROP_SCOPE: return scope_text;
    default: return nullptr;
    }
}

// Accepts null and returns 0 for it.
unsigned text_count(const char* const* t) {
    unsigned n = 0;
    while (t && t[n]) n++;
    return n;
}

// Steps back from the attribute to its table entry; the distance from the table's start is the
// property number. It works only for attributes that live in psy_property_table.
int to_property(const device_attribute* attr) { return (int)(container_of(const_cast<device_attribute*>(attr), psy_property_entry, dev_attr) - psy_property_table); }

// The list of supported values with the current one in brackets.
ssize_t show_enum_list(char* buf, const char* const* texts, u32 supported, int value, device* dev) {
    int len = 0;
    bool match = false;
    for (unsigned i = 0; texts[i]; i++) {
        // Bit i of supported stands for texts[i], so a list shown this way can have at most 32
        // entries. With usb_types 0x6 and value 2 the output is "SDP [DCP]".
        if (!(supported & (1u << i))) continue;
        char t[32];
        strscpy(t, texts[i], sizeof(t));
        // Entries are separated by spaces, so spaces inside one become underscores: "Long Life" is
        // listed as "Long_Life". The store function accepts that form too.
        for (char* c = t; *c; c++)
            if (*c == ' ') *c = '_';
        if ((int)i == value) {
            len += sysfs_emit_at(buf, len, "[%s] ", t);
            match = true;
        } else {
            len += sysfs_emit_at(buf, len, "%s ", t);
        }
    }
    // The current value is not among the supported ones. The caller gets an error rather than a
    // list without a selection.
    if (!match) {
        dev_warn(dev, "driver reporting unavailable enum value %d\n", value);
        return -EINVAL;
    }
    // Replaces the space after the last entry with the newline.
    if (len) buf[len - 1] = '\n';
    return len;
}

// The value's text, as sysfs shows it (list forms only when `sysfs`).
ssize_t format_property(device* dev, int p, char* buf, bool sysfs) {
    power_supply* psy = (power_supply*)dev_get_drvdata(dev);
    psy_propval value;
    // The type comes from the descriptor, so it can be read even while psy_get_property refuses
    // other reads.
    if (p == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->desc->type;
    } else {
        int ret = psy_get_property(psy, (psy_property)p, &value);
        if (ret < 0) {
            // These codes are ordinary answers, such as no data or a supply not ready yet, and are
            // returned without a log message.
            if (ret == -ENODATA || ret == -EINVAL || ret == -ENODEV || ret == -EAGAIN) return ret;
            // Being static, the limit is shared by all supplies and properties.
            static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
            if (__ratelimit(&rs))
                dev_err(dev, "driver failed to report `%s' property: %d\n", psy_property_table[p].attr_name, ret);
            return ret;
        }
    }
    // Unlike the two cases below, the USB type takes the list form in uevents as well.
    if (p == POWER_SUPPLY_PROP_USB_TYPE) return show_enum_list(buf, usb_type_text, psy->desc->usb_types, value.intval, dev);
    if (sysfs && p == POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR)
        return show_enum_list(buf, behaviour_text, psy->desc->charge_behaviours, value.intval, dev);
    if (sysfs && p == POWER_SUPPLY_PROP_CHARGE_TYPES)
        return show_enum_list(buf, charge_type_text, psy->desc->charge_types, value.intval, dev);
    if (p == POWER_SUPPLY_PROP_MODEL_NAME || p == POWER_SUPPLY_PROP_MANUFACTURER ||
        p == POWER_SUPPLY_PROP_SERIAL_NUMBER)
        return sysfs_emit(buf, "%s\n", value.strval);
    const char* const* texts = psy_property_table[p].text_values;
    // A value without a text is printed as a number. The sign is tested first because a negative
    // value would become huge in the unsigned comparison.
    if (texts && value.intval >= 0 && (unsigned)value.intval < text_count(texts))
        return sysfs_emit(buf, "%s\n", texts[value.intval]);
    return sysfs_emit(buf, "%d\n", value.intval);
}

ssize_t power_supply_show_property(device* dev, device_attribute* attr, char* buf) {
    return format_property(dev, to_property(attr), buf, true);
}

// Accepts a text value as spelled in the table, its underscored form, or a decimal number.
// "Long_Life\n" fails the exact pass, matches in the second with n = 9, and is stored as 7.
ssize_t power_supply_store_property(device* dev, device_attribute* attr, const char* buf, size_t count) {
    power_supply* psy = (power_supply*)dev_get_drvdata(dev);
    int p = to_property(attr);
    const char* const* texts = psy_property_table[p].text_values;
    long value = -1;
    bool found = false;
    size_t n = count;
    // Shell writes usually end in a newline, which must not count in the length comparison.
    if (n && buf[n - 1] == '\n') n--;
    // Lengths must agree, so "Not" doesn't select "Not charging".
    for (unsigned i = 0; texts && texts[i] && !found; i++)
        if (strlen(texts[i]) == n && !strncmp(texts[i], buf, n)) {
            value = (long)i;
            found = true;
        }
    for (unsigned i = 0; texts && texts[i] && !found; i++) {
        char t[32];
        strscpy(t, texts[i], sizeof(t));
        for (char* c = t; *c; c++)
            if (*c == ' ') *c = '_';
        if (strlen(t) == n && !strncmp(t, buf, n)) {
            value = (long)i;
            found = true;
        }
    }
    if (!found) {
        // The number isn't checked against the text list, so a driver's set_property can receive
        // values that have no text.
        int ret = _kstrtol(buf, 10, &value);
        if (ret < 0) return ret;
    }
    psy_propval v;
    v.intval = (int)value;
    int ret = psy_set_property(psy, (psy_property)p, &v);
    // Returning count tells sysfs that the whole input was consumed.
    return ret < 0 ? ret : (ssize_t)count;
}

// Decides for each supply which files exist: 0 hides one, otherwise the result is its mode.
// psy_attrs is filled in property order, so attrno is the property number.
u16 power_supply_attr_is_visible(kobject* kobj, sysfs_attribute* attr, int attrno) {
    device* dev = container_of(kobj, device, kobj);
    power_supply* psy = (power_supply*)dev_get_drvdata(dev);
    if (attrno == POWER_SUPPLY_PROP_TYPE) return 0444;
    if (!power_supply_has_property(psy, (psy_property)attrno)) return 0;
    u16 mode = 0444;
    // Write permission needs the driver's explicit consent. A missing callback, 0 or an error code
    // leaves the file read-only.
    if (psy->desc->property_is_writeable && psy->desc->property_is_writeable(psy, (psy_property)attrno) > 0)
        mode |= 0200;
    (void)attr;
    return mode;
}

const sysfs_attr_group power_supply_attr_group = {.is_visible = power_supply_attr_is_visible, .attrs = psy_attrs};
sysfs_attribute* extension_attrs[] = {nullptr};
// A group with a name becomes a subdirectory of the device.
const sysfs_attr_group power_supply_extension_group = {.name = "extensions", .attrs = extension_attrs};
const sysfs_attr_group* power_supply_attr_groups[] = {&power_supply_attr_group, &power_supply_extension_group,
                                                      nullptr};

int add_prop_uevent(device* dev, uevent_env* env, int p, char* prop_buf) {
    ssize_t ret = format_property(dev, p, prop_buf, false);
    // A property that has no value at the moment is left out and the uevent still goes ahead.
    // Other errors are passed up and stop the loop in power_supply_uevent.
    if (ret == -ENODEV || ret == -ENODATA || ret == -EINVAL) return 0;
    if (ret < 0) return (int)ret;
    char* nl = strchr(prop_buf, '\n');
    // The text was formatted for a sysfs file. Cutting the newline turns "Full\n" into
    // POWER_SUPPLY_STATUS=Full.
    if (nl) *nl = 0;
    return add_uevent_var(env, "POWER_SUPPLY_%s=%s", psy_property_table[p].prop_name, prop_buf);
}

// Adds the supply's name and properties to its uevents, including those sent by the core's change
// work. A nonzero result reports that the variables could not all be added.
int power_supply_uevent(const device* cdev, uevent_env* env) {
    device* dev = const_cast<device*>(cdev);
    power_supply* psy = (power_supply*)dev_get_drvdata(dev);
    if (!psy || !psy->desc) return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
    // During removal the name alone is sent, because the driver must no longer be asked for
    // values.
    if (ret || psy->removing) return ret;
    // sysfs_emit expects a page-sized, page-aligned buffer, which is too large for the stack.
    char* prop_buf = (char*)kmalloc(SYSFS_PAGE_SIZE, GFP_KERNEL);
    if (!prop_buf) return -ENOMEM;
    ret = add_prop_uevent(dev, env, POWER_SUPPLY_PROP_TYPE, prop_buf);
    for (int p = 0; !ret && p < POWER_SUPPLY_PROP_COUNT; p++) {
        if (p != POWER_SUPPLY_PROP_TYPE && !power_supply_has_property(psy, (psy_property)p)) continue;
        ret = add_prop_uevent(dev, env, p, prop_buf);
    }
    kfree(prop_buf);
    return ret;
}
}  // namespace

device_class power_supply_class = {
    .name = "power_supply",
    .dev_uevent = power_supply_uevent,
};

// The change work uses these groups as well, to refresh the files when a supply's set of
// properties changes.
const device_kind power_supply_dev_type = {.name = "power_supply", .groups = power_supply_attr_groups};

// Must run once before the class is registered, as it fills the table that the attribute groups
// and callbacks read.
void power_supply_init_attrs() {
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
        psy_property_entry* e = &psy_property_table[i];
        e->prop_name = prop_names[i];
        if (!e->prop_name) {
            pr_warn("%s: Property %d skipped because it is missing from power_supply_attrs\n", "power_supply_init_attrs",
                    i);
            // An entry missing from prop_names still gets a unique file name, so the
            // null-terminated attribute list has no gap that would end it early.
            snprintf(e->attr_name, sizeof(e->attr_name), "_err_%d", i);
        } else {
            unsigned k = 0;
            for (; e->prop_name[k] && k < sizeof(e->attr_name) - 1; k++) {
                char c = e->prop_name[k];
                e->attr_name[k] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
            }
            e->attr_name[k] = 0;
        }
        e->text_values = texts_of(i);
        e->dev_attr.attr.name = e->attr_name;
        // Only a starting value: power_supply_attr_is_visible sets the mode for each supply.
        e->dev_attr.attr.mode = 0644;
        e->dev_attr.show = power_supply_show_property;
        e->dev_attr.store = power_supply_store_property;
        psy_attrs[i] = &e->dev_attr.attr;
    }
}
