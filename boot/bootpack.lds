/* bootpack: linked and run at 0x00800000 (effective = physical), or where
   bootpack_base says. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = DEFINED(bootpack_base) ? bootpack_base : 0x00800000;
    _bootpack_start = .;
    .text : {
        KEEP(*(.text.head))
        *(.text .text.*)
    } :text
    _etext = .;

    .rodata : { *(.rodata .rodata.*) }
    /* Nothing runs start-up code: a global whose value needs code would
     * stay zero, so such code fails the link. */
    .init_array : {
        KEEP(*(.preinit_array .preinit_array.* .init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.*
               .dtors .dtors.*))
    }
    ASSERT(SIZEOF(.init_array) == 0, "start-up code (.init_array/.preinit_array/.ctors) in bootpack: make the global constinit")
    .data : {
        *(.data .data.*)
        *(.sdata .sdata.*)
    }
    /* The first word of the GOT is the link address of _DYNAMIC, or 0 when
     * the image is not position independent: the trailing zero makes sure
     * there is a first word. */
    .got : { __got_start = .; *(.got) *(.got2) LONG(0) }

    . = ALIGN(4);
    __builtin_cmdline : { KEEP(*(__builtin_cmdline)) }

    . = ALIGN(8);
    .kernel:dtb : { KEEP(*(".kernel:dtb")) }

    . = ALIGN(4);
    .kernel:orvimage.strip : { KEEP(*(".kernel:orvimage.strip")) }

    . = ALIGN(4);
    .kernel:initrd : {
        _initrd_start = .;
        KEEP(*(".kernel:initrd"))
        _initrd_end = .;
    }

    . = ALIGN(4096);
    .bss (NOLOAD) : {
        __bss_start = .;
        KEEP(*(.bss.stack))
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4096);
    _end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
