/*
 * Tests of the /proc/cpuinfo text: whole blocks against golden text for a
 * boot CPU without FPU and a second CPU with one, an offline CPU, a line
 * added through the notifier chain, and the sequence positions.
 */
#include <asm/cpu-info.h>
#include <vexor/ktest.h>
#include <vexor/notifier.h>

namespace {

/* Puts the real records back whatever the test did to them. */
struct saved_cpu_data {
	cpuinfo_mips data[NR_CPU_DATA];
	const char *name[NR_CPU_DATA];
	saved_cpu_data()
	{
		for (int i = 0; i < NR_CPU_DATA; i++) {
			data[i] = cpu_data[i];
			name[i] = __cpu_name[i];
		}
	}
	~saved_cpu_data()
	{
		for (int i = 0; i < NR_CPU_DATA; i++) {
			cpu_data[i] = data[i];
			__cpu_name[i] = name[i];
		}
	}
};

void fake_cpus()
{
	cpuinfo_mips c = {};
	c.options = MIPS_CPU_TLB | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC | MIPS_CPU_WATCH | MIPS_CPU_LLSC;
	c.ases = MIPS_ASE_MIPS16 | MIPS_ASE_DSP | MIPS_ASE_DSP2P;
	c.isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
	c.processor_id = 0x0002a044;
	c.fpu_id = 0x730000;
	c.udelay_val = 498765;
	c.tlbsize = 32;
	c.watch_reg_count = 6;
	c.watch_reg_use_cnt = 4;
	c.watch_reg_masks[0] = 0xffb;
	c.watch_reg_masks[1] = 0xff8;
	c.watch_reg_masks[2] = 0xffb;
	c.watch_reg_masks[3] = 0x7;
	c.srsets = 1;
	c.kscratch_mask = 0x0c;
	cpu_data[0] = c;
	c.options |= MIPS_CPU_FPU;
	c.fpu_id = 0x00739312;
	c.processor_id = 0x0002a045;
	c.tlbsize = 64;
	c.watch_reg_count = 1;
	c.watch_reg_use_cnt = 1;
	c.core = 1;
	cpu_data[1] = c;
	__cpu_name[0] = __cpu_name[1] = "Vantrell VMIPS2180";
}

char text[2048];

const char *show(unsigned long n, const cpuinfo_facts &f)
{
	cpuinfo_buf m = { .buf = text, .size = sizeof(text), .len = 0 };
	text[0] = 0;
	show_cpuinfo_text(&m, n, &f);
	return text;
}

bool extra_enabled;

int extra_line(notifier *, unsigned long, void *data)
{
	if (!extra_enabled)
		return NOTIFY_DONE;
	auto *a = static_cast<proc_cpuinfo_notifier_args *>(data);
	char line[] = "board line\t\t: cpu ?\n";
	line[18] = (char)('0' + a->n);
	for (const char *p = line; *p && a->m->len + 1 < a->m->size; p++)
		a->m->buf[a->m->len++] = *p;
	a->m->buf[a->m->len] = 0;
	return NOTIFY_OK;
}

/* Chains keep their blocks for good, so the test's block is static. */
notifier extra_nb = { .callback = extra_line, .next = nullptr, .priority = 0 };
bool extra_registered;

bool starts_with(const char *s, const char *prefix)
{
	while (*prefix && *s == *prefix)
		s++, prefix++;
	return !*prefix;
}

constexpr cpuinfo_facts facts = {
	.online = true,
	.system_type = "VTL66140B0 STB platform",
	.machine_name = "Unknown",
	.cpu_khz = 1350000,
	.has_wait = true,
	.vced_count = 7,
	.vcei_count = 9,
};

} // namespace

