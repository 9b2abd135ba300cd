/*
 * Program execution: the program-load request, the registry of format
 * handlers, the argument copy into the new address space, and the steps
 * with which a handler replaces the process image (leaving the thread
 * group, switching address spaces, placing the stack, committing the new
 * identity).  Strings are copied through pinned pages of the new space,
 * never through a kernel bounce buffer: the space is not the caller's, so
 * its pages are reached with get_user_pages and written through the
 * kernel's direct map.
 */
#include <vexor/binfmts.h>
#include <vexor/ptrace.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/kmod.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/gup.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mount.h>
#include <vexor/mman.h>
#include <vexor/mmu_gather.h>
#include <vexor/mmzone.h>
#include <vexor/namei.h>
#include <vexor/pid.h>
#include <vexor/posix-timers.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/uio.h>
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include "internal.h"
#include "pending_fs.h"

extern "C" {
int suid_dumpable = 0;
/* kernel/fork.cpp: a table from the cache fork takes them from. */
struct sighand_struct *alloc_sighand(void);
}

namespace {

LIST_HEAD(formats);
DEFINE_RWLOCK(binfmt_lock);

constexpr unsigned long arg_area_top = TASK_SIZE;		/* 0x7fff8000 */
constexpr unsigned long arg_area_min = 32 * PAGE_SIZE;		/* always allowed */
constexpr unsigned long stack_guard_gap = 128 * 1024;		/* room reserved below the area */
constexpr unsigned long dumpable_mask = 3;	/* the low bits of mm->flags */

void list_replace_rcu(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	rcu_assign_pointer(entry->prev->next, entry);
	entry->next->prev = entry;
	old->prev = static_cast<struct list_head *>(LIST_POISON2);
}

bool fd_close_on_exec(int fd)
{
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(current->files);
	bool res = fd >= 0 && (unsigned int)fd < fdt->max_fds && test_bit((unsigned int)fd, fdt->close_on_exec);
	rcu_read_unlock();
	return res;
}

/*
 * The source of one string array: a user array (a call from a program)
 * or a kernel array (process 1, a kernel thread, the loaders).
 */
struct arg_array {
	bool kernel;
	user_ptr<const u32> uarr;
	const char *const *karr;

