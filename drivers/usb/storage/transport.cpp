// Mass-storage transports: one SCSI command over Bulk-Only or
// Control/Bulk(/Interrupt), the automatic REQUEST SENSE, and the resets
// that recover a device.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "usb_storage.h"

// In memory order the two signatures are the ASCII letters USBC and USBS, so as numbers they are
// little-endian and pass through the swap helpers below.
#define US_BULK_CB_SIGN 0x43425355u
#define US_BULK_CS_SIGN 0x53425355u
#define US_BULK_CB_WRAP_LEN 31
#define US_BULK_CS_WRAP_LEN 13
#define US_BULK_RESET_REQUEST 0xff
#define US_BULK_GET_MAX_LUN 0xfe
#define US_CBI_ADSC 0
#define US_SENSE_SIZE 18

// Both helpers swap without a condition, which gives wire order on a big-endian CPU: 36
// (0x00000024) is stored as the bytes 24 00 00 00. On a little-endian CPU the swap would have to
// go.
static u32 cpu_to_le32_(u32 v) { return __builtin_bswap32(v); }
static u32 le32_to_cpu_(u32 v) { return __builtin_bswap32(v); }

// The completion lives on the stack of ustor_msg_common, which therefore may not return while the
// URB can still finish.
static void blocking_done(urb* u) { complete((completion*)u->context); }

// Submits the work URB and waits for it (no time-out when 0).
static int ustor_msg_common(ustor_device* us, int timeout_ms) {
    // The device has a single work_urb for control, bulk and interrupt messages alike, so messages
    // must run one after another. Callers fill the URB first; only context, flags and DMA address
    // are set here.
    if (test_bit(aborting, &us->state)) return -EIO;
    completion done;
    init_completion(&done);
    urb* u = us->work_urb;
    u->context = &done;
    u->transfer_flags = 0;
    if (u->transfer_buffer == us->io_buffer) {
        // The device's own DMA buffer is mapped already.
        u->transfer_flags |= URB_CALLER_DMA;
        u->transfer_dma = us->io_buffer_dma;
    }
    int status = usb_submit_urb(u, GFP_NOIO);
    if (status) return status;
    // The bit goes up after the submission, so an abort in between finds nothing to clear in
    // ustor_stop_transport. The second look at aborting covers that gap, and test_and_clear_bit
    // lets just one of the two sides unlink the URB.
    set_bit(urb_active, &us->state);
    if (test_bit(aborting, &us->state) && test_and_clear_bit(urb_active, &us->state))
        usb_unlink_urb(u);
    long left = wait_for_completion_interruptible_timeout(
        &done, timeout_ms ? msecs_to_jiffies((unsigned)timeout_ms) : MAX_SCHEDULE_TIMEOUT);
    clear_bit(urb_active, &us->state);
    // Zero means the time ran out, a negative value that a signal broke the wait. The controller
    // may still own the URB in both cases; usb_kill_urb waits until its completion handler has
    // run, and only then may the stack frame go.
    if (left <= 0) {
        usb_kill_urb(u);
    }
    return u->status;
}

// Returns the byte count or a negative errno, so 0 is success for a request without data. The
// setup packet is written byte by byte, low half first, which is independent of the CPU's byte
// order: size 0x0124 becomes 24 01.
int ustor_control_msg(ustor_device* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                      u16 size, int timeout_ms) {
    us->setup[0] = requesttype;
    us->setup[1] = request;
    us->setup[2] = (u8)value;
    us->setup[3] = (u8)(value >> 8);
    us->setup[4] = (u8)index;
    us->setup[5] = (u8)(index >> 8);
    us->setup[6] = (u8)size;
    us->setup[7] = (u8)(size >> 8);
    usb_fill_control_urb(us->work_urb, us->usb_dev, pipe, us->setup, data, size, blocking_done, nullptr);
    int status = ustor_msg_common(us, timeout_ms);
    return status ? status : (int)us->work_urb->actual_length;
}

// Sends CLEAR_FEATURE(ENDPOINT_HALT). The endpoint address needs bit 0x80 for the IN direction, so
// IN endpoint 1 is sent as 0x81. The request goes through work_urb and overwrites the results of
// the previous transfer there.
int ustor_clear_halt(ustor_device* us, unsigned pipe) {
    unsigned endp = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe)) endp |= 0x80;
    int result = ustor_control_msg(us, us->send_ctrl_pipe, 1, 2, 0, (u16)endp, nullptr, 0, 3000);
    // Clearing a halt puts the device's data toggle back to DATA0. The host side follows only if
    // the device took the request, otherwise the two would disagree.
    if (result >= 0) usb_endpoint_reset_toggle(us->usb_dev, endp);
    return result;
}

