/*
 * /proc/kcore: kernel memory as an ELF core file.  A header area (file
 * header, one note segment, one load segment per range and the notes)
 * comes first; after it, file offset header + (addr - 0x80000000) holds
 * the byte at kernel address addr.  The ranges are the vmalloc window and
 * the system-RAM regions of the resource tree, seen through the unmapped
 * cached segment.  Addresses no range covers read as zero.
 *
 * kclist_lock guards the range list and kcore_need_update; the header is
 * built under its read side, memory is copied without it.
 */
#include <vexor/kcore.h>

#include <vexor/capability.h>
#include <vexor/elf.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/ioport.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/proc_fs.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/start.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <asm/page.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long kcore_base = 0x80000000UL;	/* file offset 0 past the header */
constexpr unsigned long kcore_ram_limit = 0xE0000000UL;	/* RAM ranges stop below the vmalloc window */

/* The note payloads: sizes of this processor's core format. */
constexpr size_t prstatus_size = 256;
constexpr size_t prpsinfo_size = 128;
constexpr size_t task_note_size = 1392;
constexpr size_t note_head_size = 20;	/* three words and "CORE" padded to 8 */
constexpr size_t notes_size = 3 * note_head_size + prstatus_size + prpsinfo_size + task_note_size;

/* The process-information record, the part of it kcore fills. */
struct kcore_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	u32 pr_flag;
	u32 pr_uid, pr_gid;
	u32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(kcore_prpsinfo) == prpsinfo_size, "process-information note");

struct kcore_note_head {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
	char name[8];
};
static_assert(sizeof(kcore_note_head) == note_head_size, "note header with its name");

DEFINE_RWLOCK(kclist_lock);
LIST_HEAD(kclist_head);				/* under kclist_lock */
int kcore_need_update __guarded_by(kclist_lock) = 1;	/* the RAM ranges are stale */
struct proc_dir_entry *proc_root_kcore;
struct kcore_range kcore_vmalloc;

/* Called with kclist_lock held. */
size_t get_kcore_size(int *nphdr, size_t *elf_buflen) __requires_shared(kclist_lock)
{
	size_t try_size, size = 0;
	struct kcore_range *m;
	*nphdr = 1;	/* the note segment */
	list_for_each_entry(m, &kclist_head, list) {
		try_size = m->addr - kcore_base + m->size;
		if (try_size > size)
			size = try_size;
		*nphdr = *nphdr + 1;
	}
	*elf_buflen = sizeof(struct elf32_hdr) + sizeof(struct elf32_phdr) * (size_t)(*nphdr + 2) + notes_size;
	*elf_buflen = (*elf_buflen + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	return size + *elf_buflen;
}

char *put_note(char *p, u32 type, const void *desc, size_t len, size_t copy)
{
	kcore_note_head head = { .n_namesz = 5, .n_descsz = (u32)len, .n_type = type, .name = "CORE" };
	memcpy(p, &head, sizeof(head));
	p += sizeof(head);
	memcpy(p, desc, copy);
	return p + ((len + 3) & ~3UL);
}

/* Fills buf (zeroed, header size bytes). Called with kclist_lock held. */
void elf_kcore_store_hdr(char *buf, int nphdr, size_t dataoff) __requires_shared(kclist_lock)
{
	auto *elf = reinterpret_cast<struct elf32_hdr *>(buf);
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[EI_CLASS] = ELFCLASS32;
	elf->e_ident[5] = 1;	/* little-endian */
	elf->e_ident[6] = 1;	/* version */
	elf->e_type = ET_CORE;
	elf->e_machine = EM_MIPS;
	elf->e_version = 1;
	elf->e_phoff = sizeof(struct elf32_hdr);
	elf->e_ehsize = sizeof(struct elf32_hdr);
	elf->e_phentsize = sizeof(struct elf32_phdr);
	elf->e_phnum = (u16)nphdr;

	auto *phdr = reinterpret_cast<struct elf32_phdr *>(buf + sizeof(struct elf32_hdr));
	size_t notes_off = sizeof(struct elf32_hdr) + sizeof(struct elf32_phdr) * (size_t)nphdr;
	*phdr++ = { .p_type = PT_NOTE, .p_offset = (u32)notes_off, .p_filesz = (u32)notes_size };

	struct kcore_range *m;
	list_for_each_entry(m, &kclist_head, list) {
		*phdr++ = {
			.p_type = PT_LOAD,
			.p_offset = (u32)(m->addr - kcore_base + dataoff),
			.p_vaddr = (u32)m->addr,
			.p_filesz = (u32)m->size,
			.p_memsz = (u32)m->size,
			.p_flags = PF_R | PF_W | PF_X,
			.p_align = PAGE_SIZE,
		};
	}

	static constexpr char zero_status[prstatus_size] = {};
	char *p = put_note(buf + notes_off, NT_PRSTATUS, zero_status, prstatus_size, prstatus_size);

	kcore_prpsinfo info = {};
	info.pr_sname = 'R';
	(void)strlcpy(info.pr_fname, "vmvexor", sizeof(info.pr_fname));
	if (saved_command_line)
		(void)strlcpy(info.pr_psargs, saved_command_line, sizeof(info.pr_psargs));
	p = put_note(p, NT_PRPSINFO, &info, sizeof(info), sizeof(info));

	/* The reader's own task record; the note keeps its fixed size whatever the record's. */
	size_t task_bytes = sizeof(struct task_struct) < task_note_size ? sizeof(struct task_struct) : task_note_size;
	(void)put_note(p, NT_TASKSTRUCT, current, task_note_size, task_bytes);
}

/* Called with kclist_lock held. */
struct kcore_range *find_range(unsigned long addr) __requires_shared(kclist_lock)
{
	struct kcore_range *m;
	list_for_each_entry(m, &kclist_head, list) {
		if (addr >= m->addr && addr - m->addr < m->size)
			return m;
	}
	return nullptr;
}

int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	auto *head = static_cast<struct list_head *>(arg);
	if (pfn >= 0x80000UL)
		return 0;	/* its address would wrap past the top */
	unsigned long start = kcore_base + (pfn << PAGE_SHIFT);
	if (start >= kcore_ram_limit)
		return 0;
	unsigned long size = nr_pages << PAGE_SHIFT;
	if (nr_pages >= (kcore_ram_limit - start) >> PAGE_SHIFT)
		size = kcore_ram_limit - start;
	auto *ent = static_cast<struct kcore_range *>(kmalloc(sizeof(struct kcore_range), GFP_KERNEL));
	if (!ent)
		return -ENOMEM;
	ent->addr = start;
	ent->size = size;
	ent->type = KCORE_RAM;
	list_add_tail(&ent->list, head);
	return 0;
}