	static arg_array from_user(unsigned long a) { return { false, user_ptr<const u32>(a), nullptr }; }
	static arg_array from_kernel(const char *const *a) { return { true, user_ptr<const u32>(), a }; }
	bool empty() const { return kernel ? !karr : uarr.uaddr() == 0; }
};

/* A string of the array: its user address, or the kernel pointer; false on a fault. */
struct arg_string {
	bool kernel;
	user_ptr<const char> u;
	const char *k;
	bool null() const { return kernel ? !k : u.uaddr() == 0; }
};

bool get_arg(const arg_array &a, int nr, arg_string *s)
{
	s->kernel = a.kernel;
	if (a.kernel) {
		s->k = a.karr[nr];
		return true;
	}
	u32 v;
	if (copy_from_user(&v, a.uarr + 4UL * (unsigned long)nr, 4))
		return false;
	s->u = user_ptr<const char>(v);
	/* A non-null address the user bound rejects faults on first use. */
	if (v && !s->u.is_user())
		s->u = user_ptr<const char>(~0UL);
	return true;
}

/* Length with the NUL, up to MAX_ARG_STRLEN + 1; 0 on a fault. */
long arg_strnlen(const arg_string &s)
{
	if (s.kernel)
		return (long)strnlen(s.k, MAX_ARG_STRLEN + 1) + (strnlen(s.k, MAX_ARG_STRLEN + 1) <= MAX_ARG_STRLEN ? 1 : 0);
	return strnlen_user(s.u, MAX_ARG_STRLEN + 1);
}

bool arg_copy(void *to, const arg_string &s, unsigned long off, unsigned long n)
{
	if (s.kernel) {
		memcpy(to, s.k + off, n);
		return true;
	}
	return copy_from_user(to, s.u + off, n) == 0;
}

int count(const arg_array &a, int max)
{
	if (a.empty())
		return 0;
	int i = 0;
	for (;;) {
		arg_string s;
		if (!get_arg(a, i, &s))
			return -EFAULT;
		if (s.null())
			return i;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
}

/* Stack limit of the caller, soft value. */
unsigned long stack_rlimit()
{
	return task_rlimit(current, RLIMIT_STACK);
}

void acct_arg_size(struct binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	long diff = (long)(pages - bprm->vma_pages);
	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(mm, MM_ANONPAGES, diff);
}

/*
 * Pins the page of the argument area at pos, extending the area downwards
 * when pos lies below it, and applies the area's size limit.
 */
struct page *get_arg_page(struct binprm *bprm, unsigned long pos, bool write)
	__no_thread_safety_because("mmap_sem of the request's space is taken here; the analysis does not follow bprm->mm")
{
	struct page *page;
	down_read(&bprm->mm->mmap_sem);
	long ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, nullptr);
	up_read(&bprm->mm->mmap_sem);
	if (ret <= 0)
		return nullptr;
	if (write) {
		unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
		/* Charged to the caller's space, so that memory pressure sees whom the pages serve. */
		acct_arg_size(bprm, size / PAGE_SIZE);
		if (size > arg_area_min && size > stack_rlimit() / 4) {
			put_page(page);
			return nullptr;
		}
	}
	return page;
}

void flush_arg_page(struct binprm *bprm, unsigned long pos, struct page *page)
{
	flush_cache_page(bprm->vma, pos, page_to_pfn(page));
}

int bprm_mm_init(struct binprm *bprm)
{
	struct mm_struct *mm = bprm->mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	struct vm_area_struct *vma = bprm->vma = vm_area_alloc(mm);
	if (!vma)
		goto err;
	down_write(&mm->mmap_sem);
	vma->vm_end = arg_area_top;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	vma->vm_flags = VM_GROWSDOWN | VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
			VM_ACCOUNT | VM_STACK_INCOMPLETE_SETUP;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	{
		int err = insert_vm_struct(mm, vma);
		if (err) {
			up_write(&mm->mmap_sem);
			vm_area_free(vma);
			bprm->vma = nullptr;
			mmput(mm);
			bprm->mm = nullptr;
			return err;
		}
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
err:
	mmput(mm);
	bprm->mm = nullptr;
	return -ENOMEM;
}

/* Strings last first, each below the previous one, page by page through pinned pages. */
int copy_strings(int argc, const arg_array &argv, struct binprm *bprm)
{
	struct page *kmapped_page = nullptr;
	unsigned long kpos = 0;
	int ret;

	while (argc-- > 0) {
		arg_string s;
		ret = -EFAULT;
		if (!get_arg(argv, argc, &s) || s.null())
			goto out;
		{
			long len = arg_strnlen(s);
			if (!len)
				goto out;
			ret = -E2BIG;
			if (len > MAX_ARG_STRLEN)
				goto out;

			unsigned long pos = bprm->p;
			unsigned long str = (unsigned long)len;
			bprm->p -= (unsigned long)len;
			pos = bprm->p + (unsigned long)len;

			while (len > 0) {
				if (fatal_signal_pending(current)) {
					ret = -ERESTARTNOHAND;
					goto out;
				}
				cond_resched();

				unsigned long offset = pos % PAGE_SIZE;
				if (offset == 0)
					offset = PAGE_SIZE;
				unsigned long bytes_to_copy = offset;
				if (bytes_to_copy > (unsigned long)len)
					bytes_to_copy = (unsigned long)len;
				offset -= bytes_to_copy;
				pos -= bytes_to_copy;
				str -= bytes_to_copy;
				len -= (long)bytes_to_copy;

				if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
					struct page *page = get_arg_page(bprm, pos, true);
					if (!page) {
						ret = -E2BIG;
						goto out;
					}
					if (kmapped_page)
						put_page(kmapped_page);
					kmapped_page = page;
					kpos = pos & PAGE_MASK;
					flush_arg_page(bprm, kpos, kmapped_page);
				}
				char *kaddr = static_cast<char *>(page_address(kmapped_page));
				if (!arg_copy(kaddr + offset, s, str, bytes_to_copy)) {
					ret = -EFAULT;
					goto out;
				}
			}
		}
	}
	ret = 0;
out:
	if (kmapped_page) {
		flush_arg_page(bprm, kpos, kmapped_page);
		put_page(kmapped_page);
	}
	return ret;
}

/*
 * Unsafe-exec check: tracing and no-new-privileges, and whether the
 * fs_struct is shared with a task outside the thread group.
 */
void check_unsafe_exec(struct binprm *bprm)
{
	struct task_struct *p = current;
	if (p->ptrace)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (p->atomic_flags & 1)
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	int n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t))
		if (t->fs == p->fs)
			n_fs++;
	rcu_read_unlock();
	if (p->fs->users > n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
}

