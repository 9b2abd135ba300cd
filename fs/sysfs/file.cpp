/*
 * Attribute files of sysfs: the choice of kernfs operations for a text or
 * binary attribute, creating and removing the files of a kobject, and the
 * calls through which an open file reaches the owner's show, store, read,
 * write and mmap.
 *
 * A text file's operations are picked from its kobject type's sysfs_ops,
 * not from the attribute: the type decides whether its files can be read
 * or written at all.
 */
#include "sysfs.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/kobject.h>
#include <vexor/printk.h>
#include <vexor/seq_file.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	auto *kobj = static_cast<struct kobject *>(kn->parent->priv);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

struct kobject *sysfs_file_kobj(struct kernfs_open_file *of)
{
	return static_cast<struct kobject *>(of->kn->parent->priv);
}

struct attribute *sysfs_file_attr(struct kernfs_open_file *of)
{
	return static_cast<struct attribute *>(of->kn->priv);
}

struct bin_attribute *sysfs_file_battr(struct kernfs_open_file *of)
{
	return container_of(sysfs_file_attr(of), struct bin_attribute, attr);
}

/* One write is one store, whatever the file offset. */
ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	if (!count)
		return 0;
	return sysfs_file_ops(of->kn)->store(sysfs_file_kobj(of), sysfs_file_attr(of), buf, count);
}

/* A show into the buffer allocated at open; the whole content is read at offset 0. */
ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	if (pos)
		return 0;
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = sysfs_file_ops(of->kn)->show(sysfs_file_kobj(of), sysfs_file_attr(of), buf);
	if (len > 0 && static_cast<size_t>(len) > count)
		len = static_cast<ssize_t>(count);
	return len;
}

/* A binary file's size bounds every access; 0 means no bound. */
ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	struct bin_attribute *battr = sysfs_file_battr(of);
	loff_t size = of->kn->attr.size;

	if (!count)
		return 0;
	if (size) {
		if (off >= size)
			return 0;
		if (off + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - off);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, sysfs_file_kobj(of), battr, buf, off, count);
}

ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t off)
{
	struct bin_attribute *battr = sysfs_file_battr(of);
	loff_t size = of->kn->attr.size;

	if (size) {
		if (off >= size)
			return -EFBIG;
		if (off + static_cast<loff_t>(count) > size)
			count = static_cast<size_t>(size - off);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, sysfs_file_kobj(of), battr, buf, off, count);
}

int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	struct bin_attribute *battr = sysfs_file_battr(of);
	return battr->mmap(of->file, sysfs_file_kobj(of), battr, vma);
}

constexpr struct kernfs_ops sysfs_file_kfops_empty = {};

constexpr struct kernfs_ops sysfs_file_kfops_ro = {
	.seq_show = sysfs_kf_seq_show,
};

constexpr struct kernfs_ops sysfs_file_kfops_wo = {
	.write = sysfs_kf_write,
};

constexpr struct kernfs_ops sysfs_file_kfops_rw = {
	.seq_show = sysfs_kf_seq_show,
	.write = sysfs_kf_write,
};

constexpr struct kernfs_ops sysfs_prealloc_kfops_ro = {
	.read = sysfs_kf_read,
	.prealloc = true,
};

constexpr struct kernfs_ops sysfs_prealloc_kfops_wo = {
	.prealloc = true,
	.write = sysfs_kf_write,
};

constexpr struct kernfs_ops sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read,
	.prealloc = true,
	.write = sysfs_kf_write,
};

constexpr struct kernfs_ops sysfs_bin_kfops_ro = {
	.read = sysfs_kf_bin_read,
};

constexpr struct kernfs_ops sysfs_bin_kfops_wo = {
	.write = sysfs_kf_bin_write,
};

constexpr struct kernfs_ops sysfs_bin_kfops_rw = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
};

constexpr struct kernfs_ops sysfs_bin_kfops_mmap = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
	.mmap = sysfs_kf_bin_mmap,
};

