// The mass-storage device behind --usb: the bulk-only transport (31-byte
// command blocks, 13-byte status blocks, GET MAX LUN, the class reset) in
// front of a SCSI direct-access target over an image file per logical
// unit.  Reads and writes go to the file one command at a time: a write
// reaches the file before its status block is offered, so a run stopped at
// any instant leaves exactly the completed writes in the image.  Faults can
// be asked for by the host to exercise the guest's recovery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/usb_dev.h"
#include "devices/write_cache.h"

namespace wiisim {

struct StorageFault {
    // `lba` picks the first READ or WRITE whose blocks include it; the
    // faults marked once apply to that command only.
    enum class Kind {
        Phase,     // once: its status block says phase error
        StallCsw,  // once: its status block is stalled the first time it is asked for
        Hang,      // once: it never completes (until a reset)
        Medium,    // every READ of the block fails with MEDIUM ERROR there (information: the LBA)
        Removed,   // from that command on there is no medium (NOT READY 0x3a); without an LBA: none at all
        UaReset,   // every reset leaves a unit attention 0x29/0x00 behind
        UasSenseLength,  // once, USB Attached SCSI: the READ fails with MEDIUM ERROR and its Sense
                         // IU names 6 sense bytes more than it carries
        UnmapRefused,    // every UNMAP with an extent that holds the block fails with ILLEGAL
                         // REQUEST, invalid command operation code (0x20/0x00), unmapping nothing
        UasStrayStatus,  // once, USB Attached SCSI: a Sense IU of tag 0 comes before the READ's
                         // own IUs (which then lack a status transfer: the READ times out)
    };
    Kind kind;
    uint64_t lba = 0;
    bool any = false;   // Removed without an LBA
    bool fired = false;
};

// A second alternate setting for USB Attached SCSI (devices/usb_uas.h):
// none, at full speed (behind a companion controller), at high speed, or
// at full speed with one pipe-usage descriptor missing.
enum class UasMode { None, Full, High, NoPipeUsage, Hiksemi };

// Who the USB disk says it is: the model's own disk, or one of the devices
// whose driver runs an initialiser first: an Option "ZeroCD" modem
// (05c6:1000, INQUIRY vendor "ZCOPTION", REZERO UNIT switches it to its
// modem function), a Sierra Wireless modem (1199:0fff, vendor requests
// 0x0a SWoC information and 0x0b modem mode), a Desknote UCR-61S2B card
// reader (1019:0c55, a vendor command block before it works), a Longmai
// USB key (04b4:b708, whose row repeats the interface's own command set
// and transport).
enum class StorageIdentity { Plain, OptionZeroCd, Sierra, Ucr61s2b, Longmai };
struct StorageOptions {
    StorageIdentity identity = StorageIdentity::Plain;
    bool write_protect = false;
    UasMode uas = UasMode::None;
    std::string second_image;  // logical unit 1, when not empty
    // A volatile write cache of this many bytes on each logical unit (0:
    // none, every write is on the medium at its status): the caching page
    // says so (WCE) and the device takes forced-unit-access writes (DPOFUA).
    size_t write_cache = 0;
    std::vector<StorageFault> faults;
    // Persistent reservations of other initiators on logical unit 0: their
    // registered keys, and the type of the reservation the first one holds
    // (0: none).
    std::vector<uint64_t> pr_other_keys;
    uint8_t pr_other_type = 0;
};

// "KEY[,KEY...][@TYPE]" (keys in hex, 0x optional; TYPE 1-8); false for
// anything else.
bool parse_storage_reservations(const std::string& text, StorageOptions& out);

// Opcode, LBA and block count of READ/WRITE (6, 10, 16); false otherwise.
bool scsi_rw_fields(const uint8_t* cdb, bool& write, uint64_t& lba, uint32_t& blocks);

// "phase@LBA", "stall-csw@LBA", "hang@LBA", "medium@LBA", "removed@LBA",
// "removed", "ua-reset", "uas-sense-length@LBA"; false for anything else.
bool parse_storage_fault(const std::string& text, StorageFault& out);

class UsbStorageDevice : public UsbDevice {
public:
    explicit UsbStorageDevice(std::string image, StorageOptions options = {});
    ~UsbStorageDevice() override;
    const char* kind() const override { return "storage"; }
    static UsbDefinition make_definition(StorageIdentity identity = StorageIdentity::Plain);
    // Sierra: the SKU and firmware version its SWoC information reports.
    static constexpr uint16_t kSierraSku = 0x2233, kSierraVersion = 0x0104;
    const std::string& image() const { return image_; }

