// Offsets and constants shared by the assembly entry code and C++.  The
// C++ headers check every offset here with static_assert.
#pragma once

// Kernel address space.
#define KERNELBASE 0xc0000000
// (Target unit tests put the linear map elsewhere: see orvex/mm_types.h.)
#ifndef PAGE_OFFSET
#define PAGE_OFFSET 0xc0000000
#endif
#define TASK_SIZE 0xafc00000

// Kernel stacks: 8 KiB, starting on a 16 KiB boundary.
#define THREAD_SIZE 8192
#define THREAD_ALIGN 16384
#define STACK_FRAME_OVERHEAD 16
#define INT_FRAME_SIZE 192
#define STACK_FRAME_REGS_MARKER 0x52454753
#define STACK_END_MAGIC 0x57ac6e9d

// Exception stack frame: back chain, LR save, marker, spare, register frame.
#define FRAME_MARKER 8
#define FRAME_REGS 16

// register_frame, word offsets times 4.
#define RF_GPR(n) ((n) * 4)
#define RF_NIP 128
#define RF_MSR 132
#define RF_SYSCALL_R3 136
#define RF_CTR 140
#define RF_LR 144
#define RF_XER 148
#define RF_CCR 152
#define RF_RESERVED 156
#define RF_TRAP 160
#define RF_DAR 164
#define RF_DSISR 168
#define RF_RESULT 172
#define RF_SIZE 176

// task_struct (the fields the entry code touches come first).
#define TASK_PREEMPT_COUNT 0
#define TASK_FLAGS 4
#define TASK_SYSCALL_WORK 8
#define TASK_EXIT_REQUEST 12
#define TASK_STACK 16
#define TASK_THREAD 64

// thread_struct.
#define THR_KSP 0
#define THR_REGS 4
#define THR_FPR 8
#define THR_FPSCR 264
#define THR_FPEXC_MODE 276
#define THR_LOAD_FP 280
#define THR_GQR 284
#define THR_GQR_AREA 316
#define THR_IDLE_FLAGS 344
#define THR_SRR0 348
#define THR_SRR1 352
#define THR_DAR 356
#define THR_DSISR 360
#define THR_HASH_SAVE 364
#define THR_PGDIR 408
#define THR_SEG_BASE 412
#define THR_PS1 416

// hash_table_params, read by the real-mode hash fill and the MMU load.
#define HTAB_BASE_PHYS 0
#define HTAB_MASK 8
#define HTAB_SDR1 12

// Offset of the thread record inside the task record, for the vectors,
// which find the task from the thread record in SPRG3.
#define THREAD_TO_TASK (-TASK_THREAD)

// Machine state bits.
#define MSR_POW 0x00040000
#define MSR_EE 0x8000
#define MSR_PR 0x4000
#define MSR_FP 0x2000
#define MSR_ME 0x1000
#define MSR_FE0 0x0800
#define MSR_SE 0x0400
#define MSR_BE 0x0200
#define MSR_FE1 0x0100
#define MSR_IP 0x0040
#define MSR_IR 0x0020
#define MSR_DR 0x0010
#define MSR_RI 0x0002
#define MSR_LE 0x0001
#define MSR_KERNEL 0x1032   // ME | IR | DR | RI
#define MSR_USER 0xd032     // EE | PR | ME | IR | DR | RI

// Thread flags.
// A tracer wrote the task's register frame in a stop: the return to user
// mode loads all of it (one of the group that asks for the full restore).
#define TIF_REGS_WRITTEN 0x0001
#define TIF_SIGPENDING 0x0002
#define TIF_NEED_RESCHED 0x0004
#define TIF_NOTIFY_SIGNAL 0x0008
#define TIF_SINGLESTEP 0x0100
#define TIF_NEED_RESCHED_LAZY 0x0200
#define TIF_RESTOREALL 0x0800
#define TIF_NOERROR 0x1000
#define TIF_NOTIFY_RESUME 0x2000
#define TIF_EMULATE_STACK_STORE 0x10000
// The flags the system-call return looks at: the full restore and kept
// result, the group asking for a full restore, the exit-to-user work.
#define TIF_SYSCALL_EXIT_CHECK 0x9c91   // RESTOREALL | NOERROR | 0x8491
#define TIF_EXIT_TO_USER_WORK 0x624e

// System-call work: any of these bits in task_struct::syscall_work sends
// the call through the entry or the exit work.  The table's size.
#define SYSCALL_WORK_ENTRY_MASK 0xbf
#define SYSCALL_WORK_EXIT_MASK 0x76
// Exit work: a single-step trap right after the call (a tracer's step).
#define SYSCALL_WORK_EXIT_TRAP 0x40
#define SYSCALL_SLOTS 472

// Special registers.
#define SPRN_XER 1
#define SPRN_LR 8
#define SPRN_CTR 9
#define SPRN_DSISR 18
#define SPRN_DAR 19
#define SPRN_DEC 22
#define SPRN_SDR1 25
#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_SPRG4 276
#define SPRN_PVR 287
#define SPRN_IBAT0U 528
#define SPRN_DBAT0U 536
#define SPRN_IBAT4U 560
#define SPRN_DBAT4U 568
#define SPRN_GQR0 912
#define SPRN_HID2 920
#define SPRN_MMCR0 952
#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_HID4 1011
#define SPRN_DABR 1013
#define SPRN_MSSCR0 1014
#define SPRN_L2CR 1017
#define SPRN_ICTC 1019

#define HID0_ICE 0x8000
#define HID0_DCE 0x4000
#define HID0_ICFI 0x0800
#define HID0_DCI 0x0400
#define HID0_DOZE 0x00800000
#define HID0_NAP 0x00400000
#define HID0_DPM 0x00100000
#define HID4_SBE 0x02000000
#define HID2_PSE 0x20000000   // paired singles
