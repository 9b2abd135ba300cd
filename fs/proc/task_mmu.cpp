/*
 * The address-space files of a process: maps, smaps, pagemap and
 * clear_refs.  The map listings keep their place between reads in the
 * sequence file's version field (the start of the last mapping shown),
 * so mappings added or removed between reads do not upset the walk.
 */
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <asm/vdso.h>

#include "internal.h"

namespace {

constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT, PGDIR_MASK = ~(PGDIR_SIZE - 1);

struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
};

bool soft_dirty_cleared;

/* The page-table entry of addr in mm, or none when no table covers it; page_table_lock held. */
pte_t *mm_pte(struct mm_struct *mm, unsigned long addr)
{
	unsigned long entry = mm->pgd[addr >> PGDIR_SHIFT];
	if (!entry || entry == (unsigned long)invalid_pte_table)
		return nullptr;
	return reinterpret_cast<pte_t *>(entry) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

__no_thread_safety_because("the read lock is held from m_start to the end of the listing")
void vma_stop(proc_maps_private *priv)
{
	struct mm_struct *mm = priv->mm;
	up_read(&mm->mmap_sem);
	mmput(mm);
}

__no_thread_safety_because("the read lock is held from m_start to the end of the listing")
void *m_start(struct seq_file *m, loff_t *ppos)
{
	auto *priv = static_cast<proc_maps_private *>(m->private_data);
	unsigned long last_addr = (unsigned long)m->version;
	loff_t l = *ppos;
	if (last_addr == ~0UL)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR<void>(-ESRCH);
	struct mm_struct *mm = priv->mm;
	if (!mm || !atomic_inc_not_zero(&mm->mm_users))
		return nullptr;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma;
	if (last_addr) {
		vma = find_vma(mm, last_addr);
		if (vma && (vma = vma->vm_next) != nullptr)
			return vma;
	}
	m->version = 0;
	if (l < mm->map_count) {
		vma = mm->mmap;
		while (l-- && vma)
			vma = vma->vm_next;
		if (vma)
			return vma;
	}
	vma_stop(priv);
	return nullptr;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *priv = static_cast<proc_maps_private *>(m->private_data);
	auto *vma = static_cast<struct vm_area_struct *>(v);
	(*pos)++;
	struct vm_area_struct *next = vma->vm_next;
	if (!next)
		vma_stop(priv);
	return next;
}

void m_stop(struct seq_file *m, void *v)
{
	auto *priv = static_cast<proc_maps_private *>(m->private_data);
	if (!IS_ERR_OR_NULL(v))
		vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = static_cast<proc_maps_private *>(kzalloc(sizeof(proc_maps_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PROC_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		kfree(priv);
		return err;
	}
	int ret = seq_open(file, ops);
	if (ret) {
		if (priv->mm)
			mmdrop(priv->mm);
		kfree(priv);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_data = priv;
	return 0;
}

int proc_map_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *priv = static_cast<proc_maps_private *>(seq->private_data);
	if (priv->mm)
		mmdrop(priv->mm);
	kfree(priv);
	seq->private_data = nullptr;
	return seq_release(inode, file);
}

void m_cache_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	if (m->count < m->size)
		m->version = vma->vm_next ? vma->vm_start : ~0UL;
}

/* The thread whose user stack pointer lies in vma: for a per-thread file only that thread; 0 for none. */
pid_t task_of_stack(struct task_struct *task, struct vm_area_struct *vma, bool in_group)
{
	pid_t ret = 0;
	rcu_read_lock();
	struct task_struct *t = task;
	do {
		if (t->mm == vma->vm_mm) {
			unsigned long sp = KSTK_ESP(t);
			if (sp >= vma->vm_start && sp < vma->vm_end) {
				ret = t->pid;
				break;
			}
		}
		if (!in_group)
			break;
		t = next_thread(t);
	} while (t != task);
	rcu_read_unlock();
	return ret;
}

void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, int is_pid)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	auto *priv = static_cast<proc_maps_private *>(m->private_data);
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	unsigned long start = vma->vm_start, end = vma->vm_end;
	/* The guard page below a stack is not shown, unless a growing-down neighbour ends right there. */
	if ((flags & VM_GROWSDOWN) &&
	    !(vma->vm_prev && vma->vm_prev->vm_end == start && (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
		start += PAGE_SIZE;
	seq_setwidth(m, 25 + 6 * sizeof(void *) - 1);
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, flags & VM_READ ? 'r' : '-',
		   flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
		   (unsigned int)(dev >> 20), (unsigned int)(dev & 0xFFFFF), ino);
	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
		goto done;
	}
	{
		const char *name = nullptr;
		if (vma->vm_ops && vma->vm_ops->name)
			name = vma->vm_ops->name(vma);
		if (!name)
			name = arch_vma_name(vma);
		if (!name) {
			if (!mm) {
				name = "[vdso]";
			} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
				name = "[heap]";
			} else {
				pid_t tid = task_of_stack(priv->task, vma, is_pid);
				if (tid) {
					if (!is_pid || (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)) {
						name = "[stack]";
					} else {
						seq_pad(m, ' ');
						seq_printf(m, "[stack:%d]", tid);
					}
				}
			}
		}
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
		}
	}
