// An SD card in an SD adapter in an EXI memory-card slot, spoken to in
// the card's SPI mode.  The card is the same SdCard as behind the host
// controller; this front end frames it for SPI:
//   command   0x40 | index, 4 argument bytes, CRC-7 with the end bit; the
//             card answers after one byte with R1 (0x01 idle, 0x04 illegal
//             command, 0x08 CRC error, 0x40 parameter error), R2 (CMD13: a
//             second status byte), R3 (CMD58: the OCR) or R7 (CMD8: the echo),
//             R1b followed by busy bytes 0x00.
//   reads     start token 0xFE, the block, CRC-16; CMD18 goes on block after
//             block until CMD12.
//   writes    the host's token 0xFE (CMD24) or 0xFC (each block of CMD25),
//             the block and its CRC-16; the card answers a data-response
//             token (0x05 accepted, 0x0B CRC error, 0x0D write error), then
//             busy; 0xFD ends a multi-block write.
// CRC-7 is checked for CMD0 and CMD8 always and for every command after
// CMD59 turned checking on, which also checks the CRC-16 of written blocks.
// The card enters SPI mode at a CMD0 with the chip select asserted.  Written
// blocks reach the file when the card answers their data-response token.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "devices/exi.h"
#include "devices/sd_card.h"

namespace wiisim {

class SdSpi : public ExiPeripheral {
public:
    static constexpr unsigned kBusyBytes = 4;  // programming time of a block, in bytes

    explicit SdSpi(std::unique_ptr<SdCard> card) : card_(std::move(card)) {}
    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t out) override;
    SdCard& card() { return *card_; }

private:
    void command(const uint8_t* frame);
    uint8_t r1(uint32_t status, bool crc_error);
    void queue_block();
    void take_write_byte(uint8_t b);

    std::unique_ptr<SdCard> card_;
    bool selected_ = false;
    std::deque<uint8_t> out_;
    uint8_t frame_[6] = {};
    unsigned frame_len_ = 0;
    bool reading_ = false;    // a read data phase: blocks queued as the host clocks
    bool multi_read_ = false;
    bool writing_ = false;    // waiting for write tokens
    bool multi_write_ = false;
    std::vector<uint8_t> block_;
    unsigned block_got_ = 0;  // bytes of token+data+CRC received (0: waiting for a token)
    uint32_t data_len_ = 512;
};

}  // namespace wiisim
