/* The records of the capget and capset calls, as user programs see them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Header versions: one data record (32 capabilities), or two. */
#define _LINUX_CAPABILITY_VERSION_1	0x19980330
#define _LINUX_CAPABILITY_U32S_1	1
#define _LINUX_CAPABILITY_VERSION_2	0x20071026
#define _LINUX_CAPABILITY_U32S_2	2
#define _LINUX_CAPABILITY_VERSION_3	0x20080522
#define _LINUX_CAPABILITY_U32S_3	2

struct __user_cap_header_struct {
	uint32_t version;
	int32_t pid;
};

/* One per 32 capabilities, low capabilities first. */
struct __user_cap_data_struct {
	uint32_t effective;
	uint32_t permitted;
	uint32_t inheritable;
};

static_assert(sizeof(struct __user_cap_header_struct) == 8);
static_assert(sizeof(struct __user_cap_data_struct) == 12);
static_assert(offsetof(struct __user_cap_data_struct, permitted) == 4);
static_assert(offsetof(struct __user_cap_data_struct, inheritable) == 8);

/* Secure bits: a flag and, one bit up, its lock. */
#define SECURE_NOROOT			0
#define SECURE_NOROOT_LOCKED		1
#define SECURE_NO_SETUID_FIXUP		2
#define SECURE_NO_SETUID_FIXUP_LOCKED	3
#define SECURE_KEEP_CAPS		4
#define SECURE_KEEP_CAPS_LOCKED		5
#define SECBIT_NOROOT			(1u << SECURE_NOROOT)
#define SECBIT_NO_SETUID_FIXUP		(1u << SECURE_NO_SETUID_FIXUP)
#define SECBIT_KEEP_CAPS		(1u << SECURE_KEEP_CAPS)
#define SECBIT_KEEP_CAPS_LOCKED		(1u << SECURE_KEEP_CAPS_LOCKED)
#define SECURE_ALL_BITS			0x15u
#define SECURE_ALL_LOCKS		(SECURE_ALL_BITS << 1)
