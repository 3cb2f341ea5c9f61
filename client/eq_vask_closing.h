#ifndef KAVRO_EQ_VASK_CLOSING_H
#define KAVRO_EQ_VASK_CLOSING_H

// The close of a monitor link and its receive buffer. The library answers a close busy (132)
// while a link callback in another thread holds its callbacks' mutex, and the link then stays
// open, writing into its buffer: a close that comes back busy keeps the link and its buffer
// here, and every later close tries those again first; a buffer is freed only once the library
// has closed its link. The callbacks' mutex may not be waited for here: a monitor callback
// waits for the connection mutex a closing client holds.

#include <memory>

// `close` is the library's close (the bridge's library table).
void vask_close_link(int link_id, std::unique_ptr<unsigned char[]> buffer, int (*close)(int link_id));
// The links still kept, once the library's client has stopped and closed every link.
void vask_forget_closing_links();
// How many are kept.
int vask_closing_links();

#endif
