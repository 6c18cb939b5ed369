// A high-speed USB 2.0 hub with a single transaction translator.
//
// Kind "hub": four downstream ports with per-port power switching and
// over-current reporting, port indicators, a think time of 8 full-speed
// bit times (666 ns), self powered.  Its status-change endpoint 0x81
// (interrupt IN, 1 byte, bInterval 12: every 256 ms) NAKs until a change
// bit is set, then sends the bit map (bit 0 the hub, bit n port n).
//
// Hub class requests: GET_DESCRIPTOR of type 0x29 (the 9-byte hub
// descriptor), GET_STATUS of the hub and of a port (status and change
// words), SET_FEATURE and CLEAR_FEATURE of PORT_POWER, PORT_RESET (the
// downstream device is reset at once: its port is enabled, C_PORT_RESET
// set, and a high-speed device reports the high-speed bit), PORT_ENABLE
// (clear only), PORT_SUSPEND, PORT_INDICATOR (selector in the high byte
// of the index) and the C_PORT_* change bits; CLEAR_TT_BUFFER (value: the
// endpoint number, device address << 4, endpoint type << 11, IN 0x8000;
// index: the TT port, 1 for a single TT) and RESET_TT are answered and
// logged.  A port whose power is off shows no connection; a device
// plugged in or pulled out sets C_PORT_CONNECTION.  As a test hook,
// SET_FEATURE(PORT_OVER_CURRENT) (selector 3, which real hubs do not take)
// makes the port report an over-current with its change bit and switches
// its power off; powering the port again ends the condition.
//
// The transaction translator: the host controller reaches a full- or
// low-speed device behind the hub by split transactions naming the
// hub's address and the port (`translated`); high-speed devices on the
// ports answer their own address directly (`routed`).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb_dev.h"

namespace wiisim {

class UsbHubDevice : public UsbDevice {
public:
    static constexpr unsigned kPorts = 4;
    // wPortStatus and wPortChange bits.
    enum : uint16_t {
        kConnection = 0x1, kEnable = 0x2, kSuspend = 0x4, kOverCurrent = 0x8, kReset = 0x10, kPower = 0x100,
        kLowSpeed = 0x200, kHighSpeed = 0x400, kIndicatorControl = 0x1000,
    };

    // A bus-powered hub (kind "hub-bus") draws its current from its port:
    // its device status says so and its controller takes 250 mA.
    explicit UsbHubDevice(bool bus_powered = false);
    const char* kind() const override { return bus_powered_ ? "hub-bus" : "hub"; }
    static UsbDefinition make_definition(bool bus_powered = false);

    // Plugs a device into port 1..kPorts (one already there is pulled out
    // first); unplugging returns the device.
    void attach(unsigned port, std::unique_ptr<UsbDevice> device);
    std::unique_ptr<UsbDevice> detach(unsigned port);
    UsbDevice* device(unsigned port) const;

    // A high-speed device with this address on an enabled port, through
    // hubs below this one too.
    UsbDevice* routed(uint8_t address);
    // The full- or low-speed device with this address on enabled port
    // `port`, as the translator reaches it; null when there is none.
    UsbDevice* translated(unsigned port, uint8_t address);
    // The hub with this address at or below this one (for split
    // transactions that name it).
    UsbHubDevice* hub_at(uint8_t address);

    uint16_t port_status(unsigned port) const { return ports_.at(port - 1).status; }
    uint16_t port_change(unsigned port) const { return ports_.at(port - 1).change; }
    // The indicator selector last set on a port (0 automatic, 1 amber, 2 green, 3 off).
    uint8_t indicator(unsigned port) const { return ports_.at(port - 1).indicator; }
    unsigned tt_clears() const { return tt_clears_; }
    const std::vector<std::string>& log() const { return log_; }
    void set_trace(std::function<void(const std::string&)> t) { trace_ = std::move(t); }

protected:
    UsbResult control(const uint8_t setup[8], const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& reply) override;
    UsbResult data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) override;
    void configured(uint8_t value) override;

private:
    struct Port {
        std::unique_ptr<UsbDevice> device;
        uint16_t status = 0, change = 0;
        uint8_t indicator = 0;
    };
    UsbResult port_feature(unsigned port, uint16_t feature, bool set, uint8_t selector);
    void note(const std::string& line);
    void connect_changed(Port& p);

    std::array<Port, kPorts> ports_;
    uint16_t hub_change_ = 0;
    bool bus_powered_;
    unsigned tt_clears_ = 0;
    std::vector<std::string> log_;
    std::function<void(const std::string&)> trace_;
};

}  // namespace wiisim
