// SPI messages: validation and splitting, the controller queue with its
// pump thread, the synchronous call with its fast path in the caller, and
// the default one-message routine over a controller's one-transfer hook.
#include <orvex/delay.h>
#include <orvex/dma-mapping.h>
#include <orvex/mm.h>
#include <orvex/vmalloc.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spi.h>
#include <orvex/string.h>
#include <orvex/time.h>

namespace {

// spi_queue_stop sleeps at least 10 ms after a failed check, so 500 checks give the queue five
// seconds or more to drain before it gives up.
constexpr int kQueueStopChecks = 500;

// Undo record of a split: the original transfer and the pieces that
// replaced it in the message.
struct split_record {
    // Links the record into the message's resources list, where the newest split stands last.
    list_head list;
    // Taken off the transfer list but not freed: it still belongs to whoever built the message and
    // goes back on the list when the split is undone.
    spi_xfer* original;
    // One array for the whole split, allocated and freed in one go, so a single piece can't be
    // released on its own.
    spi_xfer* pieces;
    unsigned count;
};

// Bytes one word takes in memory, rounded up to 1, 2 or 4: a 12-bit word takes 2 bytes and a
// 24-bit word takes 4.
unsigned word_bytes(unsigned bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

// The conversion gets no transfer to relate the delay to and may return an error. Counting a
// negative result as zero keeps it from turning into a huge unsigned delay in the comparison in
// spi_message_validate.
u64 delay_ns_or_zero(const spi_delay_spec* d) {
    int ns = spi_delay_to_ns(d, nullptr);
    return ns < 0 ? 0 : (u64)ns;
}

// A device wired for more lines may also use fewer, so a dual transfer passes on a quad or octal
// device but an octal one needs the octal mode bit. A transfer with none of these flags in its
// direction passes.
bool width_allowed(u16 flags, u32 mode, bool tx) {
    if (tx) {
        if (flags & SPI_XFER_NBITS_DUAL_TX) return mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL);
        if (flags & SPI_XFER_NBITS_QUAD_TX) return mode & (SPI_TX_QUAD | SPI_TX_OCTAL);
        if (flags & SPI_XFER_NBITS_OCTAL_TX) return mode & SPI_TX_OCTAL;
    } else {
        if (flags & SPI_XFER_NBITS_DUAL_RX) return mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL);
        if (flags & SPI_XFER_NBITS_QUAD_RX) return mode & (SPI_RX_QUAD | SPI_RX_OCTAL);
        if (flags & SPI_XFER_NBITS_OCTAL_RX) return mode & SPI_RX_OCTAL;
    }
    return true;
}

// Replaces one transfer by pieces of at most maxsize bytes, which must not be zero. The count
// rounds up: 10 bytes with a maxsize of 4 give 3 pieces. Both allocations and the membership check
// come before the list is touched, so a failure leaves the message as it was.
int split_one(spi_master* ctlr, spi_msg* msg, spi_xfer* xfer, size_t maxsize) {
    unsigned count = (unsigned)((xfer->len + maxsize - 1) / maxsize);
    auto* rec = (split_record*)kzalloc(sizeof(split_record), GFP_KERNEL);
    auto* pieces = (spi_xfer*)kcalloc(count, sizeof(spi_xfer), GFP_KERNEL);
    if (!rec || !pieces) {
        kfree(rec);
        kfree(pieces);
        return -ENOMEM;
    }
    bool found = false;
    spi_xfer* t;
    list_for_each_entry(t, &msg->transfers, xfer_list) if (t == xfer) found = true;
    if (!found) {
        _dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
        kfree(rec);
        kfree(pieces);
        return -EINVAL;
    }
    // The neighbour is remembered before the removal because it marks the place where the pieces
    // go in.
    list_head* prev = xfer->xfer_list.prev;
    list_del(&xfer->xfer_list);
    for (unsigned i = 0; i < count; i++) {
        // The copy hands on speed, word size, flags and delays. It also brings the original's list
        // links along, which list_add overwrites below.
        spi_xfer* p = &pieces[i];
        *p = *xfer;
        size_t off = i * maxsize;
        // With 10 bytes and a maxsize of 4 the offsets are 0, 4 and 8, and the lengths 4, 4 and 2.
        p->len = (u32)((xfer->len - off) < maxsize ? xfer->len - off : maxsize);
        if (xfer->tx_data) p->tx_data = (const u8*)xfer->tx_data + off;
        if (xfer->rx_data) p->rx_data = (u8*)xfer->rx_data + off;
        // The chip-select change and the delay belong after the end of the original transfer, so
        // just the last piece keeps them. Left on the others, they would break up what the device
        // should see as one transfer.
        if (i + 1 < count) {
            p->flags &= ~SPI_XFER_CS_CHANGE;
            p->delay = spi_delay_spec{};
        }
        // Each piece goes in behind the one before it, which keeps the data in order.
        list_add(&p->xfer_list, prev);
        prev = &p->xfer_list;
    }
    rec->original = xfer;
    rec->pieces = pieces;
    rec->count = count;
    // Appending matters: spi_split_xfers_maxsize finds the record it has just made at the tail,
    // and spi_message_undo_splits works backwards from there.
    list_add_tail(&rec->list, &msg->resources);
    spi_stats_count(msg->spi, &spi_stats_record::transfers_split_maxsize);
    return 0;
}

// Pointers and lengths are reset together, so the next message that needs a substitute sees a
// length of zero and allocates again. No transfer may still point at the buffers, so
// spi_dummy_buffers_detach has to run first.
void spi_dummy_buffers_free(spi_master* ctlr) {
    kfree(ctlr->scratch_tx);
    kfree(ctlr->scratch_rx);
    ctlr->scratch_tx = ctlr->scratch_rx = nullptr;
    ctlr->scratch_tx_len = ctlr->scratch_rx_len = 0;
}

