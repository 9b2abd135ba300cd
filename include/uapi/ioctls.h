/*
 * Terminal ioctl numbers of the MIPS o32 ABI.  The old requests are
 * plain numbers of types 'T' and 't'; the sized ones carry this
 * processor family's encoding (direction in the top 3 bits: 1 none,
 * 2 read, 4 write; the size in the next 13 bits).
 */
#pragma once

#define TCGETA		0x5401
#define TCSETA		0x5402
#define TCSETAW		0x5403
#define TCSETAF		0x5404
#define TCSBRK		0x5405
#define TCXONC		0x5406
#define TCFLSH		0x5407
#define TCGETS		0x540d
#define TCSETS		0x540e
#define TCSETSW		0x540f
#define TCSETSF		0x5410

#define TIOCEXCL	0x740d
#define TIOCNXCL	0x740e
#define TIOCOUTQ	0x7472
#define TIOCSTI		0x5472
#define TIOCMGET	0x741d
#define TIOCMBIS	0x741b
#define TIOCMBIC	0x741c
#define TIOCMSET	0x741a
#define TIOCPKT		0x5470
#define TIOCNOTTY	0x5471
#define TIOCSTOP	0x746f
#define TIOCSTART	0x746e
#define TIOCGETD	0x7400
#define TIOCSETD	0x7401
#define TIOCGETP	0x7408
#define TIOCSETP	0x7409
#define TIOCSETN	0x740a
#define TIOCGLTC	0x7474
#define TIOCSLTC	0x7475
#define TIOCSCTTY	0x5480
#define TIOCGSOFTCAR	0x5481
#define TIOCSSOFTCAR	0x5482
#define TIOCLINUX	0x5483
#define TIOCGSERIAL	0x5484
#define TIOCSSERIAL	0x5485
#define TCSBRKP		0x5486
#define TIOCSERCONFIG	0x5488
#define TIOCSERGWILD	0x5489
#define TIOCSERSWILD	0x548a
#define TIOCGLCKTRMIOS	0x548b
#define TIOCSLCKTRMIOS	0x548c
#define TIOCSERGSTRUCT	0x548d
#define TIOCSERGETLSR	0x548e
#define TIOCSERGETMULTI 0x548f
#define TIOCSERSETMULTI 0x5490
#define TIOCMIWAIT	0x5491
#define TIOCGICOUNT	0x5492
#define TIOCSBRK	0x5427
#define TIOCCBRK	0x5428
#define TIOCVHANGUP	0x5437
#define FIONREAD	0x467f
#define TIOCINQ		FIONREAD
#define FIONBIO		0x667e
#define FIONCLEX	0x6602
#define FIOCLEX		0x6601
#define FIOASYNC	0x667d

#define TIOCGWINSZ	0x40087468	/* struct winsize, read */
#define TIOCSWINSZ	0x80087467	/* struct winsize, written */
#define TIOCSPGRP	0x80047476
#define TIOCGPGRP	0x40047477
#define TIOCCONS	0x80047478
#define TIOCGSID	0x7416
#define TIOCGPTN	0x40045430
#define TIOCSPTLCK	0x80045431
#define TIOCGDEV	0x40045432
#define TIOCSIG		0x80045436
#define TIOCGPKT	0x40045438
#define TIOCGPTLCK	0x40045439
#define TIOCGEXCL	0x40045440

#define TCGETS2		0x4030542a	/* struct termios2 */
#define TCSETS2		0x8030542b
#define TCSETSW2	0x8030542c
#define TCSETSF2	0x8030542d

/* Modem lines (TIOCMGET and friends). */
#define TIOCM_LE	0x001
#define TIOCM_DTR	0x002
#define TIOCM_RTS	0x004
#define TIOCM_ST	0x010
#define TIOCM_SR	0x020
#define TIOCM_CTS	0x040
#define TIOCM_CAR	0x100
#define TIOCM_CD	TIOCM_CAR
#define TIOCM_RNG	0x200
#define TIOCM_RI	TIOCM_RNG
#define TIOCM_DSR	0x400
#define TIOCM_OUT1	0x2000
#define TIOCM_OUT2	0x4000
#define TIOCM_LOOP	0x8000

/* Packet-mode status bits (TIOCPKT): the first byte of every read of a master in packet mode. */
#define TIOCPKT_DATA		0x00
#define TIOCPKT_FLUSHREAD	0x01
#define TIOCPKT_FLUSHWRITE	0x02
#define TIOCPKT_STOP		0x04
#define TIOCPKT_START		0x08
#define TIOCPKT_NOSTOP		0x10
#define TIOCPKT_DOSTOP		0x20
#define TIOCPKT_IOCTL		0x40

/* The counters of a serial line (TIOCGICOUNT), 80 bytes. */
struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};
static_assert(sizeof(struct serial_icounter_struct) == 80);

/* Line disciplines. */
#define N_TTY		0
#define NR_LDISCS	30
