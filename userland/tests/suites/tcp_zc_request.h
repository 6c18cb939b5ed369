// The request record of TCP's zero-copy receive option (35), 64 bytes.
#pragma once

namespace {

struct zc_request {
    unsigned long long map_address;
    unsigned map_length, skip_hint, bytes_queued;
    int error;
    unsigned long long copy_address;
    int copy_length;
    unsigned request_flags;
    unsigned long long control_address, control_length;
    unsigned control_flags, reserved;
};
static_assert(sizeof(zc_request) == 64);

}  // namespace
