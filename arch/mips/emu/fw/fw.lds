OUTPUT_ARCH(mips)
ENTRY(_fw_start)
SECTIONS
{
	. = 0x8fc00000;
	.text : { KEEP(*(.text.start)) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) *(.sdata .sdata.*) }
	.bss (NOLOAD) : {
		__fw_bss_start = .;
		*(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		__fw_bss_end = .;
		. += 0x4000;
		fw_stack_top = .;
	}
	__fw_end = .;
	/DISCARD/ : { *(.reginfo) *(.MIPS.options) *(.MIPS.abiflags) *(.pdr) *(.eh_frame) *(.note.*) *(.comment) }
}
