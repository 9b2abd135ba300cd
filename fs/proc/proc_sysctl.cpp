/*
 * /proc/sys: the registry of sysctl tables and the files built from it.
 *
 * A registration is a header with one tree node per table entry; the
 * nodes hang in the tree of the directory named by the registration's
 * path, so that one directory holds entries of many headers.
 * Directories are made on demand and live while a registration below
 * them holds one of their registrations.  Headers of another set than
 * the root set get links in the root set's directories.  One spin lock,
 * sysctl_lock, guards every tree and counter; handlers run without it,
 * counted in their header's in_use, which unregistration waits for.
 */
#include <vexor/proc_fs.h>
#include <vexor/sysctl.h>

#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/namei.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <vexor/uidgid.h>

#include <stdarg.h>

#include "internal.h"

namespace {

constexpr size_t SYSCTL_PATH_MAX = 4096;
constexpr unsigned int DEFAULT_POLLMASK = 0x45;
constexpr unsigned int POLL_CHANGED = 0x4b;	/* readable, normal data, error, priority */
constexpr unsigned int POLL_GONE = 0x18;	/* error and hang-up */

DEFINE_SPINLOCK(sysctl_lock);

constinit ctl_table root_table[] = {
	{ .procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO },
	{},
};

bool root_ready;

/* The unregistered mark: non-null, never dereferenced. */
completion *gone_mark() { return reinterpret_cast<completion *>(ERR_PTR<void>(-EINVAL)); }

void init_header(sysctl_table_header *head, sysctl_root *root, sysctl_set *set, sysctl_node *node,
		 ctl_table *table)
{
	head->table = table;
	head->in_use = 0;
	head->ref_count = 1;
	head->registrations = 1;
	head->unregister_wait = nullptr;
	head->caller_table = table;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->nodes = node;
	if (node)
		for (ctl_table *entry = table; entry->procname; entry++, node++)
			node->header = head;
}

/* The global root, made before the first registration. */
void setup_root()
{
	if (root_ready)
		return;
	sysctl_dir *dir = &sysctl_table_root.default_set.dir;
	init_header(&dir->header, &sysctl_table_root, &sysctl_table_root.default_set, nullptr, root_table);
	dir->root = RB_ROOT;
	root_ready = true;
}

int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
	size_t minlen = len1 < len2 ? len1 : len2;
	int cmp = memcmp(name1, name2, minlen);
	if (cmp == 0)
		cmp = len1 < len2 ? -1 : (len1 > len2 ? 1 : 0);
	return cmp;
}

ctl_table *node_entry(sysctl_node *n) { return &n->header->table[n - n->header->nodes]; }

/* The entry named (name, namelen) in dir, with its header in *phead; sysctl_lock held. */
ctl_table *find_entry(sysctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen)
	__requires(sysctl_lock)
{
	rb_node *node = dir->root.node;
	while (node) {
		sysctl_node *ctl_node = container_of(node, sysctl_node, node);
		ctl_table *entry = node_entry(ctl_node);
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, strlen(procname));
		if (cmp < 0) {
			node = node->left;
		} else if (cmp > 0) {
			node = node->right;
		} else {
			*phead = ctl_node->header;
			return entry;
		}
	}
	return nullptr;
}

/* The path of dir from the top, each component followed by "/", as a continuation. */
void sysctl_print_dir(sysctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.table[0].procname);
}

