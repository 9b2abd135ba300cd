/*
 * The ELF handler: 32-bit little-endian MIPS o32 programs, fixed
 * (ET_EXEC) or placed at a bias (ET_DYN), with their interpreter.  The
 * headers are checked before the point of no return, so a broken file
 * leaves the caller's image intact; from flush_old_exec on every failure
 * is final.  Every segment is checked against the user range before it is
 * mapped.  The new stack holds argc, argv, envp and the auxiliary vector,
 * whose copy stays in the address space for the core writer.
 */
#include <vexor/binfmts.h>
#include <vexor/cred.h>
#include <vexor/elf.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/random.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>

extern "C" {
int load_elf_binary(struct binprm *bprm);
int load_elf_library(struct file *file);
int elf_check_header(const struct elf32_hdr *hdr);
int elf_check_interp_header(const struct elf32_hdr *hdr);
unsigned long elf_total_mapping_size(const struct elf32_phdr *phdr, int nr);
int elf_check_segment(const struct elf32_phdr *phdr);
}

namespace {

constexpr unsigned long elf_et_dyn_base = 0x55550000;
constexpr unsigned long stack_top_norand = 0x7fff7000;
constexpr unsigned int max_phdr_bytes = 4096;
constexpr unsigned long overflow_id = 65534;
constexpr unsigned int mmap_page_zero = 0x100000;	/* personality: map page 0 */

bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }
unsigned long elf_pagestart(unsigned long v) { return v & ~(PAGE_SIZE - 1); }
unsigned long elf_pageoffset(unsigned long v) { return v & (PAGE_SIZE - 1); }
unsigned long elf_pagealign(unsigned long v) { return (v + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

/* The machine rules: MIPS, 32-bit, o32 (or no ABI named), not n32, not 64-bit FP registers. */
bool elf_check_arch(const struct elf32_hdr *h)
{
	if (h->e_machine != EM_MIPS || h->e_ident[EI_CLASS] != ELFCLASS32)
		return false;
	if (h->e_flags & EF_MIPS_ABI2)
		return false;
	u32 abi = h->e_flags & EF_MIPS_ABI;
	if (abi != 0 && abi != EF_MIPS_ABI_O32)
		return false;
	return !(h->e_flags & EF_MIPS_FP64);
}

bool can_mmap(const struct file *file) { return file->f_op && file->f_op->mmap; }

int make_prot(u32 p_flags)
{
	int prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

struct elf32_phdr *load_elf_phdrs(const struct elf32_hdr *h, struct file *file)
{
	if (h->e_phentsize != sizeof(struct elf32_phdr))
		return nullptr;
	unsigned int size = (unsigned int)h->e_phnum * sizeof(struct elf32_phdr);
	if (size == 0 || size > max_phdr_bytes)
		return nullptr;
	auto *phdrs = static_cast<struct elf32_phdr *>(kmalloc(size, GFP_KERNEL));
	if (!phdrs)
		return nullptr;
	int ret = kernel_read(file, h->e_phoff, reinterpret_cast<char *>(phdrs), size);
	if (ret < 0 || (unsigned int)ret != size) {
		kfree(phdrs);
		return nullptr;
	}
	return phdrs;
}

unsigned long elf_map(struct file *filep, unsigned long addr, const struct elf32_phdr *p, int prot, int type,
		      unsigned long total_size)
{
	unsigned long size = p->p_filesz + elf_pageoffset(p->p_vaddr);
	unsigned long off = p->p_offset - elf_pageoffset(p->p_vaddr);
	addr = elf_pagestart(addr);
	size = elf_pagealign(size);
	if (!size)
		return addr;
	unsigned long map_addr;
	if (total_size) {
		total_size = elf_pagealign(total_size);
		map_addr = vm_mmap(filep, addr, total_size, (unsigned long)prot, (unsigned long)type, off);
		if (!bad_addr(map_addr))
			(void)vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(filep, addr, size, (unsigned long)prot, (unsigned long)type, off);
	}
	return map_addr;
}

int set_brk(unsigned long start, unsigned long end)
{
	start = elf_pagealign(start);
	end = elf_pagealign(end);
	if (end > start) {
		unsigned long addr = vm_brk(start, end - start);
		if (bad_addr(addr))
			return IS_ERR_VALUE(addr) ? (int)addr : -EINVAL;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = elf_pageoffset(elf_bss);
	if (nbyte) {
		nbyte = PAGE_SIZE - nbyte;
		if (clear_user(user_ptr<>(elf_bss), nbyte))
			return -EFAULT;
	}
	return 0;
}

unsigned long map_result_error(unsigned long addr)
{
	return IS_ERR_VALUE(addr) ? addr : (unsigned long)-EINVAL;
}

/* The interpreter's segments; its load address, or a bad address. */
unsigned long load_elf_interp(const struct elf32_hdr *interp_elf_ex, struct file *interpreter,
			      unsigned long no_base, const struct elf32_phdr *interp_elf_phdata)
{
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long last_bss = 0, elf_bss = 0;
	unsigned long error = (unsigned long)-EINVAL;

	if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
		return error;
	if (!elf_check_arch(interp_elf_ex) || !can_mmap(interpreter))
		return error;
	unsigned long total_size = elf_total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
	if (!total_size)
		return error;

	const struct elf32_phdr *eppnt = interp_elf_phdata;
	for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
		if (eppnt->p_type != PT_LOAD)
			continue;
		int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
		int elf_prot = make_prot(eppnt->p_flags);
		unsigned long vaddr = eppnt->p_vaddr;
		if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_elf_ex->e_type == ET_DYN)
			load_addr = -vaddr;

		unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
		total_size = 0;
		if (bad_addr(map_addr))
			return map_result_error(map_addr);
		if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
			load_addr = map_addr - elf_pagestart(vaddr);
			load_addr_set = true;
		}
		unsigned long k = load_addr + eppnt->p_vaddr;
		if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
		    TASK_SIZE - eppnt->p_memsz < k)
			return (unsigned long)-ENOMEM;
		k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
		if (k > last_bss)
			last_bss = k;
	}

	if (last_bss > elf_bss) {
		if (padzero(elf_bss))
			return (unsigned long)-EFAULT;
		elf_bss = elf_pagealign(elf_bss);
		last_bss = elf_pagealign(last_bss);
		if (last_bss > elf_bss) {
			unsigned long r = vm_brk(elf_bss, last_bss - elf_bss);
			if (bad_addr(r))
				return map_result_error(r);
		}
	}
	return load_addr;
}

