/*
 * mac_pton of include/vexor/net_utils.h.  The whole text is checked before
 * a byte is stored, so a malformed address leaves mac as it was.  Text
 * after the 17th character is ignored.  Digits are read by hex_to_bin.
 */
#include <vexor/net_utils.h>
#include <vexor/ctype.h>
#include <vexor/hexdump.h>
#include <vexor/string.h>

extern "C" {

bool mac_pton(const char *s, u8 *mac)
{
	if (strnlen(s, 3 * ETH_ALEN - 1) < 3 * ETH_ALEN - 1)
		return false;
	for (int i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < ETH_ALEN; i++)
		mac[i] = (u8)(hex_to_bin(s[i * 3]) << 4 | hex_to_bin(s[i * 3 + 1]));
	return true;
}

}
