/*
 * Both ends of the text protocol that steers a TestFec. The controlling side builds lines with
 * setCommand and reads records back with parseRecordLine; the program holding the front end passes
 * each line to runCommand, which parses it, acts on the TestFec and returns the reply. Fields are
 * separated by blanks, so hex and unhex carry texts and bytes as single words.
 */
#include "test_fec_commands.h"

#include <sstream>

namespace testfec {

namespace {

std::string hexText(const std::string& text)
{
    return hex(std::vector<unsigned char>(text.begin(), text.end()));
}

bool unhexText(const std::string& field, std::string& out)
{
    std::vector<unsigned char> bytes;
    if (!unhex(field, bytes))
        return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Fields are read in the order setCommand writes them, so the two must change together. The data
// must divide evenly into the elements: 3 elements with 12 bytes pass, with 10 bytes they fail.
bool parseSet(std::istringstream& in, Value& v)
{
    std::string device, property, data, status;
    if (!(in >> device >> property >> v.format >> v.elements >> v.compCode >> data >> status >> v.dataStatus >>
          v.channels >> v.channelIndex))
        return false;
    return unhexText(device, v.device) && unhexText(property, v.property) && !v.property.empty() &&
           unhex(data, v.data) && unhexText(status, v.status) && v.elements >= 0 &&
           (v.elements == 0 || v.data.size() % static_cast<std::size_t>(v.elements) == 0);
}

} // namespace

std::string hex(const std::vector<unsigned char>& bytes)
{
    // An empty field would vanish between two blanks and shift the ones after it, hence the dash.
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Accepts only what hex writes: lower-case digits in pairs, so "4f" gives 4 * 16 + 15 = 79 while
// "4F" fails. After a failure out may hold the bytes read so far.
bool unhex(const std::string& text, std::vector<unsigned char>& out)
{
    out.clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// The row's variableSize, mismatchCode and tag do not travel; the receiving side keeps their
// defaults.
std::string setCommand(const Value& v)
{
    std::ostringstream line;
    line << "set " << hexText(v.device) << ' ' << hexText(v.property) << ' ' << v.format << ' ' << v.elements << ' '
         << v.compCode << ' ' << hex(v.data) << ' ' << hexText(v.status) << ' ' << v.dataStatus << ' '
         << v.channels << ' ' << v.channelIndex;
    return line.str();
}

std::string runCommand(TestFec& fec, const std::string& line, bool& quit)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    int number = 0;
    if (verb == "set") {
        Value v;
        if (!parseSet(in, v))
            return "error bad set\n";
        fec.set(v);
    } else if (verb == "silent" && in >> number) {
        fec.setSilent(number != 0);
    } else if (verb == "delay" && in >> number) {
        fec.setDelay(number);
    } else if (verb == "unknown" && in >> number) {
        fec.setUnknownCode(number);
    } else if (verb == "clear") {
        fec.clearRecords();
    } else if (verb == "contracts") {
        return std::to_string(fec.contracts()) + "\n";
    } else if (verb == "records") {
        // This reply has many lines, so the reader must go on until "end", which comes even when
        // there are no records.
        std::string reply;
        for (const Record& r : fec.records())
            reply += std::string("record ") + transportName(r.transport) + ' ' + hex(r.raw) + '\n';
        return reply + "end\n";
    } else if (verb == "quit") {
        quit = true;
    } else {
        return "error unknown command\n";
    }
    return "ok\n";
}

// Returns false for the closing "end" line too, and leaves out untouched on failure. Only the raw
// bytes travel; makeRecord builds the record from them again.
bool parseRecordLine(const std::string& line, Record& out)
{
    std::istringstream in(line);
    std::string word, transport, bytes;
    std::vector<unsigned char> raw;
    Transport t = Transport::udp;
    if (!(in >> word >> transport >> bytes) || word != "record" || !transportFromName(transport, t) || !unhex(bytes, raw))
        return false;
    out = makeRecord(t, std::move(raw));
    return true;
}

} // namespace testfec
