/* Host tests of the cross-CPU calls use the kernel's own header (it is host-clean). */
#pragma once
#include "../../../../include/vexor/smp.h"
