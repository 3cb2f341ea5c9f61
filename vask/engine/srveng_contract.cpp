#include "serverdb/srvdbase_devregistry.h"
#include "vask/srveng_contract.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vask/errlist.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_eqm.h"
#include "srveng_own_thread.h"
#include "srveng_marshal.h"
#include "vask/srveng_stock.h"
#include "vask/swaplib.h"
#include "vask/client_deliver.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"
#include "runtime/codes.h"
#include "serverdb/srvdbase_neighbours.h"

int SystemPresetMemory = -1;

namespace {

constexpr int writeAccess = 0x2, firstCallDue = 0x40;
namespace fmt = vask::fmt;
using namespace vask::codes;
constexpr int staticAnswer = contractWithData + 170;
constexpr int mdaHeader = 376, mdaDescriptor = 384, mdaMaxDims = 6, mdaDimEntry = 48;
constexpr int historyRecordHeader = 16;
constexpr int nameWidth = 64;

pthread_t loadThread(const Contract* c)
{
    return __atomic_load_n(&c->thread, __ATOMIC_ACQUIRE);
}
void storeThread(Contract* c, pthread_t t)
{
    __atomic_store_n(&c->thread, t, __ATOMIC_RELEASE);
}
void setBusy(Contract* c, int busy)
{
    __atomic_store_n(&c->busy, busy, __ATOMIC_RELEASE);
}

bool isAdjustable(int format)
{
    return format >= 569 && format <= 572;
}

const char* key(const Contract* c)
{
    return vaskDebug > 0 ? contractKeyOf(nullptr, c) : "";
}

// A scheduled own-thread contract: its thread started, still running or done; answered is set
// when the scheduler gets the run's code instead of a run here. An expired contract with no
// thread out is not answered here but by the caller's run, as the flush answers it: a thread
// started for it would have nothing to call. A run that ended with 29 could not be made now:
// the scheduler takes it as any call not ready, and the next pass starts a run again.
int ownThreadTurn(Contract* c, bool* answered)
{
    *answered = true;
    if (c->ownRun == nullptr) {
        if (c->state != contractActive) {
            storeThread(c, 0);
            *answered = false;
            return 0;
        }
        c->lastReturnCode = cc_call_not_ready;
        const pthread_t handle = launchOwnThread(c);
        storeThread(c, handle);
        if (vaskDebug > 1)
            dbglog("launch contract %.256s in its own thread: 0x%lx", key(c), static_cast<unsigned long>(handle));
        return cc_call_not_ready;
    }
    if (ownThreadStillRuns(c)) {
        if (vaskDebug > 1)
            dbglog("contract %.256s has not yet completed on thread 0x%lx", key(c),
                   static_cast<unsigned long>(loadThread(c)));
        if (c->state == contractActive)
            return cc_call_not_ready;
        c->lastReturnCode = cc_result_not_posted;
        return cc_result_not_posted;
    }
    if (vaskDebug > 1)
        dbglog("contract %.256s has finished on thread 0x%lx", key(c), static_cast<unsigned long>(loadThread(c)));
    return collectOwnThread(c);
}

// The module's busy flag refuses a run early; after more than 9 retries for good.
int busyModule(Contract* c)
{
    ExportListItem* item = c->eqmEntry;
    if (c->sigStatus != cc_not_signalled || !__atomic_load_n(&item->writeBusy, __ATOMIC_ACQUIRE))
        return 0;
    const unsigned retries = __atomic_load_n(&item->busyRetries, __ATOMIC_ACQUIRE);
    if (vaskDebug > 2)
        dbglog("%.256s is %s (count %u)", key(c), "not signalled", retries);
    if (retries <= 9)
        return cc_call_not_ready;
    c->sigStatus = 97;
    return 97;
}

// The device name the module sees: a full 64-character name ending in '&' continues in the
// request's extension.
void deviceName(const Contract* c, char (&out)[1024])
{
    std::memset(out, 0, sizeof out);
    std::memcpy(out, c->header.device, nameWidth);
    if (std::strlen(out) != nameWidth || out[nameWidth - 1] != '&')
        return;
    out[nameWidth - 1] = '\0';
    if (c->ext == nullptr || c->extSize <= 0) {
        if (vaskDebug > 0)
            dbglog("non-terminated long device name !");
        return;
    }
    const auto room = sizeof out - 1 - (nameWidth - 1);
    std::memcpy(out + nameWidth - 1, c->ext, std::min<std::size_t>(room, static_cast<std::size_t>(c->extSize)));
}

// The record size of HISTORY data carrying the tag's format, or a negative carried size.
int historyRecordSize(const char (&tag)[16])
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    const int carried = getCarriedFormatSize(text);
    return carried < 1 ? carried : historyRecordHeader + carried;
}

