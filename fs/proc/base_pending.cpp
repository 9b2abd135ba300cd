/*
 * The least path of the process part of the root directory until the
 * per-process directories exist: no name is a process, and a listing
 * past the registered entries shows only "self" and "thread-self".
 */
#include <vexor/proc_fs.h>

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/pid_namespace.h>
#include <vexor/stat.h>

namespace {

constexpr loff_t FIRST_PROCESS_ENTRY = 256;
constexpr loff_t PID_MAX_LIMIT = 32768;

bool emit_link(struct readdir_context *ctx, struct dentry *d, const char *name, int len)
{
	if (!d || !d_inode(d))
		return true;
	return dir_emit(ctx, name, len, d_inode(d)->i_ino, DT_LNK);
}

} // namespace

extern "C" {

__attribute__((weak)) struct dentry *proc_pid_lookup(struct inode *, struct dentry *, unsigned int)
{
	return ERR_PTR<struct dentry>(-ENOENT);
}

__attribute__((weak)) int proc_pid_readdir(struct file *file, struct readdir_context *ctx)
{
	auto *ns = static_cast<pid_namespace *>(file_inode(file)->i_sb->s_fs_info);
	if (ctx->pos >= PID_MAX_LIMIT + FIRST_PROCESS_ENTRY + 2)
		return 0;
	if (ctx->pos == FIRST_PROCESS_ENTRY) {
		if (!emit_link(ctx, ns->proc_self, "self", 4))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
		if (!emit_link(ctx, ns->proc_thread_self, "thread-self", 11))
			return 0;
		ctx->pos++;
	}
	ctx->pos = PID_MAX_LIMIT + FIRST_PROCESS_ENTRY + 2;
	return 0;
}

} // extern "C"
