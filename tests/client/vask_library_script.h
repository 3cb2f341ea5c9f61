#ifndef KAVRO_TESTS_VASK_LIBRARY_SCRIPT_H
#define KAVRO_TESTS_VASK_LIBRARY_SCRIPT_H

// A scripted vask library for the bridge's tests: each synchronous call is recorded and
// answered by the next scripted answer (code 0 when none is left); closed links are recorded.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "eq_vask_library.h"
#include "kavro/eq_adr.h"

namespace vask_script {


// One library call as the bridge made it.
struct Call {
    std::string device, property;
    int out_format = 0;
    uint32_t out_count = 0;
    std::string out_tag;
    bool has_input = false;
    int in_format = 0;
    uint32_t in_count = 0;
    std::string in_text;
    std::string in_bytes;   // the first input_capture bytes of the input's data
    int access = 0;
    int timeout = 0;
};

using Answer = std::function<int(DTYPE* output, DTYPE* input)>;

inline std::vector<Call> calls;
inline std::deque<Answer> answers;
inline std::vector<int> closed_links;
inline std::deque<int> close_codes;  // the closes' answers, in turn; 0 when none is left
inline std::size_t input_capture = 0;

inline int scripted_exec(const char* device, const char* property, DTYPE* output, DTYPE* input, short access,
                  short timeout)
{
    Call call;
    call.device = device;
    call.property = property;
    if (output != nullptr) {
        call.out_format = output->format;
        call.out_count = output->elemCount;
        call.out_tag = std::string(output->tag, strnlen(output->tag, sizeof output->tag));
    }
    if (input != nullptr) {
        call.has_input = true;
        call.in_format = input->format;
        call.in_count = input->elemCount;
        if (input->format == 516)
            call.in_text.assign(static_cast<const char*>(input->data), input->elemCount);
        if (input->data != nullptr)
            call.in_bytes.assign(static_cast<const char*>(input->data), input_capture);
    }
    call.access = static_cast<uint16_t>(access);
    call.timeout = static_cast<uint16_t>(timeout);
    calls.push_back(call);
    if (answers.empty())
        return 0;
    Answer answer = answers.front();
    answers.pop_front();
    return answer(output, input);
}

inline int scripted_close(int link_id)
{
    closed_links.push_back(link_id);
    if (close_codes.empty())
        return 0;
    const int code = close_codes.front();
    close_codes.pop_front();
    return code;
}

inline Answer code(int c)
{
    return [c](DTYPE*, DTYPE*) { return c; };
}

// The answer to a format query: the property's format and count.
inline Answer described(int format, uint32_t count)
{
    return [format, count](DTYPE* output, DTYPE*) {
        output->format = static_cast<int16_t>(format);
        output->elemCount = count;
        return 0;
    };
}

// Property-query records: property name, element count and format byte.
struct RecordLayout {
    std::size_t size, format;
};
constexpr RecordLayout prpqs{376, 392};
constexpr RecordLayout xpqs{168, 184};

inline Answer query_record(const RecordLayout& at, const char* property, int32_t count, int format)
{
    return [at, property, count, format](DTYPE* output, DTYPE*) {
        auto* record = static_cast<unsigned char*>(output->data);
        std::memcpy(record, property, std::strlen(property) + 1);
        std::memcpy(record + at.size, &count, sizeof count);
        record[at.format] = static_cast<unsigned char>(format - 512);
        return 0;
    };
}

template <class T>
Answer delivers(T value)
{
    return [value](DTYPE* output, DTYPE*) {
        std::memcpy(output->data, &value, sizeof value);
        output->elemCount = 1;
        return 0;
    };
}

inline EqAdr address(const char* location, const char* property)
{
    EqAdr adr;
    adr.set_facility("CTX");
    adr.set_device("SRV");
    adr.set_location(location);
    adr.set_property(property);
    return adr;
}

// Points the library seam at the script, emptied; restores the library when it goes.
struct ScriptedLibrary {
    ScriptedLibrary()
    {
        calls.clear();
        answers.clear();
        closed_links.clear();
        close_codes.clear();
        input_capture = 0;
        vask_library().exec_link = scripted_exec;
        vask_library().close_link = scripted_close;
    }
    ~ScriptedLibrary() { vask_library() = vask_library_defaults(); }
    ScriptedLibrary(const ScriptedLibrary&) = delete;
    ScriptedLibrary& operator=(const ScriptedLibrary&) = delete;
};

} // namespace vask_script

#endif
