// ArkTS helper objects without an ArkTS side (no thread-safe function installed, no Node-API in
// this process): creation and calls fail at once with their codes and log lines, nothing is
// left allocated, and no Node-API function is reached. The mechanism itself is tested inside
// Node (tests/platform/napi/jsobj.test.mjs).
#include <gtest/gtest.h>

#include <string>

#include "ave/engine/device/js_helper.h"
#include "ave/engine/device/js_obj.h"
#include "tests/support/log_capture.h"

namespace {

using VAV::JsHelper;
using VAV::JsObj;

// Makes a helper whose creation failed: the object exists but is not constructed.
struct FailedHelper {
    JsHelper helper;
    FailedHelper() { VAV::InternalNewJsObj(&helper, "ZuZozuvUvoruz", "V(V)"); }
    ~FailedHelper() { VAV::InternalDeleteJsObj(&helper); }
};

TEST(JsHelperTest, NoClassNameFailsWithoutMakingAnObject)
{
    qeptest::LogCapture log;
    const int live = JsObj::LiveCount();
    JsHelper helper;
    EXPECT_EQ(VAV::InternalNewJsObj(&helper, nullptr, "V(V)"), -1);
    EXPECT_EQ(helper.obj, nullptr);
    EXPECT_EQ(JsObj::LiveCount(), live);
    EXPECT_EQ(log.Count("[ERROR] jshelp -- InternalNewJsObj className is NULL [this=0x"), 1u);
    EXPECT_EQ(VAV::InternalNewJsObj(nullptr, "ZuZozuvUvoruz", "V(V)"), -1);
}

TEST(JsHelperTest, CreationFailsAtOnceWhenNothingCanBePosted)
{
    qeptest::LogCapture log;
    const int live = JsObj::LiveCount();
    {
        FailedHelper failed;
        EXPECT_NE(failed.helper.obj, nullptr);
        EXPECT_FALSE(failed.helper.obj->constructed);
        EXPECT_FALSE(failed.helper.ready);
        const auto lines = log.Matching("[ERROR] jshelp -- InternalNewJsObj NewJsObject FAILED [this=0x");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find(", className=ZuZozuvUvoruz, rval=-1]\n"), std::string::npos)
            << lines[0].text;
        // The post failed, so nobody could answer: no time-out was waited for.
        EXPECT_FALSE(log.Contains("time out"));
        EXPECT_EQ(JsObj::LiveCount(), live + 1);
    }
    // Deleting a never-constructed object fails (-3) and frees the native object.
    EXPECT_EQ(log.Count("[ERROR] osutils jsobj -- not construct yet\n"), 1u);
    EXPECT_EQ(JsObj::LiveCount(), live);
}

TEST(JsHelperTest, CallsOnAHelperThatIsNotReadyFailAtOnce)
{
    FailedHelper failed;
    JsHelper& helper = failed.helper;
    qeptest::LogCapture log;

    helper.lastError = 7;
    EXPECT_EQ(VAV::InternalCallMethodInt(&helper, "GetPreferredCapSampleRate", "()I"), -1);
    EXPECT_EQ(helper.lastError, -1);
    char expected[256];
    std::snprintf(
        expected, sizeof expected,
        "[ERROR] jshelp -- InternalCallMethod internal call method [GetPreferredCapSampleRate] of obj "
        "[0x%x] with sig [()I] and [0] arguments  not ready!\n",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(helper.obj)));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, expected);

    // Each variant: its status, its slot untouched, lastError only where the variant keeps it.
    bool granted = true;
    helper.lastError = 7;
    EXPECT_EQ(VAV::InternalCallMethodBool(&helper, "CheckPermission", "()Z", &granted), -1);
    EXPECT_TRUE(granted);
    EXPECT_EQ(helper.lastError, -1);
    int32_t answer = 42;
    helper.lastError = 7;
    EXPECT_EQ(VAV::InternalCallMethodIntI(&helper, "SetStreamType", "(I)I", 1, &answer), -1);
    EXPECT_EQ(VAV::InternalCallMethodIntJZ(&helper, "Init", "(JZ)I", 1234, 1, &answer), -1);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(helper.lastError, 7);
    VAV::InternalCallMethodVoid(&helper, "UnInit", "()V");
    EXPECT_EQ(helper.lastError, -1);
    EXPECT_EQ(log.Count("not ready!"), 5u);
    EXPECT_EQ(log.Count("with sig [(JZ)I] and [2] arguments  not ready!"), 1u);
    EXPECT_EQ(log.Count("with sig [(I)I] and [1] arguments  not ready!"), 1u);
    // A null helper is not ready either.
    EXPECT_EQ(VAV::InternalCallMethodInt(nullptr, "GetDeviceType", "()Z"), -1);
}

