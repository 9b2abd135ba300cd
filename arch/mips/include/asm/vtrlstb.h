/*
 * The SoC's chip layer: the check that the image runs on the chip it was
 * built for, the optional blocks the chip has, the always-on 27 MHz
 * wake-up timer, the Ethernet platform-data preset, the USB and SATA3
 * controller set-up and the hand-out of MAC addresses.
 */
#pragma once

#include <vexor/types.h>

#define VTRL_CHIP_FAMILY_ID   0x10404000   /* chip ID and revision */
#define VTRL_PRODUCT_OPTIONS  0x10404030   /* which blocks this part disables */
#define VTRL_PRODUCT_SATA_DISABLE (1u << 21)
#define VTRL_PRODUCT_USB_DISABLE  (1u << 27)

#define VTRL_CHIP_ID     0x6614    /* the chip this kernel is built for */
#define VTRL_CHIP_ID_ALT 0x66145   /* its variant */

/* Wake-up timer block. */
#define WKTMR_BASE       0x10408E80
#define WKTMR_EVENT      (WKTMR_BASE + 0x00)   /* write 1: clear a pending alarm event */
#define WKTMR_COUNTER    (WKTMR_BASE + 0x04)   /* seconds */
#define WKTMR_ALARM      (WKTMR_BASE + 0x08)
#define WKTMR_PRESCALER  (WKTMR_BASE + 0x0C)   /* reload value, bits 24..0 */
#define WKTMR_PRESCALER_VAL (WKTMR_BASE + 0x10) /* counts the current second down */
#define WKTMR_FREQ       27000000

/* One reading of the wake-up timer. */
struct wktmr_time {
	u32 sec;   /* seconds counter */
	u32 pre;   /* 27 MHz ticks into the current second */
};

/* Platform data of one Ethernet block; an all-zero entry means no block. */
struct tavex_platform_data {
	u32 base_reg;     /* register-block offset; physical base = this | 0x10000000 */
	int irq;
	int irq2;
	int phy_type;     /* 1: internal PHY */
	int phy_id;       /* PHY address */
	int speed;
	u8 macaddr[6];
};

#define VTRL_NR_ETH 2

#ifdef __cplusplus
extern "C" {
#endif

/* Feature flags: 1 = present / enabled. */
extern int vmips_smp_enabled;
extern int vtrl_pm_enabled;
extern int vtrl_sata_enabled;
extern int vtrl_usb_enabled;
extern u32 sata3_enable_ssc;      /* bit n: spread-spectrum clocking on SATA port n */
extern struct tavex_platform_data tavex_pdata[VTRL_NR_ETH];

void vchip_check_compat(void);
void vchip_set_features(void);
void vchip_early_setup(void);
/* Programs the pin multiplexing; at start-up and again after deep standby. */
void board_pinmux_setup(void);
u32 wktmr_read(struct wktmr_time *t);
u32 wktmr_elapsed(struct wktmr_time *t);
void vchip_sata3_init(void);
void vchip_usb_init(void);
int vtrl_alloc_macaddr(u8 *buf);

/* The board's restart hook and its halt and power-off hook (reset.cpp). */
[[noreturn]] void vtrl_machine_restart(void);
[[noreturn]] void vtrl_machine_halt(void);
void vtrl_machine_restart_mips(char *command);

/* Power-management tunables (plain words) and the cold-boot standby. */
extern int vtrl_pm_standby_flags;
extern int vtrl_pm_standby_timeout;
extern int vtrl_pm_halt_mode;
void vtrl_pm_s3_cold_boot(void);
void vtrl_pm_handshake(void);
/* The power layer's wake-up sources and alarm. */
void vtrl_pm_wakeup_enable(void);
void vtrl_pm_set_alarm(int seconds);

#ifdef __cplusplus
}
#endif
