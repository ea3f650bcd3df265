#pragma once

#include <string>

#include "../i_settings_response.h"
#include "../ptr.h"
#include "ref_countable.h"
#include "string_map.h"

namespace nx::sdk {

class SettingsResponse: public RefCountable<ISettingsResponse>
{
public:
    /** Creates the values map on first use. */
    void setValue(const std::string& key, const std::string& value);
    /** Always replaces the model. */
    void setModel(Ptr<IString> model);
    /** Sets the model only when none is set yet. */
    void setModel(const std::string& model);

    IStringMap* values() const override;
    IStringMap* errors() const override;
    IString* model() const override;

private:
    Ptr<StringMap> m_values;
    Ptr<StringMap> m_errors;
    Ptr<IString> m_model;
};

} // namespace nx::sdk
