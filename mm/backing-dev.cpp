/*
 * Backing devices: their life cycle (initialise, register, destroy), the
 * share limits of the dirty threshold, congestion flags and the waits on
 * them, the "writeback" workqueue that runs each context's worker, and
 * the class "bdi" with its attributes.  The writeback itself is in
 * fs/fs-writeback.cpp; the arithmetic on the estimates kept here is in
 * mm/page-writeback.cpp.
 */
#include <vexor/backing-dev.h>
#include <vexor/bug.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/mmzone.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>
#include <vexor/sysctl.h>
#include <asm/uaccess.h>
#include <vexor/writeback.h>

extern "C" {

struct backing_dev_info noop_backing_dev_info = {
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "noop",
};
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);
struct workqueue *bdi_wq;
unsigned int bdi_min_ratio;

} // extern "C"

namespace {

struct device_class *bdi_class;
atomic_t nr_wb_congested[2];
/* Congestion waiters; set up at start-up before any device exists. */
struct waitqueue_head congestion_wqh[2];
atomic_t bdi_seq = ATOMIC_INIT(0);

ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	unsigned long read_ahead_kb;
	int ret = kstrtoul(buf, 10, &read_ahead_kb);
	if (ret)
		return ret;
	bdi->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
	return static_cast<ssize_t>(count);
}

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)(bdi->ra_pages << (PAGE_SHIFT - 10)));
}

ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret)
		return ret;
	ret = bdi_set_min_ratio(bdi, ratio);
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->min_ratio);
}

ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret)
		return ret;
	ret = bdi_set_max_ratio(bdi, ratio);
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)bdi->max_ratio);
}

ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *page)
{
	auto *bdi = static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
	return snprintf(page, PAGE_SIZE - 1, "%d\n", bdi_cap_stable_pages_required(bdi) ? 1 : 0);
}

DEVICE_ATTR_RW(read_ahead_kb);
DEVICE_ATTR_RW(min_ratio);
DEVICE_ATTR_RW(max_ratio);
DEVICE_ATTR_RO(stable_pages_required);

struct attribute *bdi_dev_attrs[] = {
	&dev_attr_read_ahead_kb.attr,
	&dev_attr_min_ratio.attr,
	&dev_attr_max_ratio.attr,
	&dev_attr_stable_pages_required.attr,
	nullptr,
};
const struct attribute_group bdi_dev_group = {
	.attrs = bdi_dev_attrs,
};
const struct attribute_group *bdi_dev_groups[] = { &bdi_dev_group, nullptr };

int bdi_class_init(void)
{
	bdi_class = class_create(nullptr, "bdi");
	if (IS_ERR(bdi_class))
		return PTR_ERR(bdi_class);
	bdi_class->dev_groups = bdi_dev_groups;
	return 0;
}
postcore_initcall(bdi_class_init);

int default_bdi_init(void)
{
	for (auto &q : congestion_wqh)
		init_waitqueue_head(&q);
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

/* Runs once: the congestion record is made before the context is set up. */
int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);

	wb->bw_time_stamp = jiffies;
	wb->balanced_dirty_ratelimit = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;

	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn);

	wb->congested = bdi->wb_congested;
	atomic_inc(&wb->congested->refcnt);

	int err = fprop_local_init_percpu(&wb->completions, gfp);
	if (err)
		goto out_put_cong;
	for (int i = 0; i < NR_WB_STAT_ITEMS; i++) {
		err = percpu_counter_init(&wb->stat[i], 0, gfp);
		if (err) {
			while (i--)
				percpu_counter_destroy(&wb->stat[i]);
			goto out_destroy_prop;
		}
	}
	return 0;

out_destroy_prop:
	fprop_local_destroy_percpu(&wb->completions);
out_put_cong:
	atomic_dec(&wb->congested->refcnt);
	wb->congested = nullptr;
	return err;
}

/* Shuts the context down: no more work may be queued, and what was queued is drained. */
void wb_shutdown(struct bdi_writeback *wb)
{
	spin_lock_bh(&wb->work_lock);
	if (!test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_bh(&wb->work_lock);
		return;
	}
	spin_unlock_bh(&wb->work_lock);

	/* The worker drains the work list now that the context is no longer registered. */
	(void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
	(void)flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
}

void wb_exit(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	for (auto &s : wb->stat)
		percpu_counter_destroy(&s);
	fprop_local_destroy_percpu(&wb->completions);
	if (wb->congested && atomic_dec_and_test(&wb->congested->refcnt))
		kfree(wb->congested);
	wb->congested = nullptr;
}

} // namespace

