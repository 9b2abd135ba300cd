/*
 * Placement of the kernel's symbol table: behind all code and start-up
 * data, before the zeroed data, so that its size, which changes between
 * the two link passes, moves no code symbol.
 */
SECTIONS
{
	.kallsyms : ALIGN(8) {
		KEEP(*(.kallsyms))
	}
}
INSERT BEFORE .bss;

PROVIDE(_stext = _text);
