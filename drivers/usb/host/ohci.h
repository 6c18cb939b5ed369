// The OHCI controller driver's records: the controller, its endpoint and
// transfer descriptors (each a hardware part the controller reads, in
// little-endian, and a software part), and the per-URB record.
#pragma once

#include <orvex/dmapool.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/usb_hcd.h>

// Registers.
#define OHCI_REVISION 0x00
#define OHCI_CONTROL 0x04
#define OHCI_CMDSTATUS 0x08
#define OHCI_INTRSTATUS 0x0c
#define OHCI_INTRENABLE 0x10
#define OHCI_INTRDISABLE 0x14
#define OHCI_HCCA 0x18
#define OHCI_ED_PERIODCURRENT 0x1c
#define OHCI_ED_CONTROLHEAD 0x20
#define OHCI_ED_CONTROLCURRENT 0x24
#define OHCI_ED_BULKHEAD 0x28
#define OHCI_ED_BULKCURRENT 0x2c
#define OHCI_DONEHEAD 0x30
#define OHCI_FMINTERVAL 0x34
#define OHCI_FMREMAINING 0x38
#define OHCI_FMNUMBER 0x3c
#define OHCI_PERIODICSTART 0x40
#define OHCI_LSTHRESH 0x44
#define OHCI_RH_A 0x48
#define OHCI_RH_B 0x4c
#define OHCI_RH_STATUS 0x50
// Ports count from 0 and lie four bytes apart: OHCI_RH_PORT(2) is 0x54 + 8 = 0x5c.
#define OHCI_RH_PORT(n) (0x54 + 4 * (n))

// HcControl.
#define OHCI_CTRL_CBSR 0x3u
#define OHCI_CTRL_PLE 0x4u
#define OHCI_CTRL_IE 0x8u
#define OHCI_CTRL_CLE 0x10u
#define OHCI_CTRL_BLE 0x20u
#define OHCI_CTRL_HCFS 0xc0u
#define OHCI_CTRL_IR 0x100u
#define OHCI_CTRL_RWC 0x200u
#define OHCI_CTRL_RWE 0x400u
// The four OHCI_USB_ values are states of the two-bit field masked by OHCI_CTRL_HCFS, not separate
// flags. Compare after masking: testing only the 0x40 bit would match both resume (0x40) and
// suspend (0xc0).
#define OHCI_USB_RESET 0x00u
#define OHCI_USB_RESUME 0x40u
#define OHCI_USB_OPER 0x80u
#define OHCI_USB_SUSPEND 0xc0u
// HcCommandStatus.
#define OHCI_HCR 0x1u
#define OHCI_CLF 0x2u
#define OHCI_BLF 0x4u
#define OHCI_OCR 0x8u
// Interrupts.
#define OHCI_INTR_SO 0x1u
#define OHCI_INTR_WDH 0x2u
#define OHCI_INTR_SF 0x4u
#define OHCI_INTR_RD 0x8u
#define OHCI_INTR_UE 0x10u
#define OHCI_INTR_FNO 0x20u
#define OHCI_INTR_RHSC 0x40u
#define OHCI_INTR_OC 0x40000000u
// Master gate: the other enable bits raise no interrupt while this one is clear.
#define OHCI_INTR_MIE 0x80000000u
// Root hub.
#define RH_A_NDP 0xffu
#define RH_A_PSM 0x100u
#define RH_A_NPS 0x200u
#define RH_A_DT 0x400u
#define RH_A_OCPM 0x800u
#define RH_A_NOCP 0x1000u
#define RH_A_POTPGT 0xff000000u
#define RH_HS_LPS 0x1u
#define RH_HS_OCI 0x2u
#define RH_HS_DRWE 0x8000u
#define RH_HS_LPSC 0x10000u
#define RH_HS_OCIC 0x20000u
#define RH_PS_CCS 0x1u
#define RH_PS_PES 0x2u
#define RH_PS_PSS 0x4u
#define RH_PS_POCI 0x8u
#define RH_PS_PRS 0x10u
#define RH_PS_PPS 0x100u
#define RH_PS_LSDA 0x200u
#define RH_PS_CSC 0x10000u
#define RH_PS_PESC 0x20000u
#define RH_PS_PSSC 0x40000u
#define RH_PS_OCIC 0x80000u
#define RH_PS_PRSC 0x100000u

