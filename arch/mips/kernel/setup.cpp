/*
 * setup_arch: the architecture set-up that start_kernel calls first.  It
 * takes over from the boot firmware and assembles the command line.
 */
#include <asm/setup.h>

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
}

namespace {
char command_line[COMMAND_LINE_SIZE];

void copy_bounded(char *dst, const char *src, unsigned int size)
{
	unsigned int i = 0;
	for (; i + 1 < size && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}
} // namespace

extern "C" void setup_arch(char **cmdline_p)
{
	prom_init();

	copy_bounded(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
	copy_bounded(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
}
