#ifndef VASK_CLIENT_DELIVER_INTERNAL_H
#define VASK_CLIENT_DELIVER_INTERNAL_H

// The conversions of prepIncomingData by kind of format. Each reads at most length bytes of
// the delivery, writes at most capacity bytes of the destination and returns the elements or
// records it delivered (the link's receivedSize).

#include <cstddef>
#include <cstdint>

struct ConTblEntry;

namespace vask::deliver {

std::uint32_t history(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                      const ConTblEntry* link);
// The delivery bytes that records will point into: a fresh copy on the link of exactly what
// arrived (and a zero byte behind it), kept until the next delivery, or the source when no
// copy can be had.
const unsigned char* keepCopy(ConTblEntry* link, const unsigned char* source, std::uint32_t bytes);
// STRING, ASPECTRUM, AIMAGE and KEYVALUE: records pointing into the link's copy of the
// delivery.
std::uint32_t adjustable(void* destination, const unsigned char* source, std::uint32_t capacity, std::uint32_t length,
                         int format, ConTblEntry* link);
// HISTORY records of texts: a 16-byte time and a zero-terminated text each, copied whole.
std::uint32_t historyTexts(unsigned char* destination, const unsigned char* source, std::uint32_t capacity,
                           std::uint32_t length, const char* carried);
// Up to slots pointers to the zero-terminated texts of bytes; a text without its zero byte
// within them ends the walk.
std::uint32_t textPointers(char** slots, std::size_t count, const char* bytes, std::size_t length);

// The record count a link keeps in its output tag, or 0.
std::uint32_t taggedCount(const char* tag);

} // namespace vask::deliver

#endif
