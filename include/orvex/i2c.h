// I2C buses (adapters), the devices on them (clients) and their drivers,
// message transfers and the SMBus transactions emulated over them.
#pragma once

#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rtmutex.h>
#include <orvex/types.h>
#include <orvex/completion.h>

// Gives the I2C core's shared structures and its call interface. A transfer is an array of
// i2c_message handed to an adapter, whose algo table carries it out; SMBus calls use that table's
// own hooks or are built from messages. Adapters and clients each embed a device, and the inline
// helpers convert between the two views and keep driver data there. A client points to its
// adapter, so the adapter has to outlive it.
struct module;
struct gpio_desc;
struct of_node;
struct i2c_bus_adapter;
struct i2c_client_dev;
struct irq_domain;
struct software_node_desc;

#define I2C_NAME_SIZE 20
#define I2C_ADAPTER_NAME_SIZE 48

// Message flags.
#define I2C_M_RD 0x0001
// Has the same bit as I2C_CLIENT_TEN, so masking a client's flags with it gives the message flag
// directly: 0x14 & 0x10 = 0x10. Changing one value alone breaks that match.
#define I2C_M_TEN 0x0010
#define I2C_M_DMA_SAFE 0x0200
#define I2C_M_RECV_LEN 0x0400
#define I2C_M_NO_RD_ACK 0x0800
#define I2C_M_IGNORE_NAK 0x1000
#define I2C_M_REV_DIR_ADDR 0x2000
#define I2C_M_NOSTART 0x4000
#define I2C_M_STOP 0x8000

// Client flags.
#define I2C_CLIENT_PEC 0x04
#define I2C_CLIENT_TEN 0x10
#define I2C_CLIENT_SLAVE 0x20
#define I2C_CLIENT_HOST_NOTIFY 0x40
#define I2C_CLIENT_WAKE 0x80
// Two bits, not one: 0x8000 and 0x1000, the values of I2C_M_STOP and I2C_M_IGNORE_NAK. Test it
// with (flags & 0x9000) == 0x9000, since a plain nonzero test also passes with just one of them
// set.
#define I2C_CLIENT_SCCB 0x9000

// The two offsets move an address into a range of its own: ten-bit 0x50 becomes 0xa050 and cannot
// be mixed up with seven-bit 0x50. The highest sum, 0x3ff + 0xa000 + 0x1000 = 0xb3ff, still fits
// in 16 bits.
#define I2C_ADDR_OFFSET_TEN_BIT 0xa000
#define I2C_ADDR_OFFSET_SLAVE 0x1000

// Functionality bits.
#define I2C_FUNC_I2C 0x00000001
#define I2C_FUNC_10BIT_ADDR 0x00000002
#define I2C_FUNC_PROTOCOL_MANGLING 0x00000004
#define I2C_FUNC_SMBUS_PEC 0x00000008
#define I2C_FUNC_NOSTART 0x00000010
#define I2C_FUNC_SMBUS_QUICK 0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE 0x00020000
#define I2C_FUNC_SMBUS_HOST_NOTIFY 0x10000000
// Covers bits 16 to 27, so quick (bit 16) and read-byte (bit 17) are in it, but host notify (bit
// 28) and PEC (bit 3) are not and have to be named separately.
#define I2C_FUNC_SMBUS_EMUL_ALL 0x0fff0000

// Adapter classes.
#define I2C_CLASS_HWMON 0x1
#define I2C_CLASS_DEPRECATED 0x100

// Quirk flags.
#define I2C_AQ_COMB 0x1
#define I2C_AQ_COMB_WRITE_FIRST 0x2
#define I2C_AQ_COMB_READ_SECOND 0x4
#define I2C_AQ_COMB_SAME_ADDR 0x8
#define I2C_AQ_NO_CLK_STRETCH 0x10
#define I2C_AQ_NO_ZERO_LEN_READ 0x20
#define I2C_AQ_NO_ZERO_LEN_WRITE 0x40

#define I2C_LOCK_ROOT_ADAPTER 0x1
#define I2C_LOCK_SEGMENT 0x2

