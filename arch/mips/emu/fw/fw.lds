OUTPUT_ARCH(mips)
ENTRY(_fw_start)
SECTIONS
{
	. = 0x83f80000;   /* FW_PHYS_BASE in KSEG0 (layout.h) */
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
	. = ALIGN(4096);
	__fw_end = .;
	ASSERT(__fw_end <= 0x84000000, "the firmware stand-in reaches past 64 MiB")
	/DISCARD/ : { *(.reginfo) *(.MIPS.options) *(.MIPS.abiflags) *(.pdr) *(.eh_frame) *(.note.*) *(.comment) }
}
