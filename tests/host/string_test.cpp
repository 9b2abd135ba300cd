/*
 * The kernel's string and byte-buffer routines against the C library's
 * over a corpus of strings and characters, plus the kernel-only routines
 * against small reference models.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

/* The processor library's block routines are stood in for by the C library's. */
extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
extern "C" [[noreturn]] void __vexor_bug(const char *, int) { abort(); }

namespace libc {
size_t (*const len)(const char *) = ::strlen;
size_t (*const nlen)(const char *, size_t) = ::strnlen;
const char *chr(const char *s, int c) { return ::strchr(s, c); }
const char *rchr(const char *s, int c) { return ::strrchr(s, c); }
const char *chrnul(const char *s, int c) { return ::strchrnul(s, c); }
size_t (*const spn)(const char *, const char *) = ::strspn;
size_t (*const cspn)(const char *, const char *) = ::strcspn;
const char *pbrk(const char *s, const char *t) { return ::strpbrk(s, t); }
const char *str(const char *s, const char *t) { return ::strstr(s, t); }
const void *mchr(const void *s, int c, size_t n) { return ::memchr(s, c, n); }
int (*const mcmp)(const void *, const void *, size_t) = ::memcmp;
int (*const cmp)(const char *, const char *) = ::strcmp;
int (*const ncmp)(const char *, const char *, size_t) = ::strncmp;
int (*const casecmp)(const char *, const char *) = ::strcasecmp;
int (*const ncasecmp)(const char *, const char *, size_t) = ::strncasecmp;
char *(*const cat)(char *, const char *) = ::strcat;
char *(*const ncat)(char *, const char *, size_t) = ::strncat;
char *(*const cpy)(char *, const char *) = ::strcpy;
char *(*const ncpy)(char *, const char *, size_t) = ::strncpy;
char *(*const sep)(char **, const char *) = ::strsep;
} // namespace libc

#include "host_rename.h"
#include <vexor/string.h>
#include <vexor/errno.h>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

/* Deterministic corpus: fixed cases plus pseudo-random strings over a small alphabet. */
std::vector<std::string> corpus()
{
	std::vector<std::string> v = { "", "a", "b", "ab", "ba", "abc", "abd", "ABC", "aBc", "hello world",
				       "aaa", "aaab", "abab", "\t x \n", "\xc9\xe9z", "z\xff", "A[b]c", "zz" };
	unsigned int x = 12345;
	for (int i = 0; i < 40; i++) {
		std::string s;
		x = x * 1103515245 + 12345;
		int n = (x >> 16) % 9;
		for (int j = 0; j < n; j++) {
			x = x * 1103515245 + 12345;
			s += "abAB\x80 "[(x >> 16) % 6];
		}
		v.push_back(s);
	}
	return v;
}

const int chars[] = { 0, 'a', 'b', 'A', ' ', 'z', 0x80, 0xff, -1, 0x161, '\t' };

bool ascii(const std::string &s)
{
	for (unsigned char c : s)
		if (c >= 0x80)
			return false;
	return true;
}

} // namespace

TEST(string, searches_agree_with_c_library)
{
	for (const std::string &s : corpus()) {
		const char *p = s.c_str();
		SCOPED_TRACE(s);
		EXPECT_EQ(strlen(p), libc::len(p));
		for (size_t n = 0; n <= s.size() + 2; n++)
			EXPECT_EQ(strnlen(p, n), libc::nlen(p, n));
		for (int c : chars) {
			EXPECT_EQ(strchr(p, c), libc::chr(p, c)) << c;
			EXPECT_EQ(strrchr(p, c), libc::rchr(p, c)) << c;
			EXPECT_EQ(strchrnul(p, c), libc::chrnul(p, c)) << c;
			for (size_t n = 0; n <= s.size() + 1; n++)
				EXPECT_EQ(memchr(p, c, n), libc::mchr(p, c, n)) << c << " " << n;
		}
		for (const std::string &t : corpus()) {
			const char *q = t.c_str();
			SCOPED_TRACE(t);
			EXPECT_EQ(strspn(p, q), libc::spn(p, q));
			EXPECT_EQ(strcspn(p, q), libc::cspn(p, q));
			EXPECT_EQ(strpbrk(p, q), libc::pbrk(p, q));
			EXPECT_EQ(strstr(p, q), libc::str(p, q));
		}
	}
}

