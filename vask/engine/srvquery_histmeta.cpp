// A property's local history through its meta properties: ".HIST" and ".HST" read the points
// of a range from the long-term files and go on in the short-term ring just after the newest
// point the files gave; the '@' forms read one point; the archive forms redirect to the
// archive server. The handler runs in a contract thread of its own: every read keeps the
// stamps of its own last point.

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "srvquery_histmeta_internal.h"
#include "srvquery_internal.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_stock.h"
#include "vask/srvquery_histmeta.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::query;
namespace fmt = vask::fmt;
using vask::histmeta::Params;

namespace {

namespace fmt = vask::fmt;
using namespace vask::codes;
// Runs each history request through one HistoryRead object. It first checks the caller's mode, the
// module's redirection and the property name, any of which can end the request. Then sizes, range,
// read and finish run in that order, handing results on through shared members: element size and
// point count, time window, then points, bytes and stamps delivered. GetLocalHistoryData enters
// the same path by building a contract of its own.
constexpr int modeSingle = 1, notice = 0x4000;
// Negated because the modules' query functions are compared by their return value, where this code
// appears as a negative number.
constexpr int redirectedByModule = -cc_server_redirection;

// A module that redirects the device's properties redirects their history too.
bool moduleRedirects(ExportListItem* item, const char* device)
{
    // Only the return value matters here; the rows are ignored. Either function reporting
    // redirection is enough.
    if (item->xPropertyQueryFunction != nullptr) {
        XPrpQueryRow* rows = nullptr;
        if (item->xPropertyQueryFunction(device, &rows) == redirectedByModule)
            return true;
    }
    if (item->propertyQueryFunction != nullptr) {
        PrpQueryRow* rows = nullptr;
        if (item->propertyQueryFunction(device, &rows) == redirectedByModule)
            return true;
    }
    return false;
}

// The property the history belongs to, and the kind of read the modifier asks.
struct Target {
    char base[64 + 1] = {};
    bool archive = false;
    bool onePoint = false;
    bool summaryElement = false;
    // Set together with summaryElement: 0, 2 or 3 for the three suffixes targetOf knows.
    int index = 0;
};

// Splits the name where the modifier table splits it: a ".AR" inside the property's own name
// (X.AREA.HIST) is the property's. False for a name without a history modifier.
bool targetOf(const char* name, Target* t)
{
    char modifier[64 + 1] = {};
    if (IsMetaProperty(name, t->base, modifier, 0) <= 0)
        return false;
    // Any modifier starting with "AR" counts as archive, in any letter case, whereas the local
    // forms below must match exactly.
    if (strncasecmp(modifier, "AR", 2) == 0) {
        t->archive = true;
        return true;
    }
    if (std::strcmp(modifier, "HIST") != 0 && std::strcmp(modifier, "HST") != 0 &&
        std::strcmp(modifier, "HIST@") != 0 && std::strcmp(modifier, "HST@") != 0)
        return false;
    t->onePoint = std::strchr(modifier, '@') != nullptr;
    // The table cut a summary element (".RBMAX.HIST") off the base: the long-term file of a
    // summary record answers it.
    const std::string full(name, strnlen(name, 64));
    // Drops the last modifier and compares lengths, so a suffix counts only if it was cut off the
    // base. For "P.RBMAX.HIST" the head "P.RBMAX" has 7 characters, the base "P" 1 and the suffix
    // 6, giving index 2. A suffix still contained in the base fails the length test.
    const std::string head = full.substr(0, full.rfind('.'));
    const struct {
        const char* suffix;
        int index;
    } elements[] = {{".RBAVE", 0}, {".RBMAX", 2}, {".RBMIN", 3}};
    for (const auto& e : elements)
        if (head.size() == std::strlen(t->base) + std::strlen(e.suffix) &&
            head.compare(head.size() - std::strlen(e.suffix), std::string::npos, e.suffix) == 0) {
            t->summaryElement = true;
            t->index = e.index;
        }
    return true;
}

// The name without a ".SCHn" tail of two more characters at most, or "" when it has none.
std::string withoutSchedule(const char* base)
{
    const char* at = std::strstr(base, ".SCH");
    if (at == nullptr)
        return "";
    const std::size_t tail = std::strlen(at);
    // The tail includes ".SCH" itself: "LOAD.SCH12" has a tail of 6 and yields "LOAD", while
    // "LOAD.SCHED1" has 7 and yields an empty string.
    return tail >= 4 && tail <= 6 ? std::string(base, static_cast<std::size_t>(at - base)) : "";
}

// One object serves one request: its counters and window change as it reads, so it is not meant to
// be run twice.
class HistoryRead {
public:
    HistoryRead(Contract* c, void* dataIn, void* dataOut) : r_(c), in_(dataIn), out_(static_cast<unsigned char*>(dataOut))
    {
        // The tag array is one byte longer than the field and starts zeroed, so a full 16-byte tag
        // still ends in a terminator.
        std::memcpy(tag_, c->header.outputTag, 16);
    }

