/* The user records of the stat calls on o32. */
#pragma once

#include <stdint.h>
#include <stddef.h>

/*
 * The o32 user records of the stat calls, little-endian, with every
 * reserved word written as zero.  stat holds a 16-bit device number
 * ((major << 8) | minor) and 32-bit sizes; stat64 the 32-bit device
 * encoding and 64-bit inode number, size and block count.
 */
struct o32_stat {
	uint32_t st_dev;
	uint32_t st_pad1[3];
	uint32_t st_ino;
	uint32_t st_mode;
	uint32_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	uint32_t st_pad2[2];
	int32_t st_size;
	uint32_t st_pad3;
	int32_t st_atime;
	int32_t st_atime_nsec;
	int32_t st_mtime;
	int32_t st_mtime_nsec;
	int32_t st_ctime;
	int32_t st_ctime_nsec;
	uint32_t st_blksize;
	uint32_t st_blocks;
	uint32_t st_pad4[14];
};

struct o32_stat64 {
	uint32_t st_dev;
	uint32_t st_pad0[3];
	uint32_t st_ino_lo, st_ino_hi;	/* 64-bit, as two words: the record has no 8-byte alignment */
	uint32_t st_mode;
	uint32_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	uint32_t st_pad1[3];
	uint32_t st_size_lo, st_size_hi;
	int32_t st_atime;
	int32_t st_atime_nsec;
	int32_t st_mtime;
	int32_t st_mtime_nsec;
	int32_t st_ctime;
	int32_t st_ctime_nsec;
	uint32_t st_blksize;
	uint32_t st_pad2;
	uint32_t st_blocks_lo, st_blocks_hi;
};

static_assert(sizeof(struct o32_stat) == 144, "o32 stat record");
static_assert(offsetof(struct o32_stat, st_ino) == 16 && offsetof(struct o32_stat, st_rdev) == 36 &&
		      offsetof(struct o32_stat, st_size) == 48 && offsetof(struct o32_stat, st_atime) == 56 &&
		      offsetof(struct o32_stat, st_blksize) == 80 && offsetof(struct o32_stat, st_blocks) == 84,
	      "o32 stat record layout");
static_assert(sizeof(struct o32_stat64) == 104, "o32 stat64 record");
static_assert(offsetof(struct o32_stat64, st_ino_lo) == 16 && offsetof(struct o32_stat64, st_mode) == 24 &&
		      offsetof(struct o32_stat64, st_rdev) == 40 && offsetof(struct o32_stat64, st_size_lo) == 56 &&
		      offsetof(struct o32_stat64, st_atime) == 64 && offsetof(struct o32_stat64, st_blksize) == 88 &&
		      offsetof(struct o32_stat64, st_blocks_lo) == 96,
	      "o32 stat64 record layout");
