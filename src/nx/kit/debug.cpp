/*
 * Writes diagnostic lines to a replaceable output stream, builds "[name] " prefixes from source
 * paths, shortens paths for assertion reports and renders texts and pointers for log lines.
 * stream() hands out a reference to the pointer itself, so assigning through it redirects every
 * later print(), which rereads it on each call. assertionFailed formats its report through
 * reportedSourcePath, which in SDK generation 5 cuts the path with sdkRelativePath against this
 * file's own path. filePrefix keeps its results in one process-wide map guarded by a mutex.
 */
#include "debug.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>

namespace nx::kit::debug {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The separator that the build's own source paths use.
char buildSeparator()
{
    const std::string self = __FILE__;
    // Backslash only when this file's path has backslashes and no forward slash; a mixed path
    // counts as '/'.
    return self.find('\\') != std::string::npos && self.find('/') == std::string::npos ? '\\' : '/';
}

struct PrefixCache
{
    std::mutex mutex;
    std::map<std::string, std::string> prefixes;
};

PrefixCache& prefixCache()
{
    static PrefixCache cache;
    return cache;
}

} // namespace

std::ostream*& stream()
{
    static std::ostream* s = &std::cerr;
    return s;
}

void print(const std::string& prefix, const std::string& text)
{
    std::ostream& out = *stream();
    out << prefix;
    out << text;
    out << '\n';
    out.flush();
}

std::string filePrefix(const char* sourcePath)
{
    const std::string path = sourcePath ? sourcePath : "";
    PrefixCache& cache = prefixCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A path seen before returns its cached prefix; the lock covers both the lookup and the
    // insertion.
    auto it = cache.prefixes.find(path);
    if (it != cache.prefixes.end())
        return it->second;

    // The base name starts after the last separator of either kind, so a/b\c.test.cpp gives
    // c.test.cpp, and only the last extension is cut, giving "[c.test] "; a null path or one
    // ending in a separator gives "[] ".
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
    {
        if (isSeparator(path[i]))
            start = i + 1;
    }
    std::string base = path.substr(start);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos)
        base.resize(dot);
    return cache.prefixes.emplace(path, "[" + base + "] ").first->second;
}

std::string sdkRelativePath(const std::string& path, const std::string& kitPath)
{
    // Only the build's separator is searched, so a path using the other kind matches neither the
    // marker nor a cut; e.g. /home/u/src/nx/a.cpp gives nx/a.cpp.
    const char sep = buildSeparator();
    const std::string marker = std::string(1, sep) + "src" + sep;
    const size_t found = path.find(marker);
    if (found != std::string::npos)
        return path.substr(found + marker.size());

    size_t shared = 0;
    while (shared < path.size() && shared < kitPath.size() && path[shared] == kitPath[shared])
        ++shared;
    if (shared == 0)
        return path;
    // Cut after the separator that closes the shared leading directories.
    const size_t cut = path.rfind(sep, shared - 1);
    if (cut != std::string::npos)
        return path.substr(cut + 1);
    return path;
}

std::string reportedSourcePath(const char* sourcePath)
{
    const std::string path = sourcePath ? sourcePath : "";
#if OSTREL_SDK_GENERATION == 5
    return sdkRelativePath(path, __FILE__);
#else
    return path;
#endif
}

void assertionFailed(const std::string& prefix, const char* sourcePath, int line,
    const char* conditionText, const std::string& message)
{
    print(prefix, "\n>>> ASSERTION FAILED: " + reportedSourcePath(sourcePath) + ":"
        + std::to_string(line) + " (" + conditionText + ") " + message);
}

std::string toQuotedString(const std::string& text)
{
    std::string result = "\"";
    for (const char ch: text)
    {
        const auto c = static_cast<unsigned char>(ch);
        switch (c)
        {
            case '\t': result += "\\t"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case 0: result += "\\000"; break;
            default:
                // Only printable ASCII passes as is; 127 and every byte above it become hex
                // escapes.
                if (c >= 32 && c <= 126)
                {
                    result += ch;
                }
                else
                {
                    // The two quotes end the hex escape, so a following hex digit is not absorbed.
                    char hex[8];
                    std::snprintf(hex, sizeof(hex), "\\x%02X\"\"", c);
                    result += hex;
                }
        }
    }
    return result + "\"";
}

std::string toQuotedString(const char* text)
{
    return text ? toQuotedString(std::string(text)) : "null";
}

std::string toAddressString(const void* pointer)
{
    if (!pointer)
        return "null";
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%p", pointer);
    return buffer;
}

} // namespace nx::kit::debug
