/*
 * Entry of the boot wrapper, started by the console's loader.
 *
 * The loader may enter at 0x00800000 or at an alias of it (0x80800000, the
 * cached mirror), with translation in any state.  The head code drops to
 * real mode, builds the BAT map (effective = physical), turns the caches
 * on, lights the disc-slot LED and hands over to the run-time set-up.
 * r3-r7 are the loader's and reach platform_init untouched: only r0 and
 * r8-r12 are used here.
 */
#define MSR_EE  0x8000
#define MSR_IR  0x0020
#define MSR_DR  0x0010

#define SPR_HID0 1008
#define SPR_HID4 1011
#define HID0_ICE  0x8000
#define HID0_DCE  0x4000
#define HID0_ICFI 0x0800
#define HID0_DCFI 0x0400
#define HID4_SBE_HI 0x0200  /* 0x02000000: extended BAT pairs 4-7 */

#define GPIO_OUT  0x0d0000c0
#define GPIO_SLOT_LED 0x20

    .section .text.head, "ax"
    .globl _start
_start:
    /* External interrupts off before anything at physical 0 can change:
     * the kernel is later decompressed over the exception vectors. */
    mfmsr   %r9
    li      %r10, (MSR_IR | MSR_DR)
    ori     %r10, %r10, MSR_EE
    andc    %r9, %r9, %r10
    bcl     20, 31, 1f
1:  mflr    %r10
    clrlwi  %r10, %r10, 3               /* drop the alias bits */
    addi    %r10, %r10, _mmu_off - 1b
    mtsrr0  %r10
    mtsrr1  %r9
    rfi

    .globl _mmu_off
_mmu_off:
    isync
    li      %r8, 0
    mtspr   528, %r8                    /* IBAT0U-3U */
    mtspr   530, %r8
    mtspr   532, %r8
    mtspr   534, %r8
    mtspr   536, %r8                    /* DBAT0U-3U */
    mtspr   538, %r8
    mtspr   540, %r8
    mtspr   542, %r8
    mtspr   560, %r8                    /* IBAT4U-7U */
    mtspr   562, %r8
    mtspr   564, %r8
    mtspr   566, %r8
    mtspr   568, %r8                    /* DBAT4U-7U */
    mtspr   570, %r8
    mtspr   572, %r8
    mtspr   574, %r8

    /* MEM1 low 16 MiB: effective 0 -> physical 0, cached, read/write. */
    li      %r8, 0x0002
    li      %r9, 0x01ff
    mtspr   529, %r8                    /* IBAT0L */
    mtspr   528, %r9                    /* IBAT0U */
    mtspr   537, %r8                    /* DBAT0L */
    mtspr   536, %r9                    /* DBAT0U */

    /* I/O area, 32 MiB at 0x0c000000: cache-inhibited, guarded (data only). */
    lis     %r8, 0x0c00
    ori     %r8, %r8, 0x002a
    lis     %r9, 0x0c00
    ori     %r9, %r9, 0x03ff
    mtspr   539, %r8                    /* DBAT1L */
    mtspr   538, %r9                    /* DBAT1U */

    /* MEM1 upper 8 MiB at 0x01000000. */
    lis     %r8, 0x0100
    ori     %r8, %r8, 0x0002
    lis     %r9, 0x0100
    ori     %r9, %r9, 0x00ff
    mtspr   533, %r8                    /* IBAT2L */
    mtspr   532, %r9                    /* IBAT2U */
    mtspr   541, %r8                    /* DBAT2L */
    mtspr   540, %r9                    /* DBAT2U */

    /* MEM2, 64 MiB at 0x10000000. */
    lis     %r8, 0x1000
    ori     %r8, %r8, 0x0002
    lis     %r9, 0x1000
    ori     %r9, %r9, 0x07ff
    mtspr   535, %r8                    /* IBAT3L */
    mtspr   534, %r9                    /* IBAT3U */
    mtspr   543, %r8                    /* DBAT3L */
    mtspr   542, %r9                    /* DBAT3U */

    mfspr   %r8, SPR_HID4
    oris    %r8, %r8, HID4_SBE_HI
    mtspr   SPR_HID4, %r8
    isync

    /* Caches: enable (with a flash invalidate) only those that are off. */
    mfspr   %r8, SPR_HID0
    andi.   %r9, %r8, HID0_ICE
    bne     2f
    ori     %r8, %r8, (HID0_ICE | HID0_ICFI)
2:  andi.   %r9, %r8, HID0_DCE
    bne     3f
    ori     %r8, %r8, (HID0_DCE | HID0_DCFI)
3:  mtspr   SPR_HID0, %r8
    isync

    bcl     20, 31, 4f
4:  mflr    %r10
    addi    %r10, %r10, _mmu_on - 4b
    mfmsr   %r9
    ori     %r9, %r9, (MSR_IR | MSR_DR)
    sync
    mtsrr0  %r10
    mtsrr1  %r9
    rfi

    .globl _mmu_on
