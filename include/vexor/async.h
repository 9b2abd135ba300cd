/*
 * Asynchronous start-up work.
 * FIXME: declaration only, until the async work service exists; nothing
 * queues async work before then, so waiting for it returns at once.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until every asynchronous function queued so far has run. */
void async_synchronize_full(void);

#ifdef __cplusplus
}
#endif