// SMBus.
#define I2C_SMBUS_READ 1
#define I2C_SMBUS_WRITE 0
#define I2C_SMBUS_QUICK 0
#define I2C_SMBUS_BYTE 1
#define I2C_SMBUS_BYTE_DATA 2
#define I2C_SMBUS_WORD_DATA 3
#define I2C_SMBUS_PROC_CALL 4
#define I2C_SMBUS_BLOCK_DATA 5
#define I2C_SMBUS_BLOCK_PROC_CALL 7
#define I2C_SMBUS_I2C_BLOCK_DATA 8
#define I2C_SMBUS_BLOCK_MAX 32

union smbus_data {
    u8 byte;
    u16 word;
    // The 34 bytes hold a count in block[0], up to 32 data bytes from block[1], and one byte
    // beyond them. The members share storage, so the transaction size decides which one is valid.
    u8 block[I2C_SMBUS_BLOCK_MAX + 2];
};

struct i2c_message {
    u16 addr;
    u16 flags;
    // Limits one message to 65535 bytes. A larger int count does not fit: 65536 converts to 0.
    u16 len;
    u8* buf;
};

struct i2c_algorithm_ops {
    int (*xfer)(i2c_bus_adapter* adap, i2c_message* msgs, int num);
    int (*xfer_atomic)(i2c_bus_adapter* adap, i2c_message* msgs, int num);
    int (*smbus_xfer)(i2c_bus_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                      int size, smbus_data* data);
    int (*smbus_xfer_atomic)(i2c_bus_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command,
                             int size, smbus_data* data);
    u32 (*functionality)(i2c_bus_adapter* adap);
};

struct i2c_lock_ops {
    void (*lock_bus)(i2c_bus_adapter* adap, unsigned int flags);
    int (*trylock_bus)(i2c_bus_adapter* adap, unsigned int flags);
    void (*unlock_bus)(i2c_bus_adapter* adap, unsigned int flags);
};

struct i2c_recovery_ops {
    int (*recover_bus)(i2c_bus_adapter* adap);
    int (*get_scl)(i2c_bus_adapter* adap);
    void (*set_scl)(i2c_bus_adapter* adap, int val);
    int (*get_sda)(i2c_bus_adapter* adap);
    void (*set_sda)(i2c_bus_adapter* adap, int val);
    int (*get_bus_free)(i2c_bus_adapter* adap);
    void (*prepare_recovery)(i2c_bus_adapter* adap);
    void (*unprepare_recovery)(i2c_bus_adapter* adap);
    gpio_desc* scl_gpiod;
    gpio_desc* sda_gpiod;
};

struct i2c_adapter_quirk_set {
    u64 flags;
    int max_num_msgs;
    u16 max_write_len;
    u16 max_read_len;
    u16 max_comb_1st_msg_len;
    u16 max_comb_2nd_msg_len;
};

struct i2c_bus_adapter {
    module* owner;
    unsigned int class_bits;
    const i2c_algorithm_ops* algo;
    void* algo_data;
    const i2c_lock_ops* lock_ops;
    rt_mutex bus_lock;
    rt_mutex mux_lock;
    int timeout;  // jiffies
    int retries;
    // Embedded, not pointed to: the adapter's memory must stay until the last reference to this
    // device is gone, and to_i2c_adapter relies on it being this member.
    device dev;
    unsigned long locked_flags;
    int nr;
    char name[I2C_ADAPTER_NAME_SIZE];
    completion dev_released;
    mutex userspace_clients_lock;
    list_head userspace_clients;
    i2c_recovery_ops* bus_recovery_info;
    const i2c_adapter_quirk_set* quirks;
    irq_domain* host_notify_domain;  // one interrupt per 7-bit address
    // One bit for each seven-bit address, in 4 words of 32 bits: address 0x50 (80) is word 2, bit
    // 16. The division counts on a 32-bit unsigned long.
    unsigned long addrs_in_instantiation[128 / 32];
};

struct i2c_client_dev {
    unsigned short flags;
    unsigned short addr;
    char name[I2C_NAME_SIZE];
    i2c_bus_adapter* adapter;
    device dev;
    int init_irq;
    int irq;
    int wake_irq;  // the interrupt that wakes the system, while bound (0: none)
    list_head detected;
    void* devres_group_id;
};

struct i2c_device_id {
    char name[I2C_NAME_SIZE];
    unsigned long driver_data;
};

struct i2c_board_record {
    char type[I2C_NAME_SIZE];
    unsigned short flags;
    unsigned short addr;
    const char* dev_name;
    void* platform_data;
    fwnode_handle* fwnode;
    const software_node_desc* swnode;
    const struct resource* resources;
    unsigned int num_resources;
    int irq;
};

