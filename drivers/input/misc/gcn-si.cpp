// The game-pad ports of the serial interface: once a second each port is
// identified; GameCube controllers and the ASCII keyboard become input
// devices read every 10 ms from the answers the hardware polls by itself.
// A controller's rumble motor follows force-feedback events.
#include <asm/io.h>
#include <orvex/completion.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/input.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>

namespace {
// The per-port registers repeat every 12 bytes: one output word, then the high and low input
// words. Port 3 has its output at 0x24 and its inputs at 0x28 and 0x2c, which ends just below
// SIPOLL at 0x30.
#define SI_NUM_PORTS 4
#define SICOUTBUF(n) (0x00 + 12 * (n))
#define SICINBUFH(n) (0x04 + 12 * (n))
#define SICINBUFL(n) (0x08 + 12 * (n))
#define SIPOLL 0x30
#define SICOMCSR 0x34
#define SISR 0x38
#define SIEXILK 0x3c
#define SIIOBUF 0x80

#define SICOMCSR_TCINT 0x80000000u
#define SICOMCSR_TCINTMSK 0x40000000u
#define SICOMCSR_COMERR 0x20000000u
#define SICOMCSR_RDSTINT 0x10000000u
#define SISR_WR 0x80000000u

// Words for a port's SICOUTBUF. si_scan loads the two poll commands; si_rumble loads the rumble
// pair, which differ in bit 0.
#define CMD_GC_POLL 0x00400300u
#define CMD_RUMBLE_OFF 0x00400000u
#define CMD_RUMBLE_ON 0x00400001u
#define CMD_KB_POLL 0x00540000u

// The values index kind_names, so both lists must keep the same order. KIND_NONE has to stay 0,
// because the zeroed ports from si_probe start out as "not present".
enum { KIND_NONE, KIND_PAD, KIND_KEYBOARD, KIND_GBA, KIND_N64_PAD, KIND_N64_KEYBOARD, KIND_N64_MOUSE, KIND_N64_MIC,
       KIND_UNKNOWN };

const char* const kind_names[] = {"not present", "GameCube controller", "GameCube ASCII keyboard",
                                  "Game Boy Advance", "N64 controller", "N64 keyboard", "N64 mouse",
                                  "N64 microphone", "unknown"};

struct si_drvdata;

// State of one port, kept for the driver's whole life while input devices come and go. si_scan
// decides what is connected; the timer and the input callbacks work on the result.
struct si_port {
    unsigned index;
    si_drvdata* si;
    // Together with kind, the result of the last completed identification. si_scan compares both
    // to tell a change from a port that stayed the same.
    u32 id;
    int kind;
    // True only after input_register_device succeeded. While a pad or keyboard is present but this
    // is false, the next scan tries again to create its device.
    bool registered;
    // Set by si_open and cleared by si_close; the timer re-arms itself only while it is set, so an
    // unopened device costs no reads.
    bool polling;
    input_dev* idev;
    wheel_timer timer;
    char name[32];
    // Scan codes in the previous keyboard reading, 0 for an empty slot. The hardware reports only
    // what is held now, so releases are found by comparing with these.
    u8 old_keys[3];
    u16 keycodes[256];  // the keyboard's scan-code-to-key-code table (changeable)
};

// One per controller, allocated zeroed in si_probe and freed in si_remove. The work item, the
// timers and the interrupt handler hold pointers into it, so all of them must be stopped before it
// is freed.
struct si_drvdata {
    unsigned long flags;  // bit 0: shutting down
    si_port ports[SI_NUM_PORTS];
    delayed_work_item work;
    u8* io;
    int irq;
    // Completed by si_irq when an identification transfer ends; si_scan waits on it.
    completion done;
    bool latte;
    device* dev;
};

// Port to treat as a keyboard when its id is unknown, counted from 1 as in the log messages. With
// -1 no port matches.
int force_keyboard_port = -1;

// Missing or unparsable text turns the option off instead of keeping an earlier value. Returning 1
// tells the boot code that the option was handled.
int set_force_keyboard_port(char* value) {
    long v;
    force_keyboard_port = (value && !_kstrtol(value, 10, &v)) ? (int)v : -1;
    return 1;
}

u32 rd(si_drvdata* si, unsigned off) { return in_be32(si->io + off); }
void wr(si_drvdata* si, unsigned off, u32 v) { out_be32(si->io + off, v); }

// Indexed by the keyboard's scan code, giving the input key code; 0 means no key. For example,
// scan code 0x10 gives key 30. It is the default that si_create_input copies into the port's own
// table.
const unsigned short gc_keyboard_map[256] = {
    [0x06] = 102, [0x07] = 107, [0x08] = 104, [0x09] = 109, [0x0A] = 70,  [0x10] = 30,  [0x11] = 48,
    [0x12] = 46,  [0x13] = 32,  [0x14] = 18,  [0x15] = 33,  [0x16] = 34,  [0x17] = 35,  [0x18] = 23,
    [0x19] = 36,  [0x1A] = 37,  [0x1B] = 38,  [0x1C] = 50,  [0x1D] = 49,  [0x1E] = 24,  [0x1F] = 25,
    [0x20] = 16,  [0x21] = 19,  [0x22] = 31,  [0x23] = 20,  [0x24] = 22,  [0x25] = 47,  [0x26] = 17,
    [0x27] = 45,  [0x28] = 21,  [0x29] = 44,  [0x2A] = 2,   [0x2B] = 3,   [0x2C] = 4,   [0x2D] = 5,
    [0x2E] = 6,   [0x2F] = 7,   [0x30] = 8,   [0x31] = 9,   [0x32] = 10,  [0x33] = 11,  [0x34] = 12,
    [0x35] = 13,  [0x37] = 55,  [0x38] = 26,  [0x39] = 39,  [0x3A] = 40,  [0x3B] = 27,  [0x3C] = 51,
    [0x3D] = 52,  [0x3E] = 53,  [0x3F] = 43,  [0x40] = 59,  [0x41] = 60,  [0x42] = 61,  [0x43] = 62,
    [0x44] = 63,  [0x45] = 64,  [0x46] = 65,  [0x47] = 66,  [0x48] = 67,  [0x49] = 68,  [0x4A] = 87,
    [0x4B] = 88,  [0x4C] = 1,   [0x4D] = 110, [0x4E] = 111, [0x4F] = 41,  [0x50] = 14,  [0x51] = 15,
    [0x53] = 58,  [0x54] = 42,  [0x55] = 54,  [0x56] = 29,  [0x57] = 56,  [0x59] = 57,  [0x5C] = 105,
    [0x5D] = 108, [0x5E] = 103, [0x5F] = 106, [0x61] = 28,  [0x64] = 39,  [0x65] = 78,
};

struct pad_key {
    unsigned code;
    u32 bit;
};
// Button masks for the high input word. si_create_input announces these codes and si_poll_port
// reports them, so a new entry here serves both. The four direction bits, 0x00010000 to
// 0x00080000, are reported a second time as the hat axes.
const pad_key pad_keys[] = {
    {304, 0x01000000}, {305, 0x02000000}, {307, 0x04000000}, {308, 0x08000000}, {309, 0x00100000}, {310, 0x00400000},
    {311, 0x00200000}, {315, 0x10000000}, {256, 0x00080000}, {257, 0x00020000}, {258, 0x00040000}, {259, 0x00010000},
};

// Brings the hardware to rest: no commands, no polling, the transfer interrupt masked and
// acknowledged, the error bits of all four ports written back, the 128-byte transfer buffer zeroed
// and old answers read away. Used before the interrupt is requested and again when the driver
// stops.
void si_reset(si_drvdata* si) {
    for (int i = 0; i < SI_NUM_PORTS; i++) wr(si, SICOUTBUF(i), 0);
    wr(si, SIPOLL, 0);
    wr(si, SICOMCSR, SICOMCSR_TCINT | SICOMCSR_RDSTINT);
    wr(si, SISR, 0x0f0f0f0f);
    for (int i = 0; i < 32; i++) wr(si, SIIOBUF + 4 * i, 0);
    for (int i = 0; i < SI_NUM_PORTS; i++) {
        (void)rd(si, SICINBUFH(i));
        (void)rd(si, SICINBUFL(i));
    }
    wr(si, SIEXILK, 0);
}

// Sets the write bit in SISR and spins until the hardware clears it, for at most 100 ticks. A
// timeout is logged and returned as -ETIMEDOUT.
int si_flush(si_drvdata* si) {
    wr(si, SISR, SISR_WR);
    unsigned long start = jiffies;
    while (rd(si, SISR) & SISR_WR) {
        if (time_after(jiffies, start + 100)) {
            dev_err(si->dev, "SI buffer flush timed out\n");
            return -ETIMEDOUT;
        }
    }
    return 0;
}

irqreturn_t si_irq(int, void* data) {
    auto* si = (si_drvdata*)data;
    if (!(rd(si, SICOMCSR) & SICOMCSR_TCINT)) return IRQ_UNCLAIMED;
    // This write acknowledges the transfer and, as the mask bit is written as 0, also turns the
    // interrupt off until si_scan starts the next transfer.
    wr(si, SICOMCSR, SICOMCSR_TCINT);
    complete(&si->done);
    return IRQ_CLAIMED;
}

// Timer callback that turns the latest polled answer into input events. It starts no transfer
// itself: the hardware has already put the two words in the port's input registers.
void si_poll_port(wheel_timer* t) {
    si_port* port = container_of(t, si_port, timer);
    si_drvdata* si = port->si;
    input_dev* idev = port->idev;
    if (port->registered && idev) {
        u32 h = rd(si, SICINBUFH(port->index));
        u32 l = rd(si, SICINBUFL(port->index));
        if (port->kind == KIND_PAD) {
            for (const pad_key& k : pad_keys) input_report_key(idev, k.code, (h & k.bit) != 0);
            // The sticks are bytes of 0 to 255, and Y is turned round. With h = 0x01008040, key
            // 304 is down, X is 128 and Y is 255 - 64 = 191.
            input_report_abs(idev, ABS_X, (int)((h >> 8) & 0xff));
            input_report_abs(idev, ABS_Y, 255 - (int)(h & 0xff));
            // If both bits of an axis are set, the one tested first wins and gives 1.
            input_report_abs(idev, ABS_HAT0X, (h & 0x00020000) ? 1 : (h & 0x00010000) ? -1 : 0);
            input_report_abs(idev, ABS_HAT0Y, (h & 0x00040000) ? 1 : (h & 0x00080000) ? -1 : 0);
            input_report_abs(idev, ABS_RX, (int)(l >> 24));
            input_report_abs(idev, ABS_RY, (int)((l >> 16) & 0xff));
            input_report_abs(idev, 10, (int)((l >> 8) & 0xff));
            input_report_abs(idev, 9, (int)(l & 0xff));
        } else if (port->kind == KIND_KEYBOARD) {
            // The upper three bytes of the low word hold the scan codes of the keys held down, so
            // at most three keys are seen at once.
            u8 keys[3] = {(u8)(l >> 24), (u8)(l >> 16), (u8)(l >> 8)};
            // Releases come before presses. From {0x10, 0x11, 0} to {0x11, 0, 0}, key 30 (code
            // 0x10) is released, while 0x11 is found again and stays down. Slots are compared with
            // all new ones because a held key may move to another slot.
            for (u8 old : port->old_keys) {
                if (!old) continue;
                bool still = false;
                for (u8 k : keys) still |= k == old;
                if (!still) input_report_key(idev, port->keycodes[old], 0);
            }
            for (int i = 0; i < 3; i++) {
                if (keys[i]) input_report_key(idev, port->keycodes[keys[i]], 1);
                port->old_keys[i] = keys[i];
            }
        }
        input_sync(idev);
    }
    // The timer is one-shot, so polling lasts only as long as this line re-arms it. Clearing
    // registered or polling, or setting the shutdown flag, ends the chain.
    if (port->registered && port->polling && port->idev && !(si->flags & 1)) mod_timer(&port->timer, jiffies + 10);
}

int si_open(input_dev* idev) {
    auto* port = (si_port*)input_get_drvdata(idev);
    port->polling = true;
    mod_timer(&port->timer, jiffies + 10);
    return 0;
}

// polling is cleared first, so a callback that starts later does not re-arm; timer_delete_sync
// then waits for one that is already running.
void si_close(input_dev* idev) {
    auto* port = (si_port*)input_get_drvdata(idev);
    port->polling = false;
    timer_delete_sync(&port->timer);
}

// Any non-zero value turns the motor on and 0 turns it off; other events are accepted and ignored.
// The command is placed in the port's output word and the SISR write bit hands it over, without
// the wait that si_flush does.
int si_rumble(input_dev* idev, unsigned int type, unsigned int code, int value) {
    auto* port = (si_port*)input_get_drvdata(idev);
    if (type != EV_FF || code != FF_RUMBLE) return 0;
    wr(port->si, SICOUTBUF(port->index), value ? CMD_RUMBLE_ON : CMD_RUMBLE_OFF);
    wr(port->si, SISR, SISR_WR);
    return 0;
}

// Also usable on a port without a device, as si_remove does. The timer must be stopped before idev
// is cleared and unregistered, since its callback reports through that pointer.
void si_remove_input(si_port* port) {
    port->registered = false;
    port->polling = false;
    timer_delete_sync(&port->timer);
    input_dev* idev = port->idev;
    port->idev = nullptr;
    if (idev) input_unregister_device(idev);
    // Otherwise the next keyboard on this port would begin with releases for keys held on the old
    // one.
    memset(port->old_keys, 0, sizeof(port->old_keys));
}

// Builds and registers the device for port->kind, which must be pad or keyboard. On failure the
// device is freed and registered stays false, so the scan a second later tries again.
void si_create_input(si_port* port) {
    input_dev* idev = input_allocate_device();
    if (!idev) {
        dev_err(port->si->dev, "failed to allocate input_dev\n");
        return;
    }
    idev->open = si_open;
    idev->close = si_close;
    // The device points at the port's own buffer, so si_scan must remove the old device before it
    // writes a new name there.
    idev->name = port->name;
    if (port->kind == KIND_PAD) {
        for (const pad_key& k : pad_keys) input_set_capability(idev, EV_KEY, k.code);
        static const unsigned sticks[] = {ABS_X, ABS_Y, ABS_RX, ABS_RY};
        for (unsigned a : sticks) input_set_abs_params(idev, a, 0, 255, 8, 8);
        input_set_abs_params(idev, ABS_HAT0X, -1, 1, 0, 0);
        input_set_abs_params(idev, ABS_HAT0Y, -1, 1, 0, 0);
        input_set_abs_params(idev, 9, -255, 255, 16, 16);
        input_set_abs_params(idev, 10, -255, 255, 16, 16);
        input_set_capability(idev, EV_FF, FF_RUMBLE);
        if (input_ff_create(idev, 1)) {
            input_free_device(idev);
            return;
        }
        idev->event = si_rumble;
    } else {
        input_set_bit(EV_KEY, idev->evbit);
        input_set_bit(EV_REP, idev->evbit);
        // A copy for this port, so remapping one keyboard leaves the others alone. It is refilled
        // whenever a device is created, which drops earlier remapping.
        memcpy(port->keycodes, gc_keyboard_map, sizeof(port->keycodes));
        idev->keycode = port->keycodes;
        idev->keycodesize = sizeof(port->keycodes[0]);
        idev->keycodemax = 256;
        for (int i = 0; i < 255; i++)
            if (gc_keyboard_map[i]) input_set_capability(idev, EV_KEY, gc_keyboard_map[i]);
    }
    // Must come before registration: the device can be opened as soon as it is registered, and
    // si_open finds its port through this pointer.
    input_set_drvdata(idev, port);
    port->idev = idev;
    int err = input_register_device(idev);
    if (err) {
        dev_err(port->si->dev, "input device registration failed (%d) for port %u\n", err, port->index + 1);
        input_free_device(idev);
        port->idev = nullptr;
        return;
    }
    port->registered = true;
}

// Maps the 16-bit id from the answer to a kind. Both all zeros and all ones count as an empty
// port.
int kind_of(u32 id) {
    switch (id) {
    case 0x0000: case 0xffff: return KIND_NONE;
    case 0x0900: case 0xa800: case 0xe960: case 0xe9a0: case 0xebb0: return KIND_PAD;
    case 0x0820: return KIND_KEYBOARD;
    case 0x0004: case 0x0800: return KIND_GBA;
    case 0x0500: return KIND_N64_PAD;
    case 0x0002: return KIND_N64_KEYBOARD;
    case 0x0200: return KIND_N64_MOUSE;
    case 0x0001: return KIND_N64_MIC;
    default: return KIND_UNKNOWN;
    }
}

// The values are thrown away; the reads themselves are wanted, to empty the input registers of old
// answers.
void si_read_inputs(si_drvdata* si) {
    for (int i = 0; i < SI_NUM_PORTS; i++) {
        (void)rd(si, SICINBUFH(i));
        (void)rd(si, SICINBUFL(i));
    }
}

// Identifies all ports, creates or removes input devices to match, then restarts the hardware's
// own polling. It sleeps while waiting for transfers. Runs never overlap: si_probe finishes its
// call before queueing the work, and the work queues itself again only after its own scan.
void si_scan(si_drvdata* si) {
    // Automatic polling is off while the ports are identified one by one. If the flush fails, the
    // ports keep their recorded state until the next scan.
    wr(si, SIPOLL, 0);
    if (si_flush(si)) return;
    si_read_inputs(si);
    for (unsigned i = 0; i < SI_NUM_PORTS; i++) {
        si_port* port = &si->ports[i];
        // Drops a completion left over from an earlier transfer, which would otherwise end this
        // wait at once.
        reinit_completion(&si->done);
        wr(si, SICOMCSR, SICOMCSR_TCINT | SICOMCSR_RDSTINT);
        si_read_inputs(si);
        // The answer arrives in the same buffer, so clearing it keeps the previous port's id from
        // being read as this one's.
        for (int k = 0; k < 32; k++) wr(si, SIIOBUF + 4 * k, 0);
        wr(si, SIIOBUF, 0);
        // Starts the transfer with the completion interrupt (0x40000000) enabled and the port
        // number in bits 1 and 2: port index 3 gives 0x40010307.
        wr(si, SICOMCSR, 0x40010301u | (i << 1));
        if (!wait_for_completion_timeout(&si->done, 100)) {
            // Masks and acknowledges the interrupt, then waits for a handler still running, so
            // that it cannot complete the next port's wait. The port keeps its previous kind and
            // device.
            wr(si, SICOMCSR, SICOMCSR_TCINT | SICOMCSR_RDSTINT);
            synchronize_irq((unsigned)si->irq);
            dev_err(si->dev, "port %u serial transfer timed out\n", i + 1);
            continue;
        }
        u32 id = 0;
        int kind = KIND_NONE;
        bool error = rd(si, SICOMCSR) & SICOMCSR_COMERR;
        if (error) {
            // Port 0 has the top byte of SISR and port 3 the lowest. For index 1 the shift is 16,
            // so its bits are 0x000f0000; writing back just those leaves the other ports' errors
            // and the write bit alone.
            unsigned shift = (3 - i) * 8;
            u32 bits = (rd(si, SISR) >> shift) & 0x0f;
            wr(si, SISR, bits << shift);
            if (si->latte && bits == 0x4) {
                error = false;  // a collision alone is no error on the Latte
            } else {
                // No response alone (0x8) is what an empty port gives, so it is not logged;
                // otherwise there would be a warning every second.
                if (bits & 0x7)
                    dev_warn(si->dev, "port %u transfer error: no response=%u collision=%u overrun=%u underrun=%u\n",
                             i + 1, (bits >> 3) & 1, si->latte ? 0 : (bits >> 2) & 1, (bits >> 1) & 1, bits & 1);
                id = 0xffff;
                kind = KIND_NONE;
            }
        }
        if (!error) {
            // The id is the upper half of the first word: 0x09000000 gives 0x0900, a pad.
            id = rd(si, SIIOBUF) >> 16;
            kind = kind_of(id);
            if (kind == KIND_UNKNOWN && (int)i + 1 == force_keyboard_port) {
                // Said at every scan that finds the unknown device there.
                dev_warn(si->dev, "port %u forced to keyboard mode\n", i + 1);
                kind = KIND_KEYBOARD;
                // The keyboard's own id replaces the unknown one, so the next scan sees no change
                // and does not rebuild the device every second.
                id = 0x0820;
            }
        }
        // Nothing changed, so at most a failed device creation is retried. A different id of the
        // same kind, such as 0x0900 becoming 0xe960, does count as a change and replaces the
        // device.
        if (kind == port->kind && id == port->id) {
            if ((kind == KIND_PAD || kind == KIND_KEYBOARD) && !port->registered) si_create_input(port);
            continue;
        }
        // Comes before kind and name change, because the timer callback reads the one and the old
        // device points at the other.
        if (port->registered) si_remove_input(port);
        port->id = id;
        port->kind = kind;
        strscpy(port->name, kind_names[kind], sizeof(port->name));
        if (kind == KIND_UNKNOWN) dev_info(si->dev, "port %u: unknown device 0x%04x\n", i + 1, id);
        else if (kind == KIND_NONE) dev_info(si->dev, "port %u: disconnected\n", i + 1);
        else dev_info(si->dev, "port %u: %s (0x%04x)%s\n", i + 1, port->name, id,
                      (kind == KIND_PAD || kind == KIND_KEYBOARD) ? "" : " unsupported");
        if (kind == KIND_PAD || kind == KIND_KEYBOARD) si_create_input(port);
    }
    wr(si, SIPOLL, 0);
    u32 enable = 0;
    for (unsigned i = 0; i < SI_NUM_PORTS; i++) {
        int kind = si->ports[i].kind;
        if (kind == KIND_PAD) wr(si, SICOUTBUF(i), CMD_GC_POLL);
        else if (kind == KIND_KEYBOARD) wr(si, SICOUTBUF(i), CMD_KB_POLL);
        else continue;
        // Port 0 is enabled by 0x80 and port 3 by 0x10. With pads on ports 0 and 2 the word
        // written to SIPOLL is 0x000701a0.
        enable |= 0x80u >> i;
    }
    wr(si, SIPOLL, enable | 0x00070100);
    si_flush(si);
    wr(si, SICOMCSR, SICOMCSR_TCINT | SICOMCSR_RDSTINT);
}

// The flag is tested again after the scan, as the driver may have begun stopping meanwhile. The
// next scan is queued when this one ends, so the interval is a second plus the scan's own time.
void si_scan_work(work_item* w) {
    si_drvdata* si = container_of(w, si_drvdata, work.work);
    if (si->flags & 1) return;
    si_scan(si);
    if (!(si->flags & 1)) queue_delayed_work(system_long_wq, &si->work, 1000);
}

int si_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    resource* res = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        dev_err(dev, "no io memory range found\n");
        return -ENODEV;
    }
    auto* si = (si_drvdata*)kzalloc(sizeof(si_drvdata), GFP_KERNEL);
    if (!si) {
        dev_err(dev, "failed to allocate si_drvdata\n");
        return -ENOMEM;
    }
    dev_set_drvdata(dev, si);
    si->io = (u8*)ioremap(res->start, res->end - res->start + 1);
    si->dev = dev;
    si->latte = dev->of_node && of_device_is_compatible(dev->of_node, "nintendo,latte-si");
    init_completion(&si->done);
    INIT_DELAYED_WORK(&si->work, si_scan_work);
    // Done before request_irq, so an interrupt left pending is acknowledged before the handler can
    // see it.
    si_reset(si);
    si->irq = platform_irq_by_index(pdev, 0);
    if (si->irq < 0) {
        int err = si->irq;
        iounmap(si->io);
        kfree(si);
        dev_set_drvdata(dev, nullptr);
        return err;
    }
    int err = request_irq((unsigned)si->irq, si_irq, 0, dev_name(dev), si);
    if (err) {
        dev_err(dev, "failed to request IRQ %d: %d\n", si->irq, err);
        iounmap(si->io);
        kfree(si);
        dev_set_drvdata(dev, nullptr);
        return err;
    }
    // Must precede the first scan, which may create a device whose open callback needs the timer
    // and the si pointer.
    for (unsigned i = 0; i < SI_NUM_PORTS; i++) {
        si_port* port = &si->ports[i];
        port->index = i;
        port->si = si;
        timer_setup(&port->timer, si_poll_port, 0);
        strscpy(port->name, kind_names[0], sizeof(port->name));
    }
    // Scanned directly, so pads and keyboards found now are registered before probe returns. It
    // needs the interrupt handler in place to see transfers end.
    si_scan(si);
    queue_delayed_work(system_long_wq, &si->work, 1000);
    return 0;
}

