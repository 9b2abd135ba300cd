/*
 * What an interrupt handler returns, and what a line's handler chain
 * returns as the OR of all its handlers' results.  The fixed underlying
 * type keeps ORed and bogus values (above 3) representable.
 */
#pragma once

enum irqreturn : unsigned int {
	IRQ_UNHANDLED = 0,	/* not this device's interrupt */
	IRQ_CLAIMED = 1,	/* handled */
	IRQ_WAKE_THREAD = 2,	/* wake the action's handler thread */
};
typedef enum irqreturn irqreturn_t;
