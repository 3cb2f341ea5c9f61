/*
 * Checks how redirection text such as "/CTX/SRV/DEV[PRP]#ANY" is split into a RedirectionInfo, how
 * the records are validated and chained on a registered property, and what a lookup then leaves in
 * a module's callInfo. The two text tests call the parser alone. The others use a fixture that
 * registers one module, KLYEQM exported as KLY, in context HOME, so a target can be told to be
 * this process or another one. Results are read back from the registry's own tables, whose names
 * are fixed-width fields.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serverdb/srvdbase_text.h"
#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"

namespace {

constexpr int READ = 1;
constexpr int FLOAT = 517;

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// A name that fills its field has no terminator, so the read is bounded by the width. A context of
// 32 characters then comes back as 32 characters and does not run on into the server field behind
// it.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

std::string callInfoPart(const char* module, std::size_t offset, std::size_t width)
{
    return field(getExportListItem(module)->callInfo + offset, width);
}

// Walks the chain of the property's first entry. The entry is used without a null check, so the
// module and the property must be registered before this is called.
int chainLength(const char* module, const char* property)
{
    int n = 0;
    for (const RedirectionInfo* r = firstPropertyEntry(getExportListItem(module), property, true)->redirection;
         r != nullptr; r = r->next)
        ++n;
    return n;
}

TEST(RedirectionText, PartsOfTheGrammar)
{
    // The member any is the expected anyDevice value: -1 when the text has "#ANY", otherwise 0.
    struct Case {
        const char* text;
        const char* context;
        const char* server;
        const char* device;
        const char* property;
        int any;
    };
    const Case cases[] = {
        {"/CTX/SRV/DEV[PRP]#ANY", "CTX", "SRV", "DEV", "PRP", -1},
        {"/CTX/SRV/DEV[PRP]", "CTX", "SRV", "DEV", "PRP", 0},
        {"SRV", "", "SRV", "", "", 0},
        {"SRV[PRP]", "", "SRV", "", "PRP", 0},
        {"SRV/DEV#ANY", "", "SRV", "DEV", "", -1},
        {"SRV/DEV#ANY[PRP]", "", "SRV", "DEV", "", -1},  // a property after "#ANY" is lost
        {"/CTX", "", "", "", "", 0},
        {"/CTX/SRV", "CTX", "SRV", "", "", 0},
        {"/CTX/SRV/A/B", "CTX", "SRV", "A/B", "", 0},
        {"", "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RedirectionInfo info{};
        // Everything before anyDevice starts as 'x', so a part missing from the text passes only
        // if the parser clears its field. In a zeroed record "SRV" would pass even if the context
        // were never touched.
        std::memset(&info, 'x', offsetof(RedirectionInfo, anyDevice));
        ParseRedirector(c.text, &info);
        EXPECT_EQ(field(info.context, 32), c.context);
        EXPECT_EQ(field(info.server, 32), c.server);
        EXPECT_EQ(field(info.device, 64), c.device);
        EXPECT_EQ(field(info.property, 64), c.property);
        EXPECT_EQ(info.anyDevice, c.any);
    }
}

TEST(RedirectionText, LongPartsAreCutToTheirFields)
{
    // Context and server exceed their 32-character fields by 8, and the device its 64 by 16. The
    // short property shows that parsing goes on behind the full device text and not at the point
    // of the cut.
    const std::string context(40, 'C'), server(40, 'S'), device(80, 'D');
    const std::string text = "/" + context + "/" + server + "/" + device + "[P]";
    RedirectionInfo info{};
    ParseRedirector(text.c_str(), &info);
    EXPECT_EQ(field(info.context, 32), std::string(32, 'C'));
    EXPECT_EQ(field(info.server, 32), std::string(32, 'S'));
    EXPECT_EQ(field(info.device, 64), std::string(64, 'D'));
    EXPECT_EQ(field(info.property, 64), "P");
}

class Redirection : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        // This context name is what makes "/HOME/KLY" mean the local process in the tests below.
        vask::setText(gDeviceContext, "HOME");
        ASSERT_EQ(RegisterEquipmentModule("KLY", "KLYEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
    }

    // Returns the record by value, so each test has one of its own that the validation may change.
    static RedirectionInfo target(const char* text)
    {
        RedirectionInfo info{};
        ParseRedirector(text, &info);
        return info;
    }
};

TEST_F(Redirection, TargetsWithoutNamesOrOfThisProcessAreRefused)
{
    // A lone "/CTX" parses to an empty context and an empty server, which is the case refused
    // here.
    RedirectionInfo none = target("/CTX");
    EXPECT_EQ(assertRedirectionValid(nullptr, &none), 0);
    EXPECT_TRUE(logged("redirection missing context and server name  : rejected !"));

    RedirectionInfo own = target("KLY");
    EXPECT_EQ(assertRedirectionValid(nullptr, &own), 0);
    // The validation writes this process's context into the caller's record when the text had
    // none: "KLY" becomes /HOME/KLY, which is then recognised as local.
    EXPECT_EQ(field(own.context, 32), "HOME");
    EXPECT_TRUE(logged("redirection to /HOME/KLY is the local process : rejected !"));

    // The comparison with the process's own names ignores case, unlike the one between chained
    // records in the next test.
    RedirectionInfo ownOtherCase = target("/home/kly/DEV");
    EXPECT_EQ(assertRedirectionValid("KLYEQM", &ownOtherCase), 0);
    // With a local name given only that module counts as this process.
    RedirectionInfo otherModule = target("/HOME/KLY");
    EXPECT_EQ(assertRedirectionValid("OTHEQM", &otherModule), -1);

    // The same server name in another context is another process. Here -1 means accepted and 0
    // refused.
    RedirectionInfo elsewhere = target("/FAR/KLY");
    EXPECT_EQ(assertRedirectionValid(nullptr, &elsewhere), -1);
}

TEST_F(Redirection, RegistrationChainsDistinctAcceptedTargets)
{
    ASSERT_EQ(RegisterPropertyInformation("KLYEQM", "AMPL", nullptr, nullptr, READ, 0, 0, "", -1, "/FAR/SRV/D1"), 0);
    EXPECT_EQ(chainLength("KLYEQM", "AMPL"), 1);
    PropertyListStruct* entry = firstPropertyEntry(getExportListItem("KLYEQM"), "AMPL", false);
    // Equal records (same context and server; device and property when the chain's record has
    // them) and refused targets are dropped; the result stays 0.
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, "/FAR/SRV/d1"), 0);
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, "/HOME/KLY"), 0);
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, ""), 0);
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, nullptr), 0);
    EXPECT_EQ(chainLength("KLYEQM", "AMPL"), 1);
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, "/FAR/SRV/D2[X]"), 0);
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", entry, "/FAR/OTHER"), 0);
    // One record from the registration plus D2[X] and OTHER make three; the four calls before them
    // added none.
    EXPECT_EQ(chainLength("KLYEQM", "AMPL"), 3);
    EXPECT_EQ(field(entry->redirection->server, 32), "OTHER");  // newest first
    // A null entry is an error, whereas a null or empty text is simply nothing to do.
    EXPECT_EQ(applyRedirectionInfoToProperty("KLYEQM", nullptr, "/FAR/SRV"), 160);

    struct Probe {
        const char* text;
        int exists;
    };
    // The chain now holds OTHER, D2[X] and D1. Device and property are compared ignoring case, so
    // "d2[x]" is found; "D2[Y]" fails on the property and "D3" matches neither named device.
    const Probe probes[] = {
        {"/FAR/SRV/D2[X]", -1}, {"/FAR/SRV/d2[x]", -1}, {"/FAR/SRV/D2[Y]", 0}, {"/FAR/SRV/D3", 0},
        {"/FAR/OTHER/ANY[Z]", -1},  // the chain's record has no device: context and server decide
        {"/far/OTHER", 0},          // context and server compare byte for byte
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.text);
        RedirectionInfo probe = target(p.text);
        EXPECT_EQ(prpRedirectionExists(entry->redirection, &probe), p.exists);
    }
}

TEST_F(Redirection, ARecordAppliesToItsDeviceOrToAll)
{
    ASSERT_EQ(RegisterProperty("KLYEQM", "AMPL", 4, FLOAT, READ, "amplitude"), 0);
    ASSERT_EQ(RedirectProperty("KLYEQM", "AMPL", "/FAR/SRV/D1[AMP1]"), 0);
    ExportListItem* item = getExportListItem("KLYEQM");
    PropertyListStruct* entry = nullptr;
    // The only record names D1, so D2 stays local with 0. For "d1" the lookup returns 121 and puts
    // the target into the module's callInfo.
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "D2", &entry), 0);
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "d1", &entry), 121);
    // The call information is four fields in a row: context at 0 and server at 32, both 32 wide,
    // then device at 64 and property at 128, both 64 wide, 192 bytes in all.
    EXPECT_EQ(callInfoPart("KLYEQM", 0, 32), "FAR");
    EXPECT_EQ(callInfoPart("KLYEQM", 32, 32), "SRV");
    EXPECT_EQ(callInfoPart("KLYEQM", 64, 64), "D1");
    EXPECT_EQ(callInfoPart("KLYEQM", 128, 64), "AMP1");
    // The "#ANY" record applies to each device, so D2, which was local above, is now redirected to
    // server ALL.
    ASSERT_EQ(RedirectProperty("KLYEQM", "AMPL", "/FAR/ALL/X#ANY"), 0);
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "D2", &entry), 121);
    EXPECT_EQ(callInfoPart("KLYEQM", 32, 32), "ALL");
    // A device pattern is judged by the names in the records: "D*" covers D1 and gives 0, "Q*"
    // covers none and gives -1 in spite of the "#ANY" record. An unknown property also gives 0, so
    // 0 alone does not prove a redirection.
    EXPECT_EQ(isLocal("KLYEQM", "D*", "AMPL"), 0);
    EXPECT_EQ(isLocal("KLYEQM", "Q*", "AMPL"), -1);
    EXPECT_EQ(isLocal("KLYEQM", "D*", "NOPE"), 0);
}

TEST_F(Redirection, RedirectPropertyCodes)
{
    ASSERT_EQ(RegisterProperty("KLYEQM", "AMPL", 4, FLOAT, READ, "amplitude"), 0);
    struct Case {
        const char* module;
        const char* property;
        const char* text;
        int result;
    };
    // The code tells which part failed: 20 for the text, 86 for the module, 36 for the property,
    // 92 for a refused target. The two accepted rows at the end leave the records counted after
    // the loop.
    const Case cases[] = {
        {"KLYEQM", "AMPL", nullptr, 20}, {"KLYEQM", "AMPL", "", 20},        {nullptr, "AMPL", "/FAR/SRV", 86},
        {"NOEQM", "AMPL", "/FAR/SRV", 86}, {"KLYEQM", "NONE", "/FAR/SRV", 36}, {"KLYEQM", "AMPL", "/HOME/KLY", 92},
        {"KLYEQM", "AMPL", "/FAR/SRV", 0},  {"KLYEQM", "AMPL", "/FAR/SRV", 0},  // no check for equal records
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "null");
        EXPECT_EQ(RedirectProperty(c.module, c.property, c.text), c.result);
    }
    EXPECT_EQ(chainLength("KLYEQM", "AMPL"), 2);
    // A removed property answers 160, not the 36 of a name that was never registered.
    ASSERT_EQ(RemoveProperty("KLYEQM", "AMPL"), 0);
    EXPECT_EQ(RedirectProperty("KLYEQM", "AMPL", "/FAR/SRV"), 160);
}

TEST_F(Redirection, CallInfoGoesToTheNamedOrTheOnlyModule)
{
    // With a single module registered, a null module name means that one. The null device leaves
    // its field empty.
    SetRedirectionParameters(nullptr, "C", "S", nullptr, "P");
    EXPECT_EQ(callInfoPart("KLYEQM", 0, 32), "C");
    EXPECT_EQ(callInfoPart("KLYEQM", 32, 32), "S");
    EXPECT_EQ(callInfoPart("KLYEQM", 64, 64), "");
    EXPECT_EQ(callInfoPart("KLYEQM", 128, 64), "P");
    // An unknown name also falls back to the only module. The text runs across all four fields and
    // is cut to 191 characters, which leaves the last of the 192 bytes for the terminator.
    SetEqmCompletion("NOEQM", std::string(250, 'z').c_str());
    EXPECT_EQ(callInfoPart("KLYEQM", 0, 192), std::string(191, 'z'));
    SetEqmCompletion("KLYEQM", "");
    EXPECT_EQ(callInfoPart("KLYEQM", 0, 192), "");

    // A second module ends the fallback: from here a null or unknown name selects nothing, and
    // both modules keep their empty call information.
    ASSERT_EQ(RegisterEquipmentModule("GUN", "GUNEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
    SetRedirectionParameters(nullptr, "C", "S", "D", "P");
    EXPECT_TRUE(logged("Equipment module NULL not registered"));
    SetEqmCompletion("NOEQM", "done");
    EXPECT_EQ(callInfoPart("KLYEQM", 0, 192), "");
    EXPECT_EQ(callInfoPart("GUNEQM", 0, 192), "");
    SetRPCCompletion("done");  // no module named: ambiguous, nothing written
    EXPECT_EQ(callInfoPart("GUNEQM", 0, 192), "");
    SetEqmCompletion("GUNEQM", "done");
    EXPECT_EQ(callInfoPart("GUNEQM", 0, 192), "done");
}

} // namespace
