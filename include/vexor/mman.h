/*
 * The mapping calls: the address-space layout policy that the mapping
 * calls and the program loaders share, the request flags of mmap, and
 * the commit accounting that private writable memory is charged against.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/mm.h>

/* Personality flag: no address-space randomisation for this task. */
#define ADDR_NO_RANDOMIZE 0x0040000u
/* Personality flag: a readable mapping may also be executed. */
#define READ_IMPLIES_EXEC 0x0400000u

/* Protection requests. */
#define PROT_NONE	0x0
#define PROT_READ	0x1
#define PROT_WRITE	0x2
#define PROT_EXEC	0x4

/* mmap request flags, this processor family's values. */
#define MAP_SHARED	0x001
#define MAP_PRIVATE	0x002
#define MAP_TYPE	0x00f
#define MAP_FIXED	0x010
#define MAP_NORESERVE	0x0400
#define MAP_ANONYMOUS	0x0800
#define MAP_GROWSDOWN	0x1000
#define MAP_DENYWRITE	0x2000
#define MAP_EXECUTABLE	0x4000
#define MAP_LOCKED	0x8000
#define MAP_POPULATE	0x10000
#define MAP_NONBLOCK	0x20000
#define MAP_HUGETLB	0x80000

/* vm.overcommit_memory. */
#define OVERCOMMIT_GUESS	0
#define OVERCOMMIT_ALWAYS	1
#define OVERCOMMIT_NEVER	2

/* The limits the mapping calls check, in this processor family's numbering. */
#define RLIMIT_DATA	2
#define RLIMIT_STACK	3
#define RLIMIT_AS	6
#define RLIMIT_MEMLOCK	9

struct file;
struct mm_struct;
struct percpu_counter;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* 0: no randomisation ("norandmaps"); 1 (the default): stacks and mappings are randomised. */
extern int randomize_va_space;

extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern struct percpu_counter vm_committed_as;

/*
 * Commit accounting.  __vm_enough_memory charges pages to the committed
 * total, or answers -ENOMEM with nothing charged; the admin reserve is
 * open to callers with the administrator capability.
 */
[[nodiscard]] int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
/* The same, with the capability of the current task. */
[[nodiscard]] int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
/* The strict-mode limit, in pages. */
unsigned long vm_commit_limit(void);
/* The committed total, in pages, at least 0. */
unsigned long vm_memory_committed(void);
/* Whether npages more keep mm's mapped total within the address-space limit. */
bool may_expand_vm(struct mm_struct *mm, unsigned long npages);

/*
 * Results described as an address are an address unless they lie in the
 * top 4095 values, which are negative error numbers.  "write" and "read"
 * name the hold of the current space's mmap_sem the caller has.
 */
/* write */
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff, unsigned long *populate);
/* write */
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff);
/* none: takes mmap_sem, then faults in what the request asked to populate */
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long offset);
/* write; 0 or an error */
[[nodiscard]] int do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len)
	__requires(mm->mmap_sem);
/* none */
[[nodiscard]] int vm_munmap(unsigned long start, unsigned long len);
/* none: an anonymous range at a fixed address; the address or an error */
unsigned long vm_brk(unsigned long addr, unsigned long len);
/* read: the mapping holding addr, after growing a stack down to it; null otherwise */
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem);
/* The first mapping that overlaps [start, end), or null. */
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
/*
 * Faults in [start, start + len) of the current space as its mappings
 * allow; mmap_sem not held.  0 or an error (populating is best effort:
 * the callers ignore it).
 */
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

/* The system calls. */
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		   unsigned long fd, unsigned long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, unsigned long len);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);
long sys_mincore(unsigned long start, size_t len, unsigned long vec);
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_process_vm_readv(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
			  unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
			   unsigned long riovcnt, unsigned long flags);

long sys_brk(unsigned long brk);

/* A shared anonymous mapping's backing object (tmpfs); 0 or an error. */
[[nodiscard]] int shmem_zero_setup(struct vm_area_struct *vma);

#ifdef __cplusplus
}
#endif

static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}