void clear_in_exec(struct binprm *bprm)
{
	if (!(bprm->unsafe & LSM_UNSAFE_SHARE)) {
		spin_lock(&current->fs->lock);
		current->fs->in_exec = 0;
		spin_unlock(&current->fs->lock);
	}
	current->in_execve = 0;
}

/* What an opened program file must be: regular, not on a no-exec mount, and its writes denied. */
int exec_check_file(struct file *file)
{
	if (!S_ISREG(file_inode(file)->i_mode))
		return -EACCES;
	if (file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNT_NOEXEC))
		return -EACCES;
	return deny_write_access(file);
}

void fsnotify_exec_open(struct file *file)
{
	u32 mask = FS_OPEN;
	if (S_ISDIR(file_inode(file)->i_mode))
		mask |= FS_ISDIR;
	(void)__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	(void)fsnotify(file_inode(file), mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

/* Opens the program read-only with an execute check, follows the last link unless told not to. */
struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	struct open_request op = {
		.open_flag = O_LARGEFILE | O_RDONLY,
		.mode = 0,
		.acc_mode = PERM_EXEC | PERM_OPEN,
		.intent = LK_OPEN,
		.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW,
	};
	if (flags & AT_EMPTY_PATH)
		op.lookup_flags |= LK_EMPTY;
	/* Before a root is mounted no name leads anywhere (process 1 looking for its first program). */
	if (!current->fs->root.mnt)
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	struct file *file = do_filp_open(fd, name, &op);
	if (IS_ERR(file))
		return file;
	int err = exec_check_file(file);
	if (err) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(err));
	}
	if (name->name[0] != '\0')
		fsnotify_exec_open(file);
	return file;
}

/* Everything after the file is open: the request, the strings, the search. */
int exec_binprm_common(struct binprm *bprm, const arg_array &argv, const arg_array &envp)
{
	int retval = bprm_mm_init(bprm);
	if (retval)
		return retval;
	bprm->argc = count(argv, MAX_ARG_STRINGS);
	if (bprm->argc < 0)
		return bprm->argc;
	bprm->envc = count(envp, MAX_ARG_STRINGS);
	if (bprm->envc < 0)
		return bprm->envc;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	retval = copy_strings_kernel(1, &bprm->filename, bprm);
	if (retval < 0)
		return retval;
	bprm->exec = bprm->p;
	retval = copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		return retval;
	retval = copy_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

int do_execveat_common(int fd, struct filename *filename, const arg_array &argv, const arg_array &envp,
		       int flags)
	__no_thread_safety_because("the credential mutex is handed to the request and released with its credentials")
{
	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	int retval;
	struct files_struct *displaced;
	struct binprm *bprm = nullptr;
	/* A set-user-id change earlier went over the process limit: refuse while that still holds. */
	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    atomic_read(&current_cred()->user->processes) > (int)task_rlimit(current, RLIMIT_NPROC)) {
		retval = -EAGAIN;
		goto out_name;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = unshare_files(&displaced);
	if (retval)
		goto out_name;
	bprm = static_cast<struct binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
	retval = -ENOMEM;
	if (!bprm)
		goto out_files;
	/* A tracer attaching meanwhile would see half-made credentials. */
	retval = -ERESTARTNOINTR;
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		goto out_free;
	bprm->cred_guard_held = true;
	retval = -ENOMEM;
	bprm->cred = prepare_exec_creds();
	if (!bprm->cred)
		goto out_free;
	check_unsafe_exec(bprm);
	current->in_execve = 1;

	{
		struct file *file = do_open_execat(fd, filename, flags);
		if (IS_ERR(file)) {
			retval = (int)PTR_ERR(file);
			clear_in_exec(bprm);
			goto out_free;
		}
		bprm->file = file;
	}
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		if (filename->name[0] == '\0')
			bprm->filename_buf = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
		else
			bprm->filename_buf = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		if (!bprm->filename_buf) {
			retval = -ENOMEM;
			clear_in_exec(bprm);
			goto out_free;
		}
		if (fd_close_on_exec(fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = bprm->filename_buf;
	}
	bprm->interp = bprm->filename;

	{
		/* The tracer knows the caller by the number it had before a thread took the leader's. */
		rcu_read_lock();
		pid_t old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent));
		rcu_read_unlock();
		retval = exec_binprm_common(bprm, argv, envp);
		if (retval >= 0)
			ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
	}
	clear_in_exec(bprm);
	if (retval >= 0) {
		free_bprm(bprm);
		putname(filename);
		if (displaced)
			put_files_struct(displaced);
		return 0;
	}
out_free:
	free_bprm(bprm);
out_files:
	if (displaced)
		reset_files_struct(displaced);
out_name:
	putname(filename);
	return retval;
}

