/* System-call wrappers and console printing for Vexor's own programs. */
#include "vxuser.h"

extern "C" {

void vx_exit(int status)
{
	vx_syscall(__NR_exit_group, status, 0, 0, 0, 0, 0);
	vx_syscall(__NR_exit, status, 0, 0, 0, 0, 0);
	for (;;)
		;
}

long vx_write(int fd, const void *buf, size_t n) { return vx_syscall(__NR_write, fd, (long)buf, (long)n, 0, 0, 0); }
long vx_read(int fd, void *buf, size_t n) { return vx_syscall(__NR_read, fd, (long)buf, (long)n, 0, 0, 0); }
long vx_open(const char *path, int flags, int mode) { return vx_syscall(__NR_open, (long)path, flags, mode, 0, 0, 0); }
long vx_close(int fd) { return vx_syscall(__NR_close, fd, 0, 0, 0, 0, 0); }
long vx_getpid(void) { return vx_syscall(__NR_getpid, 0, 0, 0, 0, 0, 0); }

size_t vx_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

void *memset(void *d, int c, size_t n)
{
	unsigned char *p = (unsigned char *)d;
	while (n--)
		*p++ = (unsigned char)c;
	return d;
}

void *memcpy(void *d, const void *s, size_t n)
{
	unsigned char *p = (unsigned char *)d;
	const unsigned char *q = (const unsigned char *)s;
	while (n--)
		*p++ = *q++;
	return d;
}

/* %s %c %d %u %x with an optional l; enough for test output. */
int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	size_t len = 0;
	auto put = [&](char c) {
		if (len + 1 < size)
			buf[len] = c;
		len++;
	};
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(*fmt);
			continue;
		}
		fmt++;
		if (*fmt == 'l')
			fmt++;
		switch (*fmt) {
		case 's':
			for (const char *s = va_arg(ap, const char *); s && *s; s++)
				put(*s);
			break;
		case 'c':
			put((char)va_arg(ap, int));
			break;
		case 'd':
		case 'u':
		case 'x': {
			unsigned long v;
			if (*fmt == 'd') {
				long sv = va_arg(ap, long);
				if (sv < 0) {
					put('-');
					sv = -sv;
				}
				v = (unsigned long)sv;
			} else {
				v = va_arg(ap, unsigned long);
			}
			unsigned base = *fmt == 'x' ? 16 : 10;
			char tmp[12];
			int n = 0;
			do {
				tmp[n++] = "0123456789abcdef"[v % base];
				v /= base;
			} while (v);
			while (n)
				put(tmp[--n]);
			break;
		}
		default:
			put('%');
			put(*fmt);
		}
	}
	if (size)
		buf[len < size ? len : size - 1] = 0;
	return (int)len;
}

int vx_printf(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	vx_write(1, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
	return n;
}

int utest_run(const char *program);
}

#include "utest.h"

extern "C" int utest_run(const char *program)
{
	int passed = 0, failed = 0;
	for (const utest_case *c = __start_utest_cases; c < __stop_utest_cases; c++) {
		int failures = 0;
		c->fn(&failures);
		if (failures) {
			failed++;
			vx_printf("utest: FAIL %s.%s\n", program, c->name);
		} else {
			passed++;
			vx_printf("utest: ok %s.%s\n", program, c->name);
		}
	}
	vx_printf("utest: %d passed, %d failed\n", passed, failed);
	return failed;
}
