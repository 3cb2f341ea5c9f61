#ifndef TESTS_VASK_TEST_FEC_ANSWER_H
#define TESTS_VASK_TEST_FEC_ANSWER_H

// How the test front end answers one sub-request from its table.

#include <cstdint>
#include <vector>

#include "test_fec.h"
#include "wire_peer.h"

namespace testfec {

// The first counter of a contract: one minute of transfers at the requested interval, so that
// a client derives its transfers per second from it.
int initialCounter(std::int32_t intervalMs);

// The delivery blocks answering `sub` from `row` (null: a property without a row, answered
// with `unknownCode`). Blocks hold at most the request's mtu, never more than a datagram takes.
std::vector<wirepeer::Delivery> answerBlocks(const wirepeer::SubRequest& sub, const Value* row, int unknownCode,
                                             int counter);

} // namespace testfec

#endif
