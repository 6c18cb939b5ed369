/*
 * Models USB devices at packet level. UsbDefinition turns tables into descriptor bytes, UsbDevice
 * runs the control stages and the endpoint rules, and derived classes supply or take the data. A
 * control request starts in setup(), goes to standard() and, if that does not handle it, to
 * control(); stage_ then decides what in() and out() do on endpoint 0. Other endpoints exist only
 * in the active configuration and alternate setting, which endpoint() looks up before data_in() or
 * data_out() is called. make_usb_device() builds each kind by name, including some whose
 * descriptors are deliberately odd.
 */
#include "devices/usb_dev.h"
#include "devices/usb_hid.h"
#include "devices/usb_hub.h"
#include "devices/usb_storage.h"

#include <algorithm>
#include <set>

namespace wiisim {

namespace {
// USB fields are little-endian: 0x1209 is appended as 09 12.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5,
                  kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9,
                  kGetInterface = 10, kSetInterface = 11;
}  // namespace

std::vector<uint8_t> UsbDefinition::device_descriptor() const {
    std::vector<uint8_t> d = {18, 1};
    put16(d, bcd_usb);
    d.push_back(cls);
    d.push_back(subclass);
    d.push_back(protocol);
    d.push_back(max_packet0);
    put16(d, vendor);
    put16(d, product);
    put16(d, bcd_device);
    // The indexes 1, 2 and 3 must agree with string_at(); 0 tells the host that there is no such
    // string.
    d.push_back(manufacturer.empty() ? 0 : 1);
    d.push_back(product_name.empty() ? 0 : 2);
    d.push_back(serial.empty() ? 0 : 3);
    // A nonnegative claimed_configs overrides the true count, so a device can announce a number
    // that does not match its table.
    d.push_back(uint8_t(claimed_configs >= 0 ? claimed_configs : int(configs.size())));
    return d;
}

// Builds the whole block a host fetches with one request: configuration, then each interface
// setting with its extras and endpoints. index must be in range, as at() throws otherwise.
std::vector<uint8_t> UsbDefinition::config_descriptor(size_t index) const {
    const UsbConfigDef& c = configs.at(index);
    std::set<uint8_t> numbers;
    // Alternate settings share an interface number, so the set counts interfaces and not entries:
    // settings 0 and 1 of interface 0 count as one.
    for (const UsbAltDef& a : c.interfaces) numbers.insert(a.number);
    std::vector<uint8_t> d = {9, 2, 0, 0, uint8_t(numbers.size()), c.value, c.string_index, c.attributes,
                              c.max_power};
    for (const UsbAltDef& a : c.interfaces) {
        // The claimed count changes only this byte; the loop below still writes each endpoint in
        // the table.
        uint8_t n = uint8_t(a.claimed_endpoints >= 0 ? a.claimed_endpoints : int(a.endpoints.size()));
        d.insert(d.end(), {9, 4, a.number, a.alternate, n, a.cls, a.subclass, a.protocol, a.string_index});
        // Class descriptors, such as HID's, stand between the interface and its endpoints.
        d.insert(d.end(), a.extra.begin(), a.extra.end());
        for (const UsbEndpointDef& e : a.endpoints) {
            d.insert(d.end(), {7, 5, e.address, e.attributes});
            put16(d, e.max_packet);
            d.push_back(e.interval);
            d.insert(d.end(), e.extra.begin(), e.extra.end());
        }
    }
    // The total length is known only now and fills the two zero bytes left above. One interface
    // with two plain endpoints gives 9 + 9 + 7 + 7 = 32, stored as 20 00.
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

// An empty result means that the string does not exist, and standard() turns it into a stall.
std::string UsbDefinition::string_at(uint8_t index) const {
    switch (index) {
    case 1: return manufacturer;
    case 2: return product_name;
    case 3: return serial;
    default: return "";
    }
}

// Returns to the unaddressed, unconfigured state. configured(0) comes last so that a derived class
// drops its own data after the shared state is clear.
void UsbDevice::reset() {
    address_ = 0;
    address_pending_ = false;
    config_ = 0;
    alternates_.clear();
    toggles_.clear();
    halts_.clear();
    stage_ = Stage::Idle;
    configured(0);
}

// An endpoint with no entry counts as running, so clearing halts_ releases them all.
bool UsbDevice::halted(uint8_t address) const {
    auto it = halts_.find(address);
    return it != halts_.end() && it->second;
}

void UsbDevice::set_halt(uint8_t address, bool halted) { halts_[address] = halted; }

// Finds an endpoint by its full address, direction bit included, so 0x81 and 0x01 differ. Returns
// null before a configuration is chosen, which makes data transfers stall. An interface with no
// entry in alternates_ is in setting 0.
const UsbEndpointDef* UsbDevice::endpoint(uint8_t address) const {
    if (!config_) return nullptr;
    for (const UsbConfigDef& c : def_.configs) {
        if (c.value != config_) continue;
        for (const UsbAltDef& a : c.interfaces) {
            auto it = alternates_.find(a.number);
            uint8_t alt = it == alternates_.end() ? 0 : it->second;
            if (a.alternate != alt) continue;
            for (const UsbEndpointDef& e : a.endpoints)
                if (e.address == address) return &e;
        }
        return nullptr;
    }
    return nullptr;
}

// The defaults suit a device with no behaviour of its own: class and vendor requests are refused,
// and data endpoints answer NAK, which asks the host to try again.
UsbResult UsbDevice::control(const uint8_t*, const std::vector<uint8_t>&, std::vector<uint8_t>&) {
    return UsbResult::Stall;
}
UsbResult UsbDevice::data_out(uint8_t, const uint8_t*, size_t) { return UsbResult::Nak; }
UsbResult UsbDevice::data_in(uint8_t, std::vector<uint8_t>&, size_t) { return UsbResult::Nak; }

// Carries out the requests common to all devices. handled separates two kinds of failure: a stall
// with handled true is final, while handled false lets the caller try control().
UsbResult UsbDevice::standard(const uint8_t s[8], const std::vector<uint8_t>&, std::vector<uint8_t>& reply,
                              bool& handled) {
    handled = true;
    uint8_t type = s[0], request = s[1];
    uint16_t value = le16(s + 2), index = le16(s + 4);
    uint8_t recipient = type & 0x1f;
    switch (request) {
    case kGetStatus:
        if (recipient == 0) {
            // Power status comes from bit 6 of the first configuration's attributes, whichever
            // configuration is active.
            bool self = !def_.configs.empty() && (def_.configs[0].attributes & 0x40);
            reply = {uint8_t(self ? 1 : 0), 0};
        } else if (recipient == 2) {
            reply = {uint8_t(halted(uint8_t(index)) ? 1 : 0), 0};
        } else {
            reply = {0, 0};
        }
        return UsbResult::Ack;
    case kClearFeature:
    case kSetFeature:
        // Only the endpoint halt feature has an effect; other features are accepted and ignored.
        if (recipient == 2 && value == 0) {
            uint8_t ep = uint8_t(index);
            // Endpoint 0 is not in the tables, so it is let through without a lookup.
            if ((ep & 0x7f) && !endpoint(ep)) return UsbResult::Stall;
            set_halt(ep, request == kSetFeature);
            // Clearing a halt also restarts the endpoint at DATA0, as the host does on its side.
            // Leaving the toggle alone would make the next packet look like a repeat.
            if (request == kClearFeature) toggle_of(ep) = false;
        }
        return UsbResult::Ack;
    case kSetAddress:
        if (value > 127 || config_) return UsbResult::Stall;
        // The new address is only noted here. The status stage still has to be answered at the old
        // one, so in() makes the change afterwards.
        pending_address_ = uint8_t(value);
        address_pending_ = true;
        return UsbResult::Ack;
    case kGetDescriptor: {
        uint8_t dtype = uint8_t(value >> 8), dindex = uint8_t(value);
        if (dtype == 1) {
            reply = def_.device_descriptor();
        } else if (dtype == 2) {
            if (dindex >= def_.configs.size()) return UsbResult::Stall;
            reply = def_.config_descriptor(dindex);
        } else if (dtype == 3) {
            if (dindex == 0) {
                // String 0 is the list of languages, with the single entry 0x0409, US English.
                reply = {4, 3, 0x09, 0x04};
            } else {
                std::string text = def_.string_at(dindex);
                if (text.empty()) return UsbResult::Stall;
                // Text is sent as two bytes per character after a two-byte header: "Orvex" takes 2
                // + 2 * 5 = 12 bytes.
                reply = {uint8_t(2 + 2 * text.size()), 3};
                for (char c : text) put16(reply, uint8_t(c));
            }
        } else if (dtype == 6 && !def_.qualifier.empty()) {
            reply = def_.qualifier;
        } else if (dtype == 15 && !def_.bos.empty()) {
            reply = def_.bos;
        } else {
            // A qualifier or BOS request to a device without one also ends up here.
            handled = false;  // class descriptors are the device's own
            return UsbResult::Stall;
        }
        return UsbResult::Ack;
    }
    case kGetConfiguration:
        reply = {config_};
        return UsbResult::Ack;
    case kSetConfiguration: {
        uint8_t v = uint8_t(value);
        if (v) {
            bool found = false;
            // Configurations are matched by their value, not by their position. Value 0 skips the
            // search, as it means unconfigured.
            for (const UsbConfigDef& c : def_.configs) found |= c.value == v;
            if (!found) return UsbResult::Stall;
        }
        // Changed only after the check, so a refused request leaves the old configuration working.
        // Choosing the current value again still resets toggles, halts and the derived class's
        // data.
        config_ = v;
        alternates_.clear();
        toggles_.clear();
        halts_.clear();
        configured(v);
        return UsbResult::Ack;
    }
    case kGetInterface:
    case kSetInterface: {
        if (!config_) return UsbResult::Stall;
        // Both interface requests share this search. A read is answered by the first entry with
        // the right number; a selection goes on until the alternate number matches too, and stalls
        // if none does.
        for (const UsbConfigDef& c : def_.configs) {
            if (c.value != config_) continue;
            for (const UsbAltDef& a : c.interfaces) {
                if (a.number != uint8_t(index)) continue;
                if (request == kGetInterface) {
                    auto it = alternates_.find(a.number);
                    reply = {uint8_t(it == alternates_.end() ? 0 : it->second)};
                    return UsbResult::Ack;
                }
                if (a.alternate != uint8_t(value)) continue;
                alternates_[a.number] = a.alternate;
                // Only the endpoints of the chosen setting restart at DATA0 without a halt; other
                // interfaces keep their state.
                for (const UsbEndpointDef& e : a.endpoints) {
                    toggle_of(e.address) = false;
                    set_halt(e.address, false);
                }
                alternate_selected(a.number, a.alternate);
                return UsbResult::Ack;
            }
        }
        return UsbResult::Stall;
    }
    default:
        handled = false;
        return UsbResult::Stall;
    }
}

// Starts a control transfer and abandons one left unfinished. The packet itself is acknowledged
// even when the request fails, because a device reports that by stalling the next stage. Requests
// without incoming data run here; the rest wait in DataOut until out() has collected their data.
UsbResult UsbDevice::setup(const uint8_t packet[8]) {
    std::copy(packet, packet + 8, setup_);
    buffer_.clear();
    offset_ = 0;
    expected_ = le16(packet + 6);
    ctl_toggle_ = true;  // the data and status stages start with DATA1
    bool in = packet[0] & 0x80;
    if (!in && expected_) {
        stage_ = Stage::DataOut;
        return UsbResult::Ack;
    }
    std::vector<uint8_t> reply;
    bool handled = false;
    UsbResult r = UsbResult::Stall;
    // Bits 5-6 of the first byte give the request type, and 0 is standard. Class and vendor
    // requests go straight to control().
    if ((packet[0] & 0x60) == 0) r = standard(packet, buffer_, reply, handled);
    if (!handled) r = control(packet, buffer_, reply);
    if (r != UsbResult::Ack) {
        stage_ = Stage::Stalled;
    } else if (in && expected_) {
        // A host often asks for the first 9 bytes of a configuration to learn its full length, so
        // a longer reply is cut to what was requested.
        if (reply.size() > expected_) reply.resize(expected_);
        buffer_ = std::move(reply);
        stage_ = Stage::DataIn;
    } else {
        stage_ = Stage::StatusIn;
    }
    return UsbResult::Ack;
}

UsbResult UsbDevice::out(uint8_t endpoint_number, const uint8_t* data, size_t len, bool toggle) {
    if (endpoint_number == 0) {
        switch (stage_) {
        case Stage::DataOut: {
            // The host sends a packet again when it missed the acknowledge. Acknowledging without
            // storing lets it move on and keeps the data from being added twice.
            if (toggle != ctl_toggle_) return UsbResult::Ack;  // a repeat
            ctl_toggle_ = !ctl_toggle_;
            buffer_.insert(buffer_.end(), data, data + len);
            // The data is complete when the announced length has arrived or a short packet ends
            // it. With 64-byte packets, 100 bytes come as 64 and 36, and the request runs after
            // the second. Its failure shows in the status stage.
            if (buffer_.size() >= expected_ || len < def_.max_packet0) {
                std::vector<uint8_t> reply;
                bool handled = false;
                UsbResult r = UsbResult::Stall;
                if ((setup_[0] & 0x60) == 0) r = standard(setup_, buffer_, reply, handled);
                if (!handled) r = control(setup_, buffer_, reply);
                stage_ = r == UsbResult::Ack ? Stage::StatusIn : Stage::Stalled;
            }
            return UsbResult::Ack;
        }
        // Also accepted in DataIn, so the host may end a read before taking the whole reply.
        case Stage::DataIn:
        case Stage::StatusOut:
            stage_ = Stage::Idle;  // the status stage of an IN request
            return UsbResult::Ack;
        default:
            return UsbResult::Stall;
        }
    }
    // OUT endpoints have bit 7 clear in their address.
    uint8_t address = endpoint_number & 0x0f;
    const UsbEndpointDef* e = endpoint(address);
    if (!e || halted(address)) return UsbResult::Stall;
    bool& t = toggle_of(address);
    // A toggle that does not match marks a repeat here too, so data_out() is not called.
    if (toggle != t) return UsbResult::Ack;
    UsbResult r = data_out(address, data, len);
    // The toggle moves only when the data was taken. After a NAK the host resends with the same
    // toggle, and the packet must still count as new.
    if (r == UsbResult::Ack) t = !t;
    return r;
}

UsbResult UsbDevice::in(uint8_t endpoint_number, std::vector<uint8_t>& data, size_t max, bool& toggle) {
    data.clear();
    if (endpoint_number == 0) {
        switch (stage_) {
        case Stage::DataIn: {
            // Replies go out in pieces of max_packet0. The minimum also gives 0 once the buffer is
            // used up, which forms the closing empty packet.
            size_t n = std::min<size_t>(def_.max_packet0, buffer_.size() - offset_);
            data.assign(buffer_.begin() + long(offset_), buffer_.begin() + long(offset_ + n));
            offset_ += n;
            toggle = ctl_toggle_;
            ctl_toggle_ = !ctl_toggle_;
            // A reply shorter than requested must end in a short packet. If 255 bytes are asked
            // for and the reply is exactly 64, the first packet is full, so the stage stays DataIn
            // and the next read sends an empty packet. When offset_ reaches expected_ no such
            // packet is needed.
            if (offset_ >= buffer_.size() && (n < def_.max_packet0 || offset_ >= expected_))
                stage_ = Stage::StatusOut;
            return UsbResult::Ack;
        }
        case Stage::StatusOut:
            toggle = ctl_toggle_;  // asked again past the end: a zero-length packet
            return UsbResult::Ack;
        case Stage::StatusIn:
        case Stage::DataOut:
            // The status packet is DATA1 whatever the data stage ended with.
            toggle = true;
            stage_ = Stage::Idle;
            // The status packet has now been asked for at the old address, so the pending one can
            // take effect.
            if (address_pending_) {
                address_ = pending_address_;
                address_pending_ = false;
            }
            return UsbResult::Ack;
        default:
            return UsbResult::Stall;
        }
    }
    // IN endpoints carry bit 7 in their address: endpoint 1 is looked up as 0x81.
    uint8_t address = uint8_t(0x80 | (endpoint_number & 0x0f));
    const UsbEndpointDef* e = endpoint(address);
    if (!e || halted(address)) return UsbResult::Stall;
    UsbResult r = data_in(address, data, max);
    // toggle is filled in and advanced only when there is a packet to send; after a NAK or a stall
    // the caller's value is left as it was.
    if (r == UsbResult::Ack) {
        bool& t = toggle_of(address);
        toggle = t;
        t = !t;
    }
    return r;
}

// Isochronous transfers have no handshake, so a refusal becomes Silent. Halts and toggles are not
// consulted. Transfer type 1 in the low attribute bits is isochronous, and endpoint 0 is excluded.
UsbResult UsbDevice::iso_out(uint8_t endpoint_number, const uint8_t* data, size_t len) {
    uint8_t address = endpoint_number & 0x0f;
    const UsbEndpointDef* e = endpoint(address);
    if (!address || !e || (e->attributes & 3) != 1) return UsbResult::Silent;
    return data_out(address, data, len) == UsbResult::Ack ? UsbResult::Ack : UsbResult::Silent;
}

UsbResult UsbDevice::iso_in(uint8_t endpoint_number, std::vector<uint8_t>& data, size_t max) {
    data.clear();
    uint8_t address = uint8_t(0x80 | (endpoint_number & 0x0f));
    const UsbEndpointDef* e = endpoint(address);
    // Tests the number without the direction bit, since address is nonzero here even for endpoint
    // 0.
    if (!(endpoint_number & 0x0f) || !e || (e->attributes & 3) != 1) return UsbResult::Silent;
    return data_in(address, data, max) == UsbResult::Ack ? UsbResult::Ack : UsbResult::Silent;
}

// --- the test device ------------------------------------------------------

UsbDefinition UsbTestDevice::make_definition(UsbSpeed speed, std::string serial) {
    // 512 bytes is the bulk packet size at high speed and 64 the largest at full speed.
    uint16_t maxp = speed == UsbSpeed::High ? 512 : 64;
    UsbDefinition d;
    d.bcd_usb = 0x0200;
    d.cls = 0xff;
    d.max_packet0 = 64;
    d.vendor = 0x1209;
    d.product = 0x4f56;
    d.bcd_device = 0x0123;
    d.manufacturer = "Orvex";
    d.product_name = "USB loopback test device";
    d.serial = std::move(serial);
    UsbConfigDef c;
    c.value = 1;
    c.attributes = 0x80;
    // The unit is 2 mA, so 50 asks for 100 mA.
    c.max_power = 50;
    UsbAltDef a;
    // High speed counts intervals as powers of two of 125 microsecond microframes: 4 means 2^3 = 8
    // of them, or 1 ms. Full speed counts in milliseconds, so 1 gives the same rate.
    a.cls = 0xff;
    // The interrupt endpoint polls every 1 ms at either speed.
    a.endpoints = {{0x81, 2, maxp, 0}, {0x02, 2, maxp, 0}, {0x83, 2, maxp, 0},
                   {0x84, 3, 8, uint8_t(speed == UsbSpeed::High ? 4 : 1)}};
    c.interfaces.push_back(a);
    d.configs.push_back(c);
    return d;
}

UsbTestDevice::UsbTestDevice(UsbSpeed speed, std::string serial)
    : UsbDevice(make_definition(speed, std::move(serial)), speed) {}

UsbResult UsbTestDevice::control(const uint8_t setup[8], const std::vector<uint8_t>&, std::vector<uint8_t>&) {
    // The one vendor request accepted empties the loopback queue, so a host can start over without
    // reconfiguring.
    if (setup[0] == 0x40 && setup[1] == 0x01) {
        queue_.clear();
        queued_bytes_ = 0;
        return UsbResult::Ack;
    }
    return UsbResult::Stall;
}

// Runs for resets as well, since UsbDevice::reset() reports configuration 0; old packets and the
// report count do not carry over.
void UsbTestDevice::configured(uint8_t) {
    queue_.clear();
    queued_bytes_ = 0;
    reports_ = 0;
}

// Queues what arrives on 0x02 for reading on 0x81, keeping packet boundaries. A packet that would
// take the queue over 256 KiB gets a NAK, so the host holds it until reads make room.
UsbResult UsbTestDevice::data_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    if (endpoint != 0x02) return UsbResult::Stall;
    constexpr size_t kLimit = 256 * 1024;
    if (queued_bytes_ + len > kLimit) return UsbResult::Nak;
    queue_.emplace_back(data, data + len);
    queued_bytes_ += len;
    return UsbResult::Ack;
}

UsbResult UsbTestDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    // This endpoint stalls on each read without being marked halted, so clearing its halt does not
    // make it work.
    if (endpoint == 0x83) return UsbResult::Stall;
    if (endpoint == 0x84) {
        // The report carries a running count, low byte first, so missed or repeated reports can be
        // seen: the second one starts 01 00 00 00.
        uint32_t n = reports_++;
        data = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 'O', 'r', 'v', 'x'};
        if (data.size() > max) data.resize(max);
        return UsbResult::Ack;
    }
    if (endpoint != 0x81) return UsbResult::Stall;
    if (queue_.empty()) return UsbResult::Nak;
    std::vector<uint8_t>& p = queue_.front();
    if (p.size() > max) {
        // Larger than the reader's packet: send what fits, keep the rest.
        data.assign(p.begin(), p.begin() + long(max));
        // With a 512-byte packet and a 64-byte limit, seven reads pass through here and the eighth
        // takes the last 64 bytes below.
        p.erase(p.begin(), p.begin() + long(max));
        queued_bytes_ -= max;
        return UsbResult::Ack;
    }
    data = std::move(p);
    // The size is taken from data, because p has been moved from.
    queued_bytes_ -= data.size();
    queue_.pop_front();
    return UsbResult::Ack;
}

