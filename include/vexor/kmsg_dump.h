/*
 * Log dumpers: callbacks that save the log when the system panics, oopses
 * or goes down.  Inside its callback a dumper reads the records from the
 * clear point on, line by line or as the newest block that fits.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC,
	KMSG_DUMP_OOPS,
	KMSG_DUMP_EMERG,
	KMSG_DUMP_RESTART,
	KMSG_DUMP_HALT,
	KMSG_DUMP_POWEROFF,
};

/*
 * Owned by its registrant.  The positions are the dumper's own, valid while
 * active (set by kmsg_dump around the callback) and guarded by logbuf_lock.
 */
struct kmsg_dumper {
	struct list_head list;   /* on dump_list, under dump_list_lock */
	void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
	enum kmsg_dump_reason max_reason;   /* 0: every reason */
	bool active;
	bool registered;
	u32 cur_idx;
	u32 next_idx;
	u64 cur_seq;
	u64 next_seq;
};

#ifdef __cplusplus
extern "C" {
#endif

extern bool always_kmsg_dump;

/* May run in panic or oops context. */
void kmsg_dump(enum kmsg_dump_reason reason);
/* 0, -EINVAL without a callback, -EBUSY when registered already. */
[[nodiscard]] int kmsg_dump_register(struct kmsg_dumper *dumper);
/* 0 or -EINVAL when not registered; waits for a grace period. May sleep. */
[[nodiscard]] int kmsg_dump_unregister(struct kmsg_dumper *dumper);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
/* Called with logbuf_lock held. */
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
/* Called with logbuf_lock held. */
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);

#ifdef __cplusplus
}
#endif
