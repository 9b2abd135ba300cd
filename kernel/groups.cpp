/*
 * Supplementary group lists and the getgroups/setgroups calls.  A list
 * holds its gids in blocks of 1024 (one page each), or for up to 32 groups
 * in the block inside the header.  An installed list is sorted (as
 * unsigned numbers) so that membership is a binary search.
 */
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/user_namespace.h>
#include <asm/uaccess.h>

namespace {

kgid_t &gid_at(group_info *gi, unsigned int i)
{
	return GROUP_AT(gi, i);
}

/* Shell sort with the gaps 1, 4, 13, 40, ...: no allocation, in place over the blocks. */
void groups_sort(group_info *gi)
{
	unsigned int count = (unsigned int)gi->ngroups;
	unsigned int stride = 1;

	while (stride < count)
		stride = 3 * stride + 1;
	stride /= 3;

	while (stride) {
		unsigned int max = count - stride;
		for (unsigned int base = 0; base < max; base++) {
			int left = (int)base;
			int right = left + (int)stride;
			kgid_t tmp = gid_at(gi, (unsigned int)right);
			while (left >= 0 && gid_at(gi, (unsigned int)left) > tmp) {
				gid_at(gi, (unsigned int)right) = gid_at(gi, (unsigned int)left);
				right = left;
				left -= (int)stride;
			}
			gid_at(gi, (unsigned int)right) = tmp;
		}
		stride /= 3;
	}
}

/* Copies the list out, one word per gid; an invalid gid shows as the overflow gid. */
int groups_to_user(user_ptr<u32> list, group_info *gi)
{
	for (int i = 0; i < gi->ngroups; i++) {
		kgid_t g = gid_at(gi, (unsigned int)i);
		u32 v = gid_valid(g) ? g : (u32)overflowgid;
		if (copy_to_user(list + (unsigned long)i * sizeof(u32), &v, sizeof(v)))
			return -EFAULT;
	}
	return 0;
}

int groups_from_user(group_info *gi, user_ptr<u32> list)
{
	for (int i = 0; i < gi->ngroups; i++) {
		u32 v;
		if (copy_from_user(&v, list + (unsigned long)i * sizeof(u32), sizeof(v)))
			return -EFAULT;
		if (!gid_valid(v))
			return -EINVAL;
		gid_at(gi, (unsigned int)i) = v;
	}
	return 0;
}

} // namespace

extern "C" {

struct group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 0, .small_block = {} };

struct group_info *groups_alloc(int gidsetsize)
{
	int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	/* Even an empty list has one block pointer, at the inline block. */
	if (nblocks < 1)
		nblocks = 1;

	auto *gi = static_cast<group_info *>(
		kmalloc(sizeof(group_info) + (size_t)nblocks * sizeof(kgid_t *), GFP_USER));
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	gi->nblocks = nblocks;

	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (int i = 0; i < nblocks; i++) {
		auto *b = reinterpret_cast<kgid_t *>(__get_free_page(GFP_USER));
		if (!b) {
			while (--i >= 0)
				free_page(reinterpret_cast<unsigned long>(gi->blocks[i]));
			kfree(gi);
			return nullptr;
		}
		gi->blocks[i] = b;
	}
	return gi;
}

void groups_free(struct group_info *group_info)
{
	if (group_info->blocks[0] != group_info->small_block) {
		for (int i = 0; i < group_info->nblocks; i++)
			free_page(reinterpret_cast<unsigned long>(group_info->blocks[i]));
	}
	kfree(group_info);
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	auto *gi = const_cast<struct group_info *>(group_info);
	unsigned int left = 0, right = (unsigned int)gi->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		kgid_t g = gid_at(gi, mid);
		if (grp > g)
			left = mid + 1;
		else if (grp < g)
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_cred, struct group_info *group_info)
{
	put_group_info(new_cred->group_info);
	groups_sort(group_info);
	get_group_info(group_info);
	new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, group_info);
	return commit_creds(new_cred);
}

int in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	if (gid_eq(grp, cred->fsgid))
		return 1;
	return groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	if (gid_eq(grp, cred->egid))
		return 1;
	return groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	return ns_capable(&init_user_ns, CAP_SETGID);
}

long sys_getgroups(long gidsetsize, unsigned long grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	const struct cred *cred = current_cred();
	int n = cred->group_info->ngroups;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		if (groups_to_user(user_ptr<u32>(grouplist), cred->group_info))
			return -EFAULT;
	}
	return n;
}

long sys_setgroups(long gidsetsize, unsigned long grouplist)
{
	if (!may_setgroups())
		return -EPERM;
	if ((unsigned long)gidsetsize > NGROUPS_MAX)
		return -EINVAL;

	struct group_info *gi = groups_alloc((int)gidsetsize);
	if (!gi)
		return -ENOMEM;
	int ret = groups_from_user(gi, user_ptr<u32>(grouplist));
	if (!ret)
		ret = set_current_groups(gi);
	put_group_info(gi);
	return ret;
}

} // extern "C"
