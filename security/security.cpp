/*
 * The security hooks as the file layer meets them on every attribute
 * change and write.  File capabilities live in an extended attribute, and
 * no file system stores extended attributes yet, so no file carries any:
 * there is never anything to drop.  The capability module fills this in.
 */
#include <vexor/security.h>

extern "C" {

int security_inode_need_killpriv(struct dentry *) { return 0; }

int security_inode_killpriv(struct dentry *) { return 0; }

} // extern "C"
