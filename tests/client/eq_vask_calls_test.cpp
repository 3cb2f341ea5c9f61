// The bridge's synchronous calls against a scripted vask library: what each call asks the
// library, and what it makes of the library's answers.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eq_vask_closing.h"
#include "eq_vask_library.h"
#include "eq_vask_lock.h"
#include "kavro/Monitor.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "kavro/svr_con.h"

#include "vask_library_script.h"

namespace {

using namespace vask_script;

// Each test starts with a fresh scripted library, a monitor holding one channel, and a connection
// whose format is still unknown. A test queues the library's replies in answers or close_codes,
// makes one bridge call, then compares calls or closed_links, the reply and the connection record
// with what it expects. GoogleTest builds a new fixture object per test, so nothing learned in con
// carries over.
class VaskCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        vask_init();
        library = std::make_unique<ScriptedLibrary>();
        auto channel = std::make_unique<kavro::Channel>();
        channel->data = std::make_unique<EqData>();
        monitor.channels.push_back(std::move(channel));
        // A format of -1 means not yet learned, so vask_connect has to find it out.
        // ConnectFailures also uses -2, which marks the record as unusable and is refused without
        // asking the library.
        con.vask_format = -1;
    }
    // TearDown runs before the fixture's members are destroyed, so the scripted library goes
    // first, while monitor, con and reply still exist.
    void TearDown() override { library.reset(); }

    kavro::Channel& channel() { return *monitor.channels[0]; }
    // The connection's link `id` disconnected while the library answers its close busy: kept.
    void keepAfterABusyClose(int id)
    {
        // Code 132 is the busy answer. The disconnect still returns 0, and the link then shows up
        // in vask_closing_links. The count is compared with exactly 1, so call this helper only
        // while no other link is being kept.
        con.link_active = 1;
        con.link_id = id;
        con.link_buffer.reset(new unsigned char[16]);
        close_codes = {132};
        EXPECT_EQ(vask_disconnect(&con, 0), 0);
        EXPECT_EQ(vask_closing_links(), 1);
    }
    // vask_connect takes a mutable address, hence the cast; a temporary passed by a test lives
    // until the whole call expression ends. The 400 is the time-out that tests look for in
    // call.timeout.
    int connect(const EqAdr& adr) { return vask_connect(const_cast<EqAdr*>(&adr), &reply, &monitor, 0, &con, 400); }

    std::unique_ptr<ScriptedLibrary> library;
    kavro::Monitor monitor;
    kavro::svr_con con;
    EqData reply;
};

TEST_F(VaskCalls, FixedFormatsNeedNoCall)
{
    EXPECT_EQ(connect(address("DEV", "X.EGU")), 1);
    EXPECT_EQ(con.vask_format, 536);
    EXPECT_EQ(con.vask_count, 1);
    EXPECT_EQ(channel().data->type(), DATA_USTR);

    // The first connect left 536 in the record. Without going back to -1 the second connect would
    // find a known format and say nothing about the wildcard address.
    con.vask_format = -1;
    EXPECT_EQ(connect(address("*", "VALUE")), 1);
    EXPECT_EQ(con.vask_format, 536);
    EXPECT_EQ(con.vask_count, 4000);
    // Checked once at the end, so it covers both connects.
    EXPECT_TRUE(calls.empty());
}