TEST(JsHelperTest, ReadyButNotConstructedFailsWithMinusThree)
{
    FailedHelper failed;
    failed.helper.ready = true;
    qeptest::LogCapture log;
    EXPECT_EQ(VAV::InternalCallMethodInt(&failed.helper, "GetDeviceType", "()Z"), -1);
    EXPECT_EQ(failed.helper.lastError, -3);
    EXPECT_EQ(log.Count("[ERROR] osutils jsobj -- not construct yet\n"), 1u);
}

TEST(JsHelperTest, ConstructedObjectWithoutArkTsSideFailsThePostAtOnce)
{
    FailedHelper failed;
    JsHelper& helper = failed.helper;
    helper.obj->constructed = true;  // as after a creation, then the ArkTS side went away
    helper.ready = true;
    qeptest::LogCapture log;

    // A second creation does not post again.
    EXPECT_EQ(VAV::InternalNewJsObj(&helper, "ZuZozuvUvoruz", "V(V)"), 0);
    EXPECT_EQ(log.Count("[WARNING] osutils jsobj -- already construct\n"), 1u);

    int32_t answer = 42;
    EXPECT_EQ(VAV::InternalCallMethodIntI(&helper, "SetAudioSource", "(I)V", 7, &answer), -1);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(
        log.Count(
            "[ERROR] jshelp -- InternalCallMethod FAILED [method=SetAudioSource, sig=(I)V, error:-1]\n"),
        1u);
    EXPECT_FALSE(log.Contains("time out"));
    // The deletion cannot be posted either; it fails at once and the object stays constructed.
    EXPECT_EQ(helper.obj->Delete(), -1);
    EXPECT_TRUE(helper.obj->constructed);
    helper.obj->constructed = false;
}

TEST(JsHelperTest, PostingRefusesMissingFunctions)
{
    const int live = JsObj::LiveCount();
    auto* obj = new JsObj();
    obj->Init("X");
    const auto step = [](napi_env, napi_value, void*, JsObj*) {};
    const auto del = [](napi_env, JsObj*, void*) {};
    // No ArkTS-thread function, or no thread-safe function: -1, and Node-API is never called
    // (it aborts on a null function).
    EXPECT_EQ(VAV::PostNewObject(nullptr, nullptr, obj, napi_tsfn_blocking), -1);
    EXPECT_EQ(VAV::PostNewObject(step, nullptr, obj, napi_tsfn_blocking), -1);
    EXPECT_EQ(VAV::PostCallMethod(step, nullptr, obj, napi_tsfn_blocking), -1);
    EXPECT_EQ(VAV::PostDelete(nullptr, nullptr, obj, napi_tsfn_blocking), -1);
    EXPECT_EQ(VAV::PostDelete(del, nullptr, obj, napi_tsfn_blocking), -1);
    // Nothing was kept: the owner's hold is the only one.
    obj->Destroy();
    EXPECT_EQ(JsObj::LiveCount(), live);
}

TEST(JsHelperTest, DispatchOfAnEmptyRecordOrTeardownOnlyDropsTheHold)
{
    const int live = JsObj::LiveCount();
    auto* obj = new JsObj();
    obj->Init("X");
    obj->AddRef();  // a posted record's hold
    JsObj::Dispatch(nullptr, nullptr, nullptr, nullptr);
    // Teardown (no environment): the record is freed without running its step.
    auto* record =
        new VAV::JsRecord{nullptr, [](napi_env, napi_value, void*, JsObj*) { FAIL(); }, nullptr, obj};
    JsObj::Dispatch(nullptr, nullptr, nullptr, record);
    EXPECT_EQ(JsObj::LiveCount(), live + 1);
    obj->Destroy();
    EXPECT_EQ(JsObj::LiveCount(), live);
}

}  // namespace
