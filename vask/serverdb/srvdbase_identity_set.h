#ifndef VASK_SRVDBASE_IDENTITY_SET_H
#define VASK_SRVDBASE_IDENTITY_SET_H

// Takes a checked server name and its descriptive texts as this server's identity: the name
// also becomes the user name of its requests; a null context or subsystem keeps the current.
void setFecIdentity(const char* name, const char* subSystem, const char* context, const char* description,
                    const char* location, const char* hardware, const char* responsible, int portOffset);

#endif
