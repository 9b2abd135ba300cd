/*
 * Least paths of the flash and SPI layers that the board's flash set-up
 * calls, until those layers exist.  With no map driver built in, the
 * probe of an absent map finds nothing; with no SPI controller driver,
 * no bus has a controller.  The two registrations behind them can then
 * not be reached: reaching one reports itself and stops.
 */
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>
#include <vexor/types.h>

struct mtd_info;
struct mtd_partition;
struct spi_master;
struct spi_device;
struct spi_board_info;

extern "C" {

__attribute__((weak)) struct mtd_info *do_map_probe(const char *, void *)
{
	return nullptr;
}

__attribute__((weak)) struct spi_master *spi_busnum_to_master(u16)
{
	return nullptr;
}

__attribute__((weak)) int mtd_device_parse_register(struct mtd_info *, const char *const *, void *,
						    const struct mtd_partition *, int)
{
	pr_emerg("%s: called, but the flash layer does not exist yet\n", __func__);
	BUG();
}
STANDIN(mtd_device_parse_register);

__attribute__((weak)) struct spi_device *spi_new_device(struct spi_master *, struct spi_board_info *)
{
	pr_emerg("%s: called, but the SPI layer does not exist yet\n", __func__);
	BUG();
}
STANDIN(spi_new_device);

}
