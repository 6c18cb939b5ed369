// The SCSI mid-layer: hosts (adapters) made from a low-level driver's
// template, targets and logical units, commands carried by block requests,
// sense data, internal commands, scanning and upper-level drivers.
#pragma once

#include <orvex/blk-mq.h>
#include <orvex/completion.h>
#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/sbitmap.h>
#include <orvex/scatterlist.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/bitops.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/workqueue.h>

struct scsi_host;
struct scsi_device;
struct scsi_target;
struct scsi_command;
struct seq_file;
struct task_struct;

// --- results --------------------------------------------------------------
// The 32-bit result word: the host code in bits 16-23, the SCSI status in
// bits 0-7.
#define SAM_STAT_GOOD 0x00
#define SAM_STAT_CHECK_CONDITION 0x02
#define SAM_STAT_CONDITION_MET 0x04
#define SAM_STAT_BUSY 0x08
#define SAM_STAT_INTERMEDIATE 0x10
#define SAM_STAT_RESERVATION_CONFLICT 0x18
#define SAM_STAT_TASK_SET_FULL 0x28
#define SAM_STAT_ACA_ACTIVE 0x30
#define SAM_STAT_TASK_ABORTED 0x40

enum scsi_host_code {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_BUS_BUSY = 0x02,
    DID_TIME_OUT = 0x03,
    DID_BAD_TARGET = 0x04,
    DID_ABORT = 0x05,
    DID_PARITY = 0x06,
    DID_ERROR = 0x07,
    DID_RESET = 0x08,
    DID_BAD_INTR = 0x09,
    DID_PASSTHROUGH = 0x0a,
    DID_SOFT_ERROR = 0x0b,
    DID_IMM_RETRY = 0x0c,
    DID_REQUEUE = 0x0d,
    DID_TRANSPORT_DISRUPTED = 0x0e,
    DID_TRANSPORT_FAILFAST = 0x0f,
    DID_TRANSPORT_MARGINAL = 0x14,
};
static inline u8 host_byte(u32 result) { return (result >> 16) & 0xff; }
static inline u8 status_byte(u32 result) { return result & 0xff; }

// Dispositions of the error handler and busy reasons of queue command.
enum scsi_disposition {
    SCSI_MLQUEUE_HOST_BUSY = 0x1055,
    SCSI_MLQUEUE_DEVICE_BUSY = 0x1056,
    SCSI_MLQUEUE_EH_RETRY = 0x1057,
    SCSI_MLQUEUE_TARGET_BUSY = 0x1058,
    NEEDS_RETRY = 0x2001,
    SUCCESS = 0x2002,
    FAILED = 0x2003,
    QUEUED = 0x2004,
    SOFT_ERROR = 0x2005,
    ADD_TO_MLQUEUE = 0x2006,
    TIMEOUT_ERROR = 0x2007,
    FAST_IO_FAIL = 0x2008,
};

// --- sense data -----------------------------------------------------------
#define SCSI_SENSE_BUFFERSIZE 96
enum {
    NO_SENSE = 0x00,
    RECOVERED_ERROR = 0x01,
    NOT_READY = 0x02,
    MEDIUM_ERROR = 0x03,
    HARDWARE_ERROR = 0x04,
    ILLEGAL_REQUEST = 0x05,
    UNIT_ATTENTION = 0x06,
    DATA_PROTECT = 0x07,
    BLANK_CHECK = 0x08,
    ABORTED_COMMAND = 0x0b,
    VOLUME_OVERFLOW = 0x0d,
    MISCOMPARE = 0x0e,
};
struct scsi_sense_header {
    u8 response_code, sense_key, asc, ascq, byte4, byte5, byte6, additional_length;
};
bool scsi_normalize_sense(const u8* sense, int len, scsi_sense_header* sshdr);
static inline bool scsi_sense_valid(const scsi_sense_header* s) { return s && (s->response_code & 0x70) == 0x70; }
// The information field of fixed or descriptor sense; false without one.
bool scsi_sense_info_field(const u8* sense, int len, u64* info);
void scsi_build_sense_buffer(u8* buf, u8 key, u8 asc, u8 ascq);

