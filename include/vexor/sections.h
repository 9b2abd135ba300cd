/*
 * Boundaries of the kernel image that the link script defines: kernel
 * text, start-up text, read-only data and initialised data.  Ends are
 * exclusive.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern char _text[], _stext[], _etext[];
extern char _sinittext[], _einittext[];
extern char _sdata[], _edata[];
extern char __start_rodata[], __end_rodata[];

#ifdef __cplusplus
}
#endif
