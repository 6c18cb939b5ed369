// The SPI core and the USB Gecko driver against a controller of the test's
// own that plays an adapter: bus numbers, chip selects, device settings,
// splitting, statistics, the adapter's identify handshake and the bytes the
// console and the terminal send.
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/err.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/of.h>
#include <orvex/ktest.h>
#include <orvex/property.h>
#include <orvex/pid.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spi.h>
#include <orvex/string.h>
#include <orvex/tty.h>

#include "../tty/serial/usbgecko.h"
#include "../../fs/proc/proc_ktest.h"
#include <orvex/ioport.h>
#include <orvex/platform_device.h>

namespace {

// A USB Gecko behind the test controller: answers 16-bit commands.
struct fake_adapter {
    int identify_after;  // answer the identify command from this try on (0: never)
    int identify_tries;
    int tx_ready_left;   // -1: always ready
    const char* rx;      // bytes waiting for the guest
    u16 commands[64];
    unsigned ncommands;
    u32 lengths[16];
    unsigned nlengths;
};

fake_adapter adapter;

u16 adapter_reply(u16 cmd) {
    if (adapter.ncommands < 64) adapter.commands[adapter.ncommands++] = cmd;
    switch (cmd & 0xf000) {
    case 0x9000: return (adapter.identify_after && ++adapter.identify_tries >= adapter.identify_after) ? 0x0470 : 0;
    case 0xc000:
        if (adapter.tx_ready_left < 0) return 0x0400;
        if (adapter.tx_ready_left == 0) return 0;
        adapter.tx_ready_left--;
        return 0x0400;
    case 0xd000: return adapter.rx && *adapter.rx ? 0x0400 : 0;
    case 0xa000: return adapter.rx && *adapter.rx ? (u16)(0x0800 | (u8)*adapter.rx++) : 0;
    default: return 0;
    }
}

int fake_xfer_one(spi_master*, spi_device*, spi_xfer* x) {
    if (adapter.nlengths < 16) adapter.lengths[adapter.nlengths++] = x->len;
    if (x->len == 2 && x->tx_data) {
        const u8* t = (const u8*)x->tx_data;
        u16 reply = adapter_reply((u16)(t[0] << 8 | t[1]));
        if (x->rx_data) {
            ((u8*)x->rx_data)[0] = (u8)(reply >> 8);
            ((u8*)x->rx_data)[1] = (u8)reply;
        }
    }
    return 0;
}

size_t limit_32(spi_device*) { return 32; }

void fake_parent_release(device*) {}
device fake_parent;

bool fake_parent_ready() {
    static bool parent_added;
    if (!parent_added) {
        device_initialize(&fake_parent);
        fake_parent.release = fake_parent_release;
        dev_set_name(&fake_parent, "kt-spi-parent");
        if (device_add(&fake_parent)) return false;
        parent_added = true;
    }
    return true;
}

spi_master* fake_controller(bool limited, of_node* node = nullptr) {
    if (!fake_parent_ready()) return nullptr;
    spi_master* ctlr = spi_controller_create(&fake_parent, 0, false);
    if (!ctlr) return nullptr;
    ctlr->cs_count = 3;
    ctlr->word_size_mask = 0x8080;  // 8- and 16-bit words
    ctlr->speed_max_hz = 32000000;
    ctlr->xfer_one_hook = fake_xfer_one;
    if (limited) ctlr->transfer_size_limit_hook = limit_32;
    if (node) {
        ctlr->node = node;
        ctlr->mode_bits_supported = SPI_CPHA | SPI_TX_DUAL;
        ctlr->num_data_lanes = 2;
    }
    if (spi_controller_register(ctlr)) {
        spi_controller_put(ctlr);
        return nullptr;
    }
    return ctlr;
}

void fake_controller_drop(spi_master* ctlr) {
    spi_unregister_controller(ctlr);
    spi_controller_put(ctlr);
}

spi_device* fake_device(spi_master* ctlr, unsigned cs, const char* modalias) {
    spi_board_entry info = {};
    strscpy(info.modalias, modalias, sizeof(info.modalias));
    info.cs_state = (u16)cs;
    return spi_new_device(ctlr, &info);
}

void adapter_reset() { adapter = fake_adapter{}; adapter.tx_ready_left = -1; }

// A one-transfer message that sends len bytes of buf.
struct tx_message {
    spi_xfer x = {};
    spi_msg m;
    tx_message(const void* buf, u32 len) {
        x.tx_data = buf;
        x.len = len;
        spi_msg_init(&m);
        spi_msg_add_tail(&x, &m);
    }
    tx_message(const tx_message&) = delete;
    tx_message& operator=(const tx_message&) = delete;
};

// A test controller with one device on it, and a fresh adapter.
struct fake_bus {
    spi_master* ctlr;
    spi_device* spi = nullptr;
    explicit fake_bus(bool limited, unsigned cs = 0, const char* modalias = "kt-none") : ctlr(fake_controller(limited)) {
        adapter_reset();
        if (ctlr) spi = fake_device(ctlr, cs, modalias);
    }
    ~fake_bus() {
        if (spi) spi_device_unregister(spi);
        if (ctlr) fake_controller_drop(ctlr);
    }
    bool ok() const { return ctlr && spi; }
};

}  // namespace