/*
 * Leaves the thread group: the other threads are killed and waited for;
 * a non-leader takes over the leader's process id, start time and place
 * in the task list, and the old leader is released.
 */
int de_thread(struct task_struct *tsk) __no_thread_safety_because("the siglock and tasklist_lock are dropped around each sleep")
{
	struct signal_struct *sig = tsk->signal;
	spinlock_t *lock = &tsk->sighand->siglock;

	if (thread_group_empty(tsk))
		return 0;

	spin_lock_irq(lock);
	if (signal_group_exit(sig)) {
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(lock);
		schedule();
		if (__fatal_signal_pending(tsk))
			goto killed;
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);

	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;
		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->notify_count = -1;
			if (leader->exit_state)
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk))
				goto killed;
		}
		tsk->start_time = leader->start_time;
		tsk->real_start_time = leader->real_start_time;

		/* The leader's pid becomes ours; our old one is freed with the leader's last use of it. */
		tsk->pid = leader->pid;
		change_pid(tsk, PIDTYPE_PID, leader->pids[PIDTYPE_PID].pid);
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		list_replace_rcu(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);

		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;
		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		if (unlikely(leader->ptrace))
			__wake_up_parent(leader, leader->parent);
		write_unlock_irq(&tasklist_lock);
		release_task(leader);
	}
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	return 0;

killed:
	read_lock(&tasklist_lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

/* A private copy of a shared signal-handler table. */
int unshare_sighand(struct task_struct *me) __no_thread_safety_because("both tables' locks are taken in the documented order")
{
	struct sighand_struct *oldsighand = me->sighand;
	if (atomic_read(&oldsighand->count) == 1)
		return 0;
	struct sighand_struct *newsighand = alloc_sighand();
	if (!newsighand)
		return -ENOMEM;
	atomic_set(&newsighand->count, 1);
	memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
	write_lock_irq(&tasklist_lock);
	spin_lock(&oldsighand->siglock);
	rcu_assign_pointer(me->sighand, newsighand);
	spin_unlock(&oldsighand->siglock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(oldsighand);
	return 0;
}

int exec_mmap(struct mm_struct *mm) __no_thread_safety_because("the old space's read hold spans the switch when there is one")
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;
	/* Robust and PI futexes of the old image, the clear-child-tid word and a vfork parent's wait. */
	mm_release(tsk, old_mm);
	/* FIXME: the check for a core dump of the old image in progress comes with core dumps. */
	if (old_mm)
		down_read(&old_mm->mmap_sem);
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(active_mm, mm);
	tsk->vmacache_seqnum = 0;
	memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
	task_unlock(tsk);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		unsigned long hiwater = max(old_mm->hiwater_rss, get_mm_rss(old_mm));
		if (tsk->signal->maxrss < hiwater)
			tsk->signal->maxrss = hiwater;
		mmput(old_mm);
		return 0;
	}
	/* A kernel thread's borrowed space, when it had one: the lazy hold the switch took. */
	if (active_mm)
		mmdrop(active_mm);
	return 0;
}

/*
 * Moves the argument area down by shift bytes (a page multiple): the area
 * is extended to cover the new range, its page-table entries are moved
 * down, and the vacated top loses its page tables and leaves the area.
 * The pages keep their offsets, so the area's page offset stays.
 */
int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift) __requires(vma->vm_mm->mmap_sem)
	__no_thread_safety_because("the caller's write hold of vma->vm_mm->mmap_sem is mm->mmap_sem here")
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	struct mmu_gather tlb;

	BUG_ON(new_start > new_end);
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;
	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;
	lru_add_drain();
	unsigned long ceiling = vma->vm_next ? vma->vm_next->vm_start : 0;
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	/* Where the ranges overlap only the part above the new end is vacated. */
	free_pgd_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end, ceiling);
	tlb_finish_mmu(&tlb, old_start, old_end);
	if (vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;
	return 0;
}

} // namespace