// Turns a URB status into a transfer code, with a side effect: a stalled bulk or interrupt pipe is
// cleared here, so callers that get STALLED can use the pipe again at once. A control pipe needs
// no clearing, as the next SETUP packet ends its stall. If the clearing fails the result is ERROR.
static int ustor_interpret_urb_result(ustor_device* us, unsigned pipe, unsigned length, int result, unsigned partial) {
    switch (result) {
    case 0: return partial != length ? USB_STOR_XFER_SHORT : USB_STOR_XFER_GOOD;
    case -EPIPE:
        if (usb_pipecontrol(pipe)) return USB_STOR_XFER_STALLED;
        if (ustor_clear_halt(us, pipe) < 0) return USB_STOR_XFER_ERROR;
        return USB_STOR_XFER_STALLED;
    case -EOVERFLOW: return USB_STOR_XFER_LONG;
    case -EREMOTEIO: return USB_STOR_XFER_SHORT;
    default: return USB_STOR_XFER_ERROR;
    }
}

static int ustor_ctrl_transfer(ustor_device* us, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index,
                               void* data, u16 size) {
    // Time-out 0 means the wait has no limit of its own; ustor_stop_transport is what ends a
    // transfer that hangs.
    int r = ustor_control_msg(us, pipe, request, requesttype, value, index, data, size, 0);
    return ustor_interpret_urb_result(us, pipe, size, r < 0 ? r : 0, r < 0 ? 0 : (unsigned)r);
}

int ustor_bulk_transfer_buf(ustor_device* us, unsigned pipe, void* buf, unsigned length, unsigned* act_len) {
    usb_fill_bulk_urb(us->work_urb, us->usb_dev, pipe, buf, length, blocking_done, nullptr);
    int result = ustor_msg_common(us, 0);
    // Stored before the status is interpreted, because a stall sends a control message through the
    // same URB and changes actual_length.
    if (act_len) *act_len = us->work_urb->actual_length;
    return ustor_interpret_urb_result(us, pipe, length, result, us->work_urb->actual_length);
}

// The command's data as one scatter-gather request; an abort cancels it.
static int ustor_bulk_transfer_sglist(ustor_device* us, unsigned pipe, scatterlist* sg, unsigned nents,
                                      unsigned length, unsigned* act_len) {
    *act_len = 0;
    if (test_bit(aborting, &us->state)) return USB_STOR_XFER_ERROR;
    if (usb_sg_request_setup(&us->work_sg, us->usb_dev, pipe, 0, sg, (int)nents, length, GFP_NOIO))
        return USB_STOR_XFER_ERROR;
    set_bit(sg_active, &us->state);
    // An abort that came after the first test must still stop the request.
    if (test_bit(aborting, &us->state) && test_and_clear_bit(sg_active, &us->state)) usb_sg_cancel(&us->work_sg);
    usb_sg_request_run(&us->work_sg);
    clear_bit(sg_active, &us->state);
    *act_len = (unsigned)us->work_sg.bytes;
    return ustor_interpret_urb_result(us, pipe, length, us->work_sg.status, *act_len);
}

// The residue is recorded for failed transfers too: 4096 bytes asked and 512 moved leave 3584, and
// a request that never started leaves the whole length.
static int ustor_bulk_srb(ustor_device* us, unsigned pipe, scsi_command* cmd) {
    unsigned partial = 0;
    int result = ustor_bulk_transfer_sglist(us, pipe, cmd->sdb.sgl, cmd->sdb.nents, scsi_bufflen(cmd), &partial);
    scsi_set_resid(cmd, scsi_bufflen(cmd) - partial);
    return result;
}

