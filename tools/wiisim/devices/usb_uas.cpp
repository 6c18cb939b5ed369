// USB Attached SCSI over the bulk pipes of the mass-storage device.
#include "devices/usb_uas.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace wiisim {

namespace {

constexpr uint32_t kBlock = 512;

// The casts and the widening of the first byte keep a length such as 0x80000000 from being formed
// in a signed int.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The bytes a data-in command may answer at most; 0 when it names none.
uint32_t allocation_length(const uint8_t* cdb) {
    // The length field sits at a different offset for each opcode. READ CAPACITY (0x25) has none
    // and is fixed at 8 bytes, while 0x5f gives the length of its data-out list, which data_out()
    // uses to tell when the list is complete. READ and WRITE fall through to the block count: 8
    // blocks give 4096 bytes.
    switch (cdb[0]) {
    case 0x12: return be16(cdb + 3);
    case 0x03: case 0x1a: return cdb[4];
    case 0x5a: return be16(cdb + 7);
    case 0x9e: return be32(cdb + 10);
    case 0x25: return 8;
    case 0xa0: return be32(cdb + 6);
    case 0x5e: return be16(cdb + 7);
    case 0x5f: return be32(cdb + 5);
    default: break;
    }
    bool write = false;
    uint64_t lba = 0;
    uint32_t blocks = 0;
    return scsi_rw_fields(cdb, write, lba, blocks) ? blocks * kBlock : 0;
}

// The SAM status of a model status: good, RESERVATION CONFLICT, or CHECK
// CONDITION with the logical unit's sense.
uint8_t sam_status(uint8_t status) {
    // The conflict status already has its SAM value 0x18 and passes unchanged; any other nonzero
    // model status becomes 2.
    return status == UsbStorageDevice::kConflict ? status : status ? 2 : 0;
}

// A `pipe` of 0 leaves the descriptor off, which is how the NoPipeUsage mode gets its incomplete
// data-out endpoint.
UsbEndpointDef uas_endpoint(uint8_t address, uint16_t max_packet, uint8_t pipe) {
    UsbEndpointDef e{address, 2, max_packet, 0, {}};
    if (pipe) e.extra = {4, 0x24, pipe, 0};  // the pipe-usage descriptor
    return e;
}

}  // namespace

UsbDefinition UsbUasDevice::make_definition(UasMode mode) {
    UsbDefinition d = UsbStorageDevice::make_definition();
    d.product = 0x4f58;
    d.product_name = "USB UAS disk";
    d.serial = "OU0000000001";
    if (mode == UasMode::Hiksemi) {
        // A product whose UAS firmware the kernel knows to avoid.
        d.vendor = 0x0bda;
        d.product = 0x9210;
        d.manufacturer = "HIKSEMI";
        d.product_name = "MD202";
    }
    uint16_t maxp = mode == UasMode::High ? 512 : 64;
    UsbAltDef& bot = d.configs[0].interfaces[0];
    // Both alternate settings use the same packet size, and it has to agree with max_packet(),
    // which decides where a transfer ends.
    for (UsbEndpointDef& e : bot.endpoints) e.max_packet = maxp;
    // This is a copy, so the bulk-only setting stays as it was. `bot` refers into the vector that
    // push_back() may reallocate and must not be used after it.
    UsbAltDef uas = bot;
    uas.alternate = 1;
    uas.protocol = 0x62;
    uas.endpoints = {uas_endpoint(kCommandPipe, maxp, 1), uas_endpoint(kStatusPipe, maxp, 2),
                     uas_endpoint(kDataInPipe, maxp, 3),
                     uas_endpoint(kDataOutPipe, maxp, mode == UasMode::NoPipeUsage ? 0 : 4)};
    d.configs[0].interfaces.push_back(uas);
    return d;
}

// `options` is copied into the base rather than moved, because its `uas` field is read by the
// other arguments of the same call.
UsbUasDevice::UsbUasDevice(std::string image, StorageOptions options)
    : UsbStorageDevice(std::move(image), options, make_definition(options.uas),
                       options.uas == UasMode::High ? UsbSpeed::High : UsbSpeed::Full) {}

