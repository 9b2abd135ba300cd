/*
 * The boot console "early": kernel messages on the early UART from the
 * architecture set-up on, until the real serial console takes over.
 */
#include <vexor/console.h>
#include <asm/setup.h>

namespace {

console early_console_prom = {
	.name = "early",
	.write = early_console_write,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = -1,
};

} // namespace

extern "C" void setup_early_printk(void)
{
	if (early_console)
		return;
	early_console = &early_console_prom;
	register_console(&early_console_prom);
}
