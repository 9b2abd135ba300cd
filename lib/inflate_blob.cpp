/*
 * zlib_inflate_blob: one-call inflation of a raw DEFLATE blob into a
 * caller's buffer.  The stream record and zlib's work areas (its inflate
 * state and the 32 KiB window) come from one kernel allocation each, handed
 * to zlib through a bump allocator.

 */
#include <vexor/errno.h>
#include <vexor/slab.h>
#include <vexor/zutil.h>

/* zlib's private headers expect the visibility marker its own sources define. */
#ifndef ZLIB_INTERNAL
#define ZLIB_INTERNAL
#endif
#include "inftrees.h"
#include "inflate.h"

namespace {

constexpr unsigned int MAX_WBITS_RAW = 15;
constexpr size_t ALIGN = 8;

constexpr size_t align_up(size_t n)
{
	return (n + ALIGN - 1) & ~(ALIGN - 1);
}

/* What zlib allocates while inflating: its state, then the window on first output. */
constexpr size_t inflate_workspace_size = align_up(sizeof(struct inflate_state)) + align_up(1u << MAX_WBITS_RAW);

struct workspace {
	unsigned char *base;
	size_t size, used;
};

voidpf ws_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *ws = static_cast<workspace *>(opaque);
	size_t n = align_up(static_cast<size_t>(items) * size);

	if (n > ws->size - ws->used)
		return Z_NULL;
	void *p = ws->base + ws->used;
	ws->used += n;
	return p;
}

/* The whole workspace goes at once when the blob is done. */
void ws_free(voidpf, voidpf) {}

} // namespace

int zlib_inflate_blob(void *out, unsigned int out_size, const void *in, unsigned int in_size)
{
	int rc = -ENOMEM;

	auto *strm = static_cast<z_stream *>(kmalloc(sizeof(z_stream), GFP_KERNEL));
	if (!strm)
		goto out;
	{
		workspace ws = { static_cast<unsigned char *>(kmalloc(inflate_workspace_size, GFP_KERNEL)),
				 inflate_workspace_size, 0 };
		if (!ws.base)
			goto free_strm;

		*strm = z_stream{};
		strm->zalloc = ws_alloc;
		strm->zfree = ws_free;
		strm->opaque = &ws;
		strm->next_in = const_cast<Bytef *>(static_cast<const Bytef *>(in));
		strm->avail_in = in_size;
		strm->next_out = static_cast<Bytef *>(out);
		strm->avail_out = out_size;

		rc = -EINVAL;
		/* Negative window bits: raw DEFLATE, no header or check value. */
		if (inflateInit2(strm, -static_cast<int>(MAX_WBITS_RAW)) == Z_OK) {
			/* Only the end of the stream counts; a full buffer before it is an error. */
			if (inflate(strm, Z_FINISH) == Z_STREAM_END)
				rc = static_cast<int>(out_size - strm->avail_out);
			inflateEnd(strm);
		}
		kfree(ws.base);
	}
free_strm:
	kfree(strm);
out:
	return rc;
}