// Quirk word.
#define OHCI_QUIRK_INITRESET 0x4u
#define OHCI_QUIRK_BE_MMIO 0x10u
#define OHCI_QUIRK_HUB_POWER 0x100u

// ED and TD words.
#define ED_DEQUEUE 0x08000000u
#define ED_ISO 0x8000u
#define ED_SKIP 0x4000u
#define ED_LOWSPEED 0x2000u
#define ED_OUT 0x0800u
#define ED_IN 0x1000u
// ED_H (halted) and ED_C (toggle carry) sit in the low bits of hwHeadP, unlike the flags above,
// which belong to hwINFO. Mask them off before using the head as an address.
#define ED_H 0x1u
#define ED_C 0x2u
// Takes the word in CPU order, so swap it first. The result is 0 to 15, which fits the 16 entries
// of ohci_cc_status; 0xf0000000 gives 15.
#define TD_CC_GET(info) (((info) >> 28) & 0xf)
#define TD_CC 0xf0000000u
// The mask keeps the delay inside its three bits: TD_DI_SET(6) is 0x00c00000, while 9 would wrap
// to 1.
#define TD_DI_SET(x) (((x) & 7u) << 21)
#define TD_DP_SETUP 0x00000000u
#define TD_DP_OUT 0x00080000u
#define TD_DP_IN 0x00100000u
#define TD_DP 0x00180000u
#define TD_R 0x00040000u
// Bit 25 makes the controller take the toggle from the TD itself. With TD_T_TOGGLE it uses the
// carry kept in the ED.
#define TD_T_DATA0 0x02000000u
#define TD_T_DATA1 0x03000000u
#define TD_T_TOGGLE 0x00000000u
#define TD_ISO 0x00010000u
// All condition code bits set marks a TD the controller has not yet completed.
#define TD_NOTACCESSED 0xf0000000u

// The controller reads this layout directly, so field order and size are fixed: four words make 16
// bytes and eight halfwords another 16.
struct ohci_td_hw {
    u32 hwINFO, hwCBP, hwNextTD, hwBE;
    u16 hwPSW[8];
};
static_assert(sizeof(ohci_td_hw) == 32);

struct ohci_ed_hw {
    u32 hwINFO, hwTailP, hwHeadP, hwNextED;
};
static_assert(sizeof(ohci_ed_hw) == 16);

struct ohci_ed;

// Software side of one transfer descriptor. The CPU reaches the hardware part through hw, while
// td_dma is the bus address that goes into descriptor words such as hwHeadP.
struct ohci_td {
    ohci_td_hw* hw;
    int index;
    ohci_ed* ed;
    ohci_td* td_hash;
    ohci_td* next_dl_td;
    urb* u;
    dma_addr_t data_dma;
    dma_addr_t td_dma;
    list_head td_list;
    bool on_done_list;
};

