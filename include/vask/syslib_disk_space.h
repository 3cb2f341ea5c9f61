#ifndef VASK_SYSLIB_DISK_SPACE_H
#define VASK_SYSLIB_DISK_SPACE_H

// Free space of a file system, for the disk-space alarms and the history's scavenger.

#include <cstdint>

// The blocks available to unprivileged users on the file system of path, in its block size;
// 0 for a null path. When the file system cannot be asked the failure is logged and the
// answer is the largest count, so that no removal or alarm follows.
std::uint64_t getAvailableDiskSpaceInBlocks(const char* path);

#endif