// --- opcodes --------------------------------------------------------------
enum {
    TEST_UNIT_READY = 0x00,
    REQUEST_SENSE = 0x03,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    INQUIRY = 0x12,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    SYNCHRONIZE_CACHE = 0x35,
    WRITE_SAME = 0x41,
    UNMAP = 0x42,
    MODE_SENSE_10 = 0x5a,
    VARIABLE_LENGTH_CMD = 0x7f,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    SYNCHRONIZE_CACHE_16 = 0x91,
    WRITE_SAME_16 = 0x93,
    WRITE_ATOMIC_16 = 0x9c,
    SERVICE_ACTION_IN_16 = 0x9e,
    REPORT_LUNS = 0xa0,
    SECURITY_PROTOCOL_IN = 0xa2,
    SECURITY_PROTOCOL_OUT = 0xb5,
};
#define SAI_READ_CAPACITY_16 0x10
#define SAI_GET_STREAM_STATUS 0x16
#define SCSI_MAX_CDB 32

// Device types of INQUIRY byte 0.
enum { TYPE_DISK = 0x00, TYPE_TAPE = 0x01, TYPE_ROM = 0x05, TYPE_MOD = 0x07, TYPE_RBC = 0x0e, TYPE_ZBC = 0x14, TYPE_WLUN = 0x1e,
       TYPE_NO_LUN = 0x7f };
const char* scsi_device_type_name(unsigned type);

// --- commands -------------------------------------------------------------
enum dma_data_direction { DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };

// Where a command came from (error-handler and ioctl commands are not
// block requests of a disk).
enum { SUBMITTED_BY_BLOCK_LAYER = 0, SUBMITTED_BY_SCSI_ERROR_HANDLER = 1, SUBMITTED_BY_SCSI_RESET_IOCTL = 2 };

// Error-handler flags of a command.
#define SCSI_EH_ABORT_SCHEDULED 0x2
// Answers of a template's timed-out operation.
enum scsi_timeout_action { SCSI_EH_DONE = 0, SCSI_EH_RESET_TIMER = 1, SCSI_EH_NOT_HANDLED = 2 };

// Command state bits.
#define SCMD_STATE_COMPLETE 0
#define SCMD_STATE_INFLIGHT 1
// Command flags.
#define SCMD_TAGGED 0x1u
#define SCMD_INITIALIZED 0x2u
#define SCMD_LAST 0x4u
#define SCMD_FAIL_IF_RECOVERING 0x8u
#define SCMD_FORCE_EH_SUCCESS 0x10u
// The flags a command keeps when it is prepared again.
#define SCMD_PRESERVED_FLAGS (SCMD_INITIALIZED | SCMD_FAIL_IF_RECOVERING)

// Data segments a command carries without a chained table.
#define SCSI_INLINE_SG 2

struct scsi_data_buffer {
    scatterlist_table table;  // first entry, entries used and built
    scatterlist* sgl;         // the table's first entry
    unsigned int nents;
    unsigned int length;
};

// Protection operations of a command: what travels with the data between
// memory, host and device.
enum { SCSI_PROT_NORMAL = 0, SCSI_PROT_READ_PASS = 1, SCSI_PROT_WRITE_PASS = 2 };

struct scsi_command {
    scsi_device* device;
    list_head eh_entry;
    delayed_work_item abort_work;
    int eh_eflags;
    int budget_token;
    unsigned long jiffies_at_alloc;
    int retries;
    int allowed;
    u8 prot_op, prot_type, prot_flags;  // what the host checks of protection information
    u8 submitter;
    u16 cmd_len;
    int sc_data_direction;
    u8 cmnd[SCSI_MAX_CDB];
    scsi_data_buffer sdb;
    unsigned int transfersize;
    unsigned int underflow;
    unsigned int resid_len;
    unsigned int sense_len;
    u8* sense_buffer;
    unsigned long state;
    unsigned int flags;
    u32 result;
    unsigned int extra_len;  // padding added to the transfer
    void* host_scribble;
    scatterlist inline_sg[SCSI_INLINE_SG];
};
static inline blk_request* scsi_cmd_to_rq(scsi_command* cmd) { return blk_mq_rq_from_pdu(cmd); }
static inline scsi_command* blk_mq_rq_to_scmd(blk_request* rq) { return (scsi_command*)blk_mq_rq_to_pdu(rq); }
static inline void* scsi_cmd_priv(scsi_command* cmd) { return cmd + 1; }
static inline unsigned scsi_bufflen(const scsi_command* c) { return c->sdb.length; }
static inline void scsi_set_resid(scsi_command* c, unsigned r) { c->resid_len = r; }
static inline unsigned scsi_get_resid(const scsi_command* c) { return c->resid_len; }
static inline void set_host_byte(scsi_command* c, u8 code) { c->result = (c->result & 0xff00ffffu) | (u32)code << 16; }
static inline void set_status_byte(scsi_command* c, u8 status) { c->result = (c->result & 0xffffff00u) | status; }

