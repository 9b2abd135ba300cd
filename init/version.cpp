/* The version banner that start_kernel prints first. */
#include <vexor/start.h>
#include <generated/compile.h>

extern "C" const char vexor_banner[] =
	"Vexor version 4.2.1 (" VEXOR_COMPILE_BY "@" VEXOR_COMPILE_HOST ") (" VEXOR_COMPILER
	") #1 SMP " VEXOR_COMPILE_TIME "\n";

/* The /proc/version text: sysname, release and version strings go in. */
extern "C" const char vexor_proc_banner[] =
	"%s version %s (" VEXOR_COMPILE_BY "@" VEXOR_COMPILE_HOST ") (" VEXOR_COMPILER ") %s\n";
