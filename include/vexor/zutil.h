/*
 * Additions beside the zlib decompressor: feeding data that travelled
 * uncompressed into an inflate stream's history, and one-call inflation of
 * a raw DEFLATE blob.  The stream calls themselves are zlib's (built with
 * Z_SOLO: callers supply zalloc/zfree).
 */
#pragma once

#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Adds the avail_in bytes at next_in to the stream's history (window and
 * Adler-32) without producing output.  Z_OK, Z_DATA_ERROR when the stream is
 * not at the start of the stream or of a block, Z_STREAM_ERROR for a bad
 * stream, Z_MEM_ERROR when the window cannot be allocated.
 */
[[nodiscard]] int zlib_inflateIncomp(z_streamp strm);

/*
 * Inflates raw DEFLATE data (no zlib or gzip header) into out.  Returns the
 * number of bytes produced, -ENOMEM, or -EINVAL for bad data or data that
 * does not fit.  May sleep.
 */
[[nodiscard]] int zlib_inflate_blob(void *out, unsigned int out_size, const void *in, unsigned int in_size);

#ifdef __cplusplus
}
#endif
