/*
 * Descriptor tables, through the system-call entries where there is one:
 * growth and its limits, number allocation against RLIMIT_NOFILE, the dup
 * family, close and close-on-exec, the copy fork makes, and lock-free
 * lookups on one CPU while the other grows the table or closes the
 * descriptor.  Each test runs on a fresh table of its own (own_table).
 */
#include "test_file.h"

#include <vexor/completion.h>
#include <vexor/kthread.h>
#include <vexor/printk.h>
#include <vexor/slab.h>

using namespace testfile;

namespace {

memfile mf;

unsigned int capacity(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	unsigned int n = files_fdtable(files)->max_fds;
	spin_unlock(&files->file_lock);
	return n;
}

struct file *slot(unsigned int fd)
{
	rcu_read_lock();
	struct file *f = __fcheck_files(current->files, fd);
	rcu_read_unlock();
	return f;
}

/* The running task uses files as well as its own, for a kernel thread of a test. */
class adopt_table {
public:
	explicit adopt_table(struct files_struct *files) : files_(files)
	{
		atomic_inc(&files->count);
		task_lock(current);
		saved_ = current->files;
		current->files = files;
		task_unlock(current);
	}
	~adopt_table()
	{
		task_lock(current);
		current->files = saved_;
		task_unlock(current);
		put_files_struct(files_);
	}

private:
	struct files_struct *files_;
	struct files_struct *saved_;
};

} // namespace

/*
 * A table starts with the 32 built-in slots, and grows by doubling from
 * 256 as numbers are reserved past its end; fs.nr_open clips a growth to
 * itself (rounded up to 32) and refuses numbers at or above it.
 */
KTEST(fdtable, growth_doubles_from_256_and_nr_open_clips_it, KTEST_STAGE_LATE)
{
	own_table tbl;
	struct files_struct *files = tbl.files();
	KT_EXPECT_EQ(t, capacity(files), 32u);

	static const struct {
		unsigned int fd;
		int nr_open;
		int result;
		unsigned int capacity;
	} cases[] = {
		{ 31, NR_OPEN_DEFAULT_SYSCTL, 31, 32 },
		{ 32, NR_OPEN_DEFAULT_SYSCTL, 32, 256 },
		{ 255, NR_OPEN_DEFAULT_SYSCTL, 255, 256 },
		{ 256, NR_OPEN_DEFAULT_SYSCTL, 256, 512 },
		{ 600, 800, 600, 800 },
		{ 800, 800, -EMFILE, 800 },
		{ 799, 790, 799, 800 },		/* still inside: no growth, no limit */
		{ 900, 790, -EMFILE, 800 },
		{ 1500, NR_OPEN_DEFAULT_SYSCTL, 1500, 2048 },
	};
	const int saved = sysctl_nr_open;
	for (const auto &c : cases) {
		sysctl_nr_open = c.nr_open;
		int fd = __alloc_fd(files, c.fd, c.fd + 1, 0);
		KT_EXPECT_EQ(t, fd, c.result);
		KT_EXPECT_EQ(t, capacity(files), c.capacity);
	}
	sysctl_nr_open = saved;
	/* Reserved, never installed: give them back. */
	for (const auto &c : cases)
		if (c.result >= 0)
			put_unused_fd((unsigned int)c.result);
	KT_EXPECT_EQ(t, get_unused_fd_flags(0), 0);
}

/*
 * Numbers come lowest first, a closed number is the next one handed out,
 * and RLIMIT_NOFILE bounds them all: opening past it is EMFILE, dup3 to
 * it is EBADF, F_DUPFD from it is EINVAL.
 */
