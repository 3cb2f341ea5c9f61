#ifndef VASK_SRVENG_MARSHAL_H
#define VASK_SRVENG_MARSHAL_H

// What a contract's data objects become around a module call: packed structure records
// unpacked into the registry's native records and packed back, the element count of an
// adjustable array (carried as text in the tag) turned into elements and packed afterwards.

struct Contract;
struct DTYPE;
struct ExportListItem;

// mode 0 structure input, -1 structure output before the call, 1 after it: the records, or
// a negated code (62 unknown tag, 153 not whole records, 23 or 60 the data area, 25 or 74
// the packed output).
int assignStructDataPtr(Contract* contract, DTYPE* data, void* buffer, int mode);
// The packed byte length of the records the module left in data, the output buffers grown
// to hold it: 0, 62, 74, or 25 for output that lives in the property's own buffer.
int prepStructOutputPostCall(Contract* contract, DTYPE* data);
// Lets a structure's data area hold records: 0, 23 beyond the transport ceiling, 60.
int resizeStruct(struct StructRegistryEntry* entry, int records);
// The adjustable-array steps: 0 or 23, 2, 74 (the post-call step also 25).
int prepAdjustableArrayOutputPreCall(Contract* contract, DTYPE* data);
int prepAdjustableArrayInputPreCall(Contract* contract, DTYPE* data);
int prepAdjustedArrayOutputPostCall(Contract* contract, DTYPE* data);
// Converts the BOOLEAN fields of native structure records (widen: to 32 bits): 0 or 62.
int marshallStruct(DTYPE* data, int widen);
// -1 when the module serves the meta-looking name itself.
int isRegisteredMetaProperty(ExportListItem* item, const char* eqm, const char* property, const char* device);

// Holds the data areas of a contract's input and output structure tags for its lifetime, the
// two in one order, so that runs of one tag on other threads wait from unpacking to packing.
class StructAreaGuard {
public:
    explicit StructAreaGuard(const Contract* contract);
    ~StructAreaGuard();
    StructAreaGuard(const StructAreaGuard&) = delete;
    StructAreaGuard& operator=(const StructAreaGuard&) = delete;

private:
    struct StructRegistryEntry* held_[2] = {nullptr, nullptr};
};

#endif
