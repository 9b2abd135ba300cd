/*
 * Asynchronous function calls: async_schedule runs func(data, cookie) in
 * an unbound worker and returns the cookie at once.  Cookies order every
 * call of the system; the waits return once every call of a domain (or of
 * all registered domains) ordered before a cookie has finished.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

/* Entries in cookie order; a registered domain's also wait in async_synchronize_full. */
struct async_domain {
	struct list_head pending;   /* under async_lock */
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) \
	struct async_domain name = { .pending = LIST_HEAD_INIT((name).pending), .registered = 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) \
	struct async_domain name = { .pending = LIST_HEAD_INIT((name).pending), .registered = 0 }

#ifdef __cplusplus
extern "C" {
#endif

/* Any context. */
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
/* The waits may sleep. */
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
/* A null domain: every registered domain. */
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);

#ifdef __cplusplus
}
#endif