// Forgets every command without answering it. Bytes left in incoming_ do no harm, since each
// data-out phase clears them when it starts; the test counters are kept.
void UsbUasDevice::uas_reset() {
    queue_.clear();
    // In this class status_ is the queue of IUs and hides the base class's status byte of the same
    // name.
    status_.clear();
    data_ = Data::None;
    zero_packet_ = false;
}

void UsbUasDevice::configured(uint8_t value) {
    UsbStorageDevice::configured(value);
    // A new configuration starts in alternate setting 0, so the bulk-only protocol applies until
    // the host selects setting 1.
    uas_ = false;
    uas_reset();
}

void UsbUasDevice::alternate_selected(uint8_t, uint8_t alternate) {
    uas_ = alternate == 1;
    uas_reset();
}

// The header is 16 bytes with the tag and sense length big-endian. Failing with 18 bytes of sense
// gives a 34-byte IU whose byte 15 is 18; an empty `sense` gives the bare header.
void UsbUasDevice::sense_iu(uint16_t tag, uint8_t status, const std::vector<uint8_t>& sense) {
    std::vector<uint8_t> iu(16, 0);
    iu[0] = kSenseIu;
    iu[2] = uint8_t(tag >> 8);
    iu[3] = uint8_t(tag);
    iu[6] = status;
    iu[14] = uint8_t(sense.size() >> 8);
    iu[15] = uint8_t(sense.size());
    iu.insert(iu.end(), sense.begin(), sense.end());
    status_.push_back(std::move(iu));
}

void UsbUasDevice::response_iu(uint16_t tag, uint8_t code) {
    status_.push_back({kResponseIu, 0, uint8_t(tag >> 8), uint8_t(tag), 0, 0, 0, code});
}

void UsbUasDevice::command_iu(const uint8_t* iu, size_t len) {
    // An IU too short to hold a tag is answered with tag 0.
    uint16_t tag = len >= 4 ? be16(iu + 2) : 0;
    if (len < 32 || iu[0] != kCommandIu) {
        response_iu(tag, 0x02);  // invalid information unit
        return;
    }
    // current_ keeps the tag of the last command after it has ended, so it counts only while a
    // data phase is open. A reused tag is refused and the command already holding it carries on.
    bool busy = data_ != Data::None && current_.tag == tag;
    for (const Command& c : queue_) busy |= c.tag == tag;
    if (busy) {
        response_iu(tag, 0x0a);  // overlapped tag
        return;
    }
    Command c;
    c.tag = tag;
    c.lun = iu[9];
    std::copy(iu + 16, iu + 32, c.cdb);
    queue_.push_back(c);
    ++uas_commands_;
    ++commands_;
    // Counted before run_queue() can take the new command off: one in its data phase and two
    // queued make 3.
    size_t outstanding = queue_.size() + (data_ != Data::None ? 1 : 0);
    if (outstanding > most_queued_) {
        most_queued_ = outstanding;
        if (trace_) trace_("uas: " + std::to_string(outstanding) + " commands outstanding");
    }
    run_queue();
}

