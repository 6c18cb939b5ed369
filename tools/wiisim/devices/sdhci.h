// The Hollywood SD host controllers (0x0d070000, the SD slot, Hollywood
// line 7; 0x0d080000, line 8, which never holds a card).  0x200-byte
// windows of standard SD host controller registers, version 2.00, wired as
// big-endian words: standard byte w + k of word w is bits 8k..8k+7.
//
// The model acts per register inside a word: a command starts only when
// the command half of word 0x0C is written (with the transfer mode of the
// same store); read-only halves ignore writes; 0x30 is write-1-to-clear;
// the reset byte (0x2F) resets and reads back 0; rewriting unchanged
// clock, time-out, power or host-control bytes does nothing.
//
// Caps: 2.00, base clock 50 MHz, time-out clock 50 MHz, 512-byte blocks,
// ADMA2, high speed, SDMA, 3.3 V, no 64-bit bus.  Data moves by programmed
// I/O (buffer-ready per block), SDMA (a DMA interrupt at each buffer
// boundary, resumed by a write of 0x00) or 32-bit ADMA2 (attributes
// valid/end/int and the actions nop, tran and link; length 0 = 65536; an
// ADMA error for a bad descriptor or an address outside RAM) into MEM1 and
// MEM2.  Automatic CMD12 and CMD23.  SDMA into a range outside RAM stops
// the transfer with a data time-out.
//
// Virtual time: a command completes after its 48-bit (136-bit) exchange at
// the SD clock plus 2 us; a data block takes its bits at the clock and bus
// width plus 20 us of access time for reads; each written block then holds
// DAT0 low for kProgramTime, and reaches the card (the image file) when
// that ends.  Transfer complete follows command complete (a host test can
// make it come first: `set_early_transfer_complete`).
//
// Faults (--sd-fault): a data CRC error on a block number (N times) of a
// block read or write (CMD17/18/24/25, never a register read), no
// answer to a command index, and the card pulled out at a virtual time or
// as a block read reaches a block.
//
// Preset values (version 3.00 only): host control 2 bit 15 makes the
// controller take the SD clock divider and driver strength from the preset
// register of the selected mode (kPresets).
//
// UHS-I (`set_uhs`, the second controller with --sdio-uhs): version 3.00,
// base clock 200 MHz, 1.8 V in Caps, Caps_1 with SDR50, SDR104, DDR50,
// driver types A, C and D and SDR50 tuning (0x2077).  Host control 2 bit
// 0x0008 switches the card's signalling to 1.8 V; DAT[3:0] read low in the
// present state while the card holds them.  With execute tuning (0x0040)
// set, a CMD19 reads the card's tuning block into the controller and raises
// only buffer read ready; after kTuningSteps good blocks the controller
// clears execute tuning and sets the sampling clock select (0x0080).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/sd_card.h"

namespace wiisim {

struct SdFaults {
    // A data CRC error on a block, on reads only for "rcrc".
    struct Crc { uint64_t block; unsigned times; bool reads_only; };
    struct Timeout { unsigned index; unsigned times; };
    std::vector<Crc> crc;
    std::vector<Timeout> timeout;
    uint64_t remove_at = 0;  // cycle; 0 = never
    // Pulled out when a block read is about to move this block, so that a
    // transfer is in flight whatever the guest's timing.
    bool remove_on_read = false;
    uint64_t remove_block = 0;
};

// "crc@BLOCK[-LAST][xN]", "rcrc@BLOCK[-LAST][xN]" (reads only),
// "timeout@CMD[xN]", "remove@TIME", "rremove@BLOCK" (pulled out as a read
// reaches the block), comma-separated. N counts per block.
SdFaults parse_sd_faults(const std::string& list, const std::function<uint64_t(const std::string&)>& parse_time);

class Sdhci : public Device {
public:
    static constexpr uint32_t kSlotBase = 0x0d070000, kSdioBase = 0x0d080000;
    static constexpr unsigned kSlotLine = 7, kSdioLine = 8;
    static constexpr uint32_t kBaseClock = 50'000'000;
    static constexpr uint32_t kUhsBaseClock = 200'000'000;  // version 3.00
    static constexpr uint64_t kProgramTime = kCoreHz / 10000;  // 100 us per written block
    static constexpr uint32_t kCaps = 0x016832b2;  // see above
    static constexpr uint32_t kMaxCurrent = 0x00000040;  // 256 mA at 3.3 V
    static constexpr uint32_t kUhsCaps = (kCaps & ~0xff00u) | 0xc800u | 0x04000000u;
    static constexpr uint32_t kUhsCaps1 = 0x00002077;
    static constexpr unsigned kTuningSteps = 3;

