/* The probe: linked at 0xc0000000, loaded at physical 0, like the kernel. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0xc0000000;
    .text : AT(0) {
        KEEP(*(.text.head))
        *(.text .text.*)
    } :text
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) *(.got) *(.got2) }
    .bss (NOLOAD) : {
        *(.bss.stack)
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
    }
    _end = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
