/*
 * zlib_inflateIncomp: data that a peer sent uncompressed still belongs to
 * the compressor's history, so later compressed blocks may refer back into
 * it.  The bytes go into the inflate window through zlib's own window
 * update and into the running Adler-32, as if they had been inflated.
 *
 * Relies on the layout of zlib's private inflate state (inflate.h of the
 * zlib sources the kernel is built from).
 */
#include <vexor/zutil.h>

/* zlib's private headers expect the visibility marker its own sources define. */
#ifndef ZLIB_INTERNAL
#define ZLIB_INTERNAL
#endif
#include "inftrees.h"
#include "inflate.h"

int zlib_inflateIncomp(z_streamp strm)
{
	if (!strm || !strm->state)
		return Z_STREAM_ERROR;
	auto *state = reinterpret_cast<struct inflate_state *>(strm->state);

	/* Only between blocks: the start of the stream, or waiting for a block type. */
	if (state->mode != HEAD && state->mode != TYPE && state->mode != TYPEDO)
		return Z_DATA_ERROR;

	const uInt n = strm->avail_in;
	/*
	 * inflateSetDictionary is zlib's entry to its window update; it skips its
	 * dictionary-id check and mode test for a stream without a wrapper, so the
	 * wrapper setting is hidden for the call and the dictionary flag restored.
	 */
	const int wrap = state->wrap, havedict = state->havedict;
	state->wrap = 0;
	int ret = inflateSetDictionary(strm, strm->next_in, n);
	state->wrap = wrap;
	state->havedict = havedict;
	if (ret != Z_OK)
		return ret;

	/*
	 * The running check: a fresh start at the head of the stream; zlib's own
	 * while it checks its output; for a stream without a check (raw DEFLATE)
	 * the value this function last stored.
	 */
	uLong running;
	if (state->mode == HEAD)
		running = adler32(0L, Z_NULL, 0);
	else if (state->wrap & 4)
		running = state->check;
	else
		running = strm->adler;
	strm->adler = state->check = adler32(running, strm->next_in, n);
	strm->total_in += n;
	strm->total_out += n;
	state->total += n;
	strm->next_in += n;
	strm->avail_in = 0;
	return Z_OK;
}
