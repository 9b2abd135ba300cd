/*
 * devtmpfs as the device core meets it: a node for every device with a
 * device number.  Until the file system exists there is no tree to put
 * nodes in, so asking for one succeeds without doing anything.
 */
#include "base.h"

int devtmpfs_create_node(struct device *) { return 0; }
int devtmpfs_delete_node(struct device *) { return 0; }
int devtmpfs_init(void) { return 0; }
