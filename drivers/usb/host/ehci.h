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
// Element types in bits 1-2 of a periodic link.
#define ITD_TYPE 0u
#define QH_TYPE 2u
#define SITD_TYPE 4u
#define FSTN_TYPE 6u
#define EHCI_LINK_TYPE(l) ((l) & 6u)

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

struct usb_tt_rec;
struct ehci_tt_state;

// What the transaction translator of a full- or low-speed periodic
// endpoint carries for it (in its QH or isochronous stream).
struct ehci_per_sched {
    list_head ps_list;   // on its TT's users
    ehci_tt_state* tt;   // while bandwidth is reserved
    u16 tt_usecs;        // full-/low-speed bus time per service
    u16 cs_mask;         // start mask | complete mask << 8
    u8 bw_phase;         // frame of the first service in the 8-frame window
    u8 bw_period;        // frames, at most 8
    u8 phase_uf;         // microframe of the start split
};

// One transaction translator (per hub, or per port of a multiple-TT hub).
struct ehci_tt_state {
    list_head tt_list;   // on the controller's list
    list_head ps_list;   // periodic users
    usb_tt_rec* utt;
    int port;            // the hub port for a multiple-TT hub, else 0
    u16 bandwidth[8];    // microseconds used per frame of the 8-frame window
};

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
    unsigned usecs;      // start split for full and low speed
    unsigned c_usecs;    // complete split
    unsigned gap_uf;     // microframes the device's own transaction takes
    ehci_per_sched ps;
    ehci_qh* intr_next;  // on the controller's interrupt list
};

struct ehci_itd;
struct ehci_sitd;
struct ehci_stream;

// The software view of one periodic link: the element it names (the link's
// type says which member is meant).
union ehci_shadow {
    ehci_qh* qh;
    ehci_itd* itd;
    ehci_sitd* sitd;
    void* ptr;
};

// Transaction words of an iTD.
#define EHCI_ITD_ACTIVE 0x80000000u
#define EHCI_ISOC_BUF_ERR 0x40000000u
#define EHCI_ISOC_BABBLE 0x20000000u
#define EHCI_ISOC_XACTERR 0x10000000u
#define EHCI_ISOC_ERRS (EHCI_ISOC_BUF_ERR | EHCI_ISOC_BABBLE | EHCI_ISOC_XACTERR)
#define EHCI_ITD_LENGTH(t) (((t) >> 16) & 0xfff)
#define EHCI_ITD_IOC 0x8000u
// The frame of a descriptor or stream phase not placed yet.
#define EHCI_NO_FRAME 29999u
#define EHCI_ITD_NO_PACKET 0xffffu

// A high-speed isochronous transfer descriptor: one frame of a stream,
// up to a packet per microframe.
struct ehci_itd {
    // The hardware part, 32-byte aligned.
    u32 hw_next;
    u32 hw_transaction[8];
    u32 hw_bufp[7];
    u32 hw_bufp_hi[7];
    // The driver's part.
    dma_addr_t itd_dma;
    ehci_shadow itd_next;
    urb* u;
    ehci_stream* stream;
    list_head itd_list;  // in its stream's lists or the controller's cache
    unsigned frame;      // the frame it sits in (last sat in, on a free list)
    unsigned pg;         // the page pointer in use
    u32 pages_set;       // page pointers already given an address
    u32 page[7];
    u16 index[8];        // the URB's packet in each microframe
};

// Status bits of a siTD's transfer state.
#define EHCI_SITD_ACTIVE 0x80u
#define EHCI_SITD_ERR 0x40u
#define EHCI_SITD_DBE 0x20u
#define EHCI_SITD_BABBLE 0x10u
#define EHCI_SITD_XACT 0x08u
#define EHCI_SITD_MMF 0x04u
#define EHCI_SITD_IOC 0x80000000u
#define EHCI_SITD_LENGTH(t) (((t) >> 16) & 0x3ff)

