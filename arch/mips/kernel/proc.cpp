/*
 * The text of /proc/cpuinfo: one block per online CPU, built from the
 * cpu_data records (features from CPU 0's, the identity and sizes from the
 * CPU shown), with lines that other code appends through the notifier
 * chain proc_cpuinfo_chain.  Positions 0 and 1 of the sequence are CPUs 0
 * and 1.  Also the machine name the firmware set-up may give.
 */
#include <asm/cpu-info.h>
#include <vexor/kernel.h>
#include <vexor/notifier.h>
#include <vexor/hweight.h>

extern "C" {
char mips_machine_name[64] = "Unknown";
}

namespace {

RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);

__printf(2, 3) void out(cpuinfo_buf *m, const char *fmt, ...)
{
	if (m->len + 1 >= m->size)
		return;
	va_list ap;
	va_start(ap, fmt);
	m->len += vscnprintf(m->buf + m->len, m->size - m->len, fmt, ap);
	va_end(ap);
}

const char *yes_no(bool b) { return b ? "yes" : "no"; }

} // namespace

extern "C" char *mips_get_machine_name(void)
{
	return mips_machine_name;
}

extern "C" int register_proc_cpuinfo_notifier(struct notifier *nb)
{
	return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}

extern "C" int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v)
{
	return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
extern "C" int show_cpuinfo_text(struct cpuinfo_buf *m, unsigned long n, const struct cpuinfo_facts *f)
{
	if (n >= NR_CPU_DATA || !f->online)
		return 0;
	const cpuinfo_mips *c0 = &cpu_data[0];
	const cpuinfo_mips *cn = &cpu_data[n];
	char fmt[64];

	if (n == 0) {
		out(m, "system type\t\t: %s\n", f->system_type);
		if (f->machine_name)
			out(m, "machine\t\t\t: %s\n", f->machine_name);
	}
	out(m, "processor\t\t: %ld\n", (long)n);

	bool fpu = cn->options & MIPS_CPU_FPU;
	snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n", fpu ? "  FPU V%d.%d" : "");
	out(m, fmt, __cpu_name[n] ? __cpu_name[n] : "", (int)((cn->processor_id >> 4) & 0xf),
	    (int)(cn->processor_id & 0xf), (int)((cn->fpu_id >> 4) & 0xf), (int)(cn->fpu_id & 0xf));

	out(m, "BogoMIPS\t\t: %u.%02u\n", cn->udelay_val / 500, (cn->udelay_val / 5) % 100);
	out(m, "cpu MHz\t\t\t: %lu.%03lu\n", f->cpu_khz / 1000, f->cpu_khz % 1000);
	out(m, "wait instruction\t: %s\n", yes_no(f->has_wait));
	out(m, "microsecond timers\t: %s\n", yes_no(c0->options & MIPS_CPU_COUNTER));
	out(m, "tlb_entries\t\t: %d\n", (int)cn->tlbsize);
	out(m, "extra interrupt vector\t: %s\n", yes_no(c0->options & MIPS_CPU_DIVEC));

	bool watch = c0->options & MIPS_CPU_WATCH;
	out(m, "hardware watchpoint\t: %s", watch ? "yes, " : "no\n");
	if (watch) {
		out(m, "count: %d, address/irw mask: [", (int)cn->watch_reg_count);
		/* Only the usable pairs were probed for their masks. */
		u32 masks = cn->watch_reg_use_cnt < 4 ? cn->watch_reg_use_cnt : 4;
		for (u32 i = 0; i < masks; i++)
			out(m, "%s0x%04x", i ? ", " : "", (unsigned int)cn->watch_reg_masks[i]);
		out(m, "]\n");
	}

	out(m, "isa\t\t\t:");
	out(m, "%s", " mips1");
	static constexpr struct { u32 bit; const char *name; } isas[] = {
		{ MIPS_CPU_ISA_II, " mips2" }, { MIPS_CPU_ISA_III, " mips3" },
		{ MIPS_CPU_ISA_IV, " mips4" }, { MIPS_CPU_ISA_V, " mips5" },
	};
	for (const auto &i : isas)
		if (c0->isa_level & i.bit)
			out(m, "%s", i.name);
	out(m, "%s", " mips32r1");
	if (c0->isa_level & MIPS_CPU_ISA_M32R6)
		out(m, "%s", " mips32r6");
	if (c0->isa_level & MIPS_CPU_ISA_M64R6)
		out(m, "%s", " mips64r6");
	out(m, "\n");

	out(m, "ASEs implemented\t:");
	static constexpr struct { u32 ase; u64 option; const char *name; } ases[] = {
		{ MIPS_ASE_MIPS16, 0, " mips16" }, { MIPS_ASE_MDMX, 0, " mdmx" },
		{ MIPS_ASE_MIPS3D, 0, " mips3d" }, { MIPS_ASE_SMARTMIPS, 0, " smartmips" },
		{ MIPS_ASE_DSP, 0, " dsp" }, { MIPS_ASE_DSP2P, 0, " dsp2" },
		{ MIPS_ASE_MIPSMT, 0, " mt" }, { MIPS_ASE_VZ, 0, " vz" },
		{ 0, MIPS_CPU_EVA, " eva" }, { 0, MIPS_CPU_HTW, " htw" }, { 0, MIPS_CPU_XPA, " xpa" },
	};
	for (const auto &a : ases)
		if ((c0->ases & a.ase) || (c0->options & a.option))
			out(m, "%s", a.name);
	out(m, "\n");

	out(m, "shadow register sets\t: %d\n", (int)cn->srsets);
	out(m, "kscratch registers\t: %d\n", (int)__sw_hweight32(cn->kscratch_mask));
	out(m, "package\t\t\t: %d\n", (int)cn->package);
	out(m, "core\t\t\t: %d\n", (int)cn->core);

	snprintf(fmt, sizeof(fmt), "VCE%%c exceptions\t\t: %s\n",
		 (c0->options & MIPS_CPU_VCE) ? "%u" : "not available");
	out(m, fmt, 'D', f->vced_count);
	out(m, fmt, 'I', f->vcei_count);

	proc_cpuinfo_notifier_args args = { .m = m, .n = n };
	proc_cpuinfo_notifier_call_chain(0, &args);
	out(m, "\n");
	return 0;
}
#pragma clang diagnostic pop

extern "C" void *c_start(struct seq_file *, loff_t *pos)
{
	unsigned long i = (unsigned long)*pos;
	return *pos >= 0 && i < NR_CPU_DATA ? (void *)(i + 1) : nullptr;
}

extern "C" void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return c_start(m, pos);
}

