/*
 * Checks the response helpers: error() reporting bad arguments but still building an Error,
 * SettingsResponse staying null until filled, the text versus object model setters,
 * ActionResponse's message clearing its URL, and ActiveSettingChangedResponse holding references
 * to its parts. The getters used here that return interface pointers each hand out a new
 * reference, which the tests release by hand.
 */
#include <gtest/gtest.h>

#include <nx/sdk/helpers/action_response.h>
#include <nx/sdk/helpers/active_setting_changed_response.h>
#include <nx/sdk/helpers/error.h>
#include <nx/sdk/helpers/settings_response.h>
#include <nx/sdk/helpers/string.h>

#include "../../../support/diagnostic_capture.h"

using namespace nx::sdk;

TEST(Error, ReportsBadArgumentsButStillBuilds)
{
    test::DiagnosticCapture capture;
    // Both arguments break a rule, giving two reports, yet the Error is still built with a message
    // object that the caller has to release.
    Error e = error(ErrorCode::noError, "");
    EXPECT_EQ(e.errorCode, ErrorCode::noError);
    ASSERT_NE(e.errorMessage, nullptr);
    EXPECT_STREQ(e.errorMessage->str(), "");
    e.errorMessage->releaseRef();
    EXPECT_EQ(capture.count("nx::sdk::error(): \n>>> ASSERTION FAILED: "), 2);
    EXPECT_NE(capture.text().find("(errorCode != ErrorCode::noError) Error code must differ "
        "from `ErrorCode::noError`"), std::string::npos);
    EXPECT_NE(capture.text().find("(!errorMessage.empty()) Error message must not be empty"),
        std::string::npos);
}

TEST(SettingsResponse, EmptyUntilFilled)
{
    auto response = toPtr(new SettingsResponse());
    EXPECT_EQ(response->values(), nullptr);
    EXPECT_EQ(response->errors(), nullptr);
    EXPECT_EQ(response->model(), nullptr);
    response->setValue("k", "v");
    IStringMap* values = response->values();
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(values->value("k"), "v");
    // A second call gives another reference to the same map. Releasing it and then the first one
    // leaves the count at 1.
    IStringMap* again = response->values();
    again->releaseRef();
    EXPECT_EQ(values->releaseRef(), 1); //< Only the response's own reference is left.
}

TEST(SettingsResponse, TextModelNeverReplacesObjectModelAlways)
{
    auto response = toPtr(new SettingsResponse());
    const auto modelText = [&] {
        IString* model = response->model();
        std::string text = model->str();
        model->releaseRef();
        return text;
    };
    // A text model is ignored when a model is already present, so the model stays A. Passing an
    // IString model replaces it in any case.
    response->setModel(std::string("A"));
    response->setModel(std::string("B"));
    EXPECT_EQ(modelText(), "A");
    response->setModel(toPtr<IString>(new String("B")));
    EXPECT_EQ(modelText(), "B");
}

TEST(ActionResponse, MessageEmptiesUrl)
{
    auto response = toPtr(new ActionResponse());
    EXPECT_STREQ(response->messageToUser(), "");
    // Setting a message empties the URL that was set before it.
    response->setActionUrl("http://x");
    response->setMessageToUser("done");
    EXPECT_STREQ(response->actionUrl(), "");
    EXPECT_STREQ(response->messageToUser(), "done");
#if OSTREL_SDK_GENERATION != 5
    EXPECT_FALSE(response->isFirstFlagSet());
    EXPECT_FALSE(response->isSecondFlagSet());
#endif
}

TEST(ActiveSettingChangedResponse, HoldsAndHandsOutReferences)
{
    auto action = toPtr(new ActionResponse());
    auto settings = toPtr(new SettingsResponse());
    {
        auto response = toPtr(new ActiveSettingChangedResponse());
        EXPECT_EQ(response->actionResponse(), nullptr);
        response->setActionResponse(action);
        response->setSettingsResponse(settings);
        // Setting the action response takes a reference, so action counts 2. The getter adds one
        // more, which is released right away, and destroying response at the end of the scope
        // brings both parts back to 1.
        EXPECT_EQ(action->refCount(), 2);
        IActionResponse* got = response->actionResponse();
        EXPECT_EQ(got, action.get());
        got->releaseRef();
    }
    EXPECT_EQ(action->refCount(), 1);
    EXPECT_EQ(settings->refCount(), 1);
}
