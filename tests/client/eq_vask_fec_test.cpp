// The bridge end to end: the process's resolver reads and writes vask addresses of the engine
// test server and of a test front end (for what no correct server does, and for the requests
// as sent) on the loopback, through the vask client that the program started as it loaded.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/EqCall.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "ens_peer.h"
#include "vask/iplib.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_properties.h"
#include "engine/test_server_program.h"

namespace {

constexpr int wire_int32 = 515 - 512;
constexpr int wire_double = 512 - 512;
constexpr int wire_float = 517 - 512;
constexpr int wire_name64 = 548 - 512;
constexpr int wire_default = 766 - 512;

testfec::PropertyInfo info(const char* property, const char* description, int format, int count, float top = 0,
                           const char* units = "")
{
    return {property, description, format, count, 0, top, units, ""};
}

class VaskFrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("VASK_HOME");
        ASSERT_NE(home, nullptr) << "run through scripts/vask-client-env";
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    template <typename T>
    void answer(const char* property, const std::vector<T>& values, int format = wire_int32)
    {
        testfec::Value v;
        v.property = property;
        v.format = format;
        v.elements = static_cast<int>(values.size());
        v.data.resize(values.size() * sizeof(T));
        std::memcpy(v.data.data(), values.data(), v.data.size());
        fec.set(v);
    }

    // The requests for a property, in the order they came.
    std::vector<wirepeer::SubRequest> requests_for(const std::string& property) const
    {
        std::vector<wirepeer::SubRequest> found;
        for (const testfec::Record& r : fec.records())
            for (const wirepeer::RequestPart& part : r.packet.parts)
                if (r.wellFormed && part.sub.property == property)
                    found.push_back(part.sub);
        return found;
    }

    testfec::TestFec fec;
    EqCall call;
};

// Reads, writes and monitors as a server answers them: the engine test server as a program of
// its own, whose module keeps the values written last (4711 at first) and answers TICKS with
// the values the test gives it.
class VaskEngineServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("VASK_HOME");
        ASSERT_NE(home, nullptr) << "run through scripts/vask-client-env";
        ASSERT_GT(server.offset(), 0);
        ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", server.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
    }

    vasktest::ServerProgram server{{"--name", "TSTFEC", "--property", "ECHO:1:515:3", "--property", "TICKS:1:515:1"}};
    EqCall call;
};

