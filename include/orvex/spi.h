// SPI: controllers (the EXI channels), their peripherals and drivers, and
// the messages of transfers that run between them.
#pragma once

#include <orvex/completion.h>
#include <orvex/kthread.h>
#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/scatterlist.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct task_struct;
struct gpio_desc;
struct spi_device;
struct spi_msg;
struct spi_xfer;
struct spi_master;

// Mode bits of a device.
#define SPI_CPHA 0x1u
// With SPI_CPHA this makes the usual SPI mode number: clear bits are mode 0, CPHA alone is 1, CPOL
// alone is 2 and both (0x3) are 3.
#define SPI_CPOL 0x2u
#define SPI_CS_HIGH 0x4u
#define SPI_LSB_FIRST 0x8u
#define SPI_3WIRE 0x10u
#define SPI_NO_CS 0x40u
#define SPI_TX_DUAL 0x100u
#define SPI_TX_QUAD 0x200u
#define SPI_RX_DUAL 0x400u
#define SPI_RX_QUAD 0x800u
#define SPI_CS_WORD 0x1000u
#define SPI_TX_OCTAL 0x2000u
#define SPI_RX_OCTAL 0x4000u
#define SPI_MOSI_IDLE_LOW 0x20000u
// Opposite of SPI_MOSI_IDLE_LOW for the same line, so a mode that sets both bits contradicts
// itself.
#define SPI_MOSI_IDLE_HIGH 0x40000u
#define SPI_NO_RX 0x40000000u
// Bit 31, the top bit of the u32 mode fields. The u suffix keeps the mask unsigned when it is
// combined or inverted.
#define SPI_NO_TX 0x80000000u

// Controller flags.
#define SPI_CONTROLLER_HALF_DUPLEX 0x1u
#define SPI_CONTROLLER_NO_RX 0x2u
#define SPI_CONTROLLER_NO_TX 0x4u
#define SPI_CONTROLLER_MUST_RX 0x8u
#define SPI_CONTROLLER_MUST_TX 0x10u
#define SPI_CONTROLLER_GPIO_SS 0x20u
#define SPI_CONTROLLER_SUSPENDED 0x40u
#define SPI_CONTROLLER_MULTI_CS 0x80u

// Sizes prev_cs in the controller and cs_state and cs_gpio_line in the device. The select masks
// are u8, so with one bit per select they would run out above 8.
#define SPI_CS_CNT_MAX 4
#define SPI_NAME_SIZE 32
// An index into transfer_bytes_histo has to stay within 0 to 16, whatever the u32 length it was
// derived from.
#define SPI_STATISTICS_HISTO_SIZE 17

// Transfer flags.
#define SPI_XFER_CS_CHANGE 0x2000u
// Transfer flags are stored in a u16, so a new flag has to fit below 0x10000.
#define SPI_XFER_CS_OFF 0x4000u
#define SPI_XFER_NBITS_SINGLE_RX 0x20u
#define SPI_XFER_NBITS_DUAL_RX 0x40u
#define SPI_XFER_NBITS_QUAD_RX 0x80u
#define SPI_XFER_NBITS_OCTAL_RX 0x100u
#define SPI_XFER_NBITS_SINGLE_TX 0x200u
#define SPI_XFER_NBITS_DUAL_TX 0x400u
#define SPI_XFER_NBITS_QUAD_TX 0x800u
#define SPI_XFER_NBITS_OCTAL_TX 0x1000u
// Transfer error bits set by a controller driver.
#define SPI_TRANS_FAIL_NO_START 0x1u
#define SPI_TRANS_FAIL_IO 0x2u

// A delay in SCK cycles has no fixed length: 8 cycles last 8000 ns at 1 MHz but 800 ns at 10 MHz.
// The delay functions therefore take the transfer along with the delay.
enum : u8 { SPI_DELAY_UNIT_USECS = 0, SPI_DELAY_UNIT_NSECS = 1, SPI_DELAY_UNIT_SCK = 2 };

