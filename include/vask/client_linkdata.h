#ifndef VASK_CLIENT_LINKDATA_H
#define VASK_CLIENT_LINKDATA_H

// Sizes and copies of a link's data: travelling sizes, the block map of multi-block
// deliveries, the input in its travelling form and the output as the caller sees it.

#include <cstdint>

#include "vask/syslib_formats.h"

struct ConTblEntry;
struct StructRegistryEntry;

constexpr int blockAssemblyExtra = 192;  // bytes of a block buffer beyond the output

// Payload bytes per packet of a front end's transport.
int packetPayload(int transport);
// Map entries (three per block) for the output of a link on that transport, and the map's
// allocation in bytes.
std::uint32_t blockMapEntries(std::uint32_t outputBytes, int transport);
std::uint32_t blockMapBytes(std::uint32_t entries);
// Makes the link's block buffer and map for its output on that transport: 0, or 51.
int makeOutputBlocks(ConTblEntry* entry, int transport);
// Re-sizes the block maps of the links of a front end after its transport changed.
void resetOutputBlocks(int fec);

void setConTblSize(std::uint32_t* target, const DTYPE* dtype, const char* context, const char* server);
int getAssignedDataLength(const ConTblEntry* entry, int input);
// Copies the caller's input into the link's dataIn (length bytes) in its travelling form.
void cpyInputDataBytes(ConTblEntry* entry, const DTYPE* dtype, int length);
// Travelling bytes of an array of structures with variable-length fields; 0 on an error
// (logged): an unregistered nested structure (62), a null text (103).
int fixStructExtendedSpace(const StructRegistryEntry* structure, const DTYPE* dtype, const char* context,
                           const char* server);
// 0 when the caller's input structures equal the link's stored input, else -1.
int structcmp(const StructRegistryEntry* structure, const char* key, const DTYPE* dtype, const void* stored,
              std::uint32_t storedSize);
void* getStructPtr(const StructRegistryEntry* structure, const char* key, const DTYPE* dtype, void* stored);
// The output of a link as a DTYPE (the relinked form comes with the relink records).
void makeOutputDTYPEFromConTblEntry(const ConTblEntry* entry, DTYPE* dtype);

#endif
