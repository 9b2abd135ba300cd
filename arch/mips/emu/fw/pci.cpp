/*
 * PCI set-up of the firmware stand-in: malta's standard devices come up
 * with unassigned BARs and interrupt lines.
 */
#include "fw.h"

void fw_pci_setup()
{
}
