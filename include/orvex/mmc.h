// The MMC/SD card stack: hosts, their operations and bus settings, the
// request records through which commands and data reach a controller, and
// the card record shared by every card type.
#pragma once

#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/device.h>
#include <orvex/idr.h>
#include <orvex/leds.h>
#include <orvex/scatterlist.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

struct mmc_host;
struct mmc_card_info;
struct mmc_req_record;
struct task_struct;

// Command flags.
#define MMC_RSP_PRESENT 0x1u
#define MMC_RSP_136 0x2u
#define MMC_RSP_CRC 0x4u
#define MMC_RSP_BUSY 0x8u
#define MMC_RSP_OPCODE 0x10u
#define MMC_CMD_MASK 0x60u
#define MMC_CMD_AC 0x00u
#define MMC_CMD_ADTC 0x20u
#define MMC_CMD_BC 0x40u
#define MMC_CMD_BCR 0x60u
#define MMC_RSP_SPI_S1 0x80u
#define MMC_RSP_SPI_S2 0x100u
#define MMC_RSP_SPI_B4 0x200u
#define MMC_RSP_SPI_BUSY 0x400u

#define MMC_RSP_NONE 0u
#define MMC_RSP_R1 (MMC_RSP_PRESENT | MMC_RSP_CRC | MMC_RSP_OPCODE)
#define MMC_RSP_R1B (MMC_RSP_R1 | MMC_RSP_BUSY)
#define MMC_RSP_R1B_NO_CRC (MMC_RSP_PRESENT | MMC_RSP_OPCODE | MMC_RSP_BUSY)
#define MMC_RSP_R2 (MMC_RSP_PRESENT | MMC_RSP_136 | MMC_RSP_CRC)
#define MMC_RSP_R3 MMC_RSP_PRESENT
#define MMC_RSP_R6 MMC_RSP_R1
#define MMC_RSP_R7 MMC_RSP_R1
#define MMC_RSP_SPI_R1 MMC_RSP_SPI_S1
#define MMC_RSP_SPI_R1B (MMC_RSP_SPI_S1 | MMC_RSP_SPI_BUSY)
#define MMC_RSP_SPI_R2 (MMC_RSP_SPI_S1 | MMC_RSP_SPI_S2)
#define MMC_RSP_SPI_R3 (MMC_RSP_SPI_S1 | MMC_RSP_SPI_B4)
#define MMC_RSP_SPI_R7 MMC_RSP_SPI_R3

static inline u32 mmc_resp_type(u32 flags) {
    return flags & (MMC_RSP_PRESENT | MMC_RSP_136 | MMC_RSP_CRC | MMC_RSP_BUSY | MMC_RSP_OPCODE);
}

// Data flags.
#define MMC_DATA_WRITE 0x100u
#define MMC_DATA_READ 0x200u
#define MMC_DATA_REL_WR 0x1000u
#define MMC_DATA_DAT_TAG 0x2000u
#define MMC_DATA_DAT_TAG 0x2000u

// Host capability bits (caps).
#define MMC_CAP_4_BIT_DATA 0x1u
#define MMC_CAP_MMC_HIGHSPEED 0x2u
#define MMC_CAP_SD_HIGHSPEED 0x4u
#define MMC_CAP_SDIO_IRQ 0x8u
#define MMC_CAP_SPI 0x10u
#define MMC_CAP_NEEDS_POLL 0x20u
#define MMC_CAP_8_BIT_DATA 0x40u
#define MMC_CAP_AGGRESSIVE_PM 0x80u
#define MMC_CAP_NONREMOVABLE 0x100u
#define MMC_CAP_WAIT_WHILE_BUSY 0x200u
#define MMC_CAP_UHS 0x1f0000u
#define MMC_CAP_UHS_SDR104 0x80000u
#define MMC_CAP_UHS_SDR50 0x40000u
#define MMC_CAP_UHS_SDR25 0x20000u
#define MMC_CAP_UHS_DDR50 0x100000u
#define MMC_CAP_NEED_RSP_BUSY 0x400000u
#define MMC_CAP_CMD23 0x40000000u
#define MMC_CAP_HW_RESET 0x80000000u
#define MMC_CAP_DONE_COMPLETE 0x08000000u
// caps_word2.
#define MMC_CAP2_FULL_PWR_CYCLE 0x4u
#define MMC_CAP2_NO_PRESCAN_POWERUP 0x4000u
#define MMC_CAP2_UHS2 0x200u
#define MMC_CAP2_NO_WRITE_PROTECT 0x40000u
#define MMC_CAP2_NO_SDIO 0x80000u
#define MMC_CAP2_NO_SD 0x200000u
#define MMC_CAP2_NO_MMC 0x400000u
#define MMC_CAP2_AVOID_3_3V 0x2000000u

