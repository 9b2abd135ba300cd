/*
 * Tests of the ELF handler: broken headers refused with their errors
 * while the caller's image is still there, segments outside the user
 * range, and a whole exec that reaches the program's entry in user mode
 * with argc, argv, envp and the auxiliary vector on its stack.  The
 * program files are images in a memory file; each exec runs in a child
 * thread of its own, so that a check that let a broken file through the
 * point of no return would cost only the child.
 */
#include <vexor/binfmts.h>
#include <vexor/completion.h>
#include <vexor/elf.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/cacheflush.h>
#include <asm/ktest_user_window.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include "test_file.h"

extern "C" int elf_check_segment(const struct elf32_phdr *phdr);

namespace {

using testfile::memfile;

constexpr u32 base = 0x00400000;

/* File mappings are not asked for: every image here keeps its segments in memory beyond the file data. */
int no_mmap(struct file *, struct vm_area_struct *) { return -ENODEV; }

constexpr file_operations elf_image_ops = {
	.read_iter = testfile::mf_read_iter,
	.mmap = no_mmap,
	.release = testfile::mf_release,
};

constexpr file_operations unmappable_ops = {
	.read_iter = testfile::mf_read_iter,
	.release = testfile::mf_release,
};

struct image {
	struct elf32_hdr h;
	struct elf32_phdr ph[3];
	char interp[8];
};

/* A valid static program: one PT_LOAD of 8 KiB at base with no file data, entry at its start. */
void good_image(image *im)
{
	memset(im, 0, sizeof(*im));
	memcpy(im->h.e_ident, ELFMAG, SELFMAG);
	im->h.e_ident[EI_CLASS] = ELFCLASS32;
	im->h.e_ident[5] = 1;	/* little-endian */
	im->h.e_ident[6] = 1;
	im->h.e_type = ET_EXEC;
	im->h.e_machine = EM_MIPS;
	im->h.e_version = 1;
	im->h.e_entry = base;
	im->h.e_phoff = offsetof(image, ph);
	im->h.e_flags = EF_MIPS_ABI_O32;
	im->h.e_ehsize = sizeof(struct elf32_hdr);
	im->h.e_phentsize = sizeof(struct elf32_phdr);
	im->h.e_phnum = 2;
	im->ph[0] = { .p_type = PT_LOAD, .p_offset = 0, .p_vaddr = base, .p_paddr = base, .p_filesz = 0,
		      .p_memsz = 0x2000, .p_flags = PF_R | PF_W | PF_X, .p_align = 0x1000 };
	im->ph[1] = { .p_type = PT_GNU_STACK, .p_offset = 0, .p_vaddr = 0, .p_paddr = 0, .p_filesz = 0,
		      .p_memsz = 0, .p_flags = PF_R | PF_W, .p_align = 0x10 };
	strcpy(im->interp, "/lib/x");
}

struct child_ctl {
	memfile *mf;
	const file_operations *fop;
	const char *const *argv, *const *envp;
	int ret;			/* what the exec returned */
	bool inspect;			/* hold the child after a good exec */
	struct completion execd, go;
	u32 sp, epc, status;		/* the new image's frame */
	u32 stack[64];			/* its first stack words */
	char strings[25];		/* the strings from argv[0] on */
	u8 rnd[16];
	char execfn[32];
	u32 code[10];			/* the program it will run, written into its bss page */
};

unsigned long uaddr(const void *p) { return ktest_user_window::user_addr(p); }

u32 aux(const child_ctl &c, u32 type, bool *found)
{
	u32 i = 1 + (u32)c.stack[0] + 1;
	while (i < 64 && c.stack[i])
		i++;
	for (i++; i + 1 < 64; i += 2) {
		if (c.stack[i] == type) {
			*found = true;
			return c.stack[i + 1];
		}
		if (c.stack[i] == AT_NULL)
			break;
	}
	*found = false;
	return 0;
}

int exec_child(void *arg)
{
	auto *c = static_cast<child_ctl *>(arg);
	struct file *f = testfile::mf_open(c->mf, c->fop, FM_READ | FM_LSEEK | FM_PREAD, O_RDONLY);
	if (IS_ERR(f)) {
		c->ret = (int)PTR_ERR(f);
		complete(&c->execd);
		do_exit(0);
	}
	c->ret = bprm_exec_file(f, "/bin/prog", c->argv, c->envp);
	if (c->ret == 0 && c->inspect) {
		/* Now a user program whose frame starts it at its entry: read what it will see. */
		struct pt_regs *regs = task_pt_regs(current);
		c->sp = (u32)regs->regs[29];
		c->epc = (u32)regs->cp0_epc;
		c->status = (u32)regs->cp0_status;
		if (copy_from_user(c->stack, user_ptr<u32>(c->sp), sizeof(c->stack)))
			c->sp = 0;
		if (copy_from_user(c->strings, user_ptr<char>(c->stack[1]), sizeof(c->strings)))
			c->sp = 0;
		if (copy_to_user(user_ptr<u32>(c->epc), c->code, sizeof(c->code)))
			c->sp = 0;
		flush_icache_range(c->epc, c->epc + sizeof(c->code));
		bool found;
		u32 r = aux(*c, AT_RANDOM, &found);
		if (!found || copy_from_user(c->rnd, user_ptr<u8>(r), 16))
			c->sp = 0;
		u32 e = aux(*c, AT_EXECFN, &found);
		if (!found || strncpy_from_user(c->execfn, user_ptr<char>(e), sizeof(c->execfn)) <= 0)
			c->sp = 0;
	}
	complete(&c->execd);
	/* A kernel thread that did not become a program has no user frame to return to. */
	if (c->ret)
		do_exit(0);
	wait_for_completion(&c->go);
	return 0;
}

/* Runs one exec of mf in a child; waits for it when it failed, returns its pid. */
long start_exec(child_ctl *c)
{
	init_completion(&c->execd);
	init_completion(&c->go);
	return kernel_thread(exec_child, c, SIGCHLD);
}

} // namespace

