// Receive-offload cells of tunnel devices: one packet queue with its own
// polling context per processor, so that decapsulated packets are merged
// by receive offload in a later poll.
#pragma once

#include <orvex/netdevice.h>
#include <orvex/skbuff.h>

struct gro_cell_record {
    skbuff_queue napi_skbs;
    napi_context napi;
};

struct gro_cells {
    gro_cell_record* cells;  // per processor; none before init and after destroy
};

extern "C" {
int gro_cells_init(gro_cells* gcells, net_device* dev);
// 0: queued or handed on; 1: dropped.
int gro_cells_receive(gro_cells* gcells, skbuff* skb);
int gro_cell_poll(napi_context* napi, int budget);
void gro_cells_destroy(gro_cells* gcells);
}
