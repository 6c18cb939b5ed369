/* The end-to-end test guest: started by the loader at 0x00800000 in real
   mode; its two exception vectors are loaded in place. */
OUTPUT_FORMAT("elf32-powerpc")
ENTRY(_start)

PHDRS
{
    ext PT_LOAD FLAGS(5);
    dec PT_LOAD FLAGS(5);
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x500;
    .vector.external : { KEEP(*(.vector.external)) } :ext
    . = 0x900;
    .vector.decrementer : { KEEP(*(.vector.decrementer)) } :dec

    . = 0x00800000;
    .text : { KEEP(*(.text.start)) *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    .bss : { __bss_start = .; *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) . = ALIGN(16); __bss_end = .; }
    . = ALIGN(16);
    . += 0x4000;
    __stack_top = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