KTEST(cpuinfo, boot_cpu_block, KTEST_STAGE_EARLY)
{
	saved_cpu_data keep;
	fake_cpus();
	if (!extra_registered)
		register_proc_cpuinfo_notifier(&extra_nb);
	extra_registered = true;
	extra_enabled = true;
	KT_EXPECT_STREQ(t, show(0, facts),
		"system type\t\t: VTL66140B0 STB platform\n"
		"machine\t\t\t: Unknown\n"
		"processor\t\t: 0\n"
		"cpu model\t\t: Vantrell VMIPS2180 V4.4\n"
		"BogoMIPS\t\t: 997.53\n"
		"cpu MHz\t\t\t: 1350.000\n"
		"wait instruction\t: yes\n"
		"microsecond timers\t: yes\n"
		"tlb_entries\t\t: 32\n"
		"extra interrupt vector\t: yes\n"
		"hardware watchpoint\t: yes, count: 6, address/irw mask: [0x0ffb, 0x0ff8, 0x0ffb, 0x0007]\n"
		"isa\t\t\t: mips1 mips2 mips32r1\n"
		"ASEs implemented\t: mips16 dsp dsp2\n"
		"shadow register sets\t: 1\n"
		"kscratch registers\t: 2\n"
		"package\t\t\t: 0\n"
		"core\t\t\t: 0\n"
		"VCED exceptions\t\t: not available\n"
		"VCEI exceptions\t\t: not available\n"
		"board line\t\t: cpu 0\n"
		"\n");
	extra_enabled = false;
}

KTEST(cpuinfo, second_cpu_block, KTEST_STAGE_EARLY)
{
	saved_cpu_data keep;
	fake_cpus();
	/* Features come from CPU 0: no watch registers, virtual-coherency counts. */
	cpu_data[0].options = (cpu_data[0].options & ~MIPS_CPU_WATCH) | MIPS_CPU_VCE | MIPS_CPU_HTW;
	cpu_data[0].ases = 0;
	cpu_data[0].isa_level |= MIPS_CPU_ISA_M32R6;
	cpuinfo_facts f = facts;
	f.has_wait = false;
	f.cpu_khz = 27001;
	KT_EXPECT_STREQ(t, show(1, f),
		"processor\t\t: 1\n"
		"cpu model\t\t: Vantrell VMIPS2180 V4.5  FPU V1.2\n"
		"BogoMIPS\t\t: 997.53\n"
		"cpu MHz\t\t\t: 27.001\n"
		"wait instruction\t: no\n"
		"microsecond timers\t: yes\n"
		"tlb_entries\t\t: 64\n"
		"extra interrupt vector\t: yes\n"
		"hardware watchpoint\t: no\n"
		"isa\t\t\t: mips1 mips2 mips32r1 mips32r6\n"
		"ASEs implemented\t: htw\n"
		"shadow register sets\t: 1\n"
		"kscratch registers\t: 2\n"
		"package\t\t\t: 0\n"
		"core\t\t\t: 1\n"
		"VCED exceptions\t\t: 7\n"
		"VCEI exceptions\t\t: 9\n"
		"\n");

	/* An offline CPU shows nothing; without a machine name there is no such line. */
	f.online = false;
	KT_EXPECT_STREQ(t, show(1, f), "");
	f.online = true;
	f.machine_name = nullptr;
	KT_EXPECT(t, starts_with(show(0, f), "system type\t\t: VTL66140B0 STB platform\nprocessor\t\t: 0\n"));
}

KTEST(cpuinfo, sequence_positions, KTEST_STAGE_EARLY)
{
	loff_t pos = 0;
	KT_EXPECT(t, c_start(nullptr, &pos) == (void *)1);
	KT_EXPECT(t, c_next(nullptr, (void *)1, &pos) == (void *)2);
	KT_EXPECT_EQ(t, pos, 1LL);
	KT_EXPECT(t, c_next(nullptr, (void *)2, &pos) == nullptr);
	KT_EXPECT_EQ(t, pos, 2LL);
	pos = -1;
	KT_EXPECT(t, c_start(nullptr, &pos) == nullptr);
}

KTEST(cpuinfo, short_buffer_stays_terminated, KTEST_STAGE_EARLY)
{
	saved_cpu_data keep;
	fake_cpus();
	char small[40];
	cpuinfo_buf m = { .buf = small, .size = sizeof(small), .len = 0 };
	show_cpuinfo_text(&m, 0, &facts);
	KT_EXPECT_EQ(t, m.len, sizeof(small) - 1);
	KT_EXPECT_EQ(t, (int)small[sizeof(small) - 1], 0);
}