// Completes a command from the low-level driver (any context).
void scsi_cmd_finish(scsi_command* cmd);
// The data table of a command's request (disk drivers and pass-through),
// and its chained part freed.
blk_status_t scsi_alloc_sgtables(scsi_command* cmd);
void scsi_free_sgtables(scsi_command* cmd);
// Maps the page of a table holding byte *offset (interrupts off): the
// offset becomes one within the page, *len is clipped to the page.
void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, size_t* offset, size_t* len);
// The command's sense buffer decoded; false without valid sense.
bool scsi_command_sense_header(scsi_command* cmd, scsi_sense_header* sshdr);
// Whether the command must not be retried (fail-fast flags, pass-through
// requests, duration-limit time-outs).
bool scsi_command_no_retry(scsi_command* cmd);

// A command borrowed by the error handler (or a driver's auto-sense) for a
// command of its own, and given back afterwards.
struct scsi_eh_saved {
    u16 cmd_len;
    int data_direction;
    scsi_data_buffer sdb;
    u32 result;
    int eh_eflags;
    unsigned resid_len, underflow, flags;
    u8 prot_op;
    u8 submitter;
    u8 cmnd[SCSI_MAX_CDB];
    scatterlist sense_sgl;
    u8* sense_copy;  // REQUEST SENSE's buffer when the saver made it
};
// With sense_bytes, the command becomes REQUEST SENSE for that many bytes
// (at most 96) into sense_buf, or a buffer of its own when sense_buf is
// null; otherwise it becomes the given CDB without data.
void scsi_eh_save_and_prepare(scsi_command* cmd, scsi_eh_saved* saved, const u8* cdb, int cdb_len,
                              unsigned sense_bytes, u8* sense_buf = nullptr);
void scsi_eh_restore_saved(scsi_command* cmd, scsi_eh_saved* saved);
// The same from process context, without deferring.
void scsi_cmd_finish_direct(scsi_command* cmd);

// Kinds of the template's host reset (sysfs "host_reset").
enum { SCSI_ADAPTER_RESET = 1, SCSI_FIRMWARE_RESET = 2 };

// --- host template --------------------------------------------------------
struct scsi_host_tmpl {
    unsigned int cmd_size;
    int (*queuecommand)(scsi_host* host, scsi_command* cmd);
    int (*queue_reserved_command)(scsi_host* host, scsi_command* cmd);
    void (*commit_rqs)(scsi_host* host, u16 hwq);
    struct module* module;
    const char* name;
    const char* (*info)(scsi_host* host);
    int (*ioctl)(scsi_device* dev, unsigned cmd, user_ptr<void> arg);
    int (*init_cmd_priv)(scsi_host* host, scsi_command* cmd);
    int (*exit_cmd_priv)(scsi_host* host, scsi_command* cmd);
    int (*eh_abort_handler)(scsi_command* cmd);
    int (*eh_device_reset_handler)(scsi_command* cmd);
    int (*eh_target_reset_handler)(scsi_command* cmd);
    int (*eh_bus_reset_handler)(scsi_command* cmd);
    int (*eh_host_reset_handler)(scsi_command* cmd);
    int (*sdev_init)(scsi_device* dev);
    int (*sdev_configure)(scsi_device* dev, queue_limits_record* lim);
    void (*sdev_destroy)(scsi_device* dev);
    int (*target_alloc)(scsi_target* t);
    void (*target_destroy)(scsi_target* t);
    int (*scan_finished)(scsi_host* host, unsigned long elapsed);
    void (*scan_start)(scsi_host* host);
    int (*change_queue_depth)(scsi_device* dev, int depth);
    void (*map_queues)(scsi_host* host);
    int (*mq_poll)(scsi_host* host, unsigned int queue_num);
    bool (*dma_need_drain)(blk_request* rq);
    int (*bios_param)(scsi_device* dev, blk_disk* disk, sector_t capacity, int geom[3]);
    void (*unlock_native_capacity)(scsi_device* dev);
    int (*show_info)(seq_file* m, scsi_host* host);
    int (*write_info)(scsi_host* host, char* text, int length);
    int (*eh_timed_out)(scsi_command* cmd);
    bool (*eh_should_retry_cmd)(scsi_command* cmd);
    int (*host_reset)(scsi_host* host, int type);
    const char* proc_name;
    int can_queue;
    int nr_reserved_cmds;
    int this_id;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int dma_alignment;
    unsigned long dma_boundary;
    unsigned long virt_boundary_mask;
    short cmd_per_lun;
    // Flag bits.
    unsigned tag_alloc_policy_rr : 1, track_queue_depth : 1, supported_mode : 2, emulated : 1, skip_settle_delay : 1,
        no_write_same : 1, host_tagset : 1, queuecommand_may_block : 1;
    unsigned int max_host_blocked;
    const sysfs_attr_group** shost_groups;
    const sysfs_attr_group** sdev_groups;
};

