// The standard SD host controller: registers, the controller record and the
// glue operations through which every register access goes.
#pragma once

#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/mmc.h>
#include <orvex/scatterlist.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

#define SDHCI_DMA_ADDRESS 0x00
#define SDHCI_ARGUMENT2 0x00
#define SDHCI_BLOCK_SIZE 0x04
#define SDHCI_BLOCK_COUNT 0x06
#define SDHCI_ARGUMENT 0x08
#define SDHCI_TRANSFER_MODE 0x0c
#define SDHCI_TRNS_DMA 0x01
#define SDHCI_TRNS_BLK_CNT_EN 0x02
#define SDHCI_TRNS_AUTO_CMD12 0x04
#define SDHCI_TRNS_AUTO_CMD23 0x08
#define SDHCI_TRNS_READ 0x10
#define SDHCI_TRNS_MULTI 0x20
#define SDHCI_COMMAND 0x0e
#define SDHCI_CMD_RESP_NONE 0x00
#define SDHCI_CMD_RESP_LONG 0x01
#define SDHCI_CMD_RESP_SHORT 0x02
#define SDHCI_CMD_RESP_SHORT_BUSY 0x03
#define SDHCI_CMD_CRC 0x08
#define SDHCI_CMD_INDEX 0x10
#define SDHCI_CMD_DATA 0x20
#define SDHCI_RESPONSE 0x10
#define SDHCI_BUFFER 0x20
#define SDHCI_PRESENT_STATE 0x24
#define SDHCI_CMD_INHIBIT 0x00000001u
#define SDHCI_DATA_INHIBIT 0x00000002u
#define SDHCI_SPACE_AVAILABLE 0x00000400u
#define SDHCI_DATA_AVAILABLE 0x00000800u
#define SDHCI_CARD_PRESENT 0x00010000u
#define SDHCI_WRITE_PROTECT 0x00080000u
#define SDHCI_DATA_0_LVL 0x00100000u
#define SDHCI_HOST_CONTROL 0x28
#define SDHCI_CTRL_LED 0x01
#define SDHCI_CTRL_4BITBUS 0x02
#define SDHCI_CTRL_HISPD 0x04
#define SDHCI_CTRL_DMA_MASK 0x18
#define SDHCI_CTRL_ADMA32 0x10
#define SDHCI_CTRL_ADMA64 0x18
#define SDHCI_CTRL_8BITBUS 0x20
#define SDHCI_POWER_CONTROL 0x29
#define SDHCI_POWER_ON 0x01
#define SDHCI_POWER_180 0x0a
#define SDHCI_POWER_300 0x0c
#define SDHCI_POWER_330 0x0e
#define SDHCI_BLOCK_GAP_CONTROL 0x2a
#define SDHCI_WAKE_UP_CONTROL 0x2b
#define SDHCI_CLOCK_CONTROL 0x2c
#define SDHCI_CLOCK_INT_EN 0x0001
#define SDHCI_CLOCK_INT_STABLE 0x0002
#define SDHCI_CLOCK_CARD_EN 0x0004
#define SDHCI_PROG_CLOCK_MODE 0x0020
#define SDHCI_TIMEOUT_CONTROL 0x2e
#define SDHCI_SOFTWARE_RESET 0x2f
#define SDHCI_RESET_ALL 0x01
#define SDHCI_RESET_CMD 0x02
#define SDHCI_RESET_DATA 0x04
#define SDHCI_INT_STATUS 0x30
#define SDHCI_INT_ENABLE 0x34
#define SDHCI_SIGNAL_ENABLE 0x38
#define SDHCI_INT_RESPONSE 0x00000001u
#define SDHCI_INT_DATA_END 0x00000002u
#define SDHCI_INT_BLK_GAP 0x00000004u
#define SDHCI_INT_DMA_END 0x00000008u
#define SDHCI_INT_SPACE_AVAIL 0x00000010u
#define SDHCI_INT_DATA_AVAIL 0x00000020u
#define SDHCI_INT_CARD_INSERT 0x00000040u
#define SDHCI_INT_CARD_REMOVE 0x00000080u
#define SDHCI_INT_CARD_INT 0x00000100u
#define SDHCI_INT_RETUNE 0x00001000u
#define SDHCI_INT_TIMEOUT 0x00010000u
#define SDHCI_INT_CRC 0x00020000u
#define SDHCI_INT_END_BIT 0x00040000u
#define SDHCI_INT_INDEX 0x00080000u
#define SDHCI_INT_DATA_TIMEOUT 0x00100000u
#define SDHCI_INT_DATA_CRC 0x00200000u
#define SDHCI_INT_DATA_END_BIT 0x00400000u
#define SDHCI_INT_BUS_POWER 0x00800000u
#define SDHCI_INT_AUTO_CMD_ERR 0x01000000u
#define SDHCI_INT_ADMA_ERROR 0x02000000u
#define SDHCI_INT_TUNING_ERROR 0x04000000u
#define SDHCI_INT_CMD_MASK 0x010f0001u
#define SDHCI_INT_DATA_MASK 0x0670003eu
#define SDHCI_INT_CD_MASK 0x000000c0u
#define SDHCI_INT_ACK_MASK 0x07ff003fu
#define SDHCI_INT_UNEXPECTED 0xf8006e00u
#define SDHCI_AUTO_CMD_STATUS 0x3c
#define SDHCI_AUTO_CMD_TIMEOUT 0x0002
#define SDHCI_HOST_CONTROL2 0x3e
#define SDHCI_CAPABILITIES 0x40
#define SDHCI_CAPABILITIES_1 0x44
#define SDHCI_MAX_CURRENT 0x48
#define SDHCI_ADMA_ERROR 0x54
#define SDHCI_ADMA_ADDRESS 0x58
#define SDHCI_ADMA_ADDRESS_HI 0x5c
#define SDHCI_SLOT_INT_STATUS 0xfc
#define SDHCI_HOST_VERSION 0xfe

