/*
 * Turns a byte-by-byte exchange into whole commands and blocks for the card. exchange() takes its
 * reply from out_ before it handles the incoming byte, so an answer starts at the next exchange at
 * the earliest. Six collected bytes go to command(), the bytes of a write phase to
 * take_write_byte(), and both queue their answers in out_. While reading_ is set, queue_block()
 * refills that queue whenever it runs dry.
 */
#include "devices/sd_spi.h"

namespace wiisim {

void SdSpi::select() {
    selected_ = true;
    frame_len_ = 0;
}

void SdSpi::deselect() {
    selected_ = false;
    frame_len_ = 0;
    out_.clear();
}

// The idle bit comes from the card's present state, not from the status word, so this must run
// after the command: an illegal command in idle gives 0x05.
uint8_t SdSpi::r1(uint32_t status, bool crc_error) {
    uint8_t r = 0;
    if (card_->state() == SdCard::State::Idle) r |= 0x01;
    if (status & SdCard::kIllegalCommand) r |= 0x04;
    if (crc_error || (status & SdCard::kComCrcError)) r |= 0x08;
    if (status & SdCard::kEraseSeqError) r |= 0x10;
    if (status & (SdCard::kAddressError | SdCard::kBlockLenError)) r |= 0x20;
    if (status & (SdCard::kOutOfRange | SdCard::kEraseParam)) r |= 0x40;
    return r;
}

void SdSpi::queue_block() {
    size_t len = card_->next_block_size();
    std::vector<uint8_t> data(len);
    if (!card_->read_block(data.data(), len)) {
        reading_ = false;  // no token comes: the host times out
        return;
    }
    out_.push_back(0xff);
    out_.push_back(0xfe);
    out_.insert(out_.end(), data.begin(), data.end());
    uint16_t crc = sd_crc16(data.data(), data.size());
    out_.push_back(uint8_t(crc >> 8));
    out_.push_back(uint8_t(crc));
    // Tested after read_block(), which may have ended a counted transfer; otherwise a multi-block
    // read goes on.
    if (!multi_read_ || !card_->data_active()) reading_ = false;
}

void SdSpi::command(const uint8_t* f) {
    unsigned index = f[0] & 0x3f;
    uint32_t arg = uint32_t(f[1]) << 24 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 8 | f[4];
    bool check = index == 0 || index == 8 || card_->spi_crc();
    // The 7-bit CRC sits above the end bit: CMD0 with argument 0 has CRC 0x4a, so its last byte is
    // 0x95.
    bool crc_bad = check && ((sd_crc7(f, 5) << 1) | 1) != f[5];
    if (index == 0 && !card_->spi()) {
        if (crc_bad) return;  // a native-mode card ignores the frame
        card_->enter_spi();
    }
    // A new command drops whatever was still unsent, including the rest of a block being read.
    out_.clear();
    out_.push_back(0xff);  // one byte before the response
    if (crc_bad) {
        out_.push_back(r1(0, true));
        return;
    }
    if (index == 12) {
        reading_ = false;
        out_.push_back(0xff);  // the stuff byte after CMD12
    }
    bool app = index == 55;
    SdCard::Response r = card_->command(index, arg);
    (void)app;
    uint8_t first = r1(r.status, false);
    // A command the card leaves unanswered still needs a reply byte in SPI mode, so it becomes an
    // illegal-command R1.
    if (r.kind == SdCard::Resp::None) first = r1(SdCard::kIllegalCommand, false);
    out_.push_back(first);
    switch (index) {
    case 13: {
        uint32_t s = r.status;
        uint8_t second = 0;
        if (s & SdCard::kWpViolation) second |= 0x04;
        if (s & SdCard::kError) second |= 0x08;
        if (s & SdCard::kOutOfRange) second |= 0x80;
        out_.push_back(second);
        break;
    }
    case 58: {
        uint32_t ocr = r.wide[0];
        for (int k = 3; k >= 0; --k) out_.push_back(uint8_t(ocr >> (8 * k)));
        break;
    }
    case 8:
        if (r.kind == SdCard::Resp::R7)
            for (int k = 3; k >= 0; --k) out_.push_back(uint8_t(r.status >> (8 * k)));
        break;
    default: break;
    }
    if (r.kind == SdCard::Resp::R1b)
        for (unsigned i = 0; i < kBusyBytes; ++i) out_.push_back(0x00);
    if (r.data == SdCard::Dir::Read) {
        reading_ = true;
        multi_read_ = index == 18;
        queue_block();
    } else if (r.data == SdCard::Dir::Write || index == 24 || index == 25) {
        // A refused write still takes the host's block and answers it.
        writing_ = true;
        multi_write_ = index == 25;
        block_got_ = 0;
    }
}

void SdSpi::take_write_byte(uint8_t b) {
    if (block_got_ == 0) {
        if (b == 0xfd && multi_write_) {
            writing_ = false;
            card_->command(12, 0);
            out_.push_back(0xff);
            for (unsigned i = 0; i < kBusyBytes; ++i) out_.push_back(0x00);
            return;
        }
        // Any other byte, such as 0xff fill, is skipped while waiting for a token.
        if (b == 0xfe || b == 0xfc) {
            block_.assign(data_len_ + 2, 0);
            block_got_ = 1;
        }
        return;
    }
    block_[block_got_ - 1] = b;
    // The count includes the token, so a 512-byte block with its CRC is complete at 515.
    if (++block_got_ < data_len_ + 3) return;
    block_got_ = 0;
    uint16_t crc = uint16_t(block_[data_len_] << 8 | block_[data_len_ + 1]);
    // A block with a bad CRC never reaches the card, and writing_ stays set so that another token
    // can follow.
    if (card_->spi_crc() && crc != sd_crc16(block_.data(), data_len_)) {
        out_.push_back(0x0b);
        return;
    }
    bool ok = card_->program_block(block_.data(), data_len_);
    out_.push_back(ok ? 0x05 : 0x0d);
    for (unsigned i = 0; i < kBusyBytes; ++i) out_.push_back(0x00);
    // A single write ends here whatever the result. If the card has left its data phase during a
    // multi-block write, an accepted block keeps writing_ set, so the stop token is still
    // recognised, and a refused one clears it.
    if (!multi_write_ || !card_->data_active()) writing_ = writing_ && multi_write_ && ok;
}

uint8_t SdSpi::exchange(uint8_t in) {
    if (!selected_) return 0xff;
    uint8_t reply = 0xff;
    if (!out_.empty()) {
        reply = out_.front();
        out_.pop_front();
    }
    if (reading_ && out_.empty()) queue_block();
    // A command starts with the bits 01. During a write it is looked for only between blocks,
    // because data bytes may have the same bits; the write tokens start with 11 and cannot be
    // confused with it.
    if (frame_len_ || (!writing_ && (in & 0xc0) == 0x40) || (writing_ && block_got_ == 0 && (in & 0xc0) == 0x40)) {
        frame_[frame_len_++] = in;
        if (frame_len_ == 6) {
            frame_len_ = 0;
            if (writing_ && (frame_[0] & 0x3f) == 12) writing_ = false;
            command(frame_);
        }
        return reply;
    }
    if (writing_) take_write_byte(in);
    return reply;
}

}  // namespace wiisim
