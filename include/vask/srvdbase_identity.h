#ifndef VASK_SRVDBASE_IDENTITY_H
#define VASK_SRVDBASE_IDENTITY_H

// The server's identity as the program sets it, and the per-module exported names.

#include <cstdint>

struct FecInfo {
    char os[16];
    char description[64];
    char location[48];
    char version[16];
    char hardware[32];
    char responsible[32];
};

extern FecInfo gFecInfo;
extern char gDeviceSubSystem[16 + 1];
extern int FecNameRegistered;  // -1 once a server name was accepted

// 20, 72 another name is registered, 141, else 0 (also for the same name again).
int RegisterFecInformation(const char* name, const char* subSystem, const char* context, const char* description,
                           const char* location, const char* hardware, const char* responsible,
                           std::uint16_t portOffset);
// The subsystem is the text in square brackets of description; unused is not read.
int RegisterFecNameEx(const char* name, const char* description, const char* unused, const char* location,
                      const char* hardware, const char* responsible, std::uint16_t portOffset,
                      const char* context);
int RegisterFecName(const char* name, const char* description, const char* unused, const char* location,
                    const char* hardware, const char* responsible, std::uint16_t portOffset);

// The module's names, or the server's defaults for an unknown module; per-thread copies.
const char* GetExportedContext(const char* module);
void SetExportedContext(const char* module, const char* context);
const char* GetExportedSubSystem(const char* module);
void SetExportedSubSystem(const char* module, const char* subSystem);
const char* GetExportedFecName();

struct DTYPE;
// The server-address answer: up to 7 NAME16, NAME32 or NAME64 elements (port offset, FEC
// name, context, local name, export name, subsystem, "LEGACY" or "MODERN") of the module
// named by its local name, else by its export name (none: empty fields). 0, 2, 20, 23.
int getSrvAddress(DTYPE* out, const char* localName, const char* exportName);

#endif