// Host flags.
#define SDHCI_USE_SDMA 0x0001u
#define SDHCI_USE_ADMA 0x0002u
#define SDHCI_REQ_USE_DMA 0x0004u
#define SDHCI_DEVICE_DEAD 0x0008u
#define SDHCI_SDR50_NEEDS_TUNING 0x0010u
#define SDHCI_AUTO_CMD12 0x0040u
#define SDHCI_AUTO_CMD23 0x0080u
#define SDHCI_PV_ENABLED 0x0100u
#define SDHCI_USE_64_BIT_DMA 0x1000u
#define SDHCI_HS400_TUNING 0x2000u
#define SDHCI_SIGNALING_330 0x4000u
#define SDHCI_SIGNALING_180 0x8000u
#define SDHCI_SIGNALING_120 0x10000u

// Quirks.
#define SDHCI_QUIRK_CLOCK_BEFORE_RESET 0x00000001u
#define SDHCI_QUIRK_NO_CARD_NO_RESET 0x00000004u
#define SDHCI_QUIRK_SINGLE_POWER_WRITE 0x00000008u
#define SDHCI_QUIRK_BROKEN_DMA 0x00000020u
#define SDHCI_QUIRK_BROKEN_ADMA 0x00000040u
#define SDHCI_QUIRK_32BIT_DMA_SIZE 0x00000080u
#define SDHCI_QUIRK_32BIT_DMA_ADDR 0x00000100u
#define SDHCI_QUIRK_32BIT_ADMA_SIZE 0x00000200u
#define SDHCI_QUIRK_RESET_AFTER_REQUEST 0x00000400u
#define SDHCI_QUIRK_NO_SIMULT_VDD_AND_POWER 0x00000800u
#define SDHCI_QUIRK_BROKEN_TIMEOUT_VAL 0x00001000u
#define SDHCI_QUIRK_BROKEN_SMALL_PIO 0x00002000u
#define SDHCI_QUIRK_NO_BUSY_IRQ 0x00004000u
#define SDHCI_QUIRK_BROKEN_CARD_DETECTION 0x00008000u
#define SDHCI_QUIRK_INVERTED_WRITE_PROTECT 0x00010000u
#define SDHCI_QUIRK_PIO_NEEDS_DELAY 0x00040000u
#define SDHCI_QUIRK_NO_LED 0x00080000u
#define SDHCI_QUIRK_FORCE_BLK_SZ_2048 0x00100000u
#define SDHCI_QUIRK_NO_MULTIBLOCK 0x00200000u
#define SDHCI_QUIRK_FORCE_1_BIT_DATA 0x00400000u
#define SDHCI_QUIRK_DELAY_AFTER_POWER 0x00800000u
#define SDHCI_QUIRK_DATA_TIMEOUT_USES_SDCLK 0x01000000u
#define SDHCI_QUIRK_CAP_CLOCK_BASE_BROKEN 0x02000000u
#define SDHCI_QUIRK_NO_ENDATTR_IN_NOPDESC 0x04000000u
#define SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12 0x10000000u
#define SDHCI_QUIRK_NO_HISPD_BIT 0x20000000u
#define SDHCI_QUIRK_BROKEN_ADMA_ZEROLEN_DESC 0x40000000u
#define SDHCI_QUIRK2_STOP_WITH_TC 0x00000100u
#define SDHCI_QUIRK2_CLEAR_TRANSFERMODE_REG_BEFORE_CMD 0x00000400u
#define SDHCI_QUIRK2_SUPPORT_SINGLE 0x00002000u
#define SDHCI_QUIRK2_ACMD23_BROKEN 0x00004000u
#define SDHCI_QUIRK2_RSP_136_HAS_CRC 0x00010000u
#define SDHCI_QUIRK2_DISABLE_HW_TIMEOUT 0x00020000u
#define SDHCI_QUIRK2_ISSUE_CMD_DAT_RESET_TOGETHER 0x00080000u
#define SDHCI_QUIRK2_BROKEN_64_BIT_DMA 0x00000200u
#define SDHCI_QUIRK2_NO_BOUNCE_BUFFER 0x00100000u

