#ifndef VASK_CSVLIB_TEXT_H
#define VASK_CSVLIB_TEXT_H

// Removes white space at both ends in place and returns the text; bytes outside 1..126 are
// never trimmed. Null and empty texts are returned as they are.
char* strtrm(char* text);

#endif
