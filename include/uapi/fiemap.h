/* The extent-report request of the FIEMAP ioctl and its records (o32, little-endian). */
#pragma once

#include <stdint.h>
#include <stddef.h>

/* 64-bit fields as word pairs, low first: the records have no 8-byte alignment of their own. */
struct fiemap_extent {
	uint32_t fe_logical[2];
	uint32_t fe_physical[2];
	uint32_t fe_length[2];
	uint32_t fe_reserved64[4];
	uint32_t fe_flags;
	uint32_t fe_reserved[3];
};

struct fiemap {
	uint32_t fm_start[2];
	uint32_t fm_length[2];
	uint32_t fm_flags;
	uint32_t fm_mapped_extents;
	uint32_t fm_extent_count;
	uint32_t fm_reserved;
	/* fm_extent_count extent records follow */
};

#define FIEMAP_MAX_EXTENTS	(0xffffffffu / sizeof(struct fiemap_extent))

#define FIEMAP_FLAG_SYNC	0x1
#define FIEMAP_FLAG_XATTR	0x2
#define FIEMAP_FLAGS_COMPAT	(FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST		0x1
#define FIEMAP_EXTENT_UNKNOWN		0x2
#define FIEMAP_EXTENT_DELALLOC		0x4
#define FIEMAP_EXTENT_ENCODED		0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED	0x80
#define FIEMAP_EXTENT_NOT_ALIGNED	0x100
#define FIEMAP_EXTENT_DATA_INLINE	0x200
#define FIEMAP_EXTENT_DATA_TAIL		0x400
#define FIEMAP_EXTENT_UNWRITTEN		0x800
#define FIEMAP_EXTENT_MERGED		0x1000

/* The generic commands of the ioctl call. */
#define FIOCLEX		0x6601
#define FIONCLEX	0x6602
#define FIOASYNC	0x667d
#define FIONBIO		0x667e
#define FIOQSIZE	0x667f
#define FIONREAD	0x467f
#define FIFREEZE	0xc0045877u
#define FITHAW		0xc0045878u
#define FS_IOC_FIEMAP	0xc020660bu
#define FIGETBSZ	0x20000002u
#define FIBMAP		0x20000001u
#define FS_IOC_RESVSP	0x80305828u
#define FS_IOC_RESVSP64	0x8030582au

static_assert(sizeof(struct fiemap_extent) == 56 && offsetof(struct fiemap_extent, fe_flags) == 40,
	      "fiemap extent record");
static_assert(sizeof(struct fiemap) == 32 && offsetof(struct fiemap, fm_extent_count) == 24, "fiemap request");