// What a transport class adds to its hosts, targets and devices. Hosts
// start with a blank one: no areas, no work queue, no recovery of its own.
struct scsi_transport_template {
    unsigned int device_size, target_size, host_size;
    unsigned create_work_queue : 1;
    void (*eh_strategy_handler)(scsi_host* host);
    int (*user_scan)(scsi_host* host, unsigned channel, unsigned id, u64 lun);
};

// Host states.
enum scsi_host_state {
    SHOST_CREATED = 1,
    SHOST_RUNNING,
    SHOST_CANCEL,
    SHOST_DEL,
    SHOST_RECOVERY,
    SHOST_CANCEL_RECOVERY,
    SHOST_DEL_RECOVERY,
};

struct scsi_host {
    list_head __devices;
    list_head __targets;
    list_head starved_list;
    spinlock_t default_lock;
    spinlock_t* host_lock;
    mutex scan_mutex;
    list_head eh_abort_list;
    list_head eh_cmd_q;
    task_struct* ehandler;
    completion* eh_action;
    waitqueue_head host_wait;
    const scsi_host_tmpl* hostt;
    const scsi_transport_template* transportt;
    atomic_t tag_set_refcnt;  // the host's own plus one per device queue
    completion tagset_freed;
    blk_tag_set tag_set;
    atomic_t host_blocked;
    unsigned int host_failed;
    unsigned int host_eh_scheduled;
    unsigned int host_no;
    int eh_deadline;
    unsigned long last_reset;
    unsigned int max_channel;
    unsigned int max_id;
    u64 max_lun;
    unsigned int unique_id;
    u16 max_cmd_len;
    int this_id;
    int can_queue;
    int nr_reserved_cmds;
    short cmd_per_lun;
    u16 sg_tablesize;
    u16 sg_prot_tablesize;
    unsigned int max_sectors;
    unsigned int opt_sectors;
    unsigned int max_segment_size;
    unsigned int dma_alignment;
    unsigned long dma_boundary;
    unsigned long virt_boundary_mask;
    unsigned int nr_hw_queues;
    unsigned int nr_maps;
    bool async_scan;
    unsigned active_mode : 2, host_self_blocked : 1, reverse_ordering : 1, tmf_in_progress : 1, no_write_same : 1,
        host_tagset : 1, queuecommand_may_block : 1, short_inquiry : 1, no_scsi2_lun_in_cdb : 1;
    workqueue_struct* work_q;
    workqueue_struct* tmf_work_q;
    unsigned int max_host_blocked;
    unsigned int prot_capabilities;
    u8 prot_guard_type;
    u8 dma_channel;
    enum scsi_host_state shost_state;
    device shost_gendev;
    device shost_dev;
    device* dma_dev;
    scsi_device* pseudo_sdev;  // carries the reserved commands
    void* shost_data;          // the transport's per-host area
    void* hostdata_ptr;
    unsigned long hostdata[] __attribute__((aligned(8)));
};
static inline void* shost_priv(scsi_host* h) { return h->hostdata; }
// Protection capability bits 0-2: the host carries DIF types 1-3.
static inline bool scsi_host_dif_capable(const scsi_host* h, unsigned type) {
    return type >= 1 && type <= 3 && (h->prot_capabilities & (1u << (type - 1)));
}
static inline scsi_host* dev_to_shost(device* d) { return container_of(d, scsi_host, shost_gendev); }

// Target states.
enum scsi_target_state { STARGET_CREATED = 1, STARGET_RUNNING, STARGET_REMOVE, STARGET_CREATED_REMOVE, STARGET_DEL };