// A zeroed record reads as 0 microseconds, so it means no delay. The u16 value limits a delay to
// 65535 units, about 65.5 ms in microseconds but just 65.5 us in nanoseconds.
struct spi_delay_spec {
    u16 value;
    u8 unit;
};

struct spi_stats_record {
    u32 seq;
    u64 messages, transfers, errors, timedout;
    u64 spi_sync, spi_sync_immediate, spi_async;
    u64 bytes, bytes_rx, bytes_tx;
    u64 transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
    u64 transfers_split_maxsize;
};

// The driver's private data directly follows this structure in memory (spi_controller_private), so
// a controller has to come from the create functions, which take the private size, and not be
// declared as a plain variable.
struct spi_master {
    device dev;
    list_head list;
    // Signed here but u16 in spi_board_entry, so a number has the same value in both places only
    // from 0 to 32767.
    s16 controller_number;
    u16 cs_count;
    u16 num_data_lanes;
    u32 mode_bits_supported;
    u32 width_override_bits;
    u32 word_size_mask;
    u32 speed_min_hz, speed_max_hz;
    u16 flags;
    bool target;
    size_t (*transfer_size_limit_hook)(spi_device* spi);
    size_t (*message_size_limit_hook)(spi_device* spi);
    // Taking a mutex may sleep, so none of these three may be acquired while a spinlock such as
    // msg_queue_lock is held.
    mutex io_lock;
    mutex device_add_lock;
    mutex bus_claim_lock;
    spinlock_t msg_queue_lock;
    bool bus_claimed;
    bool use_gpio_cs;  // the driver asks for the "cs" GPIOs of its node
    int (*setup)(spi_device* spi);
    int (*cs_timing_hook)(spi_device* spi);
    void (*cleanup)(spi_device* spi);
    int (*transfer)(spi_device* spi, spi_msg* msg);
    bool (*dma_suitable_hook)(spi_master* ctlr, spi_device* spi, spi_xfer* xfer);
    device* tx_dma_chan;
    device* rx_dma_chan;
    u32 dma_len_limit;
    bool queued, running, busy, rt, fallback, msg_queue_idle;
    bool always_async, optimize_deferred;
    kthread_work_queue* kworker;
    // Embedded in the controller, so it must be neither pending nor running on kworker when the
    // controller's memory is freed.
    kthread_work_item pump_work;
    list_head queue;
    spi_msg* active_msg;
    completion active_msg_done;
    bool active_msg_pending, active_msg_wants_done;
    int (*hw_prepare_hook)(spi_master* ctlr);
    int (*hw_unprepare_hook)(spi_master* ctlr);
    int (*msg_prepare_hook)(spi_master* ctlr, spi_msg* msg);
    int (*msg_unprepare_hook)(spi_master* ctlr, spi_msg* msg);
    int (*msg_optimize_hook)(spi_msg* msg);
    int (*msg_transfer_hook)(spi_master* ctlr, spi_msg* msg);
    int (*xfer_one_hook)(spi_master* ctlr, spi_device* spi, spi_xfer* xfer);
    void (*error_hook)(spi_master* ctlr, spi_msg* msg);
    void (*cs_hook)(spi_device* spi, bool level);
    gpio_desc** cs_gpio_lines;
    u8 native_cs_count;
    u8 native_cs_spare;
    // Signed, unlike cs_state in spi_device: a select number above 127 would turn negative here.
    s8 prev_cs[SPI_CS_CNT_MAX];
    u8 prev_cs_mask;
    bool prev_cs_high;
    completion xfer_done;
    void* scratch_rx;
    void* scratch_tx;
    size_t scratch_rx_len, scratch_tx_len;
    // The counts of devices that have left; the controller's counters add
    // those of the devices on stats_devices (spi_controller_stats).
    spi_stats_record statistics;
    spinlock_t stats_lock;
    // The controller's totals are its own record plus the records of the devices listed here. A
    // departing device must therefore leave the list and have its counts added as one step for
    // readers; otherwise its 5 messages, say, would be counted twice or not at all.
    list_head stats_devices;
    bool registered;
    of_node* node;
};