// Bus settings values.
enum { MMC_POWER_OFF = 0, MMC_POWER_UP = 1, MMC_POWER_ON = 2, MMC_POWER_UNDEFINED = 3 };
enum { MMC_BUSMODE_OPENDRAIN = 1, MMC_BUSMODE_PUSHPULL = 2 };
enum { MMC_CS_DONTCARE = 0, MMC_CS_HIGH = 1 };
enum { MMC_BUS_WIDTH_1 = 0, MMC_BUS_WIDTH_4 = 2, MMC_BUS_WIDTH_8 = 3 };
enum {
    MMC_TIMING_LEGACY = 0, MMC_TIMING_MMC_HS = 1, MMC_TIMING_SD_HS = 2, MMC_TIMING_UHS_SDR12 = 3,
    MMC_TIMING_UHS_SDR25 = 4, MMC_TIMING_UHS_SDR50 = 5, MMC_TIMING_UHS_SDR104 = 6, MMC_TIMING_UHS_DDR50 = 7,
    MMC_TIMING_MMC_DDR52 = 8, MMC_TIMING_MMC_HS200 = 9, MMC_TIMING_MMC_HS400 = 10,
    MMC_TIMING_UHS2_SPEED_A = 13, MMC_TIMING_UHS2_SPEED_A_HD = 14, MMC_TIMING_UHS2_SPEED_B = 15,
    MMC_TIMING_UHS2_SPEED_B_HD = 16,
};

// UHS-II settings: what a host or card offers, and what was chosen.
struct mmc_uhs2_settings {
    u32 dap, gap, group_desc;  // host: power-up values and the group found by DEVICE_INIT
    u32 n_lanes, speed_range, n_lss_syn, n_lss_dir;
    u32 max_blk_len, n_fcu, n_data_gap, retry_cnt;
};
enum { MMC_SIGNAL_VOLTAGE_330 = 0, MMC_SIGNAL_VOLTAGE_180 = 1, MMC_SIGNAL_VOLTAGE_120 = 2 };

struct mmc_bus_settings {
    u32 clock;
    u16 vdd;
    u32 power_settle_ms;
    u8 line_drive;
    u8 cs_state;
    u8 power_state;
    u8 data_width;
    u8 timing;
    u8 signal_level;
    u8 reserved;
    u8 drive_type;
    bool strobe_enhanced;
};

// The UHS-II part of a command: a native control packet (native set), or
// the packet that carries an ordinary SD command.
struct mmc_uhs2_packet {
    u16 header;     // node id | 0x80 native | 0x10 data
    u16 arg;
    u32 payload[2];
    u8 payload_len, packet_len, resp_len;  // bytes
    u8 native, duplex;
    u8 resp[20];
};

struct mmc_cmd_record {
    u32 opcode;
    u32 arg;
    u32 resp[4];
    u32 flags;
    u32 retries;
    int error;
    u32 busy_limit_ms;
    struct mmc_data_record* data;
    mmc_req_record* mrq;
    u8 ext_addr_present;
    u8 ext_addr_bits;
    mmc_uhs2_packet uhs2;
};

struct mmc_data_record {
    u32 time_limit_ns;
    u32 time_limit_clocks;
    u32 blksz;
    u32 blocks;
    u32 block_addressed;
    int error;
    u32 flags;
    u32 bytes_done;
    mmc_cmd_record* stop;
    mmc_req_record* mrq;
    u32 sg_entries;
    int sg_count;
    scatterlist* sg;
    int host_cookie;
};

struct mmc_req_record {
    mmc_cmd_record* sbc;
    mmc_cmd_record* cmd;
    mmc_data_record* data;
    mmc_cmd_record* stop;
    completion done_signal;
    completion cmd_done;
    void (*done)(mmc_req_record* mrq);
    void (*recovery_notifier)(mmc_req_record* mrq);
    mmc_host* host;
    bool cmd_during_transfer;
    int tag;
};

// A host's command-queue engine: it runs queued card requests by itself
// (data requests carry only their data record and tag; a direct command
// carries its command).  The block driver enables it for a card, hands it
// requests and calls the recovery slots around the core's recovery.
struct mmc_cmdq_engine_ops {
    int (*enable)(mmc_host* host, mmc_card_info* card);                           // 0: 0 on success
    void (*disable)(mmc_host* host);                                              // 1
    int (*request)(mmc_host* host, mmc_req_record* mrq);                          // 2
    void (*req_post)(mmc_host* host, mmc_req_record* mrq);                        // 3
    void (*off)(mmc_host* host);                                                  // 4: stop, keep enabled
    int (*idle_wait)(mmc_host* host);                                             // 5: every task done
    bool (*timeout)(mmc_host* host, mmc_req_record* mrq, bool* recovery_needed);  // 6: still running
    void (*recovery_begin)(mmc_host* host);                                       // 7
    void (*recovery_done)(mmc_host* host);                                        // 8
};

