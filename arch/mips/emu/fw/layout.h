/*
 * Where the emulator board's firmware stand-in and its inputs live in
 * malta's RAM (physical addresses).  The host runner places the kernel ELF
 * and the environment blob there with QEMU's generic loader.  Everything
 * lies below 64 MiB, the smallest RAM the board is run with; the stand-in
 * keeps the top of it, which the kernel leaves alone because the stand-in
 * reports its own memory (firmware information, words 4 and 5).  The
 * staging area and the blob are read before the kernel runs and are RAM
 * like any other afterwards.
 */
#pragma once

#define FW_PHYS_BASE      0x03f80000   /* the stand-in itself, at most up to 64 MiB */
#define FW_PHYS_LIMIT     0x04000000
#define FW_ENV_BLOB_PHYS  0x03f70000   /* optional "QENV" environment blob, 64 KiB */
#define FW_STAGING_PHYS   0x02000000   /* kernel ELF as QEMU's loader put it */
#define FW_STAGING_SIZE   (FW_ENV_BLOB_PHYS - FW_STAGING_PHYS)
#define FW_KSEG0(p)       (0x80000000u + (p))
#define FW_KSEG1(p)       (0xa0000000u + (p))
