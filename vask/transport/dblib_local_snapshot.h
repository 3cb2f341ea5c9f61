#ifndef VASK_DBLIB_LOCAL_SNAPSHOT_H
#define VASK_DBLIB_LOCAL_SNAPSHOT_H

// A stand-alone process finds its servers in the local address files alone. What it read
// there stays in the address tables; it is taken again, without reading the files, for as
// long as none of the files changed since that server's entry was read.

namespace vask::dblib {

// A token for the local address files as they are now (their identity, size and time).
unsigned localFilesGeneration();
// The server entry was filled from the files as they were at that generation.
void noteLocalFilesRead(int serverIndex, unsigned generation);
// True when the server entry was read from the files and none of them changed since.
bool localFilesEntryCurrent(int serverIndex, unsigned generation);
// Forgets every note (the tables were cleared).
void forgetLocalFilesReads();

} // namespace vask::dblib

#endif
