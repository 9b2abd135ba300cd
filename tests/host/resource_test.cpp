/*
 * The resource tree's requests, inserts and releases, on private roots
 * and on the two real ones: where a record goes, what it collides with,
 * and that an insert adopts the children it encloses.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <vexor/errno.h>
#include <vexor/ioport.h>

#include "host_printk.h"

#include "host_warn.h"

namespace {

resource mem(resource_size_t start, resource_size_t end, const char *name)
{
	return resource{ .start = start, .end = end, .name = name, .flags = IORESOURCE_MEM };
}

/* The tree below root, depth first: "name[children]" per record. */
std::string shape(const resource *root)
{
	std::string s;
	for (const resource *r = root->child; r; r = r->sibling) {
		if (!s.empty())
			s += ' ';
		s += r->name;
		EXPECT_EQ(r->parent, root) << r->name;
		if (r->sibling) {
			EXPECT_LT(r->end, r->sibling->start) << r->name << " overlaps its sibling";
		}
		if (r->child)
			s += "[" + shape(r) + "]";
	}
	return s;
}

struct resource_fixture : ::testing::Test {
	resource root = mem(0, 0xffff, "root");
	void SetUp() override { printk_log.clear(); }
};

} // namespace

TEST_F(resource_fixture, request_answers_the_overlapping_child_and_insert_adopts_it)
{
	resource held = mem(0x1800, 0x27ff, "held");
	resource low = mem(0x1000, 0x1fff, "low");
	resource big = mem(0x0, 0x2fff, "big");
	ASSERT_EQ(request_resource(&root, &held), 0);
	EXPECT_EQ(request_resource_conflict(&root, &low), &held);
	EXPECT_EQ(request_resource(&root, &low), -EBUSY);
	EXPECT_EQ(low.parent, nullptr);
	EXPECT_EQ(insert_resource_conflict(&root, &big), nullptr);
	EXPECT_EQ(shape(&root), "big[held]");
}

TEST_F(resource_fixture, requests_keep_children_sorted_and_refuse_bad_ranges)
{
	resource a = mem(0x100, 0x1ff, "a"), b = mem(0x400, 0x4ff, "b"), c = mem(0x200, 0x3ff, "c");
	resource edge = mem(0x4ff, 0x500, "edge");          /* shares b's last address */
	resource empty = mem(0x900, 0x8ff, "empty");        /* ends below its start */
	resource outside = mem(0xff00, 0x10000, "outside"); /* reaches past the root */
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &c), 0);          /* touches both neighbours */
	EXPECT_EQ(shape(&root), "a c b");
	EXPECT_EQ(request_resource_conflict(&root, &edge), &b);
	EXPECT_EQ(request_resource_conflict(&root, &empty), &root);
	EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
	EXPECT_EQ(shape(&root), "a c b");
}

TEST_F(resource_fixture, insert_descends_into_the_record_that_contains_it)
{
	resource ram = mem(0x0, 0xfff, "ram"), code = mem(0x100, 0x1ff, "code"), data = mem(0x200, 0x2ff, "data");
	resource region = mem(0x800, 0xbff, "region"), inner = mem(0x900, 0x9ff, "inner");
	resource around = mem(0x80, 0x3ff, "around");
	ASSERT_EQ(request_resource(&root, &ram), 0);
	ASSERT_EQ(request_resource(&ram, &code), 0);
	ASSERT_EQ(request_resource(&ram, &data), 0);
	ASSERT_EQ(insert_resource(&root, &region), 0);     /* below ram, after its children */
	ASSERT_EQ(insert_resource(&root, &inner), 0);      /* two levels down */
	ASSERT_EQ(insert_resource(&root, &around), 0);     /* adopts code and data */
	EXPECT_EQ(shape(&root), "ram[around[code data] region[inner]]");
	EXPECT_EQ(code.parent, &around);
	EXPECT_EQ(data.sibling, nullptr);
	EXPECT_EQ(around.sibling, &region);
}

