/*
 * The event-poll user ABI of MIPS o32: the 16-byte event record that
 * epoll_ctl reads and epoll_wait fills (its padding word is never
 * written), the control operations and the control bits beside the
 * readiness bits of poll.
 */
#pragma once

#include <vexor/types.h>

#define EPOLL_CTL_ADD	1
#define EPOLL_CTL_DEL	2
#define EPOLL_CTL_MOD	3

#define EPOLL_CLOEXEC	0x80000

#define EPOLLIN		0x00000001u
#define EPOLLPRI	0x00000002u
#define EPOLLOUT	0x00000004u
#define EPOLLERR	0x00000008u
#define EPOLLHUP	0x00000010u
#define EPOLLRDNORM	0x00000040u
#define EPOLLRDBAND	0x00000080u
#define EPOLLWRNORM	0x00000004u
#define EPOLLWRBAND	0x00000100u
#define EPOLLWAKEUP	0x20000000u	/* keep the system awake while ready */
#define EPOLLONESHOT	0x40000000u	/* one event, then disabled until modified */
#define EPOLLET		0x80000000u	/* edge-triggered */

struct epoll_event {
	u32 events;
	u32 pad;	/* alignment of data; never written by the kernel */
	u64 data;
};
static_assert(sizeof(struct epoll_event) == 16);
