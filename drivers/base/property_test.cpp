/*
 * In-kernel tests of device properties: typed array reads with their
 * count queries and errors, string arrays copied as pointers, a device
 * without a set, and where the set goes when the device already has a
 * primary node.
 */
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/property.h>
#include <vexor/string.h>

namespace {

constexpr u32 clocks[] = { 27000000, 54000000, 108000000 };
constexpr u8 lanes[] = { 4 };
constexpr u64 big[] = { 0x123456789abcdef0ULL, 7 };
const char *const names[] = { "tx", "rx" };

const property_entry kt_props[] = {
	{ .name = "clock-frequencies", .type = DEV_PROP_U32, .nval = 3, .value = { .u32_data = clocks } },
	{ .name = "lanes", .type = DEV_PROP_U8, .nval = 1, .value = { .u8_data = lanes } },
	{ .name = "window", .type = DEV_PROP_U64, .nval = 2, .value = { .u64_data = big } },
	{ .name = "channel-names", .type = DEV_PROP_STRING, .nval = 2, .value = { .str = names } },
	{},
};

} // namespace

/*
 * Reads by type: the whole or a leading part of an array, a count query
 * with no destination, -EOVERFLOW for more than there is, -EPROTO for
 * the wrong type and -ENODATA for a missing name; a single string always
 * -ENXIO.  A device that nothing described answers -ENODATA to all.
 */
KTEST(property, typed_array_reads_and_their_errors, KTEST_STAGE_LATE)
{
	static struct property_set pset;
	pset = { .fwnode = {}, .properties = kt_props };
	static struct device dev;
	dev = {};
	device_add_property_set(&dev, &pset);
	KT_EXPECT(t, dev.fwnode == &pset.fwnode);
	KT_EXPECT_EQ(t, (u32)pset.fwnode.type, (u32)FWNODE_PDATA);

	u32 v32[4] = {};
	KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "clock-frequencies", v32, 3), 0);
	KT_EXPECT(t, v32[0] == 27000000 && v32[1] == 54000000 && v32[2] == 108000000);
	memset(v32, 0, sizeof(v32));
	KT_EXPECT_EQ(t, device_property_read_u32_array(&dev, "clock-frequencies", v32, 2), 0);
	KT_EXPECT(t, v32[1] == 54000000 && v32[2] == 0);
	KT_EXPECT_EQ(t, device_property_read_u32(&dev, "clock-frequencies", v32), 0);
	u64 v64[2] = {};
	KT_EXPECT_EQ(t, device_property_read_u64_array(&dev, "window", v64, 2), 0);
	KT_EXPECT(t, v64[0] == 0x123456789abcdef0ULL && v64[1] == 7);
	u8 v8 = 0;
	KT_EXPECT_EQ(t, device_property_read_u8_array(&dev, "lanes", &v8, 1), 0);
	KT_EXPECT_EQ(t, v8, 4);
	const char *s[2] = {};
	KT_EXPECT_EQ(t, device_property_read_string_array(&dev, "channel-names", s, 2), 0);
	KT_EXPECT(t, s[0] == names[0] && s[1] == names[1]);

	u16 v16[4];
	struct {
		const char *what;
		int got;
		int want;
	} const cases[] = {
		{ "count of u32", device_property_read_u32_array(&dev, "clock-frequencies", nullptr, 0), 3 },
		{ "count of strings", device_property_read_string_array(&dev, "channel-names", nullptr, 0), 2 },
		{ "too many", device_property_read_u32_array(&dev, "clock-frequencies", v32, 4), -EOVERFLOW },
		{ "u32 as u16", device_property_read_u16_array(&dev, "clock-frequencies", v16, 1), -EPROTO },
		{ "string as u32", device_property_read_u32_array(&dev, "channel-names", v32, 1), -EPROTO },
		{ "missing", device_property_read_u32_array(&dev, "no-such", v32, 1), -ENODATA },
		{ "single string", device_property_read_string(&dev, "channel-names", s), -ENXIO },
	};
	for (const auto &c : cases)
		if (c.got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, c.got, c.want);
	KT_EXPECT(t, device_property_present(&dev, "lanes"));
	KT_EXPECT(t, !device_property_present(&dev, "no-such"));

	static struct device bare;
	bare = {};
	KT_EXPECT_EQ(t, device_property_read_u32_array(&bare, "clock-frequencies", v32, 1), -ENODATA);
	KT_EXPECT_EQ(t, device_property_read_u32_array(&bare, "clock-frequencies", nullptr, 0), -ENODATA);
	KT_EXPECT(t, !device_property_present(&bare, "lanes"));
	KT_EXPECT_EQ(t, device_property_read_string(&bare, "x", s), -ENXIO);
	KT_EXPECT(t, device_get_next_child_node(&dev, nullptr) == nullptr);
	KT_EXPECT_EQ(t, device_get_child_node_count(&dev), 0u);
}

/*
 * A set added to a device that already has a primary node becomes that
 * node's secondary (marked as such); removing the primary leaves the set
 * as the device's node, and a new primary keeps it as secondary.
 */
KTEST(property, set_on_a_device_with_a_primary_node_goes_second, KTEST_STAGE_LATE)
{
	static struct fwnode_handle primary, other;
	static struct property_set pset;
	static struct device dev;
	primary = { .type = FWNODE_OF, .secondary = nullptr };
	other = { .type = FWNODE_ACPI, .secondary = nullptr };
	pset = { .fwnode = {}, .properties = kt_props };
	dev = {};
	set_primary_fwnode(&dev, &primary);
	KT_EXPECT(t, dev.fwnode == &primary);
	device_add_property_set(&dev, &pset);
	KT_EXPECT(t, dev.fwnode == &primary && primary.secondary == &pset.fwnode);
	KT_EXPECT(t, IS_ERR(pset.fwnode.secondary));
	/* Reads follow the device's own node, which is not a property set. */
	KT_EXPECT(t, !device_property_present(&dev, "lanes"));

	set_primary_fwnode(&dev, nullptr);
	KT_EXPECT(t, dev.fwnode == &pset.fwnode);
	KT_EXPECT(t, device_property_present(&dev, "lanes"));
	set_primary_fwnode(&dev, &other);
	KT_EXPECT(t, dev.fwnode == &other && other.secondary == &pset.fwnode);
	device_add_property_set(&dev, nullptr);
	KT_EXPECT(t, dev.fwnode == &other && other.secondary == nullptr);
}