KTEST(spi, bus_numbers_and_chip_selects) {
    spi_master* ctlr = fake_controller(false);
    KT_ASSERT(ctlr);
    // The EXI channels keep 0-2: the first dynamic number is the next one.
    KT_CHECK_EQ(ctlr->controller_number, 3);
    KT_CHECK_STREQ(dev_name(&ctlr->dev), "spi3");
    ktest_log_text msgs[] = {{"cs3 >= max 3"}, {"chipselect 1 already in use"}};
    ktest_log_watch(msgs, 2);
    KT_CHECK(!fake_device(ctlr, 3, "kt-none"));
    spi_device* a = fake_device(ctlr, 1, "kt-none");
    KT_CHECK(a && !strcmp(dev_name(&a->dev), "spi3.1"));
    KT_CHECK(!fake_device(ctlr, 1, "kt-none"));
    ktest_log_unwatch();
    KT_CHECK_EQ(msgs[0].seen, 1u);
    KT_CHECK_EQ(msgs[1].seen, 1u);
    KT_ASSERT(a);
    // Settings: speed capped by the controller, dual and quad together refused.
    KT_CHECK_EQ(a->speed_max_hz, 32000000u);
    KT_CHECK_EQ(a->word_bits, 8);
    a->mode = SPI_TX_DUAL | SPI_TX_QUAD;
    KT_CHECK_EQ(spi_device_setup(a), -EINVAL);
    a->mode = SPI_CS_HIGH;  // not offered by this controller
    KT_CHECK_EQ(spi_device_setup(a), -EINVAL);
    a->mode = 0;
    spi_device_unregister(a);
    fake_controller_drop(ctlr);
}