/* Puts 32-bit words at a user address; false on a fault. */
bool put_words(unsigned long uaddr, const u32 *w, unsigned long n)
{
	return copy_to_user(user_ptr<u32>(uaddr), w, n * 4) == 0;
}

bool put_word(unsigned long uaddr, u32 w) { return put_words(uaddr, &w, 1); }

u32 id_or_overflow(u32 id) { return id == (u32)-1 ? (u32)overflow_id : id; }

/* The secure-execution answer for the dynamic loader, from the committed credentials. */
bool bprm_secureexec(const struct binprm *bprm)
{
	struct cap_exec_request req = {};
	req.cap_effective = (bprm->flags & BINPRM_FLAGS_ELEVATED_CAPS) != 0;
	return cap_exec_secureexec(&req);
}

int create_elf_tables(struct binprm *bprm, const struct elf32_hdr *exec, unsigned long load_addr,
		      unsigned long interp_load_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long p = arch_align_stack(bprm->p);

	/* No platform string on this processor: the random bytes lie directly below the strings. */
	u8 k_rand_bytes[16];
	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	p -= sizeof(k_rand_bytes);
	unsigned long u_rand_bytes = p;
	if (copy_to_user(user_ptr<u8>(u_rand_bytes), k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;

	const struct cred *cred = current_cred();
	unsigned long *elf_info = mm->saved_auxv;
	int ei_index = 0;
	auto new_aux = [&](unsigned long id, unsigned long val) {
		elf_info[ei_index++] = id;
		elf_info[ei_index++] = val;
	};
	new_aux(AT_HWCAP, 0);
	new_aux(AT_PAGESZ, PAGE_SIZE);
	new_aux(AT_CLKTCK, 100);
	new_aux(AT_PHDR, load_addr + exec->e_phoff);
	new_aux(AT_PHENT, sizeof(struct elf32_phdr));
	new_aux(AT_PHNUM, exec->e_phnum);
	new_aux(AT_BASE, interp_load_addr);
	new_aux(AT_FLAGS, 0);
	new_aux(AT_ENTRY, exec->e_entry);
	new_aux(AT_UID, id_or_overflow(cred->uid));
	new_aux(AT_EUID, id_or_overflow(cred->euid));
	new_aux(AT_GID, id_or_overflow(cred->gid));
	new_aux(AT_EGID, id_or_overflow(cred->egid));
	new_aux(AT_SECURE, bprm_secureexec(bprm));
	new_aux(AT_RANDOM, u_rand_bytes);
	new_aux(AT_EXECFN, bprm->exec);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		new_aux(AT_EXECFD, bprm->interp_data);
	new_aux(AT_NULL, 0);
	int aux_words = ei_index;
	memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - (unsigned long)ei_index * sizeof(elf_info[0]));

	unsigned long items = (unsigned long)(bprm->argc + 1) + (unsigned long)(bprm->envc + 1) + 1;
	unsigned long sp = (p - (unsigned long)aux_words * 4 - items * 4) & ~15UL;
	bprm->p = sp;

	/* The stack must reach the new stack pointer. */
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_extend_vma(mm, sp);
	up_read(&mm->mmap_sem);
	if (!vma)
		return -EFAULT;

	unsigned long w = sp;
	if (!put_word(w, (u32)bprm->argc))
		return -EFAULT;
	w += 4;
	unsigned long s = mm->arg_start;
	mm->arg_end = mm->arg_start;
	for (int argc = bprm->argc; argc-- > 0;) {
		if (!put_word(w, (u32)s))
			return -EFAULT;
		w += 4;
		long len = strnlen_user(user_ptr<const char>(s), MAX_ARG_STRLEN);
		if (!len || len > MAX_ARG_STRLEN)
			return -EINVAL;
		s += (unsigned long)len;
	}
	if (!put_word(w, 0))
		return -EFAULT;
	w += 4;
	mm->arg_end = mm->env_start = s;
	for (int envc = bprm->envc; envc-- > 0;) {
		if (!put_word(w, (u32)s))
			return -EFAULT;
		w += 4;
		long len = strnlen_user(user_ptr<const char>(s), MAX_ARG_STRLEN);
		if (!len || len > MAX_ARG_STRLEN)
			return -EINVAL;
		s += (unsigned long)len;
	}
	if (!put_word(w, 0))
		return -EFAULT;
	w += 4;
	mm->env_end = s;

	u32 words[AT_VECTOR_SIZE];
	for (int i = 0; i < aux_words; i++)
		words[i] = (u32)elf_info[i];
	if (!put_words(w, words, (unsigned long)aux_words))
		return -EFAULT;
	return 0;
}

struct binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = nullptr,
	.min_coredump = 4096,
};

} // namespace