TEST_F(VaskEngineServer, ReadsAnInt)
{
    EqAdr address("vask:/TEST/TSTSRV/DEV1/ECHO");
    EqData in, out;
    EXPECT_EQ(call.get(&address, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_EQ(out.get_int(0), 4711);
}

TEST_F(VaskEngineServer, WritesAnIntThatReadsBack)
{
    EqAdr address("vask:/TEST/TSTSRV/DEV2/ECHO");
    EqData value, out;
    value.set(-17);
    ASSERT_EQ(call.set(&address, &value, &out), 0) << out.get_string();
    EqData in, read;
    EXPECT_EQ(call.get(&address, &in, &read), 0) << read.get_string();
    EXPECT_EQ(read.get_int(0), -17);
}

TEST_F(VaskFrontEnd, SilentFrontEndTimesOut)
{
    answer<int32_t>("QUIET", {1});
    EqAdr address("vask:/CTX/SRV/DEV/QUIET");
    EqData in, out;
    ASSERT_EQ(call.get(&address, &in, &out), 0) << out.get_string();
    fec.setSilent(true);
    EXPECT_NE(call.get(&address, &in, &out), 0);
    EXPECT_EQ(out.error(), vask_error);
    EXPECT_EQ(out.xerror(), 98);
    EXPECT_EQ(out.get_string(), "get: connection timeout");
}

// The connection asks for the property's own format and count with a 16-byte DEFAULT output:
// 1000 doubles and a 64-character name answer it without a property query.
TEST_F(VaskFrontEnd, DefaultQueryLearnsLargeFormats)
{
    std::vector<double> doubles(1000);
    for (std::size_t i = 0; i < doubles.size(); ++i)
        doubles[i] = 0.5 * static_cast<double>(i);
    answer("WAVE", doubles, wire_double);
    std::vector<char> name(64, '\0');
    std::memcpy(name.data(), "beam dump", 9);
    answer("TITLE", name, wire_name64);

    EqAdr wave("vask:/CTX/SRV/DEV/WAVE");
    EqData in, out;
    ASSERT_EQ(call.get(&wave, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_A_DOUBLE);
    ASSERT_EQ(out.length(), 1000);
    EXPECT_EQ(out.get_double(999), 499.5);
    const std::vector<wirepeer::SubRequest> asked = requests_for("WAVE");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].formatOut, wire_default);
    EXPECT_EQ(asked[0].sizeOut, 16);
    EXPECT_EQ(asked[1].formatOut, wire_double);
    EXPECT_EQ(asked[1].sizeOut, 1000);

    EqAdr title("vask:/CTX/SRV/DEV/TITLE");
    ASSERT_EQ(call.get(&title, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_STRING);
    EXPECT_EQ(out.get_string(), "beam dump");
    EXPECT_TRUE(requests_for("PROPERTIES").empty());
}

// A float array may be read as a spectrum: its range comes from the property's record, asked
// by its name; a front end without the long record is asked for the short one.
TEST_F(VaskFrontEnd, FloatArrayIsQueriedForItsRecord)
{
    answer<float>("TRACE", {1, 2, 3, 4, 5}, wire_float);
    answer<float>("OTHER", {9, 8}, wire_float);
    const std::vector<testfec::PropertyInfo> records = {info("OTHER", "another", 517, 2),
                                                        info("TRACE", "a trace", 517, 5, 10, "mm")};
    fec.set(testfec::propertiesRow(records));

    EqAdr trace("vask:/CTX/SRV/DEV/TRACE");
    EqData in, out;
    ASSERT_EQ(call.get(&trace, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.type(), DATA_A_FLOAT);
    ASSERT_EQ(out.length(), 5);
    EXPECT_EQ(out.get_float(4), 5.0f);
    std::vector<wirepeer::SubRequest> asked = requests_for("PROPERTIES");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].tagOut, "PRPQSr4");
    EXPECT_EQ(asked[0].formatIn, 516 - 512);

    fec.set(testfec::propertiesRow({}, "PRPQSr4", 2));
    fec.set(testfec::propertiesRow(records, "XPQS"));
    fec.clearRecords();
    EqAdr other("vask:/CTX/SRV/DEV/OTHER");
    ASSERT_EQ(call.get(&other, &in, &out), 0) << out.get_string();
    EXPECT_EQ(out.get_float(0), 9.0f);
    asked = requests_for("PROPERTIES");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].tagOut, "PRPQSr4");
    EXPECT_EQ(asked[1].tagOut, "XPQS");
}

