// The class-specific interface descriptors of communication devices, as
// a parsed set of pointers into the caller's descriptor buffer.
#pragma once

#include <orvex/types.h>

struct usb_interface;

struct cdc_parsed_descs {
    const u8* usb_cdc_union_desc;
    const u8* usb_cdc_header_desc;
    const u8* usb_cdc_call_mgmt_descriptor;
    const u8* usb_cdc_acm_descriptor;
    const u8* usb_cdc_country_functional_desc;
    const u8* usb_cdc_network_terminal_desc;  // never set
    const u8* usb_cdc_ether_desc;
    const u8* usb_cdc_dmm_desc;
    const u8* usb_cdc_mdlm_desc;
    const u8* usb_cdc_mdlm_detail_desc;
    const u8* usb_cdc_obex_desc;  // never set
    const u8* usb_cdc_ncm_desc;
    const u8* usb_cdc_mbim_desc;
    const u8* usb_cdc_mbim_extended_desc;
    bool phonet_magic_present;
};

// Fills the set from the class-specific descriptors of an interface's
// extra bytes; the number recognised, or -EINVAL for a second header,
// Ethernet or line-model descriptor.
int cdc_parse_cdc_header(cdc_parsed_descs* hdr, usb_interface* intf, const u8* buffer, int buflen);