// Copies between a flat buffer and the command's scatter-gather list, keeping its place in *sgptr
// and *offset so that calls can be chained. A null *sgptr means the first entry. With entries of 8
// and 100 bytes and a buflen of 13, it takes 8 bytes and then 5, and leaves offset 5 in the second
// entry. The return value is below buflen if the list ends first; *sgptr is null then, so the
// chain must stop there.
unsigned ustor_access_xfer_buf(u8* buffer, unsigned buflen, scsi_command* cmd, scatterlist** sgptr,
                               unsigned* offset, bool to_buffer) {
    unsigned cnt = 0;
    scatterlist* sg = *sgptr ? *sgptr : cmd->sdb.sgl;
    if (!cmd->sdb.nents) return 0;
    while (cnt < buflen && sg) {
        unsigned avail = sg->length - *offset;
        unsigned n = min(avail, buflen - cnt);
        u8* p = (u8*)sg_virt(sg) + *offset;
        if (to_buffer)
            memcpy(buffer + cnt, p, n);
        else
            memcpy(p, buffer + cnt, n);
        cnt += n;
        *offset += n;
        if (*offset >= sg->length) {
            sg = sg_next(sg);
            *offset = 0;
        }
    }
    *sgptr = sg;
    return cnt;
}

// Delivers a reply built in memory. It is cut to the command's length, and a shorter one leaves a
// residue: 36 bytes for a 96-byte request give 60.
void ustor_set_xfer_buf(u8* buffer, unsigned buflen, scsi_command* cmd) {
    scatterlist* sg = nullptr;
    unsigned offset = 0;
    buflen = min(buflen, scsi_bufflen(cmd));
    buflen = ustor_access_xfer_buf(buffer, buflen, cmd, &sg, &offset, false);
    if (buflen < scsi_bufflen(cmd)) scsi_set_resid(cmd, scsi_bufflen(cmd) - buflen);
}

// Byte 7 counts the bytes that follow it, so 10 there makes 8 + 10 = 18, the full US_SENSE_SIZE.
static const u8 usb_stor_sense_invalidCDB[US_SENSE_SIZE] = {0x70, 0, ILLEGAL_REQUEST, 0, 0, 0, 0, 10,
                                                             0,    0, 0,               0, 0x24, 0, 0, 0, 0, 0};

// --- Bulk-Only -----------------------------------------------------------------------------

int ustor_bulk_max_lun(ustor_device* us) {
    // The reply is the highest LUN number, not a count: 3 means LUNs 0 to 3. The limit of 16 fits
    // the four LUN bits in the command wrapper. Devices that stall or fail the request are treated
    // as having LUN 0 only.
    us->io_buffer[0] = 0;
    int result = ustor_control_msg(us, us->recv_ctrl_pipe, US_BULK_GET_MAX_LUN, 0xa1, 0, us->intf_number,
                                   us->io_buffer, 1, 10000);
    if (result > 0) {
        if (us->io_buffer[0] >= 16) {
            dev_info(&us->usb_intf->dev, "Max LUN %d is not valid, using 0 instead", us->io_buffer[0]);
            return 0;
        }
        return us->io_buffer[0];
    }
    return 0;
}

