/*
 * The checked copy of a user's segment vector that readv, writev and the
 * socket calls start from (through import_iovec): the vector comes into the
 * caller's small array or a new one, every segment is checked against the
 * task's address limit, and the total is cut at MAX_RW_COUNT so that no
 * single transfer overflows an int.  Pure code, kept apart from the rest of
 * the read and write paths so that the host tests build it.
 */
#include <vexor/uio.h>

#include <vexor/errno.h>
#include <vexor/slab.h>
#include <asm/uaccess.h>

extern "C" ssize_t rw_copy_check_uvector(int type, user_ptr<const struct iovec> uvector, unsigned long nr_segs,
					 unsigned long fast_segs, struct iovec *fast_pointer,
					 struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;

	if (nr_segs == 0)
		goto out;
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL));
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(struct iovec))) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
		if (len < 0) {
			ret = -EINVAL;
			goto out;
		}
		if (type >= 0 && !access_ok(iov[seg].iov_base, static_cast<size_t>(len))) {
			ret = -EFAULT;
			goto out;
		}
		if (static_cast<size_t>(len) > MAX_RW_COUNT - static_cast<size_t>(ret)) {
			len = static_cast<ssize_t>(MAX_RW_COUNT - static_cast<size_t>(ret));
			iov[seg].iov_len = static_cast<size_t>(len);
		}
		ret += len;
	}
out:
	*ret_pointer = iov;
	return ret;
}