struct sdhci_ctrl;

struct sdhci_glue_ops {
    u32 (*rd32)(sdhci_ctrl* host, int reg);
    u16 (*rd16)(sdhci_ctrl* host, int reg);
    u8 (*rd8)(sdhci_ctrl* host, int reg);
    void (*wr32)(sdhci_ctrl* host, u32 val, int reg);
    void (*wr16)(sdhci_ctrl* host, u16 val, int reg);
    void (*wr8)(sdhci_ctrl* host, u8 val, int reg);
    void (*clock_hook)(sdhci_ctrl* host, unsigned clock);
    void (*power_hook)(sdhci_ctrl* host, u8 mode, unsigned short vdd);
    u32 (*irq_hook)(sdhci_ctrl* host, u32 intmask);
    int (*dma_mask_hook)(sdhci_ctrl* host);
    int (*dma_enable_hook)(sdhci_ctrl* host);
    unsigned (*max_clock_hook)(sdhci_ctrl* host);
    unsigned (*min_clock_hook)(sdhci_ctrl* host);
    unsigned (*timeout_clock_hook)(sdhci_ctrl* host);
    unsigned (*timeout_count_hook)(sdhci_ctrl* host);
    void (*set_timeout)(sdhci_ctrl* host, mmc_cmd_record* cmd);
    void (*width_hook)(sdhci_ctrl* host, int width);
    void (*power_mode_hook)(sdhci_ctrl* host, u8 mode);
    int (*ro_hook)(sdhci_ctrl* host);
    void (*reset)(sdhci_ctrl* host, u8 mask);
    int (*tuning_execute)(sdhci_ctrl* host, u32 opcode);
    void (*uhs_mode_hook)(sdhci_ctrl* host, unsigned timing);
    void (*reset_hw)(sdhci_ctrl* host);
    void (*adma_error_hook)(sdhci_ctrl* host, u32 intmask);
    void (*card_event_hook)(sdhci_ctrl* host);
    void (*signalling_hook)(sdhci_ctrl* host);
    void (*adma_desc_hook)(sdhci_ctrl* host, void** desc, dma_addr_t addr, int len, unsigned cmd);
    void (*bounce_copy_hook)(sdhci_ctrl* host, mmc_data_record* data, unsigned length);
    void (*req_done_hook)(sdhci_ctrl* host, mmc_req_record* mrq);
    void (*vendor_dump_hook)(sdhci_ctrl* host);
    void (*extra_dump_hook)(sdhci_ctrl* host);
};