// Runs the command, data and status phases in that order; io_buffer holds first the command
// wrapper and later the status wrapper. The result steers ustor_invoke_transport: FAILED makes it
// fetch sense data, ERROR makes it reset the device, and NO_SENSE says that sense_buffer is
// already filled.
int ustor_bulk_transport(scsi_command* cmd, ustor_device* us) {
    u8* cbw = us->io_buffer;
    unsigned transfer_length = scsi_bufflen(cmd);
    bool fake_sense = false;
    unsigned cswlen = 0, cbwlen = (us->quirks & US_FL_BULK32) ? 32 : US_BULK_CB_WRAP_LEN;
    // Clears 32 bytes, not 31, because a US_FL_BULK32 device is sent one byte of padding as well.
    memset(cbw, 0, 32);
    u32 w = cpu_to_le32_(US_BULK_CB_SIGN);
    memcpy(cbw, &w, 4);
    w = ++us->tag;  // the device only echoes it
    memcpy(cbw + 4, &w, 4);
    w = cpu_to_le32_(transfer_length);
    memcpy(cbw + 8, &w, 4);
    cbw[12] = cmd->sc_data_direction == DMA_FROM_DEVICE ? 0x80 : 0;
    // Only four bits hold the LUN. Under US_FL_SCM_MULT_TARG the upper four carry the target id,
    // so id 2 with LUN 1 gives 0x21.
    cbw[13] = (u8)(cmd->device->lun & 0x0f);
    if (us->quirks & US_FL_SCM_MULT_TARG) cbw[13] |= (u8)(cmd->device->id << 4);
    cbw[14] = (u8)cmd->cmd_len;
    memcpy(cbw + 15, cmd->cmnd, cmd->cmd_len);

    int result = ustor_bulk_transfer_buf(us, us->send_bulk_pipe, cbw, cbwlen, nullptr);
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    if (us->quirks & US_FL_GO_SLOW) udelay(125);

    u8 csw[US_BULK_CS_WRAP_LEN];
    bool have_csw = false;
    if (transfer_length) {
        unsigned pipe = cmd->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = ustor_bulk_srb(us, pipe, cmd);
        // Short and stalled data phases go on, since the device still owes a status wrapper that
        // has to be read before the next command.
        if (result == USB_STOR_XFER_ERROR) return USB_STOR_TRANSPORT_ERROR;
        if (result == USB_STOR_XFER_LONG) fake_sense = true;
        if (result == USB_STOR_XFER_SHORT && cmd->sc_data_direction == DMA_FROM_DEVICE &&
            transfer_length - scsi_get_resid(cmd) == US_BULK_CS_WRAP_LEN) {
            // A status block where the data should be: the device skipped its data.
            scatterlist* sg = nullptr;
            unsigned offset = 0;
            if (ustor_access_xfer_buf(csw, US_BULK_CS_WRAP_LEN, cmd, &sg, &offset, true) == US_BULK_CS_WRAP_LEN) {
                u32 sig;
                memcpy(&sig, csw, 4);
                // Thirteen bytes could be real data, so the signature decides. If it matches, the
                // bytes are wiped from the data buffer, the residue becomes the full length, and
                // no second status is read because the device has already sent it.
                if (le32_to_cpu_(sig) == US_BULK_CS_SIGN) {
                    static const u8 zero[US_BULK_CS_WRAP_LEN] = {};
                    sg = nullptr;
                    offset = 0;
                    ustor_access_xfer_buf((u8*)zero, US_BULK_CS_WRAP_LEN, cmd, &sg, &offset, false);
                    scsi_set_resid(cmd, transfer_length);
                    have_csw = true;
                }
            }
        }
    }
    if (!have_csw) {
        result = ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, &cswlen);
        // An empty packet left from the data phase can turn up in place of the status, so an empty
        // read is tried once more.
        if (result == USB_STOR_XFER_SHORT && cswlen == 0)
            result = ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, &cswlen);
        // The halt was cleared while the result was interpreted, so the read can simply be
        // repeated. A second stall counts as an error.
        if (result == USB_STOR_XFER_STALLED)
            result = ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, US_BULK_CS_WRAP_LEN, nullptr);
        if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
        memcpy(csw, us->io_buffer, US_BULK_CS_WRAP_LEN);
    }
    u32 sig, tag, residue_le;
    memcpy(&sig, csw, 4);
    memcpy(&tag, csw + 4, 4);
    memcpy(&residue_le, csw + 8, 4);
    u8 status = csw[12];
    // The tag was sent in the CPU's own byte order and is compared the same way, hence no swap.
    if ((tag != us->tag && !(us->quirks & US_FL_BULK_IGNORE_TAG)) || status > 2) return USB_STOR_TRANSPORT_ERROR;
    // The first signature seen becomes the device's reference. Later wrappers must match that
    // value and not the standard constant, so a device with an odd but constant signature works.
    if (!us->csw_signature)
        us->csw_signature = sig;
    else if (sig != us->csw_signature)
        return USB_STOR_TRANSPORT_ERROR;
    unsigned residue = le32_to_cpu_(residue_le);
    if (residue && !(us->quirks & US_FL_IGNORE_RESIDUE)) {
        // The full 36 or 8 bytes arrived with good status and yet the device claims a residue. Its
        // residue field is then not believed for this command or later ones.
        if (status == 0 && scsi_get_resid(cmd) == 0 &&
            ((cmd->cmnd[0] == INQUIRY && transfer_length == 36) ||
             (cmd->cmnd[0] == READ_CAPACITY && transfer_length == 8))) {
            us->quirks |= US_FL_IGNORE_RESIDUE;
        } else {
            // A device may pad its data and tell so only in the residue, so the larger of the two
            // counts wins. The clipping keeps the residue within the request.
            residue = min(residue, transfer_length);
            scsi_set_resid(cmd, max(scsi_get_resid(cmd), residue));
        }
    }
    switch (status) {
    case 0:
        // The device reported success but sent more than was asked, so the command is failed with
        // ready-made sense data instead of a REQUEST SENSE.
        if (fake_sense) {
            memcpy(cmd->sense_buffer, usb_stor_sense_invalidCDB, sizeof usb_stor_sense_invalidCDB);
            return USB_STOR_TRANSPORT_NO_SENSE;
        }
        return USB_STOR_TRANSPORT_GOOD;
    case 1: return USB_STOR_TRANSPORT_FAILED;
    default: return USB_STOR_TRANSPORT_ERROR;  // phase error: reset the device
    }
}

