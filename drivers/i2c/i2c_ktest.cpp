// The I2C core on the console's bit-banged bus: the audio/video encoder's
// client "0-0070" answers register reads, the core's refusals, and (in a
// suite booted with the model's fault windows) a refused address and a
// clock held low.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "../../tests/ktest/log_watch.h"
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

namespace {
const i2c_device_id test_ids[] = {{"test-i2c", 0}, {}};
int test_probe(i2c_client_dev*) { return 0; }
i2c_client_driver test_driver = {
    .probe = test_probe,
    .driver = {.name = "test-i2c"},
    .id_table = test_ids,
};

int test_xfer(i2c_bus_adapter*, i2c_message*, int num) { return num; }
u32 test_notify_func(i2c_bus_adapter*) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_HOST_NOTIFY; }
u32 test_plain_func(i2c_bus_adapter*) { return I2C_FUNC_I2C; }
const i2c_algorithm_ops notify_algo = {.xfer = test_xfer, .functionality = test_notify_func};
const i2c_algorithm_ops plain_algo = {.xfer = test_xfer, .functionality = test_plain_func};

void init_test_adapter(i2c_bus_adapter* adap, const char* name, const i2c_algorithm_ops* algo, int nr) {
    memset(adap, 0, sizeof(*adap));
    strscpy(adap->name, name, sizeof(adap->name));
    adap->algo = algo;
    adap->nr = nr;
}

device* find_client(const char* name) { return bus_find_device(&i2c_bus_type, nullptr, name, match_name); }

i2c_client_dev* new_client(i2c_bus_adapter* adap, unsigned short addr, unsigned short flags,
                           const software_node_desc* swnode = nullptr) {
    i2c_board_record info = {};
    strscpy(info.type, "test-i2c", sizeof(info.type));
    info.addr = addr;
    info.flags = flags;
    info.swnode = swnode;
    return i2c_new_client(adap, &info);
}
}  // namespace

// The tree's wake-up source at 0x53 has a "wakeup" interrupt on the
// Hollywood controller; the one at 0x54 names a controller without a
// driver, so its probe waits for it.
KTEST(manual_i2c_tree, wake_up_interrupt_at_probe) {
    KT_ASSERT(i2c_register_client_driver(nullptr, &test_driver) == 0);
    device* dev = find_client("0-0053");
    KT_ASSERT(dev);
    i2c_client_dev* wake = i2c_verify_client(dev);
    int want = fwnode_irq_by_name(dev->fwnode, "wakeup");
    KT_CHECK(want > 0);
    KT_CHECK(dev->driver == &test_driver.driver);
    KT_CHECK_EQ(wake->wake_irq, want);
    put_device(dev);
    dev = find_client("0-0054");
    KT_ASSERT(dev);
    KT_CHECK(!dev->driver);
    KT_CHECK_EQ(i2c_verify_client(dev)->wake_irq, 0);
    put_device(dev);
    // The host-notify client on a bus without host notify binds without
    // an interrupt.
    dev = find_client("0-0052");
    KT_ASSERT(dev);
    KT_CHECK(dev->driver == &test_driver.driver);
    KT_CHECK_EQ(i2c_verify_client(dev)->irq, 0);
    put_device(dev);
    i2c_del_client_driver(&test_driver);
    dev = find_client("0-0053");
    KT_ASSERT(dev);
    KT_CHECK_EQ(i2c_verify_client(dev)->wake_irq, 0);
    put_device(dev);
}