int insert_entry(sysctl_table_header *head, ctl_table *entry) __requires(sysctl_lock)
{
	sysctl_node *node = &head->nodes[entry - head->table];
	rb_node **p = &head->parent->root.node, *parent = nullptr;
	const char *name = entry->procname;
	size_t namelen = strlen(name);
	while (*p) {
		parent = *p;
		sysctl_node *parent_node = container_of(parent, sysctl_node, node);
		ctl_table *parent_entry = node_entry(parent_node);
		const char *parent_name = parent_entry->procname;
		int cmp = namecmp(name, namelen, parent_name, strlen(parent_name));
		if (cmp < 0) {
			p = &(*p)->left;
		} else if (cmp > 0) {
			p = &(*p)->right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->parent->root);
	return 0;
}

void erase_entry(sysctl_table_header *head, ctl_table *entry) __requires(sysctl_lock)
{
	sysctl_node *node = &head->nodes[entry - head->table];
	rb_erase(&node->node, &head->parent->root);
}

void erase_header(sysctl_table_header *head, ctl_table *end = nullptr) __requires(sysctl_lock)
{
	for (ctl_table *entry = head->table; entry->procname && entry != end; entry++)
		erase_entry(head, entry);
}

bool is_empty_dir(sysctl_table_header *head) { return head->table[0].child == sysctl_mount_point; }

/* Use of a header's entries: refused once unregistration began. */
bool use_table(sysctl_table_header *p) __requires(sysctl_lock)
{
	if (unlikely(p->unregister_wait))
		return false;
	p->in_use++;
	return true;
}

void unuse_table(sysctl_table_header *p) __requires(sysctl_lock)
{
	if (!--p->in_use && unlikely(p->unregister_wait))
		complete(p->unregister_wait);
}

/* Hides the header's entries once no caller uses them; may drop and retake sysctl_lock. */
void start_unregistering(sysctl_table_header *p) __requires(sysctl_lock)
{
	if (unlikely(p->in_use)) {
		completion wait;
		init_completion(&wait);
		p->unregister_wait = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
	}
	p->unregister_wait = gone_mark();
	erase_header(p);
}

void put_links(sysctl_table_header *header) __requires(sysctl_lock);

void drop_sysctl_table(sysctl_table_header *header) __requires(sysctl_lock)
{
	sysctl_dir *parent = header->parent;
	if (--header->registrations)
		return;
	put_links(header);
	start_unregistering(header);
	if (!--header->ref_count)
		kfree_rcu(header, rcu);
	if (parent)
		drop_sysctl_table(&parent->header);
}

sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t namelen) __requires(sysctl_lock)
{
	sysctl_table_header *head;
	ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (!entry)
		return ERR_PTR<sysctl_dir>(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return ERR_PTR<sysctl_dir>(-ENOTDIR);
	return container_of(head, sysctl_dir, header);
}

/* The directory of set corresponding to dir (of another set): the same names from the top. */
sysctl_dir *xlate_dir(sysctl_set *set, sysctl_dir *dir) __requires(sysctl_lock)
{
	if (!dir->header.parent)
		return &set->dir;
	sysctl_dir *parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	const char *procname = dir->header.table[0].procname;
	return find_subdir(parent, procname, strlen(procname));
}

/* Whether every entry of table has its counterpart in dir; if so each counterpart gains a registration. */
bool get_links(sysctl_dir *dir, ctl_table *table, sysctl_root *link_root) __requires(sysctl_lock)
{
	sysctl_table_header *head;
	for (ctl_table *entry = table; entry->procname; entry++) {
		ctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}
	for (ctl_table *entry = table; entry->procname; entry++) {
		ctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
		(void)link;
		head->registrations++;
	}
	return true;
}

/* A header of links, one per entry of table, each to link_root; allocated in one block. */
sysctl_table_header *new_links(sysctl_dir *dir, ctl_table *table, sysctl_root *link_root)
{
	size_t nr_entries = 0, name_bytes = 0;
	for (ctl_table *entry = table; entry->procname; entry++) {
		nr_entries++;
		name_bytes += strlen(entry->procname) + 1;
	}
	auto *links = static_cast<sysctl_table_header *>(
		kzalloc(sizeof(sysctl_table_header) + sizeof(sysctl_node) * nr_entries +
				sizeof(ctl_table) * (nr_entries + 1) + name_bytes,
			GFP_KERNEL));
	if (!links)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(links + 1);
	auto *link_table = reinterpret_cast<ctl_table *>(node + nr_entries);
	auto *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
	ctl_table *link = link_table;
	for (ctl_table *entry = table; entry->procname; entry++, link++) {
		size_t len = strlen(entry->procname) + 1;
		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | S_IRWXUGO;
		link->data = link_root;
		link_name += len;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table);
	links->registrations = (int)nr_entries;
	return links;
}

int insert_header(sysctl_dir *dir, sysctl_table_header *header) __requires(sysctl_lock);

/* The links in the root set a header of another set needs; may drop and retake sysctl_lock. */
int insert_links(sysctl_table_header *head) __requires(sysctl_lock)
{
	sysctl_set *root_set = &sysctl_table_root.default_set;
	if (head->set == root_set)
		return 0;
	sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head->table, head->root))
		return 0;
	core_parent->header.registrations++;
	spin_unlock(&sysctl_lock);
	sysctl_table_header *links = new_links(core_parent, head->table, head->root);
	spin_lock(&sysctl_lock);
	int err = -ENOMEM;
	if (links) {
		err = 0;
		if (get_links(core_parent, head->table, head->root)) {
			kfree(links);
		} else {
			err = insert_header(core_parent, links);
			if (err)
				kfree(links);
		}
	}
	drop_sysctl_table(&core_parent->header);
	return err;
}