struct mmc_host_ops_table {
    void (*req_post)(mmc_host* host, mmc_req_record* mrq, int err);
    void (*req_pre)(mmc_host* host, mmc_req_record* mrq);
    void (*request)(mmc_host* host, mmc_req_record* mrq);
    int (*req_atomic)(mmc_host* host, mmc_req_record* mrq);
    void (*bus_apply_hook)(mmc_host* host, mmc_bus_settings* ios);
    int (*read_only_get)(mmc_host* host);
    int (*card_detect_get)(mmc_host* host);
    void (*enable_sdio_irq)(mmc_host* host, int enable);
    void (*sdio_irq_ack)(mmc_host* host);
    void (*card_init_hook)(mmc_host* host, mmc_card_info* card);
    int (*signalling_switch)(mmc_host* host, mmc_bus_settings* ios);
    int (*card_busy_test)(mmc_host* host);
    int (*tuning_execute)(mmc_host* host, u32 opcode);
    int (*hs400_tuning_prepare)(mmc_host* host, mmc_bus_settings* ios);
    int (*hs400_tuning_execute)(mmc_host* host, mmc_card_info* card);
    int (*sd_hs_tuning_prepare)(mmc_host* host, mmc_card_info* card);
    int (*sd_hs_tuning_execute)(mmc_host* host, mmc_card_info* card);
    int (*hs400_ddr_prepare)(mmc_host* host);
    void (*hs400_step_down)(mmc_host* host);
    void (*hs400_finish)(mmc_host* host);
    void (*hs400_strobe_enhanced)(mmc_host* host, mmc_bus_settings* ios);
    int (*drive_strength_choose)(mmc_card_info* card, unsigned max_dtr, int host_drv, int card_drv, int* drv_type);
    void (*card_reset_hw)(mmc_host* host);
    void (*card_change_event)(mmc_host* host);
    int (*multi_block_cap)(mmc_card_info* card, unsigned direction, int blocks);
    int (*sd_express_init)(mmc_host* host, mmc_bus_settings* ios);
    int (*uhs2_ctrl)(mmc_host* host, int op);
};

struct mmc_card_type_ops {
    void (*remove)(mmc_host* host);
    void (*detect)(mmc_host* host);
    int (*suspend_prepare)(mmc_host* host);
    int (*suspend)(mmc_host* host);
    int (*resume)(mmc_host* host);
    int (*rt_suspend)(mmc_host* host);
    int (*rt_resume)(mmc_host* host);
    int (*alive)(mmc_host* host);
    int (*shutdown)(mmc_host* host);
    int (*reset_hw)(mmc_host* host);
    int (*reset_sw)(mmc_host* host);
    int (*cache_on)(mmc_host* host);
    int (*flush_cache)(mmc_host* host);
    void (*undervoltage_handle)(mmc_host* host);
};

struct mmc_claim_owner {
    task_struct* task;
};

// Error counters.
enum {
    MMC_ERR_CMD_TIMEOUT, MMC_ERR_CMD_CRC, MMC_ERR_DAT_TIMEOUT, MMC_ERR_DAT_CRC, MMC_ERR_AUTO_CMD,
    MMC_ERR_ADMA, MMC_ERR_TUNING, MMC_ERR_CMDQ_RED, MMC_ERR_CMDQ_GCE, MMC_ERR_CMDQ_ICCE, MMC_ERR_REQ_TIMEOUT,
    MMC_ERR_CMDQ_REQ_TIMEOUT, MMC_ERR_ICE_CFG, MMC_ERR_CTRL_TIMEOUT, MMC_ERR_UNEXPECTED_IRQ, MMC_ERR_MAX,
};

// Host flag byte.
#define MMC_HOST_USE_SPI_CRC 0x80u
#define MMC_HOST_TUNING_INITIAL 0x40u
#define MMC_HOST_TUNING_ACTIVE 0x20u
#define MMC_HOST_CRC_NO_RETUNE 0x10u

struct mmc_slot_gpio;

struct mmc_host {
    device* parent;
    device class_dev;
    int index;
    const mmc_host_ops_table* ops;
    void* pwrseq;
    u32 clock_min_hz, clock_max_hz;
    u32 f_init;
    u32 ocr_supported;
    u32 ocr_supported_sdio, ocr_supported_sd, ocr_supported_mmc;
    u32 current_limit_330, current_limit_300, current_limit_180;
    u32 caps;
    u32 caps_word2;
    u8 uhs2_mode, uhs2_app_cmd;
    mmc_uhs2_settings uhs2_caps;  // what the host offers
    mmc_uhs2_settings uhs2_set;   // what was chosen
    int fixed_drive_type;
    u32 seg_size_limit;
    u16 max_segs;
    u32 req_size_limit;
    u32 blk_size_limit;
    u32 blk_count_limit;
    u32 busy_timeout_limit;
    mmc_bus_settings ios;
    u8 claimed;
    u8 flag_bits;
    int scan_disabled;
    int scan_done_once;
    u8 tuning_periodic, tuning_due_now, tuning_paused;
    int tuning_needed;
    int tuning_hold_count;
    int tuning_period_s;
    wheel_timer tuning_timer;
    u8 card_event_pending;
    mmc_card_info* card;
    waitqueue_head wq;
    spinlock_t lock;  // guards the claim
    mmc_claim_owner* claimer;
    int claim_depth;
    mmc_claim_owner default_owner;
    delayed_work_item detect;
    int slot_change_flag;
    struct {
        int cd_line_irq;
        bool cd_wakes;
        mmc_slot_gpio* gpio;
    } slot;
    const mmc_card_type_ops* card_type_ops;
    led_trigger_def* led;
    struct {
        int card_supply, io_supply, io_supply2;
    } supply;
    mmc_req_record* req_in_flight;
    int dsr_wanted;
    u32 dsr;
    const mmc_cmdq_engine_ops* cmdq_engine_ops;
    void* cmdq_engine_data;
    u8 cmdq_engine_ready, cmdq_engine_active, sw_queue_on;
    u32 cmdq_engine_depth;  // tasks the engine holds
    u32 sw_queue_depth;     // requests a software queue holds
    u32 error_counts[MMC_ERR_MAX];
    u32 sd_hs_clock_limit;
    u32 actual_clock;
    // SDIO interrupt delivery.
    int sdio_irq_count;
    task_struct* sdio_irq_poller;
    work_item sdio_irq_work_item;
    bool sdio_irq_waiting;
    int sdio_poller_stop;
    u32 power_flags;
    char name_buf[16];
    unsigned long private_data[] __attribute__((aligned(8)));
};

