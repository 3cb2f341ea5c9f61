#ifndef KAVRO_EQ_VASK_CLOSING_H
#define KAVRO_EQ_VASK_CLOSING_H

// The close of a monitor link and its receive buffer. The library answers a close busy (132)
// while a link callback in another thread holds its callbacks' mutex, and the link then stays
// open, writing into its buffer: a close that comes back busy keeps the link and its buffer
// here, and every later close tries those again first; a buffer is freed only once the library
// has closed its link. Each close names the link's buffer as well: a link the library closed
// itself meanwhile has its slot given to another link, which the close then leaves be. The callbacks' mutex may not be waited for here: a monitor callback
// waits for the connection mutex a closing client holds.

#include <memory>

// `close` is the library's close (the bridge's library table).
void vask_close_link(int link_id, std::unique_ptr<unsigned char[]> buffer, int (*close)(int link_id, const void* buffer));
// The kept links tried again: from a link callback (the library's callbacks' mutex is then this
// thread's, so only a busy table answers busy) and from each refresh, so that a kept link stays
// open no longer than until the next callback or refresh.
void vask_retry_closing_links(int (*close)(int link_id, const void* buffer));
// The links still kept, once the library's client has stopped and closed every link.
void vask_forget_closing_links();
// How many are kept.
int vask_closing_links();

#endif
