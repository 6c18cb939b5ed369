// Folio queues: segments of up to 31 folios, each with its order, linked
// both ways.  An I/O iterator can walk them (the folio-queue kind).
#pragma once

#include <orvex/mm_types.h>
#include <orvex/types.h>

#define FOLIOQ_NR_SLOTS 31

struct folio_queue {
    u8 nr;  // slots in use
    folio* folios[FOLIOQ_NR_SLOTS];
    u8 orders[FOLIOQ_NR_SLOTS];
    folio_queue* next;
    folio_queue* prev;
};

static inline unsigned int folioq_nr_slots(const folio_queue*) { return FOLIOQ_NR_SLOTS; }
static inline folio* folioq_folio(const folio_queue* fq, unsigned int slot) { return fq->folios[slot]; }
static inline size_t folioq_folio_size(const folio_queue* fq, unsigned int slot) {
    return (size_t)4096 << fq->orders[slot];
}
// A slot past the end of its segment moves to slot 0 of the next segment,
// when there is one.
static inline void folioq_slot_settle(const folio_queue** fq, unsigned int* slot) {
    if (*slot >= folioq_nr_slots(*fq) && (*fq)->next) {
        *fq = (*fq)->next;
        *slot = 0;
    }
}
// Appends a folio; the slot it took, or FOLIOQ_NR_SLOTS when full.
static inline unsigned int folioq_append(folio_queue* fq, folio* f, unsigned int order) {
    if (fq->nr >= FOLIOQ_NR_SLOTS) return FOLIOQ_NR_SLOTS;
    unsigned int slot = fq->nr++;
    fq->folios[slot] = f;
    fq->orders[slot] = (u8)order;
    return slot;
}