// Gives transfers without a buffer the controller's substitute when it
// needs one in that direction.
int spi_dummy_buffers_attach(spi_master* ctlr, spi_msg* msg) {
    if (!(ctlr->flags & (SPI_CONTROLLER_MUST_TX | SPI_CONTROLLER_MUST_RX)) || (msg->spi->mode & SPI_3WIRE))
        return 0;
    // The first pass finds the longest transfer that lacks a buffer in each direction. One buffer
    // of that size then serves all of them, since its contents carry no meaning.
    size_t tx_need = 0, rx_need = 0;
    spi_xfer* t;
    list_for_each_entry(t, &msg->transfers, xfer_list) {
        if ((ctlr->flags & SPI_CONTROLLER_MUST_TX) && !t->tx_data && t->len > tx_need) tx_need = t->len;
        if ((ctlr->flags & SPI_CONTROLLER_MUST_RX) && !t->rx_data && t->len > rx_need) rx_need = t->len;
    }
    // The buffers only grow here and are reused by later messages that fit. The new one is
    // allocated before the old one is freed, so on failure the old pointer and length still match
    // and no transfer has been changed yet.
    if (tx_need > ctlr->scratch_tx_len) {
        // Zeroed, because these bytes really go out on the wire.
        void* b = kzalloc(tx_need, GFP_KERNEL);
        if (!b) return -ENOMEM;
        kfree(ctlr->scratch_tx);
        ctlr->scratch_tx = b;
        ctlr->scratch_tx_len = tx_need;
    }
    if (rx_need > ctlr->scratch_rx_len) {
        // Not zeroed, because whatever is received into it is thrown away.
        void* b = kmalloc(rx_need, GFP_KERNEL);
        if (!b) return -ENOMEM;
        kfree(ctlr->scratch_rx);
        ctlr->scratch_rx = b;
        ctlr->scratch_rx_len = rx_need;
    }
    list_for_each_entry(t, &msg->transfers, xfer_list) {
        // An empty transfer keeps its null pointers; there may be no substitute buffer at all if
        // no other transfer needed one.
        if (!t->len) continue;
        if ((ctlr->flags & SPI_CONTROLLER_MUST_TX) && !t->tx_data) t->tx_data = ctlr->scratch_tx;
        if ((ctlr->flags & SPI_CONTROLLER_MUST_RX) && !t->rx_data) t->rx_data = ctlr->scratch_rx;
    }
    return 0;
}

// Recognises a substitute by its address and sets the pointer back to null. Without this a message
// that is run again would carry a pointer to a buffer that may have been freed or replaced since.
void spi_dummy_buffers_detach(spi_master* ctlr, spi_msg* msg) {
    spi_xfer* t;
    list_for_each_entry(t, &msg->transfers, xfer_list) {
        if (ctlr->scratch_tx && t->tx_data == ctlr->scratch_tx) t->tx_data = nullptr;
        if (ctlr->scratch_rx && t->rx_data == ctlr->scratch_rx) t->rx_data = nullptr;
    }
}

// DMA mappings of a transfer's buffers for controllers that ask for them:
// vmalloc buffers page by page, others in segments the device takes.
constexpr u32 kDefaultMaxSegment = 65536;

// Builds a scatter table for the buffer and maps it. On success the caller owns the mapped table
// until spi_unmap_buf; on failure nothing is left to release.
int spi_map_buf(spi_master* ctlr, device* dev, scatterlist_table* sgt, void* buf, u32 len, int dir) {
    u32 max_seg = kDefaultMaxSegment < ctlr->dma_len_limit ? kDefaultMaxSegment : ctlr->dma_len_limit;
    bool vm = is_vmalloc_addr(buf);
    unsigned nents;
    if (vm) {
        // Pages of a vmalloc buffer need not be neighbours in physical memory, so every page
        // touched gets its own entry. With 4096-byte pages, 200 bytes at page offset 4000 need
        // (4000 + 200 + 4095) / 4096 = 2 entries, of 96 and 104 bytes.
        unsigned long off = (unsigned long)buf & (PAGE_SIZE - 1);
        nents = (unsigned)((off + len + PAGE_SIZE - 1) / PAGE_SIZE);
        max_seg = PAGE_SIZE;
    } else {
        // The controller's limit divides the length here, so it must not be zero. With 65536 as
        // the limit, 150000 bytes give 3 entries: 65536, 65536 and 18928 bytes.
        nents = (len + max_seg - 1) / max_seg;
    }
    int err = sg_table_alloc(sgt, nents, GFP_KERNEL);
    if (err) return err;
    u8* p = (u8*)buf;
    u32 left = len;
    scatterlist* sg = sgt->sgl;
    for (unsigned i = 0; i < nents; i++, sg = sg_entry_next(sg)) {
        u32 n;
        if (vm) {
            // Nonzero at most for the first page; from the second entry on, p stands at the start
            // of a page.
            u32 off = (u32)((unsigned long)p & (PAGE_SIZE - 1));
            n = PAGE_SIZE - off < left ? PAGE_SIZE - off : left;
            sg_set_page(sg, vmalloc_to_page(p), n, off);
        } else {
            n = max_seg < left ? max_seg : left;
            sg_set_buf(sg, p, n);
        }
        p += n;
        left -= n;
    }
    err = dma_map_sg_table(dev, sgt, dir, 0);
    if (err) sg_table_free(sgt);
    return err;
}

// Unmapping takes the entry count the table was built with, not the count after mapping, because
// the mapping may have merged entries.
void spi_unmap_buf(device* dev, scatterlist_table* sgt, int dir) {
    dma_unmap_scatterlist(dev, sgt->sgl, (int)sgt->orig_nents, dir, 0);
    sg_table_free(sgt);
}

// Mapping, syncing and unmapping all choose their device here, which keeps the three on the same
// one for a given direction. Without a DMA channel the controller's parent device stands in.
device* spi_dma_dev(spi_master* ctlr, bool tx) {
    device* d = tx ? ctlr->tx_dma_chan : ctlr->rx_dma_chan;
    return d ? d : ctlr->dev.parent;
}

