/* The o32 user records of the file-system statistics calls, little-endian; spare words are zero. */
#pragma once

#include <stdint.h>
#include <stddef.h>

struct o32_statfs {
	int32_t f_type;
	int32_t f_bsize;
	int32_t f_frsize;
	uint32_t f_blocks;
	uint32_t f_bfree;
	uint32_t f_files;
	uint32_t f_ffree;
	uint32_t f_bavail;
	uint32_t f_fsid[2];
	int32_t f_namelen;
	int32_t f_flags;
	int32_t f_spare[5];
};

/* 64-bit fields as word pairs, low first: the record has no 8-byte alignment of its own. */
struct o32_statfs64 {
	int32_t f_type;
	int32_t f_bsize;
	int32_t f_frsize;
	uint32_t f_pad0;
	uint32_t f_blocks[2];
	uint32_t f_bfree[2];
	uint32_t f_files[2];
	uint32_t f_ffree[2];
	uint32_t f_bavail[2];
	uint32_t f_fsid[2];
	int32_t f_namelen;
	int32_t f_flags;
	int32_t f_spare[5];
	uint32_t f_pad1;
};

struct o32_ustat {
	int32_t f_tfree;
	uint32_t f_tinode;
	char f_fname[6];
	char f_fpack[6];
};

/* The flags of a statistics record. */
#define ST_RDONLY	0x0001
#define ST_NOSUID	0x0002
#define ST_NODEV	0x0004
#define ST_NOEXEC	0x0008
#define ST_SYNCHRONOUS	0x0010
#define ST_VALID	0x0020
#define ST_MANDLOCK	0x0040
#define ST_NOATIME	0x0400
#define ST_NODIRATIME	0x0800
#define ST_RELATIME	0x1000

static_assert(sizeof(struct o32_statfs) == 68 && offsetof(struct o32_statfs, f_bavail) == 28 &&
		      offsetof(struct o32_statfs, f_fsid) == 32 && offsetof(struct o32_statfs, f_flags) == 44,
	      "o32 statfs record");
static_assert(sizeof(struct o32_statfs64) == 96 && offsetof(struct o32_statfs64, f_blocks) == 16 &&
		      offsetof(struct o32_statfs64, f_bavail) == 48 && offsetof(struct o32_statfs64, f_fsid) == 56 &&
		      offsetof(struct o32_statfs64, f_flags) == 68 && offsetof(struct o32_statfs64, f_pad1) == 92,
	      "o32 statfs64 record");
static_assert(sizeof(struct o32_ustat) == 20 && offsetof(struct o32_ustat, f_fpack) == 14, "o32 ustat record");
