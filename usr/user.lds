/* Static user programs of our own. */
OUTPUT_ARCH(mips)
ENTRY(_start)
SECTIONS
{
	. = 0x00400000;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	. = ALIGN(4096);
	.data : { *(.data .data.*) *(.sdata .sdata.*) }
	utest_cases : { PROVIDE(__start_utest_cases = .); KEEP(*(utest_cases)) PROVIDE(__stop_utest_cases = .); }
	.bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.reginfo) *(.MIPS.options) *(.MIPS.abiflags) *(.pdr) *(.eh_frame) *(.note.*) *(.comment) }
}