// Only a controller that judges buffers for DMA ever maps one: callers
// look at its hook first.
void spi_unmap_msg(spi_master* ctlr, spi_msg* msg) {
    spi_xfer* x;
    list_for_each_entry(x, &msg->transfers, xfer_list) {
        // The flags say which tables exist. Clearing them below makes a second call do nothing, as
        // happens when xfer_refused has already unmapped the message and finalize_active comes by
        // later.
        if (x->tx_table_mapped) spi_unmap_buf(spi_dma_dev(ctlr, true), &x->tx_table, DMA_DIR_TO_DEVICE);
        if (x->rx_table_mapped) spi_unmap_buf(spi_dma_dev(ctlr, false), &x->rx_table, DMA_DIR_FROM_DEVICE);
        x->tx_table_mapped = x->rx_table_mapped = false;
    }
}

// Maps the buffers of those transfers the controller accepts for DMA; the rest stay unmapped and
// are not an error. If one mapping fails, the ones already made for this message are undone.
int spi_map_msg(spi_master* ctlr, spi_msg* msg) {
    if (!ctlr->dma_suitable_hook || ctlr->fallback) return 0;
    spi_xfer* x;
    list_for_each_entry(x, &msg->transfers, xfer_list) {
        if (!x->len || !ctlr->dma_suitable_hook(ctlr, msg->spi, x)) continue;
        int err = 0;
        if (x->tx_data) {
            err = spi_map_buf(ctlr, spi_dma_dev(ctlr, true), &x->tx_table, (void*)x->tx_data, x->len, DMA_DIR_TO_DEVICE);
            // Set before the receive side is tried, so that spi_unmap_msg also releases this
            // mapping when the receive mapping fails.
            x->tx_table_mapped = !err;
        }
        if (!err && x->rx_data) {
            err = spi_map_buf(ctlr, spi_dma_dev(ctlr, false), &x->rx_table, x->rx_data, x->len, DMA_DIR_FROM_DEVICE);
            x->rx_table_mapped = !err;
        }
        if (err) {
            spi_unmap_msg(ctlr, msg);
            return err;
        }
    }
    return 0;
}

__attribute__((noinline)) void spi_sync_mapped(spi_master* ctlr, spi_xfer* x, bool for_device) {
    // Transmit data needs handing over in one direction only: the device doesn't write to it, so
    // the processor has nothing new to see afterwards.
    if (x->tx_table_mapped && for_device)
        __dma_sync_sg_for_device(spi_dma_dev(ctlr, true), x->tx_table.sgl, (int)x->tx_table.nents, DMA_DIR_TO_DEVICE);
    if (x->rx_table_mapped) {
        if (for_device)
            __dma_sync_sg_for_device(spi_dma_dev(ctlr, false), x->rx_table.sgl, (int)x->rx_table.nents, DMA_DIR_FROM_DEVICE);
        else
            __dma_sync_sg_for_cpu(spi_dma_dev(ctlr, false), x->rx_table.sgl, (int)x->rx_table.nents, DMA_DIR_FROM_DEVICE);
    }
}

// Hands a transfer's DMA mappings to the device or back to the processor.
inline void spi_sync_for(spi_master* ctlr, spi_xfer* x, bool for_device) {
    // Unmapped transfers cost just this test, and calls made after spi_unmap_msg fall through
    // harmlessly.
    if (x->tx_table_mapped || x->rx_table_mapped) spi_sync_mapped(ctlr, x, for_device);
}

// Ends the controller's current message (the core's own calls inline it).
__attribute__((always_inline)) inline void finalize_active(spi_master* ctlr) {
    spi_msg* msg = ctlr->active_msg;
    if (ctlr->dma_suitable_hook) spi_unmap_msg(ctlr, msg);
    if (ctlr->scratch_tx || ctlr->scratch_rx) spi_dummy_buffers_detach(ctlr, msg);
    if (msg->prepared && ctlr->msg_unprepare_hook) {
        int err = ctlr->msg_unprepare_hook(ctlr, msg);
        if (err) _dev_err(&ctlr->dev, "failed to unprepare message: %d\n", err);
    }
    msg->prepared = false;
    // Splits made for this run alone are undone now, so the owner gets back the transfers it put
    // in. A message prepared through spi_optimize_message keeps its pieces for the next run.
    if (msg->optimized && !msg->optimized_early && !ctlr->optimize_deferred) {
        if (!list_empty(&msg->resources)) spi_message_undo_splits(msg);
        msg->optimized = false;
    }
    // The release store pairs with the acquire load in spi_pump_one: a pump that reads false there
    // also sees the message's final state.
    __atomic_store_n(&ctlr->active_msg_pending, false, __ATOMIC_RELEASE);
    if (ctlr->active_msg_wants_done) complete(&ctlr->active_msg_done);
    // The callback comes last because it can wake the caller in spi_sync_queued, which then takes
    // the message back. The pump doesn't touch the message after this point.
    if (msg->complete) msg->complete(msg->context);
}

// For failures before the transfer routine has started. finalize_active then undoes whatever part
// of the setup was reached, going by the mapping flags, the substitute pointers and msg->prepared.
void spi_msg_failed(spi_master* ctlr, spi_msg* msg, int err) {
    msg->status = err;
    finalize_active(ctlr);
}

