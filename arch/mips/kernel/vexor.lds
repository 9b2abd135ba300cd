/*
 * Layout of the kernel image: linked at KSEG0 0x80001000 (physical 0x1000).
 * The first 1 KiB is kept for exception vectors, __kernel_entry sits at
 * image offset 0x400.  The build-time tables (initcalls, boot options,
 * kernel parameters, exception table, exported symbols, in-kernel tests)
 * are collected here between their start and end symbols.
 */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS {
	text PT_LOAD;
}

SECTIONS
{
	. = 0x80001000;
	_text = .;
	.text : {
		KEEP(*(.text.vectors))
		. = _text + 0x400;
		KEEP(*(.text.head))
		_stext = .;
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		*(.text .text.*)
		*(.fixup)
		_etext_body = .;
	} :text
	_etext = .;

	. = ALIGN(16);
	__ex_table : {
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	}
	__dbe_table : {
		__start___dbe_table = .;
		KEEP(*(__dbe_table))
		__stop___dbe_table = .;
	}

	. = ALIGN(16);
	.rodata : {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_gpl = .;
		KEEP(*(SORT(___kcrctab_gpl+*)))
		__stop___kcrctab_gpl = .;
		KEEP(*(__ksymtab_strings))
		. = ALIGN(4);
		__ktest_start = .;
		KEEP(*(SORT(.ktest.*)))
		__ktest_end = .;
		. = ALIGN(4);
		__bench_start = .;
		KEEP(*(SORT(.bench.*)))
		__bench_end = .;
		__end_rodata = .;
	}

	/* The build identifier, shown in /sys/kernel/notes. */
	. = ALIGN(4);
	.notes : {
		__start_notes = .;
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	}

	. = ALIGN(16);
	.data : {
		_sdata = .;
		. = ALIGN(8192);
		KEEP(*(.data..init_task))
		/* Everything but the per-CPU template, which lies in the start-up area. */
		*(.data .data.[!.]* .data..[!p]*)
		*(.sdata .sdata.*)
		_edata_body = .;
	}
	_edata = .;

	/* Start-up code and data: freed once start-up is over. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	.exit.text : { *(.exit.text .exit.text.*) }
	.init.data : {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(4);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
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
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	}
	/* The per-CPU template: page-aligned, as the first chunk's units are. */
	. = ALIGN(4096);
	.data..percpu : {
		__per_cpu_load = .;
		__per_cpu_start = .;
		KEEP(*(.data..percpu .data..percpu.*))
		__per_cpu_end = .;
	}
	. = ALIGN(4096);
	__init_end = .;

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	}
	. = ALIGN(4096);
	_end = .;

	.comment 0 : { *(.comment) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_str 0 : { *(.debug_str) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_str_offsets 0 : { *(.debug_str_offsets) }
	.debug_addr 0 : { *(.debug_addr) }
	/* The names of the stand-ins linked in (vexor/standin.h): not loaded. */
	.vexor.standins 0 (INFO) : { KEEP(*(.vexor.standins)) }
	/DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.eh_frame) *(.note.*) *(.gnu.attributes) }
}
