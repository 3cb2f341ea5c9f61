#ifndef TESTS_VASK_TEST_FEC_COMMANDS_H
#define TESTS_VASK_TEST_FEC_COMMANDS_H

// The command lines that steer the test front-end program, one line each way; texts and bytes
// travel in hexadecimal ("-" when empty) so that no name can break a line.
//   set DEVICE PROPERTY FORMAT ELEMENTS CODE DATA STATUS DATASTATUS CHANNELS INDEX  -> ok
//   silent 0|1, delay MS, unknown CODE, clear                          -> ok
//   contracts                                                          -> the number of contracts
//   records                                                            -> "record TRANSPORT HEX" lines, then "end"
//   quit

#include <string>
#include <vector>

#include "test_fec.h"

namespace testfec {

std::string hex(const std::vector<unsigned char>& bytes);
bool unhex(const std::string& text, std::vector<unsigned char>& out);

std::string setCommand(const Value& value);

// Runs one command line; the reply ends with a newline. `quit` is set by "quit".
std::string runCommand(TestFec& fec, const std::string& line, bool& quit);

// One "record" line of the reply to "records".
bool parseRecordLine(const std::string& line, Record& out);

} // namespace testfec

#endif
