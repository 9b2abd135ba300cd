/*
 * Error numbers inside the kernel: the user-visible ones, the kernel's
 * own (never returned to user space), and the error-pointer helpers.
 */
#pragma once

#ifndef VEXOR_HOST_TEST
#include <uapi/errno.h>
#else
#include <errno.h>   /* host tests: the C library's numbers (tests compare symbolically) */
#endif

#define ERESTARTSYS           512
#define ERESTARTNOINTR        513
#define ERESTARTNOHAND        514
#define ENOIOCTLCMD           515
#define ERESTART_RESTARTBLOCK 516
#define EPROBE_DEFER          517
#define EOPENSTALE            518
#define EBADHANDLE            521
#define ENOTSYNC              522
#define EBADCOOKIE            523
#define ENOTSUPP              524
#define ETOOSMALL             525
#define ESERVERFAULT          526
#define EBADTYPE              527
#define EJUKEBOX              528
#define EIOCBQUEUED           529

#define MAX_ERRNO 4095

#ifdef __cplusplus
#include <stdint.h>

/* Pointers carry an error number in their last 4095 values. */
template <typename T = void>
static inline T *ERR_PTR(long error)
{
	return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}

static inline long PTR_ERR(const volatile void *ptr)
{
	return static_cast<long>(reinterpret_cast<intptr_t>(ptr));
}

static inline bool IS_ERR_VALUE(unsigned long x)
{
	return x >= static_cast<unsigned long>(-MAX_ERRNO);
}

static inline bool IS_ERR(const volatile void *ptr)
{
	return IS_ERR_VALUE(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ptr)));
}

static inline bool IS_ERR_OR_NULL(const volatile void *ptr)
{
	return !ptr || IS_ERR(ptr);
}

/* An error pointer seen as a pointer of another type. */
template <typename T>
static inline T *ERR_CAST(const volatile void *ptr)
{
	return reinterpret_cast<T *>(const_cast<void *>(ptr));
}

static inline int PTR_ERR_OR_ZERO(const volatile void *ptr)
{
	return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}
#endif
