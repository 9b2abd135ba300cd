/*
 * The kernel's random source: unpredictable events are mixed into the
 * entropy pools (add_*_randomness), and get_random_bytes draws from them.
 *
 * The fast, non-cryptographic pseudo-random generator (the four-component
 * combined Tausworthe generator LFSR113).  Each CPU has its own state, so
 * prandom_u32 needs no lock; callers that need a reproducible sequence keep
 * a state of their own and use the _state forms.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

struct module;
struct ctl_table;

/* Run once when the non-blocking pool first holds enough entropy. */
struct random_ready_callback {
	struct list_head list;
	void (*func)(struct random_ready_callback *rdy);
	struct module *owner;
};

/* Seeding keeps s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128. */
struct rnd_state {
	u32 s1, s2, s3, s4;
};

#ifdef __cplusplus
extern "C" {
#endif

void add_device_randomness(const void *buf, unsigned int size);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq, int irq_flags);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);
/* Never blocks, never fails. */
void get_random_bytes(void *buf, int nbytes);
void get_random_bytes_arch(void *buf, int nbytes);
unsigned int get_random_int(void);
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
void generate_random_uuid(unsigned char uuid_out[16]);
int random_int_secret_init(void);
/* 0, -EALREADY when the pool is ready already, -ENOENT when the owner is going away. */
int add_random_ready_callback(struct random_ready_callback *rdy);
void del_random_ready_callback(struct random_ready_callback *rdy);
long sys_getrandom(unsigned long buf, unsigned long count, unsigned int flags);
/* The entries of kernel.random. */
extern struct ctl_table random_table[];

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);

u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);
void prandom_seed(u32 entropy);
/* Called by the entropy pool once its non-blocking pool is ready. */
void prandom_reseed_late(void);

#ifdef __cplusplus
}
#endif
