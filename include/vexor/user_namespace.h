/*
 * User namespaces.  This system has only the initial one, which owns every
 * id; credentials point at it without counting references.
 */
#pragma once

#include <vexor/uidgid.h>

struct user_namespace {
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct user_namespace init_user_ns;
#ifdef __cplusplus
}
#endif
