/*
 * Emulates a USB 2.0 hub whose ports own the devices plugged into them. Guest requests enter
 * through control(), which passes port features to port_feature; that changes the status and
 * change bits of a port, and data_in reports which ports have change bits set. Plugging and power
 * both go through connect_changed, so a device shows as connected only while its port is powered.
 * A port must then be reset to become enabled before routed, hub_at or translated will find the
 * device behind it.
 */
#include "devices/usb_hub.h"

#include <cstdio>

namespace wiisim {

namespace {
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Hub class requests and feature selectors.
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kClearTtBuffer = 8,
                  kResetTt = 9;
// Selector numbers as sent in a request, not bit masks: the masks in a port's status and change
// words are kPower, kConnection and so on. The kCPort selectors each clear one change bit.
constexpr uint16_t kPortEnable = 1, kPortSuspend = 2, kPortOverCurrentTest = 3, kPortReset = 4, kPortPower = 8, kCPortConnection = 16,
                   kCPortEnable = 17, kCPortSuspend = 18, kCPortOverCurrent = 19, kCPortReset = 20,
                   kPortIndicator = 22;
constexpr uint16_t kCHubLocalPower = 0, kCHubOverCurrent = 1;
}  // namespace

UsbDefinition UsbHubDevice::make_definition(bool bus_powered) {
    UsbDefinition d;
    d.cls = 9;
    d.protocol = 1;  // one transaction translator
    d.vendor = 0x1209;
    d.product = 0x4f48;
    d.bcd_device = 0x0100;
    d.manufacturer = "Orvex";
    d.product_name = "USB 2.0 hub";
    UsbConfigDef c;
    c.attributes = bus_powered ? 0xa0 : 0xe0;  // (self powered,) remote wakeup
    // Counted in units of 2 mA: 250 means 500 mA and 50 means 100 mA.
    c.max_power = bus_powered ? 250 : 50;
    UsbAltDef a;
    a.cls = 9;
    // One byte per packet is enough for the change bitmap that data_in returns.
    a.endpoints = {{0x81, 3, 1, 12}};
    c.interfaces = {a};
    d.configs.push_back(c);
    return d;
}

UsbHubDevice::UsbHubDevice(bool bus_powered)
    : UsbDevice(make_definition(bus_powered), UsbSpeed::High), bus_powered_(bus_powered) {}

void UsbHubDevice::note(const std::string& line) {
    log_.push_back(line);
    if (trace_) trace_("hub: " + line);
}

// Recomputes the connection after the device or the port power has changed, so callers update
// those first. Losing the connection also drops enable, suspend and speed, which forces a new
// reset for the next device. The change bit is set only on a real transition, so powering a port
// twice reports nothing new.
void UsbHubDevice::connect_changed(Port& p) {
    bool present = p.device && (p.status & kPower);
    uint16_t was = p.status & kConnection;
    if (present) p.status |= kConnection;
    else p.status &= uint16_t(~(kConnection | kEnable | kSuspend | kLowSpeed | kHighSpeed));
    if ((p.status & kConnection) != was) p.change |= kConnection;
}

// Takes ownership of `device`, which must not be null. Ports count from 1, and at() throws for a
// number out of range, including 0, which wraps around.
void UsbHubDevice::attach(unsigned port, std::unique_ptr<UsbDevice> device) {
    Port& p = ports_.at(port - 1);
    // Detaching first takes the old device through a disconnect, so the new one does not inherit
    // an enabled port. The old device is destroyed here, as the returned pointer is dropped.
    if (p.device) detach(port);
    p.device = std::move(device);
    char b[80];
    std::snprintf(b, sizeof b, "port %u: %s device plugged in", port, p.device->kind());
    note(b);
    connect_changed(p);
}

// Hands ownership back to the caller, or null if the port was empty.
std::unique_ptr<UsbDevice> UsbHubDevice::detach(unsigned port) {
    Port& p = ports_.at(port - 1);
    std::unique_ptr<UsbDevice> d = std::move(p.device);
    if (d) {
        char b[80];
        std::snprintf(b, sizeof b, "port %u: device pulled out", port);
        note(b);
    }
    connect_changed(p);
    return d;
}

UsbDevice* UsbHubDevice::device(unsigned port) const { return ports_.at(port - 1).device.get(); }

// Finds a high-speed device by address, searching depth first through nested hubs. A disabled or
// suspended port hides everything behind it, and an unconfigured hub hides all its ports. Slower
// devices are skipped here, as translated looks those up.
UsbDevice* UsbHubDevice::routed(uint8_t address) {
    if (!configuration()) return nullptr;
    for (Port& p : ports_) {
        if (!p.device || !(p.status & kEnable) || (p.status & kSuspend)) continue;
        if (p.device->speed() != UsbSpeed::High) continue;
        if (p.device->address() == address) return p.device.get();
        if (auto* h = dynamic_cast<UsbHubDevice*>(p.device.get()))
            if (UsbDevice* d = h->routed(address)) return d;
    }
    return nullptr;
}

// The own address is compared before the configuration is checked, so a hub can be found before it
// is configured, while the hubs below it cannot.
UsbHubDevice* UsbHubDevice::hub_at(uint8_t address) {
    if (this->address() == address) return this;
    if (!configuration()) return nullptr;
    for (Port& p : ports_) {
        if (!p.device || !(p.status & kEnable) || p.device->speed() != UsbSpeed::High) continue;
        if (auto* h = dynamic_cast<UsbHubDevice*>(p.device.get()))
            if (UsbHubDevice* found = h->hub_at(address)) return found;
    }
    return nullptr;
}

// The counterpart of routed for low- and full-speed devices: the caller names the port as well,
// and the address must match the device there. Nested hubs are not searched.
UsbDevice* UsbHubDevice::translated(unsigned port, uint8_t address) {
    if (!configuration() || port < 1 || port > kPorts) return nullptr;
    Port& p = ports_[port - 1];
    if (!p.device || !(p.status & kEnable) || (p.status & kSuspend)) return nullptr;
    if (p.device->speed() == UsbSpeed::High || p.device->address() != address) return nullptr;
    return p.device.get();
}

void UsbHubDevice::configured(uint8_t value) {
    if (value) return;
    // Unconfigured (or reset from upstream): every port loses its power.
    for (Port& p : ports_) {
        // The devices stay plugged in, but they show as connected again only after the guest has
        // configured the hub and powered the port.
        p.status = 0;
        p.change = 0;
        p.indicator = 0;
    }
    hub_change_ = 0;
}

UsbResult UsbHubDevice::port_feature(unsigned port, uint16_t feature, bool set, uint8_t selector) {
    Port& p = ports_[port - 1];
    char b[96];
    switch (feature) {
    case kPortPower:
        // Powering the port again ends an over-current condition.
        if (set) p.status = uint16_t((p.status | kPower) & ~kOverCurrent);
        else p.status &= uint16_t(~kPower);
        // Power decides whether a plugged device is visible, so switching it can raise a
        // connection change just as plugging does.
        connect_changed(p);
        return UsbResult::Ack;
    case kPortOverCurrentTest:
        // Not a request of real hubs: the test hook that makes the port
        // report an over-current, which switches its power off.
        if (!set) return UsbResult::Stall;
        p.status = uint16_t((p.status | kOverCurrent) & ~kPower);
        p.change |= kOverCurrent;
        // With the power bit gone this also disconnects the device, so the guest sees two changes:
        // over-current and connection.
        connect_changed(p);
        std::snprintf(b, sizeof b, "port %u: over-current", port);
        note(b);
        return UsbResult::Ack;
    case kPortReset:
        if (!set) return UsbResult::Stall;
        if (!(p.status & kConnection)) return UsbResult::Ack;  // nothing to reset
        // The connection bit is set only while a device is present, so p.device is not null here.
        p.device->reset();
        // The reset completes within the request: the port is enabled at once and only the change
        // bit tells of it. The speed bits are cleared and set anew below; full speed is shown by
        // neither being set.
        p.status = uint16_t((p.status & ~(kSuspend | kLowSpeed | kHighSpeed | kReset)) | kEnable);
        if (p.device->speed() == UsbSpeed::Low) p.status |= kLowSpeed;
        if (p.device->speed() == UsbSpeed::High) p.status |= kHighSpeed;
        p.change |= kReset;
        std::snprintf(b, sizeof b, "port %u: reset, %s", port,
                      p.device->speed() == UsbSpeed::High ? "high speed"
                      : p.device->speed() == UsbSpeed::Low ? "low speed" : "full speed");
        note(b);
        return UsbResult::Ack;
    case kPortEnable:
        if (set) return UsbResult::Stall;  // only a reset enables a port
        p.status &= uint16_t(~kEnable);
        return UsbResult::Ack;
    case kPortSuspend:
        // Only an enabled port can be suspended, and that raises no change. Resuming takes effect
        // at once and does raise one.
        if (set && (p.status & kEnable)) p.status |= kSuspend;
        else if (!set && (p.status & kSuspend)) {
            p.status &= uint16_t(~kSuspend);
            p.change |= kSuspend;
        }
        return UsbResult::Ack;
    case kPortIndicator:
        if (!set) return UsbResult::Ack;
        if (selector > 3) return UsbResult::Stall;
        p.indicator = selector;
        if (selector) p.status |= kIndicatorControl;
        else p.status &= uint16_t(~kIndicatorControl);
        std::snprintf(b, sizeof b, "port %u: indicator %s", port,
                      selector == 0 ? "automatic" : selector == 1 ? "amber" : selector == 2 ? "green" : "off");
        note(b);
        return UsbResult::Ack;
    case kCPortConnection: p.change &= uint16_t(~kConnection); return set ? UsbResult::Stall : UsbResult::Ack;
    case kCPortEnable: p.change &= uint16_t(~kEnable); return set ? UsbResult::Stall : UsbResult::Ack;
    case kCPortSuspend: p.change &= uint16_t(~kSuspend); return set ? UsbResult::Stall : UsbResult::Ack;
    case kCPortOverCurrent: p.change &= uint16_t(~kOverCurrent); return set ? UsbResult::Stall : UsbResult::Ack;
    case kCPortReset: p.change &= uint16_t(~kReset); return set ? UsbResult::Stall : UsbResult::Ack;
    default:
        return UsbResult::Stall;
    }
}

UsbResult UsbHubDevice::control(const uint8_t s[8], const std::vector<uint8_t>&, std::vector<uint8_t>& reply) {
    uint8_t type = s[0], request = s[1];
    uint16_t value = le16(s + 2), index = le16(s + 4);
    // The low byte of the index is the port; for the indicator feature the high byte carries the
    // selector.
    unsigned port = index & 0xff;
    char b[96];
    if (type == 0xa0 && request == kGetDescriptor && (value >> 8) == 0x29) {
        // 9 bytes for up to 7 ports: per-port power switching and
        // over-current, think time 0 (8 bit times), indicators.
        reply = {9, 0x29, uint8_t(kPorts), 0x89, 0x00, 50, uint8_t(bus_powered_ ? 250 : 100), 0x00, 0xff};
        return UsbResult::Ack;
    }
    if (type == 0xa0 && request == kGetStatus) {
        reply = {1, 0, uint8_t(hub_change_), uint8_t(hub_change_ >> 8)};  // local power good
        return UsbResult::Ack;
    }
    if (type == 0x20 && request == kClearFeature) {
        if (value == kCHubLocalPower) hub_change_ &= uint16_t(~1u);
        else if (value == kCHubOverCurrent) hub_change_ &= uint16_t(~2u);
        else return UsbResult::Stall;
        return UsbResult::Ack;
    }
    // Requests to the hub itself are answered above, so from here on the index has to name an
    // existing port. port_feature relies on this check, as it indexes ports_ unchecked.
    if (port < 1 || port > kPorts) return UsbResult::Stall;
    if (type == 0xa3 && request == kGetStatus) {
        const Port& p = ports_[port - 1];
        reply = {uint8_t(p.status), uint8_t(p.status >> 8), uint8_t(p.change), uint8_t(p.change >> 8)};
        return UsbResult::Ack;
    }
    if (type == 0x23 && (request == kSetFeature || request == kClearFeature))
        return port_feature(port, value, request == kSetFeature, uint8_t(index >> 8));
    if (type == 0x23 && request == kClearTtBuffer) {
        ++tt_clears_;
        // The value packs the endpoint into bits 0-3, the address into bits 4-10, the type into
        // bits 11-12 and the direction into bit 15: 0x9811 is endpoint 1, address 1,
        // bulk/interrupt, in.
        std::snprintf(b, sizeof b, "clear tt buffer %04x tt %u (ep %u addr %u %s%s)", value, port, value & 0xf,
                      (value >> 4) & 0x7f, ((value >> 11) & 3) == 0 ? "control" : "bulk/interrupt",
                      (value & 0x8000) ? " in" : " out");
        note(b);
        return UsbResult::Ack;
    }
    if (type == 0x23 && request == kResetTt) {
        std::snprintf(b, sizeof b, "reset tt %u", port);
        note(b);
        return UsbResult::Ack;
    }
    return UsbResult::Stall;
}

// Bit 0 stands for the hub and bit n for port n: a change on port 1 alone gives 0x02, with a hub
// change as well 0x03. Polling clears nothing, so the same bits come back until the guest clears
// each change by request.
UsbResult UsbHubDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    if (endpoint != 0x81) return UsbResult::Stall;
    uint8_t bits = hub_change_ ? 1 : 0;
    for (unsigned i = 0; i < kPorts; ++i)
        if (ports_[i].change) bits |= uint8_t(1u << (i + 1));
    if (!bits) return UsbResult::Nak;
    data = {bits};
    if (data.size() > max) data.resize(max);
    return UsbResult::Ack;
}

}  // namespace wiisim