TEST_F(VaskCalls, ScalarIsLearnedFromTheDirectQueryOnce)
{
    // Code 85 is answered to the first attempt and the description, format 515 with one element,
    // to the repeat. Both happen inside a single connect.
    answers = {code(85), described(515, 1)};
    EXPECT_EQ(connect(address("DEV", "COUNTER")), 1);
    ASSERT_EQ(calls.size(), 2u);   // blocked once, asked again
    // Both attempts are held to the same values, so the repeat must send the request unchanged:
    // format 766 with room for 16 elements, no input, access 257.
    for (const Call& call : calls) {
        EXPECT_EQ(call.device, "/CTX/SRV/DEV");
        EXPECT_EQ(call.property, "COUNTER");
        EXPECT_EQ(call.out_format, 766);
        EXPECT_EQ(call.out_count, 16u);
        EXPECT_FALSE(call.has_input);
        EXPECT_EQ(call.access, 257);
        EXPECT_EQ(call.timeout, 400);
    }
    EXPECT_EQ(con.vask_format, 515);
    EXPECT_EQ(con.vask_count, 1);
    // One element of 515 gives the channel the scalar type, not an array type.
    EXPECT_EQ(channel().data->type(), DATA_INT);
    // The blocked first attempt must leave no error behind once the repeat succeeds.
    EXPECT_EQ(reply.error(), 0);

    // Known: no second call.
    EXPECT_EQ(connect(address("DEV", "COUNTER")), 1);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(VaskCalls, AValueLargerThanTheProbeIsLearnedFromALargerOne)
{
    // The server's own properties are in no property query: the probe alone can learn them.
    answers = {code(25), described(515, 5)};
    // Code 25 makes the bridge ask the same property again with a larger output, instead of
    // reporting an error or turning to a property query.
    EXPECT_EQ(connect(address("DEV", "NALARMS")), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].property, "NALARMS");
    EXPECT_EQ(calls[1].out_format, 766);
    // Just the growth is checked, so the size of the larger probe can change without breaking this
    // test.
    EXPECT_GT(calls[1].out_count, calls[0].out_count);
    EXPECT_EQ(con.vask_format, 515);
    // The count comes from the description, 5, and not from the room the probe offered.
    EXPECT_EQ(con.vask_count, 5);
    EXPECT_EQ(reply.error(), 0);
}

TEST_F(VaskCalls, FloatArrayIsQueriedForItsRange)
{
    // The direct query already succeeds with 517 and 100 elements, yet a second call follows: a
    // float array also needs the property record, which the channel keeps in query.
    answers = {described(517, 100), query_record(prpqs, "SPECTRUM.X", 100, 517)};
    EXPECT_EQ(connect(address("DEV", "SPECTRUM.X")), 1);
    ASSERT_EQ(calls.size(), 2u);
    const Call& query = calls[1];
    EXPECT_EQ(query.device, "/CTX/SRV/DEV");
    // The property query goes to the same device under the name PROPERTIES, with the wanted
    // property sent as 516 text. The tag PRPQSr4 asks for the long record form.
    EXPECT_EQ(query.property, "PROPERTIES");
    EXPECT_EQ(query.out_format, 519);
    EXPECT_EQ(query.out_tag, "PRPQSr4");
    EXPECT_EQ(query.in_format, 516);
    EXPECT_EQ(query.in_text, "SPECTRUM.X");
    EXPECT_EQ(query.access, 257);
    EXPECT_EQ(con.vask_format, 517);
    EXPECT_EQ(con.vask_count, 100);
    // Form 0 stands for the long record; the next test gets 1 for the short one.
    EXPECT_EQ(channel().query_form, 0);
    ASSERT_TRUE(channel().query);
    EXPECT_EQ(channel().data->type(), DATA_A_FLOAT);
}

TEST_F(VaskCalls, ShortRecordWhenTheLongOneIsUnknown)
{
    // Three steps in one connect: 36 to the direct query moves on to the property query, 2 to the
    // long record moves on to the short one, and the short record then names format 512 with one
    // element.
    answers = {code(36), code(2), query_record(xpqs, "POWER", 1, 512)};
    EXPECT_EQ(connect(address("DEV", "POWER")), 1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].out_tag, "XPQS");
    EXPECT_EQ(calls[2].in_text, "POWER");
    EXPECT_EQ(channel().query_form, 1);
    EXPECT_EQ(con.vask_format, 512);
    EXPECT_EQ(con.vask_count, 1);
}