KTEST(spi, messages_split_count_and_complete) {
    fake_bus bus(true);
    KT_ASSERT(bus.ok());
    spi_master* ctlr = bus.ctlr;
    spi_device* spi = bus.spi;
    static u8 buf[100];
    spi_xfer x = {};
    x.tx_data = buf;
    x.len = 100;
    x.flags = SPI_XFER_CS_CHANGE;
    spi_msg m;
    spi_msg_init(&m);
    spi_msg_add_tail(&x, &m);
    spi_stats_record dev0 = spi->statistics, ctlr0, ctlr1;
    spi_controller_stats(ctlr, &ctlr0);
    KT_CHECK_EQ(spi_sync(spi, &m), 0);
    spi_controller_stats(ctlr, &ctlr1);
    KT_CHECK_EQ(adapter.nlengths, 4u);
    KT_CHECK(adapter.lengths[0] == 32 && adapter.lengths[1] == 32 && adapter.lengths[2] == 32 && adapter.lengths[3] == 4);
    KT_CHECK_EQ(m.actual_length, 100u);
    // The message holds its one transfer again, its flags intact.
    KT_CHECK(list_is_singular(&m.transfers) && list_first_entry(&m.transfers, spi_xfer, xfer_list) == &x);
    KT_CHECK(x.flags & SPI_XFER_CS_CHANGE);
    KT_CHECK_EQ(ctlr1.transfers_split_maxsize, 1u);
    // An idle controller runs the message in the caller.
    KT_CHECK_EQ(ctlr1.spi_sync, ctlr0.spi_sync + 1);
    KT_CHECK_EQ(ctlr1.spi_sync_immediate, ctlr0.spi_sync_immediate + 1);
    KT_CHECK_EQ(spi->statistics.transfer_bytes_histo[5], 3u);  // 32..63
    KT_CHECK_EQ(spi->statistics.transfer_bytes_histo[2], 1u);  // 4..7
    // The device counts what its controller counts.
    const spi_stats_record* now[2] = {&ctlr1, &spi->statistics};
    const spi_stats_record* before[2] = {&ctlr0, &dev0};
    for (unsigned i = 0; i < 2; i++) {
        const spi_stats_record* r = now[i];
        const spi_stats_record& was = *before[i];
        KT_CHECK_EQ(r->spi_sync, was.spi_sync + 1);
        KT_CHECK_EQ(r->spi_sync_immediate, was.spi_sync_immediate + 1);
        KT_CHECK_EQ(r->messages, was.messages + 1);
        KT_CHECK_EQ(r->transfers, was.transfers + 4);
        KT_CHECK_EQ(r->bytes, was.bytes + 100);
        KT_CHECK_EQ(r->bytes_tx, was.bytes_tx + 100);
        KT_CHECK_EQ(r->bytes_rx, was.bytes_rx);
        KT_CHECK_EQ(r->seq % 2, 0u);
    }
    // Odd length in 16-bit words; a transfer without buffers.
    x.word_bits = 16;
    x.len = 5;
    KT_CHECK_EQ(spi_sync(spi, &m), -EINVAL);
    x.word_bits = 0;
    x.tx_data = nullptr;
    ktest_log_text bufferless[] = {{"Bufferless transfer has length 5"}};
    ktest_log_watch(bufferless, 1);
    KT_CHECK_EQ(spi_sync(spi, &m), 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(bufferless[0].seen, 1u);
    struct { u32 len; int bucket; } histo[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {65535, 15}, {65536, 16}, {131072, 16}};
    for (auto& h : histo) KT_CHECK_EQ(spi_stats_histo_bucket(h.len), h.bucket);
}

// A controller's counters are those of its devices, the ones gone
// included, as its sysfs files show them.
KTEST(spi, controller_counts_its_devices_present_and_gone) {
    spi_master* ctlr = fake_controller(false);
    KT_ASSERT(ctlr);
    adapter_reset();
    spi_device* a = fake_device(ctlr, 0, "kt-none");
    spi_device* b = fake_device(ctlr, 1, "kt-none");
    KT_ASSERT(a && b);
    static u8 buf[6];
    tx_message t(buf, 6);
    spi_msg& m = t.m;
    KT_CHECK_EQ(spi_sync(a, &m), 0);
    KT_CHECK_EQ(spi_sync(b, &m), 0);
    KT_CHECK_EQ(spi_sync(b, &m), 0);
    spi_device_unregister(b);
    // The device gone, its counts are the controller's own.
    KT_CHECK(list_is_singular(&ctlr->stats_devices) && ctlr->stats_devices.next == &a->stats_link);
    KT_CHECK_EQ(ctlr->statistics.messages, 2u);
    KT_CHECK_EQ(spi_sync(a, &m), 0);
    spi_stats_record c;
    spi_controller_stats(ctlr, &c);
    KT_CHECK_EQ(c.messages, 4u);
    KT_CHECK_EQ(c.spi_sync, 4u);
    KT_CHECK_EQ(c.spi_sync_immediate, 4u);
    KT_CHECK_EQ(c.transfers, 4u);
    KT_CHECK_EQ(c.bytes, 24u);
    KT_CHECK_EQ(c.bytes_tx, 24u);
    KT_CHECK_EQ(c.bytes_rx, 0u);
    KT_CHECK_EQ(c.transfer_bytes_histo[2], 4u);  // 4..7
    KT_CHECK_EQ(a->statistics.messages, 2u);
    // The files of the controller's "statistics" group read the same sums.
    const sysfs_attr_group* group = ctlr->dev.type->groups[0];
    char* text = (char*)__get_free_page(GFP_KERNEL);  // a show routine writes a page
    KT_ASSERT(text);
    struct { const char* name; const char* text; } files[] = {{"messages", "4\n"}, {"bytes", "24\n"}, {"transfer_bytes_histo_4-7", "4\n"}};
    for (auto& f : files) {
        device_attribute* da = nullptr;
        for (sysfs_attribute** at = group->attrs; *at; at++)
            if (!strcmp((*at)->name, f.name)) da = container_of(*at, device_attribute, attr);
        KT_ASSERT(da);
        KT_CHECK(da->show(&ctlr->dev, da, text) > 0);
        KT_CHECK_STREQ(text, f.text);
    }
    free_page((unsigned long)text);
    spi_device_unregister(a);
    spi_controller_stats(ctlr, &c);
    KT_CHECK_EQ(c.messages, 4u);
    fake_controller_drop(ctlr);
}

// A message validated once by its owner runs whole every time: split
// once, each run starting in progress with nothing moved.
KTEST(spi, message_optimized_once_runs_whole_each_time) {
    fake_bus bus(true);
    KT_ASSERT(bus.ok());
    static u8 buf[100];
    tx_message t(buf, 100);
    spi_msg& m = t.m;
    KT_CHECK_EQ(spi_optimize_message(bus.spi, &m), 0);
    u64 splits = bus.spi->statistics.transfers_split_maxsize;
    u64 messages0 = bus.spi->statistics.messages;
    for (int run = 0; run < 2; run++) {
        adapter.nlengths = 0;
        KT_CHECK_EQ(spi_sync(bus.spi, &m), 0);
        KT_CHECK_EQ(adapter.nlengths, 4u);
        KT_CHECK_EQ(adapter.lengths[3], 4u);
        KT_CHECK_EQ(m.actual_length, 100u);
        KT_CHECK_EQ(m.status, 0);
    }
    KT_CHECK_EQ(bus.spi->statistics.messages, messages0 + 2);
    KT_CHECK_EQ(bus.spi->statistics.transfers_split_maxsize, splits);
    KT_CHECK(!list_is_singular(&m.transfers));
    spi_unoptimize_message(&m);
    KT_CHECK(list_is_singular(&m.transfers) && list_first_entry(&m.transfers, spi_xfer, xfer_list) == &t.x);
    KT_CHECK(!m.optimized_early && !m.optimized);
}

namespace {
bool dma_for_long(spi_master*, spi_device*, spi_xfer* x) { return x->len >= 32; }
int dma_seen_mapped, dma_refusals_left;
unsigned dma_nents;
int dma_xfer_one(spi_master*, spi_device*, spi_xfer* x) {
    if (x->tx_table_mapped) {
        if (dma_refusals_left) {
            dma_refusals_left--;
            x->error |= SPI_TRANS_FAIL_NO_START;
            return -EIO;
        }
        dma_seen_mapped++;
        dma_nents = x->tx_table.nents;
    }
    return 0;
}
}  // namespace

// A controller that asks for DMA gets its long transfers mapped (and
// unmapped after the message); one that fails before anything moved is
// run again without DMA.
// What a delay waits for: nothing when it is not set, and a unit the
// conversion cannot use is refused even at zero.
KTEST(spi, delays_unset_and_refused) {
    spi_xfer clocked = {};
    clocked.clock_hz_req = 2000000;
    struct {
        spi_delay_spec d;
        const spi_xfer* xfer;
        int ns, result;
    } cases[] = {
        {{0, SPI_DELAY_UNIT_USECS}, nullptr, 0, 0},
        {{0, SPI_DELAY_UNIT_NSECS}, nullptr, 0, 0},
        {{0, SPI_DELAY_UNIT_SCK}, nullptr, -EINVAL, -EINVAL},
        {{0, SPI_DELAY_UNIT_SCK}, &clocked, 0, 0},
        {{4, SPI_DELAY_UNIT_SCK}, &clocked, 4000, 0},
        {{0, 7}, nullptr, -EINVAL, -EINVAL},
        {{3, SPI_DELAY_UNIT_USECS}, nullptr, 3000, 0},
    };
    for (const auto& c : cases) {
        KT_CHECK_EQ(spi_delay_to_ns(&c.d, c.xfer), c.ns);
        KT_CHECK_EQ(spi_delay_exec(&c.d, c.xfer), c.result);
    }
    KT_CHECK_EQ(spi_delay_exec(nullptr, nullptr), 0);
}

KTEST(spi, dma_mappings_and_fallback) {
    fake_bus bus(false);
    KT_ASSERT(bus.ok());
    static u64 mask = 0xffffffffull;
    fake_parent.dma_mask = &mask;
    bus.ctlr->dma_suitable_hook = dma_for_long;
    bus.ctlr->xfer_one_hook = dma_xfer_one;
    static u8 buf[64];
    spi_xfer x = {};
    x.tx_data = buf;
    x.len = 64;
    spi_msg m;
    spi_msg_init(&m);
    spi_msg_add_tail(&x, &m);
    dma_seen_mapped = dma_refusals_left = 0;
    KT_CHECK_EQ(spi_sync(bus.spi, &m), 0);
    KT_CHECK_EQ(dma_seen_mapped, 1);
    KT_CHECK_EQ(dma_nents, 1u);
    KT_CHECK(!x.tx_table_mapped);
    dma_seen_mapped = 0;
    dma_refusals_left = 1;
    KT_CHECK_EQ(spi_sync(bus.spi, &m), 0);
    KT_CHECK_EQ(dma_seen_mapped, 0);  // the retry ran unmapped
    KT_CHECK_EQ(dma_refusals_left, 0);
    KT_CHECK(!bus.ctlr->fallback);
    bus.ctlr->xfer_one_hook = fake_xfer_one;
}

// Board descriptions made before their bus registers, and an ancillary
// device beside a device.
KTEST(spi, board_devices_and_ancillary) {
    spi_board_entry info = {};
    strscpy(info.modalias, "kt-board", sizeof(info.modalias));
    info.controller_number = 9;
    info.cs_state = 2;
    info.speed_max_hz = 4000000;
    KT_CHECK_EQ(spi_register_board_info(&info, 1), 0);
    KT_ASSERT(fake_parent_ready());
    spi_master* ctlr = spi_controller_create(&fake_parent, 0, false);
    KT_ASSERT(ctlr);
    ctlr->controller_number = 9;
    ctlr->cs_count = 3;
    ctlr->xfer_one_hook = fake_xfer_one;
    KT_ASSERT(spi_controller_register(ctlr) == 0);
    struct find { static int by_name(device* d, const void* n) { return !strcmp(dev_name(d), (const char*)n); } };
    device* d = bus_find_device(&spi_bus_type, nullptr, "spi9.2", find::by_name);
    KT_ASSERT(d);
    spi_device* spi = to_spi_device(d);
    KT_CHECK_STREQ(spi->modalias, "kt-board");
    spi_device* anc = spi_new_ancillary_device(spi, 0);
    KT_ASSERT(!IS_ERR(anc));
    KT_CHECK_STREQ(anc->modalias, "dummy");
    KT_CHECK_EQ(anc->speed_max_hz, 4000000u);
    KT_CHECK(IS_ERR(spi_new_ancillary_device(spi, 0)));  // chip select 0 is taken now
    spi_device_unregister(anc);
    put_device(d);
    fake_controller_drop(ctlr);
}

// Devices from the children of the controller's device-tree node.
KTEST(spi, devices_from_the_controllers_node) {
    static char compat_ok[] = "acme,kt-flash", compat_bad[] = "acme,kt-noreg";
    // Cells are big-endian, as this processor stores its words.
    static u32 reg1 = 1, freq = 1000000, width = 2, setup = 70000;
    static of_property ok_props[] = {
        {"compatible", sizeof(compat_ok), compat_ok, &ok_props[1], {}},
        {"reg", 4, &reg1, &ok_props[2], {}},
        {"spi-cpha", 0, nullptr, &ok_props[3], {}},
        {"spi-max-frequency", 4, &freq, &ok_props[4], {}},
        {"spi-tx-bus-width", 4, &width, &ok_props[5], {}},
        {"spi-cs-setup-delay-ns", 4, &setup, nullptr, {}},
    };
    static of_property bad_props[] = {{"compatible", sizeof(compat_bad), compat_bad, nullptr, {}}};
    static of_node parent = {}, ok = {}, bad = {};
    parent.name = parent.full_name = "kt-spi";
    ok.name = "flash";
    ok.full_name = "flash@1";
    ok.properties = ok_props;
    ok.parent = &parent;
    ok.sibling = &bad;
    bad.name = bad.full_name = "noreg";
    bad.properties = bad_props;
    bad.parent = &parent;
    parent.child = &ok;
    ok.flags = bad.flags = 0;
    ktest_log_text msgs[] = {{"has no valid 'reg' property"}, {"Failed to create SPI device for"}};
    ktest_log_watch(msgs, 2);
    spi_master* ctlr = fake_controller(false, &parent);
    ktest_log_unwatch();
    KT_ASSERT(ctlr);
    for (auto& m : msgs) KT_CHECK_EQ(m.seen, 1u);
    KT_CHECK(ok.flags & (1ul << OF_POPULATED));
    KT_CHECK(!(bad.flags & (1ul << OF_POPULATED)));
    struct find { static int by_node(device* d, const void* np) { return d->of_node == np; } };
    device* d = bus_find_device(&spi_bus_type, nullptr, &ok, find::by_node);
    KT_ASSERT(d);
    spi_device* spi = to_spi_device(d);
    KT_CHECK_STREQ(spi->modalias, "kt-flash");
    KT_CHECK_EQ(spi->cs_state[0], 1);
    KT_CHECK_EQ(spi->mode, SPI_CPHA | SPI_TX_DUAL);
    KT_CHECK_EQ(spi->speed_max_hz, 1000000u);
    KT_CHECK(spi->cs_setup_delay.value == 70 && spi->cs_setup_delay.unit == SPI_DELAY_UNIT_USECS);
    put_device(d);
    fake_controller_drop(ctlr);
    KT_CHECK(!(ok.flags & (1ul << OF_POPULATED)));
}

KTEST(usbgecko, identify_tries_ten_times_fifty_ms_apart) {
    fake_bus bus(false);
    KT_ASSERT(bus.ok());
    spi_device* spi = bus.spi;
    adapter.identify_after = 2;
    unsigned long start = jiffies;
    KT_CHECK(usbgecko_check_adapter(spi));
    KT_CHECK_EQ(adapter.identify_tries, 2);
    KT_CHECK(jiffies - start >= 50 && jiffies - start < 100);
    KT_CHECK_EQ(adapter.commands[0], 0x9000);
    adapter_reset();
    ktest_log_text msg[] = {{"check failed, got 0x0000 from 0x9000"}};
    ktest_log_watch(msg, 1);
    start = jiffies;
    KT_CHECK(!usbgecko_check_adapter(spi));
    ktest_log_unwatch();
    KT_CHECK_EQ(adapter.ncommands, 10u);
    KT_CHECK(jiffies - start >= 500);
    KT_CHECK_EQ(msg[0].seen, 1u);
}

KTEST(usbgecko, console_adds_carriage_returns_the_line_does_not) {
    fake_bus bus(false);
    KT_ASSERT(bus.ok());
    spi_device* spi = bus.spi;
    usbgecko_chan chan = {};
    mutex_init(&chan.lock);
    chan.spi = spi;
    console con = *usbgecko_console(1);
    con.data = &chan;
    char text[] = "a\nb";
    tty line = {};
    line.drv_private = &chan;
    const tty_driver_ops* ops = usbgecko_tty_driver()->ops;
    // The same words go out over a message of each exchange's own and over
    // the channel's message prepared once for the adapter.
    for (int prepared = 0; prepared < 2; prepared++) {
        if (prepared) {
            mutex_lock(&chan.lock);
            usbgecko_exchange_prepare(&chan, spi);
            mutex_unlock(&chan.lock);
            KT_CHECK(chan.xchg.ready);
        }
        nbcon_write_context w = {text, 3, false, nullptr};
        adapter_reset();
        u64 messages0 = spi->statistics.messages, bytes0 = spi->statistics.bytes_rx;
        mutex_lock(&chan.lock);
        con.thread_write(&con, &w);
        mutex_unlock(&chan.lock);
        static const u16 console_words[] = {0xc000, 0xb610, 0xc000, 0xb0d0, 0xc000, 0xb0a0, 0xc000, 0xb620};
        KT_CHECK_EQ(adapter.ncommands, 8u);
        for (unsigned i = 0; i < 8; i++) KT_CHECK_EQ(adapter.commands[i], console_words[i]);
        KT_CHECK_EQ(spi->statistics.messages, messages0 + 8);
        KT_CHECK_EQ(spi->statistics.bytes_rx, bytes0 + 16);
        adapter_reset();
        KT_CHECK_EQ(ops->write(&line, (const u8*)text, 3), 3);
        static const u16 line_words[] = {0xc000, 0xb610, 0xc000, 0xb0a0, 0xc000, 0xb620};
        KT_CHECK_EQ(adapter.ncommands, 6u);
        for (unsigned i = 0; i < 6; i++) KT_CHECK_EQ(adapter.commands[i], line_words[i]);
    }
    KT_CHECK_EQ(ops->write_room(&line), 291u);
    KT_CHECK_EQ(ops->chars_in_buffer(&line), 0u);
    // An adapter that stops taking bytes: the write says how many went.
    adapter_reset();
    adapter.tx_ready_left = 2;
    KT_CHECK_EQ(ops->write(&line, (const u8*)"xyz", 3), 2);
    // A byte the adapter is not ready for: the console asks once and drops
    // it; the line asks 20 times, a tick's sleep apart, and then gives up.
    adapter_reset();
    adapter.tx_ready_left = 0;
    nbcon_write_context busy = {text, 1, false, nullptr};
    mutex_lock(&chan.lock);
    con.thread_write(&con, &busy);
    mutex_unlock(&chan.lock);
    KT_CHECK_EQ(adapter.ncommands, 1u);
    KT_CHECK_EQ(adapter.commands[0], 0xc000);
    adapter_reset();
    adapter.tx_ready_left = 0;
    KT_CHECK_EQ(ops->write(&line, (const u8*)"x", 1), 0);
    KT_CHECK_EQ(adapter.ncommands, 20u);
    // Console reads return what arrived.
    adapter_reset();
    adapter.rx = "ok";
    char in[5];
    KT_CHECK_EQ(con.read(&con, in, 5), 2);
    KT_CHECK(in[0] == 'o' && in[1] == 'k');
    // A line whose adapter went away.
    mutex_lock(&chan.lock);
    usbgecko_exchange_release(&chan);
    mutex_unlock(&chan.lock);
    chan.spi = nullptr;
    KT_CHECK_EQ(ops->write(&line, (const u8*)"x", 1), -ENODEV);
    line.drv_private = nullptr;
    KT_CHECK_EQ(ops->write(&line, (const u8*)"x", 1), -ENODEV);
}

KTEST(usbgecko, adapter_beyond_channel_two_is_refused) {
    spi_master* ctlr = fake_controller(false);
    KT_ASSERT(ctlr);
    adapter_reset();
    adapter.identify_after = 1;
    // The driver binds by modalias and refuses bus 3 after the handshake.
    spi_device* spi = fake_device(ctlr, 2, "exi-usb-gecko");
    KT_ASSERT(spi);
    KT_CHECK_EQ(adapter.identify_tries, 1);
    KT_CHECK(!spi->dev.driver);
    spi_device_unregister(spi);
    fake_controller_drop(ctlr);
}

KTEST(usbgecko, found_behind_exi_channel_one) {
    tty_drv* d = usbgecko_tty_driver();
    KT_ASSERT(d);
    KT_CHECK_STREQ(d->name, "usbgeckocon");
    KT_CHECK(d->major == 4 && d->first_minor == 64 && d->num == 3);
    usbgecko_chan* ch = usbgecko_channel(1);
    KT_ASSERT(ch && ch->spi);
    spi_device* spi = ch->spi;
    KT_CHECK_STREQ(dev_name(&spi->dev), "spi1.0");
    KT_CHECK_STREQ(spi->modalias, "exi-usb-gecko");
    KT_CHECK_EQ(spi->speed_max_hz, 32000000u);
    KT_CHECK(spi->controller->mode_bits_supported & SPI_CS_HIGH);
    console* con = usbgecko_console(1);
    KT_CHECK(con->flags & CON_ENABLED);
    KT_CHECK(con->flags & CON_CONSDEV);  // /dev/console, though the command line may name tty0
    int index = -1;
    console_take_lock();
    tty_drv* cd = console_tty_driver(&index);
    console_release_lock();
    KT_CHECK(cd == d && index == 1);
}

// Control characters typed on the Gecko reach the line's foreground group
// through the adapter's port, the flip buffer and the discipline.  The
// group is a thread's own, so that nothing else is signalled.
extern "C" long sys_setpgid(int pidnr, int pgid);

namespace {

struct signal_probe {
    tty_port* port;
    tty* line;
    bool got[3];
    completion done;
};

int signal_probe_fn(void* data) {
    auto* p = (signal_probe*)data;
    sys_setpgid(0, 0);
    static const int sigs[] = {SIGINT, SIGQUIT, SIGTSTP};
    static const u8 chars[] = {0x03, 0x1c, 0x1a};
    signal_set block = {};
    for (int sig : sigs) block.sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
    sigprocmask(0 /* block */, &block, nullptr);
    pid* saved;
    {
        spinlock_irqsave_guard g(&p->line->ctrl.lock);
        saved = p->line->ctrl.pgrp;
        p->line->ctrl.pgrp = pid_get(task_pid_ptr(current, PIDTYPE_PGID));
    }
    for (unsigned i = 0; i < 3; i++) {
        u8 flag = TTY_NORMAL;
        __tty_insert_flip_string_flags(p->port, &chars[i], &flag, false, 1);
        tty_flip_buffer_push(p->port);
        flip_wait_idle(p->port);
        p->got[i] = sigismember(&current->signal->shared_pending.signal, sigs[i]) ||
                    sigismember(&current->pending.signal, sigs[i]);
    }
    pid* mine;
    {
        spinlock_irqsave_guard g(&p->line->ctrl.lock);
        mine = p->line->ctrl.pgrp;
        p->line->ctrl.pgrp = saved;
    }
    put_pid(mine);
    complete(&p->done);
    return 0;
}

}  // namespace

KTEST(usbgecko, control_characters_signal_the_foreground_group) {
    tty_drv* d = usbgecko_tty_driver();
    KT_ASSERT(d && d->ports[1] && d->ttys[1]);  // the initial console keeps the line open
    signal_probe p = {};
    p.port = d->ports[1];
    p.line = d->ttys[1];
    tty_ref_get(p.line);
    init_completion(&p.done);
    task_struct* k = kthread_create(signal_probe_fn, &p, "kt-sigprobe");
    KT_ASSERT(!IS_ERR_OR_NULL(k));
    wake_up_process(k);
    wait_for_completion(&p.done);
    KT_CHECK(p.got[0]);  // ^C: SIGINT
    KT_CHECK(p.got[1]);  // ^\: SIGQUIT
    KT_CHECK(p.got[2]);  // ^Z: SIGTSTP
    tty_kref_put(p.line);
}

// TIOCCONS: /dev/console ends a redirection (none is fine), a writable file
// of a line starts one, a second one is refused.
KTEST(usbgecko, console_redirection) {
    static const struct { const char* name; u32 dev; } nodes[] = {{"/kt-console", (5u << 20) | 1},
                                                                  {"/kt-gecko1", (4u << 20) | 65}};
    file* files[2];
    for (unsigned i = 0; i < 2; i++) {
        path parent;
        dentry* d = kernel_path_create_start(AT_FDCWD, nodes[i].name, &parent, 0);
        if (!IS_ERR(d)) {
            vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, S_IFCHR | 0600, nodes[i].dev);
            path_create_done(&parent, d);
        }
        files[i] = filp_open(nodes[i].name, O_RDWR | O_NOCTTY, 0);
        KT_ASSERT(!IS_ERR(files[i]));
    }
    KT_CHECK(files[0]->ops == &console_file_ops);
    tty* t = ((tty_file_record*)files[1]->private_data)->line;
    KT_CHECK_EQ(tty_console_redirect_set(t, files[0]), 0);
    KT_CHECK_EQ(tty_console_redirect_set(t, files[1]), 0);
    KT_CHECK_EQ(tty_console_redirect_set(t, files[1]), -EBUSY);
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(files[0], "redirected\n", 11, &pos), 11);
    KT_CHECK_EQ(tty_console_redirect_set(t, files[0]), 0);
    KT_CHECK_EQ(tty_console_redirect_set(t, files[1]), 0);  // free again
    KT_CHECK_EQ(tty_console_redirect_set(t, files[0]), 0);
    for (file* f : files) fput(f);
}

