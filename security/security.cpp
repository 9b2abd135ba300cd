/*
 * The security hooks as the file layer meets them on every attribute
 * change and write: the capability rules decide (security/commoncap.cpp).
 */
#include <vexor/capability.h>
#include <vexor/security.h>

extern "C" {

int security_inode_need_killpriv(struct dentry *dentry)
{
	return cap_inode_need_killpriv(dentry);
}

int security_inode_killpriv(struct dentry *dentry)
{
	return cap_inode_killpriv(dentry);
}

} // extern "C"