struct spi_device {
    device dev;
    spi_master* controller;
    u32 speed_max_hz;
    u8 cs_state[SPI_CS_CNT_MAX];
    u8 word_bits;
    bool rt;
    u32 mode;
    int irq;
    void* ctrl_private;
    void* board_data;
    char modalias[SPI_NAME_SIZE];
    const char* driver_override;
    spi_stats_record statistics;
    list_head stats_link;  // on the controller's stats_devices
    spi_delay_spec inter_word_delay, cs_setup_delay, cs_hold_delay, cs_idle_delay;
    u8 cs_count;
    u8 cs_select_mask;
    gpio_desc* cs_gpio_line[SPI_CS_CNT_MAX];
    // Eight entries per direction, so tx_lane_count and rx_lane_count must not exceed 8.
    u8 tx_lanes_map[8], rx_lanes_map[8];
    u8 tx_lane_count, rx_lane_count;
    u64 dma_mask_storage;
};

struct spi_id_entry {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_dev_driver {
    // The table comes without a length, so its end has to be marked by an entry in the table
    // itself.
    const spi_id_entry* id_table;
    int (*probe)(spi_device* spi);
    void (*remove)(spi_device* spi);
    void (*shutdown)(spi_device* spi);
    dev_driver driver;
};

struct software_node_desc;

struct spi_board_entry {
    char modalias[SPI_NAME_SIZE];
    void* board_data;
    const software_node_desc* swnode;  // the device's software node, when it has one
    void* ctrl_private;
    int irq;
    u32 speed_max_hz;
    u16 controller_number;
    // Wider than the u8 entries of cs_state in spi_device, so only 0 to 255 carries over
    // unchanged.
    u16 cs_state;
    u32 mode;
};

struct spi_xfer {
    const void* tx_data;
    void* rx_data;
    // One byte count covers both directions, since SPI shifts data out and in on the same clock. A
    // buffer that is supplied must hold at least this many bytes.
    u32 len;
    scatterlist_table tx_table, rx_table;
    bool tx_table_mapped, rx_table_mapped;
    u16 error;
    u16 flags;
    u8 word_bits;
    spi_delay_spec delay, cs_toggle_delay, inter_word_delay;
    u32 clock_hz_req;
    u32 clock_hz_used;
    // A single link, so a transfer can be on one message's list at a time.
    list_head xfer_list;
};

struct spi_msg {
    list_head transfers;
    spi_device* spi;
    bool optimized_early, optimized, prepared;
    int status;
    u32 frame_bytes;
    u32 actual_length;
    void (*complete)(void* context);
    void* context;
    list_head queue;
    list_head resources;
};

static inline spi_master* to_spi_master(device* d) { return container_of(d, spi_master, dev); }
static inline spi_device* to_spi_device(device* d) { return container_of(d, spi_device, dev); }
// The driver member lies behind four pointers, so a null argument would give a bad non-null
// pointer; check for null before converting.
static inline spi_dev_driver* to_spi_dev_driver(dev_driver* d) { return container_of(d, spi_dev_driver, driver); }
// Points just past the structure, and is usable only if the controller was created with a nonzero
// private_size.
static inline void* spi_controller_private(spi_master* ctlr) { return ctlr + 1; }
static inline void spi_set_drvdata(spi_device* spi, void* data) { dev_set_drvdata(&spi->dev, data); }
static inline void* spi_get_drvdata(spi_device* spi) { return dev_get_drvdata(&spi->dev); }

// The clearing assignment comes first because it would wipe the list heads back to null. Running
// this on a message that already has transfers drops them from its list, and on a queued message
// it would break the queue's links.
static inline void spi_msg_init(spi_msg* m) {
    *m = spi_msg{};
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->resources);
    INIT_LIST_HEAD(&m->queue);
}
// Transfers keep the order in which they are added. The message must have been through
// spi_msg_init first, since a merely zeroed list head has null links.
static inline void spi_msg_add_tail(spi_xfer* t, spi_msg* m) { list_add_tail(&t->xfer_list, &m->transfers); }