// The bytes the module may leave in the output buffer behind a header.
long long bodyRoom(const Contract* c, int header)
{
    return std::max<long long>(0, static_cast<long long>(c->outCapacity) - header);
}

struct Run {
    Contract* c;
    int elementSize = 0, headerSize = 0;
    long long requested = 0;
    int outCount = 0;
    double startStamp = 0;
    bool moduleCalled = false;
    int gate = 0;
    std::uint32_t mask = 0;
    char name[nameWidth + 1] = {};
    DTYPE out{}, in{};
    // Cleared when a multi-dimensional or image call uses them, not for every run.
    unsigned char mdaOut[mdaDescriptor];
    unsigned char localIn[256 + 8];
    unsigned char mdaIn[mdaDescriptor];
};

// A stock property, or a modifier whose gate the module does not serve, answers by its handler.
int stockRun(Run& r, StockHandler handler, const char* name)
{
    Contract* c = r.c;
    if (r.requested != 0 && !c->busy && c->outBuf != nullptr)
        std::memset(c->outBuf, 0, static_cast<std::size_t>(std::min<long long>(r.requested, c->outCapacity)));
    setBusy(c, -1);
    int result = callStk(c, c->outBuf, c->inBuf, handler);
    setBusy(c, 0);
    if (c->clients != nullptr && (c->clients->mode & 7) != 1 && result == 0 && IsStaticProperty(name))
        result = staticAnswer;
    r.outCount = static_cast<int>(c->sizeElements);
    return result;
}

// The records of a structure (unpacked for the input, mode 0; the output's area, mode -1) or
// of history data: -1 to go on, else the code (a structure's answered at once).
int records(Run& r, DTYPE& data, int format, const char (&tag)[16], int mode, bool* immediate)
{
    const int bytes = static_cast<int>(data.elemCount);
    if (format == fmt::struct_) {
        const int records = assignStructDataPtr(r.c, &data, data.data, mode);
        if (records < 0) {
            *immediate = true;
            return -records;
        }
        data.elemCount = static_cast<std::uint32_t>(records);
        return -1;
    }
    const int size = historyRecordSize(tag);
    if (size < 1)
        return -size;
    data.elemCount = static_cast<std::uint32_t>(bytes / size);
    return -1;
}

// The output object the module fills; -1 to go on, else the code (immediate: answer at once).
int prepareOutput(Run& r, bool* preset, bool* immediate)
{
    Contract* c = r.c;
    const int format = c->header.outputFormat + 512;
    r.out = DTYPE{static_cast<std::uint32_t>(c->header.outputSize), static_cast<std::int16_t>(format), 0, 0,
                  gSystemDataStamp, r.startStamp, {}, c->outBuf};
    std::memcpy(r.out.tag, c->header.outputTag, 16);
    if (format == fmt::struct_ || format == fmt::history) {
        return records(r, r.out, format, c->header.outputTag, -1, immediate);
    } else if (isAdjustable(format)) {
        *preset = false;
        if (const int cc = prepAdjustableArrayOutputPreCall(c, &r.out))
            return cc;
    } else if (format == fmt::mda) {
        std::memset(r.mdaOut, 0, sizeof r.mdaOut);
        r.out.data = r.mdaOut;
        *preset = false;
    }
    return -1;
}