TEST_F(VaskCalls, ConnectFailures)
{
    // Each row is one connect. The result is 1 where the connection is kept and 0 where it is not.
    // The two rows ending in 161 with an error code first differ in what they report: 38 then 161
    // reports 38, the direct query's own answer, while 36 then 161 reports 161. A null text leaves
    // the message unchecked.
    struct Case {
        const char* what;
        int32_t format_before;
        std::vector<Answer> script;
        int error;
        int xerror;
        const char* text;
        int result;
    };
    const Case cases[] = {
        {"unusable record", -2, {}, unavailable_server, 0, "unavailable server", 0},
        {"direct query timed out", -1, {code(98)}, vask_error, 98, "connect: connection timeout", 0},
        {"record of another property", -1, {code(36), query_record(prpqs, "OTHER", 1, 512)}, illegal_property, 0,
         "illegal property", 0},
        {"format not convertible", -1, {code(36), query_record(prpqs, "POWER", 1, 600)}, illegal_type, 0,
         "illegal type", 0},
        {"query refused, connection kept", -1, {code(36), code(50)}, vask_error, 50, nullptr, 1},
        {"query lost the connection", -1, {code(36), code(98)}, vask_error, 98, "connect: connection timeout", 0},
        {"a property of the server itself refused", -1, {code(38), code(161)}, vask_error, 38,
         "connect: not implemented yet", 1},
        {"a property of the server itself of a type not carried", -1, {described(519, 256), code(161)},
         illegal_type, 0, "illegal type", 0},
        {"neither the module's nor the server's", -1, {code(36), code(161)}, vask_error, 161,
         "connect: nonexistent property", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows may have changed the format, so each row sets the one it starts from.
        con.vask_format = c.format_before;
        answers.assign(c.script.begin(), c.script.end());
        // A fresh reply keeps the error of the previous row from passing for this one's.
        reply = EqData();
        EXPECT_EQ(connect(address("DEV", "POWER")), c.result);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(reply.xerror(), c.xerror);
        if (c.text != nullptr) {
            EXPECT_EQ(reply.get_string(), c.text);
        }
        // A leftover answer would mean the connect gave up earlier than the row describes, for
        // example without making its property query.
        EXPECT_TRUE(answers.empty());
    }
}

// Reads use the format and count held in con. The tests set these by hand instead of connecting
// first, so calls holds the read's own calls and nothing from learning the property.
class VaskGet : public VaskCalls {
protected:
    // The 400 is the normal time-out and the 2000 the upper limit for the longer waits. A null
    // input makes a plain read.
    int get(const EqAdr& adr, EqData* input = nullptr)
    {
        return vask_get(const_cast<EqAdr*>(&adr), input, &reply, &monitor, &con, 400, 2000);
    }
};

TEST_F(VaskGet, ReadsTheDeliveredValue)
{
    con.vask_format = 515;
    con.vask_count = 1;
    // The script first blocks the read and then fills the output with 42, so the value must come
    // from the repeated call.
    answers = {code(85), delivers(int32_t(42))};
    EXPECT_EQ(get(address("DEV", "COUNTER")), 1);
    EXPECT_EQ(reply.error(), 0);
    EXPECT_EQ(reply.type(), DATA_INT);
    EXPECT_EQ(reply.get_int(0), 42);
    ASSERT_EQ(calls.size(), 2u);   // blocked once, asked again
    EXPECT_EQ(calls[1].device, "/CTX/SRV/DEV");
    // The request takes its format and count straight from the connection record.
    EXPECT_EQ(calls[1].out_format, 515);
    EXPECT_EQ(calls[1].out_count, 1u);
    EXPECT_FALSE(calls[1].has_input);
    // A read with no input uses access 0x4001, where the property queries above use 257 and a
    // write uses 3.
    EXPECT_EQ(calls[1].access, 0x4001);
    EXPECT_EQ(calls[1].timeout, 400);
}

TEST_F(VaskGet, LargeAndWildcardReadsWaitLonger)
{
    // The limit is exact: 0x300000 elements of format 514 still wait 400, one element more waits
    // 800. A wildcard location waits 800 even for a single element.
    struct Case {
        const char* location;
        int32_t count;
        int timeout;
    } cases[] = {
        {"DEV", 0x300000, 400},
        {"DEV", 0x300001, 800},
        {"*", 1, 800},
    };
    for (const Case& c : cases) {
        con.vask_format = 514;
        con.vask_count = c.count;
        calls.clear();
        // Code 50 ends the read after one call. The outcome does not matter here, just the
        // time-out that was passed.
        answers = {code(50)};
        get(address(c.location, "VALUE"));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].timeout, c.timeout) << c.location << " x" << c.count;
    }
    // Twice the time-out, never past the cap.
    con.vask_count = 1;
    calls.clear();
    EqAdr wild = address("*", "VALUE");
    // Called directly because the helper fixes its time-outs. Doubling 1500 gives 3000, which the
    // limit cuts to 2000.
    vask_get(&wild, nullptr, &reply, &monitor, &con, 1500, 2000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 2000);
}