// --- the isochronous device -------------------------------------------------

UsbDefinition UsbIsoDevice::make_definition(UsbSpeed speed) {
    UsbDefinition d;
    d.cls = 0xff;
    d.vendor = 0x1209;
    d.product = 0x4f57;
    d.bcd_device = 0x0100;
    d.manufacturer = "Orvex";
    d.product_name = "USB isochronous test device";
    d.serial = "OI0001";
    UsbConfigDef c;
    UsbAltDef idle;
    idle.cls = 0xff;
    // Setting 0 has no endpoints, so the stream reserves no bus time until the host selects
    // setting 1.
    UsbAltDef streaming = idle;
    streaming.alternate = 1;
    // Bits 11-12 of 0x0a00: one more transaction per microframe.
    streaming.endpoints = {{0x02, 1, 512, 1}, {0x81, 1, 512, 1}, {0x83, 1, 0x0a00, 4}};
    // Full speed has no additional transactions, so the third endpoint gets a plain size. At high
    // speed 0x0a00 is 512 bytes with two transactions, or 1024 bytes per microframe.
    if (speed != UsbSpeed::High) streaming.endpoints = {{0x02, 1, 256, 1}, {0x81, 1, 256, 1}, {0x83, 1, 512, 4}};
    c.interfaces = {idle, streaming};
    d.configs.push_back(c);
    return d;
}

