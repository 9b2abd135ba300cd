/*
 * Processor identification: the fields of CP0 PRId, the type numbers of
 * the SoC maker's cores, and the bits of the option, extension and ISA
 * words of cpu_data (asm/cpu-info.h).  Pure constants, usable from
 * assembly too.
 */
#pragma once

/* PRId: company in bits 23..16, implementation in 15..8, revision in 7..0. */
#define PRID_COMP_MASK     0xff0000
#define PRID_IMP_MASK      0x00ff00
#define PRID_REV_MASK      0x0000ff
#define PRID_COMP_VANTRELL 0x020000

#define PRID_IMP_VMIPS10_A    0x4000
#define PRID_IMP_VMIPS10_B    0x8000
#define PRID_IMP_VMIPS1100_A  0x9000
#define PRID_IMP_VMIPS1100_B  0x9100
#define PRID_IMP_VMIPS1100_C  0x0000
#define PRID_IMP_VMIPS2100    0xa000   /* vmips2150 or vmips2180 by revision */
#define PRID_IMP_VMIPS3000_A  0x5a00
#define PRID_IMP_VMIPS3000_B  0x5b00

#define PRID_REV_VMIPS2180_FIRST 0x40
#define PRID_REV_VMIPS2180_LAST  0x6f

/* Processor type numbers (cpu_data's CPU type). */
#define CPU_UNKNOWN    0
#define CPU_VMIPS10    0x38
#define CPU_VMIPS1100  0x39
#define CPU_VMIPS2150  0x3a
#define CPU_VMIPS2180  0x3b
#define CPU_VMIPS3000  0x3c
/* The two foreign types with a fixed TLB that set_ftlb_enable knows. */
#define CPU_FTLB_TYPE_A 0x42
#define CPU_FTLB_TYPE_B 0x43

/* ISA-level bits. */
#define MIPS_CPU_ISA_II    0x00000001
#define MIPS_CPU_ISA_III   0x00000002
#define MIPS_CPU_ISA_IV    0x00000004
#define MIPS_CPU_ISA_V     0x00000008
#define MIPS_CPU_ISA_M32R1 0x00000010
#define MIPS_CPU_ISA_M32R2 0x00000020
#define MIPS_CPU_ISA_M64R1 0x00000040
#define MIPS_CPU_ISA_M64R2 0x00000080
#define MIPS_CPU_ISA_M32R6 0x00000100
#define MIPS_CPU_ISA_M64R6 0x00000200

#define MIPS_CPU_ISA_32_64_ANY 0x3f0   /* any MIPS32 or MIPS64 release */
#define MIPS_CPU_ISA_R2_R6     0x3a0   /* release 2 or 6 */
#define MIPS_CPU_ISA_64BIT     0x2ce   /* any 64-bit ISA */
#define MIPS_CPU_ISA_R6        0x300

/* Option bits (64-bit word). */
#define MIPS_CPU_TLB        (1ULL << 0)
#define MIPS_CPU_4KEX       (1ULL << 1)
#define MIPS_CPU_3K_CACHE   (1ULL << 2)
#define MIPS_CPU_4K_CACHE   (1ULL << 3)
#define MIPS_CPU_TX39_CACHE (1ULL << 4)
#define MIPS_CPU_FPU        (1ULL << 5)
#define MIPS_CPU_32FPR      (1ULL << 6)
#define MIPS_CPU_COUNTER    (1ULL << 7)
#define MIPS_CPU_WATCH      (1ULL << 8)
#define MIPS_CPU_DIVEC      (1ULL << 9)
#define MIPS_CPU_VCE        (1ULL << 10)
#define MIPS_CPU_CACHE_CDEX_P (1ULL << 11)
#define MIPS_CPU_CACHE_CDEX_S (1ULL << 12)
#define MIPS_CPU_MCHECK     (1ULL << 13)
#define MIPS_CPU_EJTAG      (1ULL << 14)
#define MIPS_CPU_NOFPUEX    (1ULL << 15)
#define MIPS_CPU_LLSC       (1ULL << 16)
#define MIPS_CPU_INCLUSIVE_CACHES (1ULL << 17)
#define MIPS_CPU_PREFETCH   (1ULL << 18)
#define MIPS_CPU_VINT       (1ULL << 19)
#define MIPS_CPU_VEIC       (1ULL << 20)
#define MIPS_CPU_ULRI       (1ULL << 21)
#define MIPS_CPU_PCI        (1ULL << 22)
#define MIPS_CPU_RIXI       (1ULL << 23)
#define MIPS_CPU_MICROMIPS  (1ULL << 24)
#define MIPS_CPU_TLBINV     (1ULL << 25)
#define MIPS_CPU_SEGMENTS   (1ULL << 26)
#define MIPS_CPU_EVA        (1ULL << 31)
#define MIPS_CPU_HTW        (1ULL << 32)
#define MIPS_CPU_RIXIEX     (1ULL << 33)
#define MIPS_CPU_MAAR       (1ULL << 34)
#define MIPS_CPU_FRE        (1ULL << 35)
#define MIPS_CPU_RW_LLB     (1ULL << 36)
#define MIPS_CPU_XPA        (1ULL << 37)
#define MIPS_CPU_CDMM       (1ULL << 38)
#define MIPS_CPU_BP_GHIST   (1ULL << 39)

/* Application-specific extension bits. */
#define MIPS_ASE_MIPS16    0x00000001
#define MIPS_ASE_MDMX      0x00000002
#define MIPS_ASE_MIPS3D    0x00000004
#define MIPS_ASE_SMARTMIPS 0x00000008
#define MIPS_ASE_DSP       0x00000010
#define MIPS_ASE_MIPSMT    0x00000020
#define MIPS_ASE_DSP2P     0x00000040
#define MIPS_ASE_VZ        0x00000080
#define MIPS_ASE_MSA       0x00000100