TEST_F(VaskGet, Failures)
{
    con.vask_format = 515;
    con.vask_count = 1;

    // The library's two ways of saying that no answer came in time.
    for (int silence : {98, 45}) {
        // Code 45 is reported as 98, so a caller sees one code and one text for both kinds of
        // silence, and the result is 0 for each.
        answers = {code(silence)};
        // Without a fresh reply the 98 left by the first pass could satisfy the checks of the
        // second.
        reply = EqData();
        EXPECT_EQ(get(address("DEV", "COUNTER")), 0) << silence;
        EXPECT_EQ(reply.error(), vask_error);
        EXPECT_EQ(reply.xerror(), 98);
        EXPECT_EQ(reply.get_string(), "get: connection timeout");
    }

    // A code that leaves the connection usable.
    answers = {code(50)};
    // Result 1 means the connection may be used again, although the reply carries the error.
    EXPECT_EQ(get(address("DEV", "COUNTER")), 1);
    EXPECT_EQ(reply.xerror(), 50);

    // An input the library cannot carry is not sent.
    EqData strings;
    // Setting elements 0 and 1 makes an array of two universal strings, which kavro2vask refuses.
    strings.set(1, 1.0f, 2.0f, 3L, "a", 0);
    strings.set(2, 1.0f, 2.0f, 3L, "b", 1);
    calls.clear();
    // The refusal happens before the library is asked, so the connection is unaffected and the
    // result stays 1.
    EXPECT_EQ(get(address("DEV", "COUNTER"), &strings), 1);
    EXPECT_EQ(reply.error(), illegal_type);
    EXPECT_TRUE(calls.empty());
}

class VaskSet : public VaskCalls {
protected:
    // The input is a mutable reference because vask_set takes a plain pointer to it. The 700 is
    // the time-out expected in the recorded call.
    int set(const EqAdr& adr, EqData& input)
    {
        return vask_set(const_cast<EqAdr*>(&adr), &input, &reply, &monitor, &con, 700);
    }
};

TEST_F(VaskSet, SendsAtMostTheKnownCount)
{
    // The property holds 4 values and the input has 10, so the write must be cut to the first 4.
    con.vask_format = 512;
    con.vask_count = 4;
    std::vector<double> values(10);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5 * double(i);
    EqData in;
    for (std::size_t i = 0; i < values.size(); ++i)
        in.set(values[i], int(i));
    // Tells the script how many input bytes to copy into the call record: 4 doubles, 32 bytes. The
    // input's own memory is not looked at after the call returns.
    input_capture = 4 * sizeof(double);
    answers = {code(85), code(0)};
    EXPECT_EQ(set(address("DEV", "POWER"), in), 1);
    ASSERT_EQ(calls.size(), 2u);   // blocked once, asked again
    const Call& call = calls[1];
    EXPECT_EQ(call.access, 3);
    EXPECT_EQ(call.timeout, 700);
    EXPECT_EQ(call.in_format, 512);
    EXPECT_EQ(call.in_count, 4u);
    // An assertion, because the copy below reads 32 bytes from in_bytes and must not run on a
    // shorter capture.
    ASSERT_EQ(call.in_bytes.size(), 4 * sizeof(double));
    double sent[4];
    std::memcpy(sent, call.in_bytes.data(), sizeof sent);
    EXPECT_EQ(std::vector<double>(sent, sent + 4), std::vector<double>(values.begin(), values.begin() + 4));

    // A shorter input sends only its own length.
    con.vask_count = 100;
    calls.clear();
    EXPECT_EQ(set(address("DEV", "POWER"), in), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].in_count, 10u);
}

