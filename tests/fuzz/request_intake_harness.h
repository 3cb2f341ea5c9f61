// A server's request intake and scheduler fed with sequences of request datagrams from two
// callers: single calls and subscriptions of every level, served, delivered and left to
// expire, and the blocks of inputs that span datagrams, in any order, repeated, restarted or
// cut. The module TSTEQM (devices DEV0 to DEV3) has SINE DOUBLE x 1000, SETTING INT32,
// NAMES STRING x 8, PAIRS KEYVALUE x 16, VOLTS DOUBLE with a history record of DEV0, OWN
// INT32 x 4 in a thread of its own, IMAGE, SPECTRUM GSPECTRUM x 64 and POINTS STRUCT
// "FzPoint" x 2; request_intake.dict names them and the server's stock and meta properties.
// Two targets share it: request_intake runs each own thread's work in the scheduler's pass
// that starts it, request_intake_threads in real threads beside the passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace request_intake {

enum class OwnThreads {
    // The run is made in the pass that starts it: runs are the same for the same input.
    inPlace,
    // Each run is a thread of its own that the input holds and lets go: held at its start,
    // then inside the module's call (the module busy, as a slow module leaves it), while
    // passes, datagrams and flushes go on. IMAGE runs in a thread of its own too, and the
    // module asks who calls from its threads. The tag's bits 4-7 say what happens after the
    // datagram: bit 5 lets every held run start and waits until each is inside the module's
    // call or done; bit 4 lets every run end and joins its thread (before bit 5's wait is
    // needed); bit 6, without bit 4, lets every run go on without waiting (beside the next
    // pass: the only timing the input does not fix); then the pass; bit 7 flushes the tables
    // after it, with the last calls' 2 s bound passing on the input's clock at once; an empty
    // datagram with bit 7 stops the server instead (bit 0 clear) or restarts it warm (bit 0
    // set), the runs still held left to their threads by its flush, and the server starts
    // again with its module and history record. The input ends with a flush of its own after
    // the callers went quiet, and every thread is joined.
    beside,
};

// An input is a sequence of datagrams framed as fuzz_datagrams.h says; the tag's bit 0 is the
// caller, bits 1-3 the step of the clock before the scheduler's pass that follows the
// datagram (0, 0.01, 0.1, 0.25, 1, 2.5, 15 or 120 s), bits 4-7 as the mode says. Takes them
// in: true when every datagram was whole and intake took each without a code that ends its
// packet. A process keeps the mode of its first input.
bool take(const std::uint8_t* data, std::size_t size, OwnThreads mode);

// The datagrams the server sent that arrived at the callers' sockets, over the process.
long long answersArrived();

} // namespace request_intake