// An adapter with host notify gets one interrupt per 7-bit address; a
// host-notify client takes its address's at probe, a ten-bit one none.
KTEST(manual_i2c_tree, host_notify_interrupts) {
    static i2c_bus_adapter adap;
    init_test_adapter(&adap, "kt-notify", &notify_algo, -1);
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    KT_ASSERT(adap.host_notify_domain);
    KT_ASSERT(i2c_register_client_driver(nullptr, &test_driver) == 0);
    i2c_client_dev* c = new_client(&adap, 0x2a, I2C_CLIENT_HOST_NOTIFY);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK(c->dev.driver == &test_driver.driver);
    KT_CHECK(c->irq > 0);
    KT_CHECK_EQ((unsigned)c->irq, irq_find_mapping(adap.host_notify_domain, 0x2a));
    KT_CHECK_EQ(i2c_smbus_host_notify_to_irq(c), c->irq);
    i2c_client_dev* ten = new_client(&adap, 0x2a, I2C_CLIENT_HOST_NOTIFY | I2C_CLIENT_TEN);
    KT_ASSERT(!IS_ERR(ten));
    KT_CHECK(ten->dev.driver == &test_driver.driver);
    KT_CHECK_EQ(ten->irq, 0);
    KT_CHECK_EQ(i2c_smbus_host_notify_to_irq(ten), -EINVAL);
    i2c_del_client_driver(&test_driver);
    i2c_unregister_client(ten);
    i2c_unregister_client(c);
    i2c_del_adapter(&adap);
    KT_CHECK(!adap.host_notify_domain);
    // Without host notify there is no domain.
    init_test_adapter(&adap, "kt-plain", &plain_algo, -1);
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    KT_CHECK(!adap.host_notify_domain);
    c = new_client(&adap, 0x2a, I2C_CLIENT_HOST_NOTIFY);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK_EQ(i2c_smbus_host_notify_to_irq(c), -ENXIO);
    i2c_unregister_client(c);
    i2c_del_adapter(&adap);
}

// Static board records of bus 3 become clients when bus 3 registers; one
// with an invalid address is reported and left out.
KTEST(manual_i2c_tree, static_board_records) {
    i2c_board_record recs[2] = {};
    strscpy(recs[0].type, "test-i2c", sizeof(recs[0].type));
    recs[0].addr = 0x21;
    strscpy(recs[1].type, "test-i2c", sizeof(recs[1].type));
    recs[1].addr = 0x80;
    KT_ASSERT(i2c_register_board_records(3, recs, 2) == 0);
    static i2c_bus_adapter adap;
    init_test_adapter(&adap, "kt-board", &plain_algo, 3);
    KT_ASSERT(i2c_add_numbered_adapter(&adap) == 0);
    KT_CHECK_STREQ(dev_name(&adap.dev), "i2c-3");
    device* dev = find_client("3-0021");
    KT_CHECK(dev);
    if (dev) put_device(dev);
    i2c_del_adapter(&adap);
    KT_CHECK(!find_client("3-0021"));
    // Dynamic numbers now start above the records' bus.
    init_test_adapter(&adap, "kt-dynamic", &plain_algo, -1);
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    KT_CHECK_EQ(adap.nr, 4);
    i2c_del_adapter(&adap);
}

// A client's software node is attached while it exists and removed with
// it; one that cannot be added refuses the client.
KTEST(manual_i2c_tree, client_software_nodes) {
    static const software_node_desc node = {"kt-i2c-node", nullptr, nullptr};
    static const software_node_desc unregistered_parent = {"kt-i2c-parent", nullptr, nullptr};
    static const software_node_desc orphan = {"kt-i2c-orphan", &unregistered_parent, nullptr};
    i2c_client_dev* enc = encoder();
    KT_ASSERT(enc);
    i2c_bus_adapter* adap = enc->adapter;
    put_device(&enc->dev);
    i2c_client_dev* c = new_client(adap, 0x31, 0, &node);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK(swnode_of_device(&c->dev) == &node);
    KT_CHECK(swnode_find(&node));
    i2c_unregister_client(c);
    KT_CHECK(!swnode_find(&node));
    KT_CHECK(new_client(adap, 0x32, 0, &orphan) == ERR_PTR(-EINVAL));
    // The address is free again.
    c = new_client(adap, 0x32, 0);
    KT_CHECK(!IS_ERR(c));
    i2c_unregister_client(c);
}