KTEST(fdtable, lowest_free_number_and_rlimit_nofile, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	for (int i = 0; i < 10; i++)
		KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == i);
	KT_EXPECT_EQ(t, sys_close(3), 0L);
	KT_EXPECT_EQ(t, sys_close(3), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_close(1000), (long)-EBADF);
	KT_EXPECT_EQ(t, mf_open_fd(&mf, &mf_iter_ops), 3);

	nofile_limit lim(12);
	KT_EXPECT_EQ(t, mf_open_fd(&mf, &mf_iter_ops), 10);
	KT_EXPECT_EQ(t, mf_open_fd(&mf, &mf_iter_ops), 11);
	KT_EXPECT_EQ(t, mf_open_fd(&mf, &mf_iter_ops), -EMFILE);
	KT_EXPECT_EQ(t, sys_dup(0), (long)-EMFILE);
	KT_EXPECT_EQ(t, sys_dup3(0, 12, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_dup3(0, 11, 0), 11L);
	KT_EXPECT_EQ(t, f_dupfd(12, slot(0), 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_close(5), 0L);
	KT_EXPECT_EQ(t, f_dupfd(4, slot(0), 0), 5);
	/* Closed 3 and 5, replaced 11, and the file of the EMFILE attempt. */
	KT_EXPECT(t, mf_wait_releases(&mf, 4));
}

/*
 * The dup family's rules, each against the table it leaves: dup2 onto an
 * open number replaces it and closes what was there; dup3 sets
 * close-on-exec by its flag; a number beyond the capacity grows the
 * table; a number reserved by an unfinished open is EBUSY.
 */
KTEST(fdtable, dup_family_rules, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == 0);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == 1);
	struct file *a = slot(0), *b = slot(1);

	KT_EXPECT_EQ(t, sys_dup3(0, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_dup3(0, 2, 0x1), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_dup2(0, 0), 0L);
	KT_EXPECT_EQ(t, sys_dup2(7, 7), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_dup3(7, 2, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_dup(7), (long)-EBADF);

	/* dup2 onto an open descriptor: both numbers name a, b is closed (its flush ran, then its release). */
	KT_EXPECT_EQ(t, sys_dup2(0, 1), 1L);
	KT_EXPECT(t, slot(1) == a);
	KT_EXPECT_EQ(t, file_count(a), 2L);
	KT_EXPECT_EQ(t, atomic_read(&mf.flushes), 1);
	KT_EXPECT(t, mf.flush_owner == tbl.files());
	KT_EXPECT(t, mf_wait_releases(&mf, 1));
	(void)b;

	KT_EXPECT_EQ(t, sys_dup3(0, 2, O_CLOEXEC), 2L);
	KT_EXPECT(t, get_close_on_exec(2));
	KT_EXPECT_EQ(t, sys_dup3(0, 2, 0), 2L);
	KT_EXPECT(t, !get_close_on_exec(2));
	KT_EXPECT_EQ(t, sys_dup(0), 3L);

	/* Beyond the capacity but below the limit. */
	KT_EXPECT_EQ(t, sys_dup3(0, 300, 0), 300L);
	KT_EXPECT_EQ(t, capacity(tbl.files()), 512u);
	KT_EXPECT(t, slot(300) == a);

	/* From a closed number when the growth fails too: EBADF, not EMFILE. */
	const int saved = sysctl_nr_open;
	sysctl_nr_open = 512;
	KT_EXPECT_EQ(t, sys_dup3(9, 600, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_dup3(0, 600, 0), (long)-EBADF);
	sysctl_nr_open = saved;

	int reserved = get_unused_fd_flags(0);
	KT_ASSERT(t, reserved == 4);
	KT_EXPECT_EQ(t, sys_dup2(0, 4), (long)-EBUSY);
	put_unused_fd(4);
	KT_EXPECT_EQ(t, sys_dup2(0, 4), 4L);
	KT_EXPECT_EQ(t, file_count(a), 6L);
}

/*
 * A flush that answers with a restart code: the slot is already free, so
 * close reports EINTR and the descriptor stays closed.  Any other flush
 * error is close's result as it is.
 */
KTEST(fdtable, close_turns_restart_codes_into_eintr, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	static const struct {
		int flush;
		long close;
	} cases[] = {
		{ -ERESTARTSYS, -EINTR },
		{ -ERESTARTNOINTR, -EINTR },
		{ -ERESTARTNOHAND, -EINTR },
		{ -ERESTART_RESTARTBLOCK, -EINTR },
		{ -EIO, -EIO },
		{ 0, 0 },
	};
	for (const auto &c : cases) {
		int fd = mf_open_fd(&mf, &mf_iter_ops);
		KT_ASSERT(t, fd == 0);
		mf.flush_ret = c.flush;
		KT_EXPECT_EQ(t, sys_close(0), c.close);
		KT_EXPECT(t, slot(0) == nullptr);
	}
	KT_EXPECT(t, mf_wait_releases(&mf, (int)ARRAY_SIZE(cases)));
}

/* Close-on-exec closes exactly the marked descriptors, across words, and clears their bits. */
KTEST(fdtable, close_on_exec_closes_only_marked, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	static const unsigned int marked[] = { 0, 5, 31, 32, 40, 63, 64 };
	for (int i = 0; i < 70; i++)
		KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == i);
	for (unsigned int fd : marked)
		set_close_on_exec(fd, 1);
	/* A marked number whose slot is reserved, not installed, is not closed. */
	KT_EXPECT_EQ(t, sys_close(69), 0L);
	KT_ASSERT(t, get_unused_fd_flags(O_CLOEXEC) == 69);
	do_close_on_exec(tbl.files());
	for (unsigned int fd = 0; fd < 69; fd++) {
		bool is_marked = false;
		for (unsigned int m : marked)
			is_marked |= m == fd;
		KT_EXPECT_EQ(t, slot(fd) == nullptr, is_marked);
		KT_EXPECT(t, !get_close_on_exec(fd));
	}
	/* The word is cleared whole: the reservation stays, its mark goes. */
	KT_EXPECT(t, !get_close_on_exec(69));
	KT_EXPECT(t, test_bit(69, files_fdtable(tbl.files())->open_fds));
	put_unused_fd(69);
	KT_EXPECT(t, mf_wait_releases(&mf, (int)ARRAY_SIZE(marked) + 1));
	KT_EXPECT_EQ(t, get_unused_fd_flags(0), 0);
}

/*
 * The copy fork makes: installed files gain a reference, a number reserved
 * by an open still under way is free in the copy, a large table is copied
 * whole, and the copy's release closes its files and no others.
 */
KTEST(fdtable, fork_copy_frees_reserved_numbers, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	for (int i = 0; i < 3; i++)
		KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == i);
	KT_ASSERT(t, get_unused_fd_flags(0) == 3);
	KT_EXPECT_EQ(t, sys_dup3(0, 290, O_CLOEXEC), 290L);
	struct file *a = slot(0);

	int err = 1;
	struct files_struct *copy = dup_fd(tbl.files(), &err);
	KT_ASSERT(t, copy != nullptr);
	KT_EXPECT_EQ(t, err, 0);
	KT_EXPECT_EQ(t, capacity(copy), 512u);
	KT_EXPECT_EQ(t, file_count(a), 4L);
	KT_EXPECT_EQ(t, __alloc_fd(copy, 0, 1000, 0), 3);
	rcu_read_lock();
	KT_EXPECT(t, __fcheck_files(copy, 290) == a);
	KT_EXPECT(t, test_bit(290, files_fdtable(copy)->close_on_exec));
	rcu_read_unlock();
	put_unused_fd(3);
	put_files_struct(copy);
	KT_EXPECT_EQ(t, file_count(a), 2L);
	KT_EXPECT_EQ(t, atomic_read(&mf.releases), 0);
}