    int run()
    {
        touchStkMetaData(r_.c);
        // Default end of the range, set before the input is read so that range can rely on it when
        // there is no input.
        p_.stopTime = vask::histmeta::historyNow();
        // Only the low three bits of the mode are compared, so other flags may be set beside the
        // single mode.
        if (r_.c->clients == nullptr || (r_.c->clients->mode & 7) != modeSingle)
            return cc_not_allowed;
        if (r_.item == nullptr)
            return cc_nonexistent_element;
        if (moduleRedirects(r_.item, r_.device))
            return cc_server_redirection;
        Target t;
        if (!targetOf(r_.property, &t))
            return cc_illegal_property;
        std::memcpy(base_, t.base, sizeof base_);
        // Archive forms leave here with the lookup's code; no points are read and finish is not
        // called.
        if (t.archive)
            return getRemoteHistoryServer(r_.eqm, base_);
        onePoint_ = t.onePoint;
        if (r_.n == 0)
            return cc_illegal_read_write;
        if (t.summaryElement) {
            p_.index = t.index;
            noRing_ = true;
        }
        // A failing step skips the later ones, but finish runs either way and stamps the contract.
        int cc = sizes();
        if (cc == 0)
            cc = range();
        if (cc == 0)
            cc = read();
        return finish(cc);
    }

private:
    // The output's element size and the points asked for.
    int sizes()
    {
        n_ = r_.n;
        if (r_.formatOut == fmt::struct_) {
            elementSize_ = GetStructSize(tag_);
        } else if (r_.formatOut == fmt::history) {
            // For history output the tag names the carried format and the requested size is in
            // bytes. With a carried size of 4 an element takes 20 bytes, so 110 bytes hold 5
            // points. Variable-length records have no fixed element size, so n_ stays as
            // requested.
            variable_ = isVariableLengthFormat(ftoi(tag_)) != 0;
            if (!variable_) {
                const int carried = getCarriedFormatSize(tag_);
                if (carried <= 0)
                    return -carried;
                elementSize_ = 16 + carried;
                n_ = r_.n / elementSize_;
            }
        } else {
            elementSize_ = GetFormatSize(r_.formatOut);
        }
        if (n_ <= 0)
            return cc_illegal_read_write;
        m_ = n_;
        return 0;
    }

    // The range from the input, or from the points asked for.
    int range()
    {
        const double now = vask::histmeta::historyNow();
        if (r_.sizeIn != 0 && in_ != nullptr) {
            if (const int cc = vask::histmeta::readInput(r_.c, in_, &p_))
                return cc;
            // A time no clock reaches, or a depth no int holds, is no range a peer can mean.
            if (!std::isfinite(p_.startTime) || !std::isfinite(p_.stopTime) || p_.startTime <= -2147483648.0)
                return cc_argument_list_error;
            // A negative start is a depth, not a time: -100 is passed on as depth -100, and any
            // stop sent with it is replaced by now.
            if (p_.startTime < 0) {
                p_.stopTime = now;
                p_.startTime = getStartTimeFromDepth(r_.eqm, base_, r_.device, static_cast<int>(p_.startTime));
            } else if (p_.stopTime - p_.startTime < 0.01) {
                onePoint_ = true;
            }
        } else if (n_ == 1) {
            // The newest point: one point at now.
            p_.startTime = p_.stopTime;
            onePoint_ = true;
        } else {
            // Without input, the number of points asked for serves as the depth. A negative answer
            // is a negated code.
            p_.startTime = getStartTimeFromDepth(r_.eqm, base_, r_.device, n_);
            if (p_.startTime < 0)
                return static_cast<int>(-p_.startTime);
        }
        // Stands as the reported time if neither the files nor the ring deliver a point.
        result_.time = runDataStamp(r_.c);
        p_.startTime = std::max(0.0, p_.startTime);
        if (p_.startTime > p_.stopTime)
            p_.stopTime = now;
        if (onePoint_) {
            // A single point needs a real time to look for, so a start below one second is
            // refused.
            if (p_.startTime < 1.0)
                return cc_argument_list_error;
            // The window collapses onto its start, by stamp if one was given and otherwise by
            // time. Sampling and value limits are cleared below, so they play no part in finding
            // the point.
            if (p_.startStamp > 0)
                p_.stopStamp = p_.startStamp;
            else
                p_.stopTime = p_.startTime;
            p_.sample = p_.index = 0;
            p_.valueLow = p_.valueHigh = 0;
        }
        return 0;
    }