    // What the host sees, for tests.
    uint64_t commands() const { return commands_; }
    uint64_t commands_for_other_targets() const { return other_targets_; }
    uint64_t resets() const { return resets_; }

    uint64_t report_luns_commands() const { return report_luns_; }
    // Blocks held in logical unit 0's write cache, and its flushes.
    size_t cached_blocks() const { return luns_[0].cache.cached_blocks(); }
    uint64_t cache_flushes() const { return luns_[0].cache.flushes(); }

    // The standard INQUIRY data of every logical unit.
    static std::vector<uint8_t> inquiry_data();
    // REPORT LUNS and the commands' tracing ("usb-storage: ..." lines).
    void set_trace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

    // A status of execute() and write_refused(): RESERVATION CONFLICT
    // (no sense; the bulk-only transport can only say "failed").
    static constexpr uint8_t kConflict = 0x18;

protected:
    UsbStorageDevice(std::string image, StorageOptions options, UsbDefinition def, UsbSpeed speed);
    UsbResult control(const uint8_t setup[8], const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& reply) override;
    UsbResult data_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;
    void configured(uint8_t value) override;
    uint16_t bulk_max_packet() const { return speed() == UsbSpeed::High ? 512 : 64; }

    struct Lun {
        int fd = -1;
        uint64_t blocks = 0;
        bool read_only = false;
        std::vector<uint8_t> sense;  // pending sense (18 bytes), empty when none
        bool unit_attention = false;
        WriteCache cache;
        // Persistent reservations: the registered keys (ours: the one
        // initiator this device talks to), the generation and the holder.
        struct Registration {
            uint64_t key;
            bool ours;
        };
        std::vector<Registration> pr_keys;
        uint32_t pr_generation = 0;
        uint8_t pr_type = 0;  // 0: not reserved
        bool pr_ours = false;
        uint64_t pr_key = 0;  // the holder's key
    };
    enum class Phase { Command, DataIn, DataOut, Status, Hung };

    void bot_reset();
    void start_command(const uint8_t* cbw);
    void finish_write();
    // Runs a command without data-out; fills reply_ and returns the status.
    uint8_t execute(Lun& lun, const uint8_t* cdb, uint32_t expected);
    // True for commands whose data-out is a parameter list (PERSISTENT
    // RESERVE OUT, UNMAP), run by execute_out() once the list has arrived.
    static bool takes_parameters(const uint8_t* cdb) { return cdb[0] == 0x5f || cdb[0] == 0x42; }
    // UNMAP: every block of the listed extents reads zero afterwards.
    uint8_t unmap(Lun& lun, const std::vector<uint8_t>& params);
    uint8_t execute_out(Lun& lun, const uint8_t* cdb, const std::vector<uint8_t>& params);
    // RESERVATION CONFLICT for a medium access another initiator's
    // reservation excludes; 0 otherwise.
    uint8_t access_conflict(const Lun& lun, bool write) const;
    uint8_t check(Lun& lun, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0, bool info_valid = false);
    // A WRITE that cannot be taken (no medium, past the end, write
    // protected): its check status with the sense kept; 0 when it can.
    uint8_t write_refused(Lun& lun, uint64_t lba, uint32_t blocks);
    bool medium_present() const;
    const StorageFault* fault(StorageFault::Kind kind) const;
    void enter_status(uint8_t status);

    std::string image_;
    StorageOptions options_;
    std::vector<Lun> luns_;

    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0, expected_ = 0, moved_ = 0;
    uint8_t lun_index_ = 0, status_ = 0;
    bool stall_after_data_ = false, stall_csw_once_ = false, phase_error_ = false;
    std::vector<uint8_t> reply_;  // data-in bytes
    size_t offset_ = 0;
    std::vector<uint8_t> incoming_;  // data-out bytes
    uint64_t write_lba_ = 0;
    uint32_t write_blocks_ = 0;
    bool write_fua_ = false;  // the pending write forces unit access
    bool write_ok_ = false;
    bool parameters_ = false;  // the data-out phase carries a parameter list
    uint8_t param_cdb_[16] = {};
    uint64_t report_luns_ = 0;
    std::function<void(const std::string&)> trace_;

    bool removed_ = false;
    uint64_t commands_ = 0, other_targets_ = 0, resets_ = 0;
};

}  // namespace wiisim
