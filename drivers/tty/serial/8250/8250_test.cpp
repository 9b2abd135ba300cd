/*
 * Tests of the 8250 driver over the software UART of uart_model.h: chip
 * detection for every answer the model gives, the start-up refusal of a
 * port that reads all ones, a fixed-type port taking its row's values,
 * the pass limit of the shared-interrupt chain and the THRE backup timer.
 */
#include <vexor/ktest.h>
#include <vexor/gfp.h>
#include <vexor/timer.h>
#include "uart_model.h"

using namespace uart_model;

KTEST(serial8250, detection_answers_each_chip, KTEST_STAGE_LATE)
{
	static constexpr struct {
		chip kind;
		unsigned int depth;
		unsigned int start_type;            /* what a failed probe leaves */
		unsigned int type;
		unsigned int fifosize;
	} cases[] = {
		{ chip::absent, 16, 99, 99, 0 },    /* existence test fails: type untouched */
		{ chip::i8250, 1, 0, PORT_8250, 1 },
		{ chip::i16450, 1, 0, PORT_16450, 1 },
		{ chip::i16550, 1, 0, PORT_16550, 1 },
		{ chip::i16550a, 16, 0, PORT_16550A, 16 },
		{ chip::i16550a, 64, 0, PORT_U6_16550A, 64 },
		{ chip::i16750, 64, 0, PORT_16750, 64 },
	};
	for (const auto &c : cases) {
		static model m;
		static struct uart8250_port up;
		memset(&m, 0, sizeof(m));
		m.kind = c.kind;
		m.fifo_depth = c.depth;
		attach(&up, &m);
		up.port.type = c.start_type;
		serial8250_autoconfig(&up);
		KT_EXPECT_EQ(t, up.port.type, c.type);
		if (c.kind != chip::absent) {
			KT_EXPECT_EQ(t, up.port.fifosize, c.fifosize);
			KT_EXPECT_EQ(t, (unsigned int)up.capabilities, uart_config[c.type].flags);
			KT_EXPECT_EQ(t, m.mcr & UART_MCR_LOOP, 0);   /* loop-back left off */
		}
	}
}

KTEST(serial8250, loopback_failure_means_no_chip_unless_skipped, KTEST_STAGE_LATE)
{
	static model m;
	static struct uart8250_port up;
	memset(&m, 0, sizeof(m));
	m.kind = chip::i16550a;
	m.fifo_depth = 16;
	attach(&up, &m);
	/* A chip whose loop-back does not reach MSR: absent, unless the test is skipped. */
	up.port.serial_in = [](struct uart_port *p, int reg) -> unsigned int {
		return reg == UART_MSR ? 0 : in(p, reg);
	};
	serial8250_autoconfig(&up);
	KT_EXPECT_EQ(t, up.port.type, (unsigned int)PORT_UNKNOWN);
	up.port.flags |= UPF_SKIP_TEST;
	serial8250_autoconfig(&up);
	KT_EXPECT_EQ(t, up.port.type, (unsigned int)PORT_16550A);
}

KTEST(serial8250, lsr_all_ones_refuses_startup, KTEST_STAGE_LATE)
{
	static model m;
	static struct uart8250_port up;
	memset(&m, 0, sizeof(m));
	m.kind = chip::absent;
	attach(&up, &m);
	up.port.type = PORT_16550A;
	KT_EXPECT_EQ(t, serial8250_do_startup(&up.port), -ENODEV);
}

KTEST(serial8250, fixed_16550a_takes_16_16_0x81, KTEST_STAGE_LATE)
{
	static model m;
	static struct uart8250_port up;
	memset(&m, 0, sizeof(m));
	m.kind = chip::i8250;                   /* what the chip would answer is not asked */
	attach(&up, &m);
	up.port.flags = UPF_FIXED_TYPE | UPF_BOOT_AUTOCONF;
	up.port.type = PORT_16550A;
	up.port.mapbase = 0;                    /* no registers to claim */
	serial8250_set_defaults(&up);
	up.port.serial_in = in;
	up.port.serial_out = out;
	up.port.ops->config_port(&up.port, 0);
	KT_EXPECT_EQ(t, up.port.type, (unsigned int)PORT_16550A);
	KT_EXPECT_EQ(t, up.port.fifosize, 16u);
	KT_EXPECT_EQ(t, up.tx_loadsz, 16u);
	KT_EXPECT_EQ(t, (unsigned int)up.fcr, 0x81u);
	KT_EXPECT_EQ(t, (unsigned int)up.capabilities, (unsigned int)UART_CAP_FIFO);
}