    // Built afresh from the parameters at each call, because read moves the start time between the
    // file read and the ring read.
    HistoryWindow window() const
    {
        return HistoryWindow{p_.startTime, p_.stopTime, p_.valueLow, p_.valueHigh, p_.startStamp, p_.stopStamp,
                             p_.useUserStamp};
    }

    int read()
    {
        HistoryQuery q{r_.eqm, base_, r_.device, p_.index, p_.fieldIndex, p_.sample, window()};
        // Saving comes before the file read, and a failure ends the request before any points are
        // read.
        if (r_.c->header.access & accessWrite)
            if (const int cc = SaveShortTermData(r_.eqm, base_, r_.device, nullptr, window()))
                return cc;
        HistoryReadResult files;
        int k = getLTSData(&q, out_, r_.formatOut, tag_, m_, window(), &files);
        // A scheduled property without files of its own is tried once more under its plain name.
        // The query is rebuilt after base_ changes, and the ring read below uses the same query.
        if (k == -cc_not_allocated) {
            const std::string unscheduled = withoutSchedule(base_);
            if (!unscheduled.empty()) {
                std::snprintf(base_, sizeof base_, "%s", unscheduled.c_str());
                q = HistoryQuery{r_.eqm, base_, r_.device, p_.index, p_.fieldIndex, p_.sample, window()};
                k = getLTSData(&q, out_, r_.formatOut, tag_, m_, window(), &files);
            }
        }
        // Treated as no points from the files, so the ring still gets its turn; finish looks at
        // the flag later.
        if (k == -cc_at_limit) {
            atLimit_ = true;
            k = 0;
        }
        if (k < 0)
            return -k;
        total_ = k;
        bytes_ = files.bytes;
        if (k >= 1) {
            result_ = files;
            // The ring is skipped when the files gave all the points or all but one: 99 of 100 is
            // enough.
            if (variable_ || onePoint_ || k >= n_ - 1)
                return 0;
            // Starts the ring one second past the newest file point so that point is not delivered
            // twice. With 60 of 100 points from the files, the ring is asked for 40.
            p_.startTime = files.time + 1.0;
            m_ -= k;
            if (m_ <= 1)
                return 0;
        }
        if (noRing_ || (!onePoint_ && p_.stopTime - p_.startTime < 0.01))
            return 0;
        // Ring points go directly behind the file points: 60 points of 20 bytes start the ring at
        // byte 1200. Variable-length records use the byte count the files reported.
        const long long offset = variable_ ? bytes_ : static_cast<long long>(k) * elementSize_;
        HistoryReadResult ring;
        // Starts as blocked so the loop is entered. Only a blocked semaphore is retried, three
        // tries in all; after that the file points are answered alone.
        int j = -cc_semaphore_blocked;
        for (int tries = 0; tries < 3 && j == -cc_semaphore_blocked; ++tries) {
            q.window = window();
            j = getSTSData(&q, out_ + offset, r_.formatOut, tag_, m_, window(), &ring);
        }
        if (j == -cc_semaphore_blocked)
            j = 0;
        if (j < 0)
            return -j;
        // The ring's stamps replace the files' only if it delivered points, so the stamps belong
        // to the last point in the output.
        if (j > 0)
            result_ = HistoryReadResult{ring.time, ring.sysStamp, ring.usrStamp, 0};
        bytes_ += ring.bytes;
        total_ = k + j;
        return 0;
    }