TEST_F(resource_fixture, insert_of_an_equal_range_adopts_it)
{
	resource first = mem(0x1000, 0x1fff, "first"), same = mem(0x1000, 0x1fff, "same");
	ASSERT_EQ(request_resource(&root, &first), 0);
	ASSERT_EQ(insert_resource(&root, &same), 0);
	EXPECT_EQ(shape(&root), "same[first]");
}

TEST_F(resource_fixture, insert_refuses_partial_overlaps_and_leaves_the_tree_alone)
{
	struct {
		resource_size_t start, end;
		const char *collides_with;
	} cases[] = {
		{ 0x0f00, 0x10ff, "a" },   /* over a's start */
		{ 0x1f00, 0x20ff, "a" },   /* over a's end */
		{ 0x0800, 0x30ff, "b" },   /* encloses a, cuts into b */
		{ 0x1100, 0x37ff, "a" },   /* from inside a into b */
	};
	resource a = mem(0x1000, 0x1fff, "a"), b = mem(0x3000, 0x3fff, "b");
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	for (const auto &c : cases) {
		resource r = mem(c.start, c.end, "new");
		const resource *conflict = insert_resource_conflict(&root, &r);
		ASSERT_NE(conflict, nullptr) << std::hex << c.start << "-" << c.end;
		EXPECT_STREQ(conflict->name, c.collides_with) << std::hex << c.start << "-" << c.end;
		EXPECT_EQ(insert_resource(&root, &r), -EBUSY);
		EXPECT_EQ(r.parent, nullptr);
		EXPECT_EQ(shape(&root), "a b");
	}
	EXPECT_TRUE(printk_log.empty()) << printk_log;
}

TEST_F(resource_fixture, inserting_a_record_twice_warns_and_changes_nothing)
{
	resource a = mem(0x1000, 0x1fff, "a");
	ASSERT_EQ(insert_resource(&root, &a), 0);
	EXPECT_EQ(insert_resource_conflict(&root, &a), &a);
	EXPECT_NE(printk_log.find("WARNING"), std::string::npos);
	EXPECT_EQ(shape(&root), "a");
}

TEST_F(resource_fixture, release_takes_the_children_along)
{
	resource a = mem(0x1000, 0x1fff, "a"), inner = mem(0x1100, 0x11ff, "inner"), b = mem(0x3000, 0x3fff, "b");
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&a, &inner), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	EXPECT_EQ(release_resource(&a), 0);
	EXPECT_EQ(shape(&root), "b");
	EXPECT_EQ(a.parent, nullptr);
	EXPECT_EQ(shape(&a), "inner");
	EXPECT_EQ(release_resource(&a), -EINVAL);   /* no longer linked */
	/* A record whose parent does not hold it. */
	resource stray = mem(0x5000, 0x5fff, "stray");
	stray.parent = &root;
	EXPECT_EQ(release_resource(&stray), -EINVAL);
	EXPECT_EQ(shape(&root), "b");
	/* The range is free again. */
	resource again = mem(0x1000, 0x1fff, "again");
	EXPECT_EQ(request_resource(&root, &again), 0);
	EXPECT_EQ(shape(&root), "again b");
}

TEST(resource_roots, cover_the_memory_and_port_spaces)
{
	EXPECT_STREQ(iomem_resource.name, "PCI mem");
	EXPECT_EQ(iomem_resource.start, 0u);
	EXPECT_EQ(iomem_resource.end, 0xffffffffu);
	EXPECT_EQ(iomem_resource.flags, (unsigned long)IORESOURCE_MEM);
	EXPECT_STREQ(ioport_resource.name, "PCI IO");
	EXPECT_EQ(ioport_resource.end, 0xffffu);
	EXPECT_EQ(ioport_resource.flags, (unsigned long)IORESOURCE_IO);
	/* A top-level range at the very end of the memory space. */
	resource top = mem(0xfffff000, 0xffffffff, "top");
	ASSERT_EQ(request_resource(&iomem_resource, &top), 0);
	EXPECT_EQ(release_resource(&top), 0);
	resource ports = { .start = 0x3f8, .end = 0x10000, .name = "uart", .flags = IORESOURCE_IO };
	EXPECT_EQ(request_resource_conflict(&ioport_resource, &ports), &ioport_resource);
}
