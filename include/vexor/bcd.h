/* Binary-coded decimal, as real-time-clock style registers hold numbers. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* (val & 0x0F) + (val >> 4) * 10; the input is not checked. */
unsigned int _bcd2bin(unsigned char val);
/* ((val / 10) << 4) + val % 10, truncated to 8 bits; the input is not checked. */
unsigned char _bin2bcd(unsigned int val);
#ifdef __cplusplus
}
#endif

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