// Values with a header travel as the header followed by their body, taken from wherever the
// element record points.
TEST_F(VaskFrontEnd, HeadedWritesSendHeaderAndBody)
{
    constexpr int wire_gspectrum = 579 - 512, wire_mda = 575 - 512;
    // As a server answers it: the 244-byte header, then four floats.
    answer<float>("GSPEC", std::vector<float>(244 / sizeof(float) + 4), wire_gspectrum);
    char comment[] = "beam";
    float values[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    GSPECTRUM g{};
    g.comment = {sizeof comment, comment};
    g.id = 7;
    g.data = {4, values};
    EqData spectrum, out;
    spectrum.set(g);
    EqAdr address("vask:/CTX/SRV/DEV/GSPEC");
    ASSERT_EQ(call.set(&address, &spectrum, &out), 0) << out.get_string();
    const std::vector<wirepeer::RequestPart> parts = [&] {
        std::vector<wirepeer::RequestPart> found;
        for (const testfec::Record& r : fec.records())
            for (const wirepeer::RequestPart& part : r.packet.parts)
                if (r.wellFormed && part.sub.property == "GSPEC" && part.sub.sizeIn > 0)
                    found.push_back(part);
        return found;
    }();
    ASSERT_FALSE(parts.empty());
    const std::vector<unsigned char>& data = parts.back().data;
    EXPECT_EQ(parts.back().sub.formatIn, wire_gspectrum);
    ASSERT_GE(data.size(), 244u + sizeof values);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data())), "beam");
    int32_t id = 0;
    std::memcpy(&id, data.data() + 80, sizeof id);
    EXPECT_EQ(id, 7);
    float sent[4] = {};
    std::memcpy(sent, data.data() + 244, sizeof sent);
    EXPECT_EQ(std::vector<float>(sent, sent + 4), std::vector<float>(values, values + 4));

    // A 2 x 3 "MDA" of doubles: its 376-byte header, then six 8-byte values.
    answer<double>("GRID", std::vector<double>(376 / sizeof(double) + 6), wire_mda);
    const int dims[2] = {2, 3};
    EqData grid;
    grid.set_dimsd(dims, 2, "grid", 2.5);
    EqAdr grid_address("vask:/CTX/SRV/DEV/GRID");
    ASSERT_EQ(call.set(&grid_address, &grid, &out), 0) << out.get_string();
    std::vector<unsigned char> grid_data;
    for (const testfec::Record& r : fec.records())
        for (const wirepeer::RequestPart& part : r.packet.parts)
            if (r.wellFormed && part.sub.property == "GRID" && part.sub.sizeIn > 0)
                grid_data = part.data;
    ASSERT_GE(grid_data.size(), 376u + 6 * sizeof(double));
    double last = 0;
    std::memcpy(&last, grid_data.data() + 376 + 5 * sizeof(double), sizeof last);
    EXPECT_EQ(last, 2.5);
}

// The property listing as the engine test server answers it from its module's registry.
class VaskEngineServerProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* home = std::getenv("VASK_HOME");
        ASSERT_NE(home, nullptr) << "run through scripts/vask-client-env";
        ASSERT_GT(server.offset(), 0);
        ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", server.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    vasktest::ServerProgram server{
        {"--name", "TSTFEC", "--property", "POWER:1:512:1:beam power", "--property", "TRACE:100:517:1:a trace"}};
    EqCall call;
};

TEST_F(VaskEngineServerProperties, ListsPropertiesWithTheirDescriptions)
{
    EqAdr address("vask:/CTX/SRV/DEV/*");
    EqData out;
    ASSERT_EQ(call.names(&address, &out), 0) << out.get_string();
    ASSERT_EQ(out.type(), DATA_A_USTR);
    ASSERT_EQ(out.length(), 2);
    // The server lists in the order of its registry.
    std::vector<std::pair<std::string, int>> listed;
    for (int i = 0; i < 2; ++i) {
        int i1 = 0;
        float f1 = 0, f2 = 0;
        long time = 0;
        char* text = nullptr;
        out.get_ustr(&i1, &f1, &f2, &time, &text, i);
        listed.emplace_back(text, i1);
    }
    std::sort(listed.begin(), listed.end());
    const std::vector<std::pair<std::string, int>> expected = {{"POWER beam power", DATA_DOUBLE},
                                                               {"TRACE a trace", DATA_A_FLOAT}};
    EXPECT_EQ(listed, expected);
}

// What a monitor's callback saw, for the test thread to wait on.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> values;

    static void record(EqData* data, void* user)
    {
        auto* seen = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (data->error() == 0)
            seen->values.push_back(data->get_int(0));
        seen->changed.notify_all();
    }

    bool wait_for(int value)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(values.begin(), values.end(), value) != values.end();
        });
    }
};

