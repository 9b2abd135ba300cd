/*
 * Splitting a string into words: one copy of the string, whose white space
 * becomes NULs, and a vector of count + 2 pointers whose hidden first slot
 * holds the copy, so argv_free needs only the vector.  No quoting.
 */
#include <vexor/ctype.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constexpr size_t argv_max_len = 0x7FFFFF;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;
	for (; *str; str++) {
		bool space = isspace(*str);
		if (was_space && !space)
			count++;
		was_space = space;
	}
	return count;
}

} // namespace

extern "C" {

void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str = kstrndup(str, argv_max_len, gfp);
	if (!argv_str)
		return nullptr;

	int argc = count_argc(argv_str);
	auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * (size_t)(argc + 2), gfp));
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	char **argv_ret = ++argv;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

} // extern "C"
