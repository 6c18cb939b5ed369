// USB devices on the model's ports.
//
// A device is seen by the controllers one packet at a time: SETUP, OUT and
// IN tokens to an endpoint, each answered with ACK, NAK or STALL (IN data
// comes with its ACK).  The base class carries endpoint 0: the standard
// requests (descriptors, strings with their language list, addresses,
// configurations and alternate settings, status and endpoint halts) and the
// stages of a control transfer; a concrete device adds its class and vendor
// requests and the behaviour of its other endpoints.  Descriptors are built
// from a small definition (`UsbDefinition`) so a test can compare what the
// guest read with what the device was given.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wiisim {

enum class UsbSpeed { Low, Full, High };

// Silent: the device did not answer the token (a line error); controllers
// count it as a transaction error.
enum class UsbResult { Ack, Nak, Stall, Silent };

struct UsbEndpointDef {
    uint8_t address = 0;     // bit 7: IN
    uint8_t attributes = 2;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t max_packet = 512;
    uint8_t interval = 0;
    std::vector<uint8_t> extra = {};  // class descriptors after the endpoint descriptor
};

struct UsbAltDef {
    uint8_t number = 0, alternate = 0;
    uint8_t cls = 0xff, subclass = 0, protocol = 0;
    uint8_t string_index = 0;
    std::vector<uint8_t> extra;  // class descriptors after the interface descriptor
    std::vector<UsbEndpointDef> endpoints;
    // When not negative, the bNumEndpoints written instead of the real count.
    int claimed_endpoints = -1;
};

struct UsbConfigDef {
    uint8_t value = 1;
    uint8_t attributes = 0x80;
    uint8_t max_power = 50;  // 2 mA units
    uint8_t string_index = 0;
    std::vector<UsbAltDef> interfaces;  // every alternate setting, in order
};

struct UsbDefinition {
    uint16_t bcd_usb = 0x0200;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    uint8_t max_packet0 = 64;
    uint16_t vendor = 0, product = 0, bcd_device = 0x0100;
    std::string manufacturer, product_name, serial;  // empty: no string
    std::vector<UsbConfigDef> configs;
    // When not negative, the bNumConfigurations written instead.
    int claimed_configs = -1;
    // The Binary Object Store (GET_DESCRIPTOR type 15); empty: none, the
    // request stalls.
    std::vector<uint8_t> bos;
    // The device qualifier (GET_DESCRIPTOR type 6) of a high-speed capable
    // device running at full speed; empty: the request stalls.
    std::vector<uint8_t> qualifier;

    std::vector<uint8_t> device_descriptor() const;
    std::vector<uint8_t> config_descriptor(size_t index) const;
    // String index -> text (1 manufacturer, 2 product, 3 serial).
    std::string string_at(uint8_t index) const;
};

class UsbDevice {
public:
    explicit UsbDevice(UsbDefinition def, UsbSpeed speed) : def_(std::move(def)), speed_(speed) {}
    virtual ~UsbDevice() = default;

    const UsbDefinition& definition() const { return def_; }
    UsbSpeed speed() const { return speed_; }
    uint8_t address() const { return address_; }
    uint8_t configuration() const { return config_; }
    virtual const char* kind() const = 0;

    // Bus reset: address 0, unconfigured, every toggle DATA0.
    void reset();

    // The packet level.  `toggle` is the data PID's toggle (DATA0/DATA1) the
    // host sends or expects; a device whose own toggle differs takes an OUT
    // packet as a repeat (ACKed, not used) and sends IN data with its own.
    UsbResult setup(const uint8_t packet[8]);
    UsbResult out(uint8_t endpoint, const uint8_t* data, size_t len, bool toggle);
    // IN: fills `data` (at most `max` bytes, more means babble); `toggle`
    // returns the PID's toggle of the data sent.
    UsbResult in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max, bool& toggle);

    // Isochronous packets: no handshake, no toggle and no halt.  An
    // endpoint that is not isochronous in the active setting does not
    // answer (Silent).
    UsbResult iso_out(uint8_t endpoint, const uint8_t* data, size_t len);
    UsbResult iso_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max);

    // Halt state of a non-control endpoint (address with direction bit).
    bool halted(uint8_t address) const;

protected:
    // Control requests that are not standard (class, vendor) or that the
    // device answers itself.  For an IN request fill `reply`; for OUT
    // `data` holds the data stage.  Stall to refuse.
    virtual UsbResult control(const uint8_t setup[8], const std::vector<uint8_t>& data,
                              std::vector<uint8_t>& reply);
    // Bulk and interrupt endpoints, one packet at a time.
    virtual UsbResult data_out(uint8_t endpoint, const uint8_t* data, size_t len);
    virtual UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max);
    // Called once configuration `value` (0: none) is selected.
    virtual void configured(uint8_t value) { (void)value; }
    // Called once SET_INTERFACE selected an alternate setting.
    virtual void alternate_selected(uint8_t interface, uint8_t alternate) {
        (void)interface;
        (void)alternate;
    }
    // The endpoint's descriptor in the active configuration, or null.
    const UsbEndpointDef* endpoint(uint8_t address) const;
    void set_halt(uint8_t address, bool halted);

    UsbDefinition def_;