// The order matters: the flag and the cancelled work stop new scans, then the devices and timers
// go, and only then the interrupt, the mapping and the memory they used.
void si_remove(platform_dev* pdev) {
    auto* si = (si_drvdata*)dev_get_drvdata(&pdev->dev);
    if (!si) return;
    si->flags |= 1;
    cancel_delayed_work_sync(&si->work);
    for (si_port& port : si->ports) si_remove_input(&port);
    if (si->io) {
        si_reset(si);
        free_irq((unsigned)si->irq, si);
        iounmap(si->io);
    }
    dev_set_drvdata(&pdev->dev, nullptr);
    kfree(si);
}

// Stops scanning, timers and hardware but frees nothing and keeps the input devices registered, as
// the driver stays bound.
void si_shutdown(platform_dev* pdev) {
    auto* si = (si_drvdata*)dev_get_drvdata(&pdev->dev);
    if (!si) return;
    si->flags |= 1;
    cancel_delayed_work_sync(&si->work);
    for (si_port& port : si->ports) timer_delete_sync(&port.timer);
    si_reset(si);
}

// si_probe compares against the Latte string again to choose its collision handling, so the two
// must stay the same. The empty entry ends the table.
const of_match_entry si_of_match[] = {
    {"", "", "nintendo,flipper-si", nullptr},
    {"", "", "nintendo,hollywood-si", nullptr},
    {"", "", "nintendo,latte-si", nullptr},
    {},
};

platform_drv si_driver = {
    .probe = si_probe,
    .remove = si_remove,
    .shutdown = si_shutdown,
    .driver = {.name = "gcn-si", .of_match_table = si_of_match, .mod_name = "gcn_si"},
};

int si_init() {
    pr_info("%s - version %s\n", "Nintendo GameCube/Wii Serial Interface (SI) driver", "1.1t");
    return platform_driver_register(&si_driver);
}
}  // namespace

// Boot options are parsed before device initcalls run, so the chosen port is known by the first
// scan.
__setup("force_keyboard_port=", set_force_keyboard_port);
device_initcall(si_init);