// Nine adapters, each below the one before: the ninth sits at depth 8,
// which its first bus lock reports once.
KTEST(manual_i2c_tree, adapter_depth_limit) {
    static i2c_bus_adapter chain[9];
    int added = 0;
    for (int i = 0; i < 9; i++) {
        init_test_adapter(&chain[i], "kt-depth", &plain_algo, -1);
        if (i) chain[i].dev.parent = &chain[i - 1].dev;
        if (i2c_add_adapter(&chain[i])) break;
        added++;
    }
    KT_ASSERT(added == 9);
    u8 b = 0;
    i2c_message m = {0x10, 0, 1, &b};
    // Sleeping transfers, which take the bus lock by its depth.
    local_irq_enable();
    int at7 = i2c_transfer(&chain[7], &m, 1);
    printk("i2c depth: 7 locked\n");
    int at8 = i2c_transfer(&chain[8], &m, 1);
    int again = i2c_transfer(&chain[8], &m, 1);
    printk("i2c depth: 8 locked twice\n");
    local_irq_disable();
    KT_CHECK_EQ(at7, 1);
    KT_CHECK_EQ(at8, 1);
    KT_CHECK_EQ(again, 1);
    for (int i = 8; i >= 0; i--) i2c_del_adapter(&chain[i]);
}

namespace {
u32 test_detect_func(i2c_bus_adapter*) {
    return I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE;
}
const i2c_algorithm_ops detect_algo = {.xfer = test_xfer, .functionality = test_detect_func};

unsigned irq_trigger_of(unsigned irq) { return irq_data_of_irq(irq)->common->state & IRQ_TYPE_SENSE_MASK; }

// What the removal of an adapter looked like from a client's remove.
struct removal_view {
    int removed;
    bool adapter_gettable, dummy_there, detected_there;
} order_view;

int child_named(device* dev, void* name) {
    i2c_client_dev* c = i2c_verify_client(dev);
    return c && !strcmp(c->name, (const char*)name);
}

void order_remove(i2c_client_dev* client) {
    order_view.removed++;
    i2c_bus_adapter* got = i2c_get_adapter(client->adapter->nr);
    order_view.adapter_gettable = got != nullptr;
    i2c_put_adapter(got);
    order_view.dummy_there = device_for_each_child(&client->adapter->dev, (void*)"dummy", child_named);
    order_view.detected_there = device_for_each_child(&client->adapter->dev, (void*)"kt-detected", child_named);
}
const i2c_device_id order_ids[] = {{"kt-order", 0}, {}};
i2c_client_driver order_driver = {
    .probe = test_probe,
    .remove = order_remove,
    .driver = {.name = "kt-order"},
    .id_table = order_ids,
};

int kt_detect(i2c_client_dev*, i2c_board_record* info) {
    strscpy(info->type, "kt-detected", sizeof(info->type));
    return 0;
}
const unsigned short detect_addrs[] = {0x48, 0xfffe};
const i2c_device_id detect_ids[] = {{"kt-detected", 0}, {}};
i2c_client_driver detect_driver = {
    .class_bits = I2C_CLASS_HWMON,
    .probe = test_probe,
    .driver = {.name = "kt-detect"},
    .id_table = detect_ids,
    .detect = kt_detect,
    .address_list = detect_addrs,
};
}  // namespace