namespace {
// Areas of /proc/vmallocinfo that are register mappings.
unsigned ioremap_areas() {
    static char buf[16384];
    file* f = filp_open("/proc/vmallocinfo", O_RDONLY, 0);
    if (IS_ERR(f)) return ~0u;
    s64 pos = 0;
    long n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    fput(f);
    buf[n > 0 ? n : 0] = 0;
    unsigned count = 0;
    for (const char* l = buf; (l = strstr(l, " ioremap")); l++) count++;
    return count;
}
}  // namespace

// A second EXI host on the same registers cannot have the controllers'
// bus numbers: its probe fails part-way and its managed resources are all
// given back (no driver, no resource records, no register mapping left).
KTEST(exi_spi, failed_probe_releases_what_it_took) {
    KT_ASSERT(proc_kt::mount_proc());
    unsigned before = ioremap_areas();
    KT_ASSERT(before != ~0u);
    resource r = {};
    r.start = 0x0d006800;
    r.end = 0x0d006800 + 0x40 - 1;
    r.flags = IORESOURCE_MEM;
    r.name = "exi";
    platform_dev_info info = {};
    info.name = "exi-spi";
    info.id = 7;
    info.res = &r;
    info.num_res = 1;
    info.dma_mask = 0xffffffffull;
    platform_dev* p = platform_device_register_full(&info);
    KT_ASSERT(!IS_ERR_OR_NULL(p));
    probe_wait_idle();
    KT_CHECK(!p->dev.driver);
    KT_CHECK(list_empty(&p->dev.devres_head));
    KT_CHECK_EQ(ioremap_areas(), before);
    platform_device_unregister(p);
}

