/*
 * Keeps two linked lists, one of console commands bound to an integer, a float or a function, and
 * one of functions that take text arguments. Registering puts an entry at the head of its list; a
 * console request then finds it by name, reads or sets the bound variable or calls the function,
 * and prints the outcome with ttyoutput. Arguments come from the bracket behind the name, which is
 * copied to a local buffer and split there at commas. Nothing here takes a lock, so callers must
 * keep registering, lookups and freeing from overlapping.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "fixed_text.h"
#include "ttycmd_internal.h"
#include "vask/ttycmd.h"

namespace {

constexpr std::size_t name_width = 32;
constexpr std::size_t bracket_text_length = 62;
constexpr int command_arguments = 4;
constexpr int function_arguments = 10;
constexpr int access_get = 1;
constexpr int access_set = 2;

struct UsrCmdEntry {
    char name[name_width];
    UserCommandFcn function;
    int* integerVariable;
    float* floatVariable;
    int access;
    UsrCmdEntry* next;
};

struct UsrFcnEntry {
    char name[name_width];
    UserFunctionFcn function;
    UsrFcnEntry* next;
};

UsrCmdEntry* gUsrCmdLst = nullptr;
int gUsrCmdLstSiz = 0;
UsrFcnEntry* gUsrFcnLst = nullptr;
int gUsrFcnLstSiz = 0;

bool sameName(const char* entryName, const char* name)
{
    // Looks at 32 characters at most, so a name that fills its field without a terminator is not
    // read past the end.
    return std::strncmp(entryName, name, name_width) == 0;
}

template <typename Entry>
Entry* findByName(Entry* list, const char* name)
{
    if (name == nullptr)
        return nullptr;
    for (Entry* entry = list; entry != nullptr; entry = entry->next)
        if (sameName(entry->name, name))
            return entry;
    return nullptr;
}

template <typename Entry>
void freeList(Entry*& list, int& size)
{
    // The head is passed by reference and ends up null with a size of 0, so a second call does
    // nothing and registering can start again.
    while (list != nullptr) {
        Entry* next = list->next;
        delete list;
        list = next;
    }
    size = 0;
}

// The text between "(" right behind the name and the next ")", at most 62 characters.
bool bracketText(const char* text, std::size_t nameLength, char* inside)
{
    // The length test comes first so that text[nameLength] is inside the string. For "gain(3,4)"
    // and a name length of 4 the result is "3,4".
    if (std::strlen(text) <= nameLength || text[nameLength] != '(')
        return false;
    const char* open = text + nameLength + 1;
    const char* close = std::strchr(open, ')');
    if (close == nullptr)
        return false;
    std::size_t length = static_cast<std::size_t>(close - open);
    // Longer text is cut, not refused, so the last argument may lose characters. The caller's
    // buffer needs 63 bytes, one of them for the terminator.
    if (length > bracket_text_length)
        length = bracket_text_length;
    std::memcpy(inside, open, length);
    inside[length] = '\0';
    return true;
}

// Splits at commas in place into at most max parts.
int splitAtCommas(char* text, char** parts, int max)
{
    int count = 0;
    char* part = text;
    while (count < max) {
        // A part is stored before a comma is looked for, so empty text still gives one empty part,
        // and "a,,b" gives three. With max 4, "1,2,3,4,5" gives "1" to "4": the comma behind the
        // fourth part is overwritten too, which drops the rest.
        parts[count++] = part;
        char* comma = std::strchr(part, ',');
        if (comma == nullptr)
            break;
        *comma = '\0';
        part = comma + 1;
    }
    return count;
}

UsrCmdEntry* userCommandFor(const char* name, int access)
{
    // Entries without any variable or function are passed over, so a caller that finds both
    // variable pointers null may call the function. Unlike in findByName, name must not be null.
    for (UsrCmdEntry* entry = gUsrCmdLst; entry != nullptr; entry = entry->next)
        if (sameName(entry->name, name) && (entry->access & access) != 0 &&
            (entry->integerVariable != nullptr || entry->floatVariable != nullptr ||
             entry->function != nullptr))
            return entry;
    return nullptr;
}

} // namespace

int RegisterUserCommand(const char* name, UserCommandFcn function, int* integerVariable,
                        float* floatVariable, int access)
{
    if (name == nullptr || *name == '\0')
        return 20;
    // The access bits play no part here: a name can be registered once, not once for get and again
    // for set.
    if (findByName(gUsrCmdLst, name) != nullptr)
        return 135;
    auto* entry = new (std::nothrow) UsrCmdEntry{};
    if (entry == nullptr)
        return 60;
    vask::copyToField(entry->name, name_width, name);
    entry->function = function;
    entry->integerVariable = integerVariable;
    entry->floatVariable = floatVariable;
    // An access of 0 registers the command as readable only.
    entry->access = access == 0 ? access_get : access;
    entry->next = gUsrCmdLst;
    gUsrCmdLst = entry;
    ++gUsrCmdLstSiz;
    return 0;
}

// Commands are not searched here, so a function may have the same name as a command.
int RegisterUserFunction(const char* name, UserFunctionFcn function)
{
    if (name == nullptr || *name == '\0')
        return 20;
    if (findByName(gUsrFcnLst, name) != nullptr)
        return 135;
    auto* entry = new (std::nothrow) UsrFcnEntry{};
    if (entry == nullptr)
        return 60;
    vask::copyToField(entry->name, name_width, name);
    entry->function = function;
    entry->next = gUsrFcnLst;
    gUsrFcnLst = entry;
    ++gUsrFcnLstSiz;
    return 0;
}

void freeUserCommands()
{
    // Only the entries are deleted; the variables they point to stay with whoever registered them.
    freeList(gUsrCmdLst, gUsrCmdLstSiz);
    freeList(gUsrFcnLst, gUsrFcnLstSiz);
}

namespace vask {

// Gives -1 when no bracket follows the name, otherwise the number of values stored, at most 4.
// Entries of values beyond that number are left as they were, so callers fill the array first. An
// empty bracket counts as one value, 0.
int readBracketIntegers(const char* text, std::size_t nameLength, int* values, int maxValues)
{
    char inside[bracket_text_length + 1];
    if (!bracketText(text, nameLength, inside))
        return -1;
    char* parts[command_arguments];
    const int count = splitAtCommas(inside, parts, maxValues < command_arguments ? maxValues
                                                                                 : command_arguments);
    for (int i = 0; i < count; ++i)
        values[i] = std::atoi(parts[i]);
    return count;
}

bool userCommandGet(const char* keyword, const char* text)
{
    const UsrCmdEntry* entry = userCommandFor(keyword, access_get);
    if (entry == nullptr)
        return false;
    // An integer variable goes before a float variable, and both go before the function, when an
    // entry has more than one. userCommandSet and listUserCommands keep the same order.
    if (entry->integerVariable != nullptr) {
        ttyoutput("%.32s is %d", entry->name, *entry->integerVariable);
    } else if (entry->floatVariable != nullptr) {
        ttyoutput("%.32s is %g", entry->name, static_cast<double>(*entry->floatVariable));
    } else {
        // The zeros stand in for arguments that were not given, which is why the returned count
        // can be ignored: "ramp(5,7)" calls the function with 5, 7, 0, 0.
        int values[command_arguments] = {};
        readBracketIntegers(text, strnlen(entry->name, name_width), values, command_arguments);
        ttyoutput("result is %d", entry->function(values[0], values[1], values[2], values[3]));
    }
    return true;
}

bool userCommandSet(const char* name, const char* nameText, const char* value)
{
    UsrCmdEntry* entry = userCommandFor(name, access_set);
    if (entry == nullptr)
        return false;
    if (entry->integerVariable != nullptr) {
        *entry->integerVariable = std::atoi(value);
        ttyoutput("%.32s set to %d", entry->name, *entry->integerVariable);
    } else if (entry->floatVariable != nullptr) {
        *entry->floatVariable = static_cast<float>(std::atof(value));
        ttyoutput("%.32s is %g", entry->name, static_cast<double>(*entry->floatVariable));
    } else {
        int values[command_arguments] = {};
        const int given = readBracketIntegers(nameText, strnlen(entry->name, name_width), values,
                                              command_arguments);
        // The value goes in behind the bracket's arguments: "ramp(5,7)" set to 9 calls the
        // function with 5, 7, 9, 0. With four arguments in the bracket there is no place left, and
        // the test keeps the index inside the array.
        if (given >= 0 && given < command_arguments)
            values[given] = std::atoi(value);
        ttyoutput("result is %d", entry->function(values[0], values[1], values[2], values[3]));
    }
    return true;
}

bool userFunctionCall(const char* line)
{
    std::size_t skipped = 0;
    while (skipped < name_width && line[skipped] == ' ')
        ++skipped;
    const char* text = line + skipped;
    char name[name_width + 1];
    std::strncpy(name, text, name_width);
    // strncpy writes no terminator when 32 or more characters follow, and strcspn on the next line
    // needs one.
    name[name_width] = '\0';
    name[std::strcspn(name, "\n(")] = '\0';
    const UsrFcnEntry* entry = findByName(gUsrFcnLst, name);
    if (entry == nullptr)
        return false;
    char inside[bracket_text_length + 1];
    char* arguments[function_arguments] = {};
    int count = 0;
    if (bracketText(text, std::strlen(name), inside))
        count = splitAtCommas(inside, arguments, function_arguments);
    // The arguments point into the local buffer, so the function may use them only during the
    // call. It gets a null pointer only when there is no bracket text; "()" gives one empty
    // argument.
    ttyoutput("result is %d", entry->function(count, count > 0 ? arguments : nullptr));
    return true;
}

void listUserCommands()
{
    for (const UsrCmdEntry* entry = gUsrCmdLst; entry != nullptr; entry = entry->next) {
        const bool get = (entry->access & access_get) != 0;
        const bool set = (entry->access & access_set) != 0;
        const char* mode = get && set ? "get  or set " : get ? "get " : set ? "set " : "";
        const char* kind = entry->integerVariable != nullptr ? "integer value"
                           : entry->floatVariable != nullptr ? "float value"
                           : entry->function != nullptr      ? "function value"
                                                             : "";
        ttyoutput("\t%.32s\t - %s%s", entry->name, mode, kind);
    }
    for (const UsrFcnEntry* entry = gUsrFcnLst; entry != nullptr; entry = entry->next)
        ttyoutput("\t%.32s()", entry->name);
}

} // namespace vask