struct scsi_target {
    scsi_device* starget_sdev_user;
    list_head siblings;
    list_head devices;
    device dev;
    atomic_t reap_ref;
    unsigned int channel;
    unsigned int id;
    unsigned create : 1, single_lun : 1, pdt_1f_for_no_lun : 1, no_report_luns : 1, expecting_lun_change : 1;
    atomic_t target_busy;
    atomic_t target_blocked;
    int can_queue;
    unsigned int max_target_blocked;
    u8 scsi_level;
    enum scsi_target_state state;
    void* hostdata;
};
static inline scsi_target* to_scsi_target(device* d) { return container_of(d, scsi_target, dev); }

// Device states.
enum scsi_device_state {
    SDEV_CREATED = 1,
    SDEV_RUNNING,
    SDEV_CANCEL,
    SDEV_DEL,
    SDEV_QUIESCE,
    SDEV_OFFLINE,
    SDEV_TRANSPORT_OFFLINE,
    SDEV_BLOCK,
    SDEV_CREATED_BLOCK,
};

// Device-information flags (64-bit).
#define BLIST_NOLUN (1ull << 0)
#define BLIST_FORCELUN (1ull << 1)
#define BLIST_BORKEN (1ull << 2)
#define BLIST_KEY (1ull << 3)
#define BLIST_SINGLELUN (1ull << 4)
#define BLIST_NOTQ (1ull << 5)
#define BLIST_SPARSELUN (1ull << 6)
#define BLIST_MAX5LUN (1ull << 7)
#define BLIST_ISROM (1ull << 8)
#define BLIST_LARGELUN (1ull << 9)
#define BLIST_INQUIRY_36 (1ull << 10)
#define BLIST_IGN_MEDIA_CHANGE (1ull << 11)
#define BLIST_NOSTARTONADD (1ull << 12)
#define BLIST_NO_VPD_SIZE (1ull << 13)
#define BLIST_REPORTLUN2 (1ull << 17)
#define BLIST_NOREPORTLUN (1ull << 18)
#define BLIST_NOT_LOCKABLE (1ull << 19)
#define BLIST_NO_ULD_ATTACH (1ull << 20)
#define BLIST_SELECT_NO_ATN (1ull << 21)
#define BLIST_RETRY_HWERROR (1ull << 22)
#define BLIST_MAX_512 (1ull << 23)
#define BLIST_NO_DIF (1ull << 25)
#define BLIST_SKIP_VPD_PAGES (1ull << 26)
#define BLIST_TRY_VPD_PAGES (1ull << 28)
#define BLIST_NO_RSOC (1ull << 29)
#define BLIST_MAX_1024 (1ull << 30)
#define BLIST_UNMAP_LIMIT_WS (1ull << 31)
#define BLIST_RETRY_ITF (1ull << 32)
#define BLIST_RETRY_ASC_C1 (1ull << 33)
#define BLIST_SKIP_IO_HINTS (1ull << 34)
// Bits 14, 15, 16, 24, 27 and 35-63 mean nothing.
#define BLIST_UNUSED_MASK (~((1ull << 35) - 1) | (1ull << 14) | (1ull << 15) | (1ull << 16) | (1ull << 24) | (1ull << 27))

// A VPD page as the device returned it.
struct scsi_vpd {
    unsigned len;
    u8 data[];
};

// Device events, each sent as a "change" uevent of the device.
enum scsi_device_event_type {
    SDEV_EVT_MEDIA_CHANGE = 1,
    SDEV_EVT_INQUIRY_CHANGE_REPORTED = 2,
    SDEV_EVT_CAPACITY_CHANGE_REPORTED = 3,
    SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED = 4,
    SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED = 5,
    SDEV_EVT_LUN_CHANGE_REPORTED = 6,
    SDEV_EVT_ALUA_STATE_CHANGE_REPORTED = 7,
    SDEV_EVT_POWER_ON_RESET_OCCURRED = 8,
    SDEV_EVT_LAST = 8,
};
struct scsi_device_event {
    list_head node;
    u32 type;
};