UsbIsoDevice::UsbIsoDevice(UsbSpeed speed) : UsbDevice(make_definition(speed), speed) {}

void UsbIsoDevice::configured(uint8_t) {
    queue_.clear();
    sequence_ = 0;
}

// Selecting a setting starts a new stream: queued packets are dropped and the count returns to 0.
void UsbIsoDevice::alternate_selected(uint8_t, uint8_t) {
    queue_.clear();
    sequence_ = 0;
}

UsbResult UsbIsoDevice::data_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    if (endpoint != 0x02) return UsbResult::Stall;
    // There is no retry on an isochronous endpoint, so a full queue gives up its oldest packet
    // where the bulk device would answer NAK.
    if (queue_.size() >= 256) queue_.pop_front();  // a stream drops its oldest data
    queue_.emplace_back(data, data + len);
    return UsbResult::Ack;
}

UsbResult UsbIsoDevice::data_in(uint8_t endpoint, std::vector<uint8_t>& data, size_t max) {
    if (endpoint == 0x81) {
        if (queue_.empty()) return UsbResult::Ack;  // an empty packet
        data = std::move(queue_.front());
        queue_.pop_front();
        // What exceeds the limit is discarded, unlike in the loopback test device, which keeps the
        // rest for the next read.
        if (data.size() > max) data.resize(max);
        return UsbResult::Ack;
    }
    if (endpoint != 0x83) return UsbResult::Stall;
    uint32_t n = sequence_++;
    data.resize(std::min<size_t>(max, 512));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(n + i);
    // The first four bytes hold the packet number and the rest count up from it. Packet 0x102
    // starts 02 01 00 00, followed by 06, 07 and so on, so both lost packets and damaged data can
    // be noticed.
    for (size_t i = 0; i < 4 && i < data.size(); ++i) data[i] = uint8_t(n >> (8 * i));
    return UsbResult::Ack;
}

