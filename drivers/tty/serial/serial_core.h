// The serial core: UART drivers register lines whose ports they describe
// and drive through a table of hardware operations; the core makes them
// terminal lines with a software transmit FIFO, modem lines, speeds and the
// serial-configuration requests.
#pragma once

#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/tty.h>
#include <orvex/types.h>
#include <orvex/wait.h>

// Ties UART drivers to terminal lines: a uart_drv points to an array of uart_line entries, and an
// entry points to the uart_hw_port attached to it, which carries the driver's operation table.
// Terminal requests enter through uart_tty_ops, find the line through the tty's private pointer
// and act on its port. A driver is registered before its ports are attached, and ports are removed
// before it is unregistered. The line outlives its port, so uart_port is null after removal.
struct console;
struct gpio_desc;
struct serial_port_device;
struct uart_hw_port;
struct uart_line;

// Port flags.
#define UPF_SPD_HI 0x10ull
#define UPF_SPD_VHI 0x20ull
#define UPF_SPD_SHI 0x1000ull
// HI and SHI together, so compare the whole value under UPF_SPD_MASK; testing the HI bit alone
// would also match WARP.
#define UPF_SPD_WARP 0x1010ull
#define UPF_SPD_MASK 0x1030ull
#define UPF_LOW_LATENCY 0x2000ull
#define UPF_AUTO_IRQ 0x80ull
#define UPF_SOFT_FLOW 0x400000ull
#define UPF_FIXED_PORT 0x20000000ull
#define UPF_DEAD 0x40000000ull
// The speed bits plus low latency (0x1030 | 0x2000). AUTO_IRQ lies outside this mask but inside
// UPF_CHANGE_MASK; SOFT_FLOW, FIXED_PORT and DEAD lie outside both.
#define UPF_USR_MASK 0x3030ull
#define UPF_CHANGE_MASK 0x17fffull
// Port status.
#define UPSTAT_CTS_ENABLE 0x1u
#define UPSTAT_AUTORTS 0x4u
#define UPSTAT_AUTOXOFF 0x10u
#define UPSTAT_SYNC_FIFO 0x20u
// Modem-control bits.
#define TIOCM_DTR 0x002u
#define TIOCM_RTS 0x004u
#define TIOCM_CTS 0x020u
#define TIOCM_CAR 0x040u
#define TIOCM_RNG 0x080u
#define TIOCM_DSR 0x100u
// RS-485 flags.
#define SER_RS485_ENABLED 0x1u
#define SER_RS485_RTS_ON_SEND 0x2u
#define SER_RS485_RTS_AFTER_SEND 0x4u
#define SER_RS485_RX_DURING_TX 0x10u
#define SER_RS485_TERMINATE_BUS 0x20u
#define SER_RS485_ADDRB 0x40u
#define SER_RS485_ADDR_RECV 0x80u
#define SER_RS485_ADDR_DEST 0x100u
#define SER_RS485_MODE_RS422 0x200u
// The flags from ENABLED to TERMINATE_BUS: 0x1 + 0x2 + 0x4 + 0x10 + 0x20. The addressing and
// RS-422 bits are left out.
#define SER_RS485_LEGACY_FLAGS 0x37u

struct serial_rs485 {
    u32 flags;
    u32 delay_rts_before_send;
    u32 delay_rts_after_send;
    u8 addr_recv;
    u8 addr_dest;
    u8 padding0[2];
    u32 padding1[4];
};
static_assert(sizeof(serial_rs485) == 32, "RS-485 record is 32 bytes");

struct serial_iso7816 {
    u32 flags, tg, sc_fi, sc_di, clk;
    u32 reserved[5];
};
static_assert(sizeof(serial_iso7816) == 40, "ISO 7816 record is 40 bytes");

// The user's get/set-serial record.
struct serial_struct {
    int type, line;
    unsigned port;
    // base_baud_rate is the UART clock divided by 16: a 1843200 Hz clock reads as 115200, and
    // setting 921600 makes the clock 14745600 Hz.
    int irq, flags, tx_fifo_size, custom_divisor, base_baud_rate;
    u16 close_delay_cs;
    u8 io_kind;
    char reserved_char;
    int hub6;
    u16 close_drain_cs, close_drain2_cs;
    u32 io_mem_base;
    u16 io_reg_shift;
    unsigned port_high_bits;
    u32 io_map_base;
};
static_assert(sizeof(serial_struct) == 60, "serial record is 60 bytes");