struct scsi_device {
    scsi_host* host;
    request_queue* request_queue;
    list_head siblings;
    list_head same_target_siblings;
    sbitmap budget_map;  // a bit per command in flight, queue_depth deep
    atomic_t device_blocked;
    atomic_t restarts;
    list_head starved_entry;
    u16 queue_depth;
    u16 max_queue_depth;
    u16 last_queue_full_depth;
    u16 last_queue_full_count;
    unsigned long last_queue_full_time;
    unsigned long queue_ramp_up_period;
    unsigned long last_queue_ramp_up;
    unsigned int id, channel;
    u64 lun;
    void* hostdata;
    unsigned int manufacturer;
    unsigned int sector_size;
    u8 scsi_level;
    u8 inq_periph_qual;
    mutex inquiry_mutex;
    u8 inquiry_len;
    u8* inquiry;
    char vendor[9];
    char model[17];
    char rev[5];
    // The cached VPD pages (replaced under the inquiry mutex, read under RCU).
    struct scsi_vpd* vpd_pg0;
    struct scsi_vpd* vpd_pg83;
    struct scsi_vpd* vpd_pg80;
    struct scsi_vpd* vpd_pg89;
    struct scsi_vpd* vpd_pgb0;
    struct scsi_vpd* vpd_pgb1;
    struct scsi_vpd* vpd_pgb2;
    struct scsi_vpd* vpd_pgb7;
    // Events: pending unit-attention events (bits by type), the events
    // user space asked to be told of, the queued events and their work.
    unsigned long pending_events;
    unsigned long supported_events;
    atomic_t ua_new_media_ctr, ua_por_ctr;
    list_head event_list;
    spinlock_t event_lock;
    work_item event_work;
    unsigned cdl_supported : 1, cdl_enable : 1;
    scsi_target* sdev_target;
    u64 sdev_bflags;
    unsigned int eh_timeout;
    unsigned removable : 1, changed : 1, busy : 1, lockable : 1, locked : 1, borken : 1, disconnect : 1, soft_reset : 1,
        sdtr : 1, wdtr : 1, ppr : 1, tagged_supported : 1, simple_tags : 1, was_reset : 1, expecting_cc_ua : 1,
        use_10_for_rw : 1, use_10_for_ms : 1, set_dbd_for_ms : 1, read_before_ms : 1, no_report_opcodes : 1,
        no_write_same : 1, use_16_for_rw : 1, use_16_for_sync : 1, skip_ms_page_8 : 1, skip_ms_page_3f : 1,
        skip_vpd_pages : 1, try_vpd_pages : 1, use_192_bytes_for_3f : 1, no_start_on_add : 1, allow_restart : 1,
        no_uld_attach : 1, select_no_atn : 1;
    unsigned fix_capacity : 1, guess_capacity : 1, retry_hwerror : 1, last_sector_bug : 1, no_read_disc_info : 1,
        no_read_capacity_16 : 1, try_rc_10_first : 1, security_supported : 1, is_visible : 1, wce_default_on : 1,
        no_dif : 1, broken_fua : 1, lun_in_cdb : 1, unmap_limit_for_ws : 1, rpm_autosuspend : 1, ignore_media_change : 1,
        silence_suspend : 1, no_vpd_size : 1, offline_already : 1, queue_stopped : 1, is_ata : 1;
    // Whether the disk driver spins the unit down and up itself around a
    // system sleep, a runtime sleep, power-off and restart.
    unsigned manage_system_start_stop : 1, manage_runtime_start_stop : 1, manage_shutdown : 1, manage_restart : 1,
        start_stop_pwr_cond : 1;
    atomic_t iorequest_cnt;
    atomic_t iodone_cnt;
    atomic_t ioerr_cnt;
    atomic_t iotmo_cnt;
    device sdev_gendev;
    device sdev_dev;
    work_item requeue_work;
    mutex state_mutex;
    enum scsi_device_state sdev_state;
    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    unsigned int max_device_blocked;
    int type;
};
static inline scsi_device* to_scsi_device(device* d) { return container_of(d, scsi_device, sdev_gendev); }
static inline scsi_target* scsi_target_of(scsi_device* s) { return s->sdev_target; }

// --- host life -------------------------------------------------------------
scsi_host* scsi_host_create(const scsi_host_tmpl* t, int privsize);
int scsi_host_register(scsi_host* host, device* parent, device* dma_dev);
void scsi_host_unregister(scsi_host* host);
scsi_host* scsi_host_take_ref(scsi_host* host);
void scsi_host_drop_ref(scsi_host* host);
scsi_host* scsi_host_find(unsigned int host_no);
int scsi_host_change_state(scsi_host* host, enum scsi_host_state state);
int scsi_device_change_state(scsi_device* sdev, enum scsi_device_state state);
bool scsi_host_recovering(const scsi_host* host);
bool scsi_device_is_online(const scsi_device* sdev);
bool scsi_block_when_processing_errors(scsi_device* sdev);
int scsi_device_get(scsi_device* sdev);
void scsi_device_put(scsi_device* sdev);
scsi_device* __scsi_device_find_in_host(scsi_host* host, unsigned channel, unsigned id, u64 lun);
scsi_device* scsi_device_lookup_in_host(scsi_host* host, unsigned channel, unsigned id, u64 lun);
scsi_device* scsi_host_next_device(scsi_host* host, scsi_device* prev);
#define shost_for_each_device(sdev, host) \
    for ((sdev) = scsi_host_next_device((host), nullptr); (sdev); (sdev) = scsi_host_next_device((host), (sdev)))
