// USB mass storage: the per-device record shared by the transports, the
// driver and the unusual-device table.
#pragma once

#include <orvex/completion.h>
#include <orvex/mutex.h>
#include <orvex/scsi.h>
#include <orvex/usb.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Quirk bits.
#define US_FL_SINGLE_LUN (1ull << 0)
#define US_FL_NEED_OVERRIDE (1ull << 1)
// The "usb_storage.quirks" parameter cannot change this bit. An entry with the letter m turns
// US_FL_SINGLE_LUN | US_FL_SCM_MULT_TARG into US_FL_MAX_SECTORS_64 | US_FL_SCM_MULT_TARG.
#define US_FL_SCM_MULT_TARG (1ull << 2)
#define US_FL_FIX_INQUIRY (1ull << 3)
#define US_FL_FIX_CAPACITY (1ull << 4)
#define US_FL_IGNORE_RESIDUE (1ull << 5)
#define US_FL_BULK32 (1ull << 6)
#define US_FL_NOT_LOCKABLE (1ull << 7)
#define US_FL_GO_SLOW (1ull << 8)
#define US_FL_NO_WP_DETECT (1ull << 9)
#define US_FL_MAX_SECTORS_64 (1ull << 10)
#define US_FL_IGNORE_DEVICE (1ull << 11)
#define US_FL_CAPACITY_HEURISTICS (1ull << 12)
#define US_FL_MAX_SECTORS_MIN (1ull << 13)
#define US_FL_BULK_IGNORE_TAG (1ull << 14)
#define US_FL_SANE_SENSE (1ull << 15)
#define US_FL_CAPACITY_OK (1ull << 16)
#define US_FL_BAD_SENSE (1ull << 17)
#define US_FL_NO_READ_DISC_INFO (1ull << 18)
#define US_FL_NO_READ_CAPACITY_16 (1ull << 19)
#define US_FL_INITIAL_READ10 (1ull << 20)
#define US_FL_WRITE_CACHE (1ull << 21)
#define US_FL_NEEDS_CAP16 (1ull << 22)
#define US_FL_IGNORE_UAS (1ull << 23)
#define US_FL_BROKEN_FUA (1ull << 24)
#define US_FL_NO_ATA_1X (1ull << 25)
#define US_FL_NO_REPORT_OPCODES (1ull << 26)
#define US_FL_MAX_SECTORS_240 (1ull << 27)
#define US_FL_NO_REPORT_LUNS (1ull << 28)
#define US_FL_ALWAYS_SYNC (1ull << 29)
#define US_FL_NO_SAME (1ull << 30)
// The ull suffix matters most here: a plain int 1 shifted by 31 lands in the sign bit, and
// widening that to the u64 quirks would set bits 32 to 63 too.
#define US_FL_SENSE_AFTER_SYNC (1ull << 31)

// State bits.
enum {
    // These are bit positions, not masks like the US_FL_ values: read10_succeeded is 8, so its
    // mask is 1 << 8, and urb_active is 0, which or-ed in directly would set nothing.
    urb_active = 0,
    sg_active,
    aborting,
    disconnecting,
    resetting,
    timed_out,
    scan_pending,
    read10_retry_needed,
    read10_succeeded,
};

// Transfer outcomes and transport outcomes.
enum { USB_STOR_XFER_GOOD = 0, USB_STOR_XFER_SHORT, USB_STOR_XFER_STALLED, USB_STOR_XFER_LONG, USB_STOR_XFER_ERROR };
// The two sets overlap in number but not in meaning: 3 is USB_STOR_XFER_LONG above and
// USB_STOR_TRANSPORT_ERROR here, so a transfer result has to be translated before a transport
// returns it.
enum { USB_STOR_TRANSPORT_GOOD = 0, USB_STOR_TRANSPORT_FAILED, USB_STOR_TRANSPORT_NO_SENSE, USB_STOR_TRANSPORT_ERROR };

// Command-set and transport codes of the interface.
enum { USB_SC_RBC = 1, USB_SC_8020 = 2, USB_SC_QIC = 3, USB_SC_UFI = 4, USB_SC_8070 = 5, USB_SC_SCSI = 6,
       USB_SC_LOCKABLE = 7, USB_SC_DEVICE = 0xff, USB_SC_CYP_ATACB = 0xf1 };
enum { USB_PR_CBI = 0, USB_PR_CB = 1, USB_PR_BULK = 0x50, USB_PR_DPCM_USB = 0xf0, USB_PR_DEVICE = 0xff };

struct ustor_device;
// One row of unusual_devs, found by the index of the matching row in usb_storage_ids. It holds no
// ids or quirk bits; those are in the id row, the bits in its driver_info.
struct unusual_dev {
    // Null in class rows such as row 347, so test it before comparing or printing.
    const char* vendor_name;
    const char* product_name;
    u8 use_protocol;
    u8 use_transport;
    int (*initfunction)(ustor_device* us);
};