// A full-speed isochronous transfer descriptor: one packet of a stream,
// moved by split transactions through the device's transaction translator.
struct ehci_sitd {
    // The hardware part, 32-byte aligned.
    u32 hw_next;
    u32 hw_fullspeed_ep;  // IN, TT port, TT hub, endpoint, address
    u32 hw_uframe;        // complete mask << 8 | start mask
    u32 hw_results;       // IOC, length, status
    u32 hw_buf[2];        // page 0 with the offset; page 1 with TP and T-count
    u32 hw_backpointer;
    u32 hw_buf_hi[2];
    // The driver's part.
    dma_addr_t sitd_dma;
    ehci_shadow sitd_next;
    urb* u;
    ehci_stream* stream;
    list_head sitd_list;  // in its stream's lists or the controller's cache
    unsigned frame;
    unsigned index;       // the URB's packet
};

// One packet of an isochronous URB, ready for a transaction word.
struct ehci_iso_packet {
    u32 transaction;  // an iTD's transaction word, or a siTD's transfer state
    u32 bufp;         // the 4 KiB page of its first byte (a siTD: its address)
    u32 page1;        // a siTD's second page word
    bool cross;
};

// The descriptors and packets of one isochronous URB before linking.
struct ehci_iso_sched {
    list_head td_list;
    unsigned span;          // microframes the URB covers
    unsigned first_packet;  // packets before it were late and are skipped
    ehci_iso_packet packet[];
};

// An isochronous endpoint's stream (kept in the endpoint's record).
struct ehci_stream {
    list_head td_list;    // descriptors in the schedule, in frame order
    list_head free_list;  // reusable descriptors
    usb_endpoint_rec* ep;
    unsigned next_uframe;
    unsigned usecs;       // per microframe of service
    unsigned period;      // microframes
    unsigned bw_period;   // microframes, at most 64
    unsigned phase;       // frame of the slot, EHCI_NO_FRAME until scheduled
    unsigned phase_uf;
    unsigned bw_phase;    // first microframe in the 64-microframe table
    unsigned bandwidth;   // what the bus counts while the stream is active
    u32 buf0, buf1, buf2;  // the endpoint bits of the first three page pointers
    int completing;
    // Full-speed streams (through a transaction translator).
    bool highspeed;
    u32 address;          // the siTD's endpoint word
    u32 splits;           // complete mask << 8 | start mask, at the phase's microframe
    unsigned c_usecs;     // complete-split time per service
    usb_device* udev;
    ehci_per_sched ps;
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
    unsigned async_count, ass_poll_count, pss_poll_count, died_poll_count;
    // Asynchronous schedule.
    ehci_qh* async;
    ehci_qh* qh_scan_next;
    list_head async_unlink;
    list_head async_idle;
    unsigned async_unlink_cycle;
    // The overlay of the first unlinked QH as last seen: while it changes
    // the controller may still be working on a cached copy.
    u32 old_current, old_token;
    unsigned active_unlink_rechecks;
    // Periodic schedule (frame list only).
    u32* periodic;
    dma_addr_t periodic_dma;
    unsigned frame_list_size;
    unsigned uframe_periodic_max;
    ehci_shadow* pshadow;       // the software view of the frame list
    u8 bandwidth[64];           // microseconds reserved per microframe of 8 frames
    ehci_qh* intr_qhs;          // linked interrupt QHs
    list_head intr_unlink;
    list_head intr_unlink_wait;     // idle interrupt QHs to unlink later
    unsigned intr_unlink_wait_cycle;
    unsigned intr_count, periodic_count, random_frame;
    unsigned iso_threshold;
    unsigned isoc_count, last_iso_frame;
    list_head cached_itd_list;  // freed iTDs the controller may still read
    ehci_itd* last_itd_to_free;
    list_head cached_sitd_list;  // and siTDs
    ehci_sitd* last_sitd_to_free;
    list_head tt_list;          // transaction translators with periodic users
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
