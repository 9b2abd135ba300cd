/*
 * Inside the chip layer: the decisions and register sequences that the
 * in-kernel tests drive directly (the chip ID rule, the timer reads over
 * an injected register reader, the "sata3_ssc" option).  Private to
 * drivers/vtrlstb and its tests.
 */
#pragma once

#include <asm/vtrlstb.h>

typedef u32 (*vchip_reg_read_t)(unsigned long phys);

#ifdef __cplusplus
extern "C" {
#endif

/* The chip ID in a CHIP_FAMILY_ID value: four or five hex digits. */
u32 vchip_chip_id(u32 family_id);
/* Whether this image may run on chip `id`. */
bool vchip_chip_supported(u32 id);
void vchip_features_from(u32 product_options);
u32 __wktmr_read(struct wktmr_time *t, vchip_reg_read_t rd);
u32 __wktmr_elapsed(struct wktmr_time *t, vchip_reg_read_t rd);
int sata3_ssc_setup(char *str);

#ifdef __cplusplus
}
#endif
