// Guest-instruction figures of the small devices, from the time base (the
// console model runs 12 instructions per tick): one RTC time read over the
// EXI bus, and one byte on the bit-banged I2C bus (a register read of the
// audio/video encoder moves four bytes: two addresses, the index and the
// value).
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_devices
#include <asm/time.h>
#include <orvex/device.h>
#include <orvex/i2c.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/rtc.h>
#include <orvex/string.h>

namespace {
template <typename F>
unsigned long instructions_per_call(unsigned n, F fn) {
    unsigned long start = get_tbl();
    for (unsigned k = 0; k < n; k++) fn();
    return (get_tbl() - start) * 12 / n;
}

int match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }
}  // namespace

KTEST(manual_bench_devices, rtc_read_and_i2c_byte) {
    rtc_dev* rtc = rtc_open_by_name("rtc0");
    KT_ASSERT(rtc);
    unsigned long rtc_cost = instructions_per_call(200, [rtc] {
        rtc_time tm;
        (void)rtc_time_get(rtc, &tm);
    });
    rtc_close(rtc);
    device* dev = bus_find_device(&i2c_bus_type, nullptr, "0-0070", match_name);
    KT_ASSERT(dev);
    i2c_client_dev* c = i2c_verify_client(dev);
    unsigned long read_cost = instructions_per_call(20, [c] {
        u8 reg = 0x01, val;
        i2c_message msgs[2] = {{c->addr, 0, 1, &reg}, {c->addr, I2C_M_RD, 1, &val}};
        (void)i2c_transfer(c->adapter, msgs, 2);
    });
    put_device(dev);
    printk("bench devices: rtc read %lu, i2c register read %lu (%lu a byte) instructions\n", rtc_cost, read_cost,
           read_cost / 4);
    KT_CHECK(rtc_cost > 0 && read_cost > 0);
}