extern bus_type spi_bus_type;

extern "C" {
int spi_core_init();
// Controllers.
spi_master* spi_controller_create(device* parent, size_t private_size, bool target);
spi_master* devm_spi_controller_create(device* parent, size_t private_size, bool target);
int spi_controller_register(spi_master* ctlr);
int devm_spi_controller_register(device* dev, spi_master* ctlr);
void spi_unregister_controller(spi_master* ctlr);
void spi_controller_put(spi_master* ctlr);
void devm_spi_release_controller(device* dev, void* res);
void devm_spi_unregister_controller(device* dev, void* res);
// Devices.
spi_device* spi_device_create(spi_master* ctlr);
spi_device* spi_new_device(spi_master* ctlr, const spi_board_entry* info);
int spi_device_register(spi_device* spi);
void spi_device_unregister(spi_device* spi);
int spi_register_board_info(const spi_board_entry* info, unsigned n);
spi_device* spi_new_ancillary_device(spi_device* spi, u8 cs);
int spi_device_setup(spi_device* spi);
void spi_cs_drive(spi_device* spi, bool enable, bool force);
int __spi_register_driver(void* owner, spi_dev_driver* sdrv);
void spi_driver_unregister(spi_dev_driver* sdrv);
// Delays and statistics.
int spi_delay_to_ns(const spi_delay_spec* d, const spi_xfer* xfer);
int spi_delay_exec(const spi_delay_spec* d, const spi_xfer* xfer);
void spi_stats_add_xfer(spi_stats_record* s, spi_xfer* xfer, spi_master* ctlr);
// The field pointer has to point into the same record s, as the record's seq is shared by its
// counters.
u64 spi_stats_read(const spi_stats_record* s, const u64* field);
void spi_stats_inc(spi_stats_record* s, u64* field);
// A device's events and transfers are counted in its own record only; the
// first transfer of a message also counts the message.
void spi_stats_count(spi_device* spi, u64 spi_stats_record::*field, u64 spi_stats_record::*also = nullptr);
void spi_stats_count_xfer(spi_device* spi, spi_xfer* xfer, bool first);
// A controller's counters: the counts of its devices, present and gone.
void spi_controller_stats(spi_master* ctlr, spi_stats_record* out);
int spi_stats_histo_bucket(u32 len);
// Messages.
int spi_sync(spi_device* spi, spi_msg* msg);
int spi_sync_holding_bus(spi_device* spi, spi_msg* msg);
int spi_bus_claim(spi_master* ctlr);
int spi_bus_unclaim(spi_master* ctlr);
// The message, its transfers and their buffers must stay valid until the complete callback runs,
// which can be after this call returns; stack storage is unsuitable unless the caller waits.
int spi_submit_async(spi_device* spi, spi_msg* msg);
int spi_message_validate(spi_device* spi, spi_msg* msg);
// Validates (and splits) a message once for the device, for an owner that
// runs it many times with only its buffers' contents changed; the split is
// undone by spi_unoptimize_message.
int spi_optimize_message(spi_device* spi, spi_msg* msg);
void spi_unoptimize_message(spi_msg* msg);
void spi_message_finalize(spi_master* ctlr);
int spi_queue_message(spi_device* spi, spi_msg* msg);
int spi_queue_init(spi_master* ctlr);
int spi_queue_start(spi_master* ctlr);
int spi_queue_stop(spi_master* ctlr);
void spi_queue_destroy(spi_master* ctlr);
// Changes the message's transfer list: a 100-byte transfer with a maxsize of 32 needs at least
// four pieces. The owner gets its own list back through spi_message_undo_splits.
int spi_split_xfers_maxsize(spi_master* ctlr, spi_msg* msg, size_t maxsize);
void spi_message_undo_splits(spi_msg* msg);
}
