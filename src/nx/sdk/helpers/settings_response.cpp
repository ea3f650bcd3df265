/*
 * Fills a settings response lazily. Each getter hands out its object with one added reference, or
 * null when it was never set; m_errors is never assigned here, so errors() returns null.
 */
#include "settings_response.h"

#include "string.h"

namespace nx::sdk {

void SettingsResponse::setValue(const std::string& key, const std::string& value)
{
    if (!m_values)
        m_values = toPtr(new StringMap());
    m_values->setItem(key, value);
}

void SettingsResponse::setModel(Ptr<IString> model)
{
    m_model = std::move(model);
}

void SettingsResponse::setModel(const std::string& model)
{
    if (!m_model)
        m_model = toPtr<IString>(new String(model));
}

IStringMap* SettingsResponse::values() const { return withReference(m_values); }
IStringMap* SettingsResponse::errors() const { return withReference(m_errors); }
IString* SettingsResponse::model() const { return withReference(m_model); }

} // namespace nx::sdk
