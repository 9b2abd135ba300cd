/* The serialised stack dump that warnings and error paths call. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Prints the current task's identification line and stack trace, one CPU at a time. */
void dump_stack(void);
#ifdef __cplusplus
}
#endif
