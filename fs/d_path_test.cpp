#include <vexor/ktest.h>
