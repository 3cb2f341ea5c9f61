// A server's intake and scheduler with client processes that live behind its callers' ports:
// each subscribes and calls as a client does, reads what the server sends it and renews a
// subscription when a delivery asks it to, as a client's reception does. Processes start
// and end at two ports (one after another, as a program restarted by its supervisor, or
// beside one another, as a forked child); a third port sends raw request datagrams. The
// module LIVEQM (devices DEV0 to DEV3) has VALUE DOUBLE, COUNTS INT32 x 4 and WAVE DOUBLE x 100,
// whose first element names the device that was read.
//
// Checks beside the sanitizers': a live process's subscription the server held does not end
// while the process renews every ask it is sent, and a delivery under the id and start time of
// a live process's link carries the values of that link's device (unless the server cannot tell
// the process from an ended one that had a link of that id and start time: one that tells
// neither its id nor its word, or one with the ended one's id and word).
//
// An input is a sequence of steps framed as fuzz_datagrams.h says. The tag's bits 0-1 are the
// process slot (0-3), bits 2-4 the time the clock runs on after the step (0, 0.1, 0.5, 1, 2.5,
// 5, 15 or 65 s) in scheduler passes at most a second apart (one pass for 0), bits 5-7 the step:
//   0 subscribe (a slot without a process starts process 100 + slot at port slot & 1, with a
//     word of its own, 0x100 + 0x10 x the slot's starts before + slot): bytes link id, start time, property (or NONE, none of the module's: a
//     refused request), device, mode (TIMER, DATACHANGE, EVENT)
//     and interval (1, 5, 10 or 60 s); a link of the process to the same property and device
//     or with the same id is replaced (a client has one link per contract)
//   1 one-time call: bytes property, device
//   2 cancel: byte a link of the process
//   3 the process ends (without a word, as a killed one)
//   4 a new process in the slot, the slot's process ending: bytes port (bit 0), process id (two
//     bytes, 0 for none: a legacy header, without a word) and process word (two bytes, 0 for
//     none); a live process of that port that the server cannot tell from it ends too
//   5 the bytes as a raw request datagram from the third port
//   6, 7 nothing: the pass alone
// Missing bytes read as 0. The input ends with 70 s of passes while the processes live on, then
// every process ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace live_processes {

// Runs the input: the number of subscriptions the server held for live processes.
int run(const std::uint8_t* data, std::size_t size);

} // namespace live_processes
