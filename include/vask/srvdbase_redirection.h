#ifndef VASK_SRVDBASE_REDIRECTION_H
#define VASK_SRVDBASE_REDIRECTION_H

// Where requests for a property or a device of this server are sent instead, and the
// per-call answer slot (callInfo) of a module: redirection parameters or a completion text.

#include <cstdint>

struct ExportListItem;
struct PropertyListStruct;

// One redirection target; a property's records are chained newest first.
struct RedirectionInfo {
    char context[32];  // "" when not given
    char server[32];
    char device[64];
    char property[64];
    std::int32_t anyDevice;  // -1 when the text held "#ANY"
    RedirectionInfo* next;
};

// Fills context, server, device and property from "[/context/]server[/device][[property]][#ANY]"
// (at most 255 characters of text are read); the any-device flag is only ever set, the link
// is left alone.
void ParseRedirector(const char* text, RedirectionInfo* info);
// -1 when the target may be used: it names a context or a server and is not one of this
// process's own modules (with local name eqm, when given). An empty context becomes this
// server's context.
int assertRedirectionValid(const char* eqm, RedirectionInfo* info);

// Registration: pushes the parsed text on the entry's chain unless an equal record is there
// or the target is refused; 0 also then, 160 for no or a removed entry, 74.
int applyRedirectionInfoToProperty(const char* localName, PropertyListStruct* entry, const char* text);
// -1 when the chain holds a record equal to record.
int prpRedirectionExists(const RedirectionInfo* chain, const RedirectionInfo* record);
// 20, 86, 36, 160, 74, 92 (target refused), or 0.
int RedirectProperty(const char* localName, const char* property, const char* text);
// -1 when a record of the entry's chain applies to the device: it is copied into callInfo.
int findRedirection(ExportListItem* item, const PropertyListStruct* entry, const char* device);
// -1 when neither a device slot nor a record of the property redirects a device matching the
// pattern; 0 also for an unknown module or property.
int isLocal(const char* localName, const char* devicePattern, const char* property);

// callInfo of the module (a null or unknown name: the only registered module) cleared and
// given the parts (null: left empty), or a completion text of up to 191 characters.
void SetRedirectionParameters(const char* localName, const char* context, const char* server, const char* device,
                              const char* property);
void SetEqmCompletion(const char* localName, const char* text);
void SetRPCRedirection(const char* server, const char* property);
void SetRPCCompletion(const char* text);

// Asked before the registry for every request: 0 leaves it to the registry, 121 redirected
// (parameters set), negative counts as 104, anything else is the request's result.
typedef int (*RedirectionNameStubFcn)(const char* localName, const char* property, const char* device);
extern RedirectionNameStubFcn lookupRedirectionNameStub;
void SetlookupRedirectionNameStub(RedirectionNameStubFcn fn);

#endif