TEST(string, comparisons_agree_with_c_library)
{
	for (const std::string &s : corpus()) {
		for (const std::string &t : corpus()) {
			const char *p = s.c_str(), *q = t.c_str();
			SCOPED_TRACE(s + "|" + t);
			EXPECT_EQ(sign(strcmp(p, q)), sign(libc::cmp(p, q)));
			size_t m = std::min(s.size(), t.size()) + 1;
			EXPECT_EQ(sign(memcmp(p, q, m)), sign(libc::mcmp(p, q, m)));
			for (size_t n = 0; n <= m + 1; n++) {
				EXPECT_EQ(sign(strncmp(p, q, n)), sign(libc::ncmp(p, q, n))) << n;
				/* The C library's C locale knows no Latin-1 capitals. */
				if (ascii(s) && ascii(t)) {
					EXPECT_EQ(sign(strncasecmp(p, q, n)), sign(libc::ncasecmp(p, q, n))) << n;
				}
			}
			if (ascii(s) && ascii(t)) {
				EXPECT_EQ(sign(strcasecmp(p, q)), sign(libc::casecmp(p, q)));
			}
		}
	}
	/* Differences are of unsigned bytes, and Latin-1 letters compare caselessly. */
	EXPECT_GT(memcmp("\x80", "\x7f", 1), 0);
	EXPECT_EQ(memcmp("ab", "ab", 2), 0);
	EXPECT_GT(strcmp("\xe9", "e"), 0);
	EXPECT_EQ(strcasecmp("\xc9t\xc9", "\xe9T\xe9"), 0);
	EXPECT_EQ(strncasecmp("ABC", "abd", 2), 0);
	EXPECT_LT(strcasecmp("a", "B"), 0);
	EXPECT_EQ(strncasecmp("ab", "ab", 0), 0);
	EXPECT_EQ(strncasecmp("a", "ab", 5), -'b');
}

TEST(string, copies_agree_with_c_library)
{
	for (const std::string &s : corpus()) {
		for (const std::string &t : corpus()) {
			SCOPED_TRACE(s + "|" + t);
			for (size_t n = 0; n <= t.size() + 2; n++) {
				char a[64], b[64];
				memset(a, 'x', sizeof(a));
				memset(b, 'x', sizeof(b));
				libc::cpy(a, s.c_str());
				strcpy(b, s.c_str());
				EXPECT_EQ(strncat(b, t.c_str(), n), b);
				libc::ncat(a, t.c_str(), n);
				EXPECT_EQ(0, ::memcmp(a, b, sizeof(a))) << "strncat " << n;
				EXPECT_EQ(strncpy(b, t.c_str(), n), b);
				libc::ncpy(a, t.c_str(), n);
				EXPECT_EQ(0, ::memcmp(a, b, sizeof(a))) << "strncpy " << n;
			}
			char a[64], b[64];
			libc::cpy(a, s.c_str());
			strcpy(b, s.c_str());
			EXPECT_EQ(strcat(b, t.c_str()), b);
			libc::cat(a, t.c_str());
			EXPECT_STREQ(a, b);
		}
	}
}

TEST(string, strsep_agrees_with_c_library)
{
	for (const char *text : { "a,,b", "", ",", "a", "a,b;c,", ";;" }) {
		std::string x = text, y = text;
		char *px = x.data(), *py = y.data();
		for (;;) {
			char *rx = strsep(&px, ",;");
			char *ry = libc::sep(&py, ",;");
			ASSERT_EQ(rx == nullptr, ry == nullptr) << text;
			if (!rx)
				break;
			EXPECT_STREQ(rx, ry);
			EXPECT_EQ(px == nullptr, py == nullptr);
		}
	}
	char *null = nullptr;
	EXPECT_EQ(strsep(&null, ","), nullptr);
}

TEST(string, strlcpy_and_strlcat)
{
	struct {
		const char *dest, *src;
		size_t size;
		const char *result;
		size_t ret;
	} cpy[] = {
		{ "", "hello", 3, "he", 5 },
		{ "", "hello", 6, "hello", 5 },
		{ "", "hello", 1, "", 5 },
		{ "", "", 4, "", 0 },
	}, cat[] = {
		{ "ab", "cd", 4, "abc", 4 },
		{ "ab", "cd", 5, "abcd", 4 },
		{ "ab", "", 3, "ab", 2 },
		{ "", "xyz", 2, "x", 3 },
	};
	for (auto &c : cpy) {
		char buf[16] = "zzzzzzzzzzzzzzz";
		EXPECT_EQ(strlcpy(buf, c.src, c.size), c.ret);
		EXPECT_STREQ(buf, c.result);
		EXPECT_EQ(buf[c.size], 'z') << "wrote past size";
	}
	for (auto &c : cat) {
		char buf[16] = "zzzzzzzzzzzzzzz";
		::strcpy(buf, c.dest);
		EXPECT_EQ(strlcat(buf, c.src, c.size), c.ret);
		EXPECT_STREQ(buf, c.result);
	}
	char buf[4] = "zzz";
	EXPECT_EQ(strlcpy(buf, "hello", 0), 5u);
	EXPECT_STREQ(buf, "zzz");
	/* A dest already as long as its buffer is a caller bug: stop, do not write. */
	char full[4] = "abc";
	EXPECT_DEATH(strlcat(full, "d", 3), "");
}