// The input object the module reads; -1 to go on, else the code.
int prepareInput(Run& r, bool* immediate)
{
    Contract* c = r.c;
    const int format = c->header.inputFormat + 512;
    const int count = c->header.inputSize;
    r.in = DTYPE{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, gSystemDataStamp,
                 r.startStamp, {}, c->inBuf};
    std::memcpy(r.in.tag, c->header.inputTag, 16);
    const long long have = c->inBuf != nullptr ? c->inBytes : 0;
    void* body = nullptr;
    if (format == fmt::struct_ || format == fmt::history) {
        return records(r, r.in, format, c->header.inputTag, 0, immediate);
    } else if (isAdjustable(format)) {
        if (const int cc = prepAdjustableArrayInputPreCall(c, &r.in))
            return cc;
    } else if (format == fmt::mda) {
        if (have < mdaHeader)
            return 30;
        std::memset(r.mdaIn, 0, sizeof r.mdaIn);
        std::memcpy(r.mdaIn, c->inBuf, mdaHeader);
        body = c->inBuf + mdaHeader;
        std::memcpy(r.mdaIn + mdaHeader, &body, sizeof body);
        r.in.data = r.mdaIn;
    } else if (format == fmt::image || format == fmt::gspectrum) {
        const int header = GetFormatHeaderSize(format);
        if (have < header)
            return 30;
        std::memset(r.localIn, 0, sizeof r.localIn);
        std::memcpy(r.localIn, c->inBuf, static_cast<std::size_t>(header));
        const std::uint32_t length = static_cast<std::uint32_t>(count);
        std::memcpy(r.localIn + header, &length, sizeof length);
        body = c->inBuf + header;
        std::memcpy(r.localIn + header + 4, &body, sizeof body);
        r.in.data = r.localIn;
    }
    return -1;
}

// HISTORY output: the records, IMAGE ones walked by their frame lengths; the bytes.
long long historyOutput(Run& r, int recordSize)
{
    Contract* c = r.c;
    char tag[17] = {};
    std::memcpy(tag, c->header.outputTag, 16);
    const long long room = c->outCapacity;
    if (ftoi(tag) == fmt::image) {
        constexpr int imageHeader = 188;
        long long at = 0;
        for (std::uint32_t i = 0; i < r.out.elemCount; ++i) {
            if (at + historyRecordHeader + imageHeader + 4 > room)
                break;
            std::uint32_t frame = 0;
            std::memcpy(&frame, c->outBuf + at + historyRecordHeader + imageHeader - 4, sizeof frame);
            const long long size = historyRecordHeader + imageHeader + static_cast<long long>(frame);
            if (at + size > room)
                break;
            cfHistorySwap(tag, c->outBuf + at, c->outBuf + at, 0, static_cast<int>(size));
            at += size;
        }
        return at;
    }
    const long long bytes = std::min<long long>(static_cast<long long>(r.out.elemCount) * recordSize, room);
    cfHistorySwap(tag, c->outBuf, c->outBuf, 0, static_cast<int>(bytes));
    return bytes;
}

// MDA output: the descriptor's header and body into the output; 14 beyond 6 dimensions.
int mdaOutput(Run& r)
{
    Contract* c = r.c;
    std::int32_t dims = 0;
    std::memcpy(&dims, r.mdaOut, sizeof dims);
    if (dims > mdaMaxDims || dims < 0)
        return 14;
    long long count = dims > 0 ? 1 : 0;
    for (int d = 0; d < dims; ++d) {
        std::int32_t size = 0;
        std::memcpy(&size, r.mdaOut + 8 + d * mdaDimEntry, sizeof size);
        count *= std::max(0, size);
        count = std::min<long long>(count, c->header.outputSize);
    }
    std::int32_t elementFormat = 0;
    std::memcpy(&elementFormat, r.mdaOut + 4, sizeof elementFormat);
    const int elementSize = std::max(1, GetFormatSize(elementFormat));
    count = std::min(count, bodyRoom(c, mdaHeader) / elementSize);
    const unsigned char* body = nullptr;
    std::memcpy(&body, r.mdaOut + mdaHeader, sizeof body);
    if (c->outCapacity >= mdaHeader)
        std::memcpy(c->outBuf, r.mdaOut, mdaHeader);
    if (body != nullptr && count > 0)
        std::memmove(c->outBuf + mdaHeader, body, static_cast<std::size_t>(count * elementSize));
    r.outCount = static_cast<int>(count);
    return 0;
}

