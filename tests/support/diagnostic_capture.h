#pragma once

#include <sstream>
#include <string>

#include <nx/kit/debug.h>

namespace test {

/** Redirects the frame's diagnostic stream into a string for the life of the object. */
class DiagnosticCapture
{
public:
    DiagnosticCapture(): m_previous(nx::kit::debug::stream()) { nx::kit::debug::stream() = &m_out; }
    ~DiagnosticCapture() { nx::kit::debug::stream() = m_previous; }
    std::string text() const { return m_out.str(); }
    int count(const std::string& needle) const
    {
        int n = 0;
        const std::string all = text();
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::ostringstream m_out;
    std::ostream* m_previous;
};

} // namespace test