namespace {

int count_until(const void *p, struct file *, unsigned int fd)
{
	const unsigned int stop = *static_cast<const unsigned int *>(p);
	return fd >= stop ? (int)fd : 0;
}

} // namespace

/* iterate_fd visits the open slots from n up and returns the first non-zero answer; a null table gives 0. */
KTEST(fdtable, iterate_fd_from_n_to_first_answer, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	for (int i = 0; i < 4; i++)
		KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == i);
	KT_EXPECT_EQ(t, sys_close(2), 0L);
	unsigned int stop = 2;
	KT_EXPECT_EQ(t, iterate_fd(tbl.files(), 0, count_until, &stop), 3);
	stop = 100;
	KT_EXPECT_EQ(t, iterate_fd(tbl.files(), 1, count_until, &stop), 0);
	KT_EXPECT_EQ(t, iterate_fd(nullptr, 0, count_until, &stop), 0);
}

/*
 * A shared file's position is serialised: the position lookup takes
 * f_pos_lock and says so in its handle when the file has more than one
 * reference, and skips it for a file only this table holds.
 */
KTEST(fdtable, fdget_pos_locks_only_shared_files, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	struct file *f = mf_open(&mf, &mf_iter_ops, SEEKABLE | FM_ATOMIC_POS);
	KT_ASSERT(t, !IS_ERR(f));
	int fd = get_unused_fd_flags(0);
	KT_ASSERT(t, fd == 0);
	fd_install(0, f);

	struct fd h = fdget_pos(0);
	KT_EXPECT(t, h.file == f);
	KT_EXPECT_EQ(t, h.flags, 0u);
	fdput_pos(h);

	KT_EXPECT_EQ(t, sys_dup(0), 1L);
	h = fdget_pos(0);
	KT_EXPECT_EQ(t, h.flags, FDPUT_POS_UNLOCK);
	KT_EXPECT(t, mutex_is_locked(&f->f_pos_lock));
	fdput_pos(h);
	KT_EXPECT(t, !mutex_is_locked(&f->f_pos_lock));
	KT_EXPECT_EQ(t, fdget_pos(7).file == nullptr, true);
}