done:
	seq_putc(m, '\n');
}

int show_map(struct seq_file *m, void *v, int is_pid)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	show_map_vma(m, vma, is_pid);
	m_cache_vma(m, vma);
	return 0;
}

int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, 1); }
int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, 0); }

struct mem_size_stats {
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous,
		anonymous_thp, swap;
	u64 pss;
};

constexpr unsigned int PSS_SHIFT = 12;

void smaps_walk(struct vm_area_struct *vma, mem_size_stats *mss)
{
	struct mm_struct *mm = vma->vm_mm;
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end;) {
		unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
		if (!next || next > vma->vm_end)
			next = vma->vm_end;
		spin_lock(&mm->page_table_lock);
		for (; addr < next; addr += PAGE_SIZE) {
			pte_t *ptep = mm_pte(mm, addr);
			if (!ptep) {
				addr = next - PAGE_SIZE;
				continue;
			}
			pte_t pte = *ptep;
			if (pte_present(pte)) {
				struct page *page = vm_normal_page(vma, addr, pte);
				if (!page)
					continue;
				mss->resident += PAGE_SIZE;
				if (PageAnon(page))
					mss->anonymous += PAGE_SIZE;
				if (pte_young(pte) || PageReferenced(page))
					mss->referenced += PAGE_SIZE;
				int mapcount = page_mapcount(page);
				bool dirty = pte_dirty(pte) || PageDirty(page);
				if (mapcount >= 2) {
					if (dirty)
						mss->shared_dirty += PAGE_SIZE;
					else
						mss->shared_clean += PAGE_SIZE;
					mss->pss += ((u64)PAGE_SIZE << PSS_SHIFT) / mapcount;
				} else {
					if (dirty)
						mss->private_dirty += PAGE_SIZE;
					else
						mss->private_clean += PAGE_SIZE;
					mss->pss += (u64)PAGE_SIZE << PSS_SHIFT;
				}
			} else if (!pte_none(pte)) {
				mss->swap += PAGE_SIZE;
			}
		}
		spin_unlock(&mm->page_table_lock);
		cond_resched();
	}
}

constexpr char mnemonics[32][3] = {
	"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "??", "pf", "dw", "??", "lo", "io", "sr",
	"rr", "dc", "de", "??", "ac", "nr", "ht", "??", "ar", "??", "dd", "??", "mm", "hg", "nh", "mg",
};

int show_smap(struct seq_file *m, void *v, int is_pid)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	mem_size_stats mss;
	memset(&mss, 0, sizeof(mss));
	smaps_walk(vma, &mss);
	show_map_vma(m, vma, is_pid);
	seq_printf(m,
		   "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
		   "AnonHugePages:  %8lu kB\nSwap:           %8lu kB\nKernelPageSize: %8lu kB\n"
		   "MMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, (unsigned long)(mss.pss >> (10 + PSS_SHIFT)),
		   mss.shared_clean >> 10, mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
		   mss.referenced >> 10, mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.swap >> 10, 4UL, 4UL,
		   (vma->vm_flags & VM_LOCKED) ? (unsigned long)(mss.pss >> (10 + PSS_SHIFT)) : 0UL);
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 32; i++)
		if (vma->vm_flags & (1UL << i))
			seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
	seq_putc(m, '\n');
	m_cache_vma(m, vma);
	return 0;
}

