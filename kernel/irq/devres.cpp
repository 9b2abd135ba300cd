/*
 * Device-managed interrupts: a request recorded on the device, so that
 * releasing the device's resources when its driver lets go frees the line
 * without the driver having to.  The record is the two words that
 * free_irq needs.
 */
#include <vexor/bug.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/interrupt.h>

namespace {

struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

void devm_irq_release(struct device *, void *res)
{
	struct irq_devres *dr = static_cast<struct irq_devres *>(res);
	free_irq(dr->irq, dr->dev_id);
}

int devm_irq_match(struct device *, void *res, void *data)
{
	struct irq_devres *a = static_cast<struct irq_devres *>(res);
	struct irq_devres *b = static_cast<struct irq_devres *>(data);
	return a->irq == b->irq && a->dev_id == b->dev_id;
}

/* Allocates the record, runs the request and keeps the record if it succeeded. */
template <typename Request>
int devm_request(struct device *dev, unsigned int irq, void *dev_id, Request request)
{
	struct irq_devres *dr =
		static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	int rc = request();
	if (rc < 0) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return rc;
}

} // namespace

extern "C" {

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			      unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request(dev, irq, dev_id, [&] {
		return request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
	});
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request(dev, irq, dev_id, [&] {
		return request_any_context_irq(irq, handler, irqflags, devname, dev_id);
	});
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match_data = { irq, dev_id };
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
	free_irq(irq, dev_id);
}

} // extern "C"
