/*
 * Services that the unaligned-access emulation and the trap handlers are
 * written against but that are not in the tree yet: the task layer's
 * parts in pending_task.h.  The weak definitions in pending_services.cpp
 * report the call instead of acting; each declaration goes when the real
 * header lands.
 */
#pragma once

#include "pending_task.h"