// Commands that need no data phase finish inside the loop, one after another. Setting data_ to In
// or Out ends it, and finish_data_in() or finish_data_out() calls back here once that phase is
// over, which keeps the commands in order of arrival.
void UsbUasDevice::run_queue() {
    while (data_ == Data::None && !queue_.empty()) {
        current_ = queue_.front();
        queue_.pop_front();
        const uint8_t* cdb = current_.cdb;
        if (current_.lun >= luns_.size()) {
            // INQUIRY must succeed even for an absent logical unit: 0x7f in byte 0 says that no
            // device is there. Other commands fail with ILLEGAL REQUEST, logical unit not
            // supported (5, 0x25).
            if (cdb[0] == 0x12) {
                reply_.assign(36, 0);
                reply_[0] = 0x7f;
                uint32_t alloc = allocation_length(cdb);
                if (alloc < reply_.size()) reply_.resize(alloc);
                offset_ = 0;
                current_status_ = 0;
                zero_packet_ = false;
                data_ = Data::In;
                status_.push_back({kReadReadyIu, 0, uint8_t(current_.tag >> 8), uint8_t(current_.tag)});
            } else {
                std::vector<uint8_t> sense(18, 0);
                sense[0] = 0x70;
                sense[2] = 5;
                sense[7] = 10;
                sense[12] = 0x25;
                sense_iu(current_.tag, 2, sense);
            }
            continue;
        }
        lun_index_ = current_.lun;
        Lun& lun = luns_[lun_index_];
        bool write = false;
        uint64_t lba = 0;
        uint32_t blocks = 0;
        bool rw = scsi_rw_fields(cdb, write, lba, blocks);
        // The write is judged before its data is asked for, so a refused one never opens a data
        // phase. With a unit attention pending it goes through execute() instead, like a command
        // without data-out.
        if (rw && write && !lun.unit_attention) {
            uint8_t status = write_refused(lun, lba, blocks);
            // A write of zero blocks ends here too, with good status and no sense.
            if (status || !blocks) {
                sense_iu(current_.tag, sam_status(status), status ? lun.sense : std::vector<uint8_t>{});
                lun.sense.clear();
                continue;
            }
            write_lba_ = lba;
            write_blocks_ = blocks;
            // WRITE (6) has no such bit; there the same position belongs to the LBA.
            write_fua_ = cdb[0] != 0x0a && (cdb[1] & 0x08);  // WRITE (10), (16): FUA
            incoming_.clear();
            parameters_ = false;
            data_ = Data::Out;
            status_.push_back({kWriteReadyIu, 0, uint8_t(current_.tag >> 8), uint8_t(current_.tag)});
            continue;
        }
        if (rw) {
            for (StorageFault& f : options_.faults) {
                // The range is half open: a READ of 8 blocks at LBA 8 meets faults at 8 to 15.
                if (f.kind != StorageFault::Kind::UasStrayStatus || f.fired || write || f.lba < lba ||
                    f.lba >= lba + blocks)
                    continue;
                f.fired = true;
                sense_iu(0, 0, {});
                if (trace_) trace_("uas: stray status IU of tag 0");
            }
            for (StorageFault& f : options_.faults) {
                if (f.kind != StorageFault::Kind::UasSenseLength || f.fired || f.lba < lba || f.lba >= lba + blocks)
                    continue;
                f.fired = true;
                check(lun, 3, 0x11, 0x00, uint32_t(f.lba), true);
                std::vector<uint8_t> sense = lun.sense;
                // The sense has moved into the IU, so it is cleared here and a later command
                // cannot report it again.
                lun.sense.clear();
                sense_iu(current_.tag, 2, sense);
                std::vector<uint8_t>& iu = status_.back();
                iu[15] = uint8_t(sense.size() + 6);  // more than the IU carries
                // A `continue` here would only move on to the next fault, so clearing `rw` tells
                // the code after the loop that the command has already been answered.
                rw = false;
                break;
            }
            if (!rw) continue;
        }
        if (takes_parameters(cdb) && !lun.unit_attention) {
            // The list arrives in later packets, and both data_out() and finish_data_out() need
            // the command block then.
            std::copy(cdb, cdb + 16, param_cdb_);
            incoming_.clear();
            parameters_ = true;
            data_ = Data::Out;
            status_.push_back({kWriteReadyIu, 0, uint8_t(current_.tag >> 8), uint8_t(current_.tag)});
            continue;
        }
        uint8_t status = sam_status(execute(lun, cdb, allocation_length(cdb)));
        current_status_ = status;
        // Without data the command ends at once. A command that failed but still has data keeps
        // its sense in the logical unit until finish_data_in() sends it.
        if (reply_.empty()) {
            sense_iu(current_.tag, status, status ? lun.sense : std::vector<uint8_t>{});
            if (status) lun.sense.clear();
            continue;
        }
        offset_ = 0;
        // The host sees the end of a short answer by a short packet. With 64-byte packets, 64
        // bytes for an allocation of 255 need an empty packet after them; 36 bytes do not, nor
        // does an answer that fills the allocation.
        zero_packet_ = reply_.size() < allocation_length(cdb) && reply_.size() % max_packet() == 0;
        data_ = Data::In;
        status_.push_back({kReadReadyIu, 0, uint8_t(current_.tag >> 8), uint8_t(current_.tag)});
    }
}