enum { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

// Software side of one endpoint. As with a TD, hw is the CPU's pointer and dma the bus address;
// the latter is what gets written to a list head register.
struct ohci_ed {
    ohci_ed_hw* hw;
    dma_addr_t dma;
    ohci_td* dummy;
    ohci_ed* ed_next;
    ohci_ed* ed_prev;
    list_head td_list;
    list_head in_use_list;
    u8 state, type;
    u8 branch;
    u16 interval;
    u16 load;
    u16 last_iso;      // the frame of the stream's last packet
    u16 tick;
    u8 iso_completing;  // an URB of the endpoint is being given back
    unsigned takeback_wdh_cnt;
    ohci_td* pending_td;
    usb_device* udev;
};

struct ohci_urb_priv {
    ohci_ed* ed;
    u16 length, td_cnt;
    list_head pending;
    // Must stay last. sizeof does not count these slots, so an allocation has to add them: three
    // TDs need sizeof(ohci_urb_priv) + 3 * sizeof(ohci_td*).
    ohci_td* td[];
};

// The hardware's periodic schedule has 32 heads, one per frame before it repeats. As 32-bit words
// they take the first 128 of the 256 HCCA bytes.
#define NUM_INTS 32
#define TD_HASH_SIZE 64

struct ohci_ctrl {
    usb_host_ctrl* hcd;
    u8* regs;
    u32* hcca;   // 256 bytes: interrupt table, frame number, done head
    dma_addr_t hcca_dma;
    // Software copy of the control register. Code that changes the register for a moment, as the
    // Hollywood glue does with CLE, writes this value back afterwards, so lasting changes must be
    // made here too.
    u32 ctl_image;
    u32 fminterval;
    u32 quirks;
    int rh_state;  // 0 halted, 2 running
    unsigned num_ports;
    ohci_ed* periodic[NUM_INTS];
    unsigned load[NUM_INTS];
    ohci_ed* ed_controltail;
    ohci_ed* ed_bulktail;
    ohci_ed* ed_rm_list;
    ohci_td* dl_start;
    ohci_td* dl_end;
    ohci_td* td_hash[TD_HASH_SIZE];
    list_head pending;
    list_head eds_in_use;
    spinlock_t lock;
    wheel_timer io_watchdog;
    unsigned prev_frame_no;
    u32 prev_donehead;
    unsigned wdh_cnt, prev_wdh_cnt;
    unsigned long next_statechange;
    // Null until the first control URB. The Hollywood glue rebuilds whichever of the pair is
    // missing, and dummy_td is set last, so when it is non-null the ED is already filled in.
    ohci_ed* dummy_ed;
    ohci_td* dummy_td;
    dma_pool* td_pool;
    dma_pool* ed_pool;
    kmem_cache* td_cache;
    kmem_cache* ed_cache;
};

#define RH_HALTED 0
#define RH_RUNNING 2
// Larger than any 16-bit frame number, so it cannot be mistaken for one.
#define IO_WATCHDOG_OFF 0xffffff00u
#define IO_WATCHDOG_DELAY 275

// The record lives in the host controller's private area, so it is not allocated or freed
// separately.
static inline ohci_ctrl* hcd_to_ohci(usb_host_ctrl* hcd) { return (ohci_ctrl*)hcd_private(hcd); }

u32 ohci_read_reg(ohci_ctrl* o, unsigned reg);
void ohci_write_reg(ohci_ctrl* o, u32 value, unsigned reg);
ohci_td* ohci_alloc_td(ohci_ctrl* o, gfp_t flags);
void ohci_free_td(ohci_ctrl* o, ohci_td* td);
ohci_ed* ohci_alloc_ed(ohci_ctrl* o, gfp_t flags);
void ohci_free_ed(ohci_ctrl* o, ohci_ed* ed);
// Zero means success. The Hollywood start hook calls this first, then ohci_start_controller, and
// calls ohci_teardown only when the second step fails.
int ohci_init_controller(usb_host_ctrl* hcd);
int ohci_start_controller(usb_host_ctrl* hcd);
void ohci_teardown(usb_host_ctrl* hcd);
int ohci_queue_urb(usb_host_ctrl* hcd, urb* u, gfp_t flags);
extern const usb_host_driver_ops ohci_hlwd_driver_ops;
extern const int ohci_cc_status[16];

// The Hollywood glue's hooks in the OHCI table.
int ohci_hlwd_start(usb_host_ctrl* hcd);
// Can busy-wait before it queues, for 250 microseconds on each bulk URB, and returns -ENOMEM
// without queueing if the dummy descriptors cannot be allocated.
int ohci_hlwd_urb_enqueue(usb_host_ctrl* hcd, urb* u, gfp_t flags);