// Runs one message for both the pump thread and the caller's fast path. The caller must hold
// io_lock and have set active_msg, since finalize_active takes the message from there.
__attribute__((always_inline)) inline int spi_pump_one(spi_master* ctlr, spi_msg* msg, bool busy_seen) {
    int err;
    // busy_seen means the pump has kept the hardware prepared since an earlier message, so
    // preparing it again is skipped.
    if (!busy_seen && ctlr->hw_prepare_hook) {
        err = ctlr->hw_prepare_hook(ctlr);
        if (err) {
            _dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", err);
            spi_msg_failed(ctlr, msg, err);
            return err;
        }
    }
    if (ctlr->msg_prepare_hook) {
        err = ctlr->msg_prepare_hook(ctlr, msg);
        if (err) {
            _dev_err(&ctlr->dev, "failed to prepare message: %d\n", err);
            spi_msg_failed(ctlr, msg, err);
            return err;
        }
        // Set only after the hook has succeeded, so msg_unprepare_hook runs just for messages that
        // really were prepared.
        msg->prepared = true;
    }
    // Substitute buffers go in before the mapping, because they need DMA mappings like any other
    // buffer.
    err = spi_dummy_buffers_attach(ctlr, msg);
    if (!err) err = spi_map_msg(ctlr, msg);
    if (err) {
        spi_msg_failed(ctlr, msg, err);
        return err;
    }
    // The flags must be set before the hook is called, since the message may be finalized inside
    // it. The default routine does that: it then finds active_msg_wants_done false and skips the
    // completion, and the wait below is skipped as well.
    ctlr->active_msg_pending = true;
    ctlr->active_msg_wants_done = false;
    reinit_completion(&ctlr->active_msg_done);
    err = ctlr->msg_transfer_hook(ctlr, msg);
    // The message isn't finalized here, because the default routine has already done so by the
    // time it returns an error. Doing it twice would run the owner's callback twice.
    if (err) {
        _dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
        return err;
    }
    ctlr->active_msg_wants_done = true;
    if (__atomic_load_n(&ctlr->active_msg_pending, __ATOMIC_ACQUIRE)) wait_for_completion(&ctlr->active_msg_done);
    return 0;
}

void spi_pump_run(spi_master* ctlr, bool in_worker) {
    // io_lock is taken before msg_queue_lock and held for the whole message, which keeps the pump
    // and the fast path in __spi_sync from driving the controller at the same time.
    mutex_lock(&ctlr->io_lock);
    unsigned long flags;
    spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
    if (ctlr->active_msg) {
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        mutex_unlock(&ctlr->io_lock);
        return;
    }
    if (list_empty(&ctlr->queue) || !ctlr->running) {
        if (!ctlr->busy) {
            spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
            mutex_unlock(&ctlr->io_lock);
            return;
        }
        if (!in_worker) {
            if (ctlr->scratch_rx || ctlr->scratch_tx || ctlr->hw_unprepare_hook) {
                kthread_worker_enqueue(ctlr->kworker, &ctlr->pump_work);
            } else {
                ctlr->busy = false;
                ctlr->msg_queue_idle = true;
            }
            spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
            mutex_unlock(&ctlr->io_lock);
            return;
        }
        // Once busy is false, spi_queue_message enqueues the pump for a new message itself. The
        // spin lock is dropped before the buffers and the hardware are released; io_lock still
        // keeps other runs out.
        ctlr->busy = false;
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        spi_dummy_buffers_free(ctlr);
        if (ctlr->hw_unprepare_hook && ctlr->hw_unprepare_hook(ctlr))
            _dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
        spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
        ctlr->msg_queue_idle = true;
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        mutex_unlock(&ctlr->io_lock);
        return;
    }
    spi_msg* msg = list_first_entry(&ctlr->queue, spi_msg, queue);
    list_del_init(&msg->queue);
    ctlr->active_msg = msg;
    // The old value tells spi_pump_one whether the hardware is already prepared. busy then stays
    // true across a run of messages, so the hardware is prepared once for all of them.
    bool busy_seen = ctlr->busy;
    ctlr->busy = true;
    spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
    spi_pump_one(ctlr, msg, busy_seen);
    // One run handles one message. The next run takes the following message or, with the queue
    // empty, releases the hardware and goes idle.
    kthread_worker_enqueue(ctlr->kworker, &ctlr->pump_work);
    ctlr->active_msg = nullptr;
    // Going without DMA applies to the one message that was refused; the next one may be mapped
    // again.
    ctlr->fallback = false;
    mutex_unlock(&ctlr->io_lock);
}

void spi_pump_work(kthread_work_item* w) { spi_pump_run(container_of(w, spi_master, pump_work), true); }

// The rare turns of the default one-message routine, kept out of line so
// that a transfer done at once without a chip-select change inside the
// message stays short.

// A transfer the controller refused: retried without DMA when nothing
// moved, else the message fails.  Returns the transfer's new result.
__attribute__((noinline)) int xfer_refused(spi_master* ctlr, spi_msg* msg, spi_xfer* xfer, int ret) {
    spi_device* spi = msg->spi;
    if ((xfer->tx_table_mapped || xfer->rx_table_mapped) && (xfer->error & SPI_TRANS_FAIL_NO_START)) {
        // Nothing moved: the whole message goes on without DMA.
        spi_sync_for(ctlr, xfer, false);
        // Unmaps every transfer of the message, not just this one, while the buffer pointers stay
        // in place for the retry.
        spi_unmap_msg(ctlr, msg);
        ctlr->fallback = true;
        // Cleared so that the retry isn't taken for the refusal that came before it.
        xfer->error &= ~SPI_TRANS_FAIL_NO_START;
        ret = ctlr->xfer_one_hook(ctlr, spi, xfer);
    }
    if (ret < 0) {
        spi_sync_for(ctlr, xfer, false);
        spi_stats_count(spi, &spi_stats_record::errors);
        _dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
        spi_cs_drive(spi, false, false);
        msg->status = ret;
    }
    return ret;
}

// A transfer the controller finishes later: waits for it.
__attribute__((noinline)) int xfer_wait(spi_master* ctlr, spi_msg* msg, spi_xfer* xfer) {
    // The time limit is the wire time in milliseconds plus 100, then doubled. For 4096 bytes at 1
    // MHz that is 8000 * 4096 / 1000000 = 32, plus 100, times 2 = 264 ms. A transfer without a
    // speed is reckoned at 100 kHz, which also avoids a division by zero.
    u32 speed = xfer->clock_hz_req ? xfer->clock_hz_req : 100000;
    u64 ms = 8000ull * xfer->len / speed + 100;
    ms *= 2;
    // Keeps the value within a positive int before the cast below.
    if (ms > 0x7fffffffu) ms = 0x7fffffffu;
    if (!wait_for_completion_timeout(&ctlr->xfer_done, msecs_to_jiffies((unsigned)ms))) {
        spi_stats_count(msg->spi, &spi_stats_record::timedout);
        _dev_err(&msg->spi->dev, "SPI transfer timed out\n");
        msg->status = -ETIMEDOUT;
        return -ETIMEDOUT;
    }
    int ret = (xfer->error & SPI_TRANS_FAIL_IO) ? -EIO : 0;
    if (ret) msg->status = ret;
    return ret;
}