extern "C" {

void __register_binfmt(struct binfmt *fmt, int insert)
{
	BUG_ON(!fmt);
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

int deny_write_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	for (;;) {
		int v = atomic_read(&inode->i_writecount);
		if (v > 0)
			return -ETXTBSY;
		if (atomic_cmpxchg(&inode->i_writecount, v, v - 1) == v)
			return 0;
	}
}

void allow_write_access(struct file *file)
{
	if (file)
		atomic_inc(&file_inode(file)->i_writecount);
}

long read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
	ssize_t res = vfs_read(file, user_ptr<>(addr), len, &pos);
	if (res > 0)
		flush_icache_range(addr, addr + len);
	return res;
}

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return ERR_CAST<struct file>(filename);
	struct file *f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

int prepare_binprm(struct binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	struct cred *c = bprm->cred;
	c->euid = current_euid();
	c->egid = current_cred()->egid;

	if (!(bprm->file->f_path.mnt && (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)) &&
	    !(current->atomic_flags & 1)) {
		mutex_lock(&inode->i_mutex);
		umode_t mode = inode->i_mode;
		kuid_t uid = inode->i_uid;
		kgid_t gid = inode->i_gid;
		mutex_unlock(&inode->i_mutex);
		if (mode & S_ISUID) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			c->euid = uid;
		}
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			bprm->per_clear |= PER_CLEAR_ON_SETID;
			c->egid = gid;
		}
	}
	struct cap_exec_request req = {
		.dentry = bprm->file->f_path.dentry,
		.mnt_nosuid = bprm->file->f_path.mnt && (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID),
		.filename = bprm->filename,
		.unsafe = bprm->unsafe,
		.cred = c,
		.per_clear = 0,
		.cap_effective = false,
	};
	int err = cap_exec_set_creds(&req);
	if (err)
		return err;
	bprm->per_clear |= req.per_clear;
	if (req.cap_effective)
		bprm->flags |= BINPRM_FLAGS_ELEVATED_CAPS;
	else
		bprm->flags &= ~BINPRM_FLAGS_ELEVATED_CAPS;

	bprm->flags |= BINPRM_FLAGS_CREDS_PREPARED;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm)
{
	return copy_strings(argc, arg_array::from_kernel(argv), bprm);
}

int remove_arg_zero(struct binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	int ret = 0;
	unsigned long offset;
	struct page *page;
	do {
		offset = bprm->p & ~PAGE_MASK;
		page = get_arg_page(bprm, bprm->p, false);
		if (!page)
			return -EFAULT;
		char *kaddr = static_cast<char *>(page_address(page));
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		put_page(page);
	} while (offset == PAGE_SIZE);
	bprm->p++;
	bprm->argc--;
	return ret;
}

int bprm_change_interp(const char *interp, struct binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(const_cast<char *>(bprm->interp));
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp)
		return -ENOMEM;
	return 0;
}

int search_binary_handler(struct binprm *bprm)
{
	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;
	int retval = -ENOENT;
	for (bool first_pass = true;; first_pass = false) {
		read_lock(&binfmt_lock);
		struct binfmt *fmt;
		list_for_each_entry(fmt, &formats, lh) {
			read_unlock(&binfmt_lock);
			bprm->recursion_depth++;
			retval = fmt->load_binary(bprm);
			read_lock(&binfmt_lock);
			bprm->recursion_depth--;
			if (retval < 0 && !bprm->mm) {
				/* The old image is gone: nothing to return to. */
				read_unlock(&binfmt_lock);
				force_sigsegv(SIGSEGV, current);
				return retval;
			}
			if (retval != -ENOEXEC || !bprm->file) {
				read_unlock(&binfmt_lock);
				return retval;
			}
		}
		read_unlock(&binfmt_lock);
		if (!first_pass)
			return retval;
		/* A binary header no handler knows may belong to a loadable one: ask for it once. */
		auto printable = [](unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); };
		const auto *b = reinterpret_cast<const unsigned char *>(bprm->buf);
		if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
			return retval;
		/* Searched once more only when the loader reports success. */
		if (request_module("binfmt-%04x", (unsigned)(b[2] | (b[3] << 8))) != 0)
			return retval;
	}
}