extern "C" {

int elf_check_header(const struct elf32_hdr *hdr)
{
	if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0)
		return -ENOEXEC;
	if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
		return -ENOEXEC;
	if (!elf_check_arch(hdr))
		return -ENOEXEC;
	return 0;
}

int elf_check_interp_header(const struct elf32_hdr *hdr)
{
	if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || !elf_check_arch(hdr))
		return -ELIBBAD;
	return 0;
}

unsigned long elf_total_mapping_size(const struct elf32_phdr *cmds, int nr)
{
	int first_idx = -1, last_idx = -1;
	for (int i = 0; i < nr; i++) {
		if (cmds[i].p_type == PT_LOAD) {
			last_idx = i;
			if (first_idx == -1)
				first_idx = i;
		}
	}
	if (first_idx == -1)
		return 0;
	return cmds[last_idx].p_vaddr + cmds[last_idx].p_memsz - elf_pagestart(cmds[first_idx].p_vaddr);
}

int elf_check_segment(const struct elf32_phdr *p)
{
	if (bad_addr(p->p_vaddr) || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE ||
	    p->p_vaddr > TASK_SIZE - p->p_memsz)
		return -EINVAL;
	return 0;
}

int load_elf_binary(struct binprm *bprm)
{
	struct {
		struct elf32_hdr elf_ex;
		struct elf32_hdr interp_elf_ex;
	} *loc;
	struct elf32_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
	struct file *interpreter = nullptr;
	char *elf_interpreter = nullptr;
	int executable_stack = 0;
	struct arch_elf_state arch_state = INIT_ARCH_ELF_STATE;
	unsigned long load_addr = 0, load_bias = 0;
	bool load_addr_set = false;
	unsigned long elf_bss, elf_brk, start_code, end_code, start_data, end_data;
	unsigned long elf_entry, interp_load_addr = 0;
	struct elf32_phdr *elf_ppnt;
	int retval, i;

	loc = static_cast<decltype(loc)>(kzalloc(sizeof(*loc), GFP_KERNEL));
	if (!loc)
		return -ENOMEM;
	memcpy(&loc->elf_ex, bprm->buf, sizeof(loc->elf_ex));

	retval = elf_check_header(&loc->elf_ex);
	if (retval)
		goto out;
	retval = -ENOEXEC;
	if (!can_mmap(bprm->file))
		goto out;
	elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > 4096 || elf_ppnt->p_filesz < 2)
			goto out_free_ph;
		retval = -ENOMEM;
		elf_interpreter = static_cast<char *>(kmalloc(elf_ppnt->p_filesz, GFP_KERNEL));
		if (!elf_interpreter)
			goto out_free_ph;
		retval = kernel_read(bprm->file, elf_ppnt->p_offset, elf_interpreter, elf_ppnt->p_filesz);
		if ((u32)retval != elf_ppnt->p_filesz) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_interp;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0')
			goto out_free_interp;
		interpreter = open_exec(elf_interpreter);
		retval = (int)PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_interp;
		}
		would_dump(bprm, interpreter);
		retval = kernel_read(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
		if (retval != BINPRM_BUF_SIZE) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_dentry;
		}
		memcpy(&loc->interp_elf_ex, bprm->buf, sizeof(loc->interp_elf_ex));
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
		switch (elf_ppnt->p_type) {
		case PT_GNU_STACK:
			executable_stack = (elf_ppnt->p_flags & PF_X) ? 2 : 1;
			break;
		case PT_LOPROC ... PT_HIPROC:
			retval = arch_elf_pt_proc(&loc->elf_ex, elf_ppnt, bprm->file, false, &arch_state);
			if (retval)
				goto out_free_dentry;
			break;
		}
	}

	if (elf_interpreter) {
		retval = elf_check_interp_header(&loc->interp_elf_ex);
		if (retval)
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
		retval = -ELIBBAD;
		if (!interp_elf_phdata)
			goto out_free_dentry;
		elf_ppnt = interp_elf_phdata;
		for (i = 0; i < loc->interp_elf_ex.e_phnum; i++, elf_ppnt++) {
			if (elf_ppnt->p_type >= PT_LOPROC && elf_ppnt->p_type <= PT_HIPROC) {
				retval = arch_elf_pt_proc(&loc->interp_elf_ex, elf_ppnt, interpreter, true,
							  &arch_state);
				if (retval)
					goto out_free_dentry;
			}
		}
	}

	retval = arch_check_elf(&loc->elf_ex, elf_interpreter != nullptr, &arch_state);
	if (retval)
		goto out_free_dentry;

	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	/* From here on a failure is final: the old image is gone. */
	if ((current->personality & 0xff) != 0)
		current->personality = 0;
	/* o32 FP registers: 32-bit, not the hybrid layout; the FP control register as the boot CPU resets it. */
	clear_tsk_thread_flag(current, TIF_HYBRID_FPREGS);
	set_tsk_thread_flag(current, TIF_32BIT_FPREGS);
	mips_set_personality_fp(&arch_state);
	current->thread.fpu.fcsr = cpu_data[0].fpu_csr31;
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		current->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);
	{
		unsigned long top = stack_top_norand;
		if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE))
			top -= ((unsigned long)get_random_int() << PAGE_SHIFT) & 0x7ff000UL;
		retval = setup_arg_pages(bprm, top, executable_stack);
		if (retval)
			goto out_free_dentry;
	}
	current->mm->start_stack = bprm->p;

	elf_bss = 0;
	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	elf_ppnt = elf_phdata;
	for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_LOAD)
			continue;

		if (unlikely(elf_brk > elf_bss)) {
			retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
			if (retval)
				goto out_free_dentry;
			unsigned long nbyte = elf_pageoffset(elf_bss);
			if (nbyte) {
				nbyte = PAGE_SIZE - nbyte;
				if (nbyte > elf_brk - elf_bss)
					nbyte = elf_brk - elf_bss;
				/* A fault here is only a file mapped read-only over its bss: ignored. */
				(void)clear_user(user_ptr<>(elf_bss + load_bias), nbyte);
			}
		}

		int elf_prot = make_prot(elf_ppnt->p_flags);
		int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
		unsigned long vaddr = elf_ppnt->p_vaddr;
		unsigned long total_size = 0;
		if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
			elf_flags |= MAP_FIXED;
		} else if (loc->elf_ex.e_type == ET_DYN) {
			load_bias = elf_et_dyn_base - vaddr;
			if (current->flags & PF_RANDOMIZE)
				load_bias += arch_mmap_rnd();
			load_bias = elf_pagestart(load_bias);
			total_size = elf_total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}
		/* Checked before mapping: nothing lands outside the user range. */
		retval = elf_check_segment(elf_ppnt);
		if (retval || bad_addr(load_bias + vaddr) || load_bias + vaddr > TASK_SIZE - elf_ppnt->p_memsz) {
			retval = -EINVAL;
			goto out_free_dentry;
		}

		unsigned long error = elf_map(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
		if (bad_addr(error)) {
			retval = IS_ERR_VALUE(error) ? (int)error : -EINVAL;
			goto out_free_dentry;
		}
		if (!load_addr_set) {
			load_addr_set = true;
			load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
			if (loc->elf_ex.e_type == ET_DYN) {
				load_bias += error - elf_pagestart(load_bias + vaddr);
				load_addr += load_bias;
			}
		}
		unsigned long k = elf_ppnt->p_vaddr;
		if (k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}
	if (!load_addr_set && loc->elf_ex.e_type == ET_DYN) {
		retval = -EINVAL;
		goto out_free_dentry;
	}

	loc->elf_ex.e_entry += load_bias;
	elf_bss += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	retval = set_brk(elf_bss, elf_brk);
	if (retval)
		goto out_free_dentry;
	if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
		retval = -EFAULT;
		goto out_free_dentry;
	}

	if (elf_interpreter) {
		elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
		if (!bad_addr(elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += loc->interp_elf_ex.e_entry;
		}
		if (bad_addr(elf_entry)) {
			retval = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
			goto out_free_dentry;
		}
		allow_write_access(interpreter);
		fput(interpreter);
		interpreter = nullptr;
		kfree(elf_interpreter);
		elf_interpreter = nullptr;
	} else {
		elf_entry = loc->elf_ex.e_entry;
		if (bad_addr(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(interp_elf_phdata);
	interp_elf_phdata = nullptr;
	set_binfmt(&elf_format);

	down_write(&current->mm->mmap_sem);
	retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
	up_write(&current->mm->mmap_sem);
	if (retval < 0)
		goto out_free_ph;

	install_exec_creds(bprm);
	retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr);
	if (retval < 0)
		goto out_free_ph;

	current->mm->end_code = end_code;
	current->mm->start_code = start_code;
	current->mm->start_data = start_data;
	current->mm->end_data = end_data;
	current->mm->start_stack = bprm->p;

	if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
		current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);

	if (current->personality & mmap_page_zero)
		(void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

	{
		struct pt_regs *regs = task_pt_regs(current);
		for (int r = 1; r < 32; r++)
			regs->regs[r] = 0;
		start_thread(regs, elf_entry, bprm->p);
	}
	retval = 0;
	goto out_free_ph;

out_free_dentry:
	kfree(interp_elf_phdata);
	if (interpreter) {
		allow_write_access(interpreter);
		fput(interpreter);
	}
out_free_interp:
	kfree(elf_interpreter);
out_free_ph:
	kfree(elf_phdata);
out:
	kfree(loc);
	return retval;
}

int load_elf_library(struct file *file)
{
	struct elf32_hdr elf_ex;
	int retval = -ENOEXEC;
	if (kernel_read(file, 0, reinterpret_cast<char *>(&elf_ex), sizeof(elf_ex)) != sizeof(elf_ex))
		return retval;
	if (memcmp(elf_ex.e_ident, ELFMAG, SELFMAG) != 0 || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 ||
	    !elf_check_arch(&elf_ex) || !can_mmap(file))
		return retval;
	if (elf_ex.e_phentsize != sizeof(struct elf32_phdr))
		return retval;
	unsigned int j = sizeof(struct elf32_phdr) * elf_ex.e_phnum;
	auto *elf_phdata = static_cast<struct elf32_phdr *>(kmalloc(j, GFP_KERNEL));
	if (!elf_phdata)
		return -ENOMEM;
	struct elf32_phdr *eppnt = elf_phdata;
	retval = -ENOEXEC;
	if (kernel_read(file, elf_ex.e_phoff, reinterpret_cast<char *>(eppnt), j) != (int)j)
		goto out_free_ph;
	{
		int loads = 0;
		for (int i = 0; i < elf_ex.e_phnum; i++)
			if (elf_phdata[i].p_type == PT_LOAD)
				loads++;
		if (loads != 1)
			goto out_free_ph;
	}
	while (eppnt->p_type != PT_LOAD)
		eppnt++;
	{
		unsigned long error = vm_mmap(file, elf_pagestart(eppnt->p_vaddr),
					      eppnt->p_filesz + elf_pageoffset(eppnt->p_vaddr),
					      PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
					      eppnt->p_offset - elf_pageoffset(eppnt->p_vaddr));
		if (error != elf_pagestart(eppnt->p_vaddr)) {
			retval = (int)error;
			goto out_free_ph;
		}
		unsigned long elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
		if (padzero(elf_bss)) {
			retval = -EFAULT;
			goto out_free_ph;
		}
		unsigned long len = elf_pagealign(eppnt->p_filesz + eppnt->p_vaddr);
		unsigned long bss = eppnt->p_memsz + eppnt->p_vaddr;
		if (bss > len) {
			error = vm_brk(len, bss - len);
			if (bad_addr(error)) {
				retval = (int)error;
				goto out_free_ph;
			}
		}
		retval = 0;
	}
out_free_ph:
	kfree(elf_phdata);
	return retval;
}

} // extern "C"

namespace {

/* After the script handler (same level, later in the link): scripts are searched first. */
int __init init_elf_binfmt()
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall(init_elf_binfmt);

} // namespace
