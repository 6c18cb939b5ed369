/*
 * orvimage: linked at virtual 0xc0000000, loaded at physical 0.
 * The head comes first: the entry at offset 0 and the exception vectors at
 * their architectural offsets up to 0x3000.  Zero-initialised data is last.
 */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(kernel_entry)

KERNELBASE = 0xc0000000;

PHDRS
{
    kernel PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = KERNELBASE;
    _text = .;
    _stext = .;

    /* The entry, the vectors up to 0x3000 and the real-mode start-up. */
    .head.text : AT(ADDR(.head.text) - KERNELBASE) {
        KEEP(*(.head.text))
    } :kernel
    ASSERT(SIZEOF(.head.text) > 0x3000, "the vectors must reach 0x3000")

    .text : AT(ADDR(.text) - KERNELBASE) {
        /* A layout variant of the image (orvimage-moved) links with
         * --defsym orvex_text_pad=N: N bytes before the text move every
         * function, and what follows the text, without changing any code. */
        . = . + (DEFINED(orvex_text_pad) ? orvex_text_pad : 0);
        KEEP(*(.text.entry))
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        *(.text .text.*)
        *(.fixup)
    }
    _etext = .;

    /* Nothing runs start-up code: a global whose value needs code would
     * stay zero, so such code fails the link. */
    .init_array : AT(ADDR(.init_array) - KERNELBASE) {
        KEEP(*(.preinit_array .preinit_array.* .init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.*
               .dtors .dtors.*))
    }
    ASSERT(SIZEOF(.init_array) == 0, "start-up code (.init_array/.preinit_array/.ctors) in orvimage: make the global constinit")

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - KERNELBASE) {
        __start_rodata = .;
        KEEP(*(.rodata.ikconfig))
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __machine_desc_start = .;
        KEEP(*(.machine.desc))
        __machine_desc_end = .;
        . = ALIGN(4);
        __start___ftr_fixup = .;
        KEEP(*(__ftr_fixup))
        __stop___ftr_fixup = .;
        __start___mmu_ftr_fixup = .;
        KEEP(*(__mmu_ftr_fixup))
        __stop___mmu_ftr_fixup = .;
        __start___hash_patch = .;
        KEEP(*(__hash_patch))
        __stop___hash_patch = .;
        __start___lwsync_fixup = .;
        KEEP(*(__lwsync_fixup))
        __stop___lwsync_fixup = .;
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        . = ALIGN(4);
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
        . = ALIGN(4);
        __ktest_suites_start = .;
        KEEP(*(.ktest.suites))
        __ktest_suites_end = .;
        . = ALIGN(4);
        __start_notes = .;
        KEEP(*(.note.gnu.build-id))
        __stop_notes = .;
        __end_rodata = .;
    }

    /* Tables written after the link: the exception and static-branch tables
     * are sorted at boot and once-only warnings mark their bug-table entries. */
    . = ALIGN(4096);
    .data.tables : AT(ADDR(.data.tables) - KERNELBASE) {
        . = ALIGN(4);
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
        . = ALIGN(4);
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
        . = ALIGN(4);
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
        . = ALIGN(4);
        __start_static_call_sites = .;
        KEEP(*(.static_call_sites))
        __stop_static_call_sites = .;
    }

    . = ALIGN(4096);
    __init_begin = .;
    /* The boot's hash table opens the init area: the gap its 64 KiB
     * alignment leaves then lies between the init area's start and the next
     * boundary, not after the init text. */
    .init.hash : AT(ADDR(.init.hash) - KERNELBASE) {
        *(.init.data.early_hash)
    }
    .init.text : AT(ADDR(.init.text) - KERNELBASE) {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
    }
    .init.data : AT(ADDR(.init.data) - KERNELBASE) {
        *(.init.data .init.data.*)
        . = ALIGN(4);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        . = ALIGN(4);
        /* One array, level by level: early, then pure (0) to late (7). */
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        KEEP(*(.initcall7s.init))
        __initcall_end = .;
        . = ALIGN(4);
        __rmem_handlers_start = .;
        KEEP(*(.init.rmem_handlers))
        __rmem_handlers_end = .;
        . = ALIGN(4);
        KEEP(*(.init.ramfs))
    }
    . = ALIGN(4096);
    __init_end = .;

    /* The kernel's symbol table, written by the second of two links; it sits
     * after both texts so that neither moves when it grows. */
    .kallsyms : AT(ADDR(.kallsyms) - KERNELBASE) {
        KEEP(*(.kallsyms))
    }
    . = ALIGN(4096);

    .data : AT(ADDR(.data) - KERNELBASE) {
        _sdata = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
        _edata = .;
    }

    . = ALIGN(8);
    .bss (NOLOAD) : AT(ADDR(.bss) - KERNELBASE) {
        __bss_start = .;
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_stop = .;
    }
    . = ALIGN(4096);
    _end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.discard*) }
}