// A board device's software node is attached before the device is added,
// and detached when it goes; one that cannot be added refuses the device.
KTEST(spi, board_device_software_node) {
    fake_bus bus(false);
    KT_ASSERT(bus.ctlr);
    static u32 speed = 1234;
    static swnode_property props[2] = {};
    props[0].name = "kt-speed";
    props[0].length = 4;
    props[0].is_inline = 1;
    memcpy(props[0].value, &speed, 4);
    static const software_node_desc node = {"kt-spi-node", nullptr, props};
    spi_board_entry info = {};
    strscpy(info.modalias, "kt-sw", sizeof(info.modalias));
    info.cs_state = 1;
    info.swnode = &node;
    spi_device* spi = spi_new_device(bus.ctlr, &info);
    KT_ASSERT(spi);
    u32 v = 0;
    KT_CHECK_EQ(device_property_read_u32(&spi->dev, "kt-speed", &v), 0);
    KT_CHECK_EQ(v, 1234u);
    spi_device_unregister(spi);
    KT_CHECK(swnode_find(&node) == nullptr);
    // A node whose parent was never registered cannot be added.
    static const software_node_desc orphan_parent = {"kt-spi-parent", nullptr, nullptr};
    static const software_node_desc orphan = {"kt-spi-orphan", &orphan_parent, nullptr};
    info.swnode = &orphan;
    ktest_log_text seen[] = {{"failed to add software node to 'kt-sw': -22", 0}};
    ktest_log_watch(seen, 1);
    KT_CHECK(spi_new_device(bus.ctlr, &info) == nullptr);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
}
