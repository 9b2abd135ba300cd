/*
 * Device properties read from the property set attached to a device.  A
 * node that is not a property set (or none at all) reads as a set
 * without entries, so a driver asking a device that nothing described
 * gets -ENODATA, the same answer as for a name the table lacks.
 */
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/property.h>
#include <vexor/string.h>

namespace {

const struct property_entry *pset_find(struct fwnode_handle *fwnode, const char *name)
{
	if (!fwnode || fwnode->type != FWNODE_PDATA)
		return nullptr;
	const struct property_set *pset = container_of(fwnode, struct property_set, fwnode);
	for (const struct property_entry *p = pset->properties; p && p->name; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

size_t item_size(enum dev_prop_type type)
{
	switch (type) {
	case DEV_PROP_U8:
		return 1;
	case DEV_PROP_U16:
		return 2;
	case DEV_PROP_U32:
		return 4;
	case DEV_PROP_U64:
		return 8;
	case DEV_PROP_STRING:
		return sizeof(const char *);
	}
	return 0;
}

int pset_read(struct fwnode_handle *fwnode, const char *name, enum dev_prop_type type, void *val, size_t nval)
{
	const struct property_entry *prop = pset_find(fwnode, name);
	if (!prop)
		return -ENODATA;
	if (prop->type != type)
		return -EPROTO;
	if (!val)
		return (int)prop->nval;
	if (prop->nval < nval)
		return -EOVERFLOW;
	size_t size = item_size(type);
	if (!size)
		return -EINVAL;
	memcpy(val, prop->value.raw_data, size * nval);
	return 0;
}

} // namespace

void device_add_property_set(struct device *dev, struct property_set *pset)
{
	if (pset)
		pset->fwnode.type = FWNODE_PDATA;
	set_secondary_fwnode(dev, pset ? &pset->fwnode : nullptr);
}

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname)
{
	return pset_find(fwnode, propname) != nullptr;
}

bool device_property_present(struct device *dev, const char *propname)
{
	return fwnode_property_present(dev->fwnode, propname);
}

int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return pset_read(fwnode, propname, DEV_PROP_U8, val, nval);
}

int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return pset_read(fwnode, propname, DEV_PROP_U16, val, nval);
}

int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return pset_read(fwnode, propname, DEV_PROP_U32, val, nval);
}

int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return pset_read(fwnode, propname, DEV_PROP_U64, val, nval);
}

int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval)
{
	return pset_read(fwnode, propname, DEV_PROP_STRING, val, nval);
}

int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev->fwnode, propname, val, nval);
}

int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev->fwnode, propname, val, nval);
}

int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev->fwnode, propname, val, nval);
}

int fwnode_property_read_string(struct fwnode_handle *, const char *, const char **)
{
	return -ENXIO;
}

int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev->fwnode, propname, val);
}

struct fwnode_handle *device_get_next_child_node(struct device *, struct fwnode_handle *)
{
	return nullptr;
}

unsigned int device_get_child_node_count(struct device *)
{
	return 0;
}

void fwnode_handle_put(struct fwnode_handle *) {}

bool device_dma_is_coherent(struct device *)
{
	return false;
}
