/*
 * Device properties: named integers, integer arrays and strings that
 * drivers read from their device, whatever described it.  No firmware
 * description exists here; the one source is a property set that board
 * or driver code attaches to a device, a static table of named, typed
 * arrays ending in an entry with a null name.  A device's firmware node
 * may carry a secondary one: the set goes there when the device already
 * has a primary node.
 */
#pragma once

#include <vexor/types.h>

struct device;

enum fwnode_type : u32 {
	FWNODE_INVALID = 0,
	FWNODE_OF = 1,
	FWNODE_ACPI = 2,
	FWNODE_PDATA = 3,
};

/* secondary: the next node of the chain; a secondary node's own holds ERR_PTR(-ENODEV). */
struct fwnode_handle {
	enum fwnode_type type;
	struct fwnode_handle *secondary;
};

enum dev_prop_type : u32 {
	DEV_PROP_U8 = 0,
	DEV_PROP_U16 = 1,
	DEV_PROP_U32 = 2,
	DEV_PROP_U64 = 3,
	DEV_PROP_STRING = 4,
};

struct property_entry {
	const char *name;                       /* null ends a table */
	enum dev_prop_type type;
	size_t nval;
	union {
		const void *raw_data;
		const u8 *u8_data;
		const u16 *u16_data;
		const u32 *u32_data;
		const u64 *u64_data;
		const char *const *str;
	} value;
};

struct property_set {
	struct fwnode_handle fwnode;
	const struct property_entry *properties;
};

#ifdef __cplusplus
extern "C" {
#endif

void device_add_property_set(struct device *dev, struct property_set *pset);

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname);
bool device_property_present(struct device *dev, const char *propname);

/*
 * Array reads: 0 with nval items copied, the number of values when val
 * is null, -ENODATA for a missing name (or no property set at all),
 * -EPROTO for a different type, -EOVERFLOW when fewer values exist than
 * asked for.  Strings are copied as pointers.
 */
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval);

/* A single string comes only from firmware descriptions, which do not exist here: always -ENXIO. */
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val);
int device_property_read_string(struct device *dev, const char *propname, const char **val);

struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
unsigned int device_get_child_node_count(struct device *dev);
void fwnode_handle_put(struct fwnode_handle *fwnode);
bool device_dma_is_coherent(struct device *dev);

#ifdef __cplusplus
}
#endif

static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