namespace {

constexpr unsigned int SAMPLES = 4;
constexpr unsigned int LAST_FD = 2100;

struct growth_race {
	struct files_struct *files;
	struct file *file;
	unsigned int sample_fd[SAMPLES];
	unsigned int bad;
};

/* On the other CPU: reserve and install numbers up to LAST_FD, growing the table five times. */
void grow_table(void *p)
{
	auto *r = static_cast<growth_race *>(p);
	for (unsigned int fd = SAMPLES; fd <= LAST_FD; fd++) {
		int got = __alloc_fd(r->files, fd, fd + 1, 0);
		if (got != (int)fd) {
			r->bad++;
			return;
		}
		__fd_install(r->files, fd, get_file(r->file));
	}
}

/* Here: the numbers installed before the race stay visible through every replacement. */
void look_up_samples(void *p)
{
	auto *r = static_cast<growth_race *>(p);
	for (unsigned int fd : r->sample_fd) {
		struct file *f = __fcheck_files(r->files, fd);
		if (f != r->file || atomic_read(&f->f_count) == 0)
			r->bad++;
	}
}

} // namespace

/*
 * Lock-free lookups on this CPU while the other grows the table from 32
 * slots to 4096: every lookup of a number installed before finds its
 * file.  The table counts as shared, so each growth also waits for the
 * grace period that lets installers finish.
 */
