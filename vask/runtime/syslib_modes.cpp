/*
 * Translates between descriptive texts and the bit masks for access modes, transfer modes and
 * array types. Parsing works on a bounded upper-case copy and looks for words anywhere in it, so
 * case, separators and word order do not matter, but a word contained in another must be handled
 * first. Formatting goes the other way and does not name every bit, so a text made from a mask may
 * parse back to a different one. The functions with longer names mostly just forward to the short
 * ones.
 */
#include "vask/syslib_modes.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codes.h"
#include "vask/syslib_strings.h"

// GetModeAsString indexes this with the masked mode, so the order must follow the numbers of the
// transfer modes.
const char* const modetoa[8] = {"CANCEL",   "SINGLE",  "DATACHANGE", "TIMER",
                                "REGISTER", "RECEIVE", "EVENT",      "INVALID"};

namespace {

// An upper-cased copy of at most N characters of a text.
template <std::size_t N>
class UpperText {
public:
    explicit UpperText(const char* text)
    {
        std::strncpy(text_, text, N);
        // strncpy leaves no terminator when the text has N characters or more; anything past N is
        // ignored.
        text_[N] = '\0';
        strupr(text_);
    }
    char* str() { return text_; }
    bool has(const char* word) const { return std::strstr(text_, word) != nullptr; }

private:
    char text_[N + 1];
};

struct Word {
    const char* text;
    int bits;
};

// A text of at most 69 characters, built by appending words joined by '|'.
class JoinedWords {
public:
    // Does not check for room: the caller's word list must fit the buffer. The nine words of itom
    // take 61 letters and 8 bars, 69 characters in all.
    void add(const char* word)
    {
        if (text_[0] != '\0')
            std::strcat(text_, "|");
        std::strcat(text_, word);
    }
    bool empty() const { return text_[0] == '\0'; }
    const char* c_str() const { return text_; }

private:
    char text_[72] = "";
};

} // namespace

int mtoi(const char* text)
{
    if (text == nullptr)
        return 0;
    using namespace vask::access;
    UpperText<127> copy(text);
    int mode = 0;
    // Handled before the word list, since XREAD contains READ. "XREAD|WRITE" becomes "|WRITE" and
    // so yields xread and write without read. The + 1 moves the terminator along.
    if (char* found = std::strstr(copy.str(), "XREAD")) {
        mode |= xread;
        // Cut out, so that it does not count as READ as well.
        std::memmove(found, found + 5, std::strlen(found + 5) + 1);
    }
    const Word words[] = {
        {"READ", read}, {"WRITE", write}, {"NETWORK", network | read}, {"CONNECT", connect},
    };
    for (const Word& word : words)
        if (copy.has(word.text))
            mode |= word.bits;
    // ASYNC is looked for first because it contains SYNC. It also withdraws write, so
    // "WRITE|ASYNC" yields async and read.
    if (copy.has("ASYNC"))
        mode = (mode & ~write) | async | read;
    else if (copy.has("SYNC"))
        mode |= sync | read;
    // Comes after the words it overrides: write, network and async are dropped whatever the text
    // said, and read is set.
    if (copy.has("STATIC"))
        mode = (mode & ~(write | network | async)) | static_ | read;
    if (copy.has("FORCEOUTPUT"))
        mode |= forceOutput | read;
    // Adds no direction of its own, unlike the words above; itom shows WRITE when this bit stands
    // alone.
    if (copy.has("INDEPENDENT"))
        mode |= independent;
    return mode;
}

int GetAccessMode(const char* text)
{
    return mtoi(text);
}

const char* itom(int mode)
{
    using namespace vask::access;
    const Word words[] = {
        {"READ", read},       {"XREAD", xread},     {"WRITE", write},
        {"CONNECT", connect}, {"NETWORK", network}, {"ASYNC", async},
        {"STATIC", static_},  {"FORCEOUTPUT", forceOutput}, {"INDEPENDENT", independent},
    };
    JoinedWords joined;
    // The list order matters, because a direction is implied only if no earlier word was added:
    // network alone gives "READ|NETWORK", while write with network gives "WRITE|NETWORK".
    for (const Word& word : words) {
        if ((mode & word.bits) == 0)
            continue;
        // These words imply the direction that their bits leave out.
        if (joined.empty() && word.bits == independent)
            joined.add("WRITE");
        else if (joined.empty() && (word.bits & (network | async | static_ | forceOutput)))
            joined.add("READ");
        joined.add(word.text);
    }
    // Per thread, so that log lines of several threads may name modes at once.
    thread_local char text[72];
    // The result is overwritten by the thread's next call, so two modes named in one log line need
    // a copy of the first. A mask with none of the listed bits gives "NO".
    std::strcpy(text, joined.empty() ? "NO" : joined.c_str());
    return text;
}

const char* GetAccessAsString(int mode)
{
    return itom(mode);
}

