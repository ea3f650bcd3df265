/*
 * An unchangeable IString that owns its text, so the pointer from str() stays valid for the
 * object's lifetime.
 */
#pragma once

#include <string>

#include "../i_string.h"
#include "ref_countable.h"

namespace nx::sdk {

class String: public RefCountable<IString>
{
public:
    explicit String(std::string text = {}): m_text(std::move(text)) {}
    const char* str() const override { return m_text.c_str(); }

private:
    const std::string m_text;
};

} // namespace nx::sdk