// A record without an interrupt of its own gives the client the first
// interrupt resource, whose trigger bits are recorded on that interrupt.
KTEST(i2c_core, client_interrupt_from_the_first_interrupt_resource) {
    static i2c_bus_adapter adap;
    init_test_adapter(&adap, "kt-resources", &notify_algo, -1);
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    unsigned low = irq_create_mapping(adap.host_notify_domain, 0x11);
    unsigned edge = irq_create_mapping(adap.host_notify_domain, 0x12);
    KT_ASSERT(low > 0 && edge > 0);
    unsigned edge_before = irq_trigger_of(edge);
    const resource res[3] = {
        {.start = 0x0d800000, .end = 0x0d8000ff, .flags = IORESOURCE_MEM},
        {.start = low, .end = low, .flags = IORESOURCE_IRQ | IORESOURCE_IRQ_LOWLEVEL},
        {.start = edge, .end = edge, .flags = IORESOURCE_IRQ | IORESOURCE_IRQ_HIGHEDGE},
    };
    i2c_board_record info = {};
    strscpy(info.type, "kt-res", sizeof(info.type));
    info.addr = 0x40;
    info.resources = res;
    info.num_resources = 3;
    i2c_client_dev* from_res = i2c_new_client(&adap, &info);
    KT_ASSERT(!IS_ERR(from_res));
    KT_CHECK_EQ(from_res->init_irq, (int)low);
    KT_CHECK_EQ(irq_trigger_of(low), (unsigned)IRQ_TYPE_LEVEL_LOW);
    KT_CHECK_EQ(irq_trigger_of(edge), edge_before);
    // The record's own interrupt comes first; memory alone gives none.
    info.addr = 0x41;
    info.irq = (int)edge;
    i2c_client_dev* own = i2c_new_client(&adap, &info);
    KT_ASSERT(!IS_ERR(own));
    KT_CHECK_EQ(own->init_irq, (int)edge);
    info.addr = 0x42;
    info.irq = 0;
    info.num_resources = 1;
    i2c_client_dev* none = i2c_new_client(&adap, &info);
    KT_ASSERT(!IS_ERR(none));
    KT_CHECK_EQ(none->init_irq, 0);
    i2c_del_adapter(&adap);
}

// Removing an adapter: its number names nothing from the start, the
// clients a driver detected on it go first (and leave the driver's list),
// "dummy" clients last; then the number is free again.
KTEST(i2c_core, adapter_removal_order) {
    // Detection probes the bus with sleeping transfers.
    local_irq_enable();
    KT_ASSERT(i2c_register_client_driver(nullptr, &order_driver) == 0);
    KT_ASSERT(i2c_register_client_driver(nullptr, &detect_driver) == 0);
    static i2c_bus_adapter adap;
    init_test_adapter(&adap, "kt-removal", &detect_algo, -1);
    adap.class_bits = I2C_CLASS_HWMON;
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    int nr = adap.nr;
    bool detected = !list_empty(&detect_driver.clients) &&
                    list_first_entry(&detect_driver.clients, i2c_client_dev, detected)->adapter == &adap;
    i2c_board_record info = {};
    strscpy(info.type, "dummy", sizeof(info.type));
    info.addr = 0x10;
    i2c_client_dev* dummy = i2c_new_client(&adap, &info);
    strscpy(info.type, "kt-order", sizeof(info.type));
    info.addr = 0x20;
    i2c_client_dev* ordered = i2c_new_client(&adap, &info);
    bool made = !IS_ERR(dummy) && !IS_ERR(ordered) && ordered->dev.driver == &order_driver.driver;
    // A record that is not the registered adapter of its number is left alone.
    static i2c_bus_adapter stranger;
    init_test_adapter(&stranger, "kt-stranger", &plain_algo, nr);
    i2c_del_adapter(&stranger);
    i2c_bus_adapter* still = i2c_get_adapter(nr);
    KT_CHECK(still == &adap);
    i2c_put_adapter(still);
    order_view = {};
    i2c_del_adapter(&adap);
    bool detected_left = list_empty(&detect_driver.clients);
    i2c_del_client_driver(&detect_driver);
    i2c_del_client_driver(&order_driver);
    local_irq_disable();
    KT_ASSERT(detected);
    KT_ASSERT(made);
    KT_CHECK_EQ(order_view.removed, 1);
    KT_CHECK(!order_view.adapter_gettable);
    KT_CHECK(!order_view.detected_there);
    KT_CHECK(order_view.dummy_there);
    KT_CHECK(detected_left);
    KT_CHECK(!i2c_get_adapter(nr));
    init_test_adapter(&adap, "kt-removal", &plain_algo, nr);
    KT_CHECK_EQ(i2c_add_numbered_adapter(&adap), 0);
    i2c_del_adapter(&adap);
}