namespace {

struct chain_port {
	struct uart8250_port up;
	int busy;                               /* handler calls that find work */
	int calls;
};

int counting_handler(struct uart_port *p)
{
	chain_port *c = reinterpret_cast<chain_port *>(p);
	c->calls++;
	if (c->busy < 0)
		return 1;
	if (c->busy > 0) {
		c->busy--;
		return 1;
	}
	return 0;
}

} // namespace

KTEST(serial8250, shared_chain_walks_until_a_quiet_round_and_stops_at_512_passes, KTEST_STAGE_LATE)
{
	static constexpr struct {
		int busy[3];                        /* -1: always busy */
		int nr;
		int calls[3];
		int handled;
	} cases[] = {
		{ { 0 }, 1, { 1 }, 0 },                         /* nothing to do */
		{ { 2 }, 1, { 3 }, 1 },
		{ { 0, 0, 0 }, 3, { 1, 1, 1 }, 0 },
		{ { 0, 1, 0 }, 3, { 2, 2, 1 }, 1 },             /* one more round after the last work */
		{ { -1 }, 1, { 514 }, 1 },                      /* stuck chip: the limit ends it */
		{ { 0, -1, 0 }, 3, { 514, 514, 514 }, 1 },
	};
	for (const auto &c : cases) {
		static chain_port ports[3];
		static struct uart8250_irq_chain chain;
		memset(ports, 0, sizeof(ports));
		memset(&chain, 0, sizeof(chain));
		spin_lock_init(&chain.lock);
		for (int i = 0; i < c.nr; i++) {
			ports[i].busy = c.busy[i];
			ports[i].up.port.handle_irq = counting_handler;
			if (i == 0) {
				INIT_LIST_HEAD(&ports[i].up.list);
				chain.head = &ports[i].up.list;
			} else {
				list_add_tail(&ports[i].up.list, chain.head);
			}
		}
		KT_EXPECT_EQ(t, serial8250_interrupt(40, &chain), c.handled);
		for (int i = 0; i < c.nr; i++)
			KT_EXPECT_EQ(t, ports[i].calls, c.calls[i]);
	}
}

KTEST(serial8250, backup_timer_transmits_when_thre_is_not_reasserted, KTEST_STAGE_LATE)
{
	static model m;
	static struct uart8250_port up;
	static struct uart_line_state state;
	memset(&m, 0, sizeof(m));
	memset(&state, 0, sizeof(state));
	m.kind = chip::i16550a;
	attach(&up, &m);
	up.port.type = PORT_16550A;
	up.port.fifosize = 16;
	up.tx_loadsz = 16;
	up.port.irq = 0;
	up.port.state = &state;
	state.uart_port = &up.port;
	tty_port_init(&state.port);
	state.xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(t, state.xmit_buf);
	init_timer_key(&up.timer, 0, "test.backup", nullptr);
	up.timer.function = serial8250_backup_timeout;
	up.timer.data = (unsigned long)&up;
	memcpy(state.xmit_buf, "abc", 3);
	state.head = 3;

	/* The driver thinks THRE is enabled; the chip shows no interrupt pending. */
	up.ier = UART_IER_THRI;
	m.ier = UART_IER_THRI;
	m.thre_pending = false;
	serial8250_backup_timeout((unsigned long)&up);
	del_timer_sync(&up.timer);
	KT_EXPECT_EQ(t, m.tx_count, 3u);
	KT_EXPECT_EQ(t, memcmp(m.tx, "abc", 3), 0);
	KT_EXPECT(t, uart_circ_empty(&state));

	/* With THRE not enabled nothing is sent. */
	memcpy(state.xmit_buf + 3, "de", 2);
	state.head = 5;
	up.ier = 0;
	m.ier = 0;
	serial8250_backup_timeout((unsigned long)&up);
	del_timer_sync(&up.timer);
	KT_EXPECT_EQ(t, m.tx_count, 3u);
	free_page((unsigned long)state.xmit_buf);
	tty_port_destroy(&state.port);
}
