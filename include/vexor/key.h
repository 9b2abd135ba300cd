/*
 * What credentials need of the key-retention service: references on keys
 * and the notices of fsuid/fsgid changes.
 * No key can be made until the key service exists, so every key pointer
 * in a credentials record is null: security/keys/key.cpp holds the fast
 * paths for that, and install_thread_keyring_to_cred is a stand-in.
 */
#pragma once

struct key;
struct cred;
struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

struct key *key_get(struct key *key);
void key_put(struct key *key);
void key_fsuid_changed(struct task_struct *task);
void key_fsgid_changed(struct task_struct *task);
int install_thread_keyring_to_cred(struct cred *new_cred);

#ifdef __cplusplus
}
#endif