    enum : uint32_t {
        kSdmaAddr = 0x00, kBlock = 0x04, kArgument = 0x08, kCommand = 0x0c, kResp0 = 0x10,
        kData = 0x20, kPresent = 0x24, kHostCtl = 0x28, kClockCtl = 0x2c, kIntStatus = 0x30,
        kIntEnable = 0x34, kSigEnable = 0x38, kAcmdHost2 = 0x3c, kCapsReg = 0x40, kCaps1 = 0x44,
        kMaxCurr = 0x48, kAdmaError = 0x54, kAdmaAddr = 0x58, kAdmaAddrHigh = 0x5c, kPresetFirst = 0x60,
        kPresetHs400 = 0x74, kVersion = 0xfc,
    };
    // Preset values of the 3.00 controller (registers 0x60-0x6E, then 0x74):
    // initialisation, default speed, high speed, SDR12, SDR25, SDR50,
    // SDR104, DDR50, HS400.  Bits 0-9 the divider field, 14-15 the driver
    // strength.  The board holds SDR104 at 100 MHz with driver type A, SDR50
    // at 100 MHz with type C and DDR50 at 50 MHz with type D.
    static constexpr uint16_t kPresets[9] = {0x01f4, 0x0004, 0x0002, 0x0004, 0x0002, 0x8001, 0x4001, 0xc002, 0x0000};
    enum : uint32_t {
        kIntCmdDone = 0x1, kIntXferDone = 0x2, kIntDma = 0x8, kIntWriteReady = 0x10, kIntReadReady = 0x20,
        kIntInsert = 0x40, kIntRemove = 0x80, kIntCard = 0x100, kIntError = 0x8000, kIntCmdTimeout = 0x10000,
        kIntDataTimeout = 0x100000, kIntDataCrc = 0x200000, kIntAutoCmd = 0x1000000, kIntAdma = 0x2000000,
    };
    enum : uint32_t {
        kPresCmdInhibit = 0x1, kPresDataInhibit = 0x2, kPresDatActive = 0x4, kPresWriteActive = 0x100,
        kPresReadActive = 0x200, kPresWriteEnable = 0x400, kPresReadEnable = 0x800, kPresCard = 0x10000,
        kPresStable = 0x20000, kPresCdLevel = 0x40000, kPresWritable = 0x80000, kPresDat0 = 0x100000,
        kPresDatLines = 0xf00000, kPresCmdLine = 0x1000000,
    };

    Sdhci(MachineServices& machine, const char* name);

    const char* name() const override { return name_; }
    uint32_t size() const override { return 0x200; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    IrqLine& irq() { return irq_; }
    void insert(std::unique_ptr<SdCard> card, const SdFaults& faults = {});
    void remove_card();
    SdCard* card() { return card_.get(); }
    void set_early_transfer_complete(bool on) { early_xfer_done_ = on; }
    void set_uhs(bool on) { uhs_ = on; }
    unsigned tuning_commands() const { return tuning_commands_; }
    // The SD clock in Hz (0 when off), for tests.
    uint32_t sd_clock() const;
    // The preset value the controller uses now (0 while preset values are off).
    uint16_t preset_in_use() const;

private:
    struct Xfer {
        bool active = false, read = false, dma = false, adma = false, multi = false;
        bool auto12 = false, count_enable = false;
        uint32_t blksz = 0, left = 0;  // blocks left when count_enable
        uint32_t done = 0;             // blocks moved
        std::vector<uint8_t> buf;
        size_t pos = 0;
        bool buffer_ready = false, paused = false, card_refused = false;
        bool blocks = false;           // a block read or write (CMD17/18/24/25), not a register
        uint32_t sdma = 0;
        uint32_t desc = 0;             // ADMA: next descriptor
        uint32_t seg_addr = 0, seg_left = 0;
        bool seg_end = false;          // the current segment's descriptor ended the table
    };

    void reset(uint8_t mask);
    void raise(uint32_t bits);
    void update_irq();
    uint32_t present() const;
    void start_command();
    void command_complete(uint32_t index, const SdCard::Response& r, bool with_data, bool expect);
    void command_timeout();
    void finish_busy();
    void start_data();
    void next_block();
    void block_arrived();
    void block_filled();
    void block_programmed();
    // SDMA stops at a buffer boundary with blocks still to go: true, and the
    // DMA interrupt is raised.
    bool sdma_boundary_pause();
    void end_transfer();
    void finish_transfer();
    void data_error(uint32_t bits);
    bool dma_move(bool to_ram, uint8_t* buf, size_t len);
    bool adma_next_segment();
    void auto_cmd12();
    uint64_t bits_time(uint64_t bits) const;
    uint64_t block_time() const;
    void later(uint64_t delay, void (Sdhci::*fn)());
    bool card_ready() const;
    bool crc_fault(uint64_t block, bool read);
    bool timeout_fault(unsigned index);
    void trace(const std::string& line);

    MachineServices& machine_;
    const char* name_;
    IrqLine irq_;
    std::unique_ptr<SdCard> card_;
    SdFaults faults_;
    bool early_xfer_done_ = false;
    bool uhs_ = false;
    unsigned tuning_good_ = 0, tuning_commands_ = 0;
    void tuning_command();
    std::function<void()> held_response_;  // the response that follows the data (host tests)

    uint32_t sdma_addr_ = 0, block_ = 0, argument_ = 0, command_ = 0;
    uint32_t resp_[4] = {};
    uint8_t host_ctl_ = 0, power_ = 0, gap_ = 0, wakeup_ = 0;
    uint16_t clock_ = 0;
    uint8_t timeout_ = 0;
    uint32_t int_status_ = 0, int_enable_ = 0, sig_enable_ = 0;
    uint16_t acmd_err_ = 0, host_ctl2_ = 0;
    uint32_t adma_error_ = 0, adma_addr_ = 0, adma_addr_high_ = 0;

    bool cmd_busy_ = false;     // command inhibit
    bool busy_wait_ = false;    // an R1b command holds DAT0 (data inhibit)
    bool programming_ = false;  // a written block is being programmed
    Xfer x_;
    uint64_t generation_ = 0;   // bumped by resets: stale events do nothing
    uint64_t data_generation_ = 0;
};

}  // namespace wiisim
