// The USB Gecko adapter on an EXI channel: the wrapper's console.
#include "io.h"
#include "ops.h"

namespace {

constexpr u32 EXI_CSR = 0x00;   // status and chip select
constexpr u32 EXI_CR = 0x0c;    // control
constexpr u32 EXI_DATA = 0x10;  // immediate data
constexpr u32 EXI_CHANNEL_STRIDE = 0x14;

constexpr u32 EXI_CS0_CLK5 = 0xd0;
constexpr u32 EXI_CR_RW2_START = 0x19;  // read and write 2 bytes, start

constexpr u32 UG_CMD_ID = 0x90000000;
constexpr u32 UG_ID = 0x04700000;
constexpr u32 UG_CMD_TX_STATUS = 0xc0000000;
constexpr u32 UG_TX_READY = 0x04000000;
constexpr u32 UG_CMD_TX = 0xb0000000;
constexpr int UG_READY_TRIES = 17;

bool is_gecko_at(u32 base) {
    ug_io_base = base;
    if (ug_io_transaction(UG_CMD_ID) == UG_ID) return true;
    ug_io_base = 0;
    return false;
}

}  // namespace

extern "C" {

u32 ug_io_base;

u32 ug_io_transaction(u32 in) {
    u32 base = ug_io_base;
    out_be32(base + EXI_CSR, EXI_CS0_CLK5);
    out_be32(base + EXI_DATA, in);
    out_be32(base + EXI_CR, EXI_CR_RW2_START);
    while (in_be32(base + EXI_CR) & 1) {
    }
    out_be32(base + EXI_CSR, 0);
    return in_be32(base + EXI_DATA);
}

void ug_putc(char c) {
    if (!ug_io_base) return;
    for (int i = 0; i < UG_READY_TRIES; i++) {
        if (ug_io_transaction(UG_CMD_TX_STATUS) & UG_TX_READY) {
            ug_io_transaction(UG_CMD_TX | (u32(u8(c)) << 20));
            return;
        }
    }
}

void ug_console_write(const char* buf, int len) {
    for (int i = 0; i < len; i++) {
        if (buf[i] == '\n') ug_putc('\r');
        ug_putc(buf[i]);
    }
}

void* ug_probe() {
    ug_io_base = 0;
    if (!dt_ops.find_node_by_compatible || !dt_ops.getprop) return nullptr;
    void* exi = dt_ops.find_node_by_compatible(nullptr, "nintendo,flipper-exi");
    if (!exi) return nullptr;
    u32 reg;
    if (dt_ops.getprop(exi, "virtual-reg", &reg, sizeof(reg)) != 4 || reg == 0) return nullptr;
    if (is_gecko_at(reg) || is_gecko_at(reg + EXI_CHANNEL_STRIDE))
        return reinterpret_cast<void*>(uintptr_t(ug_io_base));
    return nullptr;
}

}  // extern "C"
