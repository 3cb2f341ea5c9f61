#ifndef VASK_CLIENT_ACCESSORS_H
#define VASK_CLIENT_ACCESSORS_H

// What a program reads about a link's result after its callback: by link id, or by the
// callback id the callback received. Plain reads of the entry, without a lock. Negative
// failures are negated completion codes, positive ones plain codes.

#include "vask/client_contbl.h"

// The link of a callback id, or -1.
int getLinkIdFromCallbackId(int callbackId);

int GetCompletionDataSize(int linkId);
int GetCompletionDataSizeFromCallbackId(int callbackId);
int GetCompletionDataType(int linkId);
int GetCompletionDataTypeFromCallbackId(int callbackId);
char* GetCompletionStatus(int linkId);
char* GetCompletionStatusFromCallbackId(int callbackId);
int FillCompletionStatusString(int linkId, char* buffer);
int FillCompletionStatusStringFromCallbackId(int callbackId, char* buffer);
int GetCompletionSource(int linkId);
int GetCompletionSourceFromCallbackId(int callbackId);
double GetCurrentDataTimeStamp(int linkId);
double GetCurrentDataTimeStampFromCallbackId(int callbackId);
int GetCurrentLinkStatus(int linkId);
int GetCurrentLinkStatusFromCallbackId(int callbackId);
int GetCurrentDataStatus(int linkId);
int GetCurrentDataStatusFromCallbackId(int callbackId);
int UpdateDataStampsFromLinkId(int linkId, DTYPE* dtype);
int UpdateDataStampsFromCallbackId(int callbackId, DTYPE* dtype);
int GetDataFromLinkId(int linkId, DTYPE* dtype, int* status);
int GetDataFromCallbackId(int callbackId, DTYPE* dtype, int* status);
int GetSystemDataStamp(int linkId);
int GetSystemDataStampFromCallbackId(int callbackId);
int GetDataStamp(int linkId);
int GetDataStampFromCallbackId(int callbackId);
unsigned int GetTransferFlag(int linkId);
unsigned int GetTransferFlagFromCallbackId(int callbackId);
// A buffer of the calling thread, overwritten by its next call of the same function.
const char* GetLinkName(int linkId);
const char* GetLinkNameFromCallbackId(int callbackId);

int GetLinkQueueDepth(int linkId);
void* GetLinkCallbackReference(int linkId);
int ResubmitDataLink(int linkId);
// At most 64 characters into buffer ("LCL: ..." or "RMT: ..."); code -1 is the last link error.
char* GetLastLinkError(int code, char* buffer);

#endif
