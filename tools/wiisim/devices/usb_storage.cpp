// The bulk-only mass-storage device and its SCSI target.
#include "devices/usb_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace wiisim {

namespace {

// Emulates a USB disk that takes SCSI commands over the bulk-only transport and keeps its blocks
// in one or two image files. data_out accepts a 31-byte command block and start_command picks the
// next phase: DataOut for writes and parameter lists, DataIn for a reply, Status when no data
// moves. finish_write closes a DataOut; data_in sends reply_, then the 13-byte status block, which
// returns the phase to Command. Sense data, reservations and the write cache live in each logical
// unit, while phase, tag, byte counts and reply_ belong to the one command in progress.
constexpr uint32_t kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
constexpr uint32_t kBlock = 512;
constexpr uint16_t kMaxPacket = 512;

// Transport words are little-endian, SCSI fields big-endian, hence both sets of readers. The top
// byte is widened before its shift because 0x80 or more moved up 24 places does not fit a signed
// int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}

}  // namespace

// Opcode, LBA and block count of READ/WRITE (6, 10, 16); false otherwise.
bool scsi_rw_fields(const uint8_t* cdb, bool& write, uint64_t& lba, uint32_t& blocks) {
    switch (cdb[0]) {
    case 0x08: case 0x0a:
        write = cdb[0] == 0x0a;
        // The 6-byte form holds a 21-bit address, so the top three bits of byte 1 are masked off:
        // bytes 0x01, 0x02, 0x03 give block 0x010203.
        lba = (cdb[1] & 0x1f) << 16 | cdb[2] << 8 | cdb[3];
        // A count of zero means 256 blocks in the 6-byte form; in the two longer forms below zero
        // stays zero.
        blocks = cdb[4] ? cdb[4] : 256;
        return true;
    case 0x28: case 0x2a:
        write = cdb[0] == 0x2a;
        lba = be32(cdb + 2);
        blocks = be16(cdb + 7);
        return true;
    case 0x88: case 0x8a:
        write = cdb[0] == 0x8a;
        lba = be64(cdb + 2);
        blocks = be32(cdb + 10);
        return true;
    default: return false;
    }
}


// Turns a fault option into a StorageFault. "ua-reset" and "removed" stand alone and apply at any
// block; the other form is name@block, so "medium@103" hits block 103. "removed" works both ways:
// alone the medium is absent from the start, with a block it vanishes when a read or write touches
// that block.
bool parse_storage_fault(const std::string& text, StorageFault& out) {
    if (text == "ua-reset" || text == "removed") {
        out = {};
        out.kind = text == "removed" ? StorageFault::Kind::Removed : StorageFault::Kind::UaReset;
        out.any = true;
        return true;
    }
    size_t at = text.find('@');
    // A missing "@" or nothing after it, as in "phase@", is refused, so stoull below does not see
    // an empty string.
    if (at == std::string::npos || at + 1 >= text.size()) return false;
    std::string name = text.substr(0, at), number = text.substr(at + 1);
    if (number.find_first_not_of("0123456789") != std::string::npos) return false;
    uint64_t v = std::stoull(number);
    static const std::pair<const char*, StorageFault::Kind> kinds[] = {
        {"phase", StorageFault::Kind::Phase},   {"stall-csw", StorageFault::Kind::StallCsw},
        {"hang", StorageFault::Kind::Hang},     {"medium", StorageFault::Kind::Medium},
        {"removed", StorageFault::Kind::Removed}, {"uas-sense-length", StorageFault::Kind::UasSenseLength},
        {"unmap-refused", StorageFault::Kind::UnmapRefused},
        {"uas-stray-status", StorageFault::Kind::UasStrayStatus}};
    for (const auto& k : kinds) {
        if (name == k.first) {
            out = {};
            out.kind = k.second;
            out.lba = v;
            return true;
        }
    }
    return false;
}