void free_kclist_ents(struct list_head *head)
{
	struct kcore_range *pos, *tmp;
	list_for_each_entry_safe(pos, tmp, head, list) {
		list_del(&pos->list);
		kfree(pos);
	}
}

int kcore_update_ram(void)
{
	LIST_HEAD(head);
	LIST_HEAD(garbage);
	const struct pglist_data *node = NODE_DATA(0);
	unsigned long end_pfn = node->node_start_pfn + node->node_spanned_pages;
	int ret = walk_system_ram_range(0, end_pfn, &head, kclist_add_private);
	if (ret > 0 || ret == -1)
		ret = 0;	/* no RAM found is not a failure: the list just has none */
	if (ret) {
		free_kclist_ents(&head);
		return -ENOMEM;
	}

	write_lock(&kclist_lock);
	if (kcore_need_update) {
		struct kcore_range *pos, *tmp;
		list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
			if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
				list_move(&pos->list, &garbage);
		}
		list_splice_tail_init(&head, &kclist_head);
	} else {
		list_splice_tail_init(&head, &garbage);
	}
	kcore_need_update = 0;
	int nphdr;
	size_t hdrsz;
	proc_set_size(proc_root_kcore, (loff_t)get_kcore_size(&nphdr, &hdrsz));
	write_unlock(&kclist_lock);

	free_kclist_ents(&garbage);
	return 0;
}

int open_kcore(struct inode *inode, struct file *)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	read_lock(&kclist_lock);
	bool stale = kcore_need_update;
	read_unlock(&kclist_lock);
	if (stale) {
		int err = kcore_update_ram();
		if (err)
			return err;
	}
	loff_t size = proc_root_kcore->size;
	if (i_size_read(inode) != size) {
		mutex_lock(&inode->i_mutex);
		i_size_write(inode, size);
		mutex_unlock(&inode->i_mutex);
	}
	return 0;
}

ssize_t read_kcore(struct file *, user_ptr<> buffer, size_t buflen, loff_t *fpos)
{
	int nphdr;
	size_t elf_buflen;
	read_lock(&kclist_lock);
	size_t size = get_kcore_size(&nphdr, &elf_buflen);
	if (buflen == 0 || *fpos < 0 || (u64)*fpos >= size) {
		read_unlock(&kclist_lock);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	ssize_t acc = 0;
	unsigned long ubuf = buffer.uaddr();
	if ((u64)*fpos < elf_buflen) {
		size_t tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		/* The lock is a spinning one: the buffer must not sleep for memory. */
		char *elf_buf = static_cast<char *>(kzalloc(elf_buflen, GFP_ATOMIC));
		if (!elf_buf) {
			read_unlock(&kclist_lock);
			return -ENOMEM;
		}
		elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
		read_unlock(&kclist_lock);
		unsigned long left = copy_to_user(user_ptr<>(ubuf), elf_buf + *fpos, tsz);
		kfree(elf_buf);
		if (left)
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		ubuf += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	} else {
		read_unlock(&kclist_lock);
	}

	unsigned long start = (unsigned long)((u64)*fpos - elf_buflen) + kcore_base;
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		read_lock(&kclist_lock);
		const struct kcore_range *m = find_range(start);
		read_unlock(&kclist_lock);
		if (!m) {
			if (clear_user(user_ptr<>(ubuf), tsz))
				return -EFAULT;
		} else if (is_vmalloc_or_module_addr(reinterpret_cast<void *>(start))) {
			char *elf_buf = static_cast<char *>(kzalloc(tsz, GFP_KERNEL));
			if (!elf_buf)
				return -ENOMEM;
			(void)vread(elf_buf, reinterpret_cast<char *>(start), tsz);
			unsigned long left = copy_to_user(user_ptr<>(ubuf), elf_buf, tsz);
			kfree(elf_buf);
			if (left)
				return -EFAULT;
		} else {
			/* RAM through the unmapped segment: every byte of a range is there to read. */
			if (copy_to_user(user_ptr<>(ubuf), reinterpret_cast<const void *>(start), tsz))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		ubuf += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

constexpr struct file_operations proc_kcore_operations = {
	.llseek = default_llseek,
	.read = read_kcore,
	.open = open_kcore,
};

int __init proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(VMALLOC_START), VMALLOC_END - VMALLOC_START,
		   KCORE_VMALLOC);
	(void)kcore_update_ram();
	return 0;
}
fs_initcall(proc_kcore_init);

} // namespace

extern "C" void kclist_add(struct kcore_range *new_range, void *addr, size_t size, int type)
{
	new_range->addr = reinterpret_cast<unsigned long>(addr);
	new_range->size = size;
	new_range->type = type;
	write_lock(&kclist_lock);
	list_add_tail(&new_range->list, &kclist_head);
	write_unlock(&kclist_lock);
}
