// Ioctl numbers of SCSI devices.
#pragma once

#include <orvex/scsi.h>

// Numbers the requests passed to scsi_ioctl as `cmd` and declares the functions that work on them.
// The caller says whether the device was opened for writing, and the same flag goes to
// scsi_cmd_allowed together with the bytes of a command.
#define SCSICMD_SEND_COMMAND 1
#define SCSICMD_TEST_UNIT_READY 2
#define SCSICMD_BENCHMARK 3
#define SCSICMD_SYNC 4
#define SCSICMD_START_UNIT 5
#define SCSICMD_STOP_UNIT 6
#define SGCMD_SET_TIMEOUT 0x2201
#define SGCMD_GET_TIMEOUT 0x2202
#define SGCMD_EMULATED_HOST 0x2203
#define SGCMD_GET_RESERVED_SIZE 0x2272
#define SGCMD_SET_RESERVED_SIZE 0x2275
#define SGCMD_GET_VERSION_NUM 0x2282
#define SGCMD_RESET 0x2284
#define SG_IO 0x2285
#define CDCMD_EJECT 0x5309
#define CDCMD_CLOSE_TRAY 0x5319
#define SCSICMD_DOOR_LOCK 0x5380
#define SCSICMD_DOOR_UNLOCK 0x5381
#define SCSICMD_GET_ID_LUN 0x5382
#define SCSICMD_PROBE_HOST 0x5385
#define SCSICMD_GET_BUS_NUMBER 0x5386
#define SCSICMD_GET_DMA_DEVICE_NAME 0x5387
#define CDCMD_SEND_PACKET 0x5393

// Reset kinds of SGCMD_RESET (bit 8: no escalation).
#define SG_SCSI_RESET_NOTHING 0
#define SG_SCSI_RESET_DEVICE 1
#define SG_SCSI_RESET_BUS 2
#define SG_SCSI_RESET_HOST 3
#define SG_SCSI_RESET_TARGET 4
// A flag, not a kind of its own: it is combined with one of the kinds above, so 0x101 is a device
// reset with this bit set.
#define SG_SCSI_RESET_NO_ESCALATE 0x100

int scsi_ioctl(scsi_device* sdev, bool open_for_write, unsigned cmd, user_ptr<void> arg);
int scsi_ioctl_block_when_processing_errors(scsi_device* sdev, unsigned cmd, bool ndelay);
bool scsi_cmd_allowed(const u8* cmd, bool open_for_write);
