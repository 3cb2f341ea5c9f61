/*
 * Builds requests by hand, runs them through doContract and reads the answers out of the
 * contract's own buffer. Each way of asking ends in callBy, which fills the contract that make
 * returns and hangs a single client entry on it. The contract holds bare pointers to its input and
 * client entry, so the fixture owns both until the test ends. The free functions turn texts and
 * numbers into the input bytes.
 */
#ifndef TESTS_VASK_STOCK_CONTRACT_FIXTURE_H
#define TESTS_VASK_STOCK_CONTRACT_FIXTURE_H

// Contracts of a client on the stock properties of module CNTEQM, run as the engine runs
// them, with their inputs and the texts and numbers of their outputs.

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "contract_fixture.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srveng_contract.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

namespace stocktest {

constexpr int CHAR = 516, INT16 = 513, NAME16 = 521, NAME32 = 525, NAME64 = 548, STRUCT = 519, NULLFORMAT = 767;
constexpr int READ = 1, WRITE = 2, COMMAND = 2 | 0x80;  // a command: a write with its last-call bit

inline ClnTblEntry makeClient(const char* user, int port)
{
    ClnTblEntry c{};
    std::strncpy(c.username, user, sizeof c.username);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ip4adr(&c.address, loopback, port);
    return c;
}

inline std::vector<char> chars(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Texts in slots of width characters each.
inline std::vector<char> names(const std::vector<std::string>& texts, int width)
{
    // A short text is padded with zeros, a long one cut at width with no closing zero: "A" and
    // "BC" at width 16 give 32 bytes, "BC" from byte 16.
    std::vector<char> out(texts.size() * static_cast<std::size_t>(width), '\0');
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::memcpy(out.data() + i * static_cast<std::size_t>(width), texts[i].data(),
                    std::min<std::size_t>(texts[i].size(), static_cast<std::size_t>(width)));
    return out;
}

template <typename T>
std::vector<char> numbers(std::initializer_list<T> values)
{
    std::vector<char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}
inline std::vector<char> ints(std::initializer_list<std::int32_t> values)
{
    return numbers(values);
}
// The parameter's type fixes the width: bare literals given to numbers would be taken as int, four
// bytes each instead of two.
inline std::vector<char> shorts(std::initializer_list<std::int16_t> values)
{
    return numbers(values);
}

} // namespace stocktest

class StockContracts : public ModuleContracts {
protected:
    void SetUp() override
    {
        ModuleContracts::SetUp();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
    }

    // A contract of client on a stock property: output count × format, input inCount
    // elements of inFormat.
    Contract& callBy(const ClnTblEntry& client, const char* property, int access, int count = 0,
                     int format = stocktest::NULLFORMAT, int inFormat = stocktest::NULLFORMAT,
                     const std::vector<char>& input = {}, int inCount = 0, const char* device = "DEV1")
    {
        using namespace stocktest;
        // STRUCT and NULLFORMAT go to make as CHAR, so count then means bytes, as structCall
        // passes it; the header gets the real format next.
        Contract& c = make(property, count, format == NULLFORMAT || format == STRUCT ? CHAR : format, device, access);
        // The header keeps a format in one byte, less 512: CHAR becomes 4, and NULLFORMAT 255, the
        // largest that fits.
        c.header.outputFormat = static_cast<std::uint8_t>(format - 512);
        c.header.inputFormat = static_cast<std::uint8_t>(inFormat - 512);
        // Counted in elements, while inBytes below counts bytes: two NAME16 texts are 2 and 32.
        // Nothing here compares them, so the caller must pass a matching inCount.
        c.header.inputSize = inCount;
        inputs.push_back(input);
        c.inBuf = reinterpret_cast<unsigned char*>(inputs.back().data());
        c.inBytes = static_cast<int>(input.size());
        clients.push_back(std::make_unique<ContractClient>());
        ContractClient* entry = clients.back().get();
        // The entry keeps the address, not a copy, so client must outlive the contract's runs; a
        // temporary would not.
        entry->client = const_cast<ClnTblEntry*>(&client);
        entry->mode = 1;
        c.clients = entry;
        c.nClients = 1;
        return c;
    }
    // The same by OPER1.
    Contract& call(const char* property, int access, int count = 0, int format = stocktest::NULLFORMAT,
                   int inFormat = stocktest::NULLFORMAT, const std::vector<char>& input = {}, int inCount = 0,
                   const char* device = "DEV1")
    {
        return callBy(oper, property, access, count, format, inFormat, input, inCount, device);
    }
    Contract& structCall(const char* property, const char* tag, int bytes)
    {
        Contract& c = call(property, stocktest::READ, bytes, stocktest::STRUCT);
        // Set after call, which fills the rest of the header. A tag as long as the field is stored
        // without a closing zero.
        std::strncpy(c.header.outputTag, tag, sizeof c.header.outputTag);
        return c;
    }
    // Keeps the low 12 bits of the result, so a test compares the bare code: 0x8049 would give
    // 0x49, which is 73.
    int run(Contract& c) { return doContract(&c, -1) & 0xfff; }

    // The text of output slot i of width characters.
    std::string name(const Contract& c, int i, int width) const
    {
        // Slot 1 at width 16 covers bytes 16 to 31. The index is not checked, so it must lie
        // within the count asked for.
        const char* slot = reinterpret_cast<const char*>(c.outBuf) + i * width;
        return std::string(slot, strnlen(slot, static_cast<std::size_t>(width)));
    }

    ClnTblEntry oper = stocktest::makeClient("OPER1", 4001);
    std::list<std::vector<char>> inputs;  // a list: the contracts keep pointers into them
    // Held by pointer, so the entries stay where contracts point when the vector grows.
    std::vector<std::unique_ptr<ContractClient>> clients;
};

#endif
