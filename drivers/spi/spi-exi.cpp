// The console's external interface: three serial channels, each an SPI
// controller with three chip selects, moving transfers by immediate data or
// DMA, finding the peripheral behind each chip select by its EXI ID (or by
// asking for a USB Gecko or an SD card) and re-scanning the card slots when
// a card is inserted or pulled.
#include <asm/io.h>
#include <asm/mmu.h>
#include <orvex/devres.h>
#include <orvex/atomic.h>
#include <orvex/dma-mapping.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spi.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>

#include "spi-exi.h"

namespace {

// Presents three EXI channels as SPI controllers and finds the devices on them. A message arrives
// through exi_spi_cs_hook and exi_spi_do_transfer, which end in immediate transfers of up to four
// bytes or in exi_dma_run. Clock and chip select share the parameter register with interrupt
// enables and status bits, so changing one means rewriting all with care. exi_interrupt only marks
// slot changes in host->pending, and exi_rescan_work then adds or removes devices where sleeping
// is allowed. Each channel's lock is its controller's I/O lock. exi_spi_attach must fill in all
// channels before it requests the interrupt.
constexpr unsigned kChannelStride = 0x14;
constexpr unsigned kRegParam = 0x00, kRegDmaAddr = 0x04, kRegDmaLen = 0x08, kRegControl = 0x0c, kRegData = 0x10;
constexpr u32 kParamExiIntEnable = 0x1, kParamExiInt = 0x2, kParamTcIntEnable = 0x4, kParamTcInt = 0x8;
constexpr u32 kParamExtInt = 0x800, kParamAttached = 0x1000;
// The interrupt enables: 0x1, 0x4 and 0x400. No status, clock or chip select bit is in it, so
// using it as the keep mask drops all of those.
constexpr u32 kParamEnables = 0x405;
constexpr u32 kControlStart = 0x1;
constexpr unsigned long kDmaTimeout = 2000;  // jiffies
// A busy immediate transfer finishes within a few bytes' time: this many
// polls mean the channel is stuck.
constexpr unsigned kImmediatePolls = 1000000;
// A clock field is the clock code shifted left by four, so 0x50 is code 5, which exi_device_probe
// turns into 32 MHz.
constexpr u32 kClockMaxField = 0x50;

// One known peripheral. The id is compared with the full 32-bit answer, clock_field is already in
// register position, and a null name ends the table, so an id of 0 matches no entry.
struct exi_id_entry {
    u32 id;
    const char* name;
    const char* modalias;
    u32 clock_field;
};

const exi_id_entry exi_id_table[] = {
    {0xffff1698, "GameCube Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0x30},
    {0xffff2843, "GameCube Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0x30},
    {0xfffff308, "Wii Mask ROM/RTC/SRAM/UART", "gamecube-rtc", 0x30},
    {0x00000004, "Memory Card 59", "gamecube-memory-card", 0x40},
    {0x00000008, "Memory Card 123", "gamecube-memory-card", 0x40},
    {0x00000010, "Memory Card 251", "gamecube-memory-card", 0x40},
    {0x00000020, "Memory Card 507", "gamecube-memory-card", 0x40},
    {0x00000040, "Memory Card 1019", "gamecube-memory-card", 0x40},
    {0x00000080, "Memory Card 2043", "gamecube-memory-card", 0x40},
    {0x01010000, "USB Adapter", "", 0x40},
    {0x01020000, "NPDP GDEV", "", 0x40},
    {0x02020000, "Modem", "", 0x40},
    {0x03010000, "Marlin?", "", 0x40},
    {0x04020200, "BroadBand Adapter (DOL-015)", "gamecube-bba", 0x50},
    {0x04120000, "AD16", "", 0x40},
    {0x05070000, "IS Viewer", "", 0x40},
    {0x0a000000, "Microphone (DOL-022)", "gamecube-microphone", 0x40},
    {0x00000000, nullptr, nullptr, 0x40},
};

u32 chan_read(exi_channel* ch, unsigned reg) { return in_be32((u8*)ch->regs + reg); }
void chan_write(exi_channel* ch, unsigned reg, u32 v) { out_be32((u8*)ch->regs + reg, v); }

// Parameter-register changes run with interrupts off: the handler writes
// the same register.
void param_update(exi_channel* ch, u32 set, u32 keep) {
    unsigned long flags;
    local_irq_save(flags);
    // Status bits are cleared by writing 1, so masking them out leaves pending ones for the
    // handler. A clock or chip select bit that is in neither set nor keep is switched off.
    chan_write(ch, kRegParam, set | (chan_read(ch, kRegParam) & keep));
    local_irq_restore(flags);
}

// The controller's private area holds just a pointer, because the channels themselves live in the
// host record. exi_spi_attach stores it before registering the controller, so the hooks can rely
// on it.
exi_channel* channel_of(spi_master* ctlr) { return *(exi_channel**)spi_controller_private(ctlr); }

u32 clock_field_for(u32 hz) { return exi_clock_code(hz) << 4; }

// Waits for the start bit to clear; false when it never does.
bool wait_not_busy(exi_channel* ch, unsigned long polls) {
    for (unsigned long i = 0; i < polls; i++) {
        if (!(chan_read(ch, kRegControl) & kControlStart)) return true;
        barrier();
    }
    return false;
}

}  // namespace

extern "C" {

// Code n stands for 1 MHz << n in exi_device_probe, and the thresholds take such a speed back to
// its code: 16 MHz gives 4 and so field 0x40. From 33 MHz up the code is 6, whose field 0x60 is
// above kClockMaxField and is refused by the functions below.
u32 exi_clock_code(u32 hz) {
    if (hz >= 33000000) return 6;
    if (hz >= 17000000) return 5;
    if (hz >= 9000000) return 4;
    if (hz >= 5000000) return 3;
    if (hz >= 3000000) return 2;
    if (hz >= 2000000) return 1;
    return 0;
}

void exi_chan_release_cs(exi_channel* ch) { param_update(ch, 0, kParamEnables); }

// Runs the clock with no chip select: param_update drops the select bits along with the old clock.
// The SD card sequences depend on this.
void exi_clock_set(exi_channel* ch, u32 clock_field) {
    if (clock_field > kClockMaxField) {
        pr_warn("exi: clock field 0x%x out of range\n", clock_field);
        return;
    }
    param_update(ch, clock_field, kParamEnables);
}

// Selects 0, 1 and 2 are bits 0x80, 0x100 and 0x200, so select 1 with field 0x30 sets 0x130. A
// select of 3 would hit 0x400, an interrupt enable, hence the range check. A refused call leaves
// the register as it was.
void exi_chan_assert_cs(exi_channel* ch, unsigned cs, u32 clock_field) {
    if (cs > 2 || clock_field > kClockMaxField) {
        pr_warn("exi: chip select %u or clock field 0x%x out of range\n", cs, clock_field);
        return;
    }
    param_update(ch, clock_field | (1u << (cs + 7)), kParamEnables);
}

// Moves 1 to 4 bytes; a len outside that range would break the length field and the shifts. Bit 0
// of mode means receive and bit 1 send, so 3 does both at once. The caller sees to the chip select
// and the lock.
int exi_xfer_immediate(exi_channel* ch, unsigned len, unsigned mode, const u8* tx, u8* rx) {
    if (chan_read(ch, kRegControl) & kControlStart) {
        pr_warn("exi: channel %u busy before a transfer\n", ch->index);
        if (!wait_not_busy(ch, kImmediatePolls)) return -ETIMEDOUT;
    }
    u32 data = 0;
    // The first byte goes into the top of the register whatever the length: 0x90, 0x00 becomes
    // 0x90000000.
    if (tx && (mode & 2))
        for (unsigned i = 0; i < len; i++) data |= (u32)tx[i] << (24 - 8 * i);
    chan_write(ch, kRegData, data);
    // Length minus one, direction and start bit. Sending 2 bytes writes 0x15, receiving 4 writes
    // 0x31 and exchanging 1 writes 0x09.
    chan_write(ch, kRegControl, ((len - 1) << 4) | ((mode - 1) << 2) | kControlStart);
    if (!wait_not_busy(ch, kImmediatePolls)) {
        pr_err("exi: channel %u immediate transfer timed out\n", ch->index);
        return -ETIMEDOUT;
    }
    // Received bytes may be read only now that the start bit has cleared, and they are
    // left-aligned as well.
    if (rx && (mode & 1)) {
        u32 in = chan_read(ch, kRegData);
        for (unsigned i = 0; i < len; i++) rx[i] = (u8)(in >> (24 - 8 * i));
    }
    return 0;
}

// Cuts the buffer into pieces of four bytes and a rest, so 10 bytes go as 4, 4 and 2. The pointers
// decide the direction, and two null ones give -EINVAL even for a len of 0. On an error the pieces
// before it have already been moved.
int exi_xfer_immediate_multi(exi_channel* ch, const u8* tx, u8* rx, unsigned len) {
    unsigned mode = (tx && rx) ? 3 : rx ? 1 : tx ? 2 : 0;
    if (!mode) return -EINVAL;
    while (len) {
        unsigned n = len < 4 ? len : 4;
        int err = exi_xfer_immediate(ch, n, mode, tx, rx);
        if (err) return err;
        if (tx) tx += n;
        if (rx) rx += n;
        len -= n;
    }
    return 0;
}

void exi_irq_enable(exi_channel* ch, bool on) {
    unsigned long flags;
    local_irq_save(flags);
    u32 p = chan_read(ch, kRegParam);
    // Both cases also write 1 to the EXI status bit, so an interrupt that was already pending is
    // dropped when the enable changes.
    chan_write(ch, kRegParam, on ? (p | kParamExiIntEnable | kParamExiInt) : ((p & ~kParamExiIntEnable) | kParamExiInt));
    local_irq_restore(flags);
}

}  // extern "C"

namespace {

// A message runs with its controller's I/O lock held, which is the
// channel's lock: its chip-select changes and transfers run under that one
// hold.  Called outside a message (device set-up holds the same lock too),
// the hooks take the lock themselves.
class chan_hold {
public:
    // Only a hold by the current task counts; if another task owns the mutex, the constructor
    // waits for it. taken_ makes the destructor release just what was taken here, so an enclosing
    // message keeps its lock.
    explicit chan_hold(exi_channel* ch) : ch_(ch), taken_(__mutex_owner(ch->lock) != current) {
        if (taken_) mutex_lock(ch_->lock);
    }
    ~chan_hold() {
        if (taken_) mutex_unlock(ch_->lock);
    }
    chan_hold(const chan_hold&) = delete;
    chan_hold& operator=(const chan_hold&) = delete;

private:
    exi_channel* ch_;
    bool taken_;
};

void exi_spi_cs_hook(spi_device* spi, bool level) {
    exi_channel* ch = channel_of(spi->controller);
    unsigned cs = spi->cs_state[0];
    bool high = spi->mode & SPI_CS_HIGH;
    // level is the state of the line, not whether the device is selected: without SPI_CS_HIGH a
    // low line selects, with it a high one.
    bool active = high ? level : !level;
    bool mmc = ch->is_mmc[cs];
    // A card slot asked for a high line wants clocks while the card stays unselected, so the
    // branch below sets the clock and asserts no select.
    bool clock_only = active && mmc && high;
    chan_hold hold(ch);
    if (!active) {
        exi_chan_release_cs(ch);
        if (mmc) {
            // An SD card needs eight more clocks after it is deselected to let go of its data
            // line. The 0xff byte supplies them with no select active, and the second release then
            // clears the clock field.
            u8 ff = 0xff, in;
            exi_clock_set(ch, clock_field_for(spi->speed_max_hz));
            exi_xfer_immediate(ch, 1, 3, &ff, &in);
            exi_chan_release_cs(ch);
        }
    } else if (clock_only) {
        exi_clock_set(ch, clock_field_for(spi->speed_max_hz));
    } else {
        exi_chan_assert_cs(ch, cs, clock_field_for(spi->speed_max_hz));
    }
    // exi_spi_do_transfer reads these to know what it has to rewrite when a transfer brings its
    // own clock.
    ch->selected[cs] = active;
    ch->clock_only[cs] = clock_only;
}

// Moves the 32-byte-aligned middle of a one-direction buffer by DMA.
int exi_dma_run(exi_channel* ch, spi_device* spi, u8* buf, u32 len, bool receive) {
    device* dev = &ch->host->pdev->dev;
    if ((unsigned long)buf & 31) pr_warn("exi: DMA buffer %p not 32-byte aligned\n", buf);
    int dir = receive ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
    dma_addr_t bus = dma_map_single(dev, buf, len, dir, 0);
    if (bus == DMA_ADDR_INVALID) return -EIO;
    // The engine is given only bus addresses aligned to 32 bytes. Otherwise the mapping is undone
    // first, as the processor is about to use the buffer itself, and the data goes by immediates.
    if (bus & 31) {
        dma_unmap_phys(dev, bus, len, dir, 0);
        return exi_xfer_immediate_multi(ch, receive ? nullptr : buf, receive ? buf : nullptr, len);
    }
    unsigned long flags;
    chan_write(ch, kRegData, 0xffffffffu);
    chan_write(ch, kRegDmaAddr, bus);
    chan_write(ch, kRegDmaLen, len);
    local_irq_save(flags);
    chan_write(ch, kRegParam, chan_read(ch, kRegParam) | kParamTcIntEnable);
    local_irq_restore(flags);
    // Both values contain the start bit and 0x02, which immediate transfers leave clear. The extra
    // 0x04 is the same send code that exi_xfer_immediate makes from mode 2.
    chan_write(ch, kRegControl, receive ? 0x03 : 0x07);
    local_irq_save(flags);
    chan_write(ch, kRegParam, chan_read(ch, kRegParam) & ~kParamTcIntEnable);
    local_irq_restore(flags);
    unsigned long deadline = jiffies + kDmaTimeout;
    int err = 0;
    // Completion is found by polling the start bit, not through the interrupt. The loop may
    // reschedule, so callers must be able to sleep.
    while (chan_read(ch, kRegControl) & kControlStart) {
        if (time_after(jiffies, deadline)) {
            _dev_err(dev, "Channel %d DMA transfer timed out\n", ch->index);
            err = -ETIMEDOUT;
            break;
        }
        cond_resched();
    }
    if (err) {
        // The engine may still write into the buffer: stop it before the
        // mapping goes away.
        chan_write(ch, kRegControl, 0);
        exi_chan_release_cs(ch);
        wait_not_busy(ch, kImmediatePolls);
    }
    local_irq_save(flags);
    chan_write(ch, kRegParam, chan_read(ch, kRegParam) | kParamTcInt);
    local_irq_restore(flags);
    // The mapping is released after a timeout too. Received data may be read by the processor only
    // after this call.
    dma_unmap_phys(dev, bus, len, dir, 0);
    return err;
}

// A transfer of one direction above 31 bytes: its 32-byte-aligned middle
// moves by DMA, the bytes around it by immediates (out of line, so that
// the short transfers' path saves and restores few registers).
__attribute__((noinline)) int exi_long_transfer(exi_channel* ch, spi_device* spi, const u8* tx, u8* rx, u32 len) {
    // Just one of tx and rx is set here, so one pointer serves both directions. A tx buffer is
    // only read, despite the cast.
    u8* buf = rx ? rx : (u8*)tx;
    unsigned long start = (unsigned long)buf, end = start + len;
    // Rounds the start up and the end down to 32 bytes. A buffer at 0x1005 of 100 bytes ends at
    // 0x1069: 27 bytes come before 0x1020, 64 go by DMA up to 0x1060, and 9 remain. At 0x1001 with
    // 40 bytes both bounds are 0x1020, so there is no middle and immediates move it all.
    unsigned long mid_start = (start + 31) & ~31ul, mid_end = end & ~31ul;
    if (mid_end <= mid_start) return exi_xfer_immediate_multi(ch, tx, rx, len);
    int err = 0;
    u32 head = (u32)(mid_start - start);
    if (head) err = exi_xfer_immediate_multi(ch, rx ? nullptr : buf, rx ? buf : nullptr, head);
    // Head, middle and tail must go in this order, since the device sees one stream of bytes. An
    // error in one part skips the rest.
    if (!err) err = exi_dma_run(ch, spi, (u8*)mid_start, (u32)(mid_end - mid_start), rx != nullptr);
    u32 tail = (u32)(end - mid_end);
    if (!err && tail) {
        u8* t = (u8*)mid_end;
        err = exi_xfer_immediate_multi(ch, rx ? nullptr : t, rx ? t : nullptr, tail);
    }
    return err;
}

int exi_spi_do_transfer(spi_master* ctlr, spi_device* spi, spi_xfer* xfer) {
    exi_channel* ch = channel_of(ctlr);
    u32 hz = xfer->clock_hz_req ? xfer->clock_hz_req : spi->speed_max_hz;
    u32 clock = clock_field_for(hz);
    unsigned cs = spi->cs_state[0];
    const u8* tx = (const u8*)xfer->tx_data;
    u8* rx = (u8*)xfer->rx_data;
    u32 len = xfer->len;
    if (len && !tx && !rx) return -EINVAL;
    int err = 0;
    chan_hold hold(ch);
    // Clock and chip select are written together, so a transfer with its own speed has to assert
    // the select again, or set only the clock in the clock-only state. An unselected device is not
    // selected here.
    if (ch->selected[cs]) {
        if (ch->clock_only[cs])
            exi_clock_set(ch, clock);
        else
            exi_chan_assert_cs(ch, cs, clock);
    }
    // A transfer in both directions uses immediates at any length, because exi_dma_run moves only
    // one way. Up to 31 bytes no aligned 32-byte block can fit, so DMA is not considered.
    if ((!tx || !rx) && len > 31) return exi_long_transfer(ch, spi, tx, rx, len);
    if (len) err = exi_xfer_immediate_multi(ch, tx, rx, len);
    return err;
}

// ---- discovery ----

void exi_read_id(exi_channel* ch, unsigned cs, u32* id) {
    u8 zero[2] = {0, 0}, raw[4];
    mutex_lock(ch->lock);
    // The two zero bytes and the four-byte answer belong to one exchange, so the select stays
    // asserted across both transfers. The answer is put together with its first byte on top.
    exi_chan_assert_cs(ch, cs, 0x30);
    exi_xfer_immediate(ch, 2, 2, zero, nullptr);
    exi_xfer_immediate(ch, 4, 1, nullptr, raw);
    exi_chan_release_cs(ch);
    mutex_unlock(ch->lock);
    *id = (u32)raw[0] << 24 | (u32)raw[1] << 16 | (u32)raw[2] << 8 | raw[3];
}

// Asks for a USB Gecko, then for an SD card in SPI mode.
const char* exi_probe_noid(exi_channel* ch, unsigned cs, u32* clock_field) {
    mutex_lock(ch->lock);
    u8 cmd[2] = {0x90, 0x00}, reply[2];
    exi_chan_assert_cs(ch, cs, 0x30);
    exi_xfer_immediate(ch, 2, 3, cmd, reply);
    exi_chan_release_cs(ch);
    // The answer that identifies a USB Gecko. Anything else falls through to the SD card attempt.
    if (reply[0] == 0x04 && reply[1] == 0x70) {
        mutex_unlock(ch->lock);
        *clock_field = 0x50;
        return "exi-usb-gecko";
    }
    static const u8 go_idle[6] = {0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    // Tries clock codes 0, 1 and 2, slowest first, and repeats the whole start-up sequence for
    // each.
    for (u32 field = 0x00; field <= 0x20; field += 0x10) {
        u8 ff = 0xff, in = 0xff;
        exi_chan_release_cs(ch);
        exi_clock_set(ch, field);
        // Ten bytes are 80 clocks with no select active; an SD card needs at least 74 before its
        // first command.
        for (int i = 0; i < 10; i++) exi_xfer_immediate(ch, 1, 3, &ff, &in);
        exi_chan_release_cs(ch);
        exi_chan_assert_cs(ch, cs, field);
        // CMD0 with argument 0. Its checksum byte, 0x95, has to be right because the card still
        // checks it at this point.
        for (u8 b : go_idle) exi_xfer_immediate(ch, 1, 2, &b, nullptr);
        bool got = false;
        // The card may take a few bytes to answer. A reply has its top bit clear, whereas an idle
        // line reads 0xff.
        for (int i = 0; i < 16; i++) {
            exi_xfer_immediate(ch, 1, 3, &ff, &in);
            if (!(in & 0x80)) {
                got = true;
                break;
            }
        }
        exi_chan_release_cs(ch);
        // 0x01 means that the card is idle with no error bits, the expected answer to CMD0. Any
        // other reply moves on to the next clock.
        if (got && in == 0x01) {
            mutex_unlock(ch->lock);
            pr_info("exi: [%d:%d]: SD card detected via SPI CMD0\n", ch->index, cs);
            *clock_field = 0x40;
            return "mmc-spi-slot";
        }
    }
    mutex_unlock(ch->lock);
    return nullptr;
}

void exi_device_probe(exi_spi_host* host, exi_channel* ch, unsigned cs) {
    u32 id;
    exi_read_id(ch, cs, &id);
    if (ch->devices[cs]) return;
    const exi_id_entry* e = exi_id_table;
    while (e->name && e->id != id) e++;
    const char* modalias = nullptr;
    u32 clock_field = 0x30;
    if (e->name) {
        pr_info("exi: [%d:%d]: Got ID: 0x%08x, device type: %s, modalias: %s\n", ch->index, cs, id, e->name, e->modalias);
        modalias = e->modalias;
        clock_field = e->clock_field;
    } else {
        pr_info("exi: [%d:%d]: Bogus ID: 0x%08x, trying exi_probe_noid\n", ch->index, cs, id);
    }
    // The device on this select is fixed, so this overrides whatever the ID lookup found and also
    // keeps exi_probe_noid from running on it.
    if (ch->index == 0 && cs == 1) {
        modalias = "gamecube-rtc";
        clock_field = 0x30;
    }
    if (!modalias) {
        modalias = exi_probe_noid(ch, cs, &clock_field);
        if (!modalias) {
            pr_info("exi: [%d:%d]: no supported device detected\n", ch->index, cs);
            return;
        }
    }
    pr_info("exi: [%d:%d]: new modalias: %s\n", ch->index, cs, modalias);
    spi_board_entry info = {};
    strscpy(info.modalias, modalias, sizeof(info.modalias));
    info.cs_state = (u16)cs;
    // Turns the field back into a speed: 0x40 gives 16 MHz, which exi_clock_code maps to 4 again,
    // so transfers run with the field chosen here.
    info.speed_max_hz = 1000000u << (clock_field >> 4);
    info.mode = 0;
    info.irq = host->irq;
    info.ctrl_private = ch->ctlr;
    // Set before the device is created, because its set-up can already call exi_spi_cs_hook, which
    // reads this flag. A failure below takes it back.
    ch->is_mmc[cs] = !strcmp(modalias, "mmc-spi-slot");
    spi_device* spi = spi_new_device(ch->ctlr, &info);
    if (!spi) {
        ch->is_mmc[cs] = false;
        pr_err("exi: [%d:%d]: spi_new_device failed\n", ch->index, cs);
        return;
    }
    spi->dev.dma_mask = &spi->dma_mask_storage;
    int err = dma_set_mask(&spi->dev, 0xffffffffull);
    if (err)
        pr_warn("exi: [%d:%d]: failed to set device DMA mask: %d\n", ch->index, cs, err);
    else
        dma_set_coherent_mask(&spi->dev, 0xffffffffull);
    mutex_lock(ch->lock);
    ch->devices[cs] = spi;
    mutex_unlock(ch->lock);
    // The broadband adapter's interrupt is enabled on channel 2, whichever channel it was found
    // on; the microphone uses its own channel. exi_remove_device has to switch off the same one.
    if (!strcmp(modalias, "gamecube-bba")) exi_irq_enable(&host->chan[2], true);
    if (!strcmp(modalias, "gamecube-microphone")) exi_irq_enable(ch, true);
    pr_info("exi: [%d:%d]: successfully added device\n", ch->index, cs);
}

// Takes the device out of the channel's record under the lock but unregisters it after unlocking,
// since a driver may still send messages while it is removed and those need the lock. An empty
// select only has its flags cleared.
void exi_remove_device(exi_spi_host*, exi_channel* ch, unsigned cs) {
    mutex_lock(ch->lock);
    spi_device* spi = ch->devices[cs];
    ch->devices[cs] = nullptr;
    if (spi && (!strcmp(spi->modalias, "gamecube-bba") || !strcmp(spi->modalias, "gamecube-microphone")))
        exi_irq_enable(!strcmp(spi->modalias, "gamecube-bba") ? &ch->host->chan[2] : ch, false);
    ch->selected[cs] = ch->clock_only[cs] = ch->is_mmc[cs] = false;
    mutex_unlock(ch->lock);
    if (!spi) return;
    spi_device_unregister(spi);
    pr_info("exi: [%d:%d]: removed device\n", ch->index, cs);
}

void exi_slot_check(exi_spi_host* host, exi_channel* ch) {
    // Compares the slot's state now with what is recorded, so a repeated or late call changes
    // nothing when the two agree.
    bool attached = chan_read(ch, kRegParam) & kParamAttached;
    if (attached && !ch->devices[0])
        exi_device_probe(host, ch, 0);
    else if (!attached && ch->devices[0])
        exi_remove_device(host, ch, 0);
}

void exi_scan(exi_spi_host* host, exi_channel* ch, unsigned cs) {
    // Select 0 of channels 0 and 1 is a card slot with a presence bit. Other selects have none, so
    // they are simply probed while empty.
    if (cs == 0 && ch->index < 2)
        exi_slot_check(host, ch);
    else if (!ch->devices[cs])
        exi_device_probe(host, ch, cs);
}

void exi_rescan_work(work_item* w) {
    exi_spi_host* host = container_of(w, exi_spi_host, rescan);
    // The bit is cleared before the scan, not after it. A card that changes during the scan sets
    // it again and queues the work once more, so the change is not lost.
    for (unsigned i = 0; i < EXI_CHANNELS; i++)
        if (__atomic_fetch_and(&host->pending, ~(1ul << i), __ATOMIC_SEQ_CST) & (1ul << i)) exi_scan(host, &host->chan[i], 0);
}

irqreturn_t exi_interrupt(int, void* cookie) {
    auto* host = (exi_spi_host*)cookie;
    bool any = false, rescan = false;
    for (unsigned i = 0; i < EXI_CHANNELS; i++) {
        exi_channel* ch = &host->chan[i];
        u32 p = chan_read(ch, kRegParam);
        // A status bit is acknowledged by writing 1 to it. All three are masked out here, and each
        // write below adds back just the one it handles.
        u32 keep = p & ~(kParamExiInt | kParamTcInt | kParamExtInt);
        if (p & kParamExiInt) chan_write(ch, kRegParam, keep | kParamExiInt);
        if (p & kParamTcInt) chan_write(ch, kRegParam, keep | kParamTcInt);
        if (p & kParamExtInt) {
            chan_write(ch, kRegParam, keep | kParamExtInt);
            __atomic_fetch_or(&host->pending, 1ul << i, __ATOMIC_SEQ_CST);
            rescan = true;
        }
        if (p & (kParamExiInt | kParamTcInt | kParamExtInt)) any = true;
    }
    if (rescan) schedule_work(&host->rescan);
    return any ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

void exi_irq_release(void* arg) {
    auto* host = (exi_spi_host*)arg;
    free_irq(host->irq, host);
}

void exi_rescan_cancel(void* arg) { cancel_work_sync(&((exi_spi_host*)arg)->rescan); }

// Everything the host takes is managed: a probe that fails part-way
// releases the host record and the mapping and unregisters the controllers
// already registered.
int exi_spi_attach(platform_dev* pdev) {
    device* dev = &pdev->dev;
    auto* host = (exi_spi_host*)devm_kzalloc(dev, sizeof(exi_spi_host), GFP_KERNEL);
    if (!host) return -ENOMEM;
    host->pdev = pdev;
    if (!dev->dma_mask) dev->dma_mask = &pdev->platform_dma_mask;
    if (dma_set_mask(dev, 0xffffffffull) || dma_set_coherent_mask(dev, 0xffffffffull))
        return dev_err_probe(dev, -EIO, "Failed to set DMA mask\n");
    resource* res = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    if (!res) return -ENODEV;
    host->base = devm_ioremap_plain(dev, res->start, (u32)(res->end - res->start + 1));
    if (!host->base) return -ENOMEM;
    INIT_WORK(&host->rescan, exi_rescan_work);
    dev_set_drvdata(dev, host);
    _dev_info(dev, "Registering EXI SPI controllers\n");
    for (unsigned i = 0; i < EXI_CHANNELS; i++) {
        spi_master* ctlr = devm_spi_controller_create(dev, sizeof(exi_channel*), false);
        if (!ctlr) return -ENOMEM;
        exi_channel* ch = &host->chan[i];
        *(exi_channel**)spi_controller_private(ctlr) = ch;
        // The hooks and the discovery code both use this lock, so it has to be in place before the
        // controller is registered.
        ch->lock = &ctlr->io_lock;
        ch->host = host;
        ch->ctlr = ctlr;
        ch->regs = (u8*)host->base + kChannelStride * i;
        ch->index = i;
        ctlr->controller_number = (s16)i;
        ctlr->cs_count = EXI_CHIP_SELECTS;
        // The SD card behind a slot adapter drives its chip select high for
        // the clock-only power-up sequence.
        ctlr->mode_bits_supported = SPI_CPHA | SPI_CS_HIGH;
        ctlr->word_size_mask = 0x80;
        ctlr->speed_max_hz = 32000000;
        ctlr->cs_hook = exi_spi_cs_hook;
        ctlr->xfer_one_hook = exi_spi_do_transfer;
        ctlr->node = dev->of_node;
        // The registers are set to a known state before registration, since from then on messages
        // can reach the channel. Both values write 1 to the EXI and external status bits, which
        // clears old events, and set 0x400, one of the kept enables.
        chan_write(ch, kRegParam, i == 0 ? 0x2c02 : 0x0c02);
        chan_write(ch, kRegDmaAddr, 0);
        chan_write(ch, kRegDmaLen, 0);
        chan_write(ch, kRegControl, 0);
        chan_write(ch, kRegData, 0);
        int err = devm_spi_controller_register(dev, ctlr);
        if (err) {
            _dev_err(dev, "Failed to register SPI controller %d\n", i);
            return err;
        }
    }
    // Managed actions run in reverse order. Added before the interrupt's action, this one runs
    // after the interrupt is gone, when nothing can queue the work again.
    if (int err = devm_add_action(dev, exi_rescan_cancel, host)) return err;
    host->irq = (int)irq_of_parse_and_map(dev->of_node, 0);
    // The handler reads the registers of all three channels and may queue the rescan, so it is
    // installed only after the loop above and INIT_WORK.
    if (host->irq <= 0 || request_irq(host->irq, exi_interrupt, 0x80 | IRQ_REQ_COND_ONESHOT, pdev->name, host)) {
        _dev_err(dev, "Failed to request EXI IRQ\n");
        return -ENXIO;
    }
    // Without a recorded action nothing would free the interrupt later, so the failure path does
    // it by hand.
    if (int err = devm_add_action(dev, exi_irq_release, host)) {
        free_irq(host->irq, host);
        return err;
    }
    // Discovery comes last because new devices are given host->irq. Once select 1 is recorded
    // here, the loop below passes over it.
    exi_device_probe(host, &host->chan[0], 1);
    for (unsigned cs = 0; cs < EXI_CHIP_SELECTS; cs++) exi_scan(host, &host->chan[0], cs);
    exi_slot_check(host, &host->chan[1]);
    exi_scan(host, &host->chan[2], 0);
    return 0;
}

// The interrupt goes first, so no rescan is queued any more, then the
// devices; the controllers, the mapping and the record go with the
// device's managed resources.
void exi_spi_detach(platform_dev* pdev) {
    auto* host = (exi_spi_host*)dev_get_drvdata(&pdev->dev);
    _dev_info(&pdev->dev, "Removing EXI SPI host\n");
    // Runs the recorded action now and forgets it, so the interrupt is not freed a second time
    // with the other managed resources.
    devm_action_release_now(&pdev->dev, exi_irq_release, host);
    cancel_work_sync(&host->rescan);
    for (unsigned i = 0; i < EXI_CHANNELS; i++)
        for (unsigned cs = 0; cs < EXI_CHIP_SELECTS; cs++) exi_remove_device(host, &host->chan[i], cs);
}

const of_match_entry exi_spi_of_match[] = {
    {"", "", "nintendo,flipper-exi", nullptr},
    {"", "", "nintendo,hollywood-exi", nullptr},
    {"", "", "nintendo,latte-exi", nullptr},
    {},
};

platform_drv exi_spi_driver = {
    .probe = exi_spi_attach,
    .remove = exi_spi_detach,
    .driver = {.name = "exi-spi", .of_match_table = exi_spi_of_match},
};

}  // namespace

extern "C" int exi_spi_init() { return platform_driver_register(&exi_spi_driver); }
