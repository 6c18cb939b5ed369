// The mass-storage device of --usb with a second alternate setting for USB
// Attached SCSI: four bulk pipes named by pipe-usage descriptors (command
// OUT, status IN, data-in IN, data-out OUT).  Without streams (full and
// high speed) the device takes tagged command IUs as they come, runs them
// one data phase at a time in their order, and announces each data phase
// on the status pipe with a Read Ready or Write Ready IU; every command
// ends with a Sense IU carrying its status (and sense data when it failed).
// Alternate setting 0 stays the bulk-only device of UsbStorageDevice.
#pragma once

#include <deque>
#include <functional>

#include "devices/usb_storage.h"

namespace wiisim {

class UsbUasDevice : public UsbStorageDevice {
public:
    UsbUasDevice(std::string image, StorageOptions options);
    const char* kind() const override { return "uas"; }
    static UsbDefinition make_definition(UasMode mode);

    // The UAS endpoints and IU identifiers.
    static constexpr uint8_t kCommandPipe = 0x01, kStatusPipe = 0x82, kDataInPipe = 0x83, kDataOutPipe = 0x04;
    enum : uint8_t { kCommandIu = 1, kSenseIu = 3, kResponseIu = 4, kReadReadyIu = 6, kWriteReadyIu = 7 };

    // What the host sees, for tests.
    bool uas_active() const { return uas_; }
    size_t most_commands_queued() const { return most_queued_; }
    uint64_t uas_commands() const { return uas_commands_; }
    // Each new most of commands outstanding at once is traced (set_trace).

protected:
    UsbResult data_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;
    void configured(uint8_t value) override;
    void alternate_selected(uint8_t interface, uint8_t alternate) override;

private:
    struct Command {
        uint16_t tag = 0;
        uint8_t lun = 0;
        uint8_t cdb[16] = {};
    };
    enum class Data { None, In, Out };

    void uas_reset();
    void command_iu(const uint8_t* iu, size_t len);
    // Starts queued commands until one has a data phase.
    void run_queue();
    void sense_iu(uint16_t tag, uint8_t status, const std::vector<uint8_t>& sense);
    void response_iu(uint16_t tag, uint8_t code);
    void finish_data_in();
    void finish_data_out();
    uint16_t max_packet() const { return speed() == UsbSpeed::High ? 512 : 64; }

    bool uas_ = false;
    std::deque<Command> queue_;                 // received, not started
    std::deque<std::vector<uint8_t>> status_;   // IUs for the status pipe
    Command current_;
    Data data_ = Data::None;
    bool zero_packet_ = false;  // a short answer of whole packets ends with an empty one
    uint8_t current_status_ = 0;
    size_t most_queued_ = 0;
    uint64_t uas_commands_ = 0;
};

}  // namespace wiisim
