// The Hollywood disc interface (0x0d806000, 0x40 bytes) and the drive
// behind it, over a host disc image (--disc FILE).
//
//   0x00 status   bit 6 break, bit 4 transfer complete, bit 2 device error
//                 (write 1 to acknowledge); bits 5, 3, 1 their masks; bit 0
//                 break request
//   0x04 cover    bit 0 open, bit 1 interrupt mask, bit 2 interrupt (write 1)
//   0x08-0x10     command words 0-2       0x14 DMA address  0x18 DMA length
//   0x1c control  bit 0 start/busy, bit 1 DMA        0x20 immediate result
//
// Commands: 0xA8000000 read (byte position / 4, length), 0xD0000000 read
// with the recordable-DVD command (position and length in 2048-byte
// blocks), 0xA8000040 the disc identifier (the image's first 32 bytes),
// 0xAD000000 disc-format information (first and last physical sector),
// 0xE0000000 drive status into the immediate register, 0x12000000 the
// drive inquiry (its date in bytes 4-7).  A command keeps the drive busy
// for a seek and its transfer, then DMAs into memory and sets transfer
// complete, or device error when it fails (no disc, beyond the end, a
// normal read of a recordable DVD).  Bit 0x400 of the control block's
// reset register held low resets the interface; a rising edge of DO_EJECT
// (GPIO 9) opens the cover and takes the disc out when the pulse ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/device.h"

namespace wiisim {

// A change of the drive cover at a virtual time: opened, or closed with an
// optional new image in the drive.
struct DiscCoverEvent {
    uint64_t at = 0;  // cycle
    bool open = false;
    std::string image;  // on closing: the disc now in the drive (empty: as before)
};

struct DiscOptions {
    bool dvdr = false;  // the disc is a recordable DVD
    std::vector<DiscCoverEvent> cover;
};

// "open@TIME", "close@TIME" or "close@TIME=FILE"; throws std::invalid_argument.
DiscCoverEvent parse_disc_cover(const std::string& text, uint64_t (*parse_time)(const std::string&));

class DiscInterface : public Device {
public:
    static constexpr uint32_t kBase = 0x0d006000;
    static constexpr uint32_t kDriveDate = 0x20080714;
    static constexpr uint32_t kFirstPsn = 0x30000;

    DiscInterface(MachineServices& machine, std::function<bool()> in_reset);

    const char* name() const override { return "di"; }
    uint32_t size() const override { return 0x40; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // The disc in the drive (empty: none); throws on a file that cannot be read.
    void insert(const std::string& image, bool dvdr);
    void remove_disc();
    void set_cover(bool open);
    // The eject line (DO_EJECT) as the GPIO block drives it.
    void eject_line(bool level);
    bool has_disc() const { return !image_.empty(); }
    bool cover_open() const { return cover_ & 1; }
    bool busy() const { return control_ & 1; }

private:
    void start();
    void finish();
    void reset();
    bool read_image(uint64_t pos, uint32_t len, std::vector<uint8_t>& out) const;
    uint32_t drive_status() const;

    MachineServices& machine_;
    std::function<bool()> in_reset_;
    uint32_t status_ = 0, cover_ = 0, cmd_[3] = {}, dma_addr_ = 0, dma_len_ = 0, control_ = 0, immediate_ = 0;
    std::string image_;
    uint64_t image_size_ = 0;
    bool dvdr_ = false;
    bool eject_ = false;
    uint64_t eject_since_ = 0;
    // The outcome of the command in progress, applied when it finishes.
    bool error_ = false;
    std::vector<uint8_t> data_;
    uint64_t generation_ = 0;  // a reset cancels the command in flight
};

}  // namespace wiisim
