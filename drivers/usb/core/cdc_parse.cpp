// Class-specific interface descriptors of communication devices: each
// recognised one is remembered by pointer, in the caller's buffer.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/usb.h>
#include <orvex/usb/cdc.h>

namespace {
// Descriptors of any other type are stepped over by their length, with a message.
constexpr u8 kCsInterface = 0x24;

// Under exactly, a longer descriptor is passed over just like a shorter one: a header of 6 bytes
// does not fit the rule of 5.
enum class length_rule { exactly, at_least };
enum class on_repeat { replace, refuse, keep_first };

// One row of the table that drives the parser. The member pointer lets a single code path fill
// whichever field of the result the subtype belongs to.
struct cdc_subtype {
    u8 subtype;
    const u8* cdc_parsed_descs::*slot;
    length_rule rule;
    u8 length;
    on_repeat repeat;
    bool held;  // published only when the whole walk succeeds
};

const cdc_subtype kSubtypes[] = {
    {0x00, &cdc_parsed_descs::usb_cdc_header_desc, length_rule::exactly, 5, on_repeat::refuse, true},
    {0x01, &cdc_parsed_descs::usb_cdc_call_mgmt_descriptor, length_rule::at_least, 5, on_repeat::replace, false},
    {0x02, &cdc_parsed_descs::usb_cdc_acm_descriptor, length_rule::at_least, 4, on_repeat::replace, false},
    {0x06, &cdc_parsed_descs::usb_cdc_union_desc, length_rule::at_least, 5, on_repeat::keep_first, true},
    {0x07, &cdc_parsed_descs::usb_cdc_country_functional_desc, length_rule::at_least, 6, on_repeat::replace, false},
    {0x0f, &cdc_parsed_descs::usb_cdc_ether_desc, length_rule::exactly, 13, on_repeat::refuse, true},
    {0x12, &cdc_parsed_descs::usb_cdc_mdlm_desc, length_rule::at_least, 21, on_repeat::refuse, true},
    {0x13, &cdc_parsed_descs::usb_cdc_mdlm_detail_desc, length_rule::at_least, 4, on_repeat::refuse, true},
    {0x14, &cdc_parsed_descs::usb_cdc_dmm_desc, length_rule::at_least, 7, on_repeat::replace, false},
    {0x1a, &cdc_parsed_descs::usb_cdc_ncm_desc, length_rule::at_least, 6, on_repeat::replace, false},
    {0x1b, &cdc_parsed_descs::usb_cdc_mbim_desc, length_rule::at_least, 12, on_repeat::replace, false},
    {0x1c, &cdc_parsed_descs::usb_cdc_mbim_extended_desc, length_rule::at_least, 8, on_repeat::replace, false},
};
constexpr u8 kPhonetMagic = 0xab;

// Returns null for a subtype without a row; the parser then steps over the descriptor silently and
// does not count it.
const cdc_subtype* subtype_of(u8 subtype) {
    for (const auto& s : kSubtypes)
        if (s.subtype == subtype) return &s;
    return nullptr;
}
}  // namespace

// Returns how many descriptors were accepted, or -EINVAL when a refused subtype repeats. The slots
// point into buffer, so it must outlive hdr.
int cdc_parse_cdc_header(cdc_parsed_descs* hdr, usb_interface* intf, const u8* buffer, int buflen) {
    memset(hdr, 0, sizeof(*hdr));
    // Held slots collect here, so an early return leaves them null in hdr while direct slots stay
    // filled.
    cdc_parsed_descs held{};
    int count = 0;
    while (buflen > 0) {
        u8 len = buffer[0];
        // A zero length could not advance the walk, so one byte is dropped and parsing resumes at
        // the next.
        if (!len) {
            dev_err(&intf->dev, "skipping garbage byte\n");
            buffer++;
            buflen--;
            continue;
        }
        // Three bytes are needed because the subtype sits at index 2. Breaking still publishes
        // what was gathered so far.
        if (len > buflen || len < 3) {
            dev_err(&intf->dev, "invalid descriptor buffer length\n");
            break;
        }
        if (buffer[1] != kCsInterface) {
            dev_err(&intf->dev, "skipping garbage\n");
        } else if (buffer[2] == kPhonetMagic) {
            hdr->phonet_magic_present = true;
            count++;
        } else if (const cdc_subtype* s = subtype_of(buffer[2])) {
            bool fits = s->rule == length_rule::exactly ? len == s->length : len >= s->length;
            if (fits) {
                // Repeats are looked up where the slot is being gathered, not in hdr, whose held
                // slots are still null.
                const u8** slot = &((s->held ? &held : hdr)->*(s->slot));
                if (*slot && s->repeat == on_repeat::refuse) return -EINVAL;
                if (*slot && s->repeat == on_repeat::keep_first) {
                    dev_err(&intf->dev, "More than one union descriptor, skipping ...\n");
                } else {
                    *slot = buffer;
                    count++;
                }
            }
        }
        buflen -= len;
        buffer += len;
    }
    // Reached after a broken length too, so only a refused repeat withholds the held slots.
    for (const auto& s : kSubtypes)
        if (s.held) hdr->*(s.slot) = held.*(s.slot);
    return count;
}
