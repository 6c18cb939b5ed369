/*
 * Models an SD card or an eMMC device on top of a host image file. command() picks the command set
 * by kind_, and the eMMC side hands the commands both share to sd_command. A command that moves
 * data leaves state_ at Data or Rcv with the position and block count set; read_block or
 * program_block is then called once per block and returns the card to Tran after the last one.
 * Errors gather in pending_ until r1() reports and clears them. Sector numbers are relative to the
 * selected eMMC area, and area_base() turns them into image positions.
 */
#include "devices/sd_card.h"
#include "devices/sdio_card.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wiisim {

namespace {

// Sets bits hi..lo of a 128-bit register kept most significant word first.
void put_bits(std::array<uint32_t, 4>& r, unsigned hi, unsigned lo, uint64_t value) {
    // Going bit by bit lets a field cross a word boundary. The SD capacity field 69..48, for
    // example, puts bits 69..64 into bits 5..0 of word 1 and bits 63..48 into bits 31..16 of word
    // 2. Value bits above the width of the field are dropped.
    for (unsigned b = lo; b <= hi; ++b) {
        unsigned word = (127 - b) / 32, shift = b % 32;
        if ((value >> (b - lo)) & 1) r[word] |= 1u << shift;
        else r[word] &= ~(1u << shift);
    }
}

// Sets bits hi..lo of a register of n bytes, bit 8n-1 in byte 0.
void put_field(std::vector<uint8_t>& r, unsigned hi, unsigned lo, uint32_t value) {
    // Bits are counted from the end of the vector. For 64 bytes top is 511, so the value 100 in
    // bits 511..496 leaves byte 0 at zero and puts 100 into byte 1, which makes the field
    // big-endian.
    unsigned top = unsigned(r.size()) * 8 - 1;
    for (unsigned b = lo; b <= hi; ++b) {
        unsigned byte = (top - b) / 8, shift = b % 8;
        if ((value >> (b - lo)) & 1) r[byte] |= uint8_t(1u << shift);
        else r[byte] &= uint8_t(~(1u << shift));
    }
}

// The last byte of a CID or CSD holds a CRC7 of the 15 bytes before it in bits 7..1, with bit 0
// set. This has to be the last step in building a register, since a field changed afterwards would
// leave the checksum stale.
void seal_crc(std::array<uint32_t, 4>& r) {
    uint8_t bytes[15];
    for (unsigned i = 0; i < 15; ++i) bytes[i] = uint8_t(r[i / 4] >> (24 - 8 * (i % 4)));
    r[3] = (r[3] & ~0xffu) | uint32_t(sd_crc7(bytes, 15) << 1) | 1u;
}

}  // namespace

// CRC7 with the polynomial x^7 + x^3 + 1, fed from the top bit of each byte and starting at zero.
// The bytes 40 00 00 00 00, a CMD0 with argument zero, give 0x4a.
uint8_t sd_crc7(const uint8_t* data, size_t len) {
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            bool in = ((data[i] >> bit) & 1) ^ ((crc >> 6) & 1);
            crc = uint8_t((crc << 1) & 0x7f);
            if (in) crc ^= 0x09;
        }
    }
    return crc;
}

// CRC16 with the polynomial 0x1021 and a start value of zero, as the SD bus uses on its data
// lines. The nine ASCII digits 123456789 give 0x31c3.
uint16_t sd_crc16(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

SdCard::SdCard(const std::string& path, bool write_protect, Kind kind) : kind_(kind), wp_(write_protect) {
    const char* what = kind == Kind::Emmc ? "eMMC image '" : "SD card image '";
    fd_ = ::open(path.c_str(), write_protect ? O_RDONLY : O_RDWR);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + what + path + "': " + std::strerror(errno));
    struct stat st;
    uint64_t tail = kind == Kind::Emmc ? kEmmcTailBytes : 0;
    // The image must leave a user area that is not empty and be a multiple of 512 KiB, the unit in
    // which the SD capacity field counts. The descriptor is closed here by hand, since the
    // destructor does not run when a constructor throws.
    if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) <= tail || st.st_size % (512 * 1024)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string(what) + path + "' is not a whole number of 512 KiB units" +
                                 (tail ? " (user area, then 512 KiB of boot and RPMB areas)" : ""));
    }
    sectors_ = (uint64_t(st.st_size) - tail) / 512;
    build_registers();
}

// Area 0 is the user area at the start of the image; the other areas follow it, each
// kEmmcAreaBytes long. Area 2, for example, starts one area length after sector sectors_. An SD
// card has no areas and gets 0.
uint64_t SdCard::area_base() const {
    unsigned a = kind_ == Kind::Emmc ? area() : 0;
    return a ? sectors_ + (a - 1) * (kEmmcAreaBytes / 512) : 0;
}

uint64_t SdCard::area_sectors() const {
    if (kind_ != Kind::Emmc || area() == 0) return sectors_;
    return kEmmcAreaBytes / 512;
}

// The RPMB area takes 512-byte frames, not blocks: request frames are
// written, answer frames read.  A frame: the key or MAC at 196, 256 data
// bytes at 228, the nonce at 484, the write counter at 500, the address
// (in 256-byte units) at 504, the block count at 506, the result at 508 and
// the request or answer type at 510 (multi-byte fields big-endian).  MACs
// are HMAC-SHA256 with the card's key over bytes 228..511 of every frame of
// a request or answer, carried in its last frame.  The key, once programmed,
// and the write counter live in the image's fourth tail area (the card's
// own memory): "RPMBKEY" and a zero byte, the 32-byte key, the counter.
namespace {
constexpr unsigned kRpmbProgramKey = 1, kRpmbReadCounter = 2, kRpmbWrite = 3, kRpmbRead = 4, kRpmbResultRead = 5;
constexpr unsigned kRpmbOk = 0, kRpmbGeneralFailure = 1, kRpmbAuthFailure = 2, kRpmbCounterFailure = 3,
                   kRpmbAddressFailure = 4, kRpmbWriteFailure = 5, kRpmbNoKey = 7;
constexpr size_t kRpmbUnits = SdCard::kEmmcAreaBytes / 256;
unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
}  // namespace

// False means that no key is available: the record is not there or could not be read whole. The
// caller's key and counter are then left as they were.
bool SdCard::rpmb_state(std::array<uint8_t, 32>& key, uint32_t& counter) {
    uint8_t b[44] = {};
    off_t at = off_t(sectors_ * 512 + 3 * kEmmcAreaBytes);
    if (::pread(fd_, b, sizeof b, at) != ssize_t(sizeof b) || std::memcmp(b, "RPMBKEY", 8) != 0) return false;
    std::copy(b + 8, b + 40, key.begin());
    counter = be32(b + 40);
    return true;
}

bool SdCard::rpmb_store(const std::array<uint8_t, 32>& key, uint32_t counter) {
    uint8_t b[44] = {'R', 'P', 'M', 'B', 'K', 'E', 'Y', 0};
    std::copy(key.begin(), key.end(), b + 8);
    put32(b + 40, counter);
    return ::pwrite(fd_, b, sizeof b, off_t(sectors_ * 512 + 3 * kEmmcAreaBytes)) == ssize_t(sizeof b);
}