struct i2c_client_driver {
    unsigned int class_bits;
    int (*probe)(i2c_client_dev* client);
    void (*remove)(i2c_client_dev* client);
    void (*shutdown)(i2c_client_dev* client);
    dev_driver driver;
    const i2c_device_id* id_table;
    int (*detect)(i2c_client_dev* client, i2c_board_record* info);
    // No length comes with the list, so its end has to be marked by an entry in the list itself.
    const unsigned short* address_list;
    list_head clients;
};

extern bus_type i2c_bus_type;
extern const device_kind i2c_adapter_type;
extern const device_kind i2c_client_devtype;

// Plain pointer arithmetic with no check of the device's kind. A client's device, or null, gives a
// bad pointer here and no error, so establish the kind first where a bare device comes in, as in
// the callback of i2c_for_each_dev.
static inline i2c_bus_adapter* to_i2c_adapter(device* d) { return container_of(d, i2c_bus_adapter, dev); }
static inline i2c_client_dev* to_i2c_client(device* d) { return container_of(d, i2c_client_dev, dev); }
static inline void* i2c_get_clientdata(const i2c_client_dev* c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(i2c_client_dev* c, void* data) { dev_set_drvdata(&c->dev, data); }
static inline void* i2c_get_adapdata(const i2c_bus_adapter* a) { return dev_get_drvdata(&a->dev); }
static inline void i2c_set_adapdata(i2c_bus_adapter* a, void* data) { dev_set_drvdata(&a->dev, data); }

extern "C" {
int i2c_add_adapter(i2c_bus_adapter* adap);
int i2c_add_numbered_adapter(i2c_bus_adapter* adap);
void i2c_del_adapter(i2c_bus_adapter* adap);
i2c_bus_adapter* i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_bus_adapter* adap);
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data));
i2c_client_dev* i2c_verify_client(device* dev);
i2c_bus_adapter* i2c_verify_adapter(device* dev);
int i2c_transfer(i2c_bus_adapter* adap, i2c_message* msgs, int num);
int __i2c_transfer(i2c_bus_adapter* adap, i2c_message* msgs, int num);
int i2c_transfer_buffer_flags(const i2c_client_dev* client, char* buf, int count, u16 flags);
i2c_client_dev* i2c_new_client(i2c_bus_adapter* adap, const i2c_board_record* info);
// Static board records: clients made when the adapter numbered busnum (a
// number below the first dynamic one) registers.
int i2c_register_board_records(int busnum, const i2c_board_record* info, unsigned int n);
// The host-notify interrupt of a client's address (-22 for a ten-bit
// client, -6 without a mapping).
int i2c_smbus_host_notify_to_irq(const i2c_client_dev* client);
void i2c_unregister_client(i2c_client_dev* client);
int i2c_register_client_driver(module* owner, i2c_client_driver* driver);
void i2c_del_client_driver(i2c_client_driver* driver);
bool i2c_has_functionality(i2c_bus_adapter* adap, u32 func);
int i2c_recover_bus(i2c_bus_adapter* adap);
int i2c_generic_scl_recovery(i2c_bus_adapter* adap);
void i2c_lock_bus(i2c_bus_adapter* adap, unsigned int flags);
void i2c_unlock_bus(i2c_bus_adapter* adap, unsigned int flags);
// SMBus.
int i2c_smbus_xfer(i2c_bus_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                   smbus_data* data);
int __i2c_smbus_xfer(i2c_bus_adapter* adap, u16 addr, unsigned short flags, char read_write, u8 command, int size,
                     smbus_data* data);
int i2c_smbus_read_byte_data(const i2c_client_dev* client, u8 command);
int i2c_smbus_write_byte_data(const i2c_client_dev* client, u8 command, u8 value);
int i2c_smbus_read_word_data(const i2c_client_dev* client, u8 command);
// crc is the running value, so a check over several buffers passes each result into the next call.
u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count);
}

// The cast only satisfies the shared prototype, which takes a writable buffer for both directions.
// With flags 0 the I2C_M_RD bit is clear, so the buffer is the source of the bytes.
static inline int i2c_master_send(const i2c_client_dev* client, const char* buf, int count) {
    return i2c_transfer_buffer_flags(client, const_cast<char*>(buf), count, 0);
}
static inline int i2c_master_recv(const i2c_client_dev* client, char* buf, int count) {
    return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}