int getTransferMode(const char* text)
{
    if (text == nullptr)
        return vask::transfer::cancel;
    using namespace vask::transfer;
    UpperText<511> copy(text);
    // The first word of this list that the text holds gives the mode.
    const Word modes[] = {
        {"READ", single},      {"WRITE", single},       {"SINGLE", single},
        {"REFRESH", dataChange}, {"DATACHANGE", dataChange}, {"POLL", timer},
        {"TIMER", timer},      {"REGISTER", registered}, {"RECEIVE", receive},
        {"EVENT", event},
    };
    int mode = cancel;
    // List order decides, not the order in the text: "TIMER|READ" gives single, because READ is
    // listed before TIMER. With no match the mode stays cancel.
    for (const Word& word : modes) {
        if (copy.has(word.text)) {
            mode = word.bits;
            break;
        }
    }
    const Word flags[] = {
        {"NODUPLICATES", noDuplicates}, {"SEEKPATTERN", seekPattern}, {"MISSPATTERN", missPattern},
        {"STREAM", stream},             {"SYNCGROUP", syncGroup},     {"NETWORK", network},
        {"BCAST", network},             {"MCAST", network},           {"USEONERROR", useOnError},
        {"GROUPED", grouped},           {"CONNECT", connect},         {"WAIT", wait},
        {"SYNCNOTIFY", syncNotify},
    };
    // Flags accumulate on top of the mode, and are added even when no mode word was found.
    for (const Word& word : flags)
        if (copy.has(word.text))
            mode |= word.bits;
    return mode;
}

int GetTransferMode(const char* text)
{
    return getTransferMode(text);
}

const char* GetModeAsString(int mode)
{
    using namespace vask::transfer;
    thread_local char text[80];
    // The longest result, "DATACHANGE|NETWORK|GROUPED|SYNCNOTIFY|WAIT", has 42 characters and fits
    // the buffer. Of connect, stream and network only the first one set is shown.
    std::strcpy(text, modetoa[mode & modeMask]);
    if (mode & connect)
        std::strcat(text, "|CONNECT");
    else if (mode & stream)
        std::strcat(text, "|STREAM");
    else if (mode & network)
        std::strcat(text, "|NETWORK");
    if (mode & grouped)
        std::strcat(text, "|GROUPED");
    if (mode & syncNotify)
        std::strcat(text, "|SYNCNOTIFY");
    if (mode & wait)
        std::strcat(text, "|WAIT");
    return text;
}

int isActiveTransferMode(int mode)
{
    // The flags are masked off first; cancel and registered are among the modes that count as not
    // active.
    switch (mode & vask::transfer::modeMask) {
    case vask::transfer::single:
    case vask::transfer::dataChange:
    case vask::transfer::timer:
    case vask::transfer::receive:
    case vask::transfer::event:
        return vask::true_flag;
    default:
        return 0;
    }
}

int getArrayType(const char* description)
{
    if (description == nullptr)
        return 0;
    using namespace vask::array;
    const char* dot = std::strchr(description, '.');
    if (dot == nullptr && strnicmp(description, "DOUBLE", 6) == 0)
        return 0;  // a format name, not an array type
    // Only what follows the first dot is searched, or the whole text if it has none, and at most
    // 64 characters of it.
    UpperText<64> words(dot != nullptr ? dot + 1 : description);
    int type = 0;
    if (words.has("BOOLEAN"))
        type = boolean;
    // DOUBLE replaces BOOLEAN when both occur, whereas the kind found below is added to either.
    if (words.has("DOUBLE"))
        type = double_;
    // The first kind of this list that the words hold adds its bit; UNSTRUCTURED is looked
    // for before the STRUCTURED that it contains.
    const Word kinds[] = {
        {"CHANNEL", channel},       {"SPECTRUM", spectrum},     {"TRACE", spectrum},
        {"WAVEFORM", spectrum},     {"UNSTRUCTURED", unstructured}, {"BLOB", unstructured},
        {"IMAGE", unstructured},    {"STRUCTURED", structured}, {"TEXT", scalar},
        {"XML", scalar},
    };
    for (const Word& kind : kinds) {
        if (words.has(kind.text)) {
            type |= kind.bits;
            break;
        }
    }
    return type;
}

int GetArrayTypeFromString(const char* description)
{
    return getArrayType(description);
}

int getArrayRowLength(const char* description)
{
    if (description == nullptr)
        return 0;
    // Upper-casing lets the searches below match a lower-case ".double." and "x" as well.
    UpperText<128> copy(description);
    const char* rows = std::strstr(copy.str(), ".DOUBLE.");
    if (rows == nullptr)
        return 0;
    rows += std::strlen(".DOUBLE.");
    // With an X the number after it is the row length: ".DOUBLE.4X100" gives 100, and ".DOUBLE.16"
    // gives 16. Text without digits there gives 0.
    if (const char* x = std::strchr(rows, 'X'))
        rows = x + 1;
    const long length = std::strtol(rows, nullptr, 10);
    // strtol saturates at the limits of long, so a number too big even for that also ends up at
    // the int limit.
    if (length > INT_MAX)
        return INT_MAX;
    if (length < INT_MIN)
        return INT_MIN;
    return static_cast<int>(length);
}

int GetArrayRowLengthFromString(const char* description)
{
    return getArrayRowLength(description);
}

const char* GetArrayTypeAsString(int type)
{
    static const char* const names[] = {"SCALAR",  "SINGLE",   "DOUBLE",     "BOOLEAN",
                                        "CHANNEL", "SPECTRUM", "STRUCTURED", "UNSTRUCTURED"};
    // Matches a single bit exactly: 4 gives "DOUBLE", but 20, which is 4 and 16 together, gives
    // "UNKNOWN", as does 0.
    for (int bit = 0; bit < 8; ++bit)
        if (type == 1 << bit)
            return names[bit];
    return "UNKNOWN";
}
