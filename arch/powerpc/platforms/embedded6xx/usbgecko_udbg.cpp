// USB Gecko early console: a USB serial bridge in a memory-card slot,
// reached through one channel of the EXI bus.
#include <asm/io.h>
#include <asm/mmu.h>
#include <asm/udbg.h>

namespace {

// These offsets count from the start of one channel's registers. Channel 1 starts 0x14 bytes after
// channel 0, so its data register is at 0x14 + 0x10 = 0x24 in the block.
constexpr unsigned kExiCsr = 0x00;
constexpr unsigned kExiCr = 0x0c;
constexpr unsigned kExiData = 0x10;
constexpr unsigned kExiChannelStride = 0x14;
constexpr u32 kSelect = 0xd0;
constexpr u32 kTransferRw = 0x19;

constexpr u32 kCmdIdentify = 0x90000000;
constexpr u32 kCmdTxStatus = 0xc0000000;
constexpr u32 kCmdSend = 0xb0000000;
constexpr u32 kCmdRxStatus = 0xd0000000;
constexpr u32 kCmdReceive = 0xa0000000;
constexpr u32 kAdapterId = 0x04700000;
constexpr u32 kReady = 0x04000000;
constexpr u32 kValid = 0x08000000;
constexpr int kStatusPolls = 101;

// EXI registers through the early I/O block translation (data BAT 1).
constexpr unsigned long kEarlyExiBase = 0xfffe6800;

// Runs one select, transfer, deselect cycle. The command must be in the data register before the
// control write starts the transfer. Bit 0 of the control register reads as 1 while the transfer
// runs, and afterwards the same data register holds the adapter's reply.
u32 exi_transaction(volatile u8* base, u32 cmd) {
    out_be32(base + kExiCsr, kSelect);
    out_be32(base + kExiData, cmd);
    out_be32(base + kExiCr, kTransferRw);
    while (in_be32(base + kExiCr) & 1) {
    }
    out_be32(base + kExiCsr, 0);
    return in_be32(base + kExiData);
}

}  // namespace

volatile void* ug_io_base;

// Needs ug_io_base to be set, and does not test it. The character functions below return early on
// a null base before they get here.
extern "C" u32 ug_io_transaction(u32 cmd) { return exi_transaction((volatile u8*)ug_io_base, cmd); }

static bool ug_tx_ready() { return ug_io_transaction(kCmdTxStatus) & kReady; }
static bool ug_rx_ready() { return ug_io_transaction(kCmdRxStatus) & kReady; }

static void ug_raw_putc(char c) {
    int i = 0;
    while (i < kStatusPolls && !ug_tx_ready()) i++;
    if (i == kStatusPolls) return;  // transmitter stays busy: the byte is lost
    // The byte goes into bits 20 to 27 of the command: 'A' (0x41) gives 0xb0000000 | 0x04100000 =
    // 0xb4100000. The u8 cast stops a char of 0x80 or more from sign-extending, where char is
    // signed, and overwriting the command bits.
    ug_io_transaction(kCmdSend | ((u32)(u8)c << 20));
}

extern "C" void ug_putc(char c) {
    if (!ug_io_base) return;
    if (c == '\n') ug_raw_putc('\r');
    ug_raw_putc(c);
}

extern "C" int ug_read_char() {
    if (!ug_io_base) return -1;
    for (int i = 0; i < kStatusPolls && !ug_rx_ready(); i++) {
    }
    // The receive command is sent even when the polls ran out, so the valid bit in the reply
    // decides. A reply of 0x08410000 yields 0x41, and a received 0xff comes back as 255, distinct
    // from -1.
    u32 reply = ug_io_transaction(kCmdReceive);
    return (reply & kValid) ? (int)((reply >> 16) & 0xff) : -1;
}

extern "C" int ug_poll_char() {
    if (!ug_io_base) return -1;
    // Asking for the status first keeps an idle poll to one transaction. Calling ug_read_char
    // directly would spend up to 101 of them.
    return ug_rx_ready() ? ug_read_char() : -1;
}

extern "C" int ug_debug_getchar() {
    int c;
    while ((c = ug_read_char()) < 0) {
    }
    return c;
}

// Rewrites ug_io_base on each call, trying channel 0 before channel 1. With no adapter it leaves
// null, which also turns an earlier working console off, because the character functions test that
// pointer.
extern "C" volatile void* ug_debug_probe(volatile void* exi_base) {
    volatile u8* ch0 = (volatile u8*)exi_base;
    volatile u8* ch1 = ch0 + kExiChannelStride;
    if (exi_transaction(ch0, kCmdIdentify) == kAdapterId)
        ug_io_base = ch0;
    else if (exi_transaction(ch1, kCmdIdentify) == kAdapterId)
        ug_io_base = ch1;
    else
        ug_io_base = nullptr;
    return ug_io_base;
}

static void ug_hooks_install() {
    udbg_putc = ug_putc;
    udbg_getc = ug_debug_getchar;
    udbg_getc_poll = ug_poll_char;
}

extern "C" void usbgecko_early_setup() {
    if (!ug_debug_probe((volatile void*)kEarlyExiBase)) return;
    ug_hooks_install();
    // Maps 128 KiB at 0xfffe0000 to physical 0x0d000000, so kEarlyExiBase, 0x6800 into the block,
    // reaches 0x0d006800.
    setbat(1, 0xfffe0000, 0x0d000000, 0x20000, _PAGE_KERNEL_NCG);
}

// Set-up from the device tree: the EXI block of the tree's
// "nintendo,flipper-exi" node, mapped through ioremap, replaces the early
// mapping.  The console machine's probe and set-up call it.
#include <asm/setup.h>
#include <libfdt.h>

extern "C" void ug_udbg_init() {
    if (ug_io_base) early_debug_printf("%s: early -> final\n", "ug_udbg_init");
    const void* fdt = __va(boot_tree_phys);
    int node = fdt_node_offset_by_compatible(fdt, -1, "nintendo,flipper-exi");
    if (node < 0) {
        early_debug_printf("%s: EXI node not found\n", "ug_udbg_init");
        // Returning here, or when the mapping fails below, leaves ug_io_base and the hooks of an
        // early set-up as they were.
        return;
    }
    int parent = fdt_parent_offset(fdt, node);
    int ac = fdt_address_cells(fdt, parent), sc = fdt_size_cells(fdt, parent);
    int len;
    const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
    volatile void* base = nullptr;
    // The two cells are read directly as address and size, so the parent must use one cell for
    // each, and the property must hold at least 2 * 4 = 8 bytes.
    if (reg && ac == 1 && sc == 1 && len >= 8)
        base = ioremap(fdt32_to_cpu(reg[0]), fdt32_to_cpu(reg[1]));
    if (!base) {
        early_debug_printf("%s: failed to setup EXI io base\n", "ug_udbg_init");
        return;
    }
    if (!ug_debug_probe(base)) {
        early_debug_printf("usbgecko_udbg: not found\n");
        // The failed probe has already set ug_io_base to null, so nothing here still points into
        // the mapping being removed.
        iounmap(base);
        return;
    }
    ug_hooks_install();
    early_debug_printf("usbgecko_udbg: ready\n");
}