static inline void* mmc_host_private(mmc_host* host) { return host->private_data; }
static inline const char* mmc_hostname(mmc_host* host) { return dev_name(&host->class_dev); }
static inline bool mmc_host_is_spi(const mmc_host* host) { return host->caps & MMC_CAP_SPI; }

// Card types and state bits.
enum { MMC_TYPE_MMC = 0, MMC_TYPE_SD = 1, MMC_TYPE_SDIO = 2, MMC_TYPE_SD_COMBO = 3 };
#define MMC_CARD_PRESENT 0x1u
#define MMC_CARD_READONLY 0x2u
#define MMC_CARD_BLOCKADDR 0x4u
#define MMC_CARD_SDXC 0x8u
#define MMC_CARD_REMOVED 0x10u
#define MMC_CARD_SUSPENDED 0x20u
#define MMC_CARD_SDUC 0x40u

struct mmc_cid_fields {
    u32 manfid;
    char product_name[8];
    u8 prv;
    u32 serial;
    u16 oemid;
    u16 year;
    u8 hwrev, fwrev, month;
};

#define MMC_CSD_READ_PARTIAL 0x80u
#define MMC_CSD_READ_MISALIGN 0x40u
#define MMC_CSD_WRITE_PARTIAL 0x20u
#define MMC_CSD_WRITE_MISALIGN 0x10u
#define MMC_CSD_DSR_IMP 0x08u

struct mmc_csd_fields {
    u8 structure;
    u8 mmca_version;
    u16 cmdclass;
    u16 taac_clks;
    u32 taac_ns;
    u32 c_size;
    u32 r2w_factor;
    u32 clock_max;
    u32 erase_size;
    u32 wp_grp_size;
    u32 read_block_bits;
    u32 write_block_bits;
    u64 capacity;
    u8 flag_bits;
};

struct sd_scr_fields {
    u8 sd_spec_version, sd_spec3, sd_spec4, sd_specx;
    u8 width_options;
    u8 cmds;
};
struct sd_ssr_fields {
    u32 au;
    u32 erase_timeout;
    u32 erase_offset;
};
struct sd_switch_caps {
    u32 hs_clock_max;
    u32 uhs_clock_max;
    u32 sd3_speed_modes;
    u32 sd3_drive_types;
    u32 sd3_current_limits;
};
struct sd_ext_reg_fields {
    u8 fno, page;
    u16 offset;
    u8 rev, features_capable, features_on;
};

// The fields of an MMC device's 512-byte extended CSD (EXT_CSD) that the
// core uses, and its partitions.
enum { MMC_AREA_BOOT = 2, MMC_AREA_GP = 4, MMC_AREA_RPMB = 8 };
#define MMC_MAX_PARTS 7
struct mmc_card_part {
    u64 size;
    u32 part_config_byte;
    char name[20];
    u8 force_ro;
    u32 area_type;
};

// Card-type bits (mmc_type_mask).
#define MMC_TYPE_HS26 0x1u
#define MMC_TYPE_HS52 0x2u
#define MMC_TYPE_DDR52_18 0x4u
#define MMC_TYPE_DDR52_12 0x8u
#define MMC_TYPE_HS200_18 0x10u
#define MMC_TYPE_HS200_12 0x20u
#define MMC_TYPE_HS400_18 0x40u
#define MMC_TYPE_HS400_12 0x80u
#define MMC_TYPE_HS400ES 0x100u
#define MMC_TYPE_HS (MMC_TYPE_HS26 | MMC_TYPE_HS52)
#define MMC_TYPE_DDR52 (MMC_TYPE_DDR52_18 | MMC_TYPE_DDR52_12)
#define MMC_TYPE_HS200 (MMC_TYPE_HS200_18 | MMC_TYPE_HS200_12)
#define MMC_TYPE_HS400 (MMC_TYPE_HS400_18 | MMC_TYPE_HS400_12)

