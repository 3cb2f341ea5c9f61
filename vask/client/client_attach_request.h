#ifndef VASK_CLIENT_ATTACH_REQUEST_H
#define VASK_CLIENT_ATTACH_REQUEST_H

// One attach request on its way to a link: the caller's arguments normalised, the name split,
// the mode's flags taken apart and the data objects sized.

#include <cstdint>

#include "vask/client_attach.h"
#include "runtime/formats.h"

namespace vask::attach {

namespace fmt = vask::fmt;

struct AttachRequest {
    AttachRequest(const char* fullName, const char* propertyName, DTYPE* out, DTYPE* in, int accessWord,
                  int intervalMs, LinkCallback cb, int modeWord, int cbId, void* ref, int index);
    // Gives the caller's input back its own data pointer.
    void restoreInput();

    char name[1152 + 1];
    char property[64 + 1];
    DTYPE* output;
    DTYPE* input;
    int access;
    int interval;
    LinkCallback callback;
    int mode;
    int callbackId;
    void* reference;
    bool hasUserRef;
    int linkIndex;

    bool hasContext = false;
    char context[32 + 1] = "";
    char server[32 + 1] = "";
    char device[1024 + 1] = "";

    int globalIndex = -1;
    unsigned globalFlushes = 0;  // the globals table's flush count when globalIndex was had
    bool globalHandedOver = false;  // the link took the entry over: its close ends it
    bool noDuplicates = false;
    bool grouped = false;
    bool syncGroup = false;
    bool wait = false;
    bool useOnError = false;
    bool noQueue = false;
    bool bitfield = false;
    std::uint32_t inputBytes = 0;
    std::uint32_t outputBytes = 0;

    void* callerInputData = nullptr;  // the input's own pointer while another is sent
    bool inputReplaced = false;
    void* widenedBooleans = nullptr;
    DTYPE adjustableOutput{};
};

// Splits "/context/server/device..." (after an optional "vask:/"), "server/device",
// "/context/server" or "server": 0, or 20 for no token.
int splitName(AttachRequest& q);
// Name, globals, mode flags and interval: 0 or a code.
int normaliseRequest(AttachRequest& q);
// The input and output objects and their byte sizes: 0 or a code.
int normaliseData(AttachRequest& q);

} // namespace vask::attach

#endif