// An address in use on an adapter is taken on the adapters above and below
// it too; a bus number already in use is refused with -16 and its line.
KTEST(i2c_core, addresses_are_shared_with_the_adapters_above_and_below) {
    static i2c_bus_adapter top, below, clash;
    init_test_adapter(&top, "kt-top", &plain_algo, -1);
    KT_ASSERT(i2c_add_adapter(&top) == 0);
    init_test_adapter(&below, "kt-below", &plain_algo, -1);
    below.dev.parent = &top.dev;
    KT_ASSERT(i2c_add_adapter(&below) == 0);
    i2c_client_dev* on_top = new_client(&top, 0x50, 0);
    i2c_client_dev* on_below = new_client(&below, 0x51, 0);
    KT_CHECK(!IS_ERR(on_top) && !IS_ERR(on_below));
    KT_CHECK(new_client(&below, 0x50, 0) == ERR_PTR(-EBUSY));
    KT_CHECK(new_client(&top, 0x51, 0) == ERR_PTR(-EBUSY));
    // The same address as a ten-bit one is another address.
    i2c_client_dev* ten = new_client(&below, 0x50, I2C_CLIENT_TEN);
    KT_CHECK(!IS_ERR(ten));
    init_test_adapter(&clash, "kt-clash", &plain_algo, top.nr);
    ktest_log::log_watch log;
    KT_CHECK_EQ(i2c_add_numbered_adapter(&clash), -EBUSY);
    KT_CHECK_EQ(log.count_record("i2c-core: adapter 'kt-clash': failed to allocate id: -16\n"), 1);
    i2c_del_adapter(&below);
    i2c_del_adapter(&top);
}

namespace {
int busy_calls;
int busy_sleep_ms;
int busy_xfer(i2c_bus_adapter*, i2c_message*, int) {
    busy_calls++;
    if (busy_sleep_ms) msleep(busy_sleep_ms);
    return -EAGAIN;
}
const i2c_algorithm_ops busy_algo = {.xfer = busy_xfer, .functionality = test_plain_func};

int scl_reads;
int scl_held_low(i2c_bus_adapter*) {
    scl_reads++;
    return 0;
}
void scl_set(i2c_bus_adapter*, int) {}
int sda_high(i2c_bus_adapter*) { return 1; }
}  // namespace

// Arbitration lost on every try: retries + 1 tries within the time-out,
// one when the time-out passed during the first; combined messages to two
// addresses refused by the quirks; recovery stops at an SCL held low.
KTEST(i2c_core, retries_quirks_and_a_stuck_clock) {
    local_irq_enable();
    static i2c_bus_adapter adap;
    init_test_adapter(&adap, "kt-busy", &busy_algo, -1);
    adap.retries = 3;
    static i2c_recovery_ops rec = {};
    rec.recover_bus = i2c_generic_scl_recovery;
    rec.get_scl = scl_held_low;
    rec.set_scl = scl_set;
    rec.get_sda = sda_high;
    adap.bus_recovery_info = &rec;
    static const i2c_adapter_quirk_set quirks = {.flags = I2C_AQ_COMB | I2C_AQ_COMB_SAME_ADDR};
    KT_ASSERT(i2c_add_adapter(&adap) == 0);
    u8 b[2] = {0x10, 0};
    i2c_message one = {0x10, 0, 1, b};
    busy_calls = 0;
    int within = i2c_transfer(&adap, &one, 1);
    int calls_within = busy_calls;
    adap.timeout = 2;
    busy_sleep_ms = 5;
    busy_calls = 0;
    int past = i2c_transfer(&adap, &one, 1);
    int calls_past = busy_calls;
    busy_sleep_ms = 0;
    adap.quirks = &quirks;
    i2c_message two[2] = {{0x10, 0, 1, b}, {0x11, I2C_M_RD, 1, b + 1}};
    ktest_log::log_watch log;
    busy_calls = 0;
    int comb = i2c_transfer(&adap, two, 2);
    int calls_comb = busy_calls;
    int said = log.count("i2c i2c-" );
    const char* line = log.last();
    bool worded = strstr(line, "adapter quirk: comb msg only to same addr (addr 0x0010, size 1, write)") != nullptr;
    adap.quirks = nullptr;
    scl_reads = 0;
    int stuck = i2c_recover_bus(&adap);
    int stuck_said = log.count("SCL is stuck low, exit recovery");
    local_irq_disable();
    i2c_del_adapter(&adap);
    KT_CHECK_EQ(within, -EAGAIN);
    KT_CHECK_EQ(calls_within, 4);
    KT_CHECK_EQ(past, -EAGAIN);
    KT_CHECK_EQ(calls_past, 1);
    KT_CHECK_EQ(comb, -EOPNOTSUPP);
    KT_CHECK_EQ(calls_comb, 0);
    KT_CHECK(said >= 1);
    KT_CHECK(worded);
    KT_CHECK_EQ(stuck, -EBUSY);
    KT_CHECK_EQ(scl_reads, 1);
    KT_CHECK_EQ(stuck_said, 1);
}