KTEST(binfmt_elf, broken_headers_are_refused_before_the_point_of_no_return, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	memfile *mf = static_cast<memfile *>(kzalloc(sizeof(memfile), GFP_KERNEL));
	KT_ASSERT(t, mf);

	static const struct {
		const char *what;
		void (*mutate)(image *);
		bool unmappable;
		int want;
	} cases[] = {
		{ "magic", [](image *im) { im->h.e_ident[1] = 'X'; }, false, -ENOEXEC },
		{ "64-bit class", [](image *im) { im->h.e_ident[EI_CLASS] = ELFCLASS64; }, false, -ENOEXEC },
		{ "relocatable", [](image *im) { im->h.e_type = 1; }, false, -ENOEXEC },
		{ "other machine", [](image *im) { im->h.e_machine = 3; }, false, -ENOEXEC },
		{ "n32", [](image *im) { im->h.e_flags |= EF_MIPS_ABI2; }, false, -ENOEXEC },
		{ "64-bit FP registers", [](image *im) { im->h.e_flags |= 0x200; }, false, -ENOEXEC },
		{ "o64 ABI", [](image *im) { im->h.e_flags = 0x2000; }, false, -ENOEXEC },
		{ "no program headers", [](image *im) { im->h.e_phnum = 0; }, false, -ENOEXEC },
		{ "129 program headers", [](image *im) { im->h.e_phnum = 129; }, false, -ENOEXEC },
		{ "64-bit header size", [](image *im) { im->h.e_phentsize = 56; }, false, -ENOEXEC },
		{ "table past the end", [](image *im) { im->h.e_phoff = 4090; }, false, -ENOEXEC },
		{ "not mappable", [](image *) {}, true, -ENOEXEC },
		{ "interpreter name of 1 byte",
		  [](image *im) {
			  im->ph[1] = { .p_type = PT_INTERP, .p_offset = offsetof(image, interp), .p_vaddr = 0,
					.p_paddr = 0, .p_filesz = 1, .p_memsz = 1, .p_flags = PF_R, .p_align = 1 };
		  },
		  false, -ENOEXEC },
		{ "interpreter name of 4097 bytes",
		  [](image *im) {
			  im->ph[1] = { .p_type = PT_INTERP, .p_offset = offsetof(image, interp), .p_vaddr = 0,
					.p_paddr = 0, .p_filesz = 4097, .p_memsz = 4097, .p_flags = PF_R, .p_align = 1 };
		  },
		  false, -ENOEXEC },
		{ "interpreter name without its NUL",
		  [](image *im) {
			  im->ph[1] = { .p_type = PT_INTERP, .p_offset = offsetof(image, interp), .p_vaddr = 0,
					.p_paddr = 0, .p_filesz = 3, .p_memsz = 3, .p_flags = PF_R, .p_align = 1 };
		  },
		  false, -ENOEXEC },
		{ "interpreter name cut by the file end",
		  [](image *im) {
			  im->ph[1] = { .p_type = PT_INTERP, .p_offset = 4094, .p_vaddr = 0, .p_paddr = 0,
					.p_filesz = 7, .p_memsz = 7, .p_flags = PF_R, .p_align = 1 };
		  },
		  false, -EIO },
	};
	for (const auto &c : cases) {
		testfile::mf_init(mf, testfile::DATA);
		mf->inode.i_mode = S_IFREG | 0755;
		image *im = reinterpret_cast<image *>(mf->data);
		good_image(im);
		c.mutate(im);

		static child_ctl ctl;
		memset(&ctl, 0, sizeof(ctl));
		ctl.mf = mf;
		ctl.fop = c.unmappable ? &unmappable_ops : &elf_image_ops;
		long pid = start_exec(&ctl);
		KT_ASSERT(t, pid > 0);
		wait_for_completion(&ctl.execd);
		if (ctl.ret != c.want)
			pr_err("binfmt_elf: %s: %d, expected %d\n", c.what, ctl.ret, c.want);
		KT_EXPECT_EQ(t, ctl.ret, c.want);
		if (!ctl.ret)
			complete(&ctl.go);
		/* The child's own image was kept: it returns from the failed exec and exits normally. */
		int status = -1;
		KT_EXPECT_EQ(t, SyS_wait4((int)pid, uaddr(&status), 0, 0), pid);
		KT_EXPECT_EQ(t, status & 0x7f, 0);
		KT_EXPECT_EQ(t, atomic_read(&mf->inode.i_writecount), 0);
	}
	testfile::mf_wait_releases(mf, atomic_read(&mf->releases));
	kfree(mf);
}

