/*
 * The lock validator (test image only).  Each acquisition is checked
 * against the locks its task already holds: for every held class H and
 * the new class N it records the edge H -> N ("H is held while N is
 * taken"), unless the graph already leads from N back to H, which is a
 * possible deadlock: that is reported with both chains, the locks the task
 * holds and the recorded path from N to H, each step with the places the
 * locks were taken.  Also reported: a recursive take, a release of a lock
 * not held and locks still held when a task dies or a test hands control
 * back.  The first report switches the validator off (debug_locks_off), so
 * that the rest of the run is not drowned in consequences of one fault.
 *
 * Everything is in fixed tables: classes, edges, a hash of the edges and
 * one of the classes of keyless locks.  The graph is guarded by its own
 * bare ticket lock, taken with interrupts off and never through the
 * validated entry points.  The held locks live in each task's record and
 * are changed only by the task itself with interrupts off (see
 * vexor/lockdep.h).  Interrupt handlers nest on the interrupted task's
 * record: a lock an interrupt takes while the task holds another is a
 * dependency as real as any other.
 *
 * Trylocks join the held stack but add no edges (they cannot wait).
 * Readers of a read-write spin lock may nest on the same lock; every other
 * take of a class already held is reported, unless both takes are
 * wound/wait takes with a context, which resolve their own order.
 *
 * Interrupt state: each class remembers whether it was taken in a hardirq
 * or a serving softirq ("used in") and whether it was taken with that kind
 * of interrupt enabled ("enabled"), with the first place of each.  A class
 * that is both can deadlock on one CPU (the interrupt spins on the lock
 * its CPU holds): an inconsistent state.  A class used in an interrupt that
 * is held, directly or through a chain, while one taken with that
 * interrupt enabled is taken can deadlock across two CPUs: checked when a
 * class gains either use, by a search along the edges, and when an edge is
 * added, by a search back from its start and forward from its end.
 * Readers that nest may be used in an interrupt and taken with it on; a
 * reader conflicts only with the writer's other use, and chains count
 * writers only.  A trylock in an interrupt cannot wait and records no use
 * there; one with interrupts on does hold the lock with them on.  Uses are
 * recorded at acquisition: a lock taken with interrupts off and still held
 * when its holder turns them on is not seen as enabled.
 */
#include <vexor/lockdep.h>
#include <vexor/debug_locks.h>
#include <vexor/dump_stack.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <asm/spinlock.h>

