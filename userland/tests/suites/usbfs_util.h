// The usbfs records and requests of the user-mode USB programs
// (/dev/bus/usb/BBB/DDD), and the model's loopback test device: bulk OUT
// 0x02 loops back to bulk IN 0x81; vendor request 0x40/0x01 empties it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "utest.h"

namespace {

// Field order and widths are the kernel's layout: with 4-byte pointers this takes 16 bytes, the
// 0x10 in the size bits of kControl.
struct ctrl_rec {
    unsigned char type, request;
    unsigned short value, index, length;
    unsigned timeout;
    void* data;
};
struct bulk_rec {
    unsigned ep, len, timeout;
    void* data;
};
struct urb_rec {
    unsigned char type, endpoint, pad[2];
    int status;
    unsigned flags;
    void* buffer;
    int buffer_length, actual_length, start_frame, number_of_packets, error_count;
    unsigned signr;
    void* usercontext;
};
// Holds only where pointers take 4 bytes; 44 is 0x2c, the size encoded in kSubmit, so a changed
// field would no longer match the request.
static_assert(sizeof(urb_rec) == 44);

constexpr unsigned long kControl = 0xc0105500, kBulk = 0xc0105502, kResetEp = 0x40045503, kSetIntf = 0x40085504,
                        kSetConfig = 0x40045505, kGetDriver = 0x81045508, kSubmit = 0x402c550a,
                        kDiscard = 0x2000550b, kReap = 0x8004550c, kReapNoDelay = 0x8004550d,
                        kDiscSignal = 0x4008550e, kClaim = 0x4004550f, kRelease = 0x40045510,
                        kConnectInfo = 0x80085511, kIoctl = 0xc00c5512, kReset = 0x20005514,
                        kClearHalt = 0x40045515, kCaps = 0x4004551a, kDropPrivs = 0x8004551e,
                        kSpeed = 0x2000551f, kConnInfoEx24 = 0x40185520, kConnInfoEx2 = 0x40025520;
constexpr int kTypeIso = 0, kTypeControl = 2, kTypeBulk = 3;

// The usbfs file of the USB device of that sysfs name ("1-1").
bool device_path(const char* name, char* out) {
    // On a failed read out is left unwritten; otherwise it needs room for 32 bytes. Bus 1 and
    // device 2 give /dev/bus/usb/001/002.
    char path[64], num[16];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/busnum", name);
    if (utest_read_file(path, num, sizeof num) <= 0) return false;
    // Parsed before num is reused for devnum.
    int bus = atoi(num);
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/devnum", name);
    if (utest_read_file(path, num, sizeof num) <= 0) return false;
    snprintf(out, 32, "/dev/bus/usb/%03d/%03d", bus, atoi(num));
    // The sysfs entry alone is not enough: the usbfs node must exist too, and out is already
    // filled when this returns false.
    return access(out, F_OK) == 0;
}

// Returns the ioctl result: the bytes moved, or -1 with errno set. Bit 0x80 of ep makes it an IN
// transfer that fills data.
int bulk(int fd, unsigned ep, void* data, unsigned len, unsigned timeout = 1000) {
    bulk_rec b = {ep, len, timeout, data};
    return ioctl(fd, kBulk, &b);
}

int control(int fd, unsigned char type, unsigned char req, unsigned short value, unsigned short index, void* data,
            unsigned short len) {
    // The 1000 is a fixed timeout in milliseconds.
    ctrl_rec c = {type, req, value, index, len, 1000, data};
    return ioctl(fd, kControl, &c);
}

// Empties the loopback queue (what an earlier case left behind).
void drain(int fd) { control(fd, 0x40, 0x01, 0, 0, nullptr, 0); }

void fill_urb(urb_rec* u, int type, unsigned ep, void* buf, int len, unsigned flags = 0) {
    // Clears number_of_packets and usercontext too, so a caller needing either sets it after this
    // call.
    memset(u, 0, sizeof *u);
    u->type = (unsigned char)type;
    u->endpoint = (unsigned char)ep;
    u->buffer = buf;
    u->buffer_length = len;
    u->flags = flags;
}

// Blocks until a submitted URB completes, then returns the urb_rec pointer given at submission, so
// that record and its buffer must live until then. Null means the ioctl failed.
urb_rec* reap(int fd) {
    urb_rec* got = nullptr;
    return ioctl(fd, kReap, &got) == 0 ? got : nullptr;
}

}  // namespace
