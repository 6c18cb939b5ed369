// SMBus transactions, emulated over one or two I2C messages (no adapter of
// this machine has a native SMBus operation), with packet error checking;
// and the class-based detection that probes addresses with them.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "i2c-core.h"

namespace {
// Callers enter through i2c_smbus_xfer, which takes the bus lock and hands over to
// __i2c_smbus_xfer; that one calls the adapter's own SMBus handler or falls back to
// i2c_smbus_xfer_emulated. The emulation lays the call out as one or two messages in stack
// buffers, sends them with __i2c_transfer and copies any reply into the caller's smbus_data. The
// checksum helpers run around that transfer and all rest on this bitwise CRC. i2c_detect walks a
// driver's address list, probes through the same locked path and makes a client for each device
// the driver recognises.
u8 crc8(u16 data) {
    for (int i = 0; i < 8; i++) {
        // The polynomial 0x107 is lined up with bit 15, so the XOR clears the top bit before the
        // shift drops it. Input 0x0100 shifts up to 0x8000 in seven rounds, then becomes 0x0380
        // and 0x0700, giving 0x07.
        if (data & 0x8000) data = (u16)(data ^ (0x1070u << 3));
        data = (u16)(data << 1);
    }
    return (u8)(data >> 8);
}

u8 i2c_smbus_msg_pec(u8 pec, i2c_message* msg) {
    // The checksum covers the address byte as it appears on the wire: 0x70 counts as 0xe0 for a
    // write and 0xe1 for a read.
    u8 addr = (u8)((msg->addr << 1) | !!(msg->flags & I2C_M_RD));
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

void i2c_smbus_add_pec(i2c_message* msg) {
    // The buffer needs one spare byte past len. The checksum is stored before len grows, so it
    // does not cover itself.
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

int i2c_smbus_check_pec(u8 cpec, i2c_message* msg) {
    // Dropping the checksum byte from len first leaves just the data for the recomputation. A cpec
    // other than 0 carries on from the write message that came before the read.
    u8 rpec = msg->buf[--msg->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    if (rpec != cpec) return -EBADMSG;
    return 0;
}


int i2c_smbus_xfer_emulated(i2c_bus_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                            int size, smbus_data* data) {
    // Room for the command, a count byte, 32 data bytes and a checksum; the reply buffer below has
    // no command byte and is one shorter.
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    i2c_message msg[2] = {{addr, flags, 1, msgbuf0}, {addr, (u16)(flags | I2C_M_RD), 0, msgbuf1}};
    // A quick command has no data byte that a checksum could follow, and I2C block transfers go
    // without one too.
    bool wants_pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    msgbuf0[0] = command;
    switch (size) {
    case I2C_SMBUS_QUICK:
        msg[0].len = 0;
        msg[0].flags = (u16)(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        // A plain byte read has no command phase: the reply lands in msgbuf0, over the command.
        // For a write, the command byte itself is the data.
        if (read_write == I2C_SMBUS_READ) msg[0].flags = (u16)(I2C_M_RD | flags);
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) msg[1].len = 1;
        else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) msg[1].len = 2;
        else {
            msg[0].len = 3;
            msgbuf0[1] = (u8)(data->word & 0xff);
            msgbuf0[2] = (u8)(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        // A process call writes and then reads whatever direction the caller gave; forcing READ
        // makes the copy-out below run.
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = (u8)(data->word & 0xff);
        msgbuf0[2] = (u8)(data->word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            // The device's first byte tells how many follow, so the length starts at 1 and the
            // adapter extends it during the transfer.
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;
        } else {
            msg[0].len = (u16)(data->block[0] + 2);
            // The limit must be tested before the copy, which would otherwise overrun msgbuf0. A
            // count of 3 gives len 5: command, count and three data bytes; a count of 33 gives 35
            // and is refused.
            if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            memcpy(msgbuf0 + 1, data->block, (size_t)msg[0].len - 1);
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        nmsgs = 2;
        read_write = I2C_SMBUS_READ;
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        msg[0].len = (u16)(data->block[0] + 2);
        memcpy(msgbuf0 + 1, data->block, (size_t)msg[0].len - 1);
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block %s size %d\n", read_write == I2C_SMBUS_READ ? "read" : "write",
                    data->block[0]);
            return -EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            // Here block[0] is the caller's requested length, in both directions, and is never
            // sent on the bus.
            msg[1].len = data->block[0];
        } else {
            msg[0].len = (u16)(data->block[0] + 1);
            memcpy(msgbuf0 + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }
    if (wants_pec) {
        if (!(msg[0].flags & I2C_M_RD)) {
            // A lone write carries its checksum at the end. With two messages the write's checksum
            // is kept as the seed for checking the reply, whose length grows by one to take in the
            // device's checksum byte.
            if (nmsgs == 1) i2c_smbus_add_pec(&msg[0]);
            else partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
        }
        if (msg[nmsgs - 1].flags & I2C_M_RD) msg[nmsgs - 1].len++;
    }
    int status = __i2c_transfer(adapter, msg, nmsgs);
    if (status < 0) return status;
    // Fewer messages completed than were queued counts as a failure, so a partial reply is not
    // copied out.
    if (status != nmsgs) return -EIO;
    if (wants_pec && (msg[nmsgs - 1].flags & I2C_M_RD)) {
        status = i2c_smbus_check_pec(partial_pec, &msg[nmsgs - 1]);
        if (status < 0) return status;
    }
    if (read_write == I2C_SMBUS_READ) {
        // A quick read has no case here, so its data pointer may be null.
        switch (size) {
        case I2C_SMBUS_BYTE: data->byte = msgbuf0[0]; break;
        case I2C_SMBUS_BYTE_DATA: data->byte = msgbuf1[0]; break;
        case I2C_SMBUS_WORD_DATA:
        // The low byte comes first: 0x5a then 0x12 gives 0x125a.
        case I2C_SMBUS_PROC_CALL: data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8)); break;
        case I2C_SMBUS_I2C_BLOCK_DATA: memcpy(data->block + 1, msgbuf1, data->block[0]); break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The count comes from the device and sets the size of the copy, so it is bounded
            // first.
            if (msgbuf1[0] > I2C_SMBUS_BLOCK_MAX) {
                dev_err(&adapter->dev, "Invalid block size returned: %d\n", msgbuf1[0]);
                return -EPROTO;
            }
            memcpy(data->block, msgbuf1, (size_t)msgbuf1[0] + 1);
            break;
        }
    }
    return 0;
}
}  // namespace

extern "C" u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count) {
    // Each byte is folded into the running value, so a checksum can be built in pieces by passing
    // the last result back as crc.
    for (size_t i = 0; i < count; i++) crc = crc8((u16)((crc ^ p[i]) << 8));
    return crc;
}

// Expects the bus lock to be held already; i2c_smbus_xfer is the form that takes it.
extern "C" int __i2c_smbus_xfer(i2c_bus_adapter* adapter, u16 addr, unsigned short flags, char read_write,
                                u8 command, int protocol, smbus_data* data) {
    if (adapter->locked_flags & 1) {
        // The atomic OR returns the old bits, so the warning is printed once until bit 2 is
        // cleared, while each such call still fails.
        if (!(__atomic_fetch_or(&adapter->locked_flags, 2ul, __ATOMIC_SEQ_CST) & 2))
            dev_warn(&adapter->dev, "%s %s: Transfer while suspended\n", dev_driver_string(&adapter->dev),
                     dev_name(&adapter->dev));
        return -ESHUTDOWN;
    }
    if (data && read_write == I2C_SMBUS_WRITE &&
        (protocol == I2C_SMBUS_BLOCK_DATA || protocol == I2C_SMBUS_BLOCK_PROC_CALL ||
         protocol == I2C_SMBUS_I2C_BLOCK_DATA) &&
        (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX))
        return -EINVAL;
    // A process call sends its block even when the caller says READ, so its count is checked
    // without regard to direction.
    if (data && (protocol == I2C_SMBUS_BLOCK_PROC_CALL) && (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX))
        return -EINVAL;
    flags &= I2C_CLIENT_SCCB | I2C_CLIENT_PEC | I2C_CLIENT_TEN;
    auto xfer_func = adapter->algo->smbus_xfer;
    if (i2c_in_atomic_xfer_mode()) {
        // In atomic mode the order is the atomic SMBus handler, then emulation over xfer_atomic,
        // which a null xfer_func selects. With neither, the ordinary handler stays in place.
        if (adapter->algo->smbus_xfer_atomic) xfer_func = adapter->algo->smbus_xfer_atomic;
        else if (adapter->algo->xfer_atomic) xfer_func = nullptr;
    }
    if (xfer_func) {
        unsigned long orig_jiffies = jiffies;
        int res = 0;
        // With retries at 3 the handler runs at most four times, and again only after -EAGAIN. The
        // time-out is measured from before the first try and tested after each, so it never
        // prevents the first.
        for (int tries = 0; tries <= adapter->retries; tries++) {
            res = xfer_func(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN) break;
            if (time_after(jiffies, orig_jiffies + (unsigned long)adapter->timeout)) break;
        }
        // Emulation takes over when the handler lacks this operation and plain transfers exist;
        // any other result, success included, is final.
        if (res != -EOPNOTSUPP || !adapter->algo->xfer) return res;
    }
    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

extern "C" int i2c_smbus_xfer(i2c_bus_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                              int protocol, smbus_data* data) {
    if (i2c_in_atomic_xfer_mode()) {
        WARN(!adapter->algo->xfer_atomic && !adapter->algo->smbus_xfer_atomic,
             "No atomic I2C transfer handler for '%s'", dev_name(&adapter->dev));
        // Waiting for the lock could sleep, so a held bus gives -EAGAIN here. A missing atomic
        // handler merely warns and the transfer goes ahead.
        if (!adapter->lock_ops->trylock_bus(adapter, I2C_LOCK_SEGMENT)) return -EAGAIN;
    } else {
        adapter->lock_ops->lock_bus(adapter, I2C_LOCK_SEGMENT);
    }
    int res = __i2c_smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
    adapter->lock_ops->unlock_bus(adapter, I2C_LOCK_SEGMENT);
    return res;
}

extern "C" int i2c_smbus_read_byte_data(const i2c_client_dev* client, u8 command) {
    smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BYTE_DATA, &data);
    // The byte is returned as 0 to 255, which cannot be confused with a negative error.
    return status < 0 ? status : data.byte;
}

extern "C" int i2c_smbus_write_byte_data(const i2c_client_dev* client, u8 command, u8 value) {
    smbus_data data;
    data.byte = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BYTE_DATA, &data);
}

extern "C" int i2c_smbus_read_word_data(const i2c_client_dev* client, u8 command) {
    smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}

// ---- class-based detection ----

namespace {
int i2c_default_probe(i2c_bus_adapter* adap, unsigned short addr) {
    int err;
    smbus_data dummy;
    // These two ranges are probed with a byte read even where quick writes are supported;
    // elsewhere the byte read is the fallback.
    if ((addr >= 0x30 && addr <= 0x37) || (addr >= 0x50 && addr <= 0x5f) ||
        !i2c_has_functionality(adap, I2C_FUNC_SMBUS_QUICK)) {
        if (!i2c_has_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE)) {
            dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
            return 0;
        }
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    } else {
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    }
    // Any error, not just a missing acknowledge, counts as no device.
    return err >= 0;
}

int busy_child(device* dev, void* addrp) {
    i2c_client_dev* client = i2c_verify_client(dev);
    // A nonzero result ends the walk over the children. Children that are not I2C clients are
    // passed over, and the client's flags are not compared.
    return client && client->addr == *(unsigned short*)addrp ? -EBUSY : 0;
}
}  // namespace

