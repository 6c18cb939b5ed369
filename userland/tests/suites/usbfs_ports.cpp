// The root hub's port devices seen from user mode: their attributes,
// switching a port's power off and on through "disable", and port claims.
// Runs in the usbfs boot after usbfs_devices: the model's loopback test
// device is on EHCI port 1, its isochronous device on port 3, nothing on
// port 4.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include "utest.h"

namespace {

const char* const kHub = "/sys/bus/usb/devices/usb1/1-0:1.0";

bool attr_is(const char* port, const char* name, const char* want) {
    char path[128], got[64];
    snprintf(path, sizeof path, "%s/%s/%s", kHub, port, name);
    if (utest_read_file(path, got, sizeof got) < 0) return false;
    if (strcmp(got, want) == 0) return true;
    printf("# %s: \"%s\", wanted \"%s\"\n", path, got, want);
    return false;
}

long write_attr(const char* port, const char* name, const char* text) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s/%s", kHub, port, name);
    return utest_write_once(path, text);
}

bool present(const char* path) { return access(path, F_OK) == 0; }

bool wait_for(const char* path, bool want, int ms) {
    for (int t = 0; t < ms; t += 20) {
        if (present(path) == want) return true;
        usleep(20000);
    }
    return present(path) == want;
}

}  // namespace

UTEST(usbfs_ports, attributes_of_root_ports) {
    const char* ports[] = {"usb1-port1", "usb1-port2", "usb1-port3", "usb1-port4"};
    for (const char* p : ports) {
        CHECK(attr_is(p, "connect_type", "unknown\n"));
        CHECK(attr_is(p, "location", "0x00000000\n"));
        CHECK(attr_is(p, "quirks", "00000000\n"));
        CHECK(attr_is(p, "over_current_count", "0\n"));
        CHECK(attr_is(p, "early_stop", "no\n"));
        CHECK(attr_is(p, "disable", "0\n"));
        // Only SuperSpeed ports have link-power permissions; no peer on a
        // controller without a partner, no connector bound.
        char path[128];
        snprintf(path, sizeof path, "%s/%s/usb3_lpm_permit", kHub, p);
        CHECK(!present(path));
        snprintf(path, sizeof path, "%s/%s/peer", kHub, p);
        CHECK(!present(path));
        snprintf(path, sizeof path, "%s/%s/connector", kHub, p);
        CHECK(!present(path));
    }
    CHECK(attr_is("usb1-port1", "state", "configured\n"));
    CHECK(attr_is("usb1-port4", "state", "not attached\n"));
}

UTEST(usbfs_ports, quirks_and_early_stop_stores) {
    struct {
        const char* attr;
        const char* text;
        long result;
        const char* shown;
    } cases[] = {
        {"quirks", "1", 1, "00000001\n"},
        {"quirks", "deadbeef", 8, "deadbeef\n"},
        {"quirks", "0x10", 4, "00000010\n"},
        {"quirks", "123456789", -EINVAL, "00000010\n"},
        {"quirks", "zz", -EINVAL, "00000010\n"},
        {"quirks", "0", 1, "00000000\n"},
        {"early_stop", "yes", 3, "yes\n"},
        {"early_stop", "maybe", -EINVAL, "yes\n"},
        {"early_stop", "0", 1, "no\n"},
        {"disable", "perhaps", -EINVAL, "0\n"},
    };
    for (auto& c : cases) {
        long r = write_attr("usb1-port4", c.attr, c.text);
        if (r != c.result) printf("# %s <- %s: %ld, wanted %ld\n", c.attr, c.text, r, c.result);
        CHECK(r == c.result);
        CHECK(attr_is("usb1-port4", c.attr, c.shown));
    }
}

UTEST(usbfs_ports, disable_disconnects_and_enable_brings_the_device_back) {
    REQUIRE(wait_for("/sys/bus/usb/devices/1-1", true, 3000));
    // Switching the power off disconnects the device first.
    CHECK(write_attr("usb1-port1", "disable", "1") == 1);
    CHECK(!present("/sys/bus/usb/devices/1-1"));
    CHECK(!present("/sys/bus/usb/devices/usb1/1-0:1.0/usb1-port1/device"));
    CHECK(attr_is("usb1-port1", "disable", "1\n"));
    CHECK(attr_is("usb1-port1", "state", "not attached\n"));
    // It stays off: no connection is seen while the port has no power.
    usleep(500000);
    CHECK(!present("/sys/bus/usb/devices/1-1"));
    // Power on: the hub sees the connection and enumerates the device anew.
    CHECK(write_attr("usb1-port1", "disable", "n") == 1);
    CHECK(attr_is("usb1-port1", "disable", "0\n"));
    CHECK(wait_for("/sys/bus/usb/devices/1-1/idProduct", true, 5000));
    char got[16];
    CHECK(utest_read_file("/sys/bus/usb/devices/1-1/idProduct", got, sizeof got) > 0 &&
          strcmp(got, "4f56\n") == 0);
    CHECK(present("/sys/bus/usb/devices/usb1/1-0:1.0/usb1-port1/device"));
    // The other ports kept their devices.
    CHECK(present("/sys/bus/usb/devices/1-3"));
}

// A port claimed through the root hub's usbfs file belongs to that file
// alone, and a device that connects on it is left unconfigured; closing
// the file gives the claim up.
UTEST(usbfs_ports, claimed_port_keeps_its_device_unconfigured) {
    const unsigned long kClaimPort = 0x40045518, kReleasePort = 0x40045519;
    int a = open("/dev/bus/usb/001/001", O_RDWR), b = open("/dev/bus/usb/001/001", O_RDWR);
    REQUIRE(a >= 0 && b >= 0);
    unsigned port = 3, beyond = 5;
    CHECK(ioctl(a, kClaimPort, &port) == 0);
    CHECK_ERR(ioctl(b, kClaimPort, &port), EBUSY);
    CHECK_ERR(ioctl(b, kReleasePort, &port), ENOENT);
    CHECK_ERR(ioctl(a, kClaimPort, &beyond), EINVAL);
    // The device on port 3 comes back after a power cycle, without a
    // configuration and so without interfaces.
    REQUIRE(wait_for("/sys/bus/usb/devices/1-3", true, 3000));
    CHECK(write_attr("usb1-port3", "disable", "1") == 1);
    CHECK(write_attr("usb1-port3", "disable", "0") == 1);
    CHECK(wait_for("/sys/bus/usb/devices/1-3/idProduct", true, 5000));
    usleep(300000);
    char got[16] = "?";
    CHECK(utest_read_file("/sys/bus/usb/devices/1-3/bConfigurationValue", got, sizeof got) == 0);
    CHECK(!present("/sys/bus/usb/devices/1-3:1.0"));
    close(a);
    CHECK(ioctl(b, kClaimPort, &port) == 0);
    CHECK(ioctl(b, kReleasePort, &port) == 0);
    close(b);
}