_mmu_on:
    lis     %r8, GPIO_OUT@ha
    lwz     %r9, GPIO_OUT@l(%r8)
    twi     0, %r9, 0
    isync
    ori     %r9, %r9, GPIO_SLOT_LED
    stw     %r9, GPIO_OUT@l(%r8)
    sync
    b       _bootpack_start_lib

/*
 * Run-time set-up: optional self-relocation, cache flush of the code, BSS,
 * boot stack; then platform_init(r3..r7) and start().
 */
    .text
    .weak   _DYNAMIC
    .globl  _bootpack_start_lib
_bootpack_start_lib:
    bcl     20, 31, 1f
1:  mflr    %r12
    addis   %r11, %r12, (__got_start - 1b)@ha
    addi    %r11, %r11, (__got_start - 1b)@l
    lwz     %r8, 0(%r11)                /* link address of _DYNAMIC, or 0 */
    cmpwi   %r8, 0
    beq     20f
    addis   %r9, %r12, (_DYNAMIC - 1b)@ha
    addi    %r9, %r9, (_DYNAMIC - 1b)@l /* its run-time address */
    subf    %r12, %r8, %r9              /* displacement */
    li      %r10, 0                     /* DT_RELA */
    li      %r11, 0                     /* DT_RELASZ */
    li      %r0, 0                      /* DT_RELAENT */
2:  lwz     %r8, 0(%r9)
    cmpwi   %r8, 0
    beq     5f
    cmpwi   %r8, 7
    bne     3f
    lwz     %r10, 4(%r9)
    b       4f
3:  cmpwi   %r8, 8
    bne     6f
    lwz     %r11, 4(%r9)
    b       4f
6:  cmpwi   %r8, 9
    bne     4f
    lwz     %r0, 4(%r9)
4:  addi    %r9, %r9, 8
    b       2b
5:  cmpwi   %r10, 0
    beq     20f
    cmpwi   %r11, 0
    beq     20f
    cmpwi   %r0, 0
    beq     20f
    add     %r10, %r10, %r12
7:  lbz     %r8, 7(%r10)                /* relocation type: low byte of r_info */
    cmpwi   %r8, 22                     /* R_PPC_RELATIVE */
    bne     8f
    lwz     %r8, 0(%r10)                /* r_offset */
    lwz     %r9, 8(%r10)                /* r_addend */
    add     %r9, %r9, %r12
    stwx    %r9, %r8, %r12
8:  add     %r10, %r10, %r0
    subf.   %r11, %r0, %r11
    bgt     7b

20: /* Flush and invalidate the code, 32-byte lines, image start to _etext. */
    bcl     20, 31, 21f
21: mflr    %r12
    addis   %r8, %r12, (_bootpack_start - 21b)@ha
    addi    %r8, %r8, (_bootpack_start - 21b)@l
    addis   %r10, %r12, (_etext - 21b)@ha
    addi    %r10, %r10, (_etext - 21b)@l
    clrrwi  %r8, %r8, 5
22: dcbf    0, %r8
    icbi    0, %r8
    addi    %r8, %r8, 32
    cmplw   %r8, %r10
    blt     22b
    sync
    isync

    /* Zero the BSS (word aligned at both ends by the link). */
    addis   %r8, %r12, (__bss_start - 21b)@ha
    addi    %r8, %r8, (__bss_start - 21b)@l
    addis   %r10, %r12, (_end - 21b)@ha
    addi    %r10, %r10, (_end - 21b)@l
    li      %r0, 0
23: cmplw   %r8, %r10
    bge     24f
    stw     %r0, 0(%r8)
    addi    %r8, %r8, 4
    b       23b

24: /* The boot stack, with one terminating frame. */
    addis   %r8, %r12, (_platform_stack_top - 21b)@ha
    lwz     %r8, (_platform_stack_top - 21b)@l(%r8)
    cmpwi   %r8, 0
    beq     25f
    mr      %r1, %r8
    li      %r0, 0
    stwu    %r0, -16(%r1)
25: bl      platform_init
    b       start

    .globl  do_bootpack_start
do_bootpack_start:
    b       _start

/*
 * enter_kernel(entry, tree): the kernel's entry convention, r3 = tree,
 * r4 = r5 = 0.  Returns only if the kernel does.
 */
    .globl  enter_kernel
enter_kernel:
    mflr    %r0
    stwu    %r1, -16(%r1)
    stw     %r0, 20(%r1)
    mtctr   %r3
    mr      %r3, %r4
    li      %r4, 0
    li      %r5, 0
    bctrl
    lwz     %r0, 20(%r1)
    addi    %r1, %r1, 16
    mtlr    %r0
    blr

/* The boot stack lives at the start of the BSS. */
    .section .bss.stack, "aw", @nobits
    .balign 16
    .globl  _bss_stack
_bss_stack:
    .space  8192
_bss_stack_end:

    .data
    .balign 4
    .globl  _platform_stack_top
_platform_stack_top:
    .long   _bss_stack_end
