/*
 * The file-system type registry: every file system registers its
 * fs_type at start-up, and mounting looks types up by name; the old
 * sysfs system call numbers the types in registration order.  The list is
 * singly linked in registration order and guarded by file_systems_lock,
 * read for look-ups and written for changes; unregistering waits for a
 * grace period after the unlink, so that lock-free users of the type are
 * done with it.
 *
 * Loadable modules do not exist yet, so every type is built in: its owner
 * is null and there is nothing to pin or to load.  The look-up still asks
 * for the "fs-<name>" module of a name it does not know, which fails
 * until the loader exists.
 */
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/rcupdate.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <asm/page.h>
#include <asm/uaccess.h>

extern "C" {
/* The module loader's request (kernel/kmod.cpp once modules exist): 0 when the module was loaded. */
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

namespace {

/* Key: (r) file_systems_lock. */
struct fs_type *file_systems;	/* (r) */
DEFINE_RWLOCK(file_systems_lock);

/* How much of a page get_filesystem_list fills: a line of up to 80 bytes always fits after it. */
constexpr int FS_LIST_LIMIT = (int)PAGE_SIZE - 80;

/*
 * The link that points to the type of the name (len bytes), or to the
 * terminating null where a new type would go.  file_systems_lock held.
 */
struct fs_type **find_filesystem(const char *name, size_t len)
{
	struct fs_type **p;
	for (p = &file_systems; *p; p = &(*p)->next) {
		if (strlen((*p)->name) == len && memcmp((*p)->name, name, len) == 0)
			break;
	}
	return p;
}

struct fs_type *__get_fs_type(const char *name, size_t len)
{
	read_lock(&file_systems_lock);
	struct fs_type *fs = *find_filesystem(name, len);
	if (fs)
		get_filesystem(fs);
	read_unlock(&file_systems_lock);
	return fs;
}

/* One listing line, "nodev\t<name>\n" or "\t<name>\n"; the length it needs, as snprintf. */
int format_type(char *buf, size_t size, const struct fs_type *type)
{
	return snprintf(buf, size, "%s\t%s\n", (type->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", type->name);
}

/* The longest name the sysfs call reads from user memory, with its NUL. */
constexpr long NAME_MAX_LEN = 4096;

/* sysfs(1, name): the registry index of the named type. */
long fs_index(user_ptr<const char> uname)
{
	auto *name = static_cast<char *>(kmalloc(NAME_MAX_LEN, GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	long len = strncpy_from_user(name, uname, NAME_MAX_LEN);
	long err = len < 0 ? len : len == NAME_MAX_LEN ? -ENAMETOOLONG : -EINVAL;
	if (len >= 0 && len < NAME_MAX_LEN) {
		read_lock(&file_systems_lock);
		long index = 0;
		for (struct fs_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
			if (strcmp(tmp->name, name) == 0) {
				err = index;
				break;
			}
		}
		read_unlock(&file_systems_lock);
	}
	kfree(name);
	return err;
}

/* sysfs(2, index, buf): the index-th type's name with its NUL. */
long fs_name(unsigned long index, user_ptr<char> buf)
{
	read_lock(&file_systems_lock);
	struct fs_type *tmp = file_systems;
	for (; tmp && index; tmp = tmp->next, index--)
		;
	if (tmp)
		get_filesystem(tmp);
	read_unlock(&file_systems_lock);
	if (!tmp)
		return -EINVAL;
	long res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
	put_filesystem(tmp);
	return res;
}

/* sysfs(3): how many types are registered. */
long fs_maxindex()
{
	long index = 0;
	read_lock(&file_systems_lock);
	for (struct fs_type *tmp = file_systems; tmp; tmp = tmp->next)
		index++;
	read_unlock(&file_systems_lock);
	return index;
}

} // namespace

extern "C" {

long SyS_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index(user_ptr<const char>(arg1));
	case 2:
		return fs_name(arg1, user_ptr<char>(arg2));
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

/* The name the system-call table uses. */
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) __attribute__((alias("SyS_sysfs")));

int register_filesystem(struct fs_type *fs)
{
	if (WARN_ON(strchr(fs->name, '.')))
		return -EINVAL;
	if (fs->next)
		return -EBUSY;
	int res = 0;
	write_lock(&file_systems_lock);
	struct fs_type **p = find_filesystem(fs->name, strlen(fs->name));
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(struct fs_type *fs)
{
	write_lock(&file_systems_lock);
	for (struct fs_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (*tmp == fs) {
			*tmp = fs->next;
			fs->next = nullptr;
			write_unlock(&file_systems_lock);
			synchronize_sched();
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

/* Every type is built in (see the top of the file): nothing to pin. */
void get_filesystem(struct fs_type *) {}
void put_filesystem(struct fs_type *) {}

struct fs_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? (size_t)(dot - name) : strlen(name);
	struct fs_type *fs = __get_fs_type(name, len);
	if (!fs && __request_module(true, "fs-%.*s", (int)len, name) == 0)
		fs = __get_fs_type(name, len);
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

int get_filesystem_list(char *buf)
{
	int len = 0;
	read_lock(&file_systems_lock);
	for (struct fs_type *tmp = file_systems; tmp && len < FS_LIST_LIMIT; tmp = tmp->next) {
		int n = format_type(buf + len, PAGE_SIZE - (size_t)len, tmp);
		len += n < (int)PAGE_SIZE - len ? n : (int)PAGE_SIZE - len - 1;
	}
	read_unlock(&file_systems_lock);
	return len;
}

/*
 * The whole /proc/filesystems text into buf (size bytes, NUL terminated
 * when size > 0); returns the length the whole text needs, so that a
 * caller whose buffer was short can retry with a larger one.
 */
int filesystems_format(char *buf, size_t size)
{
	size_t len = 0;
	read_lock(&file_systems_lock);
	for (struct fs_type *tmp = file_systems; tmp; tmp = tmp->next)
		len += (size_t)format_type(len < size ? buf + len : nullptr, len < size ? size - len : 0, tmp);
	read_unlock(&file_systems_lock);
	return (int)len;
}

} // extern "C"

namespace {

/* The list may grow between sizing and formatting: format until it fits. */
int filesystems_proc_show(struct seq_file *m, void *)
{
	int need = filesystems_format(nullptr, 0);
	for (;;) {
		char *buf = static_cast<char *>(kmalloc((size_t)need + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		int len = filesystems_format(buf, (size_t)need + 1);
		if (len <= need) {
			seq_write(m, buf, (size_t)len);
			kfree(buf);
			return 0;
		}
		kfree(buf);
		need = len;
	}
}

int __init proc_filesystems_init(void)
{
	(void)proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
	return 0;
}
fs_initcall(proc_filesystems_init);

} // namespace