namespace {

constexpr unsigned int max_classes = 2048;	/* class 0 means none */
constexpr unsigned int max_edges = 8192;	/* edge 0 means none */
constexpr unsigned int edge_hash_size = 16384;
constexpr unsigned int keyless_hash_size = 1024;
constexpr unsigned int max_path = 16;
constexpr u16 tombstone = 0xffff;

struct lock_class {
	const struct lock_class_key *key;	/* null for a keyless lock's class */
	const void *addr;			/* the keyless lock */
	const char *name;
	u16 first_out;				/* the first edge leaving the class */
	u16 first_in;				/* the first edge reaching the class */
	u8 subclass;
	u8 usage;				/* the interrupt uses below */
	unsigned long usage_ip[8];		/* where each use was first seen */
};

/*
 * The interrupt uses of a class.  A use and the conflicting one of the
 * same interrupt kind differ in bit 0 (used in <-> enabled); each reader
 * bit sits four above its writer's.
 */
enum : unsigned int {
	used_in_hardirq = 0,
	enabled_hardirq = 1,
	used_in_softirq = 2,
	enabled_softirq = 3,
	read_usage = 4,
	nr_usage = 8,
};

constexpr const char *usage_text[nr_usage] = {
	"in a hardirq", "with hardirqs on", "in a softirq", "with softirqs on",
	"for reading in a hardirq", "for reading with hardirqs on", "for reading in a softirq",
	"for reading with softirqs on",
};

/* The other use of the same interrupt kind (used in <-> enabled), writer form. */
constexpr unsigned int opposite_usage(unsigned int bit)
{
	return (bit & 3u) ^ 1u;
}

struct dep_edge {
	u16 from, to;
	u16 next_out;			/* the next edge leaving from */
	u16 next_in;			/* the next edge reaching to */
	unsigned long from_ip;		/* where from was taken, the first time the edge was seen */
	unsigned long to_ip;		/* where to was taken then */
};

constinit arch_spinlock_t graph_lock = __ARCH_SPIN_LOCK_UNLOCKED;
constinit lock_class classes[max_classes] = {};
constinit unsigned int nr_classes = 1;
constinit dep_edge edges[max_edges] = {};
constinit unsigned int nr_edges = 1;
constinit u16 edge_hash[edge_hash_size];
constinit u16 keyless_hash[keyless_hash_size];

/* The breadth-first search's state, under graph_lock. */
constinit u16 bfs_queue[max_classes];
constinit u16 bfs_via[max_classes];	/* the edge the class was reached by */
constinit u32 bfs_seen[max_classes];
constinit u32 bfs_gen;

constinit unsigned int nr_reports;
/* Records begun before the last re-arming are incomplete. */
constinit unsigned int record_gen;

bool validating()
{
	return __atomic_load_n(&debug_locks, __ATOMIC_RELAXED) != 0;
}

/* The task's record, started afresh when it is a copy or older than the last re-arming. */
struct lockdep_task *record_of(struct task_struct *p)
{
	struct lockdep_task *r = &p->lockdep;
	if (unlikely(r->owner != p)) {
		r->owner = p;
		r->depth = 0;
		r->gen = record_gen;
		r->partial = false;
	} else if (unlikely(r->gen != record_gen)) {
		r->gen = record_gen;
		r->depth = 0;
		r->partial = true;
	}
	return r;
}

u32 hash2(u16 from, u16 to)
{
	return ((u32)from * 2654435761u ^ (u32)to * 40503u) % edge_hash_size;
}

/*
 * Called with graph_lock held, or without it by known_acquisition: an edge
 * being added is then missed (the caller takes the lock and looks again),
 * never half seen, since the slot is stored after the edge.
 */
u16 find_edge(u16 from, u16 to)
{
	for (u32 h = hash2(from, to), n = 0; n < edge_hash_size; n++, h = (h + 1) % edge_hash_size) {
		u16 e = __atomic_load_n(&edge_hash[h], __ATOMIC_ACQUIRE);
		if (!e)
			return 0;
		if (e != tombstone && edges[e].from == from && edges[e].to == to)
			return e;
	}
	return 0;
}

void hash_edge(u16 e)
{
	u32 h = hash2(edges[e].from, edges[e].to);
	while (edge_hash[h] && edge_hash[h] != tombstone)
		h = (h + 1) % edge_hash_size;
	__atomic_store_n(&edge_hash[h], e, __ATOMIC_RELEASE);   /* after the edge itself: lockless lookups */
}

/* Called with graph_lock held; 0 when the table is full. */
u16 add_edge(u16 from, u16 to, unsigned long from_ip, unsigned long to_ip)
{
	if (nr_edges >= max_edges)
		return 0;
	u16 e = (u16)nr_edges++;
	edges[e] = { .from = from, .to = to, .next_out = classes[from].first_out, .next_in = classes[to].first_in,
		     .from_ip = from_ip, .to_ip = to_ip };
	classes[from].first_out = e;
	classes[to].first_in = e;
	hash_edge(e);
	return e;
}

u16 new_class(const struct lock_class_key *key, const void *addr, const char *name, unsigned int subclass)
{
	if (nr_classes >= max_classes)
		return 0;
	u16 id = (u16)nr_classes++;
	classes[id] = { .key = key, .addr = addr, .name = name, .first_out = 0, .first_in = 0, .subclass = (u8)subclass,
			.usage = 0, .usage_ip = {} };
	return id;
}

/*
 * Called with graph_lock held: the classes looked up by address, one per
 * lock that was never given a key (addr the lock) and one per subclass of
 * a key (addr inside the key, which no lock can share).
 */
u16 class_by_addr(const void *addr, const struct lock_class_key *key, unsigned int subclass)
{
	u32 h = (u32)((uintptr_t)addr >> 2) % keyless_hash_size;
	for (u32 n = 0; n < keyless_hash_size; n++, h = (h + 1) % keyless_hash_size) {
		u16 id = keyless_hash[h];
		if (!id) {
			id = new_class(key, addr, key ? key->name : nullptr, subclass);
			__atomic_store_n(&keyless_hash[h], id, __ATOMIC_RELEASE);   /* after the class: lockless lookups */
			return id;
		}
		if (classes[id].addr == addr)
			return id;
	}
	return 0;
}

/* Called with graph_lock held; 0 when the table is full. */
u16 class_of(struct lockdep_map *map, unsigned int subclass)
{
	struct lock_class_key *key = map->key;
	if (!key)
		return class_by_addr(map, nullptr, 0);
	if (subclass)
		return class_by_addr(reinterpret_cast<const char *>(key) + subclass, key, subclass);
	if (!key->id)
		__atomic_store_n(&key->id, new_class(key, nullptr, key->name, 0), __ATOMIC_RELEASE);
	return key->id;
}

/*
 * Without graph_lock: the class map already has (class_of made it), or 0.
 * A class being made is missed, never half seen.
 */
u16 known_class(const struct lockdep_map *map, unsigned int subclass)
{
	const struct lock_class_key *key = map->key;
	if (key && !subclass)
		return __atomic_load_n(&key->id, __ATOMIC_ACQUIRE);
	const void *addr = key ? static_cast<const void *>(reinterpret_cast<const char *>(key) + subclass)
			       : static_cast<const void *>(map);
	u32 h = (u32)((uintptr_t)addr >> 2) % keyless_hash_size;
	for (u32 n = 0; n < keyless_hash_size; n++, h = (h + 1) % keyless_hash_size) {
		u16 id = __atomic_load_n(&keyless_hash[h], __ATOMIC_ACQUIRE);
		if (!id)
			return 0;
		if (classes[id].addr == addr)
			return id;
	}
	return 0;
}

/*
 * Called with graph_lock held.  Whether the graph leads from start to
 * goal; the path's edges, from start on, are left in path.
 */
bool find_path(u16 start, u16 goal, u16 *path, unsigned int *len)
{
	if (++bfs_gen == 0) {
		memset(bfs_seen, 0, sizeof(bfs_seen));
		bfs_gen = 1;
	}
	unsigned int head = 0, tail = 0;
	bfs_queue[tail++] = start;
	bfs_seen[start] = bfs_gen;
	bfs_via[start] = 0;
	while (head < tail) {
		u16 c = bfs_queue[head++];
		for (u16 e = classes[c].first_out; e; e = edges[e].next_out) {
			u16 to = edges[e].to;
			if (bfs_seen[to] == bfs_gen)
				continue;
			bfs_seen[to] = bfs_gen;
			bfs_via[to] = e;
			if (to == goal) {
				u16 rev[max_path];
				unsigned int n = 0;
				for (u16 x = goal; x != start && n < max_path; x = edges[bfs_via[x]].from)
					rev[n++] = bfs_via[x];
				for (unsigned int i = 0; i < n; i++)
					path[i] = rev[n - 1 - i];
				*len = n;
				return true;
			}
			if (tail < max_classes)
				bfs_queue[tail++] = to;
		}
	}
	return false;
}

/*
 * Called with graph_lock held.  Searches from start along the edges
 * (forward: the classes taken while start is held; back: those held while
 * start is taken) for a class with a use of mask, start included.
 * Returns it (0 for none) and leaves the edges between, in the order they
 * run from the held class to the taken one, in path.
 */
u16 find_usage(u16 start, bool forward, unsigned int mask, u16 *path, unsigned int *len)
{
	*len = 0;
	if (classes[start].usage & mask)
		return start;
	if (++bfs_gen == 0) {
		memset(bfs_seen, 0, sizeof(bfs_seen));
		bfs_gen = 1;
	}
	unsigned int head = 0, tail = 0;
	bfs_queue[tail++] = start;
	bfs_seen[start] = bfs_gen;
	bfs_via[start] = 0;
	while (head < tail) {
		u16 c = bfs_queue[head++];
		for (u16 e = forward ? classes[c].first_out : classes[c].first_in; e;
		     e = forward ? edges[e].next_out : edges[e].next_in) {
			u16 next = forward ? edges[e].to : edges[e].from;
			if (bfs_seen[next] == bfs_gen)
				continue;
			bfs_seen[next] = bfs_gen;
			bfs_via[next] = e;
			if (classes[next].usage & mask) {
				u16 rev[max_path];
				unsigned int n = 0;
				for (u16 x = next; x != start && n < max_path;
				     x = forward ? edges[bfs_via[x]].from : edges[bfs_via[x]].to)
					rev[n++] = bfs_via[x];
				/* Walked back, the edges already run from the held class on. */
				for (unsigned int i = 0; i < n; i++)
					path[i] = forward ? rev[n - 1 - i] : rev[i];
				*len = n;
				return next;
			}
			if (tail < max_classes)
				bfs_queue[tail++] = next;
		}
	}
	return 0;
}

/* --- reports: gathered under the locks, printed after the validator is off --- */

/* A class's printable name: its key's, or the keyless lock's address. */
struct class_name {
	char text[64];
};

class_name name_of(u16 id)
{
	class_name n;
	if (!id || id >= nr_classes)
		scnprintf(n.text, sizeof(n.text), "(unknown class)");
	else if (classes[id].name && classes[id].subclass)
		scnprintf(n.text, sizeof(n.text), "%s/%u", classes[id].name, classes[id].subclass);
	else if (classes[id].name)
		scnprintf(n.text, sizeof(n.text), "%s", classes[id].name);
	else
		scnprintf(n.text, sizeof(n.text), "lock@%pS", classes[id].addr);
	return n;
}

void print_held(const struct task_struct *p, const struct lockdep_task *r)
{
	if (!r->depth) {
		printk(KERN_ERR "%s/%d holds no lock\n", p->comm, p->pid);
		return;
	}
	printk(KERN_ERR "%s/%d holds %u lock%s:\n", p->comm, p->pid, r->depth, r->depth == 1 ? "" : "s");
	for (unsigned int i = 0; i < r->depth; i++)
		printk(KERN_ERR " #%u: %s, taken at %pS%s\n", i, name_of(r->held[i].class_id).text,
		       (void *)r->held[i].ip, (r->held[i].flags & LOCKDEP_TRY) ? " (trylock)" : "");
}

void report_header(const char *what)
{
	nr_reports++;
	printk(KERN_ERR "\n=====================================================\n");
	printk(KERN_ERR "lock validator: %s\n", what);
	printk(KERN_ERR "-----------------------------------------------------\n");
}

void report_end(bool off)
{
	if (off)
		printk(KERN_ERR "lock validator: switched off\n");
	dump_stack();
	printk(KERN_ERR "=====================================================\n");
}

/* Switches the validator off; true for the one caller that gets to report. */
bool switch_off()
{
	return debug_locks_off() || debug_locks_silent;
}

/*
 * The reports are out of line: every acquisition runs the validator on its
 * task's stack, which must not carry their buffers.
 */

/* Called with interrupts off and graph_lock held; releases it. */
__noinline __cold void report_cycle(struct lockdep_task *r, u16 held_cls, u16 new_cls, unsigned long ip,
				    const u16 *path, unsigned int len)
{
	dep_edge chain[max_path];
	for (unsigned int i = 0; i < len; i++)
		chain[i] = edges[path[i]];
	bool mine = switch_off();
	arch_spin_unlock(&graph_lock);
	if (!mine)
		return;

	struct task_struct *p = get_current();
	report_header("possible circular locking dependency");
	printk(KERN_ERR "%s/%d is trying to take %s at %pS\n", p->comm, p->pid, name_of(new_cls).text,
	       (void *)ip);
	printk(KERN_ERR "while holding %s; the chain of this task:\n", name_of(held_cls).text);
	print_held(p, r);
	printk(KERN_ERR "but %s was taken before %s elsewhere; the chain recorded then:\n", name_of(new_cls).text,
	       name_of(held_cls).text);
	for (unsigned int i = 0; i < len; i++) {
		printk(KERN_ERR " -> %s, taken at %pS\n", name_of(chain[i].from).text, (void *)chain[i].from_ip);
		printk(KERN_ERR "    then %s, taken at %pS\n", name_of(chain[i].to).text, (void *)chain[i].to_ip);
	}
	printk(KERN_ERR "each waits for the other: a possible deadlock\n");
	report_end(true);
}

/* A class used in an interrupt and taken with it enabled; called with graph_lock held, releases it. */
__noinline __cold void report_inconsistent(struct lockdep_task *r, u16 cls, unsigned int bit, unsigned long ip,
					   unsigned int other)
{
	unsigned long other_ip = classes[cls].usage_ip[other];
	bool mine = switch_off();
	arch_spin_unlock(&graph_lock);
	if (!mine)
		return;
	struct task_struct *p = get_current();
	report_header("inconsistent lock state");
	printk(KERN_ERR "%s/%d takes %s %s at %pS\n", p->comm, p->pid, name_of(cls).text, usage_text[bit],
	       (void *)ip);
	printk(KERN_ERR "but it was taken %s at %pS\n", usage_text[other], (void *)other_ip);
	printk(KERN_ERR "an interrupt that takes it on a CPU that holds it waits forever\n");
	print_held(p, r);
	report_end(true);
}

/*
 * A class used in an interrupt (safe) is held, through the chain, while a
 * class taken with that interrupt on (unsafe) is taken.  Called with
 * graph_lock held; releases it.  The chain runs from safe to unsafe; an
 * entry 0 stands for the take being checked, of taken while held is held.
 */
__noinline __cold void report_irq_order(struct lockdep_task *r, unsigned int kind, u16 safe, u16 unsafe,
					const u16 *path, unsigned int len, u16 held, u16 taken, unsigned long ip)
{
	dep_edge chain[2 * max_path + 1];
	for (unsigned int i = 0; i < len; i++)
		chain[i] = path[i] ? edges[path[i]] : dep_edge{ .from = held, .to = taken, .next_out = 0, .next_in = 0,
								 .from_ip = 0, .to_ip = ip };
	unsigned long safe_ip = classes[safe].usage_ip[kind];
	unsigned long unsafe_ip = classes[unsafe].usage_ip[kind + 1];
	bool mine = switch_off();
	arch_spin_unlock(&graph_lock);
	if (!mine)
		return;
	const char *irq = kind == used_in_hardirq ? "hardirq" : "softirq";
	struct task_struct *p = get_current();
	char what[80];
	scnprintf(what, sizeof(what), "%s-safe lock held while a %s-unsafe lock is taken", irq, irq);
	report_header(what);
	printk(KERN_ERR "%s/%d at %pS\n", p->comm, p->pid, (void *)ip);
	printk(KERN_ERR "%s was taken %s at %pS\n", name_of(safe).text, usage_text[kind], (void *)safe_ip);
	printk(KERN_ERR "%s was taken %s at %pS\n", name_of(unsafe).text, usage_text[kind + 1], (void *)unsafe_ip);
	printk(KERN_ERR "the chain from the first to the second:\n");
	for (unsigned int i = 0; i < len; i++) {
		if (chain[i].from_ip)
			printk(KERN_ERR " -> %s, taken at %pS\n", name_of(chain[i].from).text, (void *)chain[i].from_ip);
		else
			printk(KERN_ERR " -> %s, held by this task\n", name_of(chain[i].from).text);
		printk(KERN_ERR "    then %s, taken at %pS\n", name_of(chain[i].to).text, (void *)chain[i].to_ip);
	}
	printk(KERN_ERR "a CPU holding the second may be interrupted into waiting for the first\n");
	printk(KERN_ERR "while another CPU holds the first and waits for the second: a deadlock\n");
	print_held(p, r);
	report_end(true);
}

/*
 * Called with interrupts off and graph_lock held.  Records the uses this
 * acquisition makes of cls and checks them; false when a fault was
 * reported (graph_lock is released then).
 */
/* The uses of its class that an acquisition in this context makes. */
unsigned int uses_of(unsigned int flags, bool irqs_were_on)
{
	unsigned int uses = 0;
	if (!(flags & LOCKDEP_TRY)) {
		if (in_irq())
			uses |= 1u << used_in_hardirq;
		else if (in_serving_softirq())
			uses |= 1u << used_in_softirq;
	}
	if (irqs_were_on) {
		uses |= 1u << enabled_hardirq;
		if (!softirq_count())
			uses |= 1u << enabled_softirq;
	}
	if (flags & LOCKDEP_READ)
		uses <<= read_usage;
	return uses;
}

bool mark_usage(struct lockdep_task *r, u16 cls, unsigned int flags, bool irqs_were_on, unsigned long ip)
{
	unsigned int uses = uses_of(flags, irqs_were_on) & ~(unsigned int)classes[cls].usage;
	for (unsigned int bit = 0; bit < nr_usage; bit++) {
		if (!(uses & (1u << bit)))
			continue;
		unsigned int other = opposite_usage(bit);
		/* A reader conflicts with the writer's other use; a writer with both. */
		unsigned int against = 1u << other;
		if (bit < read_usage)
			against |= 1u << (other + read_usage);
		if (classes[cls].usage & against) {
			unsigned int seen = (classes[cls].usage & (1u << other)) ? other : other + read_usage;
			report_inconsistent(r, cls, bit, ip, seen);
			return false;
		}
		classes[cls].usage |= (u8)(1u << bit);
		classes[cls].usage_ip[bit] = ip;
		if (bit >= read_usage)
			continue;
		/* A new use in an interrupt looks forward for unsafe classes, a new enabled use back for safe ones. */
		u16 path[max_path];
		unsigned int len = 0;
		bool safe = !(bit & 1u);
		u16 found = find_usage(cls, safe, 1u << other, path, &len);
		if (found) {
			unsigned int kind = bit & ~1u;
			report_irq_order(r, kind, safe ? cls : found, safe ? found : cls, path, len, 0, 0, ip);
			return false;
		}
	}
	return true;
}

/*
 * Called with graph_lock held before the edge held -> cls is added: a
 * class used in an interrupt that leads to held, and one taken with it on
 * that cls leads to, would be joined by it.  False when that was reported
 * (graph_lock is released then).
 */
bool check_edge_usage(struct lockdep_task *r, u16 held, u16 cls, unsigned long ip)
{
	for (unsigned int kind = used_in_hardirq; kind <= used_in_softirq; kind += 2) {
		u16 back[max_path], fwd[max_path];
		unsigned int nback = 0, nfwd = 0;
		u16 safe = find_usage(held, false, 1u << kind, back, &nback);
		if (!safe)
			continue;
		u16 unsafe = find_usage(cls, true, 1u << (kind + 1), fwd, &nfwd);
		if (!unsafe)
			continue;
		u16 path[2 * max_path + 1];
		unsigned int len = 0;
		for (unsigned int i = 0; i < nback; i++)
			path[len++] = back[i];
		path[len++] = 0;
		for (unsigned int i = 0; i < nfwd; i++)
			path[len++] = fwd[i];
		report_irq_order(r, kind, safe, unsafe, path, len, held, cls, ip);
		return false;
	}
	return true;
}

/* Reports a fault of the current task's record; called with interrupts off and no validator lock. */
__noinline __cold void report_task(const char *what, struct task_struct *p, const struct lockdep_task *r, u16 cls,
				   unsigned long ip, bool off)
{
	if (off && !switch_off())
		return;
	report_header(what);
	if (cls)
		printk(KERN_ERR "%s/%d: %s at %pS\n", p->comm, p->pid, name_of(cls).text, (void *)ip);
	print_held(p, r);
	report_end(off);
}

__noinline __cold void table_full(const char *what)
{
	if (!switch_off())
		return;
	report_header(what);
	printk(KERN_ERR "%u classes, %u edges\n", nr_classes, nr_edges);
	report_end(true);
}

void remove_held(struct lockdep_task *r, unsigned int i)
{
	for (; i + 1 < r->depth; i++)
		r->held[i] = r->held[i + 1];
	r->depth--;
}

int find_held(const struct lockdep_task *r, const struct lockdep_map *map)
{
	for (int i = (int)r->depth - 1; i >= 0; i--)
		if (r->held[i].map == map)
			return i;
	return -1;
}

/*
 * Called with interrupts off, without graph_lock: whether this acquisition
 * would add nothing to the graph and find nothing (its class made, no
 * other lock of the class held, its uses in this context recorded, an
 * edge from each held lock to it already there).  Then the validator's
 * lock is not taken at all: both CPUs take locks all the time, and with
 * that lock taken each time a CPU that its host holds back inside it
 * (an emulator on a loaded host) stops the other at its next lock.  A
 * miss only sends the acquisition the way that takes the lock.
 */
bool known_acquisition(const struct lockdep_task *r, u16 cls, unsigned int flags, bool irqs_were_on)
{
	unsigned int usage = __atomic_load_n(&classes[cls].usage, __ATOMIC_ACQUIRE);
	if (uses_of(flags, irqs_were_on) & ~usage)
		return false;
	for (unsigned int i = 0; i < r->depth; i++) {
		u16 held = r->held[i].class_id;
		if (held == cls || (!(flags & LOCKDEP_TRY) && !find_edge(held, cls)))
			return false;
	}
	return true;
}

} // namespace