int i2c_detect(i2c_bus_adapter* adapter, i2c_client_driver* driver) {
    const unsigned short* address_list = driver->address_list;
    if (!driver->detect || !address_list) return 0;
    // Just the exact value stops detection; an adapter with this bit beside others still detects
    // and warns further down.
    if (adapter->class_bits == I2C_CLASS_DEPRECATED) return 0;
    if (!(adapter->class_bits & driver->class_bits)) return 0;
    // One zeroed scratch client serves every address in turn; it is never registered and is freed
    // at the end.
    i2c_client_dev* temp = (i2c_client_dev*)kzalloc(sizeof(i2c_client_dev), GFP_KERNEL);
    if (!temp) return -ENOMEM;
    temp->adapter = adapter;
    int err = 0;
    for (int i = 0; address_list[i] != 0xfffe; i++) {
        unsigned short addr = address_list[i];
        // One address outside 0x08 to 0x77 ends the whole scan with -EINVAL, but clients already
        // made stay.
        if (addr < 0x08 || addr > 0x77) {
            dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
            err = -EINVAL;
            break;
        }
        if (device_for_each_child(&adapter->dev, &addr, busy_child)) continue;
        if (!i2c_default_probe(adapter, addr)) continue;
        // Cleared for each address, so a name left by an earlier detect call cannot pass the check
        // on type below.
        i2c_board_record info = {};
        info.addr = addr;
        temp->addr = addr;
        err = driver->detect(temp, &info);
        if (err) {
            if (err == -ENODEV) {
                // -ENODEV means the driver does not know this device. Resetting err keeps it from
                // becoming the result when this was the last address.
                err = 0;
                continue;
            }
            break;
        }
        if (!info.type[0]) {
            dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
            continue;
        }
        if (adapter->class_bits & I2C_CLASS_DEPRECATED)
            dev_warn(&adapter->dev,
                     "This adapter will soon drop class based instantiation of devices. Please make sure client "
                     "0x%02x gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices.rst' "
                     "for details.\n",
                     info.addr);
        i2c_client_dev* client = i2c_new_client(adapter, &info);
        // The driver's list keeps track of the clients that detection made. A failed creation is
        // logged, leaves err at 0 and lets the scan go on.
        if (!IS_ERR(client)) list_add_tail(&client->detected, &driver->clients);
        else dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
    }
    kfree(temp);
    return err;
}
