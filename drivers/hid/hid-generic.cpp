// "hid-generic": the HID driver of every device that no other HID driver
// claims.
#include <orvex/hid.h>
#include <orvex/init.h>
#include <orvex/string.h>

namespace {

int other_driver_matches(dev_driver* ddrv, void* data) {
    auto* d = (hid_dev*)data;
    hid_drv* drv = container_of(ddrv, hid_drv, driver);
    if (strcmp(drv->name, "hid-generic") == 0) return 0;
    return hid_find_id(d, drv) ? 1 : 0;
}

bool hid_generic_match(hid_dev* d, bool ignore_special) {
    if (ignore_special || (d->quirks & HID_QUIRK_IGNORE_SPECIAL_DRIVER)) return true;
    if (d->quirks & HID_QUIRK_HAVE_SPECIAL_DRIVER) return false;
    return bus_walk_drivers(&hid_bus_type, nullptr, d, other_driver_matches) == 0;
}

int hid_generic_probe(hid_dev* d, const hid_id_entry*) {
    d->quirks |= HID_QUIRK_INPUT_PER_APP;
    int ret = hid_open_report(d);
    if (ret) return ret;
    return hid_hw_start(d, HID_CONNECT_DEFAULT);
}

int hid_generic_resume_after_reset(hid_dev* d) {
    if (d->listeners & HID_CLAIMED_INPUT) hidinput_resume_multipliers(d);
    return 0;
}

const hid_id_entry hid_generic_ids[] = {
    {HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0},
    {},
};

hid_drv hid_generic = {
    .name = "hid-generic",
    .ids = hid_generic_ids,
    .match = hid_generic_match,
    .probe = hid_generic_probe,
    .resume_after_reset = hid_generic_resume_after_reset,
};

int hid_generic_init() { return __hid_register_driver(&hid_generic, nullptr, "hid_generic"); }

}  // namespace

device_initcall(hid_generic_init);