namespace {
int plain_calls, atomic_calls;
int count_xfer(i2c_bus_adapter*, i2c_message*, int num) {
    plain_calls++;
    return num;
}
int count_xfer_atomic(i2c_bus_adapter*, i2c_message*, int num) {
    atomic_calls++;
    return num;
}
const i2c_algorithm_ops both_algo = {.xfer = count_xfer, .xfer_atomic = count_xfer_atomic,
                                     .functionality = test_plain_func};
const i2c_algorithm_ops sleeping_algo = {.xfer = count_xfer, .functionality = test_plain_func};
}  // namespace

// Transfers go the atomic way only while the system goes down with
// interrupts off; a running system with interrupts off takes the usual one.
KTEST(i2c_core, atomic_transfers_only_while_the_system_goes_down) {
    static i2c_bus_adapter both, sleeping;
    init_test_adapter(&both, "kt-both", &both_algo, -1);
    init_test_adapter(&sleeping, "kt-sleeping", &sleeping_algo, -1);
    KT_ASSERT(i2c_add_adapter(&both) == 0);
    KT_ASSERT(i2c_add_adapter(&sleeping) == 0);
    u8 b = 0;
    i2c_message m = {0x10, 0, 1, &b};
    const char* warning = "No atomic I2C transfer handler for 'i2c-";
    ktest_log::log_watch log;
    plain_calls = atomic_calls = 0;
    KT_ASSERT(irqs_disabled());
    int running = i2c_transfer(&both, &m, 1);
    int running_plain = plain_calls, running_atomic = atomic_calls;
    int running_sleeping = i2c_transfer(&sleeping, &m, 1);
    int running_warned = log.count(warning);
    int saved = system_state;
    system_state = 5;  // powering off
    plain_calls = atomic_calls = 0;
    int down = i2c_transfer(&both, &m, 1);
    int down_plain = plain_calls, down_atomic = atomic_calls;
    int down_sleeping = i2c_transfer(&sleeping, &m, 1);
    system_state = saved;
    int down_warned = log.count(warning);
    i2c_del_adapter(&sleeping);
    i2c_del_adapter(&both);
    KT_CHECK_EQ(running, 1);
    KT_CHECK_EQ(running_plain, 1);
    KT_CHECK_EQ(running_atomic, 0);
    KT_CHECK_EQ(running_sleeping, 1);
    KT_CHECK_EQ(running_warned, 0);
    KT_CHECK_EQ(down, 1);
    KT_CHECK_EQ(down_plain, 0);
    KT_CHECK_EQ(down_atomic, 1);
    KT_CHECK_EQ(down_sleeping, 1);
    KT_CHECK_EQ(down_warned, 1);
}

// With no dynamic bus number left the adapter is refused with a plain
// error line, no warning.
KTEST(i2c_core, no_bus_number_left) {
    static i2c_bus_adapter last, none;
    int saved = first_dynamic_bus_num;
    first_dynamic_bus_num = 0x7fffffff;
    init_test_adapter(&last, "kt-last", &plain_algo, -1);
    init_test_adapter(&none, "kt-none", &plain_algo, -1);
    ktest_log::log_watch log, warnings;
    int added = i2c_add_adapter(&last);
    int refused = i2c_add_adapter(&none);
    first_dynamic_bus_num = saved;
    KT_CHECK_EQ(added, 0);
    KT_CHECK_EQ(last.nr, 0x7fffffff);
    KT_CHECK_EQ(refused, -ENOSPC);
    KT_CHECK_EQ(log.count_record("i2c-core: adapter 'kt-none': failed to allocate id: -28\n"), 1);
    KT_CHECK_EQ(warnings.count("WARNING:"), 0);
    if (!added) i2c_del_adapter(&last);
}