// A transfer that changes the chip select after it: true when it is the
// last one, whose chip select then stays active after the message.
__attribute__((noinline)) bool xfer_cs_change(spi_msg* msg, spi_xfer* xfer) {
    spi_device* spi = msg->spi;
    if (list_is_last(&xfer->xfer_list, &msg->transfers)) return true;
    // A transfer that ran with the chip select off has nothing to release.
    if (!(xfer->flags & SPI_XFER_CS_OFF)) spi_cs_drive(spi, false, false);
    if (xfer->cs_toggle_delay.value) {
        // A delay that can't be carried out falls back to 10 microseconds, so the device still
        // sees a pause. The warning is printed once for all devices.
        if (spi_delay_exec(&xfer->cs_toggle_delay, xfer) < 0) {
            static bool warned;
            if (!warned)
                _dev_warn(&spi->dev, "Use of unsupported delay unit %i, using default of %luus\n",
                          xfer->cs_toggle_delay.unit, 10ul);
            warned = true;
            udelay(10);
        }
    } else if (xfer->cs_toggle_delay.unit == SPI_DELAY_UNIT_USECS) {
        udelay(10);
    }
    // A next transfer exists, since the last one has returned above.
    spi_xfer* next = list_next_entry(xfer, xfer_list);
    if (!(next->flags & SPI_XFER_CS_OFF)) spi_cs_drive(spi, true, false);
    return false;
}

// The default one-message routine.
int spi_msg_transfer_default(spi_master* ctlr, spi_msg* msg) {
    spi_device* spi = msg->spi;
    bool keep_cs = false;
    int ret = 0;
    // An empty message has no first transfer. It still gets a chip-select pulse and is counted
    // separately below.
    spi_xfer* first = list_empty(&msg->transfers) ? nullptr : list_first_entry(&msg->transfers, spi_xfer, xfer_list);
    if (!first || !(first->flags & SPI_XFER_CS_OFF)) spi_cs_drive(spi, true, false);
    // The first transfer's counters take the message's count along.
    if (!first) spi_stats_count(spi, &spi_stats_record::messages);
    spi_xfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, xfer_list) {
        spi_stats_count_xfer(spi, xfer, xfer == first);
        if ((xfer->tx_data || xfer->rx_data) && xfer->len) {
            // Must come before the hook: the controller may signal the end of the transfer before
            // xfer_wait starts waiting, and a later reset would lose that signal.
            reinit_completion(&ctlr->xfer_done);
            spi_sync_for(ctlr, xfer, true);
            // A negative result is a refusal, zero means the transfer is finished, and a positive
            // one means the controller will signal xfer_done later.
            ret = ctlr->xfer_one_hook(ctlr, spi, xfer);
            if (ret < 0) {
                // The retry without DMA may itself return zero or a positive value, so the code
                // goes on to the wait below just as after a first attempt.
                ret = xfer_refused(ctlr, msg, xfer, ret);
                if (ret < 0) goto out;
            }
            if (ret > 0) ret = xfer_wait(ctlr, msg, xfer);
            spi_sync_for(ctlr, xfer, false);
        } else if (xfer->len) {
            _dev_err(&spi->dev, "Bufferless transfer has length %u\n", xfer->len);
        }
        // xfer_wait records its failures in msg->status, so a failed transfer ends the message
        // here, before its length is added to actual_length.
        if (msg->status != -EINPROGRESS) goto out;
        if (xfer->delay.value) spi_delay_exec(&xfer->delay, xfer);
        if (xfer->flags & SPI_XFER_CS_CHANGE) {
            keep_cs = xfer_cs_change(msg, xfer);
        } else if (!list_is_last(&xfer->xfer_list, &msg->transfers)) {
            spi_xfer* next = list_next_entry(xfer, xfer_list);
            // The chip select is driven only when the two neighbours differ in SPI_XFER_CS_OFF;
            // otherwise it keeps its level.
            if ((next->flags ^ xfer->flags) & SPI_XFER_CS_OFF) spi_cs_drive(spi, !(next->flags & SPI_XFER_CS_OFF), false);
        }
        msg->actual_length += xfer->len;
    }
out:
    if (ret == 0 && !keep_cs) spi_cs_drive(spi, false, false);
    // Turns the in-progress mark into the final result, while an error recorded earlier is kept.
    // It has to happen before finalize_active, whose callback lets the waiter read the status.
    if (msg->status == -EINPROGRESS) msg->status = ret;
    if (msg->status && ctlr->error_hook) ctlr->error_hook(ctlr, msg);
    finalize_active(ctlr);
    return ret;
}

void spi_sync_complete(void* ctx) { complete((completion*)ctx); }

// A busy controller takes the message on its queue; the caller waits.
__attribute__((noinline)) int spi_sync_queued(spi_device* spi, spi_msg* msg) {
    // The completion lives on this stack frame, so after a successful submission the function must
    // wait for the callback. The message's callback fields are taken over for that time and
    // cleared afterwards, so no pointer into the frame remains.
    DECLARE_COMPLETION(done);
    msg->complete = spi_sync_complete;
    msg->context = &done;
    unsigned long flags;
    local_irq_save(flags);
    int err = spi_submit_async(spi, msg);
    local_irq_restore(flags);
    // A message that was not accepted won't be completed, so waiting for it would never end.
    if (!err) {
        wait_for_completion(&done);
        err = msg->status;
    }
    msg->complete = nullptr;
    msg->context = nullptr;
    return err;
}

