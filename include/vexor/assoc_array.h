/*
 * Associative arrays: a tree that maps index keys of any length to objects,
 * read under RCU without locks and changed by one writer at a time.  A
 * change is prepared as an edit script that holds every allocation it
 * needs, then applied (a fixed series of pointer stores; the replaced
 * parts are freed after a grace period) or cancelled.  The user supplies
 * the key handling in an assoc_array_ops table and serialises writers.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

/* A tagged tree pointer: a leaf (the object), a node or a shortcut. */
struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr *root; /* top node or shortcut, null when empty */
	unsigned long leaf_count;     /* objects in the array */
};

/*
 * Key handling of one kind of array.  All slots are mandatory.  They are
 * called from readers under the RCU read lock and from the writer, so they
 * must not sleep.
 */
struct assoc_array_ops {
	/* The 32 bits of the index key from bit (level & ~31) upward. */
	u32 (*get_key_chunk)(const void *index_key, int level);
	/* The same for the object's own key. */
	u32 (*get_object_key_chunk)(const void *object, int level);
	/* True when the object's key is the index key. */
	bool (*compare_object)(const void *object, const void *index_key);
	/* The first bit position where the object's key and the index key differ (>= 0). */
	int (*diff_objects)(const void *object, const void *index_key);
	/* Drop the array's reference to the object; called after a grace period. */
	void (*free_object)(void *object);
};

struct assoc_array_edit;

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

#ifdef __cplusplus
extern "C" {
#endif

/* Readers: call under the RCU read lock (or with writers excluded). */
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);

/* Writers: serialised by the user. */
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
[[nodiscard]] int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
				 bool (*iterator)(void *object, void *iterator_data), void *iterator_data);

#ifdef __cplusplus
}
#endif
