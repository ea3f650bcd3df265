#pragma once

#include <string>

// The settings page's three models and the two manifests, compiled into the library.

namespace ostrel::models {

constexpr const char* kPluginVersion = OSTREL_PLUGIN_VERSION; //< The project version.

/** First page: a banner and the "install" box. */
extern const std::string kInstallModel;
/** After "install": account and recorder fields, "register" and the "check-agent" button. */
extern const std::string kFullModel;
/** The full model without the "check-agent" button; the result banner is added to it. */
extern const std::string kBaseModel;
extern const char* const kEngineManifest;

} // namespace ostrel::models
