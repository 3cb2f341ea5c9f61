#ifndef VASK_CSVLIB_FILES_H
#define VASK_CSVLIB_FILES_H

// Creates a directory with all its parents (at most 128 characters of the path). New
// directories get mode 0755 through the umask; existing ones are left as they are. -1 on
// success; 0 when one could not be made, logged as an ERROR when logFlag is set.
int makeDirectoryPath(const char* path, int logFlag);

#endif
