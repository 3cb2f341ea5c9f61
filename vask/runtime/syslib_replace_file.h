#ifndef VASK_SYSLIB_REPLACE_FILE_H
#define VASK_SYSLIB_REPLACE_FILE_H

// A server file replaced whole: the text goes to a new temporary file beside it (created
// exclusively under an unforeseeable name, never through a link) which is then renamed over
// the old one, so that readers never see half a file. Writers of one path within a process
// serialise themselves.

#include <string>
#include <sys/types.h>

// 0, or -1 when the temporary file could not be written or renamed (it is removed). A mode
// of 0 keeps the umask's; any other is set on the file as given.
int replaceFileContents(const char* path, const std::string& text, mode_t mode = 0);

#endif