// --- Control/Bulk/Interrupt -------------------------------------------------------------------

int ustor_cb_transport(scsi_command* cmd, ustor_device* us) {
    // The command block travels in a control request and the data over a bulk pipe. Only
    // USB_PR_CBI reads a status afterwards; for the others GOOD means no more than that the
    // transfers worked.
    unsigned transfer_length = scsi_bufflen(cmd);
    unsigned pipe = 0;
    memcpy(us->io_buffer, cmd->cmnd, cmd->cmd_len);
    int result = ustor_ctrl_transfer(us, us->send_ctrl_pipe, US_CBI_ADSC, 0x21, 0, us->intf_number, us->io_buffer,
                                     cmd->cmd_len);
    // A stall here is the device refusing the command, not a broken transport, so it leads to
    // REQUEST SENSE and not to a reset.
    if (result == USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_FAILED;
    if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    if (transfer_length) {
        pipe = cmd->sc_data_direction == DMA_FROM_DEVICE ? us->recv_bulk_pipe : us->send_bulk_pipe;
        result = ustor_bulk_srb(us, pipe, cmd);
        if (result == USB_STOR_XFER_STALLED) goto failed;
        // Depends on the numeric order of the transfer codes: those above STALLED are fatal.
        if (result > USB_STOR_XFER_STALLED) return USB_STOR_TRANSPORT_ERROR;
    }
    if (us->protocol != USB_PR_CBI) return USB_STOR_TRANSPORT_GOOD;
    {
        usb_fill_int_urb(us->work_urb, us->usb_dev, us->recv_intr_pipe, us->io_buffer, 2, blocking_done, nullptr,
                         us->ep_interval);
        int r = ustor_msg_common(us, 0);
        result = ustor_interpret_urb_result(us, us->recv_intr_pipe, 2, r, us->work_urb->actual_length);
        if (result != USB_STOR_XFER_GOOD) return USB_STOR_TRANSPORT_ERROR;
    }
    if (us->subclass == USB_SC_UFI) {
        // On UFI devices these two commands leave the sense codes alone, so the status bytes may
        // still describe an earlier command and are ignored.
        if (cmd->cmnd[0] == REQUEST_SENSE || cmd->cmnd[0] == INQUIRY) return USB_STOR_TRANSPORT_GOOD;
        if (us->io_buffer[0]) goto failed;
        return USB_STOR_TRANSPORT_GOOD;
    }
    if (us->io_buffer[0]) goto failed;
    switch (us->io_buffer[1] & 0x0f) {
    case 0: return USB_STOR_TRANSPORT_GOOD;
    case 1: goto failed;
    default: return USB_STOR_TRANSPORT_ERROR;
    }
failed:
    if (pipe) ustor_clear_halt(us, pipe);
    return USB_STOR_TRANSPORT_FAILED;
}

// --- resets ----------------------------------------------------------------------------------------

static int ustor_reset_common(ustor_device* us, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                              u16 size) {
    // Tested here and again after the pause, so that an unplugged device gets no further requests.
    // The pause of up to six seconds lets the device recover and ends early once disconnecting is
    // set and delay_wait is woken.
    if (test_bit(disconnecting, &us->state)) return -EIO;
    int result = ustor_control_msg(us, us->send_ctrl_pipe, request, requesttype, value, index, data, size, 5000);
    if (result < 0) return result;
    wait_event_interruptible_timeout(us->delay_wait, test_bit(disconnecting, &us->state), 6 * HZ);
    if (test_bit(disconnecting, &us->state)) return -EIO;
    int r1 = ustor_clear_halt(us, us->recv_bulk_pipe);
    int r2 = ustor_clear_halt(us, us->send_bulk_pipe);
    // Both halts are cleared even if the first attempt fails; the first error is the one returned.
    return r1 < 0 ? r1 : r2;
}

int ustor_bulk_reset(ustor_device* us) {
    return ustor_reset_common(us, US_BULK_RESET_REQUEST, 0x21, 0, us->intf_number, nullptr, 0);
}

// The reset is itself a 12-byte command block, sent with the same request number as a normal
// command. It overwrites io_buffer.
int ustor_cb_reset(ustor_device* us) {
    memset(us->io_buffer, 0xff, 12);
    us->io_buffer[0] = 0x1d;
    us->io_buffer[1] = 0x04;
    return ustor_reset_common(us, 0, 0x21, 0, us->intf_number, us->io_buffer, 12);
}

int ustor_port_reset(ustor_device* us) {
    if (us->usb_dev->quirks & UQ_NO_RESET) return -EPERM;
    int result = usb_lock_device_for_reset(us->usb_dev, us->usb_intf);
    if (result < 0) return result;
    // Looked at under the device lock, as a disconnect may have begun while this call waited for
    // it.
    if (test_bit(disconnecting, &us->state)) {
        result = -EIO;
    } else {
        result = usb_reset_device(us->usb_dev);
    }
    mutex_unlock(&us->usb_dev->dev.lock);
    return result;
}

// Set aborting before calling this. A transfer that is submitted but has not yet raised its bit is
// missed here and stops only through its own test of aborting.
void ustor_stop_transport(ustor_device* us) {
    if (test_and_clear_bit(urb_active, &us->state)) usb_unlink_urb(us->work_urb);
    if (test_and_clear_bit(sg_active, &us->state)) usb_sg_cancel(&us->work_sg);
}

// The caller holds the host lock. ustor_report_bus_reset takes that lock itself and must be called
// without it.
void ustor_report_device_reset(ustor_device* us) {
    scsi_host* host = us_to_host(us);
    scsi_note_target_reset(host, 0, 0);
    if (us->quirks & US_FL_SCM_MULT_TARG)
        for (unsigned i = 1; i < host->max_id; ++i) scsi_note_target_reset(host, 0, i);
}

void ustor_report_bus_reset(ustor_device* us) {
    scsi_host* host = us_to_host(us);
    spinlock_irqsave_guard g(host->host_lock);
    scsi_note_bus_reset(host, 0);
}

// --- the command driver ------------------------------------------------------------------------

static bool is_ata_passthrough(const u8* cdb) { return cdb[0] == 0xa1 || cdb[0] == 0x85; }

// Handles devices that fail on the last sector. One complete success there turns the workaround
// off; the first two failures keep their result, and the third becomes a medium error.
static void last_sector_hacks(ustor_device* us, scsi_command* cmd) {
    if (!us->last_sector_workaround) return;
    if (cmd->cmnd[0] != READ_10 && cmd->cmnd[0] != WRITE_10) goto done;
    {
        blk_request* rq = scsi_cmd_to_rq(cmd);
        blk_disk* disk = rq->q->disk;
        if (!disk) goto done;
        u32 sector = (u32)cmd->cmnd[2] << 24 | cmd->cmnd[3] << 16 | cmd->cmnd[4] << 8 | cmd->cmnd[5];
        // Capacity is in 512-byte units. With 4096-byte sectors 8000 units are 8000 / 8 = 1000
        // sectors, and sector 999 is the last.
        u64 cap = get_capacity(disk) / (cmd->device->sector_size >> 9);
        if (cap > 0xffffffffull || (u64)sector + 1 != cap) goto done;
        if (cmd->result == 0 && scsi_get_resid(cmd) == 0) {
            us->last_sector_workaround = 0;
        } else if (++us->last_sector_failures < 3) {
            return;
        } else {
            cmd->result = SAM_STAT_CHECK_CONDITION;
            scsi_build_sense_buffer(cmd->sense_buffer, MEDIUM_ERROR, 0x14, 0);
        }
        return;
    }
done:
    // TEST UNIT READY leaves the count alone, so one sent between two attempts does not hide
    // repeated failures.
    if (cmd->cmnd[0] != TEST_UNIT_READY) us->last_sector_failures = 0;
}

// Called with device_lock held; the reset path drops it and takes it again. Turns the transport's
// verdict into cmd->result, with sense data where needed.
void ustor_invoke_transport(scsi_command* cmd, ustor_device* us) {
    scsi_set_resid(cmd, 0);
    int result = us->transport(cmd, us);
    bool need_auto_sense = false;
    if (test_bit(timed_out, &us->state)) {
        set_host_byte(cmd, DID_ABORT);
        goto reset;
    }
    if (result == USB_STOR_TRANSPORT_ERROR) {
        cmd->result = (u32)DID_ERROR << 16;
        goto reset;
    }
    if (result == USB_STOR_TRANSPORT_NO_SENSE) {
        cmd->result = SAM_STAT_CHECK_CONDITION;
        last_sector_hacks(us, cmd);
        return;
    }
    cmd->result = SAM_STAT_GOOD;
    // These protocols have no status phase, so a failed write or a failed command without data
    // shows only in the sense data.
    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_DPCM_USB) && cmd->sc_data_direction != DMA_FROM_DEVICE)
        need_auto_sense = true;
    if ((us->quirks & US_FL_SENSE_AFTER_SYNC) && cmd->cmnd[0] == SYNCHRONIZE_CACHE) need_auto_sense = true;
    if (result == USB_STOR_TRANSPORT_FAILED) need_auto_sense = true;
    if (is_ata_passthrough(cmd->cmnd) && result == USB_STOR_TRANSPORT_GOOD &&
        !(us->quirks & (US_FL_SANE_SENSE | US_FL_BAD_SENSE)) && !(cmd->cmnd[2] & 0x20))
        us->quirks |= US_FL_SANE_SENSE;

    if (need_auto_sense) {
        int sense_size = (us->quirks & US_FL_SANE_SENSE) ? SCSI_SENSE_BUFFERSIZE : US_SENSE_SIZE;
        int temp;
        for (;;) {
            // The command becomes REQUEST SENSE for the time of the
            // transfer; the reply goes into a buffer of its own.
            scsi_eh_saved saved;
            u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
            memset(us->sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
            scsi_eh_save_and_prepare(cmd, &saved, nullptr, 0, (unsigned)sense_size, us->sense_buf);
            cmd->cmd_len = (us->subclass == USB_SC_RBC || us->subclass == USB_SC_SCSI || us->subclass == USB_SC_CYP_ATACB)
                               ? 6 : 12;
            // Calls the transport directly and not this function, so a failing REQUEST SENSE
            // cannot start another one.
            temp = us->transport(cmd, us);
            memcpy(sense, us->sense_buf, (size_t)sense_size);
            scsi_eh_restore_saved(cmd, &saved);
            if (test_bit(timed_out, &us->state)) {
                set_host_byte(cmd, DID_ABORT);
                if (sense_size != US_SENSE_SIZE) {
                    us->quirks &= ~US_FL_SANE_SENSE;
                    us->quirks |= US_FL_BAD_SENSE;
                }
                goto reset;
            }
            // The device refused the long request, so the short size is used from now on. With
            // sense_size at 18 this branch cannot be taken again, which bounds the loop.
            if (temp == USB_STOR_TRANSPORT_FAILED && sense_size != US_SENSE_SIZE) {
                us->quirks &= ~US_FL_SANE_SENSE;
                us->quirks |= US_FL_BAD_SENSE;
                sense_size = US_SENSE_SIZE;
                continue;
            }
            if (temp != USB_STOR_TRANSPORT_GOOD) {
                cmd->result = (u32)DID_ERROR << 16;
                if (!(us->quirks & US_FL_SCM_MULT_TARG)) goto reset;
                return;
            }
            memcpy(cmd->sense_buffer, sense, SCSI_SENSE_BUFFERSIZE);
            break;
        }
        u8* sb = cmd->sense_buffer;
        // The device holds more sense data than was read: a length of 24 means 32 bytes, but only
        // 18 were fetched. The length is cut to 10 to match, and later requests use the large
        // size.
        if (sb[7] > 10 && !(us->quirks & (US_FL_SANE_SENSE | US_FL_BAD_SENSE)) && (sb[0] & 0x7c) == 0x70) {
            us->quirks |= US_FL_SANE_SENSE;
            sb[7] = 10;
        }
        scsi_sense_header sshdr;
        scsi_normalize_sense(sb, SCSI_SENSE_BUFFERSIZE, &sshdr);
        cmd->result = SAM_STAT_CHECK_CONDITION;
        // The mask keeps the filemark and incorrect-length bits, which carry meaning even with a
        // zero sense key. Descriptor format (0x72 and up) does not have them in byte 2.
        u8 fm_ili = (sshdr.response_code >= 0x72 ? 0 : sb[2]) & 0xa0;
        if (sshdr.sense_key == 0 && sshdr.asc == 0 && sshdr.ascq == 0 && !fm_ili) {
            // Empty sense data is read in the light of the transport: if that was GOOD, nothing
            // went wrong; if it reported a failure, the command ends as a hardware error.
            if (result == USB_STOR_TRANSPORT_GOOD) {
                cmd->result = SAM_STAT_GOOD;
                sb[0] = 0;
            } else if (!is_ata_passthrough(cmd->cmnd)) {
                cmd->result = (u32)DID_ERROR << 16;
                if ((sshdr.response_code & 0x72) == 0x72)
                    sb[1] = HARDWARE_ERROR;
                else
                    sb[2] = HARDWARE_ERROR;
            }
        }
    }
    // A READ(10) that fails after an earlier one worked is retried once at once. The success bit
    // is cleared with it, so a second failure in a row is reported.
    if ((us->quirks & US_FL_INITIAL_READ10) && cmd->cmnd[0] == READ_10) {
        if (cmd->result == SAM_STAT_GOOD)
            set_bit(read10_succeeded, &us->state);
        else if (test_and_clear_bit(read10_succeeded, &us->state))
            set_bit(read10_retry_needed, &us->state);
        if (test_and_clear_bit(read10_retry_needed, &us->state)) {
            cmd->result = (u32)DID_IMM_RETRY << 16;
            cmd->sense_buffer[0] = 0;
        }
    }
    if ((cmd->result == SAM_STAT_GOOD || cmd->sense_buffer[2] == 0) &&
        scsi_bufflen(cmd) - scsi_get_resid(cmd) < cmd->underflow)
        cmd->result = (u32)DID_ERROR << 16;
    last_sector_hacks(us, cmd);
    return;

reset: {
    scsi_host* host = us_to_host(us);
    {
        spinlock_irqsave_guard g(host->host_lock);
        // Both bits change under the host lock. aborting has to be cleared before the reset, or
        // ustor_msg_common would refuse the recovery messages.
        set_bit(resetting, &us->state);
        clear_bit(aborting, &us->state);
    }
    mutex_unlock(&us->device_lock);
    int r = ustor_port_reset(us);
    mutex_lock(&us->device_lock);
    // Without a port reset the class-specific reset is the fallback, and the SCSI layer is told
    // here.
    if (r < 0) {
        {
            spinlock_irqsave_guard g(host->host_lock);
            ustor_report_device_reset(us);
        }
        us->reset_transport(us);
    }
    clear_bit(resetting, &us->state);
    last_sector_hacks(us, cmd);
}
}

