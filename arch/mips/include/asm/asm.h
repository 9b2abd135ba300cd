/* Function framing macros for assembly sources. */
#pragma once

#define LEAF(symbol)                \
	.globl symbol;                  \
	.align 2;                       \
	.type symbol, @function;        \
	.ent symbol, 0;                 \
symbol:	.frame sp, 0, ra

#define NESTED(symbol, framesize, rpc) \
	.globl symbol;                  \
	.align 2;                       \
	.type symbol, @function;        \
	.ent symbol, 0;                 \
symbol:	.frame sp, framesize, rpc

#define END(function)               \
	.end function;                  \
	.size function, .-function

#define EXPORT(symbol)              \
	.globl symbol;                  \
symbol:

/*
 * An instruction that may fault on a user address, with its entry in the
 * exception table: a fault resumes at handler.
 */
#define EXC(handler, ...)		\
9:	__VA_ARGS__;			\
	.section __ex_table, "a";	\
	.word 9b, handler;		\
	.previous