void UsbUasDevice::finish_data_in() {
    std::vector<uint8_t> sense;
    if (current_status_ && lun_index_ < luns_.size()) {
        sense = luns_[lun_index_].sense;
        luns_[lun_index_].sense.clear();
    }
    // data_ must be None before run_queue(), which otherwise starts nothing. The Sense IU goes in
    // first so that it precedes any IU of the next command.
    data_ = Data::None;
    sense_iu(current_.tag, current_status_, sense);
    run_queue();
}

void UsbUasDevice::finish_data_out() {
    Lun& lun = luns_[lun_index_];
    if (parameters_) {
        parameters_ = false;
        uint8_t status = sam_status(execute_out(lun, param_cdb_, incoming_));
        data_ = Data::None;
        // A reservation conflict has no sense data, so only status 2 carries any.
        sense_iu(current_.tag, status, status == 2 ? lun.sense : std::vector<uint8_t>{});
        lun.sense.clear();
        incoming_.clear();
        run_queue();
        return;
    }
    // Bytes beyond the command's length are dropped and a partial last block is not counted. If
    // fewer blocks than announced remain, the cache is not touched at all and the command fails
    // with MEDIUM ERROR, write error (3, 0x0c).
    size_t bytes = std::min<size_t>(incoming_.size(), size_t(write_blocks_) * kBlock);
    bytes -= bytes % kBlock;
    uint8_t status = 0;
    if (bytes < size_t(write_blocks_) * kBlock ||
        !lun.cache.write(lun.fd, write_lba_, incoming_.data(), bytes / kBlock, write_fua_))
        status = check(lun, 3, 0x0c, 0x00) ? 2 : 0;
    data_ = Data::None;
    sense_iu(current_.tag, status, status ? lun.sense : std::vector<uint8_t>{});
    lun.sense.clear();
    incoming_.clear();
    run_queue();
}

UsbResult UsbUasDevice::data_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    if (!uas_) return UsbStorageDevice::data_out(endpoint, data, len);
    // Commands are taken even while a data phase is open; this is what lets them queue up.
    if (endpoint == kCommandPipe) {
        command_iu(data, len);
        return UsbResult::Ack;
    }
    if (endpoint != kDataOutPipe) return UsbResult::Stall;
    // NAK makes the host try again, so data sent too early waits until its command has started.
    if (data_ != Data::Out) return UsbResult::Nak;
    incoming_.insert(incoming_.end(), data, data + len);
    size_t wanted = parameters_ ? allocation_length(param_cdb_) : size_t(write_blocks_) * kBlock;
    // A packet shorter than the maximum ends the transfer early. One block at full speed normally
    // takes eight packets of 64 bytes.
    if (incoming_.size() >= wanted || len < max_packet()) finish_data_out();
    return UsbResult::Ack;
}

UsbResult UsbUasDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    if (!uas_) return UsbStorageDevice::data_in(endpoint, data, max);
    if (endpoint == kStatusPipe) {
        if (status_.empty()) return UsbResult::Nak;
        data = std::move(status_.front());
        status_.pop_front();
        // Whatever does not fit in `max` is lost, as the IU has already left the queue.
        if (data.size() > max) data.resize(max);
        return UsbResult::Ack;
    }
    if (endpoint != kDataInPipe) return UsbResult::Stall;
    if (data_ != Data::In) return UsbResult::Nak;
    // Reached with everything sent only when zero_packet_ held back the finish below.
    if (offset_ >= reply_.size()) {
        data.clear();  // the empty packet after a short answer of whole packets
        zero_packet_ = false;
        finish_data_in();
        return UsbResult::Ack;
    }
    size_t n = std::min({reply_.size() - offset_, max, size_t(max_packet())});
    data.assign(reply_.begin() + long(offset_), reply_.begin() + long(offset_ + n));
    offset_ += n;
    if (offset_ >= reply_.size() && !zero_packet_) finish_data_in();
    return UsbResult::Ack;
}

}  // namespace wiisim
