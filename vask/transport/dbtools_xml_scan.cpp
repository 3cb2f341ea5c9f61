// The scanner of "fec.xml": tags, texts, entities, comments and declarations, handed to the
// current element handler. Bytes below 32 and above 127 are dropped, except that inside a
// tag a tab or line end ends the name as a blank does.

#include <cstdio>
#include <cstring>
#include <string>

#include "dbtools_xml_internal.h"

namespace {

constexpr std::size_t maxNameLength = 31;
constexpr std::size_t maxTextLength = 255;

class Scanner {
public:
    Scanner(const char* bytes, std::size_t length) : at_(bytes), end_(bytes + length) {}

    void run()
    {
        for (int c = next(); c >= 0; c = next()) {
            if (c == '<')
                openTag();
            else if (c == '>')
                closeTag();
            else if (c == '&')
                entity();
            else
                store(c);
        }
    }

private:
    // The next byte as a signed character, -1 at the end; -2 stands for any byte that is
    // dropped, so that it never reads as '-' or '>'.
    int next()
    {
        if (at_ >= end_)
            return -1;
        const auto c = static_cast<signed char>(*at_++);
        return c < 0 ? -2 : c;
    }

    int peek() const { return at_ < end_ ? static_cast<unsigned char>(*at_) : -1; }

    void openTag()
    {
        if (textWanted_ && CurrentHandler != nullptr)
            CurrentHandler->processData(text_.c_str());
        textWanted_ = false;
        text_.clear();
        resetTag();
        const int c = peek();
        if (c == '/') {
            ++at_;
            closing_ = true;
        } else if (c == '!') {
            ++at_;
            skipDeclaration();
        } else if (c == '?') {
            ++at_;
            skipPast('>');
        } else {
            opening_ = true;
        }
    }

    // "<!--" opens a comment, which ends at "-->"; any other "<!" ends at the first '>'.
    void skipDeclaration()
    {
        if (end_ - at_ < 2 || at_[0] != '-' || at_[1] != '-') {
            skipPast('>');
            return;
        }
        at_ += 2;
        int dashes = 0;
        for (int c = next(); c != -1; c = next()) {
            if (c == '>' && dashes >= 2)
                return;
            dashes = c == '-' ? dashes + 1 : 0;
        }
    }

    void skipPast(int stop)
    {
        for (int c = next(); c != -1 && c != stop; c = next()) {
        }
    }

    void resetTag()
    {
        opening_ = closing_ = false;
        name_.clear();
        nameEnded_ = nameTooLong_ = false;
        last_ = 0;
    }

    // The name (31 characters kept) ends at the first blank or '/'; the rest up to '>' is
    // skipped, but for a closing '/' just before it.
    void tagCharacter(int c)
    {
        if (c != ' ')
            last_ = c;
        if (nameEnded_)
            return;
        if (c == ' ' || (c == '/' && opening_ && !name_.empty())) {
            nameEnded_ = true;
        } else if (name_.size() < maxNameLength) {
            name_.push_back(static_cast<char>(c));
        } else {
            nameTooLong_ = true;
        }
    }

    void store(int c)
    {
        const bool inTag = opening_ || closing_;
        if (c < 32) {
            if (inTag && (c == '\t' || c == '\n' || c == '\r'))
                tagCharacter(' ');
            return;
        }
        if (inTag)
            tagCharacter(c);
        else if (textWanted_ && text_.size() < maxTextLength)
            text_.push_back(static_cast<char>(c));
    }

    void closeTag()
    {
        if (opening_ && skip_.empty()) {
            startElement();
            if (last_ == '/')
                endTag();
        } else if (closing_) {
            endTag();
        }
        resetTag();
    }

    void startElement()
    {
        int result = CurrentHandler->openingTag(name_.c_str());
        if (nameTooLong_)
            result = 0;  // no element has so long a name
        textWanted_ = result > 0;
        // An unknown element, or one that got no memory, is skipped with everything inside.
        if (result <= 0)
            skip_ = name_;
    }

    void endTag()
    {
        if (skip_.empty()) {
            endElement();
        } else if (name_ == skip_) {
            skip_.clear();
        }
    }

    void endElement()
    {
        CurrentHandler->closingTag(name_.c_str());
        textWanted_ = false;
    }

    // lt gives '<', gt '>', every other name '&'; nothing at the end of the bytes.
    void entity()
    {
        int first = 0;
        int second = 0;
        for (int c = next(); c != ';'; c = next()) {
            if (c == -1)
                return;
            if (c == 'l') {
                ++first;
                second = 0;
            } else if (c == 'g') {
                ++second;
                first = 0;
            } else if (c == 't') {
                ++first;
                ++second;
            } else {
                first = second = 0;
            }
        }
        int c = '&';
        if (first == 2)
            c = '<';
        if (second == 2)
            c = '>';
        store(c);
    }

    const char* at_;
    const char* end_;
    std::string text_;
    std::string name_;
    std::string skip_;
    bool opening_ = false;
    bool closing_ = false;
    bool nameEnded_ = false;
    bool nameTooLong_ = false;
    bool textWanted_ = false;
    int last_ = 0;
};

} // namespace

void xmlScan(const char* bytes, std::size_t length, XMLList* list)
{
    xmlStartDocument(list);
    if (bytes != nullptr)
        Scanner(bytes, length).run();
    CurrentHandler = nullptr;
    dbStackPtr = 0;
}

int XMLReadFile(const char* directory, const char* name, XMLList* list)
{
    if (list == nullptr)
        return 20;
    std::string path = std::string(directory != nullptr ? directory : "") + (name != nullptr ? name : "");
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 42;
    std::string bytes;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, n);
    std::fclose(file);
    xmlScan(bytes.data(), bytes.size(), list);
    return 0;
}