int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 1); }
int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 0); }

constinit const struct seq_operations proc_pid_maps_op = { m_start, m_stop, m_next, show_pid_map };
constinit const struct seq_operations proc_tid_maps_op = { m_start, m_stop, m_next, show_tid_map };
constinit const struct seq_operations proc_pid_smaps_op = { m_start, m_stop, m_next, show_pid_smap };
constinit const struct seq_operations proc_tid_smaps_op = { m_start, m_stop, m_next, show_tid_smap };

int pid_maps_open(struct inode *inode, struct file *file) { return proc_maps_open(inode, file, &proc_pid_maps_op); }
int tid_maps_open(struct inode *inode, struct file *file) { return proc_maps_open(inode, file, &proc_tid_maps_op); }
int pid_smaps_open(struct inode *inode, struct file *file) { return proc_maps_open(inode, file, &proc_pid_smaps_op); }
int tid_smaps_open(struct inode *inode, struct file *file) { return proc_maps_open(inode, file, &proc_tid_smaps_op); }

/* ---- clear_refs ---- */

enum clear_refs_types { CLEAR_REFS_ALL = 1, CLEAR_REFS_ANON, CLEAR_REFS_MAPPED, CLEAR_REFS_SOFT_DIRTY, CLEAR_REFS_MM_HIWATER_RSS };

ssize_t clear_refs_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	char buffer[13];
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	int itype;
	int rv = kstrtoint(strim(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	if (itype < CLEAR_REFS_ALL || itype > CLEAR_REFS_MM_HIWATER_RSS)
		return -EINVAL;
	if (itype == CLEAR_REFS_SOFT_DIRTY) {
		soft_dirty_cleared = true;
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("The pagemap bits 55-60 has changed their meaning! See the vexor/Documentation/vm/pagemap.txt for details.\n");
		}
	}
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
			down_write(&mm->mmap_sem);
			mm->hiwater_rss = get_mm_rss(mm);
			up_write(&mm->mmap_sem);
		} else {
			down_read(&mm->mmap_sem);
			for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
				if (vma->vm_flags & VM_PFNMAP)
					continue;
				if (itype == CLEAR_REFS_ANON && vma->vm_file)
					continue;
				if (itype == CLEAR_REFS_MAPPED && !vma->vm_file)
					continue;
				if (itype == CLEAR_REFS_SOFT_DIRTY)
					continue;
				spin_lock(&mm->page_table_lock);
				for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += PAGE_SIZE) {
					pte_t *ptep = mm_pte(mm, addr);
					if (!ptep || !pte_present(*ptep))
						continue;
					struct page *page = vm_normal_page(vma, addr, *ptep);
					if (!page)
						continue;
					ptep_clear_flush_young(vma, addr, ptep);
					ClearPageReferenced(page);
				}
				spin_unlock(&mm->page_table_lock);
			}
			flush_tlb_mm(mm);
			up_read(&mm->mmap_sem);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return (ssize_t)count;
}

/* ---- pagemap ---- */

constexpr unsigned int PM_ENTRY_BYTES = 8;
constexpr unsigned int PAGEMAP_CAPACITY = 1024;
constexpr u64 PM_PRESENT = 1ULL << 63, PM_SWAP = 1ULL << 62, PM_FILE = 1ULL << 61;
constexpr unsigned int PM_PSHIFT_OFFSET = 55;
constexpr u64 PM_PFRAME_MASK = (1ULL << PM_PSHIFT_OFFSET) - 1;

struct pagemapread {
	unsigned int pos, len;
	u64 *buffer;
	bool v2;
};

u64 pm_pshift(const pagemapread *pm) { return pm->v2 ? 0 : (u64)PAGE_SHIFT << PM_PSHIFT_OFFSET; }

/* 1 when the buffer is full. */
int add_to_pagemap(u64 entry, pagemapread *pm)
{
	pm->buffer[pm->pos++] = entry;
	return pm->pos >= pm->len ? 1 : 0;
}