std::array<uint8_t, 32> SdCard::rpmb_mac(const std::array<uint8_t, 32>& key, const uint8_t* frames, size_t n) {
    std::vector<uint8_t> text;
    // Bytes 228 to 511 are 284 bytes per frame, so a two-frame request is authenticated over 568
    // bytes. The MAC field at 196 lies before that range, which lets a frame be signed in place.
    for (size_t i = 0; i < n; ++i) text.insert(text.end(), frames + 512 * i + 228, frames + 512 * i + 512);
    std::array<uint8_t, 32> mac{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), text.data(), text.size(), mac.data(), &len);
    return mac;
}

// Takes one 512-byte frame from program_block and acts once the request is complete. Key
// programming and writes leave their outcome in rpmb_result_ for a later result read; counter and
// data reads put their answer frames into rpmb_answers_ at once, where read_block fetches them.
void SdCard::rpmb_request(const uint8_t* frame) {
    unsigned type = be16(frame + 510);
    rpmb_in_.insert(rpmb_in_.end(), frame, frame + 512);
    size_t frames = rpmb_in_.size() / 512;
    // An authenticated write is as many frames as its block count.
    if (type == kRpmbWrite) {
        // A count of zero is taken as one frame, so the request is still judged instead of waiting
        // for more. If its MAC and counter are right, it then ends in an address failure.
        unsigned count = be16(frame + 506);
        if (frames < std::max(1u, count)) return;
    }
    // The frames are taken out before the request is judged, so that the next frame to arrive
    // starts a new request whatever the outcome. The clear() is needed because a moved-from vector
    // has no specified content.
    std::vector<uint8_t> in = std::move(rpmb_in_);
    rpmb_in_.clear();
    const uint8_t* last = in.data() + in.size() - 512;
    std::array<uint8_t, 32> key{};
    uint32_t counter = 0;
    bool programmed = rpmb_state(key, counter);
    // Starts the answer with zeroed frames and rewinds the read position. Fields filled in later
    // must be set before sign(), whose MAC covers them.
    auto answer = [&](unsigned answer_type, unsigned result, size_t n = 1) {
        rpmb_answers_.assign(512 * n, 0);
        for (size_t i = 0; i < n; ++i) {
            uint8_t* a = rpmb_answers_.data() + 512 * i;
            put16(a + 508, result);
            put16(a + 510, answer_type);
        }
        rpmb_next_ = 0;
    };
    auto sign = [&](size_t n) {
        if (!programmed) return;
        std::array<uint8_t, 32> mac = rpmb_mac(key, rpmb_answers_.data(), n);
        std::copy(mac.begin(), mac.end(), rpmb_answers_.begin() + 512 * (n - 1) + 196);
    };
    switch (type) {
    case kRpmbProgramKey: {
        unsigned result = kRpmbOk;
        if (programmed) {
            result = kRpmbWriteFailure;  // the key is written once
        } else {
            std::copy(last + 196, last + 228, key.begin());
            if (!rpmb_store(key, 0)) result = kRpmbWriteFailure;
        }
        rpmb_result_ = {0x0100, result, 0, 0};
        return;
    }
    case kRpmbReadCounter:
        answer(0x0200, programmed ? kRpmbOk : kRpmbNoKey);
        // The nonce of the request is copied back, so the host can tell a fresh answer from a
        // recorded one.
        std::copy(last + 484, last + 500, rpmb_answers_.begin() + 484);
        if (programmed) put32(rpmb_answers_.data() + 500, counter);
        sign(1);
        return;
    case kRpmbWrite: {
        unsigned address = be16(last + 504), count = be16(last + 506);
        unsigned result = kRpmbOk;
        // The request must pass all four checks, key, MAC, counter and address range, before a
        // byte reaches the image. The range may end exactly at kRpmbUnits.
        if (!programmed) {
            result = kRpmbNoKey;
        } else if (rpmb_mac(key, in.data(), frames) != *reinterpret_cast<const std::array<uint8_t, 32>*>(last + 196)) {
            result = kRpmbAuthFailure;
        } else if (be32(last + 500) != counter) {
            result = kRpmbCounterFailure;
        } else if (!count || address + count > kRpmbUnits) {
            result = kRpmbAddressFailure;
        } else {
            off_t base = off_t(sectors_ * 512 + 2 * kEmmcAreaBytes);
            for (size_t i = 0; i < frames && result == kRpmbOk; ++i)
                if (::pwrite(fd_, in.data() + 512 * i + 228, 256, base + off_t(address + i) * 256) != 256)
                    result = kRpmbWriteFailure;
            // The counter advances only after all the data is written. From then on a repeated
            // copy of the same request carries the old counter and is refused with a counter
            // failure.
            if (result == kRpmbOk && !rpmb_store(key, ++counter)) result = kRpmbWriteFailure;
        }
        rpmb_result_ = {0x0300, result, counter, address};
        return;
    }
    case kRpmbRead: {
        unsigned address = be16(last + 504), count = std::max(1u, be16(last + 506));
        if (!programmed) {
            answer(0x0400, kRpmbNoKey);
        } else if (address + count > kRpmbUnits) {
            answer(0x0400, kRpmbAddressFailure);
            sign(1);
        } else {
            answer(0x0400, kRpmbOk, count);
            off_t base = off_t(sectors_ * 512 + 2 * kEmmcAreaBytes);
            // Each frame repeats the nonce, the first address and the count. The frames are signed
            // together after the loop, because the MAC in the last one covers them all.
            for (unsigned i = 0; i < count; ++i) {
                uint8_t* a = rpmb_answers_.data() + 512 * i;
                if (::pread(fd_, a + 228, 256, base + off_t(address + i) * 256) != 256) put16(a + 508, 6);
                std::copy(last + 484, last + 500, a + 484);
                put16(a + 504, address);
                put16(a + 506, count);
            }
            sign(count);
        }
        return;
    }
    case kRpmbResultRead:
        // Without a stored result the answer is a general failure of type 0x0500. The stored one
        // is cleared below, so it can be collected once.
        answer(rpmb_result_[0] ? rpmb_result_[0] : 0x0500, rpmb_result_[0] ? rpmb_result_[1] : kRpmbGeneralFailure);
        if (rpmb_result_[0] == 0x0300) {
            put32(rpmb_answers_.data() + 500, rpmb_result_[2]);
            put16(rpmb_answers_.data() + 504, rpmb_result_[3]);
        }
        if (rpmb_result_[0] != 0x0100) sign(1);
        rpmb_result_ = {};
        return;
    default:
        answer(type << 8, kRpmbGeneralFailure);
        return;
    }
}

void SdCard::set_data_sector_4k(bool on) {
    sector_4k_ = on;
    // EXT_CSD announces the sector size, so it is built again. That also sets the bytes the host
    // changed back to their defaults, which makes this a call for the time before the host uses
    // the device.
    if (kind_ == Kind::Emmc) build_registers();
}

bool SdCard::splits_data_sector(unsigned index, uint32_t arg) const {
    // RPMB frames are 512 bytes whatever the sector size, so area 3 is exempt. Elsewhere a single
    // block of 512 bytes cannot be a whole 4 KiB sector, and a multiple transfer needs start and
    // count in multiples of eight: start 16 with count 8 passes, start 12 does not. A count of
    // zero, an open-ended transfer, passes on its start alone.
    if (!sector_4k_ || kind_ != Kind::Emmc || area() == 3) return false;
    if (index == 17 || index == 24) return true;
    return (arg % 8) != 0 || (set_count_ % 8) != 0;
}

