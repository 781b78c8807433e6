/*
 * Replacing the mount and umount system calls of the CIFS fetcher.
 *
 * For tests and integrators: a kernel without CIFS support can still run a
 * cifs:// fetch end to end when these hooks put, for example, a bind mount of
 * a local directory in place of the share. The hooks receive exactly what the
 * system calls would get (source, target, file system type, flags, option
 * text) and answer as they do: 0 on success, -1 with errno set on failure.
 */
#ifndef ZOKFW_MOUNT_HOOKS_H
#define ZOKFW_MOUNT_HOOKS_H

#include "common.h"

ZOKFW_BEGIN_DECLS

/* Stand-ins for mount(2) and umount(2), same arguments and answers. */
typedef int (*zokfw_mount_fn)(const char *source, const char *target, const char *fstype,
                              unsigned long flags, const void *data);
typedef int (*zokfw_umount_fn)(const char *target);

/* Installs the hooks; a null pointer restores the system call it stands for.
 * Process-wide and unsynchronised: set them before a fetch starts, not during
 * one. */
ZOKFW_EXPORT void zokfw_set_mount_hooks(zokfw_mount_fn mount_fn, zokfw_umount_fn umount_fn);

ZOKFW_END_DECLS

#endif