extern "C" {

void lock_acquire(struct lockdep_map *map, unsigned int flags, unsigned long ip)
{
	if (!validating())
		return;
	unsigned long irqflags = arch_local_irq_save();
	struct task_struct *p = get_current();
	struct lockdep_task *r = record_of(p);
	u16 known = known_class(map, (flags >> 8) & LOCKDEP_MAX_SUBCLASS);
	if (known && known_acquisition(r, known, flags, !arch_irqs_disabled_flags(irqflags))) {
		if (r->depth >= LOCKDEP_MAX_DEPTH)
			report_task("too many locks held", p, r, known, ip, true);
		else
			r->held[r->depth++] = { .map = map, .ip = ip, .class_id = known, .flags = (u16)(flags & 0xff) };
		arch_local_irq_restore(irqflags);
		return;
	}

	arch_spin_lock(&graph_lock);
	u16 cls = class_of(map, (flags >> 8) & LOCKDEP_MAX_SUBCLASS);
	if (!cls) {
		arch_spin_unlock(&graph_lock);
		table_full("too many lock classes");
		goto out;
	}

	for (unsigned int i = 0; i < r->depth; i++) {
		const struct held_lock *h = &r->held[i];
		if (h->class_id != cls)
			continue;
		if (h->map == map && (flags & h->flags & LOCKDEP_READ))
			continue;
		/* The wound/wait lock itself answers a second take of the same lock. */
		if (flags & h->flags & LOCKDEP_NEST)
			continue;
		/* A trylock of another lock of the class cannot wait for it. */
		if ((flags & LOCKDEP_TRY) && h->map != map)
			continue;
		arch_spin_unlock(&graph_lock);
		report_task(h->map == map ? "recursive take of a lock already held"
					  : "possible recursive locking: a second lock of a class held",
			    p, r, cls, ip, true);
		goto out;
	}

	if (!mark_usage(r, cls, flags, !arch_irqs_disabled_flags(irqflags), ip))
		goto out;

	if (!(flags & LOCKDEP_TRY)) {
		for (int i = (int)r->depth - 1; i >= 0; i--) {
			const struct held_lock *h = &r->held[i];
			/* A nested reader or wound/wait lock of the class: no edge to itself. */
			if (h->class_id == cls || find_edge(h->class_id, cls))
				continue;
			u16 path[max_path];
			unsigned int len = 0;
			if (find_path(cls, h->class_id, path, &len)) {
				report_cycle(r, h->class_id, cls, ip, path, len);
				goto out;
			}
			if (!check_edge_usage(r, h->class_id, cls, ip))
				goto out;
			if (!add_edge(h->class_id, cls, h->ip, ip)) {
				arch_spin_unlock(&graph_lock);
				table_full("too many lock dependencies");
				goto out;
			}
		}
	}
	arch_spin_unlock(&graph_lock);

	if (r->depth >= LOCKDEP_MAX_DEPTH) {
		report_task("too many locks held", p, r, cls, ip, true);
		goto out;
	}
	r->held[r->depth++] = { .map = map, .ip = ip, .class_id = cls, .flags = (u16)(flags & 0xff) };
out:
	arch_local_irq_restore(irqflags);
}

__noinline void lock_release(struct lockdep_map *map, unsigned long ip)
{
	if (!validating())
		return;
	if (!ip)
		ip = _RET_IP_;
	unsigned long irqflags = arch_local_irq_save();
	struct task_struct *p = get_current();
	struct lockdep_task *r = record_of(p);
	int i = find_held(r, map);
	if (i >= 0) {
		remove_held(r, (unsigned int)i);
	} else if (!r->partial) {
		u16 cls = 0;
		arch_spin_lock(&graph_lock);
		cls = class_of(map, 0);
		arch_spin_unlock(&graph_lock);
		report_task("release of a lock not held", p, r, cls, ip, true);
	}
	arch_local_irq_restore(irqflags);
}

int lock_is_held(const struct lockdep_map *map)
{
	if (!validating())
		return -1;
	unsigned long irqflags = arch_local_irq_save();
	struct lockdep_task *r = record_of(get_current());
	int ret = find_held(r, map) >= 0 ? 1 : r->partial ? -1 : 0;
	arch_local_irq_restore(irqflags);
	return ret;
}

__noinline void lockdep_assert_failed(const struct lockdep_map *map, const char *expr)
{
	unsigned long ip = _RET_IP_;
	unsigned long irqflags = arch_local_irq_save();
	struct task_struct *p = get_current();
	struct lockdep_task *r = record_of(p);
	report_header("a lock asserted held is not held");
	printk(KERN_ERR "%s/%d: %s (%s) at %pS\n", p->comm, p->pid, expr,
	       map->key ? map->key->name : "keyless", (void *)ip);
	print_held(p, r);
	report_end(false);
	arch_local_irq_restore(irqflags);
}

void lockdep_assert_no_locks(const char *where)
{
	if (!validating())
		return;
	unsigned long irqflags = arch_local_irq_save();
	struct task_struct *p = get_current();
	struct lockdep_task *r = record_of(p);
	if (r->depth) {
		char what[96];
		scnprintf(what, sizeof(what), "locks held at %s", where);
		report_task(what, p, r, 0, 0, true);
	}
	arch_local_irq_restore(irqflags);
}

void lockdep_sched_handoff(struct task_struct *prev, struct lockdep_map *map, bool prev_dead)
{
	if (!validating())
		return;
	unsigned long irqflags = arch_local_irq_save();
	struct lockdep_task *r = &prev->lockdep;
	if (r->owner == prev && r->gen == record_gen) {
		int i = find_held(r, map);
		if (i >= 0) {
			/* The task switched to releases the lock: the entry moves to it. */
			struct lockdep_task *to = record_of(get_current());
			if (to != r && to->depth < LOCKDEP_MAX_DEPTH)
				to->held[to->depth++] = r->held[i];
			remove_held(r, (unsigned int)i);
		}
		if (prev_dead && r->depth)
			report_task("a task died holding locks", prev, r, 0, 0, true);
	}
	arch_local_irq_restore(irqflags);
}

unsigned int lockdep_reports(void)
{
	return __atomic_load_n(&nr_reports, __ATOMIC_RELAXED);
}

void lockdep_ktest_rearm(struct lock_class_key *const *keys, unsigned int n, unsigned int reports)
{
	unsigned long irqflags = arch_local_irq_save();
	arch_spin_lock(&graph_lock);
	/* The planted classes lose their edges: keep the others, in their order. */
	memset(edge_hash, 0, sizeof(edge_hash));
	for (unsigned int c = 1; c < nr_classes; c++)
		classes[c].first_out = classes[c].first_in = 0;
	for (unsigned int k = 0; k < n; k++) {
		if (keys[k] && keys[k]->id) {
			classes[keys[k]->id].usage = 0;
			memset(classes[keys[k]->id].usage_ip, 0, sizeof(classes[keys[k]->id].usage_ip));
		}
	}
	for (unsigned int e = 1; e < nr_edges; e++) {
		bool planted = false;
		for (unsigned int k = 0; k < n; k++)
			planted |= keys[k] && keys[k]->id && (edges[e].from == keys[k]->id || edges[e].to == keys[k]->id);
		if (planted) {
			edges[e].from = edges[e].to = 0;
			continue;
		}
		if (!edges[e].from)
			continue;
		edges[e].next_out = classes[edges[e].from].first_out;
		classes[edges[e].from].first_out = (u16)e;
		edges[e].next_in = classes[edges[e].to].first_in;
		classes[edges[e].to].first_in = (u16)e;
		hash_edge((u16)e);
	}
	record_gen++;
	nr_reports = reports;
	/* The caller holds no lock: its record is complete from here on. */
	struct lockdep_task *r = record_of(get_current());
	r->partial = false;
	arch_spin_unlock(&graph_lock);
	__atomic_store_n(&debug_locks, 1, __ATOMIC_RELAXED);
	arch_local_irq_restore(irqflags);
}

} // extern "C"
