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