TEST_F(VaskSet, TextsFillTheirFields)
{
    con.vask_format = 548;
    con.vask_count = 1;
    EqData text;
    text.set("ABC");
    // Format 548 is a 64-byte field, so the whole field is captured, not just its three letters.
    input_capture = 64;
    EXPECT_EQ(set(address("DEV", "NAME"), text), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].in_format, 548);
    EXPECT_EQ(calls[0].in_count, 1u);
    // Compared as strings with explicit lengths, so the 61 zero bytes behind ABC count too;
    // leftover bytes in the field would fail here.
    EXPECT_EQ(calls[0].in_bytes, std::string("ABC") + std::string(61, '\0'));

    // A "char" property written with exactly its count of characters, on the heap.
    con.vask_format = 516;
    // The text has as many characters as the property holds. The count sent must be 300, not 301,
    // so the terminator is not counted.
    con.vask_count = 300;
    const std::string long_text(300, 'x');
    EqData full;
    full.set(long_text.c_str());
    input_capture = 300;
    calls.clear();
    EXPECT_EQ(set(address("DEV", "TEXT"), full), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].in_count, 300u);
    EXPECT_EQ(calls[0].in_bytes, long_text);
}

// "GSPECTRUM" and "MDA" go as one element record whose body pointer points at the values,
// with no output object; "KEYVALUE" as pointers to "key:value" texts.
TEST_F(VaskSet, HeadedFormatsGoAsOneRecordPointingAtTheirBody)
{
    // Reads a field at a byte offset by copying, so neither alignment nor the record's real type
    // matters. The argument passed as value only selects the type and is overwritten.
    const auto at = [](const DTYPE* d, std::size_t offset, auto value) {
        std::memcpy(&value, static_cast<const unsigned char*>(d->data) + offset, sizeof value);
        return value;
    };
    // Fetches the pointer stored inside the record, not the address of that field.
    const auto body = [](const DTYPE* d, std::size_t offset) {
        const void* p = nullptr;
        std::memcpy(&p, static_cast<const unsigned char*>(d->data) + offset, sizeof p);
        return p;
    };

    char comment[] = "beam";
    float values[6] = {1, 2, 3, 4, 5, 6};
    GSPECTRUM g{};
    g.comment = {sizeof comment, comment};
    g.id = 7;
    g.time = 1000;
    g.start = 1.5f;
    g.increment = 0.5f;
    g.status = 3;
    g.groups = 2;
    g.group_size = 2;
    g.group_increment = 0.25f;
    g.stat_mask = 5;
    // The last entries of both tables are filled to pin the layout: statistics[23] lies at 116 +
    // 92 = 208 and ends at 212, where timing begins; timing[7] lies at 240 and ends at 244, where
    // the value count begins.
    g.statistics[23] = 9.0f;
    g.timing[7] = 11;
    // Six values against a property count of 4, so the body must be cut as well as the element
    // count.
    g.data = {6, values};
    EqData spectrum;
    spectrum.set(g);
    con.vask_format = 579;
    con.vask_count = 4;
    // A known value in the reply shows afterwards whether the write touched it.
    reply.set(42);
    // The answer runs inside vask_set, while the record and the body it points at still exist. The
    // checks have to be made here rather than on saved pointers.
    answers = {[&](DTYPE* output, DTYPE* input) {
        EXPECT_EQ(output, nullptr);
        EXPECT_EQ(input->format, 579);
        EXPECT_EQ(input->elemCount, 4u);
        EXPECT_EQ(std::string(static_cast<const char*>(input->data)), "beam");
        EXPECT_EQ(at(input, 80, int32_t{}), 7);
        EXPECT_EQ(at(input, 84, int32_t{}), 1000);
        EXPECT_EQ(at(input, 88, float{}), 1.5f);
        EXPECT_EQ(at(input, 92, float{}), 0.5f);
        EXPECT_EQ(at(input, 96, int32_t{}), 3);
        EXPECT_EQ(at(input, 100, int32_t{}), 2);
        EXPECT_EQ(at(input, 104, int32_t{}), 2);
        EXPECT_EQ(at(input, 108, float{}), 0.25f);
        EXPECT_EQ(at(input, 112, int32_t{}), 5);
        EXPECT_EQ(at(input, 116 + 23 * 4, float{}), 9.0f);
        EXPECT_EQ(at(input, 212 + 7 * 4, int32_t{}), 11);
        // The count inside the record must agree with elemCount, otherwise a receiver would read
        // past the 4 values meant for it.
        EXPECT_EQ(at(input, 244, int32_t{}), 4);
        float sent[4] = {};
        std::memcpy(sent, body(input, 248), sizeof sent);
        EXPECT_EQ(std::vector<float>(sent, sent + 4), std::vector<float>(values, values + 4));
        return 0;
    }};
    EXPECT_EQ(set(address("DEV", "GSPEC"), spectrum), 1);
    // The checks inside the answer count for nothing if it never ran; one recorded call shows the
    // write reached the library.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(reply.get_int(0), 42);   // no output object: the reply keeps what it held

    // "MDA": the values' type names the tag and the record's value format.
    const int dims[2] = {2, 3};
    // Two by three dimensions make six elements, all starting at the given value, which matches
    // the property count of 6 set below.
    EqData floats;
    floats.set_dims(dims, 2, "grid", 0.5f);
    EqData doubles;
    doubles.set_dimsd(dims, 2, "grid", 2.5);
    struct Mda {
        EqData* value;
        const char* tag;
        int32_t format;
        double first;
    } mdas[] = {{&floats, "FLOAT", 517, 0.5}, {&doubles, "DOUBLE", 512, 2.5}};
    con.vask_format = 575;
    con.vask_count = 6;
    for (const Mda& m : mdas) {
        SCOPED_TRACE(m.tag);
        calls.clear();
        answers = {[&](DTYPE* output, DTYPE* input) {
            EXPECT_EQ(output, nullptr);
            EXPECT_EQ(input->elemCount, 6u);
            // A tag may fill its 16 bytes without a terminator, so the length is bounded by the
            // field.
            EXPECT_EQ(std::string(input->tag, strnlen(input->tag, sizeof input->tag)), m.tag);
            EXPECT_EQ(std::string(static_cast<const char*>(input->data)), "grid");
            EXPECT_EQ(at(input, 80, int32_t{}), 2);
            EXPECT_EQ(at(input, 84, int32_t{}), m.format);
            EXPECT_EQ(at(input, 88, int32_t{}), 2);
            // Dimension entries are 48 bytes apart: the first length is at 88, the second at 136.
            EXPECT_EQ(at(input, 88 + 48, int32_t{}), 3);
            // Element 5 is the last of 2 x 3. Reading it shows that the body has the full extent
            // in the element type that the record names.
            const auto* last = static_cast<const unsigned char*>(body(input, 376));
            if (m.format == 517)
                EXPECT_EQ(reinterpret_cast<const float*>(last)[5], 0.5f);
            else
                EXPECT_EQ(reinterpret_cast<const double*>(last)[5], 2.5);
            return 0;
        }};
        EXPECT_EQ(set(address("DEV", "GRID"), *m.value), 1);
        EXPECT_EQ(calls.size(), 1u);
    }
    // More values than the property holds, or no array at all: refused before any call.
    EqData number;
    number.set(1);
    // The six floats exceed a count of 5, and the single integer is no array. Unlike the spectrum,
    // which is cut to fit, an array that is too large is refused with result 0.
    for (EqData* refused : {&floats, &number}) {
        con.vask_count = 5;
        calls.clear();
        EXPECT_EQ(set(address("DEV", "GRID"), *refused), 0);
        EXPECT_EQ(reply.error(), illegal_type);
        EXPECT_TRUE(calls.empty());
    }

    // "KEYVALUE": at most the property's count of texts, each behind its pointer.
    EqData pairs;
    // Three pairs meet a property count of 2, so the third is dropped and the write still
    // succeeds.
    pairs.set_val("a", "1");
    pairs.set_val("bb", "22");
    pairs.set_val("c", "3");
    con.vask_format = 572;
    con.vask_count = 2;
    calls.clear();
    answers = {[&](DTYPE* output, DTYPE* input) {
        EXPECT_EQ(input->elemCount, 2u);
        // The data is a table of pointers, one per text, not the characters themselves.
        const auto* texts = static_cast<char* const*>(input->data);
        EXPECT_STREQ(texts[0], "a:1");
        EXPECT_STREQ(texts[1], "bb:22");
        // Unlike the two headed formats above, this write passes an output object, with the same
        // element count as the input.
        EXPECT_NE(output, nullptr);
        if (output != nullptr) {
            EXPECT_EQ(output->elemCount, 2u);
        }
        return 0;
    }};
    EXPECT_EQ(set(address("DEV", "PAIRS"), pairs), 1);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(VaskSet, RefusedWrites)
{
    // These refusals depend on the location or on the format and count in con, not on the input,
    // which is the same two-integer array throughout.
    struct Case {
        const char* what;
        const char* location;
        int32_t format;
        int32_t count;
        int error;
        const char* text;
    } cases[] = {
        {"wildcard location", "*", 515, 1, illegal_service, "illegal service"},
        {"image", "DEV", 567, 1000, device_timeout, "device timeout"},
        {"pair format with two elements", "DEV", 526, 2, illegal_type, "illegal type"},
    };
    EqData in;
    in.set(1, 0);
    in.set(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        con.vask_format = c.format;
        con.vask_count = c.count;
        reply = EqData();
        EXPECT_EQ(set(address(c.location, "VALUE"), in), 0);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(reply.get_string(), c.text);
    }
    // Checked after the loop, so none of the three refusals may have reached the library.
    EXPECT_TRUE(calls.empty());

    // A library error: the call's text, and whether the connection is kept.
    con.vask_format = 515;
    con.vask_count = 1;
    answers = {code(98)};
    // A timed-out write gives up the connection, like a timed-out read, and the text starts with
    // the name of the call.
    EXPECT_EQ(set(address("DEV", "VALUE"), in), 0);
    EXPECT_EQ(reply.xerror(), 98);
    EXPECT_EQ(reply.get_string(), "set: connection timeout");
}

TEST_F(VaskCalls, DisconnectClosesTheLinkAndFreesItsBuffer)
{
    con.link_active = 1;
    con.link_id = 7;
    // A value other than zero, so that the reset to 0 below can be seen.
    con.poll_ms = 500;
    con.link_buffer.reset(new unsigned char[16]);
    EXPECT_EQ(vask_disconnect(&con, 0), 0);
    EXPECT_EQ(closed_links, std::vector<int>{7});
    EXPECT_EQ(con.link_id, -1);
    EXPECT_EQ(con.link_active, 0);
    EXPECT_EQ(con.poll_ms, 0);
    EXPECT_FALSE(con.link_buffer);

    // Inside a library callback the bridge mutex may be held elsewhere: not taken.
    con.link_active = 1;
    con.link_id = 3;
    {
        // The test itself holds the bridge lock during the call. With 1 as second argument the
        // disconnect must finish without waiting for that lock.
        const auto held = vask_bridge_lock();
        EXPECT_EQ(vask_disconnect(&con, 1), 0);
    }
    EXPECT_EQ(closed_links, (std::vector<int>{7, 3}));

    // No link: nothing to close.
    EXPECT_EQ(vask_disconnect(&con, 0), 0);
    EXPECT_EQ(closed_links.size(), 2u);
}

// A close the library answers busy leaves the link open, writing into its buffer: the buffer is
// kept, and the next close tries that link again first.
TEST_F(VaskCalls, DisconnectKeepsTheBufferOfALinkTheLibraryCouldNotCloseYet)
{
    con.link_active = 1;
    con.link_id = 7;
    con.link_buffer.reset(new unsigned char[16]);
    // One scripted busy answer, used up by the first close.
    close_codes = {132};
    EXPECT_EQ(vask_disconnect(&con, 0), 0);
    EXPECT_EQ(closed_links, std::vector<int>{7});
    EXPECT_EQ(con.link_id, -1);
    // The connection gives up the buffer at once although the link is still open. From here the
    // list of closing links owns it, so con can take a new link and buffer.
    EXPECT_FALSE(con.link_buffer);
    EXPECT_EQ(vask_closing_links(), 1);

    // Still busy, then closed: the link of the earlier close first, then this one.
    con.link_active = 1;
    con.link_id = 9;
    con.link_buffer.reset(new unsigned char[16]);
    // The codes are used in the order of the close attempts: 132 goes to the retry of link 7, 0 to
    // link 9.
    close_codes = {132, 0};
    EXPECT_EQ(vask_disconnect(&con, 1), 0);
    // closed_links records attempts, including those answered busy, which is why 7 appears again.
    EXPECT_EQ(closed_links, (std::vector<int>{7, 7, 9}));
    EXPECT_EQ(vask_closing_links(), 1);
    con.link_active = 1;
    con.link_id = 11;
    EXPECT_EQ(vask_disconnect(&con, 0), 0);
    // With no busy answer left, the retry of 7 succeeds and 11 closes normally, so nothing remains
    // in the list.
    EXPECT_EQ(closed_links, (std::vector<int>{7, 7, 9, 7, 11}));
    EXPECT_EQ(vask_closing_links(), 0);
}

// A kept link is tried again from a later link callback or refresh, not only at the next close.
TEST_F(VaskCalls, AKeptLinkIsClosedAtTheNextTryWithoutAnotherClose)
{
    keepAfterABusyClose(7);
    // The close function is passed in by the caller. Link 7 is attempted once more, and on success
    // it leaves the list.
    vask_retry_closing_links(vask_library().close_link);
    EXPECT_EQ(closed_links, (std::vector<int>{7, 7}));
    EXPECT_EQ(vask_closing_links(), 0);
}

// A link kept after a busy close that the library closed itself meanwhile, its slot given to
// another link: the next close lets the kept one go without closing the slot's new link.
TEST_F(VaskCalls, AKeptLinkWhoseSlotAnotherLinkTookIsLetGoWithoutClosingThatOne)
{
    keepAfterABusyClose(7);

    // Makes the script treat number 7 as belonging to a different link from now on.
    replaced_links = {7};
    con.link_active = 1;
    con.link_id = 9;
    con.link_buffer.reset(new unsigned char[16]);
    EXPECT_EQ(vask_disconnect(&con, 0), 0);
    // The single 7 is the earlier busy attempt. A second one would have closed a link that belongs
    // to somebody else.
    EXPECT_EQ(closed_links, (std::vector<int>{7, 9}));
    EXPECT_EQ(vask_closing_links(), 0);
}

} // namespace
