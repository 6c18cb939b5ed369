// The EHCI controller driver's records: the controller, its queue heads
// and transfer descriptors (hardware words little-endian, as the EHCI
// standard has them, followed by the driver's own fields).
#pragma once

#include <orvex/dmapool.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/usb_hcd.h>

#include "hlwd_bounce.h"

#define EHCI_MAX_PORTS 15
#define EHCI_LIST_END 1u
#define QH_TYPE 2u

// Event timer indexes.
enum {
    EHCI_HRTIMER_POLL_ASS = 0, EHCI_HRTIMER_POLL_PSS, EHCI_HRTIMER_POLL_DEAD, EHCI_HRTIMER_UNLINK_INTR,
    EHCI_HRTIMER_FREE_ITDS, EHCI_HRTIMER_ACTIVE_UNLINK, EHCI_HRTIMER_START_UNLINK_INTR,
    EHCI_HRTIMER_ASYNC_UNLINKS, EHCI_HRTIMER_IAA_WATCHDOG, EHCI_HRTIMER_DISABLE_PERIODIC,
    EHCI_HRTIMER_DISABLE_ASYNC, EHCI_HRTIMER_IO_WATCHDOG, EHCI_HRTIMER_NUM_EVENTS
};

enum ehci_rh_state { EHCI_RH_HALTED = 0, EHCI_RH_SUSPENDED, EHCI_RH_RUNNING, EHCI_RH_STOPPING };

struct ehci_qtd {
    u32 hw_next, hw_alt_next, hw_token;
    u32 hw_buf[5];
    dma_addr_t qtd_dma;
    list_head qtd_list;
    urb* u;
    size_t length;
};

enum { QH_STATE_LINKED = 1, QH_STATE_UNLINK, QH_STATE_IDLE, QH_STATE_UNLINK_WAIT, QH_STATE_COMPLETING };

#define QH_UNLINK_HALTED 0x01
#define QH_UNLINK_SHORT_READ 0x02
#define QH_UNLINK_DUMMY_OVERLAY 0x04
#define QH_UNLINK_SHUTDOWN 0x08
#define QH_UNLINK_QUEUE_EMPTY 0x10
#define QH_UNLINK_REQUESTED 0x20

struct ehci_qh {
    // The hardware part, 32-byte aligned.
    u32 hw_next, hw_info1, hw_info2, hw_current;
    u32 hw_qtd_next, hw_alt_next, hw_token;
    u32 hw_buf[5];
    u32 hw_buf_hi[5];
    // The driver's part.
    dma_addr_t qh_dma;
    ehci_qh* qh_next;  // the next QH in the asynchronous ring
    list_head qtd_list;
    list_head unlink_node;
    ehci_qtd* dummy;
    usb_endpoint_rec* ep;
    usb_device* dev;
    unsigned unlink_cycle;
    u8 qh_state;
    u8 xacterrs;
    u8 unlink_reason;
    u8 is_out : 1, clearing_tt : 1, dequeue_during_giveback : 1, should_be_inactive : 1, needs_rescan : 1;
    u32 empty_since;
    // Periodic scheduling (interrupt QHs).
    unsigned period;     // microframes
    unsigned bw_period;  // microframes, at most 64
    int phase;           // microframe of the first slot; -1 until scheduled
    unsigned usecs;
    ehci_qh* intr_next;  // on the controller's interrupt list
};

struct ehci_ctrl {
    usb_host_ctrl* hcd;
    u8* caps;
    u8* regs;
    u32 hcs_params, hcc_params;
    unsigned big_endian_mmio : 1, big_endian_capbase : 1, need_io_watchdog : 1, is_shut_down : 1,
        per_port_change_event : 1, in_scan : 1, rescan_wanted : 1, iaa_in_progress : 1;
    u8 bus_release;
    u32 cmd_image;
    int hub_state;
    spinlock_t lock;
    // Events.
    wheel_timer event_timer;
    unsigned enabled_events;
    unsigned next_event;
    unsigned long event_expiry[EHCI_HRTIMER_NUM_EVENTS];
    unsigned async_count, ass_poll_count, died_poll_count;
    // Asynchronous schedule.
    ehci_qh* async;
    ehci_qh* qh_scan_next;
    list_head async_unlink;
    list_head async_idle;
    unsigned async_unlink_cycle;
    // Periodic schedule (frame list only).
    u32* periodic;
    dma_addr_t periodic_dma;
    unsigned frame_list_size;
    unsigned uframe_periodic_max;
    ehci_qh** pshadow;          // the software view of the frame list
    u8 bandwidth[64];           // microseconds reserved per microframe of 8 frames
    ehci_qh* intr_qhs;          // linked interrupt QHs
    list_head intr_unlink;
    unsigned intr_count, periodic_count, random_frame;
    unsigned iso_threshold;
    // Root hub.
    unsigned long port_deadline[EHCI_MAX_PORTS];
    u32 companion_mask;
    u32 owned_ports;
    u32 port_c_reset;
    u32 suspended_mask, resuming_mask, suspend_change_mask;
    unsigned long next_statechange;
    dma_pool* qh_pool;
    dma_pool* qtd_pool;
    dma_pool* itd_pool;
    dma_pool* sitd_pool;
};