private:
    UsbResult standard(const uint8_t setup[8], const std::vector<uint8_t>& data,
                       std::vector<uint8_t>& reply, bool& handled);
    bool& toggle_of(uint8_t address) { return toggles_[address]; }

    UsbSpeed speed_;
    uint8_t address_ = 0, pending_address_ = 0;
    bool address_pending_ = false;
    uint8_t config_ = 0;
    std::map<uint8_t, uint8_t> alternates_;  // interface -> alternate
    std::map<uint8_t, bool> toggles_, halts_;

    // The control transfer in progress.
    enum class Stage { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled };
    Stage stage_ = Stage::Idle;
    uint8_t setup_[8] = {};
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    size_t expected_ = 0;
    bool ctl_toggle_ = false;
};

// A vendor-class test device: bulk loopback (OUT 0x02 to IN 0x81, packet
// boundaries kept, zero-length packets included), a bulk IN endpoint 0x83
// that always stalls, an interrupt IN endpoint 0x84 (8 bytes every 1 ms:
// a 32-bit little-endian count of the reports sent, then "Orvx"), and
// vendor request 0x01 (OUT, no data) that empties the loopback queue.
class UsbTestDevice : public UsbDevice {
public:
    explicit UsbTestDevice(UsbSpeed speed = UsbSpeed::High, std::string serial = "OT0001");
    const char* kind() const override { return speed() == UsbSpeed::High ? "test" : "test-fs"; }
    static UsbDefinition make_definition(UsbSpeed speed, std::string serial);
    size_t queued_packets() const { return queue_.size(); }

protected:
    UsbResult control(const uint8_t setup[8], const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& reply) override;
    UsbResult data_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;
    void configured(uint8_t value) override;

private:
    std::deque<std::vector<uint8_t>> queue_;
    size_t queued_bytes_ = 0;
    uint32_t reports_ = 0;
};

// A high-speed vendor-class isochronous device.  Interface 0 has no
// endpoints in alternate setting 0; setting 1 has an isochronous OUT
// endpoint 0x02 and IN endpoint 0x81 (512 bytes, every microframe) that
// loop packets back (an IN packet with nothing queued is empty), and a
// high-bandwidth IN endpoint 0x83 (two 512-byte packets per microframe,
// every 1 ms) whose packets count: a 32-bit little-endian sequence number,
// then bytes (sequence + i) & 0xff.  At full speed ("iso-fs") the loopback
// endpoints take 256 bytes every 1 ms and 0x83 one 512-byte packet every
// 8 ms.
class UsbIsoDevice : public UsbDevice {
public:
    explicit UsbIsoDevice(UsbSpeed speed = UsbSpeed::High);
    const char* kind() const override { return speed() == UsbSpeed::High ? "iso" : "iso-fs"; }
    static UsbDefinition make_definition(UsbSpeed speed);
    size_t queued_packets() const { return queue_.size(); }

protected:
    UsbResult data_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;
    void alternate_selected(uint8_t interface, uint8_t alternate) override;
    void configured(uint8_t value) override;

private:
    std::deque<std::vector<uint8_t>> queue_;
    uint32_t sequence_ = 0;
};

// A device with nothing behind its endpoints: for the descriptor shapes
// (several configurations, malformed tables).
class UsbPlainDevice : public UsbDevice {
public:
    UsbPlainDevice(const char* kind, UsbDefinition def, UsbSpeed speed)
        : UsbDevice(std::move(def), speed), kind_(kind) {}
    const char* kind() const override { return kind_; }

private:
    const char* kind_;
};

// Makes a device by kind name: "test", "test-fs" (the test device at full
// speed), "test-fs-hs" (its descriptors at full speed, answering the device
// qualifier of a high-speed device), "dualconfig" (a vendor-specific first and a mass-storage second
// configuration), "many-configs" (nine configurations), "extra-endpoint"
// (bNumEndpoints 2 with three endpoint descriptors), "interval0" (a
// high-speed interrupt endpoint with bInterval 0), "ep0-9" (a full-speed
// device with bMaxPacketSize0 9), "intervals" (a full-speed device with
// interrupt IN endpoints 0x81..0x87 of bInterval 1, 2, 4, 8, 16, 32 and 10),
// "iso" (the isochronous device).  Null for an unknown kind.
std::unique_ptr<UsbDevice> make_usb_device(const std::string& kind);
// The kind names make_usb_device knows.
const std::vector<std::string>& usb_device_kinds();

}  // namespace wiisim