int scsi_host_busy_count(scsi_host* host);
int scsi_set_queue_depth(scsi_device* sdev, int depth);
int scsi_device_depth_limit(const scsi_device* sdev);
// Counts a queue-full answer at `depth`; the new depth after the eleventh in
// a row at the same depth, else 0.
int scsi_note_queue_full(scsi_device* sdev, int depth);
scsi_device* __scsi_device_find_in_target(scsi_target* t, u64 lun);
scsi_device* scsi_device_lookup_in_target(scsi_target* t, u64 lun);
void scsi_target_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*));
void __scsi_target_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*));
// The host a device belongs to (found through its parents), or null.
scsi_host* scsi_host_of_device(device* dev);
void scsi_hosts_exit();
bool scsi_is_host_dev(const device* d);
bool scsi_is_target_dev(const device* d);
bool scsi_is_sdev_device(const device* d);
extern bus_type scsi_bus;

// Reports from a low-level driver after it reset a target or a bus.
void scsi_note_target_reset(scsi_host* host, unsigned channel, unsigned id);
void scsi_note_bus_reset(scsi_host* host, unsigned channel);
void scsi_host_block_requests(scsi_host* host);
void scsi_host_unblock_requests(scsi_host* host);

// --- internal commands ----------------------------------------------------
struct scsi_failure {
    int result;  // a result to match, or SCMD_FAILURE_* below
    u8 sense;    // a sense key, or SCMD_FAILURE_SENSE_ANY
    u8 asc, ascq;
    s8 allowed;
    s8 retries;
};
#define SCMD_FAILURE_RESULT_ANY 0x7fffffff
#define SCMD_FAILURE_STAT_ANY 0xff
#define SCMD_FAILURE_SENSE_ANY 0xff
#define SCMD_FAILURE_ASC_ANY 0xff
#define SCMD_FAILURE_ASCQ_ANY 0xff
#define SCMD_FAILURE_NO_LIMIT (-1)
struct scsi_failures {
    int total_allowed;
    int total_retries;
    scsi_failure* failure_definitions;
};
struct scsi_exec_args {
    u8* sense;
    unsigned sense_len;
    scsi_sense_header* sshdr;
    u32 req_flags;  // request allocation flags (BLK_MQ_REQ_*)
    int scmd_flags;
    int* resid;
    scsi_failures* failures;
};
// Runs a CDB on the device and waits: the result word (0 good), or a
// negative error when no request could be made.
int scsi_execute_cmd(scsi_device* sdev, const u8* cdb, u32 opf, void* buffer, unsigned bufflen, int timeout,
                     int retries, const scsi_exec_args* args);
int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_header* sshdr);
void scsi_failure_counters_reset(scsi_failures* failures);
// A block request with its command ready for a CDB.
blk_request* scsi_alloc_request(request_queue* q, u32 opf, unsigned flags);
// Blocking for transports: a blocked device dispatches nothing until its
// queue is restarted.
void scsi_device_block(scsi_device* sdev, void* unused);
void scsi_block_target_devices(scsi_host* host, device* parent);
void scsi_device_queue_restart(scsi_device* sdev);
int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, int subpage, u8* buffer, int len, int timeout,
                    int retries, struct scsi_mode_data* data, scsi_sense_header* sshdr);
struct scsi_mode_data {
    u32 length;
    u16 block_descriptor_length;
    u8 medium_type;
    u8 device_specific;
    u8 header_length;
    u8 longlba : 1;
};
// MODE SELECT (6 or 10) of one page with the header made from `data`.
int scsi_send_mode_select(scsi_device* sdev, int pf, int sp, const u8* buffer, int len, int timeout, int retries,
                          const scsi_mode_data* data, scsi_sense_header* sshdr);
int scsi_set_medium_removal(scsi_device* sdev, char state);
#define SCSI_REMOVAL_PREVENT 1
#define SCSI_REMOVAL_ALLOW 0