// Lives inside the hostdata area of its scsi_host, so it shares the host's lifetime and is not
// freed on its own.
struct ustor_device {
    mutex device_lock;
    usb_device* usb_dev;
    usb_interface* usb_intf;
    const unusual_dev* unusual_entry;
    u64 quirks;
    unsigned long state;
    unsigned send_bulk_pipe, recv_bulk_pipe, send_ctrl_pipe, recv_ctrl_pipe, recv_intr_pipe;
    const char* transport_text;
    const char* protocol_text;
    u32 csw_signature;
    u8 subclass, protocol, max_lun, intf_number, ep_interval;
    // The bulk and cb transports below fit this signature, and their reset functions fit
    // reset_transport.
    int (*transport)(scsi_command* cmd, ustor_device* us);
    int (*reset_transport)(ustor_device* us);
    void (*protocol_handler)(scsi_command* cmd, ustor_device* us);
    scsi_command* srb;
    u32 tag;
    char host_text[32];
    urb* work_urb;
    usb_sg_req work_sg;  // the data stage of the command in progress
    u8* setup;
    u8* io_buffer;
    dma_addr_t io_buffer_dma;
    u8* sense_buf;  // the automatic REQUEST SENSE reads here
    task_struct* ctrl_thread;
    completion command_ready;
    completion notify;
    waitqueue_head delay_wait;
    delayed_work_item scan_work;
    void* extra;
    // Receives extra as a bare pointer, so whoever sets extra must also set a function here that
    // knows its real type.
    void (*extra_release)(void*);
    u32 last_sector_workaround;
    u32 last_sector_failures;
    bool truinst_created;  // the Sierra initialiser's "truinst" file is on the interface
};

// The Sierra initialiser's interface file (unusual_devs.cpp).
extern const device_attribute ustor_truinst_attr;

// Pure pointer arithmetic: us must be the record embedded in a host, since a copy or a separately
// allocated one yields a meaningless host pointer.
static inline scsi_host* us_to_host(ustor_device* us) { return (scsi_host*)((char*)us - offsetof(scsi_host, hostdata)); }
static inline ustor_device* host_to_us(scsi_host* host) { return (ustor_device*)shost_priv(host); }

// Transports.
void ustor_invoke_transport(scsi_command* cmd, ustor_device* us);
int ustor_bulk_transport(scsi_command* cmd, ustor_device* us);
int ustor_cb_transport(scsi_command* cmd, ustor_device* us);
int ustor_bulk_reset(ustor_device* us);
int ustor_cb_reset(ustor_device* us);
void ustor_transparent_scsi_command(scsi_command* cmd, ustor_device* us);
void ustor_pad12_command(scsi_command* cmd, ustor_device* us);
void ustor_ufi_command(scsi_command* cmd, ustor_device* us);
int ustor_bulk_max_lun(ustor_device* us);
int ustor_port_reset(ustor_device* us);
void ustor_stop_transport(ustor_device* us);
void ustor_report_device_reset(ustor_device* us);
void ustor_report_bus_reset(ustor_device* us);
int ustor_control_msg(ustor_device* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                      u16 size, int timeout_ms);
int ustor_clear_halt(ustor_device* us, unsigned pipe);
int ustor_bulk_transfer_buf(ustor_device* us, unsigned pipe, void* buf, unsigned length, unsigned* act_len);
unsigned ustor_access_xfer_buf(u8* buffer, unsigned buflen, scsi_command* cmd, scatterlist** sgptr,
                               unsigned* offset, bool to_buffer);
void ustor_set_xfer_buf(u8* buffer, unsigned buflen, scsi_command* cmd);

// The driver's parameters ("usb_storage.quirks", "usb_storage.delay_use").
void ustor_adjust_quirks(usb_device* udev, u64* fflags);
// Whether the UAS driver should take the interface (uas.cpp); the quirks
// it would use go to flags when asked for.
bool uas_device_suitable(usb_interface* intf, const usb_id_entry* id, u64* flags);
// Takes comma-separated vid:pid:letters entries, with hex digits in either case. The first entry
// matching the device wins, and its letters replace the settable flags rather than add to them, so
// "1209:4f57:qvx" clears US_FL_NO_WP_DETECT. An empty text leaves a device's flags as they were.
void ustor_set_quirks_param(const char* text);
struct param_entry;
// A bare number is seconds and is scaled to milliseconds, which must fit 32 bits: "12345678901ms"
// fails with a negative errno. Surrounding blanks and a newline are accepted.
int ustor_delay_use_set(const char* val, const param_entry* kp);
// Prints whole seconds without a unit and anything else in milliseconds: 4000 reads back as "4",
// 1500 as "1500ms", each followed by a newline.
int ustor_delay_use_get(char* buf, const param_entry* kp);

// The id table and its parallel table of how to treat each row.
extern const usb_id_entry usb_storage_ids[];
// Row i here belongs to usb_storage_ids[i], so insert or remove rows in both tables at the same
// place. Order counts too, because the first fitting id row wins.
extern const unusual_dev unusual_devs[];
extern const unsigned usb_storage_id_count;
