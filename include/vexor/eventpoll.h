/*
 * Event poll as the rest of the kernel sees it: the call the open-file
 * layer makes when the last reference of a watched file goes, and the
 * fs.epoll sysctl directory.
 */
#pragma once

struct file;
struct ctl_table;

#ifdef __cplusplus
extern "C" {
#endif

/* Removes every event-poll item that watches file; may sleep. */
void eventpoll_release_file(struct file *file);

/* The rows of fs.epoll (max_user_watches), for registration by path. */
extern struct ctl_table epoll_table[];

long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, unsigned long event);
long sys_epoll_wait(int epfd, unsigned long events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, unsigned long events, int maxevents, int timeout, unsigned long sigmask,
		     size_t sigsetsize);

#ifdef __cplusplus
}
#endif
