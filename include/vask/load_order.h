#ifndef VASK_LOAD_ORDER_H
#define VASK_LOAD_ORDER_H

// For the library's globals that need code to be made: they are made before any other
// load-time object of the program, so that a library that starts the vask client while it
// loads (the kavro client) finds them ready, and they go after it at exit.
#define VASK_LOAD_FIRST __attribute__((init_priority(101)))

#endif
