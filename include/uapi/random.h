/*
 * The random devices' ioctls and getrandom's flags, as user programs see
 * them.  The requests use the type letter 'R'.
 */
#pragma once

#define RNDGETENTCNT	0x40045200u	/* int out: the input pool's estimate in bits */
#define RNDADDTOENTCNT	0x80045201u	/* int in: credit (or debit) that many bits */
#define RNDADDENTROPY	0x80085203u	/* struct rand_pool_info in: mix the bytes, credit the bits */
#define RNDZAPENTCNT	0x20005204u	/* empty every pool's estimate */
#define RNDCLEARPOOL	0x20005206u	/* the same */

/* RNDADDENTROPY's record: the header is followed by buf_size bytes. */
struct rand_pool_info {
	int entropy_count;
	int buf_size;
	unsigned int buf[];
};
static_assert(sizeof(struct rand_pool_info) == 8);

#define GRND_NONBLOCK	0x0001u
#define GRND_RANDOM	0x0002u
