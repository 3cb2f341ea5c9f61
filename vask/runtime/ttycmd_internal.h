#ifndef VASK_TTYCMD_INTERNAL_H
#define VASK_TTYCMD_INTERNAL_H

// Shared between the console's files.

#include <cstddef>

namespace vask {

constexpr std::size_t console_line_length = 255;

// "TRUE" or "FALSE".
const char* truthText(int value);

// Splits "name(argument)" or "name[argument]" in place: the name ends at the bracket, the
// index is the integer behind it and the argument (quotes dropped, trimmed, at most
// argumentSize - 1 characters) runs to the closing bracket. False without a bracket.
bool splitBracketArgument(char* name, char* argument, std::size_t argumentSize, int* index);

// Integers in a bracket right behind the name at the start of text, split at commas; the
// number found, or -1 without a bracket and closing bracket.
int readBracketIntegers(const char* text, std::size_t nameLength, int* values, int maxValues);

// The user commands answering get and set; true when one answered.
bool userCommandGet(const char* keyword, const char* text);
bool userCommandSet(const char* name, const char* nameText, const char* value);
// A line naming a user function calls it; true when one was called.
bool userFunctionCall(const char* line);
// The help lines of the user commands and functions.
void listUserCommands();

// A new local session on the socket's number starts with an output of its own (under
// hLogMutex, as addIPCcln appends it).
void restartIpcSessionOutput(int sck);

} // namespace vask

#endif
