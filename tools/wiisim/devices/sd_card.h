// An SD memory card (SDHC, block addressed) backed by a host image file.
//
// The card is the protocol side only: commands in, responses and data
// blocks out.  Its two front ends are the SD host controller (native SD
// bus, devices/sdhci.h) and the SPI framing of an EXI slot adapter
// (devices/sd_spi.h); both hand the card whole commands and whole blocks.
//
// Capacity comes from the image (a multiple of 512 KiB).  Commands: CMD0,
// CMD2, CMD3, CMD6 (high speed), CMD7, CMD8, CMD9, CMD10, CMD12, CMD13,
// CMD16, CMD17/18, CMD23, CMD24/25, CMD32/33/38 (erased blocks read 0),
// CMD55 and the application commands 6, 13, 22, 23, 41, 42, 51, with
// --sd-ext CMD48/CMD49 (devices/sd_ext_regs.h); in SPI mode
// also CMD58 and CMD59.  A native-mode command the card does not know (CMD1,
// CMD5, CMD52, ...) or one that is illegal in its state gets no response and
// sets ILLEGAL_COMMAND for the next status.
//
// Writes: the front end hands over each block when its programming ends
// (`program_block`); the block goes to the file at once with pwrite, so at
// any stop of the machine the file holds exactly the finished blocks.  The
// write-protect switch (read_only) makes every write command answer
// WP_VIOLATION and leaves the file untouched (it is opened read-only).
//
// The same class also answers as an eMMC device (Kind::Emmc): CMD1
// (SEND_OP_COND, busy for a few polls, sector mode), CMD2, CMD3 with the
// host's address, CMD5 (sleep), CMD6 SWITCH of EXT_CSD bytes (R1b; an
// unknown byte or value sets SWITCH_ERROR in the next status), CMD7,
// CMD8 (SEND_EXT_CSD, 512 bytes), CMD9, CMD10, CMD12, CMD13, CMD16,
// CMD17/18, CMD23 (with the reliable-write bit), CMD24/25, CMD35/36/38.
// SD-only commands (CMD8 in idle, CMD55, ACMD41, CMD5 in idle, CMD52)
// get no answer.  Its image holds the user area followed by
// kEmmcTailBytes: boot0, boot1 and the RPMB area (kEmmcAreaBytes each,
// then unused space); PARTITION_CONFIG's access bits choose the area the
// block commands reach.  The RPMB area takes request frames: key
// programming (once), the write counter, authenticated writes and reads
// and the result read, with HMAC-SHA256 MACs (sd_card.cpp; the key is
// whatever the host programs, kept in the image's fourth tail area).
// EXT_CSD revision 8, card types HS26/HS52/DDR52/
// HS200/HS400 (1.8 V), a 64 KiB cache (writes reach the file at once
// whatever the cache setting), HPI, background operations, discard, trim,
// secure erase and sanitize.  Command queueing (EXT_CSD CMDQ_SUPPORT,
// kCmdqDepth tasks): once CMDQ_MODE_EN is set, CMD44/CMD45 queue a task
// (direction, block count, task id; then its address), CMD13 with the
// SQS bit answers the queue status register (a bit per task ready to run),
// CMD46/CMD47 run a ready read or write task's data phase, CMD48 discards
// the whole queue (1) or one task (2); the plain block commands
// (CMD17/18/23/24/25) are refused while the queue is on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/sd_ext_regs.h"
#include "devices/write_cache.h"

namespace wiisim {

class SdCard {
public:
    enum class Resp { None, R1, R1b, R2, R3, R6, R7 };
    // R1 card-status bits.
    enum : uint32_t {
        kOutOfRange = 1u << 31, kAddressError = 1u << 30, kBlockLenError = 1u << 29,
        kEraseSeqError = 1u << 28, kEraseParam = 1u << 27, kWpViolation = 1u << 26,
        kComCrcError = 1u << 23, kIllegalCommand = 1u << 22, kError = 1u << 19,
        kReadyForData = 1u << 8, kAppCmd = 1u << 5,
    };
    enum class State { Idle = 0, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Btst, Slp, Inactive };
    enum class Dir { None, Read, Write };
    enum class Kind { Sd, Emmc };
    enum : uint32_t { kSwitchError = 1u << 7 };
    static constexpr uint64_t kEmmcAreaBytes = 128 * 1024;
    static constexpr uint64_t kEmmcTailBytes = 512 * 1024;
    static constexpr uint32_t kEmmcOcr = 0x00ff8080;  // 2.7-3.6 V and 1.7-1.95 V
    static constexpr unsigned kCmdqDepth = 16;

    struct Response {
        Resp kind = Resp::None;
        uint32_t status = 0;               // R1 status, R3 OCR, R6 or R7 word
        std::array<uint32_t, 4> wide{};    // R2: bits 127..0, most significant word first
        Dir data = Dir::None;              // a data phase follows
    };

    static constexpr uint32_t kRca = 0xb368;
    static constexpr unsigned kInitPolls = 3;       // ACMD41 answers busy this many times
    static constexpr uint32_t kMaxErase = 1u << 20;  // sectors erased per pwrite call

