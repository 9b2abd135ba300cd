/*
 * Shell-style wildcard matching of a whole string: '?', '*', character
 * classes with ranges and '!' inversion, and '\' to quote the next
 * pattern character.  '*' also matches '/'.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

bool glob_match(const char *pat, const char *str);

#ifdef __cplusplus
}
#endif