KTEST(binfmt_elf, segments_must_lie_in_the_user_range, KTEST_STAGE_EARLY)
{
	static const struct {
		u32 vaddr, filesz, memsz;
		int want;
	} cases[] = {
		{ 0x00400000, 0x1000, 0x2000, 0 },
		{ 0x00400000, 0, 0x1000, 0 },			/* nothing from the file */
		{ 0x7fff7000, 0, 0x1000, 0 },			/* ends at the top */
		{ 0x7fff7000, 0, 0x1001, -EINVAL },		/* one byte over */
		{ 0x7fff8000, 0, 0, -EINVAL },			/* starts at the top */
		{ 0x80000000, 0x10, 0x10, -EINVAL },		/* kernel space */
		{ 0x00400000, 0x2001, 0x2000, -EINVAL },	/* more file than memory */
		{ 0x00001000, 0, 0x7fff8000, -EINVAL },		/* larger than the user range */
		{ 0x10000000, 0, 0xfffff000, -EINVAL },		/* wraps round */
	};
	for (const auto &c : cases) {
		struct elf32_phdr p = { .p_type = PT_LOAD, .p_offset = 0, .p_vaddr = c.vaddr, .p_paddr = 0,
					.p_filesz = c.filesz, .p_memsz = c.memsz, .p_flags = PF_R, .p_align = 0x1000 };
		KT_EXPECT_EQ(t, elf_check_segment(&p), c.want);
	}
}