    // Opens the image (read-write, or read-only with the switch set).
    // Throws std::runtime_error when it cannot.
    SdCard(const std::string& path, bool write_protect, Kind kind = Kind::Sd);
    virtual ~SdCard();
    SdCard(const SdCard&) = delete;
    SdCard& operator=(const SdCard&) = delete;

    uint64_t sectors() const { return sectors_; }
    Kind kind() const { return kind_; }
    // A volatile write cache of this many bytes (0: none).  An eMMC device
    // uses it while the host has CACHE_CTRL set, puts it on the medium at
    // FLUSH_CACHE or when CACHE_CTRL is cleared, and writes reliable writes
    // (CMD23 bit 31; a queued task's CMD44 bit 31 or forced programming,
    // bit 24) through; an SD card while its host has turned its cache
    // on (cache_enable), until cache_flush.  What it holds at a stop is lost.
    void set_write_cache(size_t bytes);
    // eMMC: 4 KiB data sectors (DATA_SECTOR_SIZE, EXT_CSD[61] = 1).  Block
    // commands of the user and boot areas then move whole 4 KiB sectors:
    // an address that is not a multiple of 8, a counted transfer that is
    // not, or a single-block command answers ADDRESS_ERROR with no data.
    void set_data_sector_4k(bool on);
    bool data_sector_4k() const { return sector_4k_; }
    bool cache_enable(bool on);
    bool cache_flush();
    const WriteCache& write_cache() const { return cache_; }
    // eMMC: the EXT_CSD as the card reports it, and the area the block
    // commands reach (0 user, 1 boot0, 2 boot1, 3 RPMB).
    const std::array<uint8_t, 512>& ext_csd() const { return ext_csd_; }
    unsigned area() const { return ext_csd_[179] & 7; }
    bool write_protected() const { return wp_; }
    State state() const { return state_; }
    bool spi() const { return spi_; }
    bool spi_crc() const { return spi_crc_; }
    bool high_speed() const { return high_speed_; }
    unsigned bus_width() const { return bus_width_; }

    // SPI mode: CMD0 with chip select low enters it (the SPI front end
    // calls this before handing over that CMD0).
    void enter_spi() { spi_ = true; }
    // Power cycle: back to idle, native mode.
    virtual void power_cycle();

    // One command (index 0-63).  Application commands follow a CMD55.
    virtual Response command(unsigned index, uint32_t arg);
    // A command that reached the card but whose answer never came (the
    // host's --sd-fault timeout@CMD): the card did not act on it, yet it
    // was the command after any CMD55, so the card expects no
    // application command any more, as after any command it received.
    void command_unanswered() { app_ = false; }
    // Next block of the data phase for a read (false: no data comes, e.g.
    // an address beyond the end).  `len` is the block size the host uses.
    virtual bool read_block(uint8_t* out, size_t len);
    // Bytes of the next block of a read: 512 for blocks of the image, the
    // register's size for a register read (SPI mode sends just those).
    size_t next_block_size() const { return stream_ ? 512 : buffer_.size(); }
    // One written block whose programming has ended: stored in the file.
    // False when the card takes no more data (write-protect, out of range).
    virtual bool program_block(const uint8_t* in, size_t len);
    // eMMC command queue: on (CMDQ_MODE_EN) and the tasks queued.
    bool cmdq_on() const { return kind_ == Kind::Emmc && (ext_csd_[15] & 1); }
    uint32_t cmdq_queued() const;
    // The card's status as CMD13 would report it (without clearing).
    uint32_t status() const;
    // The data phase ended (CMD12, or all blocks of a counted transfer).
    bool data_active() const { return state_ == State::Data || state_ == State::Rcv; }
    // Blocks of the open read or write still to come (0 = open-ended).
    uint32_t blocks_counted() const { return counted_; }
    // Busy time after a command with busy, in blocks of programming (erase).
    uint64_t erase_sectors() const { return erase_busy_; }

    // An I/O card's interrupt line (DAT1), for the host's card interrupt.
    virtual bool irq_line() const { return false; }
    // UHS-I signalling: a card switching to 1.8 V holds its data lines low
    // until the host supplies 1.8 V; `signalling_1v8` is the host's switch.
    virtual bool data_lines_low() const { return switching_; }
    virtual void signalling_1v8(bool on);
    // An SD memory card with UHS-I: ACMD41 offers 1.8 V (S18A) to a host
    // asking for it (S18R), CMD11 switches, then CMD6 takes the UHS bus
    // speeds (SDR50, SDR104, DDR50), driver types A, C, D and current
    // limits up to 800 mA, and CMD19 answers the tuning block.
    void set_uhs(bool on) { uhs_ = on; }
    bool at_1v8() const { return signal_1v8_; }
    unsigned uhs_mode() const { return uhs_mode_; }

    // SD extension registers (--sd-ext): CMD48/CMD49, offered in the SCR.
    void set_ext_registers(bool on);
    SdExtRegisters* ext_registers() { return ext_.get(); }