void SdCard::set_write_cache(size_t bytes) {
    cache_ = WriteCache(bytes);
    if (kind_ == Kind::Emmc) build_registers();
}

bool SdCard::cache_enable(bool on) {
    // Turning the cache off flushes it first and returns whether that worked; the cache counts as
    // off either way. Turning it on without a cache present succeeds but leaves it off.
    bool ok = on || cache_.flush(fd_);
    sd_cache_on_ = on && cache_.present();
    return ok;
}

bool SdCard::cache_flush() { return cache_.flush(fd_); }

// What the cache holds is not written: a stop of the machine is a power cut.
SdCard::~SdCard() {
    if (fd_ >= 0) ::close(fd_);
}

void SdCard::build_registers() {
    if (kind_ == Kind::Emmc) {
        build_emmc_registers();
        return;
    }
    cid_ = {};
    put_bits(cid_, 127, 120, 0x4f);            // manufacturer
    put_bits(cid_, 119, 104, 0x4f56);          // OEM "OV"
    const char name[] = "ORVSD";
    for (unsigned i = 0; i < 5; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
    put_bits(cid_, 63, 56, 0x10);              // revision 1.0
    put_bits(cid_, 55, 24, 0x00c0ffee);        // serial
    put_bits(cid_, 19, 12, 25);                // 2025
    put_bits(cid_, 11, 8, 1);                  // January
    seal_crc(cid_);

    csd_ = {};
    put_bits(csd_, 127, 126, 1);               // version 2.0
    put_bits(csd_, 119, 112, 0x0e);            // TAAC 1 ms
    put_bits(csd_, 103, 96, high_speed_ ? 0x5a : 0x32);  // 25 MHz, 50 MHz in high speed
    put_bits(csd_, 95, 84, 0x5b5);             // classes 0, 2, 4, 5, 7, 8, 10
    put_bits(csd_, 83, 80, 9);
    // The field counts units of 512 KiB less one: a 1 GiB image has 2097152 sectors and gets 2047.
    put_bits(csd_, 69, 48, sectors_ / 1024 - 1);
    put_bits(csd_, 46, 46, 1);                 // erase by block
    put_bits(csd_, 45, 39, 0x7f);
    put_bits(csd_, 28, 26, 2);
    put_bits(csd_, 25, 22, 9);
    put_bits(csd_, 12, 12, wp_ ? 1 : 0);       // temporary write protection
    seal_crc(csd_);
}

void SdCard::signalling_1v8(bool on) {
    // The change to 1.8 V counts only after CMD11 has set switching_, which in turn needs the
    // offer made by ACMD41. A return to 3.3 V is taken at any time.
    if (on && switching_) {
        switching_ = false;
        signal_1v8_ = true;
    } else if (!on) {
        signal_1v8_ = false;
    }
}

// Goes further than CMD0: it also ends 1.8 V signalling, lifts the boot write lock and brings the
// card back from Inactive. The registers are built last because they depend on fields reset here.
void SdCard::power_cycle() {
    boot_locked_ = false;
    s18a_ = switching_ = signal_1v8_ = false;
    uhs_mode_ = drive_type_ = current_limit_ = 0;
    state_ = State::Idle;
    spi_ = spi_crc_ = app_ = if_cond_ = hcs_ = false;
    init_polls_ = 0;
    pending_ = 0;
    rca_ = 0;
    high_speed_ = false;
    bus_width_ = 1;
    counted_ = set_count_ = 0;
    erase_start_set_ = erase_end_set_ = false;
    tasks_ = {};
    // kCmdqDepth, one past the last task number, stands for no task waiting for its address.
    task_params_ = kCmdqDepth;
    ext_write_ = false;
    // A power cycle loses what the volatile cache held, and the cache is
    // off until the host turns it on again.
    if (kind_ == Kind::Sd) {
        cache_.drop(0, ~uint64_t(0) >> 1);
        sd_cache_on_ = false;
    }
    if (ext_) ext_->power_cycle();
    build_registers();
}

uint32_t SdCard::status() const {
    // Inactive has no code of its own in the status field, so it is shown as Idle.
    State shown = state_ == State::Inactive ? State::Idle : state_;
    uint32_t s = pending_ | (uint32_t(shown) << 9);
    if (state_ == State::Tran || state_ == State::Rcv || state_ == State::Data) s |= kReadyForData;
    if (app_) s |= kAppCmd;
    return s;
}

// Errors in pending_ are reported once and then forgotten, while extra goes into this answer
// alone. A command that should report the state it arrived in must call this before it changes
// state_.
uint32_t SdCard::r1(uint32_t extra) {
    uint32_t s = status() | extra;
    pending_ = 0;
    return s;
}

SdCard::Response SdCard::reply(Resp kind, uint32_t status) {
    Response r;
    r.kind = kind;
    r.status = status;
    return r;
}

// Ends a CMD55 prefix as well, so the following command is taken as a standard one. On the native
// bus the empty Response means that the card stays silent.
SdCard::Response SdCard::illegal() {
    app_ = false;
    // SPI mode reports it in this command's R1; the native bus in the next status.
    if (spi_) return reply(Resp::R1, status() | kIllegalCommand);
    pending_ |= kIllegalCommand;
    return Response{};
}

void SdCard::set_buffer(std::vector<uint8_t> bytes) {
    stream_ = false;
    buffer_ = std::move(bytes);
}

// Sends a register or table as a single data block. The status is taken before the state changes,
// and read_block returns the card to Tran.
SdCard::Response SdCard::register_read(std::vector<uint8_t> bytes, uint32_t extra) {
    set_buffer(std::move(bytes));
    uint32_t s = r1() | extra;
    state_ = State::Data;
    counted_ = 1;
    Response r = reply(Resp::R1, s);
    r.data = Dir::Read;
    return r;
}

void SdCard::start_read(uint64_t sector, bool multi) {
    stream_ = true;
    next_sector_ = sector;
    multi_ = multi;
}

SdCard::Response SdCard::command(unsigned index, uint32_t arg) {
    // An inactive card ignores every command, CMD0 included, until power_cycle().
    if (state_ == State::Inactive) return Response{};
    if (kind_ == Kind::Emmc) return emmc_command(index, arg);
    return sd_command(index, arg);
}

SdCard::Response SdCard::sd_command(unsigned index, uint32_t arg) {
    if (app_) {
        // CMD55 covers just the next command. Since the flag is gone by the time the answer is
        // built, the application commands that work in Tran add kAppCmd to their status
        // themselves.
        app_ = false;
        // Only an index with an application meaning is taken as one after
        // CMD55 (those the model has, and the security ones it lacks);
        // any other is the standard command of that index.
        static constexpr unsigned kAppIndices[] = {6, 13, 18, 22, 23, 25, 26, 38, 41, 42, 43, 44, 45, 46, 47, 48, 49, 51};
        if (std::find(std::begin(kAppIndices), std::end(kAppIndices), index) != std::end(kAppIndices)) {
            Response r = app_command(index, arg);
            if (r.kind != Resp::None || spi_) return r;
            // An application command the card lacks is an illegal command.
            pending_ |= kIllegalCommand;
            return r;
        }
    }
    bool addressed = (arg >> 16) == rca_;
    switch (index) {
    case 0:
        if (state_ == State::Data || state_ == State::Rcv) counted_ = 0;
        // CMD0 restarts identification but does not touch 1.8 V signalling, which ends with
        // signalling_1v8(false) or a power cycle.
        state_ = State::Idle;
        if_cond_ = hcs_ = false;
        init_polls_ = 0;
        rca_ = 0;
        high_speed_ = false;
        bus_width_ = 1;
        pending_ = 0;
        return reply(spi_ ? Resp::R1 : Resp::None, 0);
    case 8:
        if (state_ != State::Idle) return illegal();
        if (((arg >> 8) & 0xf) != 1) return Response{};  // voltage not accepted: no answer
        // On the native bus ACMD41 lets the card become ready only after this command was seen.
        // The argument comes back as sent, so 0x1aa is answered with 0x1aa.
        if_cond_ = true;
        return reply(Resp::R7, arg & 0xfff);
    case 55:
        // The address matters from Ready on; there and in Ident rca_ is still 0, so an argument of
        // 0 matches.
        if (!spi_ && state_ != State::Idle && !addressed) return Response{};
        // Set before r1() so that the answer already shows the APP_CMD bit.
        app_ = true;
        return reply(Resp::R1, r1());
    case 2:
        if (spi_ || state_ != State::Ready) return illegal();
        state_ = State::Ident;
        {
            Response r = reply(Resp::R2, 0);
            r.wide = cid_;
            return r;
        }
    case 3:
        if (spi_ || (state_ != State::Ident && state_ != State::Stby)) return illegal();
        {
            uint32_t s = status();
            pending_ = 0;
            rca_ = kRca;
            state_ = State::Stby;
            // R6: RCA, then status bits 23, 22, 19 and 12..0.
            uint32_t low = ((s >> 8) & 0xe000) | (s & 0x1fff);
            return reply(Resp::R6, (rca_ << 16) | low);
        }
    case 9:
    case 10:
        // SPI mode has no R2 answer; the 16 bytes go out as a data block, most significant byte
        // first.
        if (spi_) {
            if (state_ != State::Tran) return illegal();
            std::vector<uint8_t> bytes(16);
            const auto& reg = index == 9 ? csd_ : cid_;
            for (unsigned i = 0; i < 16; ++i) bytes[i] = uint8_t(reg[i / 4] >> (24 - 8 * (i % 4)));
            return register_read(bytes, 0);
        }
        if (state_ != State::Stby) return illegal();
        if (!addressed) return Response{};
        {
            Response r = reply(Resp::R2, 0);
            r.wide = index == 9 ? csd_ : cid_;
            return r;
        }
    case 7:
        if (spi_) return illegal();
        // Address 0 means deselect, so it must not match a card that has no address yet. An
        // address other than the card's own sends a selected card back to Stby without an answer,
        // as another card is being chosen.
        if (addressed && rca_) {
            if (state_ != State::Stby && state_ != State::Tran) return illegal();
            uint32_t s = r1();
            state_ = State::Tran;
            return reply(Resp::R1b, s);
        }
        if (state_ == State::Tran || state_ == State::Data || state_ == State::Prg) state_ = State::Stby;
        return Response{};
    case 13:
        if (!spi_ && !addressed) return Response{};
        if (state_ == State::Idle || state_ == State::Ready || state_ == State::Ident) {
            if (!spi_) return illegal();
        }
        return reply(Resp::R1, r1());
    case 11:  // VOLTAGE_SWITCH: the card holds its data lines low until the host is at 1.8 V
        // Needs the offer made in the last ACMD41 and uses it up. The new level takes effect when
        // signalling_1v8(true) is called.
        if (spi_ || !s18a_ || state_ != State::Ready) return illegal();
        s18a_ = false;
        switching_ = true;
        return reply(Resp::R1, r1());
    case 19:  // SEND_TUNING_BLOCK
        if (spi_ || !signal_1v8_ || state_ != State::Tran) return illegal();
        return register_read(std::vector<uint8_t>(SdioCard::kTuningBlock, SdioCard::kTuningBlock + 64), 0);
    case 16:
        if (state_ != State::Tran) return illegal();
        return reply(Resp::R1, r1(arg == 512 ? 0u : uint32_t(kBlockLenError)));
    case 12:
        if (state_ != State::Data && state_ != State::Rcv) return illegal();
        {
            uint32_t s = r1();
            state_ = State::Tran;
            counted_ = 0;
            return reply(Resp::R1b, s);
        }
    case 23:
        if (state_ != State::Tran) return illegal();
        // Meant for the multiple-block transfer that follows: the low 16 bits are the count, zero
        // leaving it open-ended, and bit 31 asks for a write that goes through the cache to the
        // medium.
        set_count_ = arg & 0xffff;
        set_reliable_ = (arg & 0x80000000u) != 0;
        return reply(Resp::R1, r1());
    case 17:
    case 18:
        if (state_ != State::Tran) return illegal();
        // Checks just the first sector; a transfer that runs over the end is stopped by
        // read_block. The count is dropped on failure so that it cannot apply to a later command.
        if (arg >= area_sectors()) {
            set_count_ = 0;
            return reply(Resp::R1, r1(kOutOfRange));
        }
        {
            uint32_t s = r1();
            start_read(arg, index == 18);
            // counted_ is the number of blocks left, and zero means that the transfer goes on
            // until CMD12.
            counted_ = index == 18 ? set_count_ : 1;
            set_count_ = 0;
            state_ = State::Data;
            Response r = reply(Resp::R1, s);
            r.data = Dir::Read;
            return r;
        }
    case 24:
    case 25:
        if (state_ != State::Tran) return illegal();
        if (wp_ || (boot_locked_ && (area() == 1 || area() == 2))) {
            set_count_ = 0;
            return reply(Resp::R1, r1(kWpViolation));
        }
        if (arg >= area_sectors()) {
            set_count_ = 0;
            return reply(Resp::R1, r1(kOutOfRange));
        }
        {
            uint32_t s = r1();
            next_sector_ = arg;
            multi_ = index == 25;
            counted_ = index == 25 ? set_count_ : 1;
            reliable_ = index == 25 && set_reliable_;
            set_count_ = 0;
            set_reliable_ = false;
            written_ = 0;
            state_ = State::Rcv;
            Response r = reply(Resp::R1, s);
            r.data = Dir::Write;
            return r;
        }
    case 6: {
        if (state_ != State::Tran) return illegal();
        // Bit 31 tells a switch from a mere query; both return a 64-byte status. The argument
        // 0x80fffff1, for example, asks for function 1 in group 1 and leaves the other five groups
        // (0xf) as they are, which turns high speed on.
        bool set = arg >> 31;
        // Group 1 (bus speed): 0 default, 1 high speed, and at 1.8 V the UHS
        // speeds 2 SDR50, 3 SDR104, 4 DDR50; group 3 (driver type) and 4
        // (current limit) at 1.8 V; other groups only 0.
        std::vector<uint8_t> st(64);
        put_field(st, 511, 496, 100);
        bool uhs = uhs_ && signal_1v8_;
        const unsigned support[6] = {uhs ? 0x801fu : 0x8003u, 0x8001, uhs ? 0x800fu : 0x8001u, uhs ? 0x800fu : 0x8001u,
                                     0x8001, 0x8001};
        for (unsigned g = 0; g < 6; ++g) put_field(st, 415 + 16 * g, 400 + 16 * g, support[g]);
        const unsigned now[6] = {uhs ? uhs_mode_ : (high_speed_ ? 1u : 0u), 0, drive_type_, current_limit_, 0, 0};
        unsigned chosen[6];
        bool bad = false;
        for (unsigned g = 0; g < 6; ++g) {
            unsigned want = (arg >> (4 * g)) & 0xf;
            unsigned result = now[g];
            if (want != 0xf) {
                bool ok = want < 16 && (support[g] & (1u << want));
                result = ok ? want : 0xf;
                if (!ok) bad = true;
            }
            chosen[g] = result;
            put_field(st, 379 + 4 * g, 376 + 4 * g, result);
        }
        // One unsupported function in any group makes the whole switch void, and the status shows
        // 0xf for that group. The CSD is built again because it carries the speed.
        if (set && !bad) {
            if (uhs) {
                uhs_mode_ = chosen[0];
                drive_type_ = chosen[2];
                current_limit_ = chosen[3];
            }
            high_speed_ = chosen[0] == 1;
            build_registers();
        }
        return register_read(st, 0);
    }
    case 32:
    case 33:
        if (state_ != State::Tran) return illegal();
        if (arg >= sectors_) return reply(Resp::R1, r1(kOutOfRange));
        // A new start drops the old end, so a pair must be given in the order start, end.
        if (index == 32) {
            erase_start_ = arg;
            erase_start_set_ = true;
            erase_end_set_ = false;
        } else {
            if (!erase_start_set_) return reply(Resp::R1, r1(kEraseSeqError));
            erase_end_ = arg;
            erase_end_set_ = true;
        }
        return reply(Resp::R1, r1());
    case 38: {
        if (state_ != State::Tran) return illegal();
        if (!erase_start_set_ || !erase_end_set_) {
            erase_start_set_ = erase_end_set_ = false;
            return reply(Resp::R1b, r1(kEraseSeqError));
        }
        // The pair is used up before the write-protect check, so each erase needs a fresh start
        // and end.
        erase_start_set_ = erase_end_set_ = false;
        if (wp_) return reply(Resp::R1b, r1(kWpViolation));
        uint32_t s = r1();
        uint64_t a = std::min(erase_start_, erase_end_), b = std::max(erase_start_, erase_end_);
        erase(a, b);
        erase_busy_ = b - a + 1;
        return reply(Resp::R1b, s);
    }
    case 58:
        if (!spi_) return illegal();
        {
            Response r = reply(Resp::R3, r1());
            // SPI R3: the R1 byte comes from the front end; `wide[0]` is the OCR.
            r.wide[0] = 0x00ff8000 | (state_ != State::Idle ? 0xc0000000u : 0);
            return r;
        }
    case 59:
        if (!spi_) return illegal();
        spi_crc_ = arg & 1;
        return reply(Resp::R1, r1());
    case 48:
    case 49:
        return ext_command(index, arg);
    default:
        return illegal();
    }
}

// On the native bus an empty Response tells sd_command that the command does not fit the state,
// and it then marks the command illegal.
SdCard::Response SdCard::app_command(unsigned index, uint32_t arg) {
    switch (index) {
    case 41: {
        if (state_ != State::Idle && state_ != State::Ready) return Response{};
        uint32_t window = arg & 0x00ff8000;
        uint32_t ocr = 0x00ff8000;
        if (spi_) {
            // SPI: only HCS matters; R1 idle bit while initialising.
            if (init_polls_ < kInitPolls) ++init_polls_;
            if (init_polls_ >= kInitPolls && (if_cond_ ? (arg & 0x40000000) != 0 : true)) {
                hcs_ = true;
                state_ = State::Tran;  // SPI mode has no identification phase
            }
            return reply(Resp::R1, r1());
        }
        // No voltage bits means that the host only asks for the range, so this does not count as a
        // poll.
        if (!window) return reply(Resp::R3, ocr);  // inquiry
        hcs_ = arg & 0x40000000;
        if (init_polls_ < kInitPolls) ++init_polls_;
        // A high-capacity card without CMD8, or asked without HCS, stays busy.
        bool ready = init_polls_ >= kInitPolls && if_cond_ && hcs_;
        if (ready) {
            state_ = State::Ready;
            ocr |= 0xc0000000;
            // 1.8 V is offered once ready, while still at 3.3 V.
            s18a_ = uhs_ && (arg & 0x01000000u) && !signal_1v8_;
            if (s18a_) ocr |= 0x01000000u;
        }
        return reply(Resp::R3, ocr);
    }
    case 6:
        if (state_ != State::Tran) return Response{};
        if ((arg & 3) != 0 && (arg & 3) != 2) return reply(Resp::R1, r1(kError) | kAppCmd);
        bus_width_ = (arg & 3) == 2 ? 4 : 1;
        return reply(Resp::R1, r1() | kAppCmd);
    case 13: {
        if (state_ != State::Tran) return Response{};
        std::vector<uint8_t> ssr(64);
        put_field(ssr, 511, 510, bus_width_ == 4 ? 2 : 0);
        put_field(ssr, 447, 440, 2);     // speed class 4
        put_field(ssr, 431, 428, 9);     // AU 4 MiB
        put_field(ssr, 423, 408, 1);     // one AU per erase unit
        put_field(ssr, 407, 402, 1);     // 1 s
        put_field(ssr, 401, 400, 1);     // 1 s
        return register_read(ssr, kAppCmd);
    }
    case 22: {
        if (state_ != State::Tran) return Response{};
        std::vector<uint8_t> n = {uint8_t(written_ >> 24), uint8_t(written_ >> 16), uint8_t(written_ >> 8),
                                  uint8_t(written_)};
        return register_read(n, kAppCmd);
    }
    case 23:
    case 42:
        if (state_ != State::Tran) return Response{};
        return reply(Resp::R1, r1() | kAppCmd);
    case 51: {
        if (state_ != State::Tran) return Response{};
        // SD 3.0 (SD_SPEC 2, SD_SPEC3), one- and four-bit buses, CMD23;
        // with extension registers also SD_SPEC4 and CMD48/49.
        if (ext_) return register_read({0x02, 0x05, 0x84, 0x06, 0, 0, 0, 0}, kAppCmd);
        return register_read({0x02, 0x05, 0x80, 0x02, 0, 0, 0, 0}, kAppCmd);
    }
    default:
        return Response{};
    }
}

bool SdCard::read_block(uint8_t* out, size_t len) {
    if (state_ != State::Data) return false;
    if (!stream_) {
        size_t n = std::min(len, buffer_.size());
        std::memset(out, 0, len);
        std::memcpy(out, buffer_.data(), n);
        state_ = State::Tran;
        counted_ = 0;
        return true;
    }
    // Running past the end leaves the card in Data with the error pending, so the host has to send
    // CMD12, whose answer carries it.
    if (next_sector_ >= area_sectors() || len != 512) {
        pending_ |= kOutOfRange;
        return false;
    }
    ssize_t got;
    if (kind_ == Kind::Emmc && area() == 3) {
        // Answer frames in turn; past the last one, empty frames.
        std::memset(out, 0, len);
        if (rpmb_next_ + 512 <= rpmb_answers_.size()) std::memcpy(out, rpmb_answers_.data() + rpmb_next_, len);
        rpmb_next_ += 512;
        got = ssize_t(len);
    } else {
        got = cache_.read(fd_, area_base() + next_sector_, out, 1) ? ssize_t(len) : -1;
    }
    if (got != ssize_t(len)) std::memset(out + (got > 0 ? got : 0), 0, len - size_t(got > 0 ? got : 0));
    ++next_sector_;
    // With counted_ at zero the test stops before the decrement, and a multiple transfer stays
    // open until CMD12. A count of 2 drops to 1 after the first block and to 0 after the second,
    // which ends it.
    if (!multi_ || (counted_ && --counted_ == 0)) {
        state_ = State::Tran;
        counted_ = 0;
    }
    return true;
}

bool SdCard::program_block(const uint8_t* in, size_t len) {
    // Has to come first: a CMD49 block also arrives in Rcv but goes to the extension registers,
    // not to a sector.
    if (ext_write_) return ext_program(in, len);
    if (state_ != State::Rcv || wp_) return false;
    if (next_sector_ >= area_sectors() || len != 512) {
        pending_ |= kOutOfRange;
        return false;
    }
    ssize_t put;
    if (kind_ == Kind::Emmc && area() == 3) {
        // Beyond the range check above, the sector number plays no part for RPMB frames, as the
        // frame itself carries the address.
        rpmb_request(in);
        put = ssize_t(len);
    } else {
        // The last argument asks for the data to reach the medium at once, for a reliable write or
        // while the cache is off.
        put = cache_.write(fd_, area_base() + next_sector_, in, 1, reliable_ || !cache_in_use()) ? ssize_t(len) : -1;
    }
    if (put != ssize_t(len)) {
        pending_ |= kError;
        return false;
    }
    ++next_sector_;
    ++written_;
    if (!multi_ || (counted_ && --counted_ == 0)) {
        state_ = State::Tran;
        counted_ = 0;
    }
    return true;
}

void SdCard::erase(uint64_t first, uint64_t last) {
    static const std::vector<uint8_t> zeros(size_t(kMaxErase) * 512 / 64, 0);
    uint64_t bytes_left = (last - first + 1) * 512;
    off_t at = off_t((area_base() + first) * 512);
    // Cached data for these sectors has to go first, or a later flush would write it over the
    // zeros.
    cache_.drop(area_base() + first, last - first + 1);
    while (bytes_left) {
        size_t n = size_t(std::min<uint64_t>(bytes_left, zeros.size()));
        if (::pwrite(fd_, zeros.data(), n, at) != ssize_t(n)) {
            pending_ |= kError;
            return;
        }
        at += off_t(n);
        bytes_left -= n;
    }
}

// --- eMMC ----------------------------------------------------------------------------------

void SdCard::build_emmc_registers() {
    cid_ = {};
    put_bits(cid_, 127, 120, 0x4f);            // manufacturer
    put_bits(cid_, 119, 104, 0x0100);          // BGA device, OEM 0
    const char name[] = "ORVMMC";
    for (unsigned i = 0; i < 6; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, uint8_t(name[i]));
    put_bits(cid_, 55, 48, 0x10);              // product revision 1.0
    put_bits(cid_, 47, 16, 0x00c0ffee);        // serial
    put_bits(cid_, 15, 12, 1);                 // January
    put_bits(cid_, 11, 8, 12);                 // 2009 + 16 = 2025 (EXT_CSD revision 5 and later)
    seal_crc(cid_);

    csd_ = {};
    put_bits(csd_, 127, 126, 3);               // version in EXT_CSD
    put_bits(csd_, 125, 122, 4);               // SPEC_VERS 4: a version 4 or later device
    put_bits(csd_, 119, 112, 0x0e);            // TAAC 1 ms
    put_bits(csd_, 111, 104, 1);               // NSAC
    put_bits(csd_, 103, 96, 0x32);             // 26 MHz
    put_bits(csd_, 95, 84, 0x0f5);             // classes 0, 2, 4, 5, 6, 7
    put_bits(csd_, 83, 80, 9);
    put_bits(csd_, 73, 62, 0xfff);             // capacity in EXT_CSD
    put_bits(csd_, 49, 47, 7);
    put_bits(csd_, 46, 42, 31);                // erase groups of 32 x 32 blocks
    put_bits(csd_, 41, 37, 31);
    put_bits(csd_, 36, 32, 7);
    put_bits(csd_, 31, 31, 1);
    put_bits(csd_, 28, 26, 2);
    put_bits(csd_, 25, 22, 9);
    seal_crc(csd_);

    auto& e = ext_csd_;
    e = {};
    if (sector_4k_) {
        e[61] = 1;                             // DATA_SECTOR_SIZE 4 KiB
        e[62] = 1;                             // USE_NATIVE_SECTOR
        e[63] = 1;                             // NATIVE_SECTOR_SIZE 4 KiB
    }
    e[160] = 0x03;                             // partitioning, enhanced attribute
    e[166] = 0x05;                             // reliable writes
    e[168] = 1;                                // RPMB 128 KiB
    e[184] = 0;                                // no enhanced strobe
    e[192] = 8;                                // revision 1.8
    e[194] = 2;
    e[196] = 0x57;                             // HS26, HS52, DDR52, HS200 and HS400 at 1.8 V
    e[197] = 0x1f;
    e[198] = 10;                               // HPI out of interrupt 100 ms
    e[199] = 1;                                // partition switch 10 ms
    e[202] = 0x3a;                             // power classes at 52 MHz, 3.6 V
    // The sector count is stored least significant byte first, so 0x00748000 becomes 00 80 74 00.
    // This is the real capacity, to which the all-ones field in the CSD refers the host.
    for (unsigned i = 0; i < 4; ++i) e[212 + i] = uint8_t(sectors_ >> (8 * i));
    e[217] = 0x11;
    e[221] = 1;                                // write-protect group = erase group
    e[222] = 1;
    e[223] = 1;                                // 300 ms per erase group
    e[224] = 1;                                // 512 KiB erase groups
    e[226] = uint8_t(kEmmcAreaBytes / (128 * 1024));
    e[229] = 1;
    e[230] = 1;
    e[231] = 0x55;                             // secure erase, trim, sanitize
    e[232] = 1;
    e[247] = 25;                               // long power-off notification 250 ms
    e[248] = 10;                               // CMD6 100 ms
    // CACHE_SIZE in KiB: the volatile cache when there is one; else the
    // 64 KiB the device reports while every write reaches the medium.
    uint32_t cache_kib = cache_.present() ? uint32_t(cache_.capacity() / 1024) : 64;
    for (unsigned i = 0; i < 4; ++i) e[249 + i] = uint8_t(cache_kib >> (8 * i));
    e[307] = kCmdqDepth - 1;                   // command queue depth
    e[308] = 1;                                // command queueing
    const char fw[] = "ORVEX001";
    for (unsigned i = 0; i < 8; ++i) e[254 + i] = uint8_t(fw[i]);
    e[267] = 1;
    e[268] = 1;
    e[269] = 1;
    e[502] = 1;                                // background operations
    e[503] = 1;                                // HPI by CMD13
}

// SWITCH (CMD6): access [25:24] (1 set bits, 2 clear bits, 3 write byte),
// index [23:16], value [15:8].  Bytes the card does not let the host set,
// or values it cannot take, leave the register as it was and set
// SWITCH_ERROR in the next status.
SdCard::Response SdCard::emmc_switch(uint32_t arg) {
    unsigned access = (arg >> 24) & 3, index = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
    uint32_t s = r1();
    if (access == 0) return reply(Resp::R1b, s);  // command set
    uint8_t old = ext_csd_[index];
    // Set and clear work on the old byte: with 0x48 in the register, setting 0x01 gives 0x49 and
    // clearing 0x40 gives 0x08. The checks below see the resulting byte, not the value sent.
    uint8_t want = access == 3 ? uint8_t(value) : access == 1 ? uint8_t(old | value) : uint8_t(old & ~value);
    bool ok;
    switch (index) {
    case 15:                                                  // CMDQ_MODE_EN: only with an empty queue
        ok = want <= 1 && !cmdq_queued();
        // Leaving queue mode also forgets a task that has its CMD44 but not yet its CMD45.
        if (ok && !want) task_params_ = kCmdqDepth;
        break;
    // FLUSH_CACHE, and the two start registers below, trigger an action; want is cleared so that
    // they read back as zero.
    case 32: ok = want == 1 && cache_.flush(fd_); want = 0; break;  // FLUSH_CACHE
    case 33:                                                  // CACHE_CTRL: off puts the cache on the medium
        ok = want <= 1 && (want || cache_.flush(fd_));
        break;
    case 34: ok = want <= 4; break;                           // POWER_OFF_NOTIFICATION
    case 161: ok = want <= 1; break;                          // HPI_MGMT
    case 162: ok = want <= 2; break;                          // RST_n_FUNCTION
    case 163: ok = want <= 3; break;                          // BKOPS_EN
    case 164:                                                 // BKOPS_START
    case 165: ok = want == 1; want = 0; break;                // SANITIZE_START
    case 173: ok = true; break;                               // BOOT_WP
    case 175: ok = want <= 1; break;                          // ERASE_GROUP_DEF
    case 179: ok = (want & 7) <= 3; break;                    // PARTITION_CONFIG
    case 183: ok = want <= 2 || want == 5 || want == 6; break;  // BUS_WIDTH
    case 185: {                                               // HS_TIMING
        unsigned timing = want & 0xf, strength = want >> 4;
        // Each timing needs one of its bits in the device type byte 196, and the driver strength
        // needs its bit in byte 197. With 0x57 and 0x1f there, the value 0x12 (timing 2, strength
        // 1) passes by 0x57 & 0x30 = 0x10, while 0x52 fails because strength 5 has no bit in 0x1f.
        static const uint8_t needs[] = {0, 0x03, 0x30, 0xc0};
        ok = timing <= 3 && (!needs[timing] || (ext_csd_[196] & needs[timing])) &&
             (ext_csd_[197] & (1u << strength));
        break;
    }
    case 187: ok = true; break;                               // POWER_CLASS
    default: ok = false; break;
    }
    if (!ok) {
        pending_ |= kSwitchError;
        return reply(Resp::R1b, s);
    }
    ext_csd_[index] = want;
    // The lock outlasts CMD0 and is lifted by power_cycle().
    if (index == 173 && (want & 1)) boot_locked_ = true;
    if (index == 183) bus_width_ = want == 0 ? 1 : (want == 1 || want == 5) ? 4 : 8;
    if (index == 185) high_speed_ = (want & 0xf) != 0;
    return reply(Resp::R1b, s);
}

SdCard::Response SdCard::emmc_command(unsigned index, uint32_t arg) {
    switch (index) {
    case 0:
        if (arg == 0xfffffffa) return Response{};  // boot operation: not offered
        state_ = State::Idle;
        init_polls_ = 0;
        rca_ = 0;
        high_speed_ = false;
        bus_width_ = 1;
        pending_ = 0;
        counted_ = set_count_ = 0;
        erase_start_set_ = erase_end_set_ = false;
        // Settings that do not survive a reset.
        for (unsigned i : {15u, 33u, 34u, 161u, 175u, 183u, 185u, 187u}) ext_csd_[i] = 0;
        ext_csd_[179] &= ~7u;
        tasks_ = {};
        task_params_ = kCmdqDepth;
        return Response{};
    case 1: {
        if (state_ != State::Idle && state_ != State::Ready) return Response{};
        uint32_t ocr = kEmmcOcr | 0x40000000;  // sector mode
        if (!(arg & 0x00ffff80)) return reply(Resp::R3, ocr | (state_ == State::Ready ? 0x80000000u : 0));
        if (!(arg & kEmmcOcr)) {
            state_ = State::Inactive;
            return Response{};
        }
        if (init_polls_ < kInitPolls) ++init_polls_;
        if (init_polls_ >= kInitPolls) {
            state_ = State::Ready;
            ocr |= 0x80000000u;
        }
        return reply(Resp::R3, ocr);
    }
    case 2:
        if (state_ != State::Ready) return illegal();
        state_ = State::Ident;
        {
            Response r = reply(Resp::R2, 0);
            r.wide = cid_;
            return r;
        }
    case 3: {
        // Unlike an SD card, an eMMC device is given its address by the host. Zero is refused
        // because an rca_ of 0 stands for no address.
        if (state_ != State::Ident || !(arg >> 16)) return illegal();
        uint32_t s = r1();
        rca_ = arg >> 16;
        state_ = State::Stby;
        return reply(Resp::R1, s);
    }
    case 5: {
        bool addressed = (arg >> 16) == rca_;
        if (!rca_ || !addressed) return Response{};
        if (arg & 0x8000) {
            // Sleep is entered from Stby, so the host has to deselect the device with CMD7 first,
            // and waking leads back there.
            if (state_ != State::Stby) return illegal();
            uint32_t s = r1();
            state_ = State::Slp;
            return reply(Resp::R1b, s);
        }
        if (state_ != State::Slp) return illegal();
        uint32_t s = r1();
        state_ = State::Stby;
        return reply(Resp::R1b, s);
    }
    case 6:
        if (state_ != State::Tran) return illegal();
        return emmc_switch(arg);
    case 8: {
        if (state_ != State::Tran) return illegal();
        return register_read(std::vector<uint8_t>(ext_csd_.begin(), ext_csd_.end()), 0);
    }
    case 35:
    case 36:
        if (state_ != State::Tran) return illegal();
        if (arg >= area_sectors()) return reply(Resp::R1, r1(kOutOfRange));
        if (index == 35) {
            erase_start_ = arg;
            erase_start_set_ = true;
            erase_end_set_ = false;
        } else {
            if (!erase_start_set_) return reply(Resp::R1, r1(kEraseSeqError));
            erase_end_ = arg;
            erase_end_set_ = true;
        }
        return reply(Resp::R1, r1());
    case 38: {
        if (state_ != State::Tran) return illegal();
        bool seq = erase_start_set_ && erase_end_set_;
        erase_start_set_ = erase_end_set_ = false;
        if (!seq) return reply(Resp::R1b, r1(kEraseSeqError));
        static const uint32_t args[] = {0, 1, 3, 0x80000000u, 0x80000001u, 0x80008000u};
        if (std::find(std::begin(args), std::end(args), arg) == std::end(args))
            return reply(Resp::R1b, r1(kEraseParam));
        if (wp_ || (boot_locked_ && (area() == 1 || area() == 2))) return reply(Resp::R1b, r1(kWpViolation));
        uint32_t s = r1();
        uint64_t a = std::min(erase_start_, erase_end_), b = std::max(erase_start_, erase_end_);
        if (arg == 0 || arg == 0x80000000u) {
            // Erase works on whole erase groups.
            uint64_t group = ext_csd_[175] ? uint64_t(ext_csd_[224]) * 1024 : 1024;
            // Widens the range to group borders: with groups of 1024 sectors, 1500 to 3000 becomes
            // 1024 to 3071. The end is cut at the area's last sector. Other arguments keep the
            // exact range.
            a -= a % group;
            b = std::min(area_sectors() - 1, b - b % group + group - 1);
        }
        erase(a, b);
        erase_busy_ = b - a + 1;
        return reply(Resp::R1b, s);
    }
    case 13:
        // With queueing on, bit 15 asks for the queue status: the answer is a bit map of the ready
        // tasks instead of a card status, and pending errors stay for the next r1().
        if (cmdq_on() && (arg & 0x8000) && (arg >> 16) == rca_ && state_ == State::Tran) {
            return reply(Resp::R1, cmdq_queued());
        }
        return sd_command(index, arg);
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
        return cmdq_command(index, arg);
    case 17:
    case 18:
    case 24:
    case 25:
        if (state_ == State::Tran && !cmdq_on() && splits_data_sector(index, arg)) {
            set_count_ = 0;
            return reply(Resp::R1, r1(kAddressError));
        }
        [[fallthrough]];
    case 23:
        if (cmdq_on()) return illegal();
        return sd_command(index, arg);
    case 7:
    case 9:
    case 10:
    case 12:
    case 16:
        // CMD55 is not among the commands passed on, so app_ stays clear and the shared code takes
        // each index in its standard meaning.
        return sd_command(index, arg);
    default:
        return illegal();
    }
}

// Bit n is set for task n once CMD45 has completed it: tasks 0 and 3 give 0x9.
uint32_t SdCard::cmdq_queued() const {
    uint32_t bits = 0;
    for (unsigned i = 0; i < kCmdqDepth; ++i)
        if (tasks_[i].queued) bits |= 1u << i;
    return bits;
}

// Command queue: a task is ready as soon as both its commands arrived.
SdCard::Response SdCard::cmdq_command(unsigned index, uint32_t arg) {
    if (!cmdq_on() || state_ != State::Tran) return illegal();
    unsigned id = (arg >> 16) & 0x1f;
    switch (index) {
    case 44: {
        unsigned blocks = arg & 0xffff;
        // The task number has to be free and the count non-zero. The argument 0x40030008 is a read
        // (bit 30) of 8 blocks as task 3.
        if (id >= kCmdqDepth || tasks_[id].queued || !blocks) return illegal();
        if (!(arg & (1u << 30)) && (wp_ || (boot_locked_ && (area() == 1 || area() == 2))))
            return reply(Resp::R1, r1(kWpViolation));
        uint32_t s = r1();
        tasks_[id] = CmdqTask{true, false, ((arg >> 30) & 1) != 0, (arg & (1u << 31 | 1u << 24)) != 0, blocks, 0};
        // The task is not queued yet; CMD45 must follow with its address and finds it through this
        // number.
        task_params_ = id;
        return reply(Resp::R1, s);
    }
    case 45: {
        if (task_params_ >= kCmdqDepth) return illegal();
        CmdqTask& t = tasks_[task_params_];
        task_params_ = kCmdqDepth;
        // The sum is taken in 64 bits, so a start near 2^32 cannot wrap around into range. A
        // refused task frees its slot.
        if (arg >= area_sectors() || arg + uint64_t(t.blocks) > area_sectors()) {
            t = CmdqTask{};
            return reply(Resp::R1, r1(kOutOfRange));
        }
        uint32_t s = r1();
        t.sector = arg;
        t.queued = true;
        return reply(Resp::R1, s);
    }
    case 46:
    case 47: {
        if (id >= kCmdqDepth || !tasks_[id].queued || tasks_[id].read != (index == 46)) return illegal();
        // The slot is freed when the transfer starts, so the copy carries the task's values on.
        CmdqTask t = tasks_[id];
        tasks_[id] = CmdqTask{};
        uint32_t s = r1();
        Response r = reply(Resp::R1, s);
        if (t.read) {
            start_read(t.sector, true);
            state_ = State::Data;
            r.data = Dir::Read;
        } else {
            next_sector_ = t.sector;
            multi_ = true;
            reliable_ = t.through;
            written_ = 0;
            state_ = State::Rcv;
            r.data = Dir::Write;
        }
        counted_ = t.blocks;
        return r;
    }
    default: {  // 48: task management
        unsigned op = arg & 0xf;
        if (op == 1) {
            tasks_ = {};
            task_params_ = kCmdqDepth;
        } else if (op == 2 && id < kCmdqDepth) {
            tasks_[id] = CmdqTask{};
            // A task whose CMD45 is still due is dropped too, so that the address cannot land in
            // an emptied slot.
            if (task_params_ == id) task_params_ = kCmdqDepth;
        } else {
            return illegal();
        }
        return reply(Resp::R1b, r1());
    }
    }
}

}  // namespace wiisim

