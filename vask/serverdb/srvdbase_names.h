#ifndef VASK_SRVDBASE_NAMES_H
#define VASK_SRVDBASE_NAMES_H

// Checks of names given through the registration interface.

// Characters refused in server names, export names and contexts.
extern const char* const serverNameForbidden;
// Characters refused in property names.
extern const char* const propertyNameForbidden;
// Characters refused in device names.
extern const char* const deviceNameForbidden;

// -1 when the first min(length, 127) characters of name hold none of the forbidden
// characters; 0 otherwise or for a null name.
int assertNameIsValid(const char* name, const char* forbidden, int length);

// -1 when the local name's 6 characters hold neither '/' nor '\\' nor "..", which would lead
// its files out of its directory; 0 otherwise or for a null name.
int assertLocalNameIsValid(const char* name);

#endif