    const std::array<uint32_t, 4>& cid() const { return cid_; }
    const std::array<uint32_t, 4>& csd() const { return csd_; }

protected:
    SdCard() = default;  // a card without an image (I/O cards)
    // UHS-I: 1.8 V offered in the last OCR answer (S18A), CMD11 taken and
    // waiting for the host's 1.8 V, signalling at 1.8 V.
    bool uhs_ = false, s18a_ = false, switching_ = false, signal_1v8_ = false;

private:
    uint32_t r1(uint32_t extra = 0);
    Response reply(Resp kind, uint32_t status);
    Response illegal();
    Response app_command(unsigned index, uint32_t arg);
    Response sd_command(unsigned index, uint32_t arg);
    Response emmc_command(unsigned index, uint32_t arg);
    Response emmc_switch(uint32_t arg);
    Response cmdq_command(unsigned index, uint32_t arg);
    void rpmb_request(const uint8_t* frame);
    // The RPMB key and write counter in the card's own memory: false while
    // no key is programmed.
    bool rpmb_state(std::array<uint8_t, 32>& key, uint32_t& counter);
    bool rpmb_store(const std::array<uint8_t, 32>& key, uint32_t counter);
    static std::array<uint8_t, 32> rpmb_mac(const std::array<uint8_t, 32>& key, const uint8_t* frames, size_t n);
    void build_emmc_registers();
    // The current area: its first sector in the file and its size.
    uint64_t area_base() const;
    uint64_t area_sectors() const;
    void start_read(uint64_t sector, bool multi);
    void set_buffer(std::vector<uint8_t> bytes);
    // A register read (SCR, status, CSD in SPI mode, ...): R1, then its bytes.
    Response register_read(std::vector<uint8_t> bytes, uint32_t extra_status);
    void build_registers();
    void erase(uint64_t first, uint64_t last);
    Response ext_command(unsigned index, uint32_t arg);
    bool ext_program(const uint8_t* in, size_t len);

    int fd_ = -1;
    Kind kind_ = Kind::Sd;
    std::array<uint8_t, 512> ext_csd_{};
    std::vector<uint8_t> rpmb_in_;       // frames of a request still coming
    std::vector<uint8_t> rpmb_answers_;  // answer frames, read in turn
    size_t rpmb_next_ = 0;
    std::array<unsigned, 4> rpmb_result_{};  // the last write's answer type, result, counter, address
    bool wp_ = false;
    bool sector_4k_ = false;
    // A block command that splits a 4 KiB data sector.
    bool splits_data_sector(unsigned index, uint32_t arg) const;
    uint64_t sectors_ = 0;
    State state_ = State::Idle;
    bool spi_ = false, spi_crc_ = false;
    bool app_ = false;
    bool if_cond_ = false;
    bool hcs_ = false;
    unsigned init_polls_ = 0;
    uint32_t pending_ = 0;  // error bits for the next response
    uint32_t rca_ = 0;
    bool high_speed_ = false;
    unsigned bus_width_ = 1;
    unsigned uhs_mode_ = 0, drive_type_ = 0, current_limit_ = 0;  // CMD6 groups 1, 3 and 4
    std::array<uint32_t, 4> cid_{}, csd_{};
    // Data phase.
    bool stream_ = false;           // blocks from the image (else `buffer_`)
    uint64_t next_sector_ = 0;
    uint32_t counted_ = 0;          // from CMD23 (0: open-ended)
    uint32_t set_count_ = 0;        // CMD23 value waiting for its command
    bool set_reliable_ = false;     // that CMD23 asked for a reliable write
    bool reliable_ = false;         // the open write is reliable (on the medium at once)
    WriteCache cache_;
    bool sd_cache_on_ = false;      // an SD card's cache, as its host set it
    bool cache_in_use() const { return kind_ == Kind::Emmc ? (ext_csd_[33] & 1) : sd_cache_on_; }
    bool multi_ = false;
    std::vector<uint8_t> buffer_;
    uint32_t written_ = 0;          // blocks of the last write (ACMD22)
    bool boot_locked_ = false;      // eMMC: BOOT_WP power-on protection set
    struct CmdqTask {
        bool params = false, queued = false, read = false;
        bool through = false;  // reliable write or forced programming: past the cache
        uint32_t blocks = 0;
        uint64_t sector = 0;
    };
    std::array<CmdqTask, kCmdqDepth> tasks_{};
    unsigned task_params_ = kCmdqDepth;  // the task whose CMD44 waits for its CMD45
    uint64_t erase_start_ = 0, erase_end_ = 0;
    bool erase_start_set_ = false, erase_end_set_ = false;
    uint64_t erase_busy_ = 0;
    std::unique_ptr<SdExtRegisters> ext_;
    bool ext_write_ = false;        // the block of a CMD49 is coming
    uint32_t ext_write_arg_ = 0;
};

// CRC-7 of an SD command or response (the 7-bit value, without the end bit).
uint8_t sd_crc7(const uint8_t* data, size_t len);
// CRC-16 (CCITT, initial 0) of a data block.
uint16_t sd_crc16(const uint8_t* data, size_t len);

}  // namespace wiisim