// Both callers come with bus_claim_lock held: spi_sync takes it itself, and spi_sync_holding_bus
// relies on an earlier spi_bus_claim.
__attribute__((always_inline)) inline int __spi_sync(spi_device* spi, spi_msg* msg) {
    spi_master* ctlr = spi->controller;
    if (ctlr->flags & SPI_CONTROLLER_SUSPENDED) {
        static bool warned;
        if (!warned) _dev_warn(&spi->dev, "Attempted to sync while suspend\n");
        warned = true;
        return -ESHUTDOWN;
    }
    int err = 0;
    if (msg->optimized_early || msg->optimized)
        msg->spi = spi;
    else
        err = spi_message_validate(spi, msg);
    if (err) return err;
    // A message its owner validated once runs again and again: each run
    // starts in progress with nothing moved.
    msg->status = -EINPROGRESS;
    msg->actual_length = 0;
    // An idle controller runs the message in the caller.
    bool immediate = __atomic_load_n(&ctlr->msg_queue_idle, __ATOMIC_ACQUIRE) && !ctlr->always_async;
    spi_stats_count(spi, &spi_stats_record::spi_sync, immediate ? &spi_stats_record::spi_sync_immediate : nullptr);
    if (immediate) {
        mutex_lock(&ctlr->io_lock);
        ctlr->active_msg = msg;
        // busy is read but not set here. If it was already true, the pump still has the hardware
        // prepared and will release it.
        bool was_busy = ctlr->busy;
        if (spi_pump_one(ctlr, msg, was_busy)) _dev_err(&ctlr->dev, "noqueue transfer failed\n");
        ctlr->active_msg = nullptr;
        ctlr->fallback = false;
        // The hardware was prepared for this message alone, so it is released right away; no pump
        // run is due that would do it.
        if (!was_busy) {
            if (ctlr->scratch_tx || ctlr->scratch_rx) spi_dummy_buffers_free(ctlr);
            if (ctlr->hw_unprepare_hook && ctlr->hw_unprepare_hook(ctlr))
                _dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
        }
        mutex_unlock(&ctlr->io_lock);
        // The status is returned, not spi_pump_one's result, as it holds the outcome of the
        // transfers as well as of the setup.
        return msg->status;
    }
    return spi_sync_queued(spi, msg);
}

// The caller must have preemption disabled. seq goes up before and after the update, so an odd
// value marks a record that is being changed.
inline void stats_add_xfer_locked(spi_stats_record* s, spi_xfer* xfer, spi_master* ctlr, int bucket, bool first) {
    s->seq++;
    if (first) s->messages++;
    s->transfers++;
    s->transfer_bytes_histo[bucket]++;
    s->bytes += xfer->len;
    // Substitute buffers don't count as data sent or received, though their length is part of the
    // total in bytes.
    if (xfer->tx_data && xfer->tx_data != ctlr->scratch_tx) s->bytes_tx += xfer->len;
    if (xfer->rx_data && xfer->rx_data != ctlr->scratch_rx) s->bytes_rx += xfer->len;
    s->seq++;
}

}  // namespace

