/*
 * Defines the settings page models and the engine manifest as JSON text held in C++ raw strings.
 * The full and base models are built by pasting one shared fragment into two different wrappers,
 * so the fragment must remain a valid run of array items in both. Nothing here parses the text, so
 * a syntax mistake shows up only where the text is read.
 */
#include "settings_models.h"


namespace {

// The "Information" group and the "register" box, shared by the full and the base model.
const char* const kInformationAndRegister = R"json(        {
            "type": "GroupBox",
            "caption": "Information",
            "items": [
                {
                    "type": "GroupBox",
                    "caption": "Ostrel Account Credentials",
                    "items": [
                        {
                            "type": "TextField",
                            "name": "Ostrel-AccountId",
                            "caption": "Organization ID",
                            "description": "Composed of alphabet letters and numbers",
                            "defaultValue": ""
                        },
                        {
                            "type": "TextField",
                            "name": "Ostrel-email",
                            "caption": "Ostrel Email",
                            "description": "The email you used for signing up to Ostrel service",
                            "defaultValue": ""
                        },
                        {
                            "type": "PasswordField",
                            "name": "Ostrel-password",
                            "caption": "Ostrel Password",
                            "description": "The password you set for signing up to Ostrel service",
                            "defaultValue": "",
                            "isActive": false
                        }
                    ]
                },
                {
                    "type": "GroupBox",
                    "caption": "Lumaris info",
                    "items": [
                        {
                            "type": "TextField",
                            "name": "username",
                            "caption": "Lumaris Username",
                            "description": "The current recorder's OWNER(always admin)",
                            "defaultValue": "admin",
                            "validationErrorMessage": "This field should always be admin",
                            "validationRegex": "^admin$"
                        },
                        {
                            "type": "PasswordField",
                            "name": "password",
                            "caption": "Lumaris password",
                            "description": "The current recorder's password",
                            "defaultValue": "",
                            "isActive": false
                        },
                        {
                            "type": "TextField",
                            "name": "location",
                            "caption": "Address",
                            "description": "Location of the recorder to be shown at Ostrel dashboard",
                            "defaultValue": ""
                        }
                    ]
                }
            ]
        },
        {
            "type": "CheckBox",
            "name": "register",
            "caption": "use Ostrel Service",
            "defaultValue": false,
            "isActive": true
        })json";

} // namespace

namespace ostrel::models {

// Indented four spaces and ending in a newline because manifestString pastes it whole after
// "engineSettingsModel": inside the plug-in manifest; it holds a banner and an unchecked "install"
// box.
const std::string kInstallModel = R"json(    {
        "type": "Settings",
        "items": [
            {
                "type": "Banner",
                "icon": "info",
                "text": "A communication agent for Ostrel service was not found in the recorder. Click on the button below to install the agent and connect to Ostrel."
            },
            {
                "type": "CheckBox",
                "name": "install",
                "caption": "Install Ostrel agent",
                "description": "Install Ostrel agent",
                "defaultValue": false,
                "isActive": false
            }
        ]
    }
)json";

// Pastes the shared fragment between the opening of the items array and a comma, so the
// "check-agent" button becomes the third item, after the Information group and the register box.
// The fragment has no trailing comma, and this string supplies it.
const std::string kFullModel = std::string(R"json({
    "type": "Settings",
    "items": [
)json") + kInformationAndRegister + R"json(,
        {
            "type": "Button",
            "name": "check-agent",
            "caption": "check status",
            "description": "check status such as the version of agent.",
            "isActive": true
        }
    ]
}
)json";

// The same fragment, closed straight after it with no comma, leaving two items. It is built during
// dynamic initialization from a pointer to a literal, which is already set before that runs.
const std::string kBaseModel = std::string(R"json({
    "type": "Settings",
    "items": [
)json") + kInformationAndRegister + R"json(
    ]
}
)json";

// Engine manifest text with a single "capabilities" member.
const char* const kEngineManifest = "{\n    \"capabilities\": \"\"\n}\n";

} // namespace ostrel::models