namespace {
int smbus_calls, smbus_atomic_calls;
int count_smbus(i2c_bus_adapter*, u16, unsigned short, char, u8, int, smbus_data* data) {
    smbus_calls++;
    if (data) data->byte = 0x5a;
    return 0;
}
int count_smbus_atomic(i2c_bus_adapter*, u16, unsigned short, char, u8, int, smbus_data* data) {
    smbus_atomic_calls++;
    if (data) data->byte = 0xa5;
    return 0;
}
u32 smbus_func(i2c_bus_adapter*) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE; }
const i2c_algorithm_ops smbus_both_algo = {.smbus_xfer = count_smbus, .smbus_xfer_atomic = count_smbus_atomic,
                                           .functionality = smbus_func};
// Plain transfers with an atomic form and an SMBus call without one.
const i2c_algorithm_ops smbus_emulated_algo = {.xfer = count_xfer, .xfer_atomic = count_xfer_atomic,
                                               .smbus_xfer = count_smbus, .functionality = smbus_func};
}  // namespace

// SMBus calls while the system goes down with interrupts off: the atomic
// SMBus handler, else the atomic plain transfer that emulates the call;
// a bus held by another caller is not waited for.
KTEST(i2c_core, smbus_atomic_transfers) {
    static i2c_bus_adapter both, emulated;
    init_test_adapter(&both, "kt-smbus-both", &smbus_both_algo, -1);
    init_test_adapter(&emulated, "kt-smbus-emulated", &smbus_emulated_algo, -1);
    KT_ASSERT(i2c_add_adapter(&both) == 0);
    KT_ASSERT(i2c_add_adapter(&emulated) == 0);
    KT_ASSERT(irqs_disabled());
    smbus_data d = {};
    smbus_calls = smbus_atomic_calls = plain_calls = atomic_calls = 0;
    int running = i2c_smbus_xfer(&both, 0x20, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d);
    u8 running_byte = d.byte;
    int running_counts[2] = {smbus_calls, smbus_atomic_calls};
    int saved = system_state;
    system_state = 5;  // powering off
    smbus_calls = smbus_atomic_calls = 0;
    int down = i2c_smbus_xfer(&both, 0x20, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d);
    u8 down_byte = d.byte;
    int down_counts[2] = {smbus_calls, smbus_atomic_calls};
    smbus_calls = 0;
    d.byte = 7;
    int down_emulated = i2c_smbus_xfer(&emulated, 0x20, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BYTE_DATA, &d);
    int emulated_counts[3] = {smbus_calls, plain_calls, atomic_calls};
    i2c_lock_bus(&both, I2C_LOCK_SEGMENT);
    int held = i2c_smbus_xfer(&both, 0x20, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d);
    i2c_unlock_bus(&both, I2C_LOCK_SEGMENT);
    system_state = saved;
    i2c_del_adapter(&emulated);
    i2c_del_adapter(&both);
    KT_CHECK_EQ(running, 0);
    KT_CHECK_EQ(running_byte, 0x5a);
    KT_CHECK_EQ(running_counts[0], 1);
    KT_CHECK_EQ(running_counts[1], 0);
    KT_CHECK_EQ(down, 0);
    KT_CHECK_EQ(down_byte, 0xa5);
    KT_CHECK_EQ(down_counts[0], 0);
    KT_CHECK_EQ(down_counts[1], 1);
    KT_CHECK_EQ(down_emulated, 0);
    KT_CHECK_EQ(emulated_counts[0], 0);
    KT_CHECK_EQ(emulated_counts[1], 0);
    KT_CHECK_EQ(emulated_counts[2], 1);
    KT_CHECK_EQ(held, -EAGAIN);
}