void put_links(sysctl_table_header *header) __requires(sysctl_lock)
{
	sysctl_set *root_set = &sysctl_table_root.default_set;
	sysctl_root *root = header->root;
	sysctl_dir *parent = header->parent;
	if (header->set == root_set || !parent)
		return;
	sysctl_dir *core_parent = xlate_dir(root_set, parent);
	if (IS_ERR(core_parent))
		return;
	for (ctl_table *entry = header->table; entry->procname; entry++) {
		sysctl_table_header *link_head;
		const char *name = entry->procname;
		ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == root))) {
			drop_sysctl_table(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(parent);
			pr_cont("/%s\n", name);
		}
	}
}

int insert_header(sysctl_dir *dir, sysctl_table_header *header) __requires(sysctl_lock)
{
	if (is_empty_dir(&dir->header))
		return -EROFS;
	bool mount_point = header->table == sysctl_mount_point;
	if (mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		dir->header.table[0].child = sysctl_mount_point;
	}
	dir->header.registrations++;
	header->parent = dir;
	int err = insert_links(header);
	if (!err) {
		ctl_table *entry;
		for (entry = header->table; entry->procname; entry++) {
			err = insert_entry(header, entry);
			if (err)
				break;
		}
		if (!err)
			return 0;
		erase_header(header, entry);
		put_links(header);
	}
	if (mount_point)
		dir->header.table[0].child = nullptr;
	header->parent = nullptr;
	drop_sysctl_table(&dir->header);
	return err;
}

sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t namelen)
{
	auto *dir = static_cast<sysctl_dir *>(
		kzalloc(sizeof(sysctl_dir) + sizeof(sysctl_node) + 2 * sizeof(ctl_table) + namelen + 1, GFP_KERNEL));
	if (!dir)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(dir + 1);
	auto *table = reinterpret_cast<ctl_table *>(node + 1);
	auto *new_name = reinterpret_cast<char *>(table + 2);
	memcpy(new_name, name, namelen);
	new_name[namelen] = 0;
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&dir->header, set->dir.header.root, set, node, table);
	dir->root = RB_ROOT;
	return dir;
}

/*
 * The subdirectory (name, namelen) of dir, made if missing, with a
 * registration taken; the caller's registration on dir is dropped.
 */
sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t namelen)
{
	sysctl_set *set = dir->header.set;
	sysctl_dir *subdir, *created = nullptr;
	spin_lock(&sysctl_lock);
	subdir = find_subdir(dir, name, namelen);
	if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
		spin_unlock(&sysctl_lock);
		created = new_dir(set, name, namelen);
		spin_lock(&sysctl_lock);
		subdir = ERR_PTR<sysctl_dir>(-ENOMEM);
		if (created) {
			/* Another registration may have made it meanwhile. */
			subdir = find_subdir(dir, name, namelen);
			if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
				int err = insert_header(dir, &created->header);
				subdir = err ? ERR_PTR<sysctl_dir>(err) : created;
			}
		}
	}
	if (!IS_ERR(subdir)) {
		subdir->header.registrations++;
	} else {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
	}
	drop_sysctl_table(&dir->header);
	if (created)
		drop_sysctl_table(&created->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

__printf(3, 4) int sysctl_err(const char *path, ctl_table *table, const char *fmt, ...)
{
	char problem[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(problem, sizeof(problem), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, problem);
	return -EINVAL;
}

bool is_standard_handler(proc_handler *h)
{
	return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax ||
	       h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
	       h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

int sysctl_check_table(const char *path, ctl_table *table)
{
	int err = 0;
	for (; table->procname; table++) {
		if (table->child)
			err = sysctl_err(path, table, "Not a file");
		if (is_standard_handler(table->proc_handler)) {
			if (!table->data)
				err = sysctl_err(path, table, "No data");
			if (!table->maxlen)
				err = sysctl_err(path, table, "No maxlen");
		}
		if (!table->proc_handler)
			err = sysctl_err(path, table, "No proc_handler");
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
	}
	return err;
}

int count_subheaders(ctl_table *table)
{
	int has_files = 0, nr_subheaders = 0;
	if (!table || !table->procname)
		return 1;
	for (ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

/* Appends name and "/" at pos in path; the new end, or none when the path would be too long. */
char *append_path(const char *path, char *pos, const char *name)
{
	size_t namelen = strlen(name);
	if ((size_t)(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX)
		return nullptr;
	memcpy(pos, name, namelen);
	pos[namelen] = '/';
	pos[namelen + 1] = 0;
	return pos + namelen + 1;
}

int register_leaf_sysctl_tables(const char *path, char *pos, sysctl_table_header ***subheader, sysctl_set *set,
				ctl_table *table)
{
	ctl_table *copy = nullptr;
	int nr_files = 0, nr_dirs = 0;
	for (ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}
	ctl_table *files = table;
	if (nr_dirs && nr_files) {
		files = static_cast<ctl_table *>(kzalloc(sizeof(ctl_table) * (size_t)(nr_files + 1), GFP_KERNEL));
		if (!files)
			return -ENOMEM;
		copy = files;
		ctl_table *n = files;
		for (ctl_table *entry = table; entry->procname; entry++)
			if (!entry->child)
				*n++ = *entry;
	}
	if (nr_files || !nr_dirs) {
		sysctl_table_header *header = __register_sysctl_table(set, path, files);
		if (!header) {
			kfree(copy);
			return -ENOMEM;
		}
		/* The copy goes with the header; a table of the caller stays the caller's. */
		header->caller_table = copy;
		**subheader = header;
		(*subheader)++;
	}
	for (ctl_table *entry = table; entry->procname; entry++) {
		if (!entry->child)
			continue;
		char *child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			return -ENAMETOOLONG;
		int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		pos[0] = 0;
		if (err)
			return err;
	}
	return 0;
}

/* A header that may be a container of subheaders; the header itself is never a registered one then. */
sysctl_table_header **subheaders_of(sysctl_table_header *header)
{
	return reinterpret_cast<sysctl_table_header **>(header + 1);
}

sysctl_table_header *grab_header(struct inode *inode);

bool sysctl_is_seen(sysctl_table_header *p)
{
	sysctl_set *set = p->set;
	bool res;
	spin_lock(&sysctl_lock);
	if (p->unregister_wait)
		res = false;
	else if (!set->is_seen)
		res = true;
	else
		res = set->is_seen(set) != 0;
	spin_unlock(&sysctl_lock);
	return res;
}

sysctl_table_header *sysctl_head_grab(sysctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (!use_table(head))
		head = ERR_PTR<sysctl_table_header>(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

void sysctl_head_finish(sysctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

sysctl_set *lookup_header_set(sysctl_root *root)
{
	sysctl_set *set = &root->default_set;
	if (root->lookup)
		set = root->lookup(root);
	return set;
}

/* The entry of dir named (name, namelen), its header in use, or none. */
ctl_table *lookup_entry(sysctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen)
{
	sysctl_table_header *head;
	spin_lock(&sysctl_lock);
	ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_lock);
	return entry;
}

sysctl_node *first_usable_entry(rb_node *node) __requires(sysctl_lock)
{
	for (; node; node = rb_next(node)) {
		sysctl_node *ctl_node = container_of(node, sysctl_node, node);
		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

void first_entry(sysctl_dir *dir, sysctl_table_header **phead, ctl_table **pentry)
{
	spin_lock(&sysctl_lock);
	sysctl_node *ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

void next_entry(sysctl_table_header **phead, ctl_table **pentry)
{
	sysctl_table_header *head = *phead;
	sysctl_node *ctl_node = &head->nodes[*pentry - head->table];
	spin_lock(&sysctl_lock);
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	*phead = ctl_node ? ctl_node->header : nullptr;
	*pentry = ctl_node ? node_entry(ctl_node) : nullptr;
}

/* Replaces a link entry (in use) by its target in the caller's set (in use); 0 or an error. */
int sysctl_follow_link(sysctl_table_header **phead, ctl_table **pentry)
{
	ctl_table *entry = *pentry;
	int ret;
	spin_lock(&sysctl_lock);
	auto *root = static_cast<sysctl_root *>(entry->data);
	sysctl_set *set = lookup_header_set(root);
	sysctl_dir *dir = xlate_dir(set, (*phead)->parent);
	if (IS_ERR(dir)) {
		ret = (int)PTR_ERR(dir);
	} else {
		const char *procname = entry->procname;
		sysctl_table_header *head = nullptr;
		entry = find_entry(&head, dir, procname, strlen(procname));
		ret = -ENOENT;
		if (entry && use_table(head)) {
			unuse_table(*phead);
			*phead = head;
			*pentry = entry;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_lock);
	return ret;
}

/* Root judged by the owner bits, group 0 by the group bits, everyone else by the others. */
int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_perm(sysctl_table_header *head, ctl_table *table, int op)
{
	sysctl_root *root = head->root;
	int mode = root->permissions ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

extern const inode_operations proc_sys_inode_operations;
extern const file_operations proc_sys_file_operations;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const dentry_operations proc_sys_dentry_operations;

struct inode *proc_sys_make_inode(struct super_block *sb, sysctl_table_header *head, ctl_table *table)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	spin_lock(&sysctl_lock);
	head->ref_count++;
	spin_unlock(&sysctl_lock);
	proc_inode_info *ei = PROC_I(inode);
	ei->sysctl_header = head;
	ei->sysctl_entry = table;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (is_empty_dir(head))
			make_empty_dir_inode(inode);
	}
	return inode;
}

sysctl_table_header *grab_header(struct inode *inode)
{
	sysctl_table_header *head = PROC_I(inode)->sysctl_header;
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	sysctl_table_header *head = grab_header(dir);
	if (IS_ERR(head))
		return ERR_CAST<struct dentry>(head);
	sysctl_table_header *h = nullptr;
	struct dentry *err = ERR_PTR<struct dentry>(-ENOENT);
	sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
	ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(dentry->d_name.name),
				    dentry->d_name.len);
	if (p) {
		int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
		if (ret) {
			err = ERR_PTR<struct dentry>(ret);
		} else {
			struct inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
			if (!inode) {
				err = ERR_PTR<struct dentry>(-ENOMEM);
			} else {
				err = nullptr;
				d_set_d_op(dentry, &proc_sys_dentry_operations);
				d_add(dentry, inode);
			}
		}
	}
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

ssize_t proc_sys_call_handler(struct file *filp, user_ptr<> buf, size_t count, loff_t *ppos, int write)
{
	struct inode *inode = file_inode(filp);
	sysctl_table_header *head = grab_header(inode);
	ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return PTR_ERR(head);
	ssize_t error = -EPERM;
	if (!sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ)) {
		error = -EINVAL;
		if (table->proc_handler) {
			size_t res = count;
			error = table->proc_handler(table, write, buf, &res, ppos);
			if (!error)
				error = (ssize_t)res;
		}
	}
	sysctl_head_finish(head);
	return error;
}

ssize_t proc_sys_read(struct file *filp, user_ptr<> buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *filp, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf.cast<void>(), count, ppos, 1);
}

int proc_sys_open(struct inode *inode, struct file *filp)
{
	sysctl_table_header *head = grab_header(inode);
	ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	if (table->poll)
		filp->private_data = reinterpret_cast<void *>((unsigned long)atomic_read(&table->poll->event));
	sysctl_head_finish(head);
	return 0;
}

unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	sysctl_table_header *head = grab_header(inode);
	ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return POLL_GONE;
	unsigned int ret = DEFAULT_POLLMASK;
	if (table->proc_handler && table->poll) {
		unsigned long event = reinterpret_cast<unsigned long>(filp->private_data);
		poll_wait(filp, &table->poll->wait, wait);
		unsigned long now = (unsigned long)atomic_read(&table->poll->event);
		if (event != now) {
			filp->private_data = reinterpret_cast<void *>(now);
			ret = POLL_CHANGED;
		}
	}
	sysctl_head_finish(head);
	return ret;
}

/* Emits one entry through its dentry, made if the cache has none; false stops the listing. */
bool proc_sys_fill_cache(struct file *file, struct readdir_context *ctx, sysctl_table_header *head,
			 ctl_table *table)
{
	struct dentry *dir = file->f_path.dentry;
	hashed_name qname = HASHED_NAME_INIT(table->procname, (u32)strlen(table->procname));
	qname.hash = full_name_hash(qname.name, qname.len);
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			return false;
		struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
		if (!inode) {
			dput(child);
			return false;
		}
		d_set_d_op(child, &proc_sys_dentry_operations);
		d_add(child, inode);
	}
	struct inode *inode = d_inode(child);
	u64 ino = inode->i_ino;
	unsigned int type = inode->i_mode >> 12;
	dput(child);
	return dir_emit(ctx, table->procname, (int)qname.len, ino, type);
}

bool proc_sys_link_fill_cache(struct file *file, struct readdir_context *ctx, sysctl_table_header *head,
			      ctl_table *table)
{
	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return false;
	bool ret = true;
	/* A link that cannot be followed is left out. */
	if (!S_ISLNK(table->mode) || !sysctl_follow_link(&head, &table))
		ret = proc_sys_fill_cache(file, ctx, head, table);
	sysctl_head_finish(head);
	return ret;
}

bool scan(sysctl_table_header *head, ctl_table *table, loff_t *pos, struct file *file,
	  struct readdir_context *ctx)
{
	if ((*pos)++ < ctx->pos)
		return true;
	bool res = unlikely(S_ISLNK(table->mode)) ? proc_sys_link_fill_cache(file, ctx, head, table)
						  : proc_sys_fill_cache(file, ctx, head, table);
	if (res)
		ctx->pos = *pos;
	return res;
}

int proc_sys_readdir(struct file *file, struct readdir_context *ctx)
{
	sysctl_table_header *head = grab_header(file_inode(file));
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
	struct inode *inode = file_inode(file);
	bool more = true;
	if (ctx->pos == 0) {
		more = dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR);
		if (more)
			ctx->pos = 1;
	}
	if (more && ctx->pos == 1) {
		more = dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR);
		if (more)
			ctx->pos = 2;
	}
	if (more) {
		loff_t pos = 2;
		sysctl_table_header *h;
		ctl_table *entry;
		for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
			if (!scan(h, entry, &pos, file, ctx)) {
				sysctl_head_finish(h);
				break;
			}
		}
	}
	sysctl_head_finish(head);
	return 0;
}

int proc_sys_permission(struct inode *inode, int mask)
{
	if ((mask & PERM_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table)
		error = (mask & PERM_WRITE) ? -EACCES : 0;	/* /proc/sys itself */
	else
		error = sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
	return 0;
}

int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	ctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(inode, stat);
	if (table)
		stat->mode = (u16)((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LK_RCU)
		return -ECHILD;
	return !PROC_I(d_inode(dentry))->sysctl_header->unregister_wait;
}

int proc_sys_delete(const struct dentry *dentry)
{
	return !!PROC_I(d_inode(dentry))->sysctl_header->unregister_wait;
}

int proc_sys_compare(const struct dentry *, const struct dentry *dentry, unsigned int len, const char *str,
		     const hashed_name *name)
{
	struct inode *inode = __atomic_load_n(&dentry->d_inode, __ATOMIC_ACQUIRE);
	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	if (!inode)
		return 1;
	sysctl_table_header *head = __atomic_load_n(&PROC_I(inode)->sysctl_header, __ATOMIC_ACQUIRE);
	return !head || !sysctl_is_seen(head);
}

constinit const file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

constinit const file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_sys_readdir,
};

constinit const inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

constinit const inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

constinit const dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

} // namespace

extern "C" {

constinit struct sysctl_root sysctl_table_root = {};
constinit struct ctl_table sysctl_mount_point[] = { {} };

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

void sysctl_head_put(struct sysctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	if (!--head->ref_count)
		kfree_rcu(head, rcu);
	spin_unlock(&sysctl_lock);
}

struct sysctl_table_header *__register_sysctl_table(struct sysctl_set *set, const char *path,
						     struct ctl_table *table)
{
	setup_root();
	sysctl_root *root = set->dir.header.root;
	size_t nr_entries = 0;
	for (ctl_table *entry = table; entry->procname; entry++)
		nr_entries++;
	auto *header = static_cast<sysctl_table_header *>(
		kzalloc(sizeof(sysctl_table_header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
	if (!header)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(header + 1);
	init_header(header, root, set, node, table);
	if (sysctl_check_table(path, table))
		goto fail;

	{
		spin_lock(&sysctl_lock);
		sysctl_dir *dir = &set->dir;
		dir->header.registrations++;
		spin_unlock(&sysctl_lock);

		const char *nextname;
		for (const char *name = path; name; name = nextname) {
			size_t namelen;
			nextname = strchr(name, '/');
			if (nextname) {
				namelen = (size_t)(nextname - name);
				nextname++;
			} else {
				namelen = strlen(name);
			}
			if (namelen == 0)
				continue;
			dir = get_subdir(dir, name, namelen);
			if (IS_ERR(dir))
				goto fail;
		}

		spin_lock(&sysctl_lock);
		int err = insert_header(dir, header);
		drop_sysctl_table(&dir->header);
		spin_unlock(&sysctl_lock);
		if (!err)
			return header;
	}
fail:
	kfree(header);
	dump_stack();
	return nullptr;
}

struct sysctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

struct sysctl_table_header *__register_sysctl_paths(struct sysctl_set *set, const struct ctl_path *path,
						     struct ctl_table *table)
{
	ctl_table *caller_table = table;
	int nr_subheaders = count_subheaders(table);
	sysctl_table_header *header = nullptr;
	char *new_path = static_cast<char *>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
	if (!new_path)
		return nullptr;
	char *pos = new_path;
	pos[0] = 0;
	for (const ctl_path *component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			goto out;
	}
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			goto out;
		table = table->child;
	}
	if (nr_subheaders == 1) {
		header = __register_sysctl_table(set, new_path, table);
		if (header)
			header->caller_table = caller_table;
	} else {
		header = static_cast<sysctl_table_header *>(kzalloc(
			sizeof(sysctl_table_header) + sizeof(sysctl_table_header *) * (size_t)nr_subheaders, GFP_KERNEL));
		if (!header)
			goto out;
		sysctl_table_header **subheaders = subheaders_of(header);
		sysctl_table_header **subheader = subheaders;
		header->caller_table = caller_table;
		if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
			while (subheader > subheaders) {
				sysctl_table_header *subh = *(--subheader);
				ctl_table *copy = subh->caller_table;
				unregister_sysctl_table(subh);
				kfree(copy);
			}
			kfree(header);
			header = nullptr;
		}
	}
out:
	kfree(new_path);
	return header;
}

struct sysctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

struct sysctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const ctl_path null_path[] = { {} };
	return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct sysctl_table_header *header)
{
	if (!header)
		return;
	int nr_subheaders = count_subheaders(header->caller_table);
	if (unlikely(nr_subheaders > 1)) {
		sysctl_table_header **subheaders = subheaders_of(header);
		for (int i = nr_subheaders - 1; i >= 0; i--) {
			sysctl_table_header *subh = subheaders[i];
			ctl_table *copy = subh->caller_table;
			unregister_sysctl_table(subh);
			kfree(copy);
		}
		kfree(header);
		return;
	}
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(struct sysctl_set *set, struct sysctl_root *root, int (*is_seen)(struct sysctl_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table);
	set->dir.root = RB_ROOT;
}

void retire_sysctl_set(struct sysctl_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void register_sysctl_root(struct sysctl_root *) {}

int proc_sys_init(void)
{
	setup_root();
	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	proc_sys_root->inode_ops = &proc_sys_dir_operations;
	proc_sys_root->file_ops = &proc_sys_dir_file_operations;
	proc_sys_root->link_count = 0;
	return sysctl_init();
}

} // extern "C"
