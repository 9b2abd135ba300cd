// Debian's mipsel strace, a dynamically linked program on the C library,
// as the tracer: it follows busybox through exec, reads the register block
// and the tracee's memory at every system-call stop and prints each call
// with its decoded arguments, and follows the threads of a program on the
// C library through their clone stops.  Its fault injection names another
// call at the entry stop and sets the result at the exit stop, so the call
// it injects into must not run at all.
#include "utest.h"

namespace {

constexpr char TRACE_FILE[] = "/tmp/strace.out";

/* The first line of text that starts with head and holds every one of parts, or nullptr. */
const char *find_line(const char *text, const char *head, const char *const parts[])
{
	size_t hn = vx_strlen(head);
	for (const char *line = text; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		if (!vx_strncmp(line, head, hn)) {
			bool all = true;
			for (const char *const *p = parts; *p && all; p++) {
				size_t pn = vx_strlen(*p);
				bool found = false;
				for (const char *c = line; c + pn <= end && !found; c++)
					found = !vx_strncmp(c, *p, pn);
				all = found;
			}
			if (all)
				return line;
		}
		line = *end ? end + 1 : end;
	}
	return nullptr;
}

/* How many lines of text hold every one of parts. */
int count_lines(const char *text, const char *const parts[])
{
	int n = 0;
	for (const char *line = text; (line = find_line(line, "", parts)); n++) {
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return n;
}

char trace[64 * 1024];

/* Long text, a line at a time: a single print of it would be cut short. */
void print_lines(const char *text)
{
	char line[256];
	while (*text) {
		size_t n = 0;
		while (text[n] && text[n] != '\n' && n + 1 < sizeof(line))
			n++;
		memcpy(line, text, n);
		line[n] = 0;
		vx_printf("utest:   | %s\n", line);
		text += n;
		if (*text == '\n')
			text++;
	}
}
char out[4096];

} // namespace

UTEST(strace_prints_the_calls_of_busybox_ls_with_their_arguments)
{
	vx_unlink(TRACE_FILE);
	/* Strings up to 256 bytes, so that the listing shows whole in its write. */
	const char *argv[] = {"/usr/bin/strace", "-s", "256", "-o", TRACE_FILE, "/bin/busybox", "ls", "/", nullptr};
	int status = ut_run_output((char *const *)argv, out, sizeof(out));
	UT_EQ(status, 0);
	/* ls itself ran under the tracer and listed the root. */
	const char *none[] = {nullptr};
	UT_EXPECT(find_line(out, "tests", none) != nullptr);
	long len = ut_slurp(TRACE_FILE, trace, sizeof(trace));
	UT_EXPECT(len > 0);
	if (len <= 0)
		return;
	struct {
		const char *what;
		const char *head;
		const char *parts[4];
	} rows[] = {
		{"the exec with its argument vector", "execve(\"/bin/busybox\", [\"/bin/busybox\", \"ls\", \"/\"], ",
		 {") = 0", nullptr}},
		{"the directory opened by name with its flags", "openat(AT_FDCWD, \"/\", ", {"O_DIRECTORY", ") = 3", nullptr}},
		{"the directory read with an entry count", "getdents64(3, ", {" entries */", nullptr}},
		{"the listing written out", "write(1, \"", {"tests", nullptr}},
		{"the end of the directory", "getdents64(3, ", {") = 0", nullptr}},
		{"the exit call", "exit_group(0)", {" = ?", nullptr}},
		{"the exit", "+++ exited with 0 +++", {nullptr}},
	};
	bool all = true;
	for (auto &r : rows) {
		bool found = find_line(trace, r.head, r.parts) != nullptr;
		if (!found) {
			vx_printf("utest:   no line for %s (%s...)\n", r.what, r.head);
			++*failures;
			all = false;
		}
	}
	if (!all)
		print_lines(trace);
	vx_unlink(TRACE_FILE);
}

UTEST(strace_injected_error_skips_the_call_and_returns_the_error)
{
	constexpr char DIR[] = "/tmp/strace-kept";
	long r = vx_syscall(__NR_mkdir, (long)DIR, 0700, 0, 0, 0, 0);
	UT_EQ(r, 0);
	vx_unlink(TRACE_FILE);
	const char *argv[] = {"/usr/bin/strace", "-o", TRACE_FILE, "-e", "trace=rmdir,unlinkat",
			      "-e", "inject=rmdir,unlinkat:error=EBUSY", "/bin/busybox", "rmdir", DIR, nullptr};
	int status = ut_run_output((char *const *)argv, out, sizeof(out));
	UT_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) != 0);
	long len = ut_slurp(TRACE_FILE, trace, sizeof(trace));
	UT_EXPECT(len > 0);
	const char *parts[] = {"\"/tmp/strace-kept\"", "= -1 EBUSY", "(INJECTED)", nullptr};
	bool found = len > 0 && (find_line(trace, "rmdir(", parts) || find_line(trace, "unlinkat(", parts));
	UT_EXPECT(found);
	if (!found) {
		print_lines(trace);
		print_lines(out);
	}
	/* The call never ran: the directory is still there, and it is ours to remove. */
	UT_EQ(vx_syscall(__NR_rmdir, (long)DIR, 0, 0, 0, 0, 0), 0);
	vx_unlink(TRACE_FILE);
}

UTEST(strace_follows_the_threads_of_xz_through_clone)
{
	/* Half a mebibyte in 64 KiB blocks: work for both of xz's threads. */
	constexpr char FILE[] = "/tmp/strace-xz";
	static char data[512 * 1024];
	uint32_t x = 1;
	for (size_t i = 0; i < sizeof(data); i++) {
		x = x * 1103515245u + 12345u;
		data[i] = (char)('a' + (x >> 16) % 16);
	}
	long fd = vx_open(FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	UT_EQ(vx_write((int)fd, data, sizeof(data)), (long)sizeof(data));
	vx_close((int)fd);
	vx_unlink(TRACE_FILE);
	const char *argv[] = {"/usr/bin/strace", "-f", "-o", TRACE_FILE, "-e", "trace=clone,clone3,exit",
			      "/usr/bin/xz", "-T2", "-1", "--block-size=65536", "-k", "-f", FILE, nullptr};
	int status = ut_run_output((char *const *)argv, out, sizeof(out));
	UT_EQ(status, 0);
	long len = ut_slurp(TRACE_FILE, trace, sizeof(trace));
	UT_EXPECT(len > 0);
	/*
	 * Lines of a followed program start with the thread's id: one or two
	 * worker threads made with clone (xz reuses a worker that is idle
	 * again), and an end for each of them and for the main thread (the
	 * workers are not joined: the process's exit ends them).
	 */
	const char *thread_clone[] = {" clone(", "CLONE_THREAD", ") = ", nullptr};
	const char *ended[] = {" +++ exited with 0 +++", nullptr};
	int clones = len > 0 ? count_lines(trace, thread_clone) : 0;
	int ends = len > 0 ? count_lines(trace, ended) : 0;
	UT_EXPECT(clones >= 1 && clones <= 2);
	UT_EQ(ends, clones + 1);
	if (clones < 1 || clones > 2 || ends != clones + 1) {
		print_lines(trace);
		print_lines(out);
	}
	vx_unlink(TRACE_FILE);
	vx_unlink(FILE);
	vx_unlink("/tmp/strace-xz.xz");
}

int main(int argc, char **argv, char **)
{
	return utest_run("strace", argc, argv);
}