    int finish(int cc)
    {
        int size = r_.n;
        if (!variable_ && total_ < n_)
            size = total_;
        // History output reports bytes rather than points: 3 points found of 50 asked, at 20 bytes
        // each, give 60.
        if (r_.formatOut == fmt::history && cc == 0)
            size = static_cast<int>(variable_ ? bytes_ : static_cast<long long>(size) * elementSize_);
        assignStkMetaData(r_.c, result_.time, result_.sysStamp, result_.usrStamp, size);
        const int count = !variable_ && total_ < n_ ? total_ : n_;
        // The limit is reported only when a range read ends with a single point; with more points
        // the request succeeds normally.
        if (cc == 0 && !onePoint_ && count == 1 && atLimit_)
            return cc_at_limit | notice;
        return cc;
    }

    Request r_;
    void* in_;
    unsigned char* out_;
    char tag_[17] = {};
    char base_[64 + 1] = {};
    Params p_;
    bool onePoint_ = false, noRing_ = false, variable_ = false, atLimit_ = false;
    int n_ = 0, m_ = 0, elementSize_ = 0, total_ = 0;
    long long bytes_ = 0;
    HistoryReadResult result_;
};

} // namespace

int HISTQueryFunction(Contract* contract, void* dataIn, void* dataOut)
{
    // Tested before HistoryRead is built, since its constructor already reads the contract's
    // header.
    if (contract == nullptr)
        return 66;
    HistoryRead read(contract, dataIn, dataOut);
    return read.run();
}

int GetLocalHistoryData(const char* module, const char* property, const char* device, DTYPE* out, DTYPE* in)
{
    if (out == nullptr || in == nullptr || module == nullptr || property == nullptr)
        return cc_argument_list_error;
    // The client, caller and contract live on this stack frame and are used only until the query
    // returns. The single mode gets past the check in run, and the zeroed access field keeps read
    // from saving ring data.
    ClnTblEntry client{};
    std::strncpy(client.username, "LOCALHOST", sizeof client.username);
    client.numContracts = 1;
    client.vaskProtocol = 7;
    ContractClient caller{};
    caller.client = &client;
    caller.mode = modeSingle;
    Contract c{};
    c.clients = &caller;
    c.nClients = 1;
    // Copies are cut to the field widths; the zeroed contract supplies the terminator for shorter
    // names.
    std::memcpy(c.header.eqm, module, strnlen(module, 6));
    std::memcpy(c.header.property, property, strnlen(property, 64));
    if (device != nullptr)
        std::memcpy(c.header.device, device, strnlen(device, 64));
    c.header.outputSize = static_cast<std::int32_t>(out->elemCount);
    c.header.outputFormat = static_cast<std::uint8_t>(out->format & 0xFF);
    std::memcpy(c.header.outputTag, out->tag, sizeof c.header.outputTag);
    c.header.inputSize = static_cast<std::int32_t>(in->elemCount);
    c.header.inputFormat = static_cast<std::uint8_t>(in->format & 0xFF);
    std::memcpy(c.header.inputTag, in->tag, sizeof c.header.inputTag);
    c.sizeElements = out->elemCount;
    c.outCapacity = static_cast<std::int32_t>(out->elemCount);
    c.outBuf = static_cast<unsigned char*>(out->data);
    // The temporary string gives the lookup a terminated name, cut to the same six characters as
    // the header.
    c.eqmEntry = getExportListItem(std::string(module, strnlen(module, 6)).c_str());
    const int cc = HISTQueryFunction(&c, in->data, out->data);
    // On failure the stamps and element count in out keep the caller's values, though its data may
    // already have been written.
    if (cc != 0)
        return cc;
    out->timeStamp = c.tv_sec + c.tv_usec / 1000000.0;
    out->sysStamp = c.sysStamp;
    out->dataStamp = c.userStamp;
    // On entry elemCount was the capacity; from here it is the size the query reported.
    out->elemCount = c.sizeElements;
    return 0;
}
