/*
 * The fast, non-cryptographic pseudo-random generator (the four-component
 * combined Tausworthe generator LFSR113).  Each CPU has its own state, so
 * prandom_u32 needs no lock; callers that need a reproducible sequence keep
 * a state of their own and use the _state forms.
 */
#pragma once

#include <vexor/types.h>

/* Seeding keeps s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128. */
struct rnd_state {
	u32 s1, s2, s3, s4;
};

#ifdef __cplusplus
extern "C" {
#endif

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
