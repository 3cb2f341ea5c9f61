#ifndef VASK_SYSLIB_DUMP_INTERNAL_H
#define VASK_SYSLIB_DUMP_INTERNAL_H

namespace vask {

// reformat for a source that holds sourceCount elements (a link's or a global's buffer, sized
// by what came from the network): a char source becomes one name of at most sourceCount of its
// characters, nothing read past them, the rest of the name cleared. Every other conversion is
// reformat's.
int reformatWithin(void* destination, int destinationFormat, const void* source, int sourceFormat, int count,
                   int sourceCount);

} // namespace vask

#endif
