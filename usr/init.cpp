// The first user program of `make run`: greets and waits on the console.
#include "vxuser.h"

int main(int, char **, char **)
{
	vx_printf("Vexor: first user program running as process %ld\n", vx_getpid());
	char c;
	while (vx_read(0, &c, 1) > 0)
		vx_write(1, &c, 1);
	return 0;
}
