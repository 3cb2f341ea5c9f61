#ifndef VASK_IPLIB_NETS_H
#define VASK_IPLIB_NETS_H

// Registered networks: the write-access lists of the equipment modules (and of properties
// and devices) and the server's broadcast networks, from "ipnets.csv" and "ipbcast.csv" or
// the name lists "nets_allowed" and "nets_network" of "fec.xml".
//
// A list is a count and an array of at most MaxNumAllowedIPNets entries. Loading, adding and
// removing publish a new array under the lists' write lock and free the old one only then:
// whoever reads a list's count and array outside these functions holds NetsListReadLock
// while doing so (IsMemberOfIPNetsList does).

#include <cstdint>
#include <cstdio>

#include "vask/iplib.h"

struct IpNetEntry {
    SckAddr addr;       // family and network address, at the globals port
    std::int32_t bits;  // prefix length, 16 up to the address's length
};

constexpr int MaxNumAllowedIPNets = 100;
constexpr int removedNetFamily = 238;  // marks an entry that a removal dropped

// Kinds of list: 0 write access ("ipnets.csv", "nets_allowed"), 1 broadcast ("ipbcast.csv",
// "nets_network").
extern const char* const netsListFile[2];
extern const char* const netsListTag[2];

extern IpNetEntry* IpBcstLst;
extern int sizIpBcstLst;

class NetsListReadLock {
public:
    NetsListReadLock();
    ~NetsListReadLock();
    NetsListReadLock(const NetsListReadLock&) = delete;
    NetsListReadLock& operator=(const NetsListReadLock&) = delete;
};

// Loads a list into count and array (replacing what they held): from the module's,
// property's or device's XML name list while "fec.xml" is in use, else from the file (the
// kind's file for none) in the server home. Networks past MaxNumAllowedIPNets are dropped
// (logged). 0; 38 configuration compiled in; 42 bad kind or no file; 74; 101 no XML names.
int getRegNetsFromFile(const char* module, const char* property, const char* device, const char* file, int kind,
                       std::int32_t* count, IpNetEntry** array);
// Loads a module's write-access list: 0; 38; 20 unknown module; or the loading code, with
// which every address may write.
int getAllowedNets(const char* module);
// Add or remove network texts (64 characters each) and rewrite the file, then reload the
// list: 0; 42 bad kind or file not writable; 38 XML configuration in use. Removing the last
// network leaves a file without networks: no address has write access.
int addRegNetsLst(const char* file, int kind, std::int32_t* count, IpNetEntry** array, const char (*texts)[64],
                  int n);
int rmvRegNetsLst(const char* file, int kind, std::int32_t* count, IpNetEntry** array, const char (*texts)[64],
                  int n);
// The index of the entry with the text's network and prefix (the text is cut at '/'), or -1.
int idxInNetsLst(char* text, const IpNetEntry* array, int count);
// The file lines of the array's entries, else of the non-empty texts.
void dumpRegisteredNetsFile(const char (*texts)[64], const IpNetEntry* array, int count, FILE* file);
// -1 when a and b agree in their first bits bits.
int isSubNet(int bits, const unsigned char* a, const unsigned char* b);
// -1 when the address lies in one of the networks. An IPv4-mapped IPv6 address is taken as
// IPv4; entries match addresses of their own family only.
int IsMemberIPNets(int count, const IpNetEntry* array, const SckAddr* address);
// The same for a list read under NetsListReadLock.
int IsMemberOfIPNetsList(const std::int32_t* count, IpNetEntry* const* array, const SckAddr* address);
// -1 when a remote console from the address may connect: every module with a write-access
// list holds it; without any list only loopback peers may.
int dbgPipeAllowedAccess(const SckAddr* address);
// The access lists of every module, to the debug output.
int dumpIPNets();
// Retired: 68.
int AppendRegisteredIPNetsList(const char* module, const char (*texts)[64], int n);
int RemoveRegisteredIPNetsList(const char* module, const char (*texts)[64], int n);

#endif