KTEST(fdtable, growth_under_rcu_readers_on_the_other_cpu, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	static growth_race r;
	r = {};
	r.files = tbl.files();
	r.file = mf_open(&mf, &mf_iter_ops);
	KT_ASSERT(t, !IS_ERR(r.file));
	for (unsigned int i = 0; i < SAMPLES; i++) {
		r.sample_fd[i] = i;
		KT_ASSERT(t, get_unused_fd_flags(0) == (int)i);
		fd_install(i, i ? get_file(r.file) : r.file);
	}
	atomic_inc(&r.files->count);	/* as if a second thread shared it */
	KT_ASSERT(t, ktest_rcu_race(grow_table, look_up_samples, &r));
	atomic_dec(&r.files->count);
	KT_EXPECT_EQ(t, r.bad, 0u);
	KT_EXPECT(t, ktest_rcu_race_passes() > 0);
	KT_EXPECT_EQ(t, capacity(r.files), 4096u);
	KT_EXPECT_EQ(t, file_count(r.file), (long)LAST_FD + 1);
	KT_EXPECT(t, slot(LAST_FD) == r.file);
}

namespace {

struct close_race {
	struct files_struct *files;
	struct completion started;
	struct completion done;
	bool stop;
	unsigned int closes;
	unsigned int hits;
	unsigned int polls;
	unsigned int stale;
	unsigned int errors;
};

constexpr unsigned int RACE_FD = 5;
constexpr unsigned int ROUNDS = 3000;

/* On the other CPU: install a new file at RACE_FD and close it, again and again. */
int install_and_close(void *p)
{
	auto *r = static_cast<close_race *>(p);
	wait_for_completion(&r->started);
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct file *f = mf_open(&mf, &mf_iter_ops);
		if (IS_ERR(f) || __alloc_fd(r->files, RACE_FD, RACE_FD + 1, 0) != (int)RACE_FD) {
			r->errors++;
			if (!IS_ERR(f))
				fput(f);
			break;
		}
		__fd_install(r->files, RACE_FD, f);
		if (__close_fd(r->files, RACE_FD) == 0)
			r->closes++;
		if ((i & 63) == 0)
			cond_resched();
	}
	__atomic_store_n(&r->stop, true, __ATOMIC_RELEASE);
	complete(&r->done);
	ktest_wait_for_stop();
	return 0;
}

/* Here, sharing the table: every file fget hands out is alive until put. */
int fget_loop(void *p)
{
	auto *r = static_cast<close_race *>(p);
	adopt_table shared(r->files);
	complete(&r->started);
	while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
		struct file *f = fget(RACE_FD);
		if (f) {
			r->hits++;
			if (f->f_version == 0xdead || file_count(f) < 1)
				r->stale++;
			fput(f);
		}
		if ((++r->polls & 63) == 0)
			cond_resched();
	}
	complete(&r->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * fget on one CPU against install-and-close of the same number on the
 * other: a lookup either misses or gets a reference on a file whose
 * release has not run; no file is released twice or leaked.
 */
KTEST(fdtable, close_racing_fget_hands_out_only_live_files, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	static close_race r;
	r = {};
	r.files = tbl.files();
	init_completion(&r.started);
	init_completion(&r.done);
	struct task_struct *reader = ktest_kthread_on(fget_loop, &r, 0, "ktest-fget");
	KT_ASSERT(t, !IS_ERR(reader));
	struct task_struct *closer = ktest_kthread_on(install_and_close, &r, cpu_online(1) ? 1 : 0, "ktest-close");
	if (IS_ERR(closer)) {
		__atomic_store_n(&r.stop, true, __ATOMIC_RELEASE);
		complete(&r.started);
	}
	wait_for_completion(&r.done);
	if (!IS_ERR(closer))
		wait_for_completion(&r.done);
	(void)kthread_stop(reader);
	if (!IS_ERR(closer))
		(void)kthread_stop(closer);
	KT_ASSERT(t, !IS_ERR(closer));
	KT_EXPECT_EQ(t, r.errors, 0u);
	KT_EXPECT_EQ(t, r.closes, ROUNDS);
	KT_EXPECT_EQ(t, r.stale, 0u);
	ktest_printf("fget hits during %u closes: %u\n", ROUNDS, r.hits);
	KT_EXPECT(t, mf_wait_releases(&mf, (int)ROUNDS));
}
