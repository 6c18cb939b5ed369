// The I2C core on the console's bit-banged bus: the audio/video encoder's
// client "0-0070" answers register reads, the core's refusals, and (in a
// suite booted with the model's fault windows) a refused address and a
// clock held low.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "i2c-core.h"

namespace {
int match_name(device* dev, const void* name) { return !strcmp(dev_name(dev), (const char*)name); }

i2c_client_dev* encoder() {
    device* dev = bus_find_device(&i2c_bus_type, nullptr, "0-0070", match_name);
    return dev ? i2c_verify_client(dev) : nullptr;
}

int read_reg(i2c_client_dev* c, u8 reg, u8* val) {
    i2c_message msgs[2] = {{c->addr, 0, 1, &reg}, {c->addr, I2C_M_RD, 1, val}};
    return i2c_transfer(c->adapter, msgs, 2);
}

KTEST(i2c_ave, the_encoder_answers) {
    i2c_client_dev* c = encoder();
    KT_ASSERT(c);
    KT_CHECK_STREQ(dev_name(&c->adapter->dev), "i2c-0");
    KT_CHECK_EQ(c->addr, 0x70);
    u8 v = 0xff;
    KT_CHECK_EQ(read_reg(c, 0x01, &v), 2);
    KT_CHECK_EQ(v, 0);  // NTSC, the model's default
    KT_CHECK_EQ(i2c_smbus_read_byte_data(c, 0x01), 0);
    // A register written and read back, as one two-byte word.
    KT_CHECK_EQ(i2c_smbus_write_byte_data(c, 0x20, 0x5a), 0);
    KT_CHECK_EQ(i2c_smbus_write_byte_data(c, 0x21, 0x12), 0);
    KT_CHECK_EQ(i2c_smbus_read_word_data(c, 0x20), 0x125a);
    put_device(&c->dev);
}

KTEST(i2c_ave, core_refusals) {
    i2c_client_dev* c = encoder();
    KT_ASSERT(c);
    i2c_bus_adapter* adap = c->adapter;
    KT_CHECK_EQ(i2c_transfer(adap, nullptr, 0), -EINVAL);
    i2c_board_record info = {};
    strscpy(info.type, "kt", sizeof(info.type));
    info.addr = 0x80;
    KT_CHECK(i2c_new_client(adap, &info) == ERR_PTR(-EINVAL));
    info.addr = 0x70;
    KT_CHECK(i2c_new_client(adap, &info) == ERR_PTR(-EBUSY));
    // Nothing answers at 0x50.
    u8 b = 0;
    i2c_message m = {0x50, 0, 1, &b};
    KT_CHECK_EQ(i2c_transfer(adap, &m, 1), -ENXIO);
    // An SMBus block write of length 0 never reaches the bus.
    smbus_data data = {};
    KT_CHECK_EQ(i2c_smbus_xfer(adap, 0x70, 0, I2C_SMBUS_WRITE, 0x10, I2C_SMBUS_BLOCK_DATA, &data), -EINVAL);
    KT_CHECK_EQ(i2c_smbus_pec(0, (const u8*)"\xe0\x10\x5a", 3), i2c_smbus_pec(i2c_smbus_pec(0, (const u8*)"\xe0", 1),
                                                                              (const u8*)"\x10\x5a", 2));
    put_device(&c->dev);
}

void wait_until_ms(long long ms) {
    while (ktime_get() < ms * 1000000ll) msleep(10);
}
}  // namespace

// Booted with --ave-refuse 500ms/1s --ave-hold-scl 2s/1s: the encoder does
// not acknowledge from 0.5 s, and holds SCL low from 2 s (virtual time; the
// kernel's clock starts a little later).
KTEST(manual_i2c_faults, refused_then_held) {
    i2c_client_dev* c = encoder();
    KT_ASSERT(c);
    // Transfers from a thread with interrupts on: the clock-stretching
    // limit counts jiffies.
    local_irq_enable();
    wait_until_ms(800);
    u8 b[2] = {0x10, 0x00};
    i2c_message m = {c->addr, 0, 2, b};
    int refused = i2c_transfer(c->adapter, &m, 1);
    wait_until_ms(2300);
    int held = i2c_transfer(c->adapter, &m, 1);
    local_irq_disable();
    printk("i2c faults: refused %d, held %d\n", refused, held);
    put_device(&c->dev);
}

// Booted with tests/ktest/i2c_tree.dts: the clients come from the "i2c-bus"
// child; the one without "compatible" is refused, the disabled one left
// out; "host-notify" and "wakeup-source" set their flags.
KTEST(manual_i2c_tree, clients_of_the_i2c_bus_child) {
    i2c_client_dev* c = encoder();
    KT_ASSERT(c);
    KT_CHECK_STREQ(c->dev.of_node->name, "audio-video-encoder");
    put_device(&c->dev);
    KT_CHECK(!bus_find_device(&i2c_bus_type, nullptr, "0-0050", match_name));
    KT_CHECK(!bus_find_device(&i2c_bus_type, nullptr, "0-0051", match_name));
    device* dev = bus_find_device(&i2c_bus_type, nullptr, "0-0052", match_name);
    KT_ASSERT(dev);
    i2c_client_dev* notify = i2c_verify_client(dev);
    KT_CHECK_STREQ(notify->name, "test-i2c");
    KT_CHECK_EQ(notify->flags & (I2C_CLIENT_HOST_NOTIFY | I2C_CLIENT_WAKE), I2C_CLIENT_HOST_NOTIFY);
    put_device(dev);
    dev = bus_find_device(&i2c_bus_type, nullptr, "0-0053", match_name);
    KT_ASSERT(dev);
    KT_CHECK_EQ(i2c_verify_client(dev)->flags & (I2C_CLIENT_HOST_NOTIFY | I2C_CLIENT_WAKE), I2C_CLIENT_WAKE);
    put_device(dev);
}