// Ends a monitor as the test's frame goes, on every way out of the test: its callback's user
// data lies in that frame, and the process's monitors outlive the test. Once the monitor is
// cleared its callback is neither running nor called again.
class MonitorInFrame {
public:
    MonitorInFrame(EqCall& call, EqAdr& address, int flags) : call_(call), address_(address), flags_(flags) {}
    ~MonitorInFrame()
    {
        EqData out;
        call_.clear_monitor(&address_, &out, flags_);
    }
    MonitorInFrame(const MonitorInFrame&) = delete;
    MonitorInFrame& operator=(const MonitorInFrame&) = delete;

private:
    EqCall& call_;
    EqAdr& address_;
    int flags_;
};

TEST_F(VaskEngineServer, MonitorOfATimerLinkSeesItChange)
{
    const int32_t one = 1, two = 2;
    ASSERT_EQ(server.command(vasktest::valuesCommand("TICKS", 515, &one, sizeof one)), "ok");
    EqAdr address("vask:/TEST/TSTSRV/DEV0/TICKS");
    EqData in, out;
    Seen seen;
    constexpr int update_norm = 1;  // the normal update group: a TIMER link
    const MonitorInFrame monitor(call, address, update_norm);
    call.get_monitor(&address, &in, &out, update_norm, 0.1f, Seen::record, &seen);
    call.update(update_norm);  // one pass attaches the link; its updates come by themselves
    ASSERT_TRUE(seen.wait_for(1));
    // The server holds one TIMER subscription at 100 ms.
    const std::string subscription = server.command("subscriptions TICKS");
    std::istringstream fields(subscription);
    std::string device;
    int mode = 0, interval = 0;
    ASSERT_TRUE(fields >> device >> mode >> interval) << subscription;
    EXPECT_EQ(device, "DEV0");
    EXPECT_EQ(mode & 7, 3) << subscription;
    EXPECT_EQ(interval, 100);
    ASSERT_EQ(server.command(vasktest::valuesCommand("TICKS", 515, &two, sizeof two)), "ok");
    EXPECT_TRUE(seen.wait_for(2));
    EXPECT_EQ(call.clear_monitor(&address, &out, update_norm), 0);
}

// Lists the servers of vask context CTX as the name service does and ends the process: 0
// when they are SRV and MAGNETS.
[[noreturn]] void list_tags_and_exit()
{
    EqAdr address("vask:/CTX/*/*/*");
    EqData out;
    std::vector<std::string> names;
    const int done = ens_vask_names(&address, &out, 400);
    for (int i = 0; done == 1 && out.type() == DATA_A_USTR && i < out.length(); ++i)
        names.emplace_back(out.get_ustr(i)->text.data);
    std::exit(names == std::vector<std::string>{"SRV", "MAGNETS"} ? 0 : 1);
}

// The name service lists a vask context's servers from the name server's tags. The vask
// client reads the name server's address as it starts: the listing runs in a fresh process
// of this program that inherits it.
TEST(VaskNameServiceDeathTest, ListsTheServersOfAContext)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enspeer::TestNameServer ens;
    for (const char* server : {"SRV", "MAGNETS"}) {
        enspeer::Address a;
        a.fecName = "TESTFEC";
        a.server = server;
        a.module = "TSTEQM";
        a.context = "CTX";
        a.ipAddr = "127.0.0.1";
        ens.add(a);
    }
    enspeer::Address elsewhere;
    elsewhere.server = "OTHER";
    elsewhere.context = "CTY";
    ens.add(elsewhere);
    const bool inherited = std::getenv("VASK_ENS") != nullptr;  // in the fresh process
    if (!inherited)
        setenv("VASK_ENS", ("127.0.0.1:" + std::to_string(ens.port() - gtUDPPort)).c_str(), 1);
    EXPECT_EXIT(list_tags_and_exit(), testing::ExitedWithCode(0), "");
    unsetenv("VASK_ENS");

    std::vector<std::string> asked;
    for (const wirepeer::SubRequest& sub : ens.requests())
        asked.push_back(sub.eqm + " " + sub.device + " " + sub.property);
    EXPECT_EQ(asked, (std::vector<std::string>{"ENSEQM CTX NTAGS", "ENSEQM CTX TAGS"}));
}

} // namespace
