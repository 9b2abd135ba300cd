/*
 * Start-up of the file layer's caches: the hash tables early, from boot
 * memory, and the object caches once the object allocator is up.
 */
#include <vexor/fs.h>
#include <vexor/init.h>

extern "C" {

void __init vfs_caches_init_early(void)
{
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	inode_init();
}

} // extern "C"
