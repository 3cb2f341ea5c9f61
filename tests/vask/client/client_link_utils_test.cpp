// Callback cross-references, the flat form of adjustable input and the last-error text.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "client/client_attach_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_link_utils.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr int stringFormat = 569, aspectrumFormat = 570, int32 = 515;

std::int32_t int32At(const char* at)
{
    std::int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// Each text is copied with its terminator into one byte block: "ab" gives 3 bytes and "c" gives 2,
// hence 5. Since elemCount then counts bytes, the number of texts, 2, is kept as text in the tag.
TEST(LinkUtils, StringInputBecomesTheTextsWithTheirTerminators)
{
    const char* texts[] = {"ab", "c"};
    const DTYPE in{2, stringFormat, 0, 0, 0, 0, "", texts};
    const DTYPE* flat = remapAdjustableInputData(&in);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->elemCount, 5u);
    EXPECT_STREQ(flat->tag, "2");
    EXPECT_EQ(flat->format, stringFormat);
    EXPECT_EQ(std::string(static_cast<const char*>(flat->data), 5), std::string("ab\0c\0", 5));

    // Up to the first null text only; a plain format has no flat form.
    const char* cut[] = {"xyz", nullptr, "never"};
    // The count says three texts but the second pointer is null, so only "xyz" and its terminator
    // are taken, 4 bytes, and the text behind the null is left out.
    const DTYPE partial{3, stringFormat, 0, 0, 0, 0, "", cut};
    EXPECT_EQ(remapAdjustableInputData(&partial)->elemCount, 4u);
    std::int32_t value = 1;
    const DTYPE plain{1, int32, 0, 0, 0, 0, "", &value};
    // A format without a flat form still returns a descriptor, not a null pointer; callers tell
    // the case by its null data and zero elemCount.
    const DTYPE* none = remapAdjustableInputData(&plain);
    EXPECT_EQ(none->data, nullptr);
    EXPECT_EQ(none->elemCount, 0u);
}

TEST(LinkUtils, SpectrumInputPutsOffsetsAndSizesBehindEachHeader)
{
    // Two in-memory elements: a 96-byte header, the body length in floats, the body pointer.
    const int stride = 112;  // header 96, length at 96, pointer at 104
    std::vector<char> elements(2 * static_cast<std::size_t>(stride), 0);
    float first[3] = {1, 2, 3}, second[1] = {9};
    float* bodies[] = {first, second};
    const unsigned lengths[] = {3, 1};
    for (int k = 0; k < 2; ++k) {
        char* e = elements.data() + k * stride;
        std::memset(e, 'A' + k, 96);
        // The length is given in floats, 3 and 1, while the flat form below holds sizes in bytes,
        // 12 and 4.
        std::memcpy(GetFormatBodyBufferSizeAddr(e, aspectrumFormat), &lengths[k], 4);
        std::memcpy(GetFormatBodyPtrAddr(e, aspectrumFormat), &bodies[k], sizeof(float*));
    }
    const DTYPE in{2, aspectrumFormat, 0, 0, 0, 0, "", elements.data()};
    const DTYPE* flat = remapAdjustableInputData(&in);
    ASSERT_NE(flat, nullptr);
    // Each flat element takes 104 bytes, the 96-byte header plus a 4-byte offset and a 4-byte
    // size. The bodies follow all the headers: 4 floats make 16 bytes, so 224 in total.
    ASSERT_EQ(flat->elemCount, 2u * 104 + 16);
    EXPECT_STREQ(flat->tag, "2");
    const auto* out = static_cast<const char*>(flat->data);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[104 + 95], 'B');
    // Offsets count from the start of the flat block. The first body begins behind both headers at
    // 2 * 104 = 208 and the second 12 bytes later at 220.
    EXPECT_EQ(int32At(out + 96), 208);
    EXPECT_EQ(int32At(out + 100), 12);
    EXPECT_EQ(int32At(out + 104 + 96), 220);
    EXPECT_EQ(int32At(out + 104 + 100), 4);
    float body[4];
    std::memcpy(body, out + 208, sizeof body);
    EXPECT_EQ(body[0], 1.0f);
    EXPECT_EQ(body[2], 3.0f);
    EXPECT_EQ(body[3], 9.0f);
}

TEST(LinkUtils, RemapIsTheAttachsHookAndKeepsOneResultPerThread)
{
    const char* mine[] = {"main"};
    const DTYPE in{1, stringFormat, 0, 0, 0, 0, "", mine};
    // The result is read again after the other thread has made its own, 14 characters and a
    // terminator. One buffer shared by the threads would show 15 and the other text here.
    const DTYPE* here = vask::clientAttachHooks.remapAdjustableInput(const_cast<DTYPE*>(&in));
    ASSERT_NE(here, nullptr);
    std::thread other([] {
        const char* theirs[] = {"another thread"};
        const DTYPE in2{1, stringFormat, 0, 0, 0, 0, "", theirs};
        EXPECT_EQ(remapAdjustableInputData(&in2)->elemCount, 15u);
    });
    other.join();
    EXPECT_EQ(here->elemCount, 5u);
    EXPECT_STREQ(static_cast<const char*>(here->data), "main");
}

