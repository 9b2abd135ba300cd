/*
 * Signal numbers inside the kernel: the user ABI's (uapi/signal.h).  Host
 * tests take the C library's instead, as they do for error numbers (they
 * compare symbolically, and the C library's headers define the same names).
 */
#pragma once

#ifndef VEXOR_HOST_TEST
#include <uapi/signal.h>
#else
#include <signal.h>
#endif
