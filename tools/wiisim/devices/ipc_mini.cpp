/*
 * Answers the guest's IPC requests in place of the co-processor: boot() lays out the header and
 * rings in guest memory, and serve() moves requests to responses. It runs inside the guest's
 * register write, so the answers are in memory when that write returns. The ring positions live in
 * ppc_msg_ and firmware_msg_, each side changing only its own word.
 */
#include "devices/ipc_mini.h"

#include <cstring>

namespace wiisim {

namespace {
// Header and ring entries are big-endian, the PowerPC's order, whatever the host's byte order is.
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

void IpcMini::boot() {
    ppc_msg_ = firmware_msg_ = control_ = 0;
    if (uint8_t* p = machine_.dma_pointer(kHeaderPointer, 4)) put32(p, kHeader);
    if (uint8_t* h = machine_.dma_pointer(kHeader, 24)) {
        std::memcpy(h, "IPC", 3);
        h[3] = 1;
        put32(h + 4, kMem2Boundary);
        put32(h + 8, kRequestRing);
        put32(h + 12, kRingEntries);
        put32(h + 16, kResponseRing);
        put32(h + 20, kRingEntries);
    }
    for (uint32_t ring : {kRequestRing, kResponseRing})
        if (uint8_t* r = machine_.dma_pointer(ring, kRingEntries * kEntryBytes))
            std::memset(r, 0, kRingEntries * kEntryBytes);
}

uint32_t IpcMini::read32(uint32_t offset) {
    switch (offset) {
    case 0x00: return ppc_msg_;
    case 0x04: return 0;
    case 0x08: return firmware_msg_;
    default:   return control_;
    }
}

void IpcMini::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
    case 0x00:
        // A new request tail is served at once, even before the doorbell is rung.
        merge_lanes(ppc_msg_, value, lanes);
        serve();  // room may have appeared in the response ring
        break;
    case 0x04:
        if (value & lanes & 1) serve();
        break;
    case 0x08: break;  // the firmware's register
    default: merge_lanes(control_, value, lanes); break;
    }
}

// The firmware keeps its own copy of the ring layout, so a guest that
// scribbles over the header cannot make it write outside its area.
void IpcMini::serve() {
    // Masking wraps an index only while kRingEntries is a power of two. A ppc_msg_ of 0x00010003
    // gives response head 1 and request tail 3.
    const uint32_t wrap = kRingEntries - 1;
    uint32_t req_head = (firmware_msg_ >> 16) & wrap;
    uint32_t resp_tail = firmware_msg_ & wrap;
    uint32_t req_tail = ppc_msg_ & wrap;
    uint32_t resp_head = (ppc_msg_ >> 16) & wrap;
    uint8_t* requests = machine_.dma_pointer(kRequestRing, kRingEntries * kEntryBytes);
    uint8_t* responses = machine_.dma_pointer(kResponseRing, kRingEntries * kEntryBytes);
    if (!requests || !responses) return;
    // One response slot stays empty so that a full ring differs from an empty one: with tail 15
    // and head 0, (15 + 1) & 15 equals the head and the loop stops. Requests left over stay queued
    // until a later call.
    while (req_head != req_tail && ((resp_tail + 1) & wrap) != resp_head) {
        const uint8_t* rq = requests + req_head * kEntryBytes;
        uint8_t* rs = responses + resp_tail * kEntryBytes;
        uint32_t code = get32(rq), tag = get32(rq + 4);
        std::memset(rs, 0, kEntryBytes);
        put32(rs, code);
        put32(rs + 4, tag);
        if (code == kGetVersion) {
            put32(rs + 8, kVersion);
        } else if (code != kFastPing && code != kSlowPing) {
            // Unknown: refused in the first argument, the request's first
            // five arguments echoed after it.
            put32(rs + 8, 0xffffffff);
            for (int i = 0; i < 5; ++i) put32(rs + 12 + 4 * i, get32(rq + 8 + 4 * i));
        }
        machine_.dma_written(kResponseRing + resp_tail * kEntryBytes, kEntryBytes);
        req_head = (req_head + 1) & wrap;
        resp_tail = (resp_tail + 1) & wrap;
        ++served_;
    }
    // Both new positions are published together, after the entries they cover have been written.
    firmware_msg_ = (req_head << 16) | resp_tail;
}

}  // namespace wiisim