struct mmc_ext_csd_fields {
    u8 rev;
    u8 erase_group_mode;
    u8 security_features;
    u8 rel_sectors;
    u8 reliable_write_param;
    u8 enhanced_rpmb_supported;
    u8 part_config_value;
    u8 cache_control;
    u8 reset_pin_function;
    u32 part_switch_time;
    u32 sleep_awake_time_limit;
    u32 cmd6_time_limit;
    u32 power_off_long_ms;
    u8 power_off_notify;
    u32 hs_clock_max, hs200_clock_max;
    u32 sectors;
    u32 hc_erase_unit;
    u32 hc_erase_time_limit;
    u32 secure_trim_mult, secure_erase_mult;
    u32 trim_time_limit;
    u8 partition_setup_done;
    s64 enhanced_area_offset;
    u32 enhanced_area_size;
    u32 cache_size;
    u8 hpi_on, hpi;
    u32 hpi_command;
    u8 bkops, bkops_manual_on, bkops_auto_on;
    u32 data_sector_bytes;
    u32 data_tag_unit;
    u32 boot_wp_state;
    u8 boot_wp_lockable;
    u8 ffu_capable;
    u8 cmdq_en, cmdq_capable;
    u32 cmdq_slots;
    u8 fw_version[8];
    u32 features_capable;
    u8 hpi_oot_ms;
    u8 strobe_capable;
    u8 raw[512];  // the register as read at initialisation
};
#define MMC_DISCARD_FEATURE 0x1u

// SDIO: the common registers (CCCR) and the common CIS fields.
#define SDIO_CCCR_MULTI_BLOCK 0x80u
#define SDIO_CCCR_LOW_SPEED 0x40u
#define SDIO_CCCR_WIDE_BUS 0x20u
#define SDIO_CCCR_HIGH_POWER 0x10u
#define SDIO_CCCR_HIGH_SPEED 0x08u
#define SDIO_CCCR_CD_DISABLED 0x04u
#define SDIO_CCCR_ASYNC_IRQ 0x02u
struct sdio_cccr_fields {
    u32 sdio_version;
    u32 sd_vsn;
    u8 flags;
};
struct sdio_cis_fields {
    u16 vendor, device;
    u16 blksize;
    u32 clock_max;
};
struct sdio_function;
struct sdio_cis_tuple;
#define SDIO_MAX_FUNCS 7

struct mmc_card_info {
    mmc_host* host;
    device dev;
    u32 ocr;
    u32 rca;
    u32 type;
    u32 state;
    u32 quirks;
    u32 rate_limit_quirk;
    u8 data_written;
    u8 cmdq_reenable;
    u32 erase_size;
    u32 erase_size_shift;
    u32 erase_preferred;
    u32 erase_group_bound;
    u32 erase_argument;
    u8 erase_fill_byte;
    u32 wp_grp_size;
    u32 cid_words[4];
    u32 csd_words[4];
    u32 scr_words[2];
    u32 ssr_words[16];
    mmc_cid_fields cid;
    mmc_csd_fields csd;
    sd_scr_fields scr;
    sd_ssr_fields ssr;
    sd_switch_caps switch_caps;
    sd_ext_reg_fields ext_power, perf_ext;
    u32 mmc_type_mask;
    mmc_ext_csd_fields ext;
    mmc_card_part parts[MMC_MAX_PARTS];
    u32 nr_parts;
    u8 boot_partitions_ro;
    u32 drive_strength_code;
    u32 sd_speed_mode;
    // UHS-II cards: node id, capabilities read from the card, the choice.
    struct {
        u32 node_id;
        u32 n_lanes, dadr_len, app_type, phy_minor, phy_major, hibernate, n_lss_syn, n_lss_dir;
        u32 link_minor, link_major, n_fcu, dev_type, max_blk_len, n_data_gap;
        mmc_uhs2_settings set;
    } uhs2;
    // SDIO cards.
    u32 function_count;
    atomic_t functions_probed;
    sdio_cccr_fields cccr;
    sdio_cis_fields cis;
    sdio_function* sdio_func[SDIO_MAX_FUNCS];
    sdio_function* sdio_only_irq_func;
    u8 rev_major, rev_minor;
    u32 info_count;
    const char** info;
    sdio_cis_tuple* tuples;
    void* blk_data;
};

static inline const char* mmc_card_id(mmc_card_info* card) { return dev_name(&card->dev); }

// A card driver on the "mmc" bus.
struct mmc_card_driver {
    dev_driver driver;
    int (*probe)(mmc_card_info* card);
    void (*remove)(mmc_card_info* card);
    void (*shutdown)(mmc_card_info* card);
};

// R1 status.
#define R1_ERROR_BITS 0xfff9a000u
#define R1_SWITCH_ERROR 0x80u
#define R1_APP_CMD 0x20u
#define R1_READY_FOR_DATA 0x100u
#define R1_CURRENT_STATE(x) (((x) >> 9) & 0xf)
#define R1_STATE_TRAN 4
#define R1_SPI_IDLE 0x1u
#define R1_SPI_ILLEGAL_COMMAND 0x4u

