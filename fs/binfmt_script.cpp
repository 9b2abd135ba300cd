/*
 * The handler for interpreter scripts: a file whose first line is
 * "#!interpreter [argument]" runs the interpreter with the optional
 * argument (one string, blanks and all) and the script's path in front
 * of the caller's arguments from the second on.  Only the 128-byte header
 * is read, so a longer first line is cut, not refused.
 */
#include <vexor/binfmts.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/string.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

extern "C" {

/*
 * Parses the "#!" line of buf (BINPRM_BUF_SIZE bytes, changed in place):
 * 0 with *name and *arg (null when absent) pointing into buf, or -ENOEXEC.
 */
int script_parse_line(char *buf, char **name, char **arg)
{
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	buf[BINPRM_BUF_SIZE - 1] = '\0';
	char *cp = strchr(buf, '\n');
	if (!cp)
		cp = buf + BINPRM_BUF_SIZE - 1;
	*cp = '\0';
	while (cp > buf) {
		cp--;
		if (!blank(*cp))
			break;
		*cp = '\0';
	}
	for (cp = buf + 2; blank(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;
	*name = cp;
	*arg = nullptr;
	for (; *cp && !blank(*cp); cp++)
		;
	while (blank(*cp))
		*cp++ = '\0';
	if (*cp)
		*arg = cp;
	return 0;
}

int load_script(struct binprm *bprm)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;
	/* The script is reached by a name that the new program could not open. */
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	char *i_name, *i_arg;
	int retval = script_parse_line(bprm->buf, &i_name, &i_arg);
	if (retval)
		return retval;
	char interp[BINPRM_BUF_SIZE];
	strcpy(interp, i_name);

	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		const char *a = i_arg;
		retval = copy_strings_kernel(1, &a, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	const char *n = interp;
	retval = copy_strings_kernel(1, &n, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(interp, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(interp);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

} // extern "C"

namespace {

struct binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

int __init init_script_binfmt()
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);

} // namespace
