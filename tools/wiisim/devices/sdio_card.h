// An SDIO card with one I/O function (no memory), for the console's second
// SD host controller (the slot of the built-in wireless module).
//
// Commands: CMD0, CMD5 (IO_SEND_OP_COND, R4: busy for a few polls, one
// function, no memory), CMD3 (SEND_RELATIVE_ADDR, R6), CMD7, CMD52
// (IO_RW_DIRECT, R5) and CMD53 (IO_RW_EXTENDED, byte and block mode, fixed
// or incrementing addresses); anything an SD memory or MMC card would take
// gets no answer.
//
// Function 0: the CCCR (revision 2.00, multi-block, high speed, 4-bit bus),
// the common CIS at kCommonCis (function id, common function extension with
// 512-byte blocks at 25 MHz, manufacturer kVendor:kDevice, version 1.0 with
// the strings "Orvex" and "loopback"), FBR 1 (no standard interface, CIS at
// kFunctionCis, block size register) and the function CIS (function
// extension: 512-byte blocks, 100 ms enable time).
//
// Function 1: kRamBytes of memory at address 0 (CMD53 reads and writes it;
// a fixed-address transfer reads and writes its first byte as a FIFO),
// the doorbell register kDoorbell (a write raises the function's
// interrupt, whose cause byte reads back at kCause) and kAck (a write
// lowers it).  The interrupt reaches DAT1 when CCCR 4 enables the function
// and the master bit; it shows in CCCR 5.
//
// The UHS-I variant (`SdioCard(true)`, --sdio-uhs): CCCR 3.00 / SDIO 3.00
// with SDR50, SDR104 and DDR50 (CCCR 0x14 = 0x07), driver types A, C and D
// (CCCR 0x15 bits 0-2; the selected type in bits 4-5), bus speed select in
// CCCR 0x13 bits 1-3.  A CMD5 that asks for 1.8 V (S18R, bit 24) is
// answered with S18A once the card is ready; CMD11 then starts the switch:
// the card holds DAT[3:0] low until the host's 1.8 V signalling comes on.
// At 1.8 V CMD19 reads the 64-byte tuning block.
//
// The combined variant (`SdioCard(image)`, --sdio-combo IMG) adds SD memory
// over an image: CMD5 reports memory present (bit 27), CMD0 resets only the
// memory side, CMD3 gives both sides the memory's address, CMD7 selects
// both, and every other command, and the data of memory commands, goes to
// the SD memory card.
#pragma once

#include <array>
#include <functional>

#include "devices/sd_card.h"

namespace wiisim {

class SdioCard : public SdCard {
public:
    static constexpr uint16_t kVendor = 0x4f52, kDevice = 0x5644;
    static constexpr uint32_t kCommonCis = 0x1000, kFunctionCis = 0x2000;
    static constexpr uint32_t kRamBytes = 4096;
    static constexpr uint32_t kDoorbell = 0x1000, kCause = 0x1001, kAck = 0x1002;
    static constexpr uint16_t kRca = 0x0001;
    static constexpr uint32_t kOcr = 0x00ff8000;
    // R5 flag bits (response bits 15..8).
    enum : uint32_t { kR5Crc = 0x8000, kR5Illegal = 0x4000, kR5Error = 0x800, kR5Function = 0x200, kR5Range = 0x100 };

    explicit SdioCard(bool uhs = false);
    // A combined card: the I/O function beside SD memory over the image.
    explicit SdioCard(const std::string& memory_image);
    bool combined() const { return combo_; }
    static const uint8_t kTuningBlock[64];

    Response command(unsigned index, uint32_t arg) override;
    bool read_block(uint8_t* out, size_t len) override;
    bool program_block(const uint8_t* in, size_t len) override;
    void power_cycle() override;
    bool irq_line() const override;
    unsigned tuning_blocks() const { return tuning_blocks_; }

    // Called whenever the interrupt line may have changed.
    void on_irq_change(std::function<void()> fn) { irq_changed_ = std::move(fn); }
    const std::array<uint8_t, 256>& cccr() const { return cccr_; }
    uint8_t ram(uint32_t at) const { return ram_[at % kRamBytes]; }

private:
    Response command_io(unsigned index, uint32_t arg);
    uint8_t read_reg(unsigned fn, uint32_t addr) const;
    // False: no such register (out of range).
    bool write_reg(unsigned fn, uint32_t addr, uint8_t v);
    uint32_t r5(uint32_t flags, uint8_t data) const;
    void reset_io();
    void build_cis();
    void notify() {
        if (irq_changed_) irq_changed_();
    }

    enum class IoState { Idle, Ready, Stby, Cmd, Trn } io_ = IoState::Idle;
    unsigned polls_ = 0;
    uint16_t rca_ = 0;
    std::array<uint8_t, 256> cccr_{};
    std::array<uint8_t, 256> fbr1_{};
    std::vector<uint8_t> cis_;  // both CIS areas, from kCommonCis
    std::array<uint8_t, kRamBytes> ram_{};
    bool irq_pending_ = false;
    uint8_t cause_ = 0;
    // The CMD53 in progress.
    unsigned x_fn_ = 0;
    uint32_t x_addr_ = 0;
    bool x_inc_ = false;
    uint32_t x_left_ = 0;  // blocks (block mode) or 1 (byte mode)
    bool x_write_ = false, x_active_ = false;
    std::function<void()> irq_changed_;
    bool combo_ = false;
    bool tuning_ = false;      // a CMD19 is waiting for its block
    unsigned tuning_blocks_ = 0;
};

}  // namespace wiisim