// EXT_CSD bytes the core switches.
enum {
    EXT_CSD_CMDQ_MODE_EN = 15, EXT_CSD_FLUSH_CACHE = 32, EXT_CSD_CACHE_CTRL = 33,
    EXT_CSD_POWER_OFF_NOTIFICATION = 34, EXT_CSD_HPI_MGMT = 161, EXT_CSD_BKOPS_START = 164,
    EXT_CSD_SANITIZE_START = 165, EXT_CSD_BOOT_WP = 173, EXT_CSD_ERASE_GROUP_DEF = 175,
    EXT_CSD_PART_CONFIG = 179, EXT_CSD_BUS_WIDTH = 183, EXT_CSD_HS_TIMING = 185, EXT_CSD_POWER_CLASS = 187,
};
#define EXT_CSD_CMD_SET_NORMAL 1u

// Busy-polling kinds.
enum { MMC_BUSY_CMD6 = 0, MMC_BUSY_ERASE = 1, MMC_BUSY_HPI = 2, MMC_BUSY_EXTR_SINGLE = 3, MMC_BUSY_IO = 4 };

// Host core (core.cpp).
int mmc_host_claim_for(mmc_host* host, mmc_claim_owner* ctx, int* abort);
void mmc_host_claim(mmc_host* host);
void mmc_host_unclaim(mmc_host* host);
void mmc_card_claim(mmc_card_info* card, mmc_claim_owner* ctx);
void mmc_card_unclaim(mmc_card_info* card, mmc_claim_owner* ctx);
void mmc_req_run_sync(mmc_host* host, mmc_req_record* mrq);
int mmc_cmd_run_sync(mmc_host* host, mmc_cmd_record* cmd, int retries);
int mmc_req_begin(mmc_host* host, mmc_req_record* mrq);
void mmc_req_finished(mmc_host* host, mmc_req_record* mrq);
void mmc_data_timeout_compute(mmc_data_record* data, const mmc_card_info* card);
void mmc_tuning_hold(mmc_host* host);
void mmc_tuning_unhold(mmc_host* host);
int mmc_tuning_run(mmc_card_info* card);
int mmc_cmdq_engine_start(mmc_host* host, mmc_req_record* mrq);
void mmc_cmdq_engine_post(mmc_host* host, mmc_req_record* mrq);
int mmc_cmdq_engine_recover(mmc_host* host);
int mmc_tuning_redo(mmc_host* host);
void mmc_tuning_periodic_on(mmc_host* host);
void mmc_tuning_periodic_off(mmc_host* host);
void mmc_bus_settings_apply(mmc_host* host);
void mmc_bus_clock_set(mmc_host* host, u32 hz);
void mmc_bus_cs_set(mmc_host* host, u8 mode);
void mmc_bus_mode_set(mmc_host* host, u8 mode);
void mmc_bus_width_set(mmc_host* host, u8 width);
void mmc_bus_timing_set(mmc_host* host, u8 timing);
void mmc_bus_drive_type_set(mmc_host* host, u8 type);
void mmc_bus_reset_state(mmc_host* host);
int mmc_card_hard_reset(mmc_card_info* card);

// Hosts, slots and the card bus (host.cpp).
mmc_host* mmc_host_create(int extra, device* parent);
mmc_host* devm_mmc_host_create(device* parent, int extra);
int mmc_host_register(mmc_host* host);
void mmc_host_unregister(mmc_host* host);
void mmc_host_destroy(mmc_host* host);
void mmc_host_begin(mmc_host* host);
void mmc_host_halt(mmc_host* host);
void mmc_slot_changed(mmc_host* host, unsigned long delay);
int mmc_card_gone_check(mmc_host* host);
void mmc_slot_power_on(mmc_host* host, u32 ocr);
void mmc_slot_power_down(mmc_host* host);
void mmc_slot_power_recycle(mmc_host* host, u32 ocr);
u32 mmc_ocr_choose(mmc_host* host, u32 ocr);
int mmc_signalling_set(mmc_host* host, int voltage);
int mmc_signalling_uhs_switch(mmc_host* host, u32 ocr);
int mmc_signalling_to_1v8(mmc_host* host);
u32 mmc_mv_range_to_ocr(int min_mv, int max_mv);
int mmc_dt_voltage_ranges(mmc_host* host, u32* mask);
// The child of the host's parent device-tree node whose "reg" is the number.
struct of_node;
of_node* mmc_dt_card_node(mmc_host* host, unsigned number);
// The first child of the host's parent node compatible with the string.
of_node* mmc_dt_child_compatible(mmc_host* host, const char* compat);
mmc_card_info* mmc_card_create(mmc_host* host, const device_kind* type);
int mmc_card_register(mmc_card_info* card);
void mmc_card_unregister(mmc_card_info* card);
void mmc_card_type_bind(mmc_host* host, const mmc_card_type_ops* ops);
void mmc_card_type_unbind(mmc_host* host);
int mmc_card_driver_register(mmc_card_driver* drv);
void mmc_card_driver_unregister(mmc_card_driver* drv);
extern bus_type mmc_card_bus;
static inline bool mmc_card_removed(const mmc_card_info* c) { return c && (c->state & MMC_CARD_REMOVED); }
static inline bool mmc_card_blockaddr(const mmc_card_info* c) { return c->state & MMC_CARD_BLOCKADDR; }
// Storage that follows the SD rules: an SD card, or the memory side of a
// combined card, which is an SD card.
static inline bool mmc_card_sd_memory(const mmc_card_info* c) {
    return c->type == MMC_TYPE_SD || c->type == MMC_TYPE_SD_COMBO;
}
static inline bool mmc_card_readonly(const mmc_card_info* c) { return c->state & MMC_CARD_READONLY; }
static inline mmc_card_info* dev_to_mmc_card(device* d) { return container_of(d, mmc_card_info, dev); }

