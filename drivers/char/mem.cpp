/*
 * The memory devices of character major 1: raw physical memory, kernel
 * virtual memory, the null, zero and full sinks and sources, and the
 * places of the random and kernel-log devices.  One open dispatch picks
 * the minor's operations; the "mem" class makes the nodes and gives them
 * their modes.  The character-device start-up here also starts the
 * terminal layer's fixed nodes.
 */
#include "random.h"

#include <asm/page.h>
#include <asm/ioremap.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <vexor/capability.h>
#include <vexor/cdev.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/syslog.h>
#include <vexor/tty.h>
#include <vexor/uio.h>
#include <vexor/vmalloc.h>

namespace {

constexpr unsigned int MEM_MAJOR = 1;
constexpr unsigned long direct_map_base = 0x80000000UL;
/* Positions at or above this, as unsigned 64-bit numbers, are refused by lseek. */
constexpr unsigned long long lseek_limit = 0xFFFFF001ULL;

/* Bytes from addr to the next page boundary, at most count. */
size_t page_piece(unsigned long addr, size_t count)
{
	size_t room = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
	return count < room ? count : room;
}

unsigned long high_memory_phys()
{
	return reinterpret_cast<unsigned long>(high_memory) - direct_map_base;
}

/* The physical range [pos, pos + count) lies inside the direct map. */
bool valid_phys_range(unsigned long long pos, size_t count)
{
	return pos + count <= high_memory_phys();
}

ssize_t read_mem(struct file *, user_ptr<> buf, size_t count, loff_t *ppos)
{
	unsigned long long p = (unsigned long long)*ppos;

	if (p != (unsigned long)p)
		return 0;
	if (!valid_phys_range(p, count))
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		size_t sz = page_piece((unsigned long)p + done, count - done);
		const void *from = reinterpret_cast<const void *>((unsigned long)p + done + direct_map_base);
		if (copy_to_user(buf + done, from, sz))
			return -EFAULT;
		done += sz;
	}
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

ssize_t write_mem(struct file *, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	unsigned long long p = (unsigned long long)*ppos;

	if (p != (unsigned long)p)
		return -EFBIG;
	if (!valid_phys_range(p, count))
		return -EFAULT;
	size_t written = 0;
	while (written < count) {
		size_t sz = page_piece((unsigned long)p + written, count - written);
		void *to = reinterpret_cast<void *>((unsigned long)p + written + direct_map_base);
		unsigned long left = copy_from_user(to, buf + written, sz);
		if (left) {
			written += sz - left;
			if (!written)
				return -EFAULT;
			break;
		}
		written += sz;
	}
	*ppos += (loff_t)written;
	return (ssize_t)written;
}

ssize_t read_kmem(struct file *, user_ptr<> buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	unsigned long high = reinterpret_cast<unsigned long>(high_memory);
	ssize_t read = 0;
	int err = 0;

	if (p < high) {
		size_t low = count < high - p ? count : high - p;
		while (low > 0) {
			size_t sz = page_piece(p, low);
			if (copy_to_user(buf + (size_t)read, reinterpret_cast<const void *>(p), sz))
				return -EFAULT;
			p += sz;
			read += (ssize_t)sz;
			low -= sz;
			count -= sz;
		}
	}
	if (count > 0) {
		char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		if (!kbuf)
			return -ENOMEM;
		while (count > 0) {
			size_t sz = page_piece(p, count);
			if (!is_vmalloc_or_module_addr(reinterpret_cast<const void *>(p))) {
				err = -ENXIO;
				break;
			}
			long got = vread(kbuf, reinterpret_cast<char *>(p), sz);
			if (!got)
				break;
			if (copy_to_user(buf + (size_t)read, kbuf, (unsigned long)got)) {
				err = -EFAULT;
				break;
			}
			count -= (size_t)got;
			p += (unsigned long)got;
			read += got;
		}
		free_page(reinterpret_cast<unsigned long>(kbuf));
	}
	*ppos = (loff_t)p;
	return read ? read : err;
}

ssize_t write_kmem(struct file *, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	unsigned long high = reinterpret_cast<unsigned long>(high_memory);
	ssize_t written = 0;
	int err = 0;

	if (p < high) {
		size_t low = count < high - p ? count : high - p;
		size_t asked = low;
		while (low > 0) {
			size_t sz = page_piece(p, low);
			unsigned long left = copy_from_user(reinterpret_cast<void *>(p), buf + (size_t)written, sz);
			p += sz - left;
			written += (ssize_t)(sz - left);
			if (left)
				break;
			low -= sz;
		}
		*ppos = (loff_t)p;
		if (!written)
			return -EFAULT;
		if ((size_t)written < asked)
			return written;
		count -= asked;
	}
	if (count > 0) {
		char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		if (!kbuf)
			return written ? written : -ENOMEM;
		while (count > 0) {
			size_t sz = page_piece(p, count);
			if (!is_vmalloc_or_module_addr(reinterpret_cast<const void *>(p))) {
				err = -ENXIO;
				break;
			}
			if (copy_from_user(kbuf, buf + (size_t)written, sz)) {
				err = -EFAULT;
				break;
			}
			(void)vwrite(kbuf, reinterpret_cast<char *>(p), sz);
			count -= sz;
			p += sz;
			written += (ssize_t)sz;
		}
		free_page(reinterpret_cast<unsigned long>(kbuf));
	}
	*ppos = (loff_t)p;
	return written ? written : err;
}

loff_t memory_lseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t ret;