extern "C" {

int bdi_init(struct backing_dev_info *bdi)
{
	bdi->dev = nullptr;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	init_waitqueue_head(&bdi->wb_waitq);

	bdi->wb_congested = static_cast<struct bdi_writeback_congested *>(kzalloc(sizeof(*bdi->wb_congested), GFP_KERNEL));
	if (!bdi->wb_congested)
		return -ENOMEM;
	int err = wb_init(&bdi->wb, bdi, GFP_KERNEL);
	if (err) {
		kfree(bdi->wb_congested);
		bdi->wb_congested = nullptr;
	}
	return err;
}

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
	if (bdi->dev)	/* already registered */
		return 0;

	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
	va_end(args);
	if (IS_ERR(dev))
		return PTR_ERR(dev);

	bdi->dev = dev;
	set_bit(WB_registered, &bdi->wb.state);

	spin_lock_bh(&bdi_lock);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
	return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name)
{
	bdi->name = name;
	bdi->capabilities = 0;
	int err = bdi_init(bdi);
	if (err)
		return err;
	err = bdi_register(bdi, nullptr, "%.28s-%ld", name, (long)atomic_inc_return(&bdi_seq));
	if (err) {
		bdi_destroy(bdi);
		return err;
	}
	return 0;
}

void bdi_destroy(struct backing_dev_info *bdi)
{
	spin_lock_bh(&bdi_lock);
	list_del_rcu(&bdi->bdi_list);
	spin_unlock_bh(&bdi_lock);
	synchronize_rcu_expedited();
	INIT_LIST_HEAD(&bdi->bdi_list);

	wb_shutdown(&bdi->wb);
	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
	wb_exit(&bdi->wb);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	int ret = 0;

	spin_lock_bh(&bdi_lock);
	if (min_ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else {
		/* Unsigned: a lowered ratio wraps the difference, and the sum still comes out right. */
		unsigned int delta = min_ratio - bdi->min_ratio;
		if (bdi_min_ratio + delta < 100) {
			bdi_min_ratio += delta;
			bdi->min_ratio = min_ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;

	int ret = 0;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = max_ratio;
		bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

void set_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	int bit = sync ? WB_sync_congested : WB_async_congested;
	if (!test_and_set_bit(bit, &congested->state))
		atomic_inc(&nr_wb_congested[sync ? 1 : 0]);
}

void clear_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	int idx = sync ? 1 : 0;
	int bit = sync ? WB_sync_congested : WB_async_congested;
	if (test_and_clear_bit(bit, &congested->state))
		atomic_dec(&nr_wb_congested[idx]);
	smp_mb();
	if (waitqueue_active(&congestion_wqh[idx]))
		wake_up(&congestion_wqh[idx]);
}

long congestion_wait(int sync, long timeout)
{
	DEFINE_WAIT(wait);
	struct waitqueue_head *wqh = &congestion_wqh[sync ? 1 : 0];

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}

long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
	const unsigned long start = jiffies;

	if (atomic_read(&nr_wb_congested[sync ? 1 : 0]) == 0 || !test_bit(ZONE_CONGESTED, &zone->flags)) {
		cond_resched();
		long ret = timeout - static_cast<long>(jiffies - start);
		return ret < 0 ? 0 : ret;
	}
	return congestion_wait(sync, timeout);
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
	unsigned long timeout = msecs_to_jiffies(static_cast<unsigned int>(dirty_writeback_interval) * 10);
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		(void)queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_bh(&wb->work_lock);
}

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_sb->s_bdi;
}

} // extern "C"

/*
 * The obsolete "nr_pdflush_threads": reads as "0\n" and warns once that
 * it will go.
 */
extern "C" int nr_pdflush_threads_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
					  loff_t *ppos)
{
	static bool warned;
	static const char msg[] = "0\n";

	if (write || *ppos != 0 || *lenp < sizeof(msg)) {
		*lenp = 0;
		return 0;
	}
	if (copy_to_user(buffer, msg, sizeof(msg)))
		return -EFAULT;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", table->procname);
	}
	*lenp = 2;
	*ppos += 2;
	return 0;
}