// Slot GPIOs, supplies and power sequence (slot-gpio.cpp).
int mmc_slot_gpio_create(mmc_host* host);
void mmc_slot_gpio_free(mmc_host* host);
int mmc_slot_gpio_cd_request(mmc_host* host, const char* con_id, unsigned idx, bool override_active_level,
                             unsigned debounce_us);
int mmc_slot_gpio_ro_request(mmc_host* host, const char* con_id, unsigned idx, unsigned debounce_us);
int mmc_slot_gpio_has_cd(mmc_host* host);
int mmc_slot_gpio_has_ro(mmc_host* host);
int mmc_slot_gpio_cd_read(mmc_host* host);
int mmc_slot_gpio_ro_read(mmc_host* host);
void mmc_slot_gpio_cd_irq_request(mmc_host* host);
int mmc_slot_gpio_cd_wake(mmc_host* host, bool on);
int mmc_supply_lookup(mmc_host* host);
void mmc_power_seq_pre_on(mmc_host* host);
void mmc_power_seq_post_on(mmc_host* host);
void mmc_power_seq_off(mmc_host* host);
void mmc_power_seq_reset(mmc_host* host);
void mmc_tuning_pause(mmc_host* host);
void mmc_tuning_resume(mmc_host* host);

// Card commands (mmc_ops.cpp).
int mmc_cmd_go_idle(mmc_host* host);
int mmc_cmd_all_send_cid(mmc_host* host, u32* cid);
int mmc_cmd_set_dsr(mmc_host* host);
int mmc_cmd_select(mmc_card_info* card);
int mmc_cmd_deselect(mmc_host* host);
int mmc_cmd_send_csd(mmc_card_info* card, u32* csd);
int mmc_cmd_status(mmc_card_info* card, u32* status);
int __mmc_cmd_status(mmc_card_info* card, u32* status, unsigned retries);
int mmc_cmd_spi_read_ocr(mmc_host* host, int highcap, u32* ocrp);
int mmc_cmd_spi_crc(mmc_host* host, int on);
int mmc_cmd_abort_tuning(mmc_host* host, u32 opcode);
int mmc_cmd_read_block_data(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, void* buf, unsigned len);
// The same with the command's own flag word.
int mmc_cmd_read_block_flags(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, u32 flags, void* buf,
                             unsigned len);
// One block written from buf, which must be a kmalloc'd buffer (it is the
// transfer's own memory).
int mmc_cmd_write_block_data(mmc_card_info* card, mmc_host* host, u32 opcode, u32 arg, void* buf, unsigned len);
typedef int (*mmc_busy_cb)(void* data, bool* busy);
int __mmc_poll_for_busy(mmc_host* host, unsigned period_us, unsigned timeout_ms, mmc_busy_cb cb, void* data);
int mmc_poll_for_busy(mmc_card_info* card, unsigned timeout_ms, bool crc_retry, int kind);
bool mmc_busy_cmd_prepare(mmc_host* host, mmc_cmd_record* cmd, unsigned timeout_ms);
int mmc_erase(mmc_card_info* card, u64 from, u32 nr, u32 arg);
void mmc_erase_params_init(mmc_card_info* card);
u32 mmc_erase_time_limit(mmc_card_info* card, u32 arg, u32 groups);
u32 mmc_discard_limit_compute(mmc_card_info* card);
bool mmc_card_has_erase(const mmc_card_info* card);
bool mmc_card_has_trim(const mmc_card_info* card);
bool mmc_card_has_discard(const mmc_card_info* card);
bool mmc_card_has_secure_trim(const mmc_card_info* card);
bool mmc_card_has_block_count_cmd(const mmc_card_info* card);
bool mmc_card_has_sanitize(const mmc_card_info* card);
bool mmc_erase_is_group_aligned(mmc_card_info* card, u64 from, u32 nr);
int mmc_gpt_alternate_sector(mmc_card_info* card, u64* sector);
int mmc_cmd_op_cond(mmc_host* host, u32 ocr, u32* rocr);
int mmc_cmd_set_rca(mmc_card_info* card);
int mmc_ext_csd_read(mmc_card_info* card, u8** out);
int mmc_cmd_switch_ext(mmc_card_info* card, u8 set, u8 index, u8 value, unsigned timeout_ms, u8 timing,
                       bool status_after_busy, bool crc_retry, unsigned retries);