namespace wiisim {

void SdCard::set_ext_registers(bool on) {
    // The hooks set below keep the this pointer, so the card must stay where it is while ext_
    // exists. Switching on a second time keeps the registers as they are.
    if (on && !ext_) {
        ext_ = std::make_unique<SdExtRegisters>();
        // The performance extension's cache bits drive the card's cache.
        ext_->set_cache_hook([this](bool enable) { cache_enable(enable); });
        ext_->set_flush_hook([this] { cache_flush(); });
    }
    if (!on) ext_.reset();
}

// CMD48 reads an extension register as a 512-byte block; CMD49 takes one
// block whose first byte is written (ext_program).
SdCard::Response SdCard::ext_command(unsigned index, uint32_t arg) {
    if (!ext_ || spi_ || state_ != State::Tran) return illegal();
    if (index == 48) {
        std::vector<uint8_t> block = ext_->read(arg);
        if (block.empty()) return reply(Resp::R1, r1(kOutOfRange));
        return register_read(std::move(block), 0);
    }
    uint32_t s = r1();
    // Routes the next program_block call to ext_program, which clears the flag again.
    ext_write_ = true;
    ext_write_arg_ = arg;
    state_ = State::Rcv;
    counted_ = 1;
    Response r = reply(Resp::R1, s);
    r.data = Dir::Write;
    return r;
}

bool SdCard::ext_program(const uint8_t* in, size_t len) {
    // The state is set back before the write is tried, so a refused one also ends in Tran; the
    // error waits in pending_ for the next status.
    ext_write_ = false;
    state_ = State::Tran;
    counted_ = 0;
    if (len != 512 || !ext_->write(ext_write_arg_, in[0])) {
        pending_ |= kOutOfRange;
        return false;
    }
    return true;
}

}  // namespace wiisim