TEST(LinkUtils, LastErrorTextCountsCodesByMagnitude)
{
    // The error source and the last status text are global, so they are cleared first; a value
    // left by another test would change the prefix or the text.
    lastLnkErrSrc = 0;
    gLastStatusString[0] = '\0';
    EXPECT_EQ(std::string(GetRPCLastError(-45)), std::string(GetRPCLastError(45)));
    EXPECT_STREQ(GetRPCLastError(45), "LCL: link timeout");
    // For -1 the code comes from lastLnkErr instead of the argument, so 45 is looked up, and
    // source 1 turns the prefix into RMT.
    lastLnkErr = 45;
    lastLnkErrSrc = 1;
    EXPECT_STREQ(GetRPCLastError(-1), "RMT: link timeout");
    lastLnkErrSrc = 7;  // out of range reads as local
    // The bit 0x4000 is dropped before the lookup, so 45 | 0x4000 gives the text of 45.
    EXPECT_STREQ(GetRPCLastError(45 | 0x4000), "LCL: link timeout");
    // Beyond the code table the last status text stands in.
    std::snprintf(gLastStatusString, sizeof gLastStatusString, "%s", "server says no");
    EXPECT_STREQ(GetRPCLastError(4000), "LCL: server says no");
    gLastStatusString[0] = '\0';
    lastLnkErrSrc = 0;
    lastLnkErr = 0;

    std::string there;
    std::thread other([&] { there = GetRPCLastError(45); });
    // This pointer is read only after the other thread has asked for code 45, so the text must be
    // kept per thread.
    const char* here = GetRPCLastError(2);
    other.join();
    EXPECT_EQ(there, "LCL: link timeout");
    EXPECT_STREQ(here, "LCL: illegal format specification");
}

// Cuts the capacity to 3 so that a few calls fill the table. The cross-references are freed while
// that capacity still holds, and only then is the saved one put back.
class CrossReferences : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        saved = gConTblCapacity;
        gConTblCapacity = 3;
    }
    void TearDown() override
    {
        freeCbXRefTable();
        gConTblCapacity = saved;
        RuntimeDir::TearDown();
    }
    int saved = 0;
};

// Filled in by the callback below, so that a test can see which arguments arrived, or that no call
// was made.
int gotId = 0, gotStatus = 0;
void* gotRef = nullptr;
void withReference(int id, int status, void* ref)
{
    gotId = id;
    gotStatus = status;
    gotRef = ref;
}

// Each entry obtained is given a linkId before the next request. Release goes by that linkId, not
// by the index: releasing 10 frees entry 0, which is handed out again before the unused entry 2.
TEST_F(CrossReferences, FirstClosedEntryIsReusedBeforeANewOne)
{
    ASSERT_EQ(getCbXRefTblId(), 0);
    cbXRefTbl[0]->linkId = 10;
    ASSERT_EQ(getCbXRefTblId(), 1);
    cbXRefTbl[1]->linkId = 11;
    releaseCbXRef(10);  // its link closed
    EXPECT_EQ(getCbXRefTblId(), 0);
    cbXRefTbl[0]->linkId = 12;
    EXPECT_EQ(getCbXRefTblId(), 2);
    cbXRefTbl[2]->linkId = 13;
    EXPECT_EQ(getCbXRefTblId(), -77);  // all three in use
}

TEST_F(CrossReferences, CallbackGetsTheCallersIdAndReference)
{
    const int x = getCbXRefTblId();
    ASSERT_GE(x, 0);
    int reference = 0;
    cbXRefTbl[x]->linkId = 5;
    cbXRefTbl[x]->cbId = 77;
    // The callback takes a third argument, so it is stored by way of a cast; hasUserRef and
    // userRef, set next, go with that form.
    cbXRefTbl[x]->callback = reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(withReference));
    cbXRefTbl[x]->hasUserRef = -1;
    cbXRefTbl[x]->userRef = &reference;
    // The argument is the index in the table. The callback sees neither it nor linkId 5 but cbId
    // 77, with the status passed on unchanged.
    _cbXRef(x, 0x4000);
    EXPECT_EQ(gotId, 77);
    EXPECT_EQ(gotStatus, 0x4000);
    EXPECT_EQ(gotRef, &reference);
    EXPECT_EQ(cbXRefTbl[x]->inCallback, 0);
    // A closed entry and an id outside the table call nothing.
    gotId = 0;
    // A linkId of -1 marks the entry closed, though its callback is still set; index 9 lies beyond
    // the capacity of 3. With gotId cleared, a stray call would leave 77 in it.
    cbXRefTbl[x]->linkId = -1;
    _cbXRef(x, 1);
    _cbXRef(9, 1);
    EXPECT_EQ(gotId, 0);
}

} // namespace