int mmc_cmd_switch(mmc_card_info* card, u8 set, u8 index, u8 value, unsigned timeout_ms);
int mmc_cmd_switch_check(mmc_card_info* card, bool crc_error_fatal);
int mmc_cmd_hpi(mmc_card_info* card);
void mmc_background_ops_run(mmc_card_info* card);
int mmc_cmd_sanitize(mmc_card_info* card, unsigned timeout_ms);
int mmc_cmdq_switch_on(mmc_card_info* card);
int mmc_cmdq_switch_off(mmc_card_info* card);
int mmc_bus_width_test(mmc_card_info* card, unsigned width);

// SD commands (sd_ops.cpp).
int mmc_app_cmd_prefix(mmc_host* host, mmc_card_info* card);
int mmc_app_cmd_wrap(mmc_host* host, mmc_card_info* card, mmc_cmd_record* cmd);
int sd_cmd_if_cond(mmc_host* host, u32 ocr);
int sd_cmd_if_cond_general(mmc_host* host, u32 ocr, u32 pcie_bits, u32* result);
int sd_cmd_if_cond_pcie(mmc_host* host, u32 ocr);
int sd_cmd_app_op_cond(mmc_host* host, u32 ocr, u32* rocr);
int sd_cmd_get_rca(mmc_host* host, u32* rca);
int sd_cmd_switch_func(mmc_card_info* card, int mode, int group, u8 value, u8* resp);
int sd_cmd_bus_width(mmc_card_info* card, int width);
int sd_cmd_read_scr(mmc_card_info* card);
int sd_cmd_read_status(mmc_card_info* card, u32* ssr);
int sd_addr_ext_send(mmc_host* host, u8 value);
int sd_cmd_ext_read(mmc_card_info* card, u8 fno, u8 page, u16 offset, u16 len, u8* buf);
int sd_cmd_ext_write(mmc_card_info* card, u8 fno, u8 page, u16 offset, u8 value);

// The SD card type (sd.cpp).
int sd_card_attach(mmc_host* host);
// UHS-II: the card type tried first on hosts with the capability (-95
// without it), and the packet of an ordinary SD command in UHS-II mode.
int uhs2_card_attach(mmc_host* host);
void uhs2_cmd_prepare(mmc_host* host, mmc_req_record* mrq);

// The SDIO card type (sdio.cpp, sdio_ops.cpp, sdio_cis.cpp).
#define MMC_CAP2_SDIO_IRQ_NOTHREAD 0x20000u
int sdio_card_attach(mmc_host* host);
int sdio_cmd_io_op_cond(mmc_host* host, u32 ocr, u32* rocr);
int sdio_cmd_direct_host(mmc_host* host, bool write, unsigned fn, unsigned addr, u8 in, u8* out);
int sdio_cmd_direct(mmc_card_info* card, bool write, unsigned fn, unsigned addr, u8 in, u8* out);
int sdio_cmd_extended(mmc_card_info* card, bool write, unsigned fn, unsigned addr, bool incr, void* buf,
                      unsigned blocks, unsigned blksz);
int sdio_card_reset_io(mmc_host* host);
int sdio_cis_read_common(mmc_card_info* card);
int sdio_cis_read_function(sdio_function* func);
void sdio_cis_free_common(mmc_card_info* card);
void sdio_cis_free_function(sdio_function* func);
void sdio_irq_kick(mmc_host* host);
void sdio_irq_work(work_item* work);

// The MMC (eMMC) card type (emmc.cpp).
int emmc_card_attach(mmc_host* host);
int emmc_card_init(mmc_host* host, u32 ocr, mmc_card_info* old);
int mmc_select_hs200(mmc_card_info* card);
int mmc_select_hs400(mmc_card_info* card);
int mmc_select_hs400es(mmc_card_info* card);
int mmc_hs400_to_hs200(mmc_card_info* card);
int emmc_hs200_into_hs400(mmc_card_info* card);
int emmc_bus_width_choose(mmc_card_info* card);
void emmc_drive_type_choose(mmc_card_info* card);
void emmc_bus_speed_set(mmc_card_info* card);
enum { EMMC_SUSPEND = 0, EMMC_SHUTDOWN = 1, EMMC_UNDERVOLTAGE = 2, EMMC_REMOVAL = 3 };
int emmc_card_suspend(mmc_host* host, int kind);
// The host caps bits the MMC card type reads.
#define MMC_CAP_1_8V_DDR 0x800u
#define MMC_CAP_3_3V_DDR 0x1000u
#define MMC_CAP_1_2V_DDR 0x2000u
#define MMC_CAP_BUS_WIDTH_TEST 0x8000u
#define MMC_CAP2_BOOTPART_NOACC 0x1u
#define MMC_CAP2_POWEROFF_NOTIFY 0x8u
#define MMC_CAP2_HS200_1_8V_SDR 0x20u
#define MMC_CAP2_HS200_1_2V_SDR 0x40u
#define MMC_CAP2_HS400_1_8V 0x8000u
#define MMC_CAP2_HS400_1_2V 0x10000u
#define MMC_CAP2_HS400_ES 0x100000u
#define MMC_CAP2_CQE 0x800000u
#define MMC_CAP2_CQE_DCMD 0x01000000u
#define MMC_CAP2_ALT_GPT_TEGRA 0x10000000u