struct sdhci_ctrl {
    const char* glue_name;
    u32 quirks;
    u32 quirks2;
    int irq;
    void* regs_base;
    void* bounce_buffer;
    dma_addr_t bounce_dma;
    u32 bounce_size;
    const sdhci_glue_ops* ops;
    mmc_host* mmc;
    mmc_host_ops_table mmc_host_ops;
    u64 dma_addr_mask;
    spinlock_t lock;
    u32 flags;
    u32 version;
    u32 base_clock_hz;
    u32 timeout_clock;
    u8 timeout_count_max;
    u32 clock_multiplier;
    u32 clock;
    u8 pwr;
    u8 drive_type;
    bool presets_on;
    bool reset_pending;
    bool defer_done_always;
    mmc_req_record* done_reqs[2];
    mmc_cmd_record* cmd;
    mmc_cmd_record* cmd_with_data;
    mmc_cmd_record* cmd_deferred;
    mmc_data_record* data;
    unsigned data_end_early : 1;
    sg_miter_state sg_miter;
    u32 blocks;
    int sg_count;
    u32 adma_max_len;
    void* adma_descs;
    void* align_bounce;
    u32 adma_descs_size, align_bounce_size;
    dma_addr_t adma_descs_dma, align_bounce_dma;
    u32 desc_size;
    workqueue_struct* done_wq;
    work_item done_work;
    void (*done_work_run)(work_item* work);
    irqreturn_t (*irq_thread_run)(int irq, void* cookie);
    wheel_timer timer, data_watchdog;
    u32 caps, caps_high;
    bool caps_read_done;
    u32 ocr_supported_sdio, ocr_supported_sd, ocr_supported_mmc, ocr_limit_mask;
    u32 timing;
    u32 irq_bits_for_thread;
    u32 ier;
    waitqueue_head buf_ready_int;
    bool tuning_finished;
    u32 tuning_interval, tuning_kind;
    int tuning_status, tuning_wait;
    u32 tuning_loops;
    u32 sdma_boundary_code;
    u32 adma_descs_count;
    u64 data_time_limit;
    unsigned long priv[] __attribute__((aligned(8)));
};

static inline void* sdhci_glue_private(sdhci_ctrl* host) { return host->priv; }
static inline device* mmc_dev_of(sdhci_ctrl* host) { return host->mmc->parent; }

u32 sdhci_rd32(sdhci_ctrl* host, int reg);
u16 sdhci_rd16(sdhci_ctrl* host, int reg);
u8 sdhci_rd8(sdhci_ctrl* host, int reg);
void sdhci_wr32(sdhci_ctrl* host, u32 val, int reg);
void sdhci_wr16(sdhci_ctrl* host, u16 val, int reg);
void sdhci_wr8(sdhci_ctrl* host, u8 val, int reg);

sdhci_ctrl* sdhci_ctrl_create(device* dev, size_t priv_size);
int sdhci_ctrl_add(sdhci_ctrl* host);
void sdhci_ctrl_remove(sdhci_ctrl* host, bool dead);
void sdhci_soft_reset(sdhci_ctrl* host, u8 mask);
void sdhci_clock_set(sdhci_ctrl* host, unsigned clock);
void sdhci_width_set(sdhci_ctrl* host, int width);
void sdhci_uhs_mode_set(sdhci_ctrl* host, unsigned timing);
u16 sdhci_clock_divider(sdhci_ctrl* host, unsigned clock, unsigned* actual);
void sdhci_dump_registers(sdhci_ctrl* host);