// The device gate: the elements whose devices pass the mask move together.
void deviceGate(Run& r)
{
    Contract* c = r.c;
    ExportListItem* item = c->eqmEntry;
    char device[nameWidth + 1] = {};
    std::memcpy(device, c->header.device, nameWidth);
    const int first = GetDeviceNumber(item->localName, device);
    if (first < 0)
        return;
    // Element i exists only below the count the module returned, however many devices are
    // skipped.
    int kept = 0;
    for (int i = 0; i < r.outCount && first + i < item->numDevices; ++i) {
        const EqmDeviceEntry* table = vask::deviceTableOf(item);
        const EqmDeviceEntry* d = table != nullptr ? &table[first + i] : nullptr;
        const std::uint32_t deviceMask = d != nullptr ? vask::loadDeviceMask(*d) : 0;
        if (d == nullptr || vask::loadDeviceReserved(*d) || (deviceMask != 0 && (deviceMask & r.mask) == 0))
            continue;
        if (kept != i && r.elementSize > 0)
            std::memmove(c->outBuf + kept * r.elementSize, c->outBuf + i * r.elementSize,
                         static_cast<std::size_t>(r.elementSize));
        ++kept;
    }
    r.outCount = kept;
    c->sizeElements = static_cast<std::uint32_t>(kept);
}

// After a call that delivered: the code, or a negative one to answer at once.
int postProcess(Run& r, int result, char (&device)[1024])
{
    Contract* c = r.c;
    const int format = c->header.outputFormat + 512;
    if (c->header.access & writeAccess)
        writeSrValues(c->eqmEntry, device, r.name, &r.in);
    // A body pointer is read only from an output that holds the whole native record: a
    // shorter one (a caller's buffer sized for the wire form) carries its body in place.
    if (GetFormatHeaderSize(format) > 0 && !isAdjustable(format) && format != fmt::mda && c->outBuf != nullptr &&
        c->outCapacity >= GetFormatTypeSize(format)) {
        const void* body = GetFormatBodyPtr(c->outBuf, format);
        const int dataType = GetFormatDataType(format);
        const int bodySize = std::max(1, GetFormatSize(dataType));
        if (body != nullptr) {
            long long count = GetFormatBodyBufferSize(c->outBuf, format);
            count = std::min(count, bodyRoom(c, r.headerSize) / bodySize);
            r.out.elemCount = static_cast<std::uint32_t>(count);
            if (body != c->outBuf + r.headerSize)
                std::memmove(c->outBuf + r.headerSize, body, static_cast<std::size_t>(count * bodySize));
        }
    }
    if (format == fmt::struct_) {
        // The records are packed; the count is their bytes.
        if (const int records = assignStructDataPtr(c, &r.out, c->outBuf, 1); records < 0)
            return records;
        r.outCount = static_cast<int>(r.out.elemCount);
    } else if (isAdjustable(format)) {
        result = prepAdjustedArrayOutputPostCall(c, &r.out);
        r.gate = 0;
        r.outCount = static_cast<int>(r.out.elemCount);
    } else if (format == fmt::history) {
        r.outCount = static_cast<int>(historyOutput(r, historyRecordSize(c->header.outputTag)));
    } else if (format == fmt::mda) {
        if (mdaOutput(r) != 0)
            return -14;
    }
    const bool byBytes = format == fmt::struct_ || isAdjustable(format) || format == fmt::history || format == fmt::mda;
    if (!byBytes && static_cast<int>(r.out.elemCount) < r.outCount) {
        char tag[17] = {};
        std::memcpy(tag, c->header.outputTag, 16);
        if (!SystemPresetMemory && !c->noCompare && !hasVolatileDataSize(format, tag, nullptr, nullptr) &&
            c->outBuf != nullptr && r.elementSize > 0) {
            const long long from = static_cast<long long>(r.out.elemCount) * r.elementSize + r.headerSize;
            const long long to = std::min<long long>(r.requested, c->outCapacity);
            if (to > from)
                std::memset(c->outBuf + from, 0, static_cast<std::size_t>(to - from));
        }
        r.outCount = static_cast<int>(r.out.elemCount);
    }
    if (r.gate == 0 && static_cast<int>(c->sizeElements) != r.outCount)
        c->sizeElements = static_cast<std::uint32_t>(r.outCount);
    if (c->flags & 0x80)
        result = staticAnswer;
    // An own thread's run keeps the stamp of its pass: later passes set the server's anew.
    const double taken = r.out.timeStamp != r.startStamp ? r.out.timeStamp : runDataStamp(c);
    c->tv_sec = static_cast<std::int32_t>(std::floor(taken));
    c->tv_usec = static_cast<std::int32_t>((taken - std::floor(taken)) * 1000000);
    c->userStamp = r.out.dataStamp;
    c->sysStamp = r.out.sysStamp;
    return result;
}

