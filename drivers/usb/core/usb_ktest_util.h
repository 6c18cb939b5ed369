// Helpers of the USB ktests: finding devices on the bus and waiting for
// them, synchronous URBs with flags, and buffers in MEM1 and MEM2.
#pragma once

#include <orvex/usb_hcd.h>

// The USB device of that name ("1-1", "usb1") with a reference, or null.
usb_device* ktest_usb_find(const char* name);
// Waits up to `ms` of time for the device to appear (or, with gone, to
// disappear); the device with a reference, or null.
usb_device* ktest_usb_wait(const char* name, unsigned ms);
bool ktest_usb_wait_gone(const char* name, unsigned ms);
// The model's loopback test device: its queue emptied (vendor request 1).
void ktest_usb_loopback_flush(usb_device* d);
// ktest_usb_wait, then the loopback's queue emptied.
usb_device* ktest_usb_loopback(const char* name, unsigned ms);
// One URB on a bulk pipe with the given transfer flags: its status; the
// actual length through `actual`.
int ktest_usb_bulk(usb_device* dev, unsigned pipe, void* buf, unsigned len, unsigned flags, unsigned* actual,
                   unsigned timeout_ms = 5000);
// A page block whose physical address is in MEM2 (or MEM1), order 4.
void* ktest_usb_pages(bool mem2);
void ktest_usb_pages_free(void* p);
// Counts of live USB records (devices, interfaces, URBs).
extern atomic_t usb_live_devices, usb_live_interfaces, usb_live_urbs;
