/*
 * What the kernel takes over from the boot firmware: the call interface,
 * the command line ("BOOT_FLAGS") and the early UART.
 */
#include <asm/setup.h>
#include <asm/qfw.h>
#include <asm/io.h>

extern "C" {
char arcs_cmdline[COMMAND_LINE_SIZE];
unsigned long vtrl_early_uart = 0x406800;
unsigned long vtrl_base_baud0 = 5062500;
}

namespace {

/* UART register offsets: 16550 layout with 32-bit registers 4 bytes apart. */
enum : unsigned int {
	UART_RBR_THR_DLL = 0x00,
	UART_IER_DLH = 0x04,
	UART_FCR = 0x08,
	UART_LCR = 0x0c,
	UART_MCR = 0x10,
	UART_LSR = 0x14,
};
constexpr u32 UART_LCR_DLAB = 0x80;
constexpr u32 UART_LSR_THRE = 0x20;

constexpr unsigned long uart_table[] = { 0x406800, 0x406840, 0x406880 };

inline u32 uart_in(unsigned int reg) { return vtrl_readl(VTRL_REG_PHYS + vtrl_early_uart + reg); }
inline void uart_out(unsigned int reg, u32 v) { vtrl_writel(v, VTRL_REG_PHYS + vtrl_early_uart + reg); }

const char *find_str(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		const char *h = hay, *n = needle;
		while (*n && *h == *n)
			h++, n++;
		if (!*n)
			return hay;
	}
	return nullptr;
}

/* "console=" selects the UART: the first digit 0..3 up to the next blank. */
void early_uart_setup()
{
	unsigned int uart = 0;
	const char *p = find_str(arcs_cmdline, "console=");
	if (p) {
		for (; *p && *p != ' '; p++) {
			if (*p >= '0' && *p <= '3') {
				unsigned int d = *p - '0';
				uart = d < sizeof(uart_table) / sizeof(uart_table[0]) ? d : 0;
				break;
			}
		}
	}
	vtrl_early_uart = uart_table[uart];

	uart_out(UART_LCR, 3);
	uart_out(UART_IER_DLH, 0);
	uart_out(UART_FCR, 0);
	uart_out(UART_MCR, 3);
	uart_out(UART_LCR, uart_in(UART_LCR) | UART_LCR_DLAB);
	u32 divisor = (vtrl_base_baud0 + 57600) / 115200;
	uart_out(UART_RBR_THR_DLL, divisor & 0xff);
	uart_out(UART_IER_DLH, divisor >> 8);
	uart_out(UART_LCR, uart_in(UART_LCR) & ~UART_LCR_DLAB);
}

} // namespace

extern "C" void prom_init(void)
{
	qfw_init(qfw_handle, qfw_entry);

	if (qfw_seal == QFW_SEAL)
		(void)qfw_getenv("BOOT_FLAGS", arcs_cmdline, COMMAND_LINE_SIZE);

	early_uart_setup();
}

extern "C" void prom_putchar(char c)
{
	while (!(uart_in(UART_LSR) & UART_LSR_THRE))
		;
	uart_out(UART_RBR_THR_DLL, (u8)c);
}

extern "C" void early_console_write(struct console *, const char *s, unsigned int n)
{
	for (; n && *s; n--, s++) {
		if (*s == '\n')
			prom_putchar('\r');
		prom_putchar(*s);
	}
}