// --- the kinds by name ------------------------------------------------------

namespace {
// One vendor-class interface with a bulk pair at the high-speed size. Callers alter the copy to
// make their special cases.
UsbConfigDef vendor_config(uint8_t value) {
    UsbConfigDef c;
    c.value = value;
    UsbAltDef a;
    a.cls = 0xff;
    a.endpoints = {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}};
    c.interfaces.push_back(a);
    return c;
}

// The result has no configuration yet; the caller adds at least one.
UsbDefinition plain_definition(uint16_t product, const char* name) {
    UsbDefinition d;
    d.vendor = 0x1209;
    d.product = product;
    d.manufacturer = "Orvex";
    d.product_name = name;
    return d;
}
}  // namespace

// These names are matched by make_usb_device(), so a new kind needs an entry here and a branch
// there.
const std::vector<std::string>& usb_device_kinds() {
    static const std::vector<std::string> kinds = {
        "test", "test-fs", "test-fs-hs", "hub", "hub-bus", "dualconfig", "many-configs", "extra-endpoint", "interval0", "ep0-9", "iso", "iso-fs",
        "intervals", "lpm", "eusb2",
        "hid-keyboard", "hid-mouse", "hid-gamepad", "hid-zero-desc", "hid-big-desc", "hid-count0", "hid-two-desc", "hid-tablet", "hid-touchpad"};
    return kinds;
}