// --- protocol handlers --------------------------------------------------------------------------

void ustor_transparent_scsi_command(scsi_command* cmd, ustor_device* us) { ustor_invoke_transport(cmd, us); }

// Pads with zeros: a 6-byte command gets bytes 6 to 11 cleared and a length of 12, while longer
// ones stay as they are.
void ustor_pad12_command(scsi_command* cmd, ustor_device* us) {
    for (unsigned i = cmd->cmd_len; i < 12; ++i) cmd->cmnd[i] = 0;
    if (cmd->cmd_len < 12) cmd->cmd_len = 12;
    ustor_invoke_transport(cmd, us);
}

void ustor_ufi_command(scsi_command* cmd, ustor_device* us) {
    for (unsigned i = cmd->cmd_len; i < 12; ++i) cmd->cmnd[i] = 0;
    cmd->cmd_len = 12;
    switch (cmd->cmnd[0]) {
    // UFI replies have fixed sizes, so the allocation length is overwritten whatever the caller
    // asked for: 36, 8 or 18 bytes.
    case INQUIRY: cmd->cmnd[4] = 36; break;
    case MODE_SENSE_10:
        cmd->cmnd[7] = 0;
        cmd->cmnd[8] = 8;
        break;
    case REQUEST_SENSE: cmd->cmnd[4] = 18; break;
    default: break;
    }
    ustor_invoke_transport(cmd, us);
}
