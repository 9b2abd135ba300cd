/*
 * Open flags as user programs of the MIPS o32 ABI pass them, and the
 * special directory descriptor of the *at calls.
 */
#pragma once

#define O_ACCMODE	0x3
#define O_RDONLY	0x0
#define O_WRONLY	0x1
#define O_RDWR		0x2
#define O_APPEND	0x8
#define O_DSYNC		0x10
#define O_NONBLOCK	0x80
#define O_CREAT		0x100
#define O_TRUNC		0x200
#define O_EXCL		0x400
#define O_NOCTTY	0x800
#define FASYNC		0x1000
#define O_LARGEFILE	0x2000
#define O_SYNC		0x4010
#define O_DIRECT	0x8000
#define O_DIRECTORY	0x10000
#define O_NOFOLLOW	0x20000
#define O_NOATIME	0x40000
#define O_CLOEXEC	0x80000
#define O_PATH		0x200000
#define O_TMPFILE	0x410000

#define AT_FDCWD		-100
#define AT_SYMLINK_NOFOLLOW	0x100
#define AT_REMOVEDIR		0x200
#define AT_SYMLINK_FOLLOW	0x400
#define AT_EMPTY_PATH		0x1000

/* Whence values of lseek. */
#define SEEK_SET	0
#define SEEK_CUR	1
#define SEEK_END	2
#define SEEK_DATA	3
#define SEEK_HOLE	4
#define SEEK_MAX	SEEK_HOLE