TEST(string, strnstr_and_strnchr)
{
	/* Only occurrences lying wholly within the first len bytes count. */
	const char *s = "foobarbaz";
	EXPECT_EQ(strnstr(s, "bar", 6), s + 3);
	EXPECT_EQ(strnstr(s, "bar", 5), nullptr);
	EXPECT_EQ(strnstr(s, "", 0), s);
	EXPECT_EQ(strnstr(s, "baz", 9), s + 6);
	EXPECT_EQ(strnstr(s, "o", 0), nullptr);
	/* The len bytes are compared as they are, past a NUL too. */
	const char buf[] = "ab\0cd";
	EXPECT_EQ(strnstr(buf, "cd", 5), buf + 3);
	EXPECT_EQ(strnchr(s, 3, 'b'), nullptr);
	EXPECT_EQ(strnchr(s, 4, 'b'), s + 3);
	EXPECT_EQ(strnchr(buf, 5, 'c'), nullptr);
	EXPECT_EQ(strnchr(s, 20, 'z'), s + 8);
}

TEST(string, memscan_and_memchr_inv)
{
	unsigned char b[4] = { 1, 2, 0xff, 4 };
	EXPECT_EQ(memscan(b, 9, 4), b + 4);
	EXPECT_EQ(memscan(b, 0xff, 4), b + 2);
	EXPECT_EQ(memscan(b, -1, 4), b + 4);
	EXPECT_EQ(memscan(b, 1, 0), b);

	/* Every start alignment, length and position of the odd byte against a plain scan. */
	alignas(8) unsigned char area[160];
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 100; len++) {
			for (size_t bad = 0; bad <= len; bad++) {
				memset(area, 0xa5, sizeof(area));
				if (bad < len)
					area[off + bad] = 0xa4;
				void *want = bad < len ? area + off + bad : nullptr;
				ASSERT_EQ(memchr_inv(area + off, 0xa5, len), want) << off << " " << len << " " << bad;
			}
		}
	}
	memset(area, 0, sizeof(area));
	for (size_t off = 0; off < 8; off++) {
		EXPECT_EQ(memchr_inv(area + off, 0, 100), nullptr);
		area[off + 57] = 1;
		EXPECT_EQ(memchr_inv(area + off, 0, 100), area + off + 57);
		EXPECT_EQ(memchr_inv(area + off, 0x100, 57), nullptr) << "c is taken as a byte";
		area[off + 57] = 0;
	}
}

TEST(string, sysfs_streq_cases)
{
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{ "abc\n", "abc", true }, { "abc", "abc\n", true }, { "abc\n", "abc\n", true },
		{ "abc", "abc", true },	  { "ab", "abc", false },    { "abc\n\n", "abc", false },
		{ "abc\n", "ab", false }, { "", "\n", true },	     { "a\nb", "a", false },
	};
	for (auto &c : cases)
		EXPECT_EQ(sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;
}

TEST(string, trimming_and_replacing)
{
	char a[] = "  x\t\n";
	char *r = strim(a);
	EXPECT_EQ(r, a + 2);
	EXPECT_STREQ(r, "x");
	char b[] = "   ";
	EXPECT_STREQ(strim(b), "");
	char e[] = "";
	EXPECT_EQ(strim(e), e);
	char c[] = "\xa0 \v y";
	EXPECT_EQ(skip_spaces(c), c + 4);
	char d[] = "a-b-c";
	EXPECT_EQ(strreplace(d, '-', '_'), d + 5);
	EXPECT_STREQ(d, "a_b_c");
	char z[8] = "secret";
	memzero_explicit(z, 6);
	EXPECT_EQ(memchr_inv(z, 0, 8), nullptr);
}

TEST(string, strtobool_first_byte)
{
	struct {
		const char *s;
		int ret;
		bool value;
	} cases[] = {
		{ "yes", 0, true }, { "Y", 0, true }, { "1", 0, true },	     { "N", 0, false },
		{ "no", 0, false }, { "0x", 0, false }, { "2", -EINVAL, true }, { "", -EINVAL, true },
		{ "true", -EINVAL, true },
	};
	for (auto &c : cases) {
		bool v = true;
		EXPECT_EQ(strtobool(c.s, &v), c.ret) << c.s;
		EXPECT_EQ(v, c.value) << c.s;
	}
}