/* Fills entries for [addr, end); 1 when the buffer filled.  mmap_sem held shared. */
__no_thread_safety_because("the caller holds mmap_sem shared")
int pagemap_range(struct mm_struct *mm, unsigned long addr, unsigned long end, pagemapread *pm)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	int err = 0;
	while (addr < end && !err) {
		if (!vma || addr < vma->vm_start) {
			unsigned long hole_end = vma ? min_t(unsigned long, end, vma->vm_start) : end;
			for (; addr < hole_end && !err; addr += PAGE_SIZE)
				err = add_to_pagemap(pm_pshift(pm), pm);
			continue;
		}
		unsigned long vend = min_t(unsigned long, end, vma->vm_end);
		spin_lock(&mm->page_table_lock);
		for (; addr < vend && !err; addr += PAGE_SIZE) {
			pte_t *ptep = mm_pte(mm, addr);
			u64 entry = pm_pshift(pm);
			if (ptep) {
				pte_t pte = *ptep;
				if (pte_present(pte)) {
					entry = ((u64)pte_pfn(pte) & PM_PFRAME_MASK) | PM_PRESENT | pm_pshift(pm);
					struct page *page = vm_normal_page(vma, addr, pte);
					if (page && !PageAnon(page))
						entry |= PM_FILE;
				} else if (!pte_none(pte)) {
					unsigned long swp = pte >> 1;
					entry = (((u64)(swp & 0x1f)) | ((u64)(swp >> 5) << 5)) & PM_PFRAME_MASK;
					entry |= PM_SWAP | pm_pshift(pm);
				}
			}
			err = add_to_pagemap(entry, pm);
		}
		spin_unlock(&mm->page_table_lock);
		if (addr >= vma->vm_end)
			vma = vma->vm_next;
	}
	return err;
}

ssize_t pagemap_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	ssize_t ret = -EINVAL;
	pagemapread pm;
	struct mm_struct *mm;
	unsigned long svpfn, start_vaddr, end_vaddr;
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_task;
	ret = 0;
	if (!count)
		goto out_task;
	pm.v2 = soft_dirty_cleared;
	pm.len = PAGEMAP_CAPACITY;
	pm.buffer = static_cast<u64 *>(kmalloc(pm.len * PM_ENTRY_BYTES, GFP_KERNEL));
	ret = -ENOMEM;
	if (!pm.buffer)
		goto out_task;
	mm = mm_access(task, PROC_MODE_READ);
	ret = mm ? PTR_ERR(mm) : 0;
	if (!mm || IS_ERR(mm))
		goto out_free;
	svpfn = (unsigned long)(*ppos / PM_ENTRY_BYTES);
	start_vaddr = svpfn << PAGE_SHIFT;
	end_vaddr = TASK_SIZE;
	if (svpfn > TASK_SIZE >> PAGE_SHIFT)
		start_vaddr = end_vaddr;
	ret = 0;
	while (count && start_vaddr < end_vaddr) {
		pm.pos = 0;
		unsigned long end = (start_vaddr + PGDIR_SIZE) & PGDIR_MASK;
		if (end < start_vaddr || end > end_vaddr)
			end = end_vaddr;
		down_read(&mm->mmap_sem);
		int err = pagemap_range(mm, start_vaddr, end, &pm);
		up_read(&mm->mmap_sem);
		start_vaddr = end;
		size_t len = min_t(size_t, count, (size_t)PM_ENTRY_BYTES * pm.pos);
		if (copy_to_user(buf, pm.buffer, len)) {
			ret = -EFAULT;
			goto out_mm;
		}
		ret += len;
		buf = buf + len;
		count -= len;
		(void)err;
	}
	*ppos += ret;
out_mm:
	mmput(mm);
out_free:
	kfree(pm.buffer);
out_task:
	put_task_struct(task);
	return ret;
}

int pagemap_open(struct inode *, struct file *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. See the vexor/Documentation/vm/pagemap.txt for details.\n");
	}
	return 0;
}

} // namespace

extern "C" {

constinit const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_tid_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_tid_smaps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_pagemap_operations = {
	.llseek = mem_lseek, .read = pagemap_read, .open = pagemap_open,
};
constinit const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek, .write = clear_refs_write,
};

} // extern "C"