// --- scanning --------------------------------------------------------------
void scsi_host_start_scan(scsi_host* host);
int scsi_scan_selected(scsi_host* host, unsigned channel, unsigned id, u64 lun, int mode);
// Waits until every host scanning in the background has finished.
int scsi_wait_async_scans();
// Reads the device's identity pages again and asks its driver to rescan:
// 0, or -EAGAIN when the device is not running.
int scsi_rescan_lun(scsi_device* sdev);
void scsi_device_remove(scsi_device* sdev);
// Attaches a class interface to the class "scsi_device".
int scsi_register_interface(class_watcher* iface);

// --- upper-level drivers ---------------------------------------------------
struct scsi_uld_driver {
    dev_driver gendrv;
    int (*resume)(device* dev);
    void (*rescan)(device* dev);
    blk_status_t (*init_command)(scsi_command* cmd);
    void (*uninit_command)(scsi_command* cmd);
    int (*done)(scsi_command* cmd);
    int (*eh_action)(scsi_command* cmd, int disposition);
    void (*eh_reset)(scsi_command* cmd);
    int (*probe)(device* dev);
    void (*remove)(device* dev);
    void (*shutdown)(device* dev);
};
int __scsi_register_driver(scsi_uld_driver* drv);
void scsi_unregister_driver(scsi_uld_driver* drv);

// --- identity data ------------------------------------------------------------
// Reads one VPD page into buf: the page's full length, or a negative error.
int scsi_vpd_read(scsi_device* sdev, u8* buf, u8 page, unsigned len);
int scsi_get_vpd_size(scsi_device* sdev, u8 page);
int scsi_get_vpd_page(scsi_device* sdev, u8 page, u8* buf, int len);
scsi_vpd* scsi_get_vpd_buf(scsi_device* sdev, u8 page);
void scsi_refresh_vpd_cache(scsi_device* sdev);
// 1 when the device supports the opcode (and service action), 0 when not,
// -EINVAL when it cannot be asked.
int scsi_report_opcode(scsi_device* sdev, u8* buf, unsigned len, u8 opcode, u16 sa);
int scsi_lun_wwid_text(scsi_device* sdev, char* text, size_t len);
int scsi_lun_serial_text(scsi_device* sdev, char* text, size_t len);
void scsi_cdl_detect(scsi_device* sdev);
int scsi_cdl_switch(scsi_device* sdev, bool enable);
int scsi_bios_geometry(blk_disk* disk, sector_t capacity, int geom[3]);
int scsi_bios_geometry_from(const u8* sector, sector_t capacity, unsigned* heads, unsigned* sectors,
                            unsigned* cylinders);

// --- device events ---------------------------------------------------------------
scsi_device_event* scsi_device_event_alloc(u32 type, gfp_t gfp);
void scsi_device_event_post(scsi_device* sdev, scsi_device_event* evt);
void scsi_device_event_send(scsi_device* sdev, u32 type, gfp_t gfp);
// Marks an event pending (any context) and schedules the device's event work.
void scsi_device_event_pending(scsi_device* sdev, u32 type);
void scsi_device_events_init(scsi_device* sdev);
// Waits for the event work and drops the events still queued.
void scsi_device_events_drop(scsi_device* sdev);

// --- messages ---------------------------------------------------------------
// "<level><driver> h:c:i:l: " then the text; with a disk name "[sda] ".
void sdev_prefix_printk(const char* level, const scsi_device* sdev, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define sdev_printk(level, sdev, fmt, ...) sdev_prefix_printk(level, sdev, nullptr, fmt, ##__VA_ARGS__)
void scmd_printk(const char* level, scsi_command* cmd, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void shost_printk(const char* level, scsi_host* host, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void scsi_sense_header_print(const scsi_device* sdev, const char* name, const scsi_sense_header* sshdr);
void __scsi_print_sense(const scsi_device* sdev, const char* name, const u8* sense, int len);
void scsi_command_sense_print(scsi_command* cmd);
void scsi_command_print(scsi_command* cmd);
void scsi_result_print(scsi_command* cmd, const char* text, int disposition);
// The descriptor of a type in descriptor-format sense data, or null.
const u8* scsi_sense_find_descriptor(const u8* sense, int len, int type);
u64 scsi_lun_to_u64(const u8* lun);
void scsi_u64_to_lun(u64 lun, u8* out);
const char* scsi_sense_key_string(u8 key);
const char* scsi_extd_sense_format(u8 asc, u8 ascq, const char** fmt);