static inline ehci_ctrl* hcd_to_ehci(usb_host_ctrl* hcd) { return (ehci_ctrl*)hcd_private(hcd); }
static inline usb_host_ctrl* ehci_to_hcd(ehci_ctrl* e) { return e->hcd; }

// Register offsets in the operational block.
#define EHCI_USBCMD 0x00
#define EHCI_USBSTS 0x04
#define EHCI_USBINTR 0x08
#define EHCI_FRINDEX 0x0c
#define EHCI_SEGMENT 0x10
#define EHCI_FRAME_LIST 0x14
#define EHCI_ASYNC_NEXT 0x18
#define EHCI_CONFIGFLAG 0x40
#define EHCI_PORTSC 0x44

#define CMD_RUN 0x1u
#define CMD_RESET 0x2u
#define CMD_PSE 0x10u
#define CMD_ASE 0x20u
#define CMD_IAAD 0x40u
#define CMD_LRESET 0x80u
#define CMD_PPCEE 0x8000u

#define STS_INT 0x1u
#define STS_ERR 0x2u
#define STS_PCD 0x4u
#define STS_FLR 0x8u
#define STS_FATAL 0x10u
#define STS_IAA 0x20u
#define STS_HALT 0x1000u
#define STS_PSS 0x4000u
#define STS_ASS 0x8000u
#define INTR_MASK (STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT)

#define PORT_CONNECT 0x1u
#define PORT_CSC 0x2u
#define PORT_PE 0x4u
#define PORT_PEC 0x8u
#define PORT_OC 0x10u
#define PORT_OCC 0x20u
#define PORT_RESUME 0x40u
#define PORT_SUSPEND 0x80u
#define PORT_RESET 0x100u
#define PORT_LS_MASK 0xc00u
#define PORT_POWER 0x1000u
#define PORT_OWNER 0x2000u
#define PORT_WKCONN_E 0x100000u
#define PORT_RWC_BITS (PORT_CSC | PORT_PEC | PORT_OCC)

#define QTD_TOGGLE 0x80000000u
#define QTD_IOC 0x8000u
#define QTD_STS_ACTIVE 0x80u
#define QTD_STS_HALT 0x40u
#define QTD_STS_DBE 0x20u
#define QTD_STS_BABBLE 0x10u
#define QTD_STS_XACT 0x08u
#define QTD_STS_MMF 0x04u
#define QTD_STS_STS 0x02u
#define QTD_STS_PING 0x01u
#define QTD_PID(t) (((t) >> 8) & 3)
#define QTD_CERR(t) (((t) >> 10) & 3)
#define QTD_LENGTH(t) (((t) >> 16) & 0x7fff)

#define QH_HEAD 0x00008000u
#define QH_TOGGLE_CTL 0x00004000u
#define QH_CONTROL_EP 0x08000000u

u32 ehci_read_reg(ehci_ctrl* e, unsigned reg);
void ehci_write_reg(ehci_ctrl* e, u32 value, unsigned reg);
int ehci_wait_reg(ehci_ctrl* e, unsigned reg, u32 mask, u32 done, unsigned usec);
void ehci_arm_event(ehci_ctrl* e, unsigned event, bool resched);
void ehci_cmd_set(ehci_ctrl* e, u32 bit);
void ehci_cmd_clear(ehci_ctrl* e, u32 bit);
int ehci_init_controller(usb_host_ctrl* hcd);
int ehci_reset_controller(ehci_ctrl* e);
extern const usb_host_driver_ops ehci_hlwd_driver_ops;

// The Hollywood glue's hooks in the EHCI table.
int ehci_hlwd_reset(usb_host_ctrl* hcd);
