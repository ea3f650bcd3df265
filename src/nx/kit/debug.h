#pragma once

#include <ostream>
#include <string>

// Diagnostic output of the plug-in frame: every line goes to one stream (standard error) with a
// prefix in square brackets; failed checks print a report and never stop the process.
namespace nx::kit::debug {

/** The stream that every frame diagnostic goes to. Set to std::cerr on first use. */
std::ostream*& stream();

/** Writes prefix, text and a line end, then flushes. Takes no lock: lines of threads may mix. */
void print(const std::string& prefix, const std::string& text);

/** "[" + base name of the source file without its last extension + "] ", cached per path. */
std::string filePrefix(const char* sourcePath);

/** The source path as an assertion report shows it (relative form in SDK generation 5). */
std::string reportedSourcePath(const char* sourcePath);

/**
 * Cuts a path to the part after the first "<sep>src<sep>"; without that, after the separator
 * that ends the leading part shared with kitPath; a path sharing nothing stays whole.
 */
std::string sdkRelativePath(const std::string& path, const std::string& kitPath);

/** Prints an assertion report: line end, ">>> ASSERTION FAILED: ", path:line (cond) message. */
void assertionFailed(const std::string& prefix, const char* sourcePath, int line,
    const char* conditionText, const std::string& message);

/** Quoted, escaped rendering of a text for log lines; a null text gives "null". */
std::string toQuotedString(const char* text);
std::string toQuotedString(const std::string& text);

/** A pointer as "%p" renders it, or "null". */
std::string toAddressString(const void* pointer);

} // namespace nx::kit::debug

// Checks a condition; on failure prints a report with the given prefix and evaluates to false.
#define NX_KIT_CHECK(prefix, condition, message) \
    NX_KIT_CHECK_AS(prefix, condition, #condition, message)

// As NX_KIT_CHECK, for a condition that must be evaluated in a safer form than its report shows.
#define NX_KIT_CHECK_AS(prefix, condition, conditionText, message) \
    ((condition) ? true \
        : (::nx::kit::debug::assertionFailed((prefix), __FILE__, __LINE__, (conditionText), \
            (message)), false))
