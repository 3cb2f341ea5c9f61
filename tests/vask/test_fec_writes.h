#ifndef TESTS_VASK_TEST_FEC_WRITES_H
#define TESTS_VASK_TEST_FEC_WRITES_H

// Writes the test front end keeps, when asked to, so that a value written is read back.

#include "test_fec.h"
#include "wire_peer.h"

namespace testfec {

// A write of the row's own format and element size becomes the row's value: true when kept.
bool keepWrite(Value& row, const wirepeer::RequestPart& part);

} // namespace testfec

#endif
