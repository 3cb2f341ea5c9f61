#ifndef VASK_IPLIB_ROOM_WAIT_H
#define VASK_IPLIB_ROOM_WAIT_H

// A packet's wait for room on its socket, through one seam so that tests can see a sender
// waiting for room and hold it there.

namespace vask {

struct RoomWaitSeam {
    // One wait of at most ms milliseconds: -1 room, 0 none, else the failing poll's errno
    // (EPIPE for a hang-up or a socket that is no longer open).
    int (*wait)(int socket, int ms);
};
// Installs a seam (null: the platform's wait); set it while no packet waits for room.
void setRoomWaitSeam(const RoomWaitSeam* seam);
// The platform's wait, for a seam that goes on to it.
int platformRoomWait(int socket, int ms);

} // namespace vask

#endif