const struct kernfs_ops *sysfs_text_kfops(const struct sysfs_ops *ops, u16 mode)
{
	bool show = ops->show, store = ops->store;
	if (mode & SYSFS_PREALLOC) {
		if (show && store)
			return &sysfs_prealloc_kfops_rw;
		if (show)
			return &sysfs_prealloc_kfops_ro;
		if (store)
			return &sysfs_prealloc_kfops_wo;
		return &sysfs_file_kfops_empty;
	}
	if (show && store)
		return &sysfs_file_kfops_rw;
	if (show)
		return &sysfs_file_kfops_ro;
	if (store)
		return &sysfs_file_kfops_wo;
	return &sysfs_file_kfops_empty;
}

const struct kernfs_ops *sysfs_bin_kfops(const struct bin_attribute *battr)
{
	if (battr->mmap)
		return &sysfs_bin_kfops_mmap;
	if (battr->read && battr->write)
		return &sysfs_bin_kfops_rw;
	if (battr->read)
		return &sysfs_bin_kfops_ro;
	if (battr->write)
		return &sysfs_bin_kfops_wo;
	return &sysfs_file_kfops_empty;
}

} // namespace

extern "C" {

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, u16 mode,
			   const void *ns)
{
	const struct kernfs_ops *ops;
	loff_t size;

	if (!is_bin) {
		/* The kobject whose type serves the file; a mount point has none. */
		auto *kobj = static_cast<struct kobject *>(parent->priv);
		if (WARN(!kobj, KERN_ERR "sysfs: no kobject behind the directory of attribute %s\n", attr->name))
			return -EINVAL;
		const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
		if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
			 kobject_name(kobj)))
			return -EINVAL;
		ops = sysfs_text_kfops(sysfs_ops, mode);
		size = PAGE_SIZE;
	} else {
		auto *battr = container_of(const_cast<struct attribute *>(attr), struct bin_attribute, attr);
		ops = sysfs_bin_kfops(battr);
		size = static_cast<loff_t>(battr->size);
	}

	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, static_cast<u16>(mode & 0777), size, ops,
						      const_cast<struct attribute *>(attr), ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	BUG_ON(!kobj || !kobj->dir_node || !attr);
	return sysfs_add_file_mode_ns(kobj->dir_node, attr, false, attr->mode, ns);
}

/*
 * All or nothing.  On a failure only the files made by this call go: the
 * one that failed may be a duplicate whose name belongs to a file that was
 * there before, and that file stays.
 */
int sysfs_create_files(struct kobject *kobj, const struct attribute **attrs)
{
	int err = 0;
	int i;
	for (i = 0; attrs[i] && !err; i++)
		err = sysfs_create_file(kobj, attrs[i]);
	if (err) {
		/* attrs[i - 1] failed: remove those before it, last first. */
		for (i -= 2; i >= 0; i--)
			sysfs_remove_file(kobj, attrs[i]);
	}
	return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->dir_node, group);
	} else {
		parent = kobj->dir_node;
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	int err = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, nullptr);
	kernfs_put(parent);
	return err;
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->dir_node, group);
	} else {
		parent = kobj->dir_node;
		kernfs_get(parent);
	}
	if (parent) {
		(void)kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
	(void)kernfs_remove_by_name_ns(kobj->dir_node, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->dir_node, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **attrs)
{
	for (int i = 0; attrs[i]; i++)
		sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	BUG_ON(!kobj || !kobj->dir_node || !attr);
	return sysfs_add_file_mode_ns(kobj->dir_node, &attr->attr, true, attr->attr.mode, nullptr);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	(void)kernfs_remove_by_name(kobj->dir_node, attr->attr.name);
}

/*
 * A show through the open file's sequence file: the owner writes up to a
 * page into the free space; with less than a page free the record is
 * marked overflowed, so that seq_read retries it in a bigger buffer.
 */
int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	char *buf;
	size_t room = seq_get_buf(sf, &buf);
	if (room < PAGE_SIZE) {
		seq_commit(sf, -1);
		return 0;
	}
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	ssize_t count = 0;
	if (ops->show) {
		memset(buf, 0, PAGE_SIZE);
		count = ops->show(sysfs_file_kobj(of), sysfs_file_attr(of), buf);
		if (count < 0)
			return static_cast<int>(count);
	}
	/* The page holds the terminating zero too. */
	if (static_cast<size_t>(count) >= PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, static_cast<int>(count));
	return 0;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, u16 mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->dir_node, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->dir_node, *tmp;

	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

} // extern "C"