extern "C" void c_stop(struct seq_file *, void *)
{
}

/*
 * The sequence of /proc/cpuinfo: each CPU's block is formatted straight
 * into the sequence buffer; a block that does not fit marks the buffer
 * overflowed, so that it is retried in a bigger one.
 */
#include <asm/bootinfo.h>
#include <asm/vtrlstb_cpu.h>
#include <asm/idle.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <vexor/cpumask.h>
#include <vexor/seq_file.h>

namespace {

unsigned long current_cpu_khz() { return vtrl_adj_cpu_khz ? vtrl_adj_cpu_khz : vtrl_cpu_khz; }

int show_cpuinfo(struct seq_file *m, void *v)
{
	unsigned long n = (unsigned long)v - 1;
	const cpuinfo_facts f = {
		.online = n < NR_CPU_DATA && cpu_online((unsigned int)n),
		.system_type = get_system_type(),
		.machine_name = mips_get_machine_name(),
		.cpu_khz = current_cpu_khz(),
		.has_wait = cpu_wait != nullptr,
		.vced_count = vced_count,
		.vcei_count = vcei_count,
	};
	char *buf;
	size_t room = seq_get_buf(m, &buf);
	if (!room)
		return 0;
	cpuinfo_buf b = { .buf = buf, .size = room, .len = 0 };
	show_cpuinfo_text(&b, n, &f);
	seq_commit(m, b.len + 1 >= room ? -1 : (int)b.len);
	return 0;
}

} // namespace

extern "C" const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