// Every run's end: signals, the first-call mark, and the flag of a delivered size that changed.
int finish(Run& r, int result)
{
    Contract* c = r.c;
    if (r.moduleCalled) {
        char device[nameWidth + 1] = {}, property[nameWidth + 1] = {};
        std::memcpy(device, c->header.device, nameWidth);
        std::memcpy(property, c->header.property, nameWidth);
        sendContractSignal(c->eqmEntry->localName, device, property, 64, result);
        sendPrpSignal(c->prpEntry, 64, c->id, result);
    }
    c->header.access &= static_cast<std::uint8_t>(~firstCallDue);
    if (result == cc_call_not_ready)
        return cc_call_not_ready;
    c->flags &= ~0x4;
    if (result < 0)
        result = 4;
    const bool withData = result == 0 || (result & contractWithData);
    if (vaskDebug > 3 && c->outBuf != nullptr)
        DataDump(key(c), c->outBuf, r.outCount, c->header.outputFormat + 512, 1);
    bool changed = withData && static_cast<int>(c->sizeElements) != r.outCount;
    changed = changed || c->header.outputSize != r.outCount;
    return changed ? result | contractSizeChanged : result;
}

} // namespace

bool lastContractCall(Contract* c)
{
    const timespec start = vask::monotonicNow();
    for (;;) {
        const int code = doContract(c, -1);
        const bool threadOut = ownThreadStillRuns(c);
        if (!threadOut && (code != cc_call_not_ready || c->separateThread))
            return false;
        const long long waited = vask::elapsedMilliseconds(start, vask::monotonicNow());
        if (waited >= lastContractCallWaitMs) {
            if (abandonOwnThread(c)) {
                feclog("(%.6s)/%.64s[%.64s] left to its own thread, still running after %lld msecs", c->header.eqm,
                       c->header.device, c->header.property, waited);
                return true;
            }
            collectOwnThread(c);
            return false;
        }
        vask::sleepFor(timespec{0, 1000000});
    }
}

