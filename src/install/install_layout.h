#pragma once

/** Where an installation keeps the agent under the plug-in's directory. */
namespace ostrel::layout {

/** The installed agent, and the one top-level folder of a package. */
constexpr const char* kAgentFolder = "ostrel-agent";
/** A package is unpacked here first; it holds an agent folder while it is unpacked. */
constexpr const char* kStagingFolder = ".ostrel-agent-staging";
/** A complete agent folder that waits for the installed one to be free (Windows). */
constexpr const char* kPendingFolder = ".ostrel-agent-pending";
/** The installed agent folder while a new one moves in. */
constexpr const char* kAsideFolder = ".ostrel-agent-old";
/** The agent that was installed before an update, kept until the new one has proven itself. */
constexpr const char* kPreviousFolder = ".ostrel-agent-previous";
/** An updated agent that failed, set aside while the previous one moves back. */
constexpr const char* kFailedFolder = ".ostrel-agent-failed";
/** The plug-in's own records: the supervisor's lock, the packages of an update's trial. */
constexpr const char* kStateFolder = "ostrel-plugin-state";
/** The agent executable's base name; kExecutableSuffix follows. */
constexpr const char* kAgentExecutable = "ostrel-agent";
#if defined(_WIN32)
constexpr const char* kExecutableSuffix = ".exe";
#else
constexpr const char* kExecutableSuffix = "";
#endif

} // namespace ostrel::layout
