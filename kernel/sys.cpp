/*
 * System-wide identity settings: the ids shown in place of ids that
 * cannot be represented ("fs.overflowuid"/"overflowgid" and their
 * narrow-file-system forms).
 */
#include <vexor/uidgid.h>

extern "C" {

int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

} // extern "C"