int doContract(Contract* c, int scheduled)
{
    if (c == nullptr)
        return 66;
    if (scheduled && c->separateThread) {
        bool answered = false;
        const int code = ownThreadTurn(c, &answered);
        if (answered)
            return code;
    }
    // An own-thread contract's handle tells the scheduler that a thread's code is due: the
    // scheduler's own run of an expired one leaves it clear.
    if (loadThread(c) == 0 && !(scheduled && c->separateThread))
        storeThread(c, GetThreadHandle());

    // The work area a resize since the last call moved.
    if (c->outInWorkArea)
        c->outBuf = static_cast<unsigned char*>(tmpWorkArea);
    Run r;
    r.c = c;
    r.startStamp = runDataStamp(c);
    const int format = c->header.outputFormat + 512;
    char outTag[17] = {};
    std::memcpy(outTag, c->header.outputTag, 16);
    r.elementSize = format == fmt::mda ? getCarriedFormatSize(outTag) : GetFormatSize(format);
    r.headerSize = GetFormatHeaderSize(format);
    r.requested = static_cast<long long>(c->header.outputSize) * std::max(0, r.elementSize) + r.headerSize;
    r.outCount = c->header.outputSize;
    if (vaskDebug > 3 && c->header.inputSize != 0 && c->inBuf != nullptr)
        DataDump(key(c), c->inBuf, c->header.inputSize, c->header.inputFormat + 512, 0);

    int result = 0;
    char device[1024];  // deviceName fills it before any use
    if (c->sigStatus & contractSignalPending) {
        result = c->sigStatus & 0xfff;
        if (vaskDebug > 1)
            dbglog("%.256s -> sending %32s signal to clients", key(c), cc2str(result));
        c->sigStatus = cc_not_signalled;
        return finish(r, result);
    }
    if (c->state != contractActive) {
        if (vaskDebug > 1)
            dbglog("%.256s -> returning expired data", key(c));
        r.outCount = static_cast<int>(c->sizeElements);
        return finish(r, c->lastReturnCode);
    }
    const char* stockName =
        std::memchr(c->header.property, '*', nameWidth) != nullptr && isSimpleFormat(format) ? "PROPERTIES" : nullptr;
    std::memcpy(r.name, c->header.property, nameWidth);
    if (stockName == nullptr)
        stockName = r.name;
    if (const int row = getStockPropertyIndex(stockName); row >= 0)
        return finish(r, stockRun(r, gStockProperty[row].handler, stockName));
    if (c->eqmEntry == nullptr)
        return 86;
    ExportListItem* item = c->eqmEntry;
    if (const int n = IsMetaProperty(r.name, nullptr, nullptr, 0);
        n > 0 && !isRegisteredMetaProperty(item, c->header.eqm, r.name, c->header.device)) {
        r.gate = IsGatedModifier(&c->header, r.name, &r.mask);
        if (r.gate == 0)
            return finish(r, stockRun(r, StockModifier[n - 1].handler, r.name));
    }
    if (!item->callable)
        return 139;
    if (__atomic_load_n(&item->idle, __ATOMIC_ACQUIRE))
        return 163;
    if (const int refused = busyModule(c))
        return refused;
    deviceName(c, device);
    if (r.requested != 0 && c->outBuf == nullptr)
        return finish(r, 66);
    const StructAreaGuard areas(c);
    bool preset = SystemPresetMemory && r.requested != 0 && c->sigStatus == cc_not_signalled && !c->noCompare;
    bool immediate = false;
    if (const int cc = prepareOutput(r, &preset, &immediate); cc >= 0)
        return immediate ? cc : finish(r, cc);
    // A native record longer than the request is cleared whole: no body pointer of an
    // earlier run stays behind it.
    if (preset)
        std::memset(c->outBuf, 0,
                    static_cast<std::size_t>(std::min<long long>(
                        std::max<long long>(r.requested, GetFormatTypeSize(format)), c->outCapacity)));
    if (const int cc = prepareInput(r, &immediate); cc >= 0)
        return immediate ? cc : finish(r, cc);
    int access = c->header.access;
    if ((access & writeAccess) && item->accessLock.type != 0)
        access |= 0x800;
    if (c->flags & 0x4)
        access |= 0x4;

    __atomic_add_fetch(&item->numCalls, 1, __ATOMIC_RELAXED);
    setBusy(c, -1);
    zeroEqmStatus(c);
    result = callEqm(c, device, r.name, &r.out, &r.in, access);
    setBusy(c, 0);
    r.moduleCalled = true;
    if (result != 0 && !(result & contractWithData))
        return finish(r, result);
    result = postProcess(r, result, device);
    if (result < 0)
        return -result;
    if ((result == 0 || (result & contractWithData)) && r.gate != 0) {
        if ((r.gate == 1 || r.gate == 2) && c->outBuf != nullptr)
            gateOutputData(c->outBuf, r.outCount, format, r.mask, r.gate == 1);
        else if (r.gate == 4 && r.headerSize == 0 && c->outBuf != nullptr)
            deviceGate(r);
    }
    return finish(r, result);
}