// Parses hexadecimal keys separated by commas, with an optional "@type": "0x1a,2b@5" gives keys
// 0x1a and 0x2b and type 5. Without a type the keys are registered but no reservation is held. The
// output is written after the whole text has parsed, so a refusal leaves it untouched.
bool parse_storage_reservations(const std::string& text, StorageOptions& out) {
    std::string keys = text;
    uint8_t type = 0;
    size_t at = text.find('@');
    if (at != std::string::npos) {
        std::string t = text.substr(at + 1);
        // Accepts 1, 3 and 5 to 8, the same set that execute_out takes as a valid reservation
        // type; keep the two in step.
        if (t.size() != 1 || t[0] < '1' || t[0] > '8' || t[0] == '2' || t[0] == '4') return false;
        type = uint8_t(t[0] - '0');
        keys = text.substr(0, at);
    }
    std::vector<uint64_t> parsed;
    size_t pos = 0;
    // The test includes the end position so that a trailing comma yields an empty key, which is
    // refused: after "1," pos is 2, equal to the size.
    while (pos <= keys.size()) {
        size_t comma = keys.find(',', pos);
        std::string k = keys.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (k.rfind("0x", 0) == 0) k = k.substr(2);
        // Sixteen hex digits fill 64 bits exactly, so the conversion below cannot overflow. Zero
        // is refused after it because a zero key means "not registered" in the reservation
        // commands.
        if (k.empty() || k.size() > 16 || k.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        uint64_t v = std::stoull(k, nullptr, 16);
        if (!v) return false;
        parsed.push_back(v);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    out.pr_other_keys = parsed;
    out.pr_other_type = type;
    return true;
}

// Builds the descriptors for one high-speed bulk-only SCSI disk. The identity changes just the
// vendor and product numbers here; the matching special commands are handled in control and
// execute.
UsbDefinition UsbStorageDevice::make_definition(StorageIdentity identity) {
    UsbDefinition d;
    d.vendor = 0x1209;
    d.product = 0x4f57;
    d.bcd_device = 0x0100;
    switch (identity) {
    case StorageIdentity::Plain: break;
    case StorageIdentity::OptionZeroCd: d.vendor = 0x05c6, d.product = 0x1000; break;
    case StorageIdentity::Sierra: d.vendor = 0x1199, d.product = 0x0fff; break;
    case StorageIdentity::Ucr61s2b: d.vendor = 0x1019, d.product = 0x0c55; break;
    case StorageIdentity::Longmai: d.vendor = 0x04b4, d.product = 0xb708; break;
    }
    d.manufacturer = "Orvex";
    d.product_name = "USB disk";
    d.serial = "OD0000000001";
    UsbConfigDef c;
    c.attributes = 0x80;
    c.max_power = 100;
    UsbAltDef a;
    a.cls = 8;
    a.subclass = 6;
    a.protocol = 0x50;
    // Endpoint 0x81 is bulk IN and 0x02 bulk OUT. data_in, data_out and the set_halt calls use
    // these addresses as literals, so a change here must reach them too.
    a.endpoints = {{0x81, 2, kMaxPacket, 0}, {0x02, 2, kMaxPacket, 0}};
    c.interfaces.push_back(a);
    d.configs.push_back(c);
    return d;
}

std::vector<uint8_t> UsbStorageDevice::inquiry_data() {
    std::vector<uint8_t> d(36, 0);
    d[0] = 0x00;  // direct access, connected
    d[1] = 0x00;  // not removable
    d[2] = 0x06;  // SPC-4
    d[3] = 0x02;  // response data format 2
    // Counts the bytes after this one: 36 - 5 = 31. The text fields that follow have fixed widths
    // of 8, 16 and 4, padded with spaces and without a terminator.
    d[4] = 31;    // additional length
    memcpy(&d[8], "Orvex   ", 8);
    memcpy(&d[16], "USB disk        ", 16);
    memcpy(&d[32], "0100", 4);
    return d;
}

UsbStorageDevice::UsbStorageDevice(std::string image, StorageOptions options)
    : UsbStorageDevice(image, options, make_definition(options.identity), UsbSpeed::High) {}

// Opens one image per logical unit, the main image as unit 0 and the optional second as unit 1,
// and throws when an image cannot be opened.
UsbStorageDevice::UsbStorageDevice(std::string image, StorageOptions options, UsbDefinition def, UsbSpeed speed)
    : UsbDevice(std::move(def), speed), image_(std::move(image)), options_(std::move(options)) {
    std::vector<std::string> images = {image_};
    if (!options_.second_image.empty()) images.push_back(options_.second_image);
    for (const std::string& path : images) {
        Lun lun;
        lun.read_only = options_.write_protect;
        lun.fd = open(path.c_str(), lun.read_only ? O_RDONLY : O_RDWR);
        if (lun.fd < 0) throw std::runtime_error("cannot open USB disk image " + path);
        struct stat st {};
        fstat(lun.fd, &st);
        // A partial block at the end of the image is left out of the capacity: 1300 bytes give 2
        // blocks.
        lun.blocks = uint64_t(st.st_size) / kBlock;
        // A write-protected unit keeps the default cache; SYNCHRONIZE CACHE returns early for such
        // a unit and so does not flush it.
        if (!lun.read_only) lun.cache = WriteCache(options_.write_cache);
        luns_.push_back(std::move(lun));
    }
    Lun& first = luns_[0];
    // Preset registrations go to the first unit only and are marked as another initiator's. If a
    // type was given, the first key in the list becomes the reservation holder.
    for (uint64_t key : options_.pr_other_keys) first.pr_keys.push_back({key, false});
    if (options_.pr_other_type && !first.pr_keys.empty()) {
        first.pr_type = options_.pr_other_type;
        first.pr_key = first.pr_keys[0].key;
    }
}

UsbStorageDevice::~UsbStorageDevice() {
    for (Lun& l : luns_)
        if (l.fd >= 0) close(l.fd);
}

const StorageFault* UsbStorageDevice::fault(StorageFault::Kind kind) const {
    for (const StorageFault& f : options_.faults)
        if (f.kind == kind) return &f;
    return nullptr;
}

// The medium is gone either because a block-triggered fault set removed_ during a command or
// because a "removed" fault without a block was configured.
bool UsbStorageDevice::medium_present() const {
    const StorageFault* f = fault(StorageFault::Kind::Removed);
    return !removed_ && !(f && f->any);
}

// Drops whatever command was under way and waits for a new command block. Sense data,
// reservations, fired faults and a removed medium survive the reset. It runs for the class reset
// request and for a new configuration alike.
void UsbStorageDevice::bot_reset() {
    phase_ = Phase::Command;
    reply_.clear();
    incoming_.clear();
    stall_after_data_ = stall_csw_once_ = phase_error_ = false;
    ++resets_;
    // With the ua-reset fault each reset leaves a unit attention on all units, which execute then
    // reports once per unit.
    if (fault(StorageFault::Kind::UaReset))
        for (Lun& l : luns_) l.unit_attention = true;
}

void UsbStorageDevice::configured(uint8_t) { bot_reset(); }

UsbResult UsbStorageDevice::control(const uint8_t setup[8], const std::vector<uint8_t>&,
                                    std::vector<uint8_t>& reply) {
    if (setup[0] == 0xa1 && setup[1] == 0xfe) {  // GET MAX LUN
        // The reply is the highest unit number, not the count: two units answer 1.
        reply = {uint8_t(luns_.size() - 1)};
        return UsbResult::Ack;
    }
    if (setup[0] == 0x21 && setup[1] == 0xff) {  // bulk-only mass storage reset
        bot_reset();
        return UsbResult::Ack;
    }
    if (options_.identity == StorageIdentity::Sierra && setup[0] == 0xc0 && setup[1] == 0x0a) {
        reply.assign(60, 0);  // SWoC information
        reply[0] = 1;
        reply[9] = uint8_t(kSierraSku), reply[10] = uint8_t(kSierraSku >> 8);
        reply[11] = uint8_t(kSierraVersion), reply[12] = uint8_t(kSierraVersion >> 8);
        if (trace_) trace_("usb-storage: Sierra SWoC information");
        return UsbResult::Ack;
    }
    if (options_.identity == StorageIdentity::Sierra && setup[0] == 0x40 && setup[1] == 0x0b) {
        if (trace_) trace_("usb-storage: Sierra modem mode " + std::to_string(setup[2] | setup[3] << 8));
        return UsbResult::Ack;
    }
    return UsbResult::Stall;
}

// Stores fixed-format sense data for a later REQUEST SENSE and returns 1, the check condition
// status, so callers can return its result directly. It also empties reply_, so a caller with data
// still to send must save that first.
uint8_t UsbStorageDevice::check(Lun& lun, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info, bool info_valid) {
    lun.sense.assign(18, 0);
    lun.sense[0] = uint8_t(0x70 | (info_valid ? 0x80 : 0));
    lun.sense[2] = key;
    put_be32(&lun.sense[3], info);
    // The additional length counts what follows byte 7: 18 - 8 = 10.
    lun.sense[7] = 10;
    lun.sense[12] = asc;
    lun.sense[13] = ascq;
    reply_.clear();
    return 1;
}

// Decides whether another initiator's reservation blocks this access; no reservation, or one of
// our own, lets it through. For types 5 to 8 being registered is enough, while types 1 and 3 take
// no account of registration.
uint8_t UsbStorageDevice::access_conflict(const Lun& lun, bool write) const {
    if (!lun.pr_type || lun.pr_ours) return 0;
    bool registered = false;
    for (const Lun::Registration& r : lun.pr_keys) registered |= r.ours;
    switch (lun.pr_type) {
    case 1: return write ? kConflict : 0;  // write exclusive
    case 3: return kConflict;              // exclusive access
    case 5: case 7: return write && !registered ? kConflict : 0;  // write exclusive, registrants
    case 6: case 8: return registered ? 0 : kConflict;           // exclusive access, registrants
    default: return 0;
    }
}

// Shared by WRITE and by each UNMAP extent. A reservation conflict is tested first and clears the
// sense data, since it is a status of its own without sense; the other refusals leave sense
// through check.
uint8_t UsbStorageDevice::write_refused(Lun& lun, uint64_t lba, uint32_t blocks) {
    if (uint8_t c = access_conflict(lun, true)) {
        lun.sense.clear();
        return c;
    }
    if (!medium_present()) return check(lun, 2, 0x3a, 0);
    // The range may end exactly at the capacity: on a 104-block unit, 4 blocks at 100 pass and 5
    // are refused.
    if (lba + blocks > lun.blocks) return check(lun, 5, 0x21, 0);
    if (lun.read_only) return check(lun, 7, 0x27, 0);
    return 0;
}

void UsbStorageDevice::enter_status(uint8_t status) {
    status_ = status;
    phase_ = Phase::Status;
}

// Decodes the command block, arms any matching faults and chooses the next phase. The caller must
// have checked the length of 31 bytes: the SCSI command starts at byte 15 and 16 bytes are read
// from there.
void UsbStorageDevice::start_command(const uint8_t* cbw) {
    ++commands_;
    tag_ = le32(cbw + 4);
    expected_ = le32(cbw + 8);
    bool to_host = cbw[12] & 0x80;
    uint8_t lun_byte = cbw[13];
    const uint8_t* cdb = cbw + 15;
    moved_ = 0;
    offset_ = 0;
    reply_.clear();
    // Per-command flags are cleared before the fault loop, which may set them again for this
    // command.
    stall_after_data_ = phase_error_ = stall_csw_once_ = false;
    if (lun_byte >> 4) ++other_targets_;
    lun_index_ = lun_byte & 0x0f;

    bool write = false;
    uint64_t lba = 0;
    uint32_t blocks = 0;
    bool rw = scsi_rw_fields(cdb, write, lba, blocks);
    if (rw) {
        for (StorageFault& f : options_.faults) {
            // A fault here fires once, on the first read or write whose range covers its block.
            // Medium and unmap-refused faults are passed over because execute and unmap test them
            // on each matching command.
            if (f.any || f.fired || f.kind == StorageFault::Kind::Medium || f.kind == StorageFault::Kind::UasSenseLength ||
                f.kind == StorageFault::Kind::UnmapRefused ||
                f.lba < lba || f.lba >= lba + blocks)
                continue;
            f.fired = true;
            // A hung command gets no data and no status: both pipes answer NAK in this phase until
            // bot_reset returns it to Command.
            if (f.kind == StorageFault::Kind::Hang) {
                phase_ = Phase::Hung;
                return;
            }
            if (f.kind == StorageFault::Kind::Phase) phase_error_ = true;
            if (f.kind == StorageFault::Kind::StallCsw) stall_csw_once_ = true;
            if (f.kind == StorageFault::Kind::Removed) removed_ = true;
        }
    }

    if (lun_index_ >= luns_.size()) {
        // No such logical unit: INQUIRY says so, everything else is refused.
        Lun none;
        uint8_t status = 0;
        if (cdb[0] == 0x12) {
            reply_.assign(36, 0);
            reply_[0] = 0x7f;
        } else if (cdb[0] == 0x03) {
            reply_.assign(18, 0);
            reply_[0] = 0x70;
            reply_[2] = 5;
            reply_[7] = 10;
            reply_[12] = 0x25;
        } else {
            status = 1;
        }
        // The host wants to send data that nobody will take, so the OUT pipe is halted and the
        // status block waits on the IN pipe.
        if (!to_host && expected_) {
            set_halt(0x02, true);
            enter_status(status);
            return;
        }
        phase_ = Phase::DataIn;
        status_ = status;
        if (reply_.size() > expected_) reply_.resize(expected_);
        if (reply_.empty() && expected_) {
            set_halt(0x81, true);
            enter_status(status);
        } else if (!expected_) {
            enter_status(status);
        }
        return;
    }
    Lun& lun = luns_[lun_index_];

    // Writes branch off here because their data must arrive before they can run. With a unit
    // attention pending the write goes on to execute instead, which reports the attention rather
    // than writing.
    if (rw && write && !(lun.unit_attention && cdb[0] != 0x03 && cdb[0] != 0x12)) {
        uint8_t status = write_refused(lun, lba, blocks);
        // The transport's status byte has no value for a reservation conflict, so it is sent as a
        // plain failure; a following REQUEST SENSE finds no sense data.
        if (status == kConflict) status = 1;
        if (status || !expected_ || to_host) {
            if (expected_) set_halt(to_host ? 0x81 : 0x02, true);
            // An accepted write for which the host expects to read ends with status 2, a phase
            // error, because the directions disagree. With no data expected at all the status is 0
            // and nothing is written.
            enter_status(status ? status : uint8_t(expected_ && to_host ? 2 : 0));
            return;
        }
        write_lba_ = lba;
        write_blocks_ = blocks;
        // WRITE (6) is left out because its byte 1 carries address bits: there 0x08 belongs to
        // block 0x80000 and does not ask for forced unit access.
        write_fua_ = cdb[0] != 0x0a && (cdb[1] & 0x08);  // WRITE (10), (16): FUA
        incoming_.clear();
        parameters_ = false;
        phase_ = Phase::DataOut;
        return;
    }
    if (takes_parameters(cdb) && expected_ && !to_host) {
        // The command is copied because it lies in the caller's packet buffer, while finish_write
        // needs it after later packets have arrived.
        std::copy(cdb, cdb + 16, param_cdb_);
        incoming_.clear();
        parameters_ = true;
        phase_ = Phase::DataOut;
        return;
    }
    uint8_t status = execute(lun, cdb, expected_);
    if (status == kConflict) status = 1;
    if (!expected_) {
        enter_status(status);
        return;
    }
    if (!to_host) {
        // Data the command does not take: refuse it.
        set_halt(0x02, true);
        enter_status(status);
        return;
    }
    // No more than the host asked for is sent; the status block's residue covers the opposite
    // case, a reply that is too short.
    if (reply_.size() > expected_) reply_.resize(expected_);
    status_ = status;
    // Nothing to send although the host expects data, as after a failed check: halting the IN pipe
    // ends its transfer, and the status follows.
    if (reply_.empty()) {
        set_halt(0x81, true);
        enter_status(status);
        return;
    }
    // A reply shorter than expected normally ends with a short packet. If its length is a multiple
    // of the packet size there is none, so the pipe must be halted after the data: 1536 bytes of
    // an expected 4096 are three full 512-byte packets, while 36 bytes of 96 end by themselves.
    stall_after_data_ = reply_.size() < expected_ && reply_.size() % bulk_max_packet() == 0;
    phase_ = Phase::DataIn;
}

// Runs a command that needs no data from the host and leaves its answer in reply_. The order
// matters: REQUEST SENSE comes before the sense data is cleared, and INQUIRY comes before the unit
// attention check, so neither fails because of a pending attention.
uint8_t UsbStorageDevice::execute(Lun& lun, const uint8_t* cdb, uint32_t expected) {
    reply_.clear();
    uint8_t op = cdb[0];
    if (options_.identity == StorageIdentity::OptionZeroCd && op == 0x01 && cdb[1] == 1) {
        if (trace_) trace_("usb-storage: REZERO UNIT, switching to the modem function");
        reply_.assign(1, 0);
        return 0;
    }
    if (options_.identity == StorageIdentity::Ucr61s2b && op == 0xec && !memcmp(cdb + 4, "$PCCHIPS", 8)) {
        if (trace_) trace_("usb-storage: UCR-61S2B set-up command");
        return 0;
    }
    if (op == 0x03) {  // REQUEST SENSE
        // Stored sense wins; without it a pending unit attention is reported and thereby used up,
        // then a missing medium. Reading the sense clears it, so a second REQUEST SENSE does not
        // see the same error.
        if (lun.sense.empty()) {
            reply_.assign(18, 0);
            reply_[0] = 0x70;
            reply_[7] = 10;
            if (lun.unit_attention) {
                lun.unit_attention = false;
                reply_[2] = 6;
                reply_[12] = 0x29;
            } else if (!medium_present()) {
                reply_[2] = 2;
                reply_[12] = 0x3a;
            }
        } else {
            reply_ = lun.sense;
        }
        lun.sense.clear();
        if (cdb[4] < reply_.size()) reply_.resize(cdb[4]);
        return 0;
    }
    // Sense data describes the last command, so any command other than REQUEST SENSE discards it
    // before it runs.
    lun.sense.clear();
    if (op == 0x12) {  // INQUIRY
        if (cdb[1] & 1) {
            std::vector<uint8_t> page;
            switch (cdb[2]) {
            // Byte 3 is the number of page codes that follow. A new page needs its code here, the
            // count raised and a case below.
            case 0x00: page = {0x00, 0x00, 0x00, 7, 0x00, 0x80, 0x83, 0xb0, 0xb1, 0xb2, 0xb9}; break;
            case 0x80: {
                // Both units share one device serial, so the second gets a suffix to stay
                // distinguishable.
                std::string serial = def_.serial + (lun_index_ ? "-1" : "");
                page = {0x00, 0x80, 0x00, uint8_t(serial.size())};
                page.insert(page.end(), serial.begin(), serial.end());
                break;
            }
            case 0x83:
                // A T10 vendor identification and an NAA identifier.
                page = {0x00, 0x83, 0x00, 0x00};
                {
                    std::string t10 = "Orvex   USB disk        " + def_.serial;
                    page.insert(page.end(), {0x02, 0x01, 0x00, uint8_t(t10.size())});
                    page.insert(page.end(), t10.begin(), t10.end());
                    page.insert(page.end(), {0x01, 0x03, 0x00, 0x08, 0x50, 0x01, 0x20, 0x94, 0xf5, 0x70, 0x00,
                                             uint8_t(lun_index_)});
                }
                // Set last, once both identifiers are in place, because the length depends on the
                // serial number; the 4 header bytes are not counted.
                page[3] = uint8_t(page.size() - 4);
                break;
            case 0xb0:
                page.assign(64, 0);
                page[1] = 0xb0;
                page[3] = 0x3c;
                put_be32(&page[8], 0x10000);  // maximum transfer length (blocks)
                put_be32(&page[12], 8);       // optimal transfer length (blocks)
                break;
            case 0xb1:
                page.assign(64, 0);
                page[1] = 0xb1;
                page[3] = 0x3c;
                page[5] = 1;  // non-rotating medium
                break;
            case 0xb2:
                page.assign(8, 0);
                page[1] = 0xb2;
                page[3] = 4;
                break;
            case 0xb9: {
                // Concurrent positioning ranges: two actuators, each half
                // of the blocks (the second takes an odd one).
                page.assign(64 + 2 * 32, 0);
                page[1] = 0xb9;
                page[3] = uint8_t(page.size() - 4);
                // With 1001 blocks the first range is 500 blocks from 0 and the second 501 from
                // 500.
                uint64_t half = lun.blocks / 2;
                const uint64_t starts[2] = {0, half}, counts[2] = {half, lun.blocks - half};
                for (int r = 0; r < 2; ++r) {
                    uint8_t* d = &page[64 + 32 * r];
                    d[0] = uint8_t(r);
                    put_be64(d + 8, starts[r]);
                    put_be64(d + 16, counts[r]);
                }
                break;
            }
            default: return check(lun, 5, 0x24, 0);
            }
            reply_ = page;
        } else if (cdb[2]) {
            // A page code without the vital product data bit is an invalid request.
            return check(lun, 5, 0x24, 0);
        } else {
            reply_ = inquiry_data();
            if (options_.identity == StorageIdentity::OptionZeroCd) memcpy(&reply_[8], "ZCOPTION", 8);
        }
        uint16_t alloc = be16(cdb + 3);
        if (alloc < reply_.size()) reply_.resize(alloc);
        return 0;
    }
    // The attention is cleared as it is reported, so this command fails without being carried out
    // and a retry goes through.
    if (lun.unit_attention) {
        lun.unit_attention = false;
        return check(lun, 6, 0x29, 0);
    }
    switch (op) {
    case 0x00:  // TEST UNIT READY
        return medium_present() ? 0 : check(lun, 2, 0x3a, 0);
    case 0x1b:  // START STOP UNIT
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
        return 0;
    case 0x35: case 0x91:  // SYNCHRONIZE CACHE (10), (16)
        if (!medium_present()) return check(lun, 2, 0x3a, 0);
        if (lun.read_only) return 0;
        // Cached blocks must reach the image file first; fdatasync can then push the file's data
        // to the host's storage.
        if (!lun.cache.flush(lun.fd)) return check(lun, 3, 0x0c, 0x00);
        fdatasync(lun.fd);
        return 0;
    case 0xa3: {  // MAINTENANCE IN: REPORT SUPPORTED OPERATION CODES of one command
        if ((cdb[1] & 0x1f) != 0x0c || (cdb[2] & 7) != 1) return check(lun, 5, 0x24, 0);
        // This list is separate from the code that carries out the commands, so a new opcode has
        // to be added in both places.
        static const uint8_t known[] = {0x00, 0x03, 0x08, 0x0a, 0x12, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x35,
                                        0x42, 0x5a, 0x5e, 0x5f, 0x88, 0x8a, 0x91, 0x9e, 0xa0, 0xa3};
        uint8_t asked = cdb[3];
        bool supported = std::find(std::begin(known), std::end(known), asked) != std::end(known);
        // The command length follows from the opcode's range: 0x1a gives 6, 0x28 gives 10, 0x88
        // gives 16 and 0xa0 gives 12. For a supported 0x28 the reply is 4 + 10 = 14 bytes.
        uint8_t size = asked < 0x20 ? 6 : asked < 0x60 ? 10 : asked >= 0x80 && asked < 0xa0 ? 16 : 12;
        reply_.assign(supported ? 4u + size : 4u, 0);
        reply_[1] = supported ? 3 : 1;  // supported as the standard says, or not supported
        if (supported) {
            reply_[3] = size;
            reply_[4] = asked;  // the usage map starts with the opcode
        }
        uint32_t alloc = be32(cdb + 6);
        if (alloc < reply_.size()) reply_.resize(alloc);
        return 0;
    }
    case 0x25:  // READ CAPACITY (10)
        if (!medium_present()) return check(lun, 2, 0x3a, 0);
        reply_.assign(8, 0);
        // Reports the last block address, not the count: 2048 blocks give 2047. A larger address
        // than 32 bits can hold becomes 0xffffffff, which tells the host to use the 16-byte form.
        put_be32(&reply_[0], lun.blocks - 1 > 0xffffffffu ? 0xffffffffu : uint32_t(lun.blocks - 1));
        put_be32(&reply_[4], kBlock);
        return 0;
    case 0x9e:  // SERVICE ACTION IN (16)
        if ((cdb[1] & 0x1f) != 0x10) return check(lun, 5, 0x24, 0);
        if (!medium_present()) return check(lun, 2, 0x3a, 0);
        reply_.assign(32, 0);
        put_be64(&reply_[0], lun.blocks - 1);
        put_be32(&reply_[8], kBlock);
        if (be32(cdb + 10) < reply_.size()) reply_.resize(be32(cdb + 10));
        return 0;
    case 0xa0: {  // REPORT LUNS
        uint32_t alloc = be32(cdb + 6);
        if (alloc < 16) return check(lun, 5, 0x24, 0);
        ++report_luns_;
        if (trace_) trace_("usb-storage: REPORT LUNS, " + std::to_string(luns_.size()) + " logical units");
        reply_.assign(8 + 8 * luns_.size(), 0);
        // The length covers the full list even if the reply is cut to the allocation below. Two
        // units give 16 here in a reply of 24 bytes, with unit 1's number in byte 17.
        put_be32(&reply_[0], uint32_t(8 * luns_.size()));
        for (size_t i = 0; i < luns_.size(); ++i) reply_[8 + 8 * i + 1] = uint8_t(i);
        if (alloc < reply_.size()) reply_.resize(alloc);
        return 0;
    }
    case 0x5e: {  // PERSISTENT RESERVE IN
        uint16_t alloc = be16(cdb + 7);
        switch (cdb[1] & 0x1f) {
        case 0x00:  // READ KEYS
            reply_.assign(8, 0);
            put_be32(&reply_[0], lun.pr_generation);
            // The header gives the length of the whole key list, so a host whose buffer was too
            // small can ask again with a larger one.
            put_be32(&reply_[4], uint32_t(8 * lun.pr_keys.size()));
            for (const Lun::Registration& r : lun.pr_keys) {
                reply_.resize(reply_.size() + 8);
                put_be64(&reply_[reply_.size() - 8], r.key);
            }
            break;
        case 0x01:  // READ RESERVATION
            reply_.assign(lun.pr_type ? 24 : 8, 0);
            put_be32(&reply_[0], lun.pr_generation);
            if (lun.pr_type) {
                put_be32(&reply_[4], 16);
                put_be64(&reply_[8], lun.pr_key);
                reply_[21] = lun.pr_type;  // scope 0: the logical unit
            }
            break;
        default: return check(lun, 5, 0x24, 0);
        }
        if (alloc < reply_.size()) reply_.resize(alloc);
        return 0;
    }
    case 0x5f:  // PERSISTENT RESERVE OUT without its parameter list
        return check(lun, 5, 0x1a, 0);
    case 0x1a: case 0x5a: {  // MODE SENSE (6), (10)
        uint8_t page = cdb[2] & 0x3f;
        // Caching is the one page there is, so a request for all pages (0x3f) gets the same
        // answer.
        if (page != 0x08 && page != 0x3f) return check(lun, 5, 0x24, 0);
        std::vector<uint8_t> caching(20, 0);
        caching[0] = 0x08;
        caching[1] = 0x12;
        // Without a cache every write is on the medium at its status.
        if (lun.cache.present()) caching[2] = 0x04;  // WCE
        bool ten = op == 0x5a;
        reply_.assign(ten ? 8 : 4, 0);
        // Bit 7 reports write protection; 0x10 says that forced unit access is honoured and is set
        // only with a cache. The byte sits at 3 in the longer header and at 2 in the short one.
        reply_[ten ? 3 : 2] = uint8_t((lun.read_only ? 0x80 : 0x00) | (lun.cache.present() ? 0x10 : 0x00));
        reply_.insert(reply_.end(), caching.begin(), caching.end());
        if (ten) {
            // The length field does not count itself: 8 + 20 bytes give 26 in the 10-byte form, 4
            // + 20 give 23 in the 6-byte form.
            reply_[0] = uint8_t((reply_.size() - 2) >> 8);
            reply_[1] = uint8_t(reply_.size() - 2);
        } else {
            reply_[0] = uint8_t(reply_.size() - 1);
        }
        uint16_t alloc = ten ? be16(cdb + 7) : cdb[4];
        if (alloc < reply_.size()) reply_.resize(alloc);
        return 0;
    }
    default: break;
    }
    bool write = false;
    uint64_t lba = 0;
    uint32_t blocks = 0;
    if (scsi_rw_fields(cdb, write, lba, blocks)) {
        if (uint8_t c = access_conflict(lun, write)) return c;
        if (!medium_present()) return check(lun, 2, 0x3a, 0);
        if (lba + blocks > lun.blocks) return check(lun, 5, 0x21, 0);
        uint64_t good = blocks;
        const StorageFault* bad = fault(StorageFault::Kind::Medium);
        bool failed = bad && !write && bad->lba >= lba && bad->lba < lba + blocks;
        // Blocks before the bad one are still delivered: a read of 8 blocks at 100 with block 103
        // bad returns 3 blocks, 1536 bytes.
        if (failed) good = bad->lba - lba;
        reply_.assign(size_t(good * kBlock), 0);
        if (good && !lun.cache.read(lun.fd, lba, reply_.data(), size_t(good))) reply_.clear();
        if (failed) {
            // check empties reply_, so the good blocks are set aside and put back afterwards. The
            // sense data names the bad block, and the host gets data and a failure status from the
            // same command.
            std::vector<uint8_t> partial = std::move(reply_);
            check(lun, 3, 0x11, 0x00, uint32_t(bad->lba), true);
            reply_ = std::move(partial);
            (void)expected;
            return 1;
        }
        return 0;
    }
    return check(lun, 5, 0x20, 0);
}

// Zeroes the listed extents. The parameter list is an 8-byte header and 16-byte descriptors, each
// with a 64-bit block address and a 32-bit count.
uint8_t UsbStorageDevice::unmap(Lun& lun, const std::vector<uint8_t>& params) {
    if (params.size() < 8) return 0;  // no descriptors: nothing to do
    size_t data_len = be16(params.data()), desc_len = be16(params.data() + 2);
    // The first length leaves out its own two bytes and the second the whole header, hence the + 2
    // and + 8. A list cut short or a partial descriptor is refused before anything is read from
    // it.
    if (data_len + 2 > params.size() || desc_len + 8 > params.size() || desc_len % 16)
        return check(lun, 5, 0x26, 0);  // invalid field in parameter list
    // Every extent is checked before any is unmapped.
    const StorageFault* refuse = fault(StorageFault::Kind::UnmapRefused);
    for (size_t at = 8; at + 16 <= 8 + desc_len; at += 16) {
        uint64_t lba = be64(params.data() + at);
        uint32_t blocks = be32(params.data() + at + 8);
        if (uint8_t status = write_refused(lun, lba, blocks)) return status;
        if (refuse && refuse->lba >= lba && refuse->lba - lba < blocks) {
            if (trace_) trace_("usb-storage: UNMAP refused at " + std::to_string(lba));
            return check(lun, 5, 0x20, 0);
        }
    }
    static const std::vector<uint8_t> zeros(64 * kBlock, 0);
    for (size_t at = 8; at + 16 <= 8 + desc_len; at += 16) {
        uint64_t lba = be64(params.data() + at);
        uint32_t blocks = be32(params.data() + at + 8);
        if (trace_) trace_("usb-storage: UNMAP " + std::to_string(blocks) + " blocks at " + std::to_string(lba));
        // The zeros below go straight to the file past the cache, so cached blocks of the extent
        // are dropped first; otherwise old contents could still stand in for them.
        lun.cache.drop(lba, blocks);
        for (uint64_t done = 0; done < blocks;) {
            // The shared zero buffer holds 64 blocks, so 150 blocks go out as 64, 64 and 22.
            size_t n = size_t(std::min<uint64_t>(blocks - done, 64));
            if (pwrite(lun.fd, zeros.data(), n * kBlock, off_t((lba + done) * kBlock)) != ssize_t(n * kBlock))
                return check(lun, 3, 0x0c, 0x00);
            done += n;
        }
    }
    return 0;
}

// Runs a command whose parameter list has fully arrived: UNMAP, or else PERSISTENT RESERVE OUT.
// For the latter, bytes 0 to 7 hold the key the host claims to have and bytes 8 to 15 the key to
// act on.
uint8_t UsbStorageDevice::execute_out(Lun& lun, const uint8_t* cdb, const std::vector<uint8_t>& params) {
    reply_.clear();
    lun.sense.clear();
    if (cdb[0] == 0x42) return unmap(lun, params);
    if (be32(cdb + 5) != 24 || params.size() < 24) return check(lun, 5, 0x1a, 0);  // parameter list length
    uint64_t key = be64(params.data()), sa_key = be64(params.data() + 8);
    uint8_t action = cdb[1] & 0x1f, type = cdb[2] & 0x0f;
    auto ours = std::find_if(lun.pr_keys.begin(), lun.pr_keys.end(), [](const Lun::Registration& r) { return r.ours; });
    bool registered = ours != lun.pr_keys.end();
    bool valid_type = type == 1 || type == 3 || (type >= 5 && type <= 8);
    auto drop_reservation_of = [&lun](uint64_t k, bool by_us) {
        if (lun.pr_type && lun.pr_key == k && lun.pr_ours == by_us) lun.pr_type = 0, lun.pr_ours = false;
    };
    switch (action) {
    case 0x00: case 0x06:  // REGISTER, REGISTER AND IGNORE EXISTING KEY
        // REGISTER must name the current key, or zero when not yet registered; the ignoring form
        // skips this test.
        if (action == 0x00 && (registered ? key != ours->key : key != 0)) return kConflict;
        if (!registered) {
            // An unregistered host that passes a zero key has nothing to remove, so the command
            // succeeds and the generation stays the same.
            if (sa_key) lun.pr_keys.push_back({sa_key, true}), ++lun.pr_generation;
        } else if (!sa_key) {
            // Must come before the erase, which invalidates the iterator this key is read from.
            // Unregistering also gives up a reservation held by us.
            drop_reservation_of(ours->key, true);
            lun.pr_keys.erase(ours);
            ++lun.pr_generation;
        } else {
            // The reservation records its holder's key, so it has to follow when that key changes;
            // otherwise READ RESERVATION would show the old one.
            if (lun.pr_ours) lun.pr_key = sa_key;
            ours->key = sa_key;
            ++lun.pr_generation;
        }
        return 0;
    case 0x01:  // RESERVE
        if (!registered || key != ours->key) return kConflict;
        if (!valid_type) return check(lun, 5, 0x24, 0);
        // Repeating our own reservation with the same type succeeds without effect; another type
        // or another holder is a conflict. RESERVE and RELEASE leave the generation alone, unlike
        // changes to the registrations.
        if (lun.pr_type) return lun.pr_ours && lun.pr_type == type ? 0 : kConflict;
        lun.pr_type = type;
        lun.pr_ours = true;
        lun.pr_key = key;
        return 0;
    case 0x02:  // RELEASE
        if (!registered || key != ours->key) return kConflict;
        // Releasing what we do not hold counts as success and changes nothing.
        if (!lun.pr_type || !lun.pr_ours) return 0;
        if (type != lun.pr_type) return check(lun, 5, 0x26, 0x04);  // invalid release
        lun.pr_type = 0;
        lun.pr_ours = false;
        return 0;
    case 0x03:  // CLEAR
        if (!registered || key != ours->key) return kConflict;
        // Removes everybody's registration, our own included, so the host must register again
        // before it can reserve.
        lun.pr_keys.clear();
        lun.pr_type = 0;
        lun.pr_ours = false;
        ++lun.pr_generation;
        return 0;
    case 0x04: case 0x05: {  // PREEMPT, PREEMPT AND ABORT
        if (!registered || key != ours->key) return kConflict;
        if (!valid_type) return check(lun, 5, 0x24, 0);
        if (!sa_key) {
            // Only an all-registrants reservation can be taken over without a key.
            if (lun.pr_type != 7 && lun.pr_type != 8) return check(lun, 5, 0x26, 0);
            lun.pr_keys.erase(std::remove_if(lun.pr_keys.begin(), lun.pr_keys.end(),
                                             [](const Lun::Registration& r) { return !r.ours; }),
                              lun.pr_keys.end());
        } else {
            bool found = false;
            // Noted before the loop: it decides whether only registrations go or the reservation
            // changes hands too. If another host's key 0xa holds the reservation and 0xb is merely
            // registered, preempting 0xb just removes 0xb, while preempting 0xa makes the
            // reservation ours with the new type.
            bool holder = lun.pr_type && lun.pr_key == sa_key;
            for (auto it = lun.pr_keys.begin(); it != lun.pr_keys.end();) {
                if (it->key == sa_key && !it->ours) {
                    it = lun.pr_keys.erase(it);
                    found = true;
                } else {
                    // Our own registration under that key counts as found but is kept, so a host
                    // may preempt its own key to change the type.
                    found |= it->key == sa_key;
                    ++it;
                }
            }
            if (!found) return kConflict;
            if (!holder) {
                ++lun.pr_generation;
                return 0;
            }
        }
        lun.pr_type = type;
        lun.pr_ours = true;
        // Uses the key from the parameter list, equal to our registered one by the check above,
        // because the erasures may have invalidated the iterator to our registration.
        lun.pr_key = key;
        ++lun.pr_generation;
        return 0;
    }
    default: return check(lun, 5, 0x24, 0);
    }
}

// Called once the data phase is over. Parameter lists go to execute_out, which makes its own
// checks; write data goes to the cache, its range and permissions having been checked in
// start_command before any data was accepted.
void UsbStorageDevice::finish_write() {
    Lun& lun = luns_[lun_index_];
    if (parameters_) {
        parameters_ = false;
        uint8_t status = execute_out(lun, param_cdb_, incoming_);
        enter_status(status == kConflict ? 1 : status);
        return;
    }
    // Stores no more than the command asked for and whole blocks only: for a 2-block write, 1300
    // bytes received store 1024, and 700 store 512.
    size_t bytes = std::min<size_t>(incoming_.size(), size_t(write_blocks_) * kBlock);
    bytes -= bytes % kBlock;
    if (!lun.cache.write(lun.fd, write_lba_, incoming_.data(), bytes / kBlock, write_fua_)) {
        enter_status(check(lun, 3, 0x0c, 0x00));
        return;
    }
    enter_status(0);
}

UsbResult UsbStorageDevice::data_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    if (endpoint != 0x02) return UsbResult::Stall;
    switch (phase_) {
    case Phase::Command:
        // In phase Command only an exact 31-byte packet with the right signature counts as a
        // command; otherwise both pipes halt and the phase stays as it is.
        if (len != 31 || le32(data) != kCbwSignature) {
            // Not a valid command block: stall both pipes until a reset.
            set_halt(0x81, true);
            set_halt(0x02, true);
            return UsbResult::Stall;
        }
        start_command(data);
        return UsbResult::Ack;
    case Phase::DataOut:
        incoming_.insert(incoming_.end(), data, data + len);
        moved_ += uint32_t(len);
        // The data phase ends when the expected count is reached or on a packet below full size,
        // an empty one included, so a host that stops early still gets its status.
        if (moved_ >= expected_ || len < bulk_max_packet()) finish_write();
        return UsbResult::Ack;
    case Phase::Hung: return UsbResult::Nak;
    // While a reply or status is waiting, a new command is held off until the host has read it.
    default: return UsbResult::Nak;
    }
}

UsbResult UsbStorageDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    if (endpoint != 0x81) return UsbResult::Stall;
    switch (phase_) {
    case Phase::DataIn: {
        // One packet per call: what is left of the reply, limited by the caller's buffer and the
        // endpoint's packet size.
        size_t n = std::min({reply_.size() - offset_, max, size_t(bulk_max_packet())});
        data.assign(reply_.begin() + long(offset_), reply_.begin() + long(offset_ + n));
        offset_ += n;
        moved_ += uint32_t(n);
        if (offset_ >= reply_.size()) {
            phase_ = Phase::Status;
            // The last packet is still delivered by this call; the halt meets the host's next
            // read, and the status block comes after it.
            if (stall_after_data_) set_halt(0x81, true);
        }
        return UsbResult::Ack;
    }
    case Phase::Status: {
        // The flag is cleared before the stall, so the status block itself survives and a later
        // read gets it.
        if (stall_csw_once_) {
            stall_csw_once_ = false;
            set_halt(0x81, true);
            return UsbResult::Stall;
        }
        data.assign(13, 0);
        // The residue is the expected count less what moved: 4096 expected and 1536 sent leave
        // 2560. Taking the minimum keeps it from wrapping below zero when the host sent more than
        // announced.
        uint32_t residue = expected_ - std::min(moved_, expected_);
        uint32_t words[3] = {kCswSignature, tag_, residue};
        for (int w = 0; w < 3; ++w)
            for (int b = 0; b < 4; ++b) data[size_t(w * 4 + b)] = uint8_t(words[w] >> (8 * b));
        // An injected phase error overrides the command's own status, even if the command
        // succeeded.
        data[12] = phase_error_ ? 2 : status_;
        phase_ = Phase::Command;
        return UsbResult::Ack;
    }
    default: return UsbResult::Nak;
    }
}

}  // namespace wiisim
