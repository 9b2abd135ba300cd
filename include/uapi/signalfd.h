/*
 * The record a signal file's read returns for each signal: 128 bytes in
 * the machine's byte order; fields the signal's class does not use, and
 * the padding, are 0.  Also the flags of the creating call.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SFD_CLOEXEC	0x80000		/* O_CLOEXEC */
#define SFD_NONBLOCK	0x80		/* O_NONBLOCK */

struct signalfd_siginfo {
	uint32_t ssi_signo;
	int32_t ssi_errno;
	int32_t ssi_code;	/* the low 16 bits of the code, sign-extended */
	uint32_t ssi_pid;
	uint32_t ssi_uid;
	int32_t ssi_fd;
	uint32_t ssi_tid;
	uint32_t ssi_band;
	uint32_t ssi_overrun;
	uint32_t ssi_trapno;
	int32_t ssi_status;
	int32_t ssi_int;
	uint64_t ssi_ptr;
	uint64_t ssi_utime;
	uint64_t ssi_stime;
	uint64_t ssi_addr;
	uint16_t ssi_addr_lsb;
	uint8_t __pad[46];
};

static_assert(sizeof(struct signalfd_siginfo) == 128, "one record is 128 bytes");
static_assert(offsetof(struct signalfd_siginfo, ssi_ptr) == 48 && offsetof(struct signalfd_siginfo, ssi_addr) == 72 &&
		      offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80,
	      "the 64-bit fields and the address bit sit where user programs look");