KTEST(binfmt_elf, static_program_starts_at_its_entry_with_its_stack, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	memfile *mf = static_cast<memfile *>(kzalloc(sizeof(memfile), GFP_KERNEL));
	KT_ASSERT(t, mf);
	testfile::mf_init(mf, testfile::DATA);
	mf->inode.i_mode = S_IFREG | 0755;
	mf->inode.i_op = &empty_iops;	/* the permission check of the dump mode asks it */
	good_image(reinterpret_cast<image *>(mf->data));

	static const char *const argv[] = { "prog", "-v", nullptr };
	static const char *const envp[] = { "HOME=/", nullptr };
	static child_ctl ctl;
	memset(&ctl, 0, sizeof(ctl));
	ctl.mf = mf;
	ctl.fop = &elf_image_ops;
	ctl.argv = argv;
	ctl.envp = envp;
	ctl.inspect = true;
	/* set_thread_area(0x12345642), then exit with what RDHWR reads of it less 0x12345600: 0x42. */
	static const u32 code[] = {
		0x3c041234,	/* lui	a0, 0x1234 */
		0x34845642,	/* ori	a0, a0, 0x5642 */
		0x240210bb,	/* li	v0, 4283 */
		0x0000000c,	/* syscall */
		0x7c03e83b,	/* rdhwr v1, $29 */
		0x3c081234,	/* lui	t0, 0x1234 */
		0x35085600,	/* ori	t0, t0, 0x5600 */
		0x00682023,	/* subu	a0, v1, t0 */
		0x24020fa1,	/* li	v0, 4001 */
		0x0000000c,	/* syscall */
	};
	memcpy(ctl.code, code, sizeof(code));
	long pid = start_exec(&ctl);
	KT_ASSERT(t, pid > 0);
	wait_for_completion(&ctl.execd);
	KT_ASSERT(t, ctl.ret == 0);
	KT_EXPECT(t, ctl.sp != 0);

	KT_EXPECT_EQ(t, ctl.epc, base);
	KT_EXPECT_EQ(t, ctl.status & 0x18, 0x10u);	/* user mode */
	KT_EXPECT_EQ(t, ctl.sp & 15, 0u);
	KT_EXPECT(t, ctl.sp < 0x7fff7000 && ctl.sp > 0x7fff7000 - 0x800000 - 0x2000);
	KT_EXPECT_EQ(t, ctl.stack[0], 2u);			/* argc */
	KT_EXPECT_EQ(t, ctl.stack[3], 0u);			/* argv's end */
	KT_EXPECT_EQ(t, ctl.stack[5], 0u);			/* envp's end */
	KT_EXPECT_EQ(t, ctl.stack[2], ctl.stack[1] + 5);
	KT_EXPECT_EQ(t, ctl.stack[4], ctl.stack[1] + 8);
	KT_EXPECT(t, memcmp(ctl.strings, "prog\0-v\0HOME=/\0/bin/prog", 25) == 0);
	KT_EXPECT_STREQ(t, ctl.execfn, "/bin/prog");

	static const struct {
		u32 type, value;
		bool check_value;
	} want[] = {
		{ AT_HWCAP, 0, true },
		{ AT_PAGESZ, 4096, true },
		{ AT_CLKTCK, 100, true },
		{ AT_PHDR, base + offsetof(image, ph), true },
		{ AT_PHENT, 32, true },
		{ AT_PHNUM, 2, true },
		{ AT_BASE, 0, true },			/* no interpreter */
		{ AT_FLAGS, 0, true },
		{ AT_ENTRY, base, true },
		{ AT_UID, 0, true },
		{ AT_EUID, 0, true },
		{ AT_GID, 0, true },
		{ AT_EGID, 0, true },
		{ AT_SECURE, 0, true },
		{ AT_RANDOM, 0, false },
		{ AT_EXECFN, 0, false },
	};
	/* The vector is exactly these, in this order, then AT_NULL: 17 pairs. */
	u32 i = 6;
	for (const auto &w : want) {
		KT_EXPECT_EQ(t, ctl.stack[i], w.type);
		if (w.check_value)
			KT_EXPECT_EQ(t, ctl.stack[i + 1], w.value);
		i += 2;
	}
	KT_EXPECT_EQ(t, ctl.stack[i], (u32)AT_NULL);
	KT_EXPECT_EQ(t, ctl.stack[i + 1], 0u);
	bool found;
	u32 rnd = aux(ctl, AT_RANDOM, &found);
	/* The random bytes lie between the vector and the strings, no platform string between. */
	KT_EXPECT(t, rnd >= ctl.sp + 4 * (i + 2) && rnd + 16 <= ctl.stack[1]);
	KT_EXPECT(t, ctl.stack[1] - (rnd + 16) < 4096 + 8);
	u8 zero[16] = {};
	KT_EXPECT(t, memcmp(ctl.rnd, zero, 16) != 0);
	KT_EXPECT_EQ(t, aux(ctl, AT_EXECFN, &found), ctl.stack[1] + 15);

	/* Let it run from its entry: system calls work and its thread pointer is the one it set. */
	complete(&ctl.go);
	int status = -1;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, uaddr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0x42 << 8);
	testfile::mf_wait_releases(mf, atomic_read(&mf->releases));
	KT_EXPECT_EQ(t, atomic_read(&mf->inode.i_writecount), 0);
	kfree(mf);
}