extern "C" {

// ---- counting (the controller's counters are its devices' sums) ----

// Bucket n holds lengths of bit length n + 1 (0 and 1 in the first, the
// last everything from 65536 on).
int spi_stats_histo_bucket(u32 len) {
    // Zero needs its own answer because __builtin_clz is undefined for it. A length of 100 has 7
    // bits and lands in bucket 6.
    if (len <= 1) return 0;
    int bits = 32 - __builtin_clz(len);
    return (bits < SPI_STATISTICS_HISTO_SIZE ? bits : SPI_STATISTICS_HISTO_SIZE) - 1;
}

// The field must lie inside the given record, so that the record's seq covers the change.
void spi_stats_inc(spi_stats_record* s, u64* field) {
    preempt_guard g;
    s->seq++;
    (*field)++;
    s->seq++;
}

// A device's event (and a second one that goes with it, when given), in
// the device's record alone: a controller's counters are its devices' sums.
void spi_stats_count(spi_device* spi, u64 spi_stats_record::*field, u64 spi_stats_record::*also) {
    preempt_guard g;
    spi_stats_record* d = &spi->statistics;
    d->seq++;
    (d->*field)++;
    if (also) (d->*also)++;
    d->seq++;
}

// Counts the transfer alone; the message count is left as it is.
void spi_stats_add_xfer(spi_stats_record* s, spi_xfer* xfer, spi_master* ctlr) {
    preempt_guard g;
    stats_add_xfer_locked(s, xfer, ctlr, spi_stats_histo_bucket(xfer->len), false);
}

// With first set, the message is counted in the same update as its first transfer, which saves a
// second pass through seq.
void spi_stats_count_xfer(spi_device* spi, spi_xfer* xfer, bool first) {
    preempt_guard g;
    stats_add_xfer_locked(&spi->statistics, xfer, spi->controller, spi_stats_histo_bucket(xfer->len), first);
}

// Checks a message, fills in defaults and splits transfers that are too long. A message that is
// already optimized just gets its device set, which makes repeated runs cheap.
int spi_message_validate(spi_device* spi, spi_msg* msg) {
    spi_master* ctlr = spi->controller;
    if (msg->optimized_early || msg->optimized) {
        msg->spi = spi;
        return 0;
    }
    // Such a controller gets the message without checks, defaults or splits, and optimized stays
    // unset.
    if (ctlr->optimize_deferred) {
        msg->spi = spi;
        return 0;
    }
    msg->spi = spi;
    if (list_empty(&msg->transfers)) return 0;
    spi_xfer* xfer;
    // A transfer may use one direction here, not both. The controller's NO_TX and NO_RX flags are
    // looked at only in this half-duplex or three-wire case.
    if ((ctlr->flags & SPI_CONTROLLER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        list_for_each_entry(xfer, &msg->transfers, xfer_list) {
            if (xfer->rx_data && xfer->tx_data) return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_TX) && xfer->tx_data) return -EINVAL;
            if ((ctlr->flags & SPI_CONTROLLER_NO_RX) && xfer->rx_data) return -EINVAL;
        }
    }
    msg->frame_bytes = 0;
    list_for_each_entry(xfer, &msg->transfers, xfer_list) {
        xfer->clock_hz_used = 0;
        msg->frame_bytes += xfer->len;
        // Defaults are written into the transfer itself, so they are still there when the owner
        // validates the same message again.
        if (!xfer->word_bits) xfer->word_bits = spi->word_bits;
        if (!xfer->clock_hz_req) xfer->clock_hz_req = spi->speed_max_hz;
        if (ctlr->speed_max_hz && xfer->clock_hz_req > ctlr->speed_max_hz) xfer->clock_hz_req = ctlr->speed_max_hz;
        // Must come before the mask test, whose shift is only defined for up to 32 bits. There
        // 16-bit words look at bit 15.
        if (xfer->word_bits > 32) return -EINVAL;
        if (ctlr->word_size_mask && !(ctlr->word_size_mask & (1u << (xfer->word_bits - 1)))) return -EINVAL;
        // The buffer has to hold whole words: with 24-bit words, which take 4 bytes, a length of 8
        // passes and 6 is refused.
        if (xfer->len % word_bytes(xfer->word_bits)) return -EINVAL;
        if (xfer->clock_hz_req && ctlr->speed_min_hz && xfer->clock_hz_req < ctlr->speed_min_hz) return -EINVAL;
        if (xfer->tx_data && !(xfer->flags & 0x1e00)) xfer->flags |= SPI_XFER_NBITS_SINGLE_TX;
        if (xfer->rx_data && !(xfer->flags & 0x1e0)) xfer->flags |= SPI_XFER_NBITS_SINGLE_RX;
        if (xfer->tx_data && (!width_allowed(xfer->flags, spi->mode, true) || (spi->mode & SPI_NO_TX))) return -EINVAL;
        if (xfer->rx_data && (!width_allowed(xfer->flags, spi->mode, false) || (spi->mode & SPI_NO_RX))) return -EINVAL;
        // The device's word delay is a minimum: a transfer that asks for a longer one keeps its
        // own.
        if (spi->inter_word_delay.value &&
            delay_ns_or_zero(&spi->inter_word_delay) > delay_ns_or_zero(&xfer->inter_word_delay))
            xfer->inter_word_delay = spi->inter_word_delay;
    }
    msg->status = -EINPROGRESS;
    int err;
    // Per-word chip select is left to the controller if it supports that and the device's first
    // chip select isn't a GPIO line; otherwise it is imitated below with splits.
    if (!(spi->mode & SPI_CS_WORD) || ((ctlr->mode_bits_supported & SPI_CS_WORD) && !spi->cs_gpio_line[0])) {
        size_t max = (size_t)-1;
        if (ctlr->transfer_size_limit_hook) max = ctlr->transfer_size_limit_hook(spi);
        if (ctlr->message_size_limit_hook) {
            size_t m = ctlr->message_size_limit_hook(spi);
            if (m < max) max = m;
        }
        // Without a limit no transfer is longer than the limit.
        err = max == (size_t)-1 ? 0 : spi_split_xfers_maxsize(ctlr, msg, max);
    } else {
        // Every word becomes a transfer of its own with a chip-select change after it.
        size_t w = 1;
        // The first transfer's word size sets the split size for the whole message. With 16-bit
        // words, a transfer of 6 bytes becomes 3 pieces of 2 bytes.
        if (!list_empty(&msg->transfers)) w = word_bytes(list_first_entry(&msg->transfers, spi_xfer, xfer_list)->word_bits);
        err = spi_split_xfers_maxsize(ctlr, msg, w);
        if (!err)
            list_for_each_entry(xfer, &msg->transfers, xfer_list) if (!list_is_last(&xfer->xfer_list, &msg->transfers))
                xfer->flags |= SPI_XFER_CS_CHANGE;
    }
    if (err) return err;
    if (ctlr->msg_optimize_hook) {
        // The hook sees the message after splitting. If it fails, the splits are undone and the
        // caller has its own transfers back.
        err = ctlr->msg_optimize_hook(msg);
        if (err) {
            spi_message_undo_splits(msg);
            return err;
        }
    }
    msg->optimized = true;
    return 0;
}

// Prepares a message that will be sent many times. optimized_early stops finalize_active from
// undoing the splits, so the owner must call spi_unoptimize_message in the end to release the
// pieces.
int spi_optimize_message(spi_device* spi, spi_msg* msg) {
    int err = spi_message_validate(spi, msg);
    if (!err) msg->optimized_early = true;
    return err;
}

void spi_unoptimize_message(spi_msg* msg) {
    // Makes the call harmless for a message that was not prepared early or has already been
    // released.
    if (!msg->optimized_early) return;
    if (!list_empty(&msg->resources)) spi_message_undo_splits(msg);
    msg->optimized_early = false;
    msg->optimized = false;
}

int spi_split_xfers_maxsize(spi_master* ctlr, spi_msg* msg, size_t maxsize) {
    // Zero would be a division by zero in split_one.
    if (!maxsize) return -EINVAL;
    spi_xfer* xfer;
    list_for_each_entry(xfer, &msg->transfers, xfer_list) {
        if (xfer->len <= maxsize) continue;
        int err = split_one(ctlr, msg, xfer, maxsize);
        if (err) return err;
        // The pieces replace the transfer: go on after the last piece.
        split_record* rec = list_last_entry(&msg->resources, split_record, list);
        // The original is off the list by now, so stepping on from its links would leave the
        // message's list.
        xfer = &rec->pieces[rec->count - 1];
    }
    return 0;
}

