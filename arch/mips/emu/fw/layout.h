/*
 * Where the emulator board's firmware stand-in and its inputs live in
 * malta's RAM (physical addresses).  The host runner places the kernel ELF
 * and the environment blob there with QEMU's generic loader.
 */
#pragma once

#define FW_PHYS_BASE      0x0fc00000   /* the stand-in itself, up to the end of 256 MiB */
#define FW_ENV_BLOB_PHYS  0x0fbf0000   /* optional "QENV" environment blob, 64 KiB */
#define FW_STAGING_PHYS   0x0c000000   /* kernel ELF as QEMU's loader put it */
#define FW_STAGING_SIZE   0x03bf0000
#define FW_KSEG0(p)       (0x80000000u + (p))
#define FW_KSEG1(p)       (0xa0000000u + (p))