namespace {

struct group_ctl {
	child_ctl exec;			/* the exec the second thread makes */
	pid_t leader_pid, thread_pid;	/* before the exec */
	pid_t pid_after, tgid_after;	/* the exec'ing thread's, after it */
	bool leader_after;
	struct completion started;
};

/* The second thread: becomes the program, and with it the process. */
int exec_thread(void *arg)
{
	auto *g = static_cast<group_ctl *>(arg);
	g->thread_pid = current->pid;
	complete(&g->started);
	struct file *f = testfile::mf_open(g->exec.mf, g->exec.fop, FM_READ | FM_LSEEK | FM_PREAD, O_RDONLY);
	g->exec.ret = IS_ERR(f) ? (int)PTR_ERR(f) : bprm_exec_file(f, "/bin/prog", g->exec.argv, g->exec.envp);
	g->pid_after = current->pid;
	g->tgid_after = current->tgid;
	g->leader_after = current->group_leader == current;
	if (!g->exec.ret) {
		if (copy_to_user(user_ptr<u32>(base), g->exec.code, sizeof(g->exec.code)))
			g->exec.ret = -EFAULT;
		flush_icache_range(base, base + sizeof(g->exec.code));
	}
	complete(&g->exec.execd);
	if (g->exec.ret)
		do_exit(0);
	return 0;
}

/* The leader: starts the second thread and waits to be killed by its exec. */
int group_leader(void *arg)
{
	auto *g = static_cast<group_ctl *>(arg);
	g->leader_pid = current->pid;
	if (kernel_thread(exec_thread, g, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD) < 0) {
		complete(&g->started);
		complete(&g->exec.execd);
		do_exit(1);
	}
	while (!fatal_signal_pending(current))
		schedule_timeout_interruptible(1);
	do_exit(0);
}

} // namespace

KTEST(binfmt_elf, exec_by_a_second_thread_keeps_the_leaders_pid, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	memfile *mf = static_cast<memfile *>(kzalloc(sizeof(memfile), GFP_KERNEL));
	KT_ASSERT(t, mf);
	testfile::mf_init(mf, testfile::DATA);
	mf->inode.i_mode = S_IFREG | 0755;
	mf->inode.i_op = &empty_iops;
	good_image(reinterpret_cast<image *>(mf->data));

	static group_ctl g;
	memset(&g, 0, sizeof(g));
	static const char *const argv[] = { "prog", nullptr };
	g.exec.mf = mf;
	g.exec.fop = &elf_image_ops;
	g.exec.argv = argv;
	/* exit(0x42) */
	g.exec.code[0] = 0x24040042;
	g.exec.code[1] = 0x24020fa1;
	g.exec.code[2] = 0x0000000c;
	init_completion(&g.started);
	init_completion(&g.exec.execd);
	long pid = kernel_thread(group_leader, &g, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	wait_for_completion(&g.started);
	wait_for_completion(&g.exec.execd);
	KT_EXPECT_EQ(t, g.exec.ret, 0);
	KT_EXPECT_EQ(t, g.leader_pid, (pid_t)pid);
	KT_EXPECT(t, g.thread_pid != g.leader_pid);
	/* The thread that ran the exec now is the process: the leader's pid, and its own leader. */
	KT_EXPECT_EQ(t, g.pid_after, (pid_t)pid);
	KT_EXPECT_EQ(t, g.tgid_after, (pid_t)pid);
	KT_EXPECT(t, g.leader_after);
	/* The parent sees one child under the old pid, which exits as the new program does. */
	int status = -1;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, uaddr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0x42 << 8);
	KT_EXPECT_EQ(t, SyS_wait4(-1, uaddr(&status), 1 /* WNOHANG */, 0), (long)-ECHILD);
	testfile::mf_wait_releases(mf, atomic_read(&mf->releases));
	kfree(mf);
}