// Puts the original transfers back in their places and frees the pieces. No data is copied,
// because the pieces pointed into the original buffers.
void spi_message_undo_splits(spi_msg* msg) {
    // Newest first, so that a piece that was split again comes back first.
    while (!list_empty(&msg->resources)) {
        split_record* rec = list_last_entry(&msg->resources, split_record, list);
        spi_xfer* first = &rec->pieces[0];
        // Read before the pieces are removed: it is the entry behind which the original belongs.
        list_head* prev = first->xfer_list.prev;
        for (unsigned i = 0; i < rec->count; i++) list_del(&rec->pieces[i].xfer_list);
        list_add(&rec->original->xfer_list, prev);
        list_del(&rec->list);
        kfree(rec->pieces);
        kfree(rec);
    }
}

void spi_message_finalize(spi_master* ctlr) { finalize_active(ctlr); }

int spi_queue_message(spi_device* spi, spi_msg* msg) {
    spi_master* ctlr = spi->controller;
    unsigned long flags;
    spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
    if (!ctlr->running) {
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        return -ESHUTDOWN;
    }
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &ctlr->queue);
    // Sends later synchronous callers to the queue as well, instead of letting them run ahead of
    // this message.
    ctlr->msg_queue_idle = false;
    // A busy pump enqueues itself again after each message and will find this one without a push.
    if (!ctlr->busy) kthread_worker_enqueue(ctlr->kworker, &ctlr->pump_work);
    spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
    return 0;
}

int spi_queue_init(spi_master* ctlr) {
    ctlr->running = false;
    ctlr->busy = false;
    ctlr->msg_queue_idle = true;
    ctlr->kworker = kthread_work_queue_create(0, -1, "%s", dev_name(&ctlr->dev));
    // The pointer is set to null so that spi_queue_destroy doesn't take an error value for a
    // worker.
    if (IS_ERR_OR_NULL(ctlr->kworker)) {
        ctlr->kworker = nullptr;
        _dev_err(&ctlr->dev, "failed to create message pump kworker\n");
        _dev_err(&ctlr->dev, "problem initializing queue\n");
        return -ENOMEM;
    }
    kthread_work_item_init(&ctlr->pump_work, spi_pump_work);
    if (ctlr->rt) {
        _dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
        sched_make_fifo_default(ctlr->kworker->task);
    }
    ctlr->transfer = spi_queue_message;
    // A controller with a message routine of its own keeps it; the default needs just
    // xfer_one_hook.
    if (!ctlr->msg_transfer_hook) ctlr->msg_transfer_hook = spi_msg_transfer_default;
    ctlr->queued = true;
    int err = spi_queue_start(ctlr);
    if (err) {
        _dev_err(&ctlr->dev, "problem starting queue\n");
        spi_queue_destroy(ctlr);
        return err;
    }
    return 0;
}

int spi_queue_start(spi_master* ctlr) {
    unsigned long flags;
    spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
    // busy may still be set from an earlier run, and clearing active_msg below must not happen
    // while a message is in progress.
    if (ctlr->running || ctlr->busy) {
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        return -EBUSY;
    }
    ctlr->running = true;
    ctlr->active_msg = nullptr;
    spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
    kthread_worker_enqueue(ctlr->kworker, &ctlr->pump_work);
    return 0;
}

// Polls until the queue is empty and the pump idle. It sleeps between checks, so it can't be
// called from atomic context. On -EBUSY the queue is still running.
int spi_queue_stop(spi_master* ctlr) {
    for (int i = 0; i < kQueueStopChecks; i++) {
        unsigned long flags;
        spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
        // Both conditions are tested and running is cleared under one hold of the lock, so
        // spi_queue_message can't slip a message in between.
        if (list_empty(&ctlr->queue) && !ctlr->busy) {
            ctlr->running = false;
            spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
            return 0;
        }
        spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
        usleep_range_state(10000, 11000, TASK_UNINTERRUPTIBLE);
    }
    return -EBUSY;
}

void spi_queue_destroy(spi_master* ctlr) {
    if (ctlr->kworker && spi_queue_stop(ctlr)) {
        _dev_err(&ctlr->dev, "problem destroying queue\n");
        _dev_err(&ctlr->dev, "queue remove failed\n");
    }
    if (ctlr->kworker) kthread_work_queue_destroy(ctlr->kworker);
    ctlr->kworker = nullptr;
    ctlr->queued = false;
}

int spi_submit_async(spi_device* spi, spi_msg* msg) {
    spi_master* ctlr = spi->controller;
    // transfer is set by spi_queue_init, so a controller without a queue or a transfer function of
    // its own ends here.
    if (!ctlr->transfer) return -ENOTSUPP;
    spi_stats_count(spi, &spi_stats_record::spi_async);
    return ctlr->transfer(spi, msg);
}

// Holding bus_claim_lock for the whole call makes synchronous callers take turns and keeps them
// out while someone has claimed the bus.
int spi_sync(spi_device* spi, spi_msg* msg) {
    spi_master* ctlr = spi->controller;
    mutex_lock(&ctlr->bus_claim_lock);
    int ret = __spi_sync(spi, msg);
    mutex_unlock(&ctlr->bus_claim_lock);
    return ret;
}

// For a caller that has claimed the bus: spi_sync would block forever on the mutex that caller
// already holds.
int spi_sync_holding_bus(spi_device* spi, spi_msg* msg) { return __spi_sync(spi, msg); }

// Returns with bus_claim_lock held, so the same task must call spi_bus_unclaim, and must use
// spi_sync_holding_bus in between.
int spi_bus_claim(spi_master* ctlr) {
    mutex_lock(&ctlr->bus_claim_lock);
    unsigned long flags;
    spin_lock_irqsave(&ctlr->msg_queue_lock, flags);
    ctlr->bus_claimed = true;
    spin_unlock_irqrestore(&ctlr->msg_queue_lock, flags);
    return 0;
}

int spi_bus_unclaim(spi_master* ctlr) {
    // Cleared before the unlock; afterwards it could wipe out the mark of the next task to claim
    // the bus.
    ctlr->bus_claimed = false;
    mutex_unlock(&ctlr->bus_claim_lock);
    return 0;
}

}  // extern "C"