// Raise a modem-line counter under the port lock before waking delta_msr_wait: a waiter woken with
// no change in a counter it asked for keeps waiting.
struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buffer_overrun;
};

// Keep the member order: tables are built with designated initializers, which C++ requires in
// declaration order, and entries not named there are null.
struct uart_hw_ops {
    unsigned (*tx_drained)(uart_hw_port*);
    void (*modem_lines_write)(uart_hw_port*, unsigned mctrl);
    unsigned (*modem_lines_read)(uart_hw_port*);
    void (*tx_halt)(uart_hw_port*);
    void (*tx_begin)(uart_hw_port*);
    void (*throttle)(uart_hw_port*);
    void (*unthrottle)(uart_hw_port*);
    void (*send_priority_char)(uart_hw_port*, u8);
    void (*rx_halt)(uart_hw_port*);
    void (*rx_begin)(uart_hw_port*);
    void (*modem_status_on)(uart_hw_port*);
    void (*break_control)(uart_hw_port*, int);
    int (*startup)(uart_hw_port*);
    void (*shutdown)(uart_hw_port*);
    void (*flush_buffer)(uart_hw_port*);
    void (*termios_changed)(uart_hw_port*, ktermios*, const ktermios*);
    void (*ldisc_changed)(uart_hw_port*, ktermios*);
    void (*pm)(uart_hw_port*, unsigned state, unsigned old);
    const char* (*type)(uart_hw_port*);
    void (*port_release)(uart_hw_port*);
    int (*port_request)(uart_hw_port*);
    void (*port_configure)(uart_hw_port*, int flags);
    int (*port_verify)(uart_hw_port*, serial_struct*);
    int (*ioctl)(uart_hw_port*, unsigned, user_ptr<void>);
};

struct uart_hw_port {
    unsigned long iobase;
    u8* membase;
    unsigned irq;
    u32 uart_clock_hz;
    unsigned fifosize;
    u8 x_char;
    u8 regshift;
    u8 iotype;
    unsigned hub6;
    unsigned line;
    u32 mapbase;
    u64 flags;
    unsigned status;
    unsigned type;
    const uart_hw_ops* ops;
    unsigned custom_divisor;
    unsigned frame_time;  // nanoseconds per character
    unsigned mctrl;
    uart_icount icount;
    serial_rs485 rs485;
    // Describes what the port can do: flags is the set of allowed bits, and a nonzero delay marks
    // that delay as supported. With before = 1 and after = 0, requested delays of 500 and 7 become
    // 100 and 0.
    serial_rs485 rs485_supported;
    int (*rs485_config)(uart_hw_port*, ktermios*, serial_rs485*);
    gpio_desc* rs485_term_gpio;
    gpio_desc* rs485_rx_during_tx_gpio;
    serial_iso7816 iso7816;
    int (*iso7816_config)(uart_hw_port*, serial_iso7816*);
    spinlock_t lock;
    device* dev;
    serial_port_device* port_dev;
    uart_line* state;
    bool hw_stopped;
};

// The software transmit FIFO: a power-of-two ring over one page.
struct uart_xmit {
    u8* buf;
    unsigned head, tail, size;
};

struct uart_line {
    tty_port port;
    unsigned pm_state;
    uart_xmit xmit;
    atomic_t refcount;
    waitqueue_head remove_wait;
    uart_hw_port* uart_port;
};

struct uart_drv {
    const char* driver_name;
    const char* dev_name;
    int major, minor;
    unsigned nr;
    console* cons;
    uart_line* state;
    tty_drv* tty_driver;
};

extern "C" {
int uart_register_driver(uart_drv* drv);
void uart_unregister_driver(uart_drv* drv);
int uart_attach_port(uart_drv* drv, uart_hw_port* port);
void uart_port_remove(uart_drv* drv, uart_hw_port* port);
u32 uart_pick_baud_rate(uart_hw_port* port, ktermios* termios, const ktermios* old, u32 min, u32 max);
// Without CAP_SYS_ADMIN the speed flags and custom divisor may change, but a different irq or
// close delay gives -EPERM; repeating the current values succeeds. The tty may be null.
int uart_set_info(tty* t, uart_line* state, serial_struct* ss);
void uart_sanitize_serial_rs485(uart_hw_port* port, serial_rs485* rs485);
void uart_sanitize_serial_rs485_delays(uart_hw_port* port, serial_rs485* rs485);
void uart_write_wakeup(uart_hw_port* port);
extern const tty_driver_ops uart_tty_ops;
}
