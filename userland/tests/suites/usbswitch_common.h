// The USB disk playing a device whose driver sets it up first (wiisim
// --usb-as): waits, the interface's driver, rebinding.
#pragma once
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

constexpr const char* kSwitchIntf = "1-2:1.0";

inline bool switch_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

inline bool switch_wait_for(const char* path, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
        if (switch_exists(path)) return true;
        usleep(50000);
    }
    return false;
}

// The probe has run (the log says so) and had its chance to scan.
inline void switch_wait_probed() {
    for (int i = 0; i < 60 && !utest_log_contains("USB Mass Storage device detected"); ++i) usleep(50000);
    usleep(1500000);
}

inline bool switch_bound() { return switch_exists("/sys/bus/usb/devices/1-2:1.0/driver"); }

inline int switch_bind() { return utest_write_file("/sys/bus/usb/drivers/usb-storage/bind", kSwitchIntf); }
inline int switch_unbind() { return utest_write_file("/sys/bus/usb/drivers/usb-storage/unbind", kSwitchIntf); }
