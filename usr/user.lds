/*
 * Static user programs of our own.  Code, read-only data and writable data
 * each start on a page of their own, so that each page has one protection.
 */
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
	. = 0x00400000;
	.text : { *(.text .text.*) }
	. = ALIGN(4096);
	.rodata : { *(.rodata .rodata.*) }
	utest_cases : { PROVIDE(__start_utest_cases = .); KEEP(*(utest_cases)) PROVIDE(__stop_utest_cases = .); }
	. = ALIGN(4096);
	.data : { *(.data .data.*) *(.sdata .sdata.*) *(.got) }
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.reginfo) *(.MIPS.options) *(.MIPS.abiflags) *(.pdr) *(.eh_frame) *(.note.*) *(.comment) }
}