	mutex_lock(&inode->i_mutex);
	switch (whence) {
	case SEEK_CUR:
		offset = (loff_t)((unsigned long long)offset + (unsigned long long)file->f_pos);
		[[fallthrough]];
	case SEEK_SET:
		if ((unsigned long long)offset >= lseek_limit) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&inode->i_mutex);
	return ret;
}

int open_port(struct inode *, struct file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

loff_t null_lseek(struct file *file, loff_t, int)
{
	return file->f_pos = 0;
}

ssize_t read_null(struct file *, user_ptr<>, size_t, loff_t *) { return 0; }
ssize_t write_null(struct file *, user_ptr<const void>, size_t count, loff_t *) { return (ssize_t)count; }
ssize_t read_iter_null(struct kiocb *, struct iov_iter *) { return 0; }

ssize_t write_iter_null(struct kiocb *, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return (ssize_t)count;
}

ssize_t write_full(struct file *, user_ptr<const void>, size_t, loff_t *) { return -ENOSPC; }

ssize_t read_iter_zero(struct kiocb *, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter);
		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		size_t n = iov_iter_zero(chunk, iter);
		if (!n)
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		cond_resched();
	}
	return (ssize_t)written;
}

int mmap_zero(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

/* Mappings of raw frames have nothing to fault in, open or close. */
constexpr struct vm_operations_struct mmap_mem_ops = {};

/* The mapping's page offset is its first physical frame. */
int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	const unsigned long size = vma->vm_end - vma->vm_start;
	const unsigned long phys = vma->vm_pgoff << PAGE_SHIFT;

	if (__uncached_access(file, phys))
		vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

/* The page offset is a kernel virtual page of the direct map: turn it into its frame. */
int mmap_kmem(struct file *file, struct vm_area_struct *vma)
{
	const unsigned long pfn = vma->vm_pgoff - (direct_map_base >> PAGE_SHIFT);

	if (!pfn_valid(pfn))
		return -EIO;
	vma->vm_pgoff = pfn;
	return mmap_mem(file, vma);
}

constexpr struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
};

constexpr struct file_operations kmem_fops = {
	.llseek = memory_lseek,
	.read = read_kmem,
	.write = write_kmem,
	.mmap = mmap_kmem,
	.open = open_port,
};

constexpr struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
};

constexpr struct file_operations zero_fops = {
	.llseek = null_lseek,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
};

constexpr struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

struct memdev {
	const char *name;
	unsigned short mode;
	const struct file_operations *fops;
	fmode_t fmode;
};

/*
 * Indexed by minor.
 */
constexpr memdev devlist[] = {
	{},
	{ "mem", 0, &mem_fops, FM_UNSIGNED_OFFSET },
	{ "kmem", 0, &kmem_fops, FM_UNSIGNED_OFFSET },
	{ "null", 0666, &null_fops, 0 },
	{},
	{ "zero", 0666, &zero_fops, 0 },
	{},
	{ "full", 0666, &full_fops, 0 },
	{ "random", 0666, &random_fops, 0 },
	{ "urandom", 0666, &urandom_fops, 0 },
	{},
	{ "kmsg", 0644, &kmsg_fops, 0 },
};

constexpr unsigned int nr_memdevs = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);

	if (minor >= nr_memdevs || !devlist[minor].fops)
		return -ENXIO;
	const memdev &dev = devlist[minor];
	filp->f_op = dev.fops;
	filp->f_mode |= dev.fmode;
	return dev.fops->open ? dev.fops->open(inode, filp) : 0;
}

constexpr struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

char *mem_devnode(struct device *dev, unsigned short *mode)
{
	unsigned int minor = MINOR(dev->devt);
	if (mode && minor < nr_memdevs && devlist[minor].mode)
		*mode = devlist[minor].mode;
	return nullptr;
}

struct device_class *mem_class;

int chr_dev_init(void)
{
	if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);

	mem_class = __class_create(nullptr, "mem", nullptr);
	if (IS_ERR(mem_class))
		return PTR_ERR(mem_class);
	mem_class->devnode = mem_devnode;
	for (unsigned int minor = 1; minor < nr_memdevs; minor++) {
		if (!devlist[minor].name)
			continue;
		(void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	return tty_init();
}

} // namespace

fs_initcall(chr_dev_init);