void set_binfmt(struct binfmt *new_fmt)
{
	(void)new_fmt;
}

int get_dumpable(struct mm_struct *mm)
{
	return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & dumpable_mask);
}

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned int)value > 2))
		return;
	unsigned long old, newv;
	do {
		old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
		newv = (old & ~dumpable_mask) | (unsigned long)value;
	} while (!__atomic_compare_exchange_n(&mm->flags, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

void would_dump(struct binprm *bprm, struct file *file)
{
	if (inode_permission(file_inode(file), PERM_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

int flush_old_exec(struct binprm *bprm)
{
	int retval = de_thread(current);
	if (retval)
		return retval;

	current->exit_signal = SIGCHLD;
	exit_itimers(current->signal);
	flush_itimer_signals();
	retval = unshare_sighand(current);
	if (retval)
		return retval;

	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;

	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
	flush_thread();
	current->personality &= ~bprm->per_clear;
	return 0;
}

void setup_new_exec(struct binprm *bprm)
{
	arch_pick_mmap_layout(current->mm);
	current->sas_ss_sp = current->sas_ss_size = 0;

	if (uid_eq(current_euid(), current_uid()) && gid_eq(current_cred()->egid, current_gid()))
		set_dumpable(current->mm, 1);
	else
		set_dumpable(current->mm, suid_dumpable);

	const char *name = bprm->filename, *tail = name;
	for (const char *s = name; *s; s++)
		if (*s == '/')
			tail = s + 1;
	__set_task_comm(current, tail, true);

	if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_cred()->egid)) {
		current->pdeath_signal = 0;
	} else {
		would_dump(bprm, bprm->file);
		if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
			set_dumpable(current->mm, suid_dumpable);
	}
	current->self_exec_id++;
	flush_signal_handlers(current, 0);
	do_close_on_exec(current->files);
}

int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack)
	__no_thread_safety_because("mmap_sem of the task's new space is taken for writing here")
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	unsigned long stack_base;

	stack_top = arch_align_stack(stack_top);
	stack_top = (stack_top + PAGE_SIZE - 1) & PAGE_MASK;
	if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	down_write(&mm->mmap_sem);
	unsigned long vm_flags = VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
				 VM_ACCOUNT | VM_STACK_INCOMPLETE_SETUP;
	if (executable_stack != 1)
		vm_flags |= VM_EXEC;
	vm_flags |= mm->def_flags;

	struct vm_area_struct *prev = nullptr;
	int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
	if (ret)
		goto out_unlock;
	/* The whole area got the flags: it stays one area. */
	BUG_ON(prev != vma);
	if (stack_shift) {
		ret = shift_arg_pages(vma, stack_shift);
		if (ret)
			goto out_unlock;
		vma = find_vma(mm, stack_top - PAGE_SIZE);
		bprm->vma = vma;
	}
	vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
	mm->start_stack = bprm->p;
	{
		unsigned long stack_expand = stack_guard_gap;
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim_stack = stack_rlimit() & PAGE_MASK;
		if (stack_size + stack_expand > rlim_stack)
			stack_base = vma->vm_end - rlim_stack;
		else
			stack_base = vma->vm_start - stack_expand;
		current->mm->start_stack = bprm->p;
		if (stack_base < vma->vm_start && expand_stack(vma, stack_base))
			ret = -EFAULT;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	return ret;
}

void install_exec_creds(struct binprm *bprm)
	__no_thread_safety_because("releases the credential mutex the request holds")
{
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	if (bprm->cred_guard_held) {
		bprm->cred_guard_held = false;
		mutex_unlock(&current->signal->cred_guard_mutex);
	}
}

void free_bprm(struct binprm *bprm)
	__no_thread_safety_because("releases the credential mutex the request still holds")
{
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	}
	if (bprm->cred)
		abort_creds(bprm->cred);
	if (bprm->cred_guard_held)
		mutex_unlock(&current->signal->cred_guard_mutex);
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
	if (bprm->interp != bprm->filename)
		kfree(const_cast<char *>(bprm->interp));
	kfree(bprm->filename_buf);
	kfree(bprm);
}

struct binprm *bprm_alloc_for_file(struct file *file, const char *name)
{
	struct binprm *bprm = static_cast<struct binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
	if (!bprm)
		return static_cast<struct binprm *>(ERR_PTR(-ENOMEM));
	bprm->file = file;
	bprm->filename = bprm->interp = name;
	bprm->cred = prepare_exec_creds();
	int err = bprm->cred ? bprm_mm_init(bprm) : -ENOMEM;
	if (err) {
		bprm->file = nullptr;
		free_bprm(bprm);
		return static_cast<struct binprm *>(ERR_PTR(err));
	}
	return bprm;
}

int bprm_copy_kernel_strings(struct binprm *bprm, const char *const *argv, const char *const *envp)
{
	arg_array a = arg_array::from_kernel(argv), e = arg_array::from_kernel(envp);
	bprm->argc = count(a, MAX_ARG_STRINGS);
	if (bprm->argc < 0)
		return bprm->argc;
	bprm->envc = count(e, MAX_ARG_STRINGS);
	if (bprm->envc < 0)
		return bprm->envc;
	int ret = copy_strings_kernel(1, &bprm->filename, bprm);
	if (ret)
		return ret;
	bprm->exec = bprm->p;
	ret = copy_strings(bprm->envc, e, bprm);
	return ret ? ret : copy_strings(bprm->argc, a, bprm);
}

int bprm_exec_file(struct file *file, const char *name, const char *const *argv, const char *const *envp)
{
	int err = exec_check_file(file);
	if (err) {
		fput(file);
		return err;
	}
	struct binprm *bprm = static_cast<struct binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
	if (!bprm) {
		allow_write_access(file);
		fput(file);
		return -ENOMEM;
	}
	bprm->file = file;
	bprm->filename = bprm->interp = name;
	bprm->cred = prepare_exec_creds();
	int ret = -ENOMEM;
	if (bprm->cred) {
		check_unsafe_exec(bprm);
		current->in_execve = 1;
		ret = exec_binprm_common(bprm, arg_array::from_kernel(argv), arg_array::from_kernel(envp));
		clear_in_exec(bprm);
	}
	free_bprm(bprm);
	return ret < 0 ? ret : 0;
}

int do_execve(struct filename *filename, const char *const *argv, const char *const *envp)
{
	return do_execveat_common(AT_FDCWD, filename, arg_array::from_kernel(argv), arg_array::from_kernel(envp),
				  0);
}

long SyS_execve(unsigned long filename, unsigned long argv, unsigned long envp)
{
	return do_execveat_common(AT_FDCWD, getname(user_ptr<const char>(filename)), arg_array::from_user(argv),
				  arg_array::from_user(envp), 0);
}

long SyS_execveat(int fd, unsigned long filename, unsigned long argv, unsigned long envp, int flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LK_EMPTY : 0;
	return do_execveat_common(fd, getname_flags(user_ptr<const char>(filename), lookup_flags, nullptr),
				  arg_array::from_user(argv), arg_array::from_user(envp), flags);
}

long SyS_uselib(unsigned long library)
{
	struct filename *name = getname(user_ptr<const char>(library));
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct open_request op = {
		.open_flag = O_LARGEFILE | O_RDONLY,
		.mode = 0,
		.acc_mode = PERM_READ | PERM_EXEC | PERM_OPEN,
		.intent = LK_OPEN,
		.lookup_flags = LK_FOLLOW,
	};
	struct file *file = current->fs->root.mnt ? do_filp_open(AT_FDCWD, name, &op)
						  : static_cast<struct file *>(ERR_PTR(-ENOENT));
	putname(name);
	if (IS_ERR(file))
		return PTR_ERR(file);
	long error = -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	error = -EACCES;
	if (file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNT_NOEXEC))
		goto exit;
	fsnotify_exec_open(file);

	error = -ENOEXEC;
	read_lock(&binfmt_lock);
	struct binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib)
			continue;
		read_unlock(&binfmt_lock);
		error = fmt->load_shlib(file);
		read_lock(&binfmt_lock);
		if (error != -ENOEXEC)
			break;
	}
	read_unlock(&binfmt_lock);
exit:
	fput(file);
	return error;
}

long sys_execve(unsigned long filename, unsigned long argv, unsigned long envp) __attribute__((alias("SyS_execve")));
long sys_execveat(int fd, unsigned long filename, unsigned long argv, unsigned long envp, int flags)
	__attribute__((alias("SyS_execveat")));
long sys_uselib(unsigned long library) __attribute__((alias("SyS_uselib")));

} // extern "C"