// Returns null for an unknown name. Names starting with "hid-" are passed on whole, and the answer
// is then make_hid_device()'s.
std::unique_ptr<UsbDevice> make_usb_device(const std::string& kind) {
    if (kind.rfind("hid-", 0) == 0) return make_hid_device(kind);
    if (kind == "test") return std::make_unique<UsbTestDevice>(UsbSpeed::High);
    if (kind == "hub") return std::make_unique<UsbHubDevice>();
    if (kind == "hub-bus") return std::make_unique<UsbHubDevice>(true);
    if (kind == "test-fs") return std::make_unique<UsbTestDevice>(UsbSpeed::Full);
    if (kind == "test-fs-hs") {
        // Built for high speed, on a full-speed link: it says what it could do.
        UsbDefinition d = UsbTestDevice::make_definition(UsbSpeed::Full, "OT0002");
        // The 10-byte device qualifier says USB 2.00, vendor class, 64-byte endpoint 0 and one
        // configuration. Being nonempty is what makes standard() answer the request for it.
        d.qualifier = {10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0};
        return std::make_unique<UsbPlainDevice>("test-fs-hs", d, UsbSpeed::Full);
    }
    if (kind == "iso") return std::make_unique<UsbIsoDevice>();
    if (kind == "iso-fs") return std::make_unique<UsbIsoDevice>(UsbSpeed::Full);
    if (kind == "dualconfig") {
        UsbDefinition d = plain_definition(0x4f60, "Two-configuration device");
        d.configs.push_back(vendor_config(1));
        UsbConfigDef storage = UsbStorageDevice::make_definition().configs[0];
        // Configurations are chosen by value, so the borrowed one must differ from the vendor
        // configuration's 1.
        storage.value = 2;
        d.configs.push_back(storage);
        return std::make_unique<UsbPlainDevice>("dualconfig", d, UsbSpeed::High);
    }
    if (kind == "many-configs") {
        UsbDefinition d = plain_definition(0x4f61, "Nine-configuration device");
        for (uint8_t v = 1; v <= 9; ++v) d.configs.push_back(vendor_config(v));
        return std::make_unique<UsbPlainDevice>("many-configs", d, UsbSpeed::High);
    }
    if (kind == "extra-endpoint") {
        UsbDefinition d = plain_definition(0x4f62, "Extra-endpoint device");
        UsbConfigDef c = vendor_config(1);
        c.interfaces[0].endpoints.push_back({0x83, 3, 64, 4});
        // The interface announces two endpoints while three descriptors follow, which tests how a
        // host parses the surplus one. endpoint() searches the table and still finds 0x83.
        c.interfaces[0].claimed_endpoints = 2;
        d.configs.push_back(c);
        return std::make_unique<UsbPlainDevice>("extra-endpoint", d, UsbSpeed::High);
    }
    if (kind == "interval0") {
        UsbDefinition d = plain_definition(0x4f63, "Interval-zero device");
        UsbConfigDef c = vendor_config(1);
        // Zero lies outside the valid range for an interrupt interval, so the host has to choose
        // what to do with it.
        c.interfaces[0].endpoints.push_back({0x83, 3, 64, 0});
        d.configs.push_back(c);
        return std::make_unique<UsbPlainDevice>("interval0", d, UsbSpeed::High);
    }
    if (kind == "intervals") {
        // Full speed: interrupt IN endpoints 0x81..0x87 polled every 1, 2, 4,
        // 8, 16, 32 and 10 ms, of differing packet sizes.  Nothing answers
        // them (NAK), so their transfers stay queued.
        UsbDefinition d = plain_definition(0x4f67, "Interrupt-interval device");
        UsbConfigDef c;
        UsbAltDef a;
        a.cls = 0xff;
        static const uint8_t intervals[] = {1, 2, 4, 8, 16, 32, 10};
        static const uint16_t packets[] = {8, 64, 16, 8, 32, 8, 8};
        // The last pass gives endpoint 0x87 with 8-byte packets and an interval of 10, the only
        // one that is not a power of two.
        for (uint8_t i = 0; i < 7; ++i) a.endpoints.push_back({uint8_t(0x81 + i), 3, packets[i], intervals[i]});
        c.interfaces.push_back(a);
        d.configs.push_back(c);
        return std::make_unique<UsbPlainDevice>("intervals", d, UsbSpeed::Full);
    }
    if (kind == "lpm") {
        // USB 2.01 with a BOS whose USB 2.0 extension offers LPM with BESL
        // values (attributes 0x06).
        UsbDefinition d = plain_definition(0x4f65, "LPM device");
        d.bcd_usb = 0x0201;
        d.configs.push_back(vendor_config(1));
        // A 5-byte header gives the total length 12 and one capability; the 7-byte capability
        // after it is the USB 2.0 extension.
        d.bos = {5, 15, 12, 0, 1, 7, 16, 2, 0x06, 0, 0, 0};
        return std::make_unique<UsbPlainDevice>("lpm", d, UsbSpeed::High);
    }
    if (kind == "eusb2") {
        // eUSB2 (bcdUSB 0x0220): setting 1 has two isochronous IN endpoints
        // with wMaxPacketSize 0, 0x81 with its eUSB2 companion (1024-byte
        // packets, 2048 bytes per interval), 0x82 without one.
        UsbDefinition d = plain_definition(0x4f66, "eUSB2 double-bandwidth device");
        d.bcd_usb = 0x0220;
        UsbConfigDef c;
        UsbAltDef idle;
        idle.cls = 0xff;
        UsbAltDef streaming = idle;
        streaming.alternate = 1;
        // The companion bytes are written straight after their endpoint's descriptor: 00 04 is
        // 1024 and 00 08 00 00 is 2048, both low byte first.
        streaming.endpoints = {{0x81, 1, 0, 1, {8, 0x12, 0x00, 0x04, 0x00, 0x08, 0x00, 0x00}}, {0x82, 1, 0, 1}};
        c.interfaces = {idle, streaming};
        d.configs.push_back(c);
        return std::make_unique<UsbPlainDevice>("eusb2", d, UsbSpeed::High);
    }
    if (kind == "ep0-9") {
        UsbDefinition d = plain_definition(0x4f64, "Bad ep0 device");
        // USB allows 8, 16, 32 or 64 here. The value also sets the packet size in in(), so the
        // 18-byte device descriptor leaves in two packets of 9.
        d.max_packet0 = 9;
        UsbConfigDef c = vendor_config(1);
        // vendor_config() uses the high-speed size of 512, which is too large for a bulk endpoint
        // at full speed.
        for (auto& e : c.interfaces[0].endpoints) e.max_packet = 64;
        d.configs.push_back(c);
        return std::make_unique<UsbPlainDevice>("ep0-9", d, UsbSpeed::Full);
    }
    return nullptr;
}

}  // namespace wiisim
