/*
 * Prints time-stamped, tagged messages to standard error if their level is selected. The two
 * printf-style functions format their arguments through vprint, and everything ends in
 * printtostderr, which alone decides whether to print. The form without a level passes
 * always_print and so does not depend on KAVRO_debug.
 */
#include "kavro/printtostderr.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

#include "kavro/Timestamp.h"
#include "kavro/eq_services.h"
#include "tovel/cat.h"

extern "C" {
// A bit mask matched against each message's level; at 0 only always_print lets a message through.
__attribute__((visibility("default"))) int KAVRO_debug = 0;
}

namespace kavro {

namespace {

constexpr size_t tag_width = 20;
constexpr size_t cut_tag_keep = 17;
constexpr size_t message_buffer_size = 1024;

std::string fixed_width_tag(tovel::string_view tag)
{
    // A tag of 21 characters or more keeps its first 17 and gets three dots, which again makes 20.
    if (tag.size() > tag_width)
        return tovel::cat(tag.substr(0, cut_tag_keep), "...");
    std::string padded(tag);
    padded.resize(tag_width, ' ');
    return padded;
}

void vprint(const char* tag, uint32_t level, const char* format, va_list args)
{
    char message[message_buffer_size];
    message[0] = '\0';
    // Longer messages are cut to 1023 characters, leaving room for the terminating zero.
    if (format != nullptr)
        std::vsnprintf(message, sizeof message, format, args);
    printtostderr(tag != nullptr ? tovel::string_view(tag) : tovel::string_view(), message, level);
}

} // namespace

void printtostderr(tovel::string_view tag, tovel::string_view message, uint32_t level)
{
    const bool selected =
        (level & always_print) != 0 || (level & static_cast<uint32_t>(KAVRO_debug)) != 0;
    if (!selected)
        return;

    // The line is joined first and written in one go, rather than in pieces that other output
    // could separate.
    const std::string line = tovel::cat({format_localtime(Timestamp::now(), "%Y-%m-%dT%H:%M:%S"),
                                         ' ', fixed_width_tag(tag), ' ', message, '\n'});
    std::cerr << line;
}

void printftostderr(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(tag, always_print, format, args);
    va_end(args);
}

void printftostderr(const char* tag, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(tag, static_cast<uint32_t>(level), format, args);
    va_end(args);
}

} // namespace kavro
