#pragma once

#include <map>
#include <string>

#include "../i_string_map.h"
#include "../ptr.h"
#include "ref_countable.h"

namespace nx::sdk {

/** Text-to-text map enumerated in ascending byte-wise key order. */
class StringMap: public RefCountable<IStringMap>
{
public:
    /** Replaces the value of an existing key; an empty key is reported but stored. */
    void setItem(const std::string& key, const std::string& value);

    int count() const override;
    const char* key(int index) const override;
    const char* value(const char* key) const override;
    const char* value(int index) const override;

private:
    const std::pair<const std::string, std::string>* entryAt(int index) const;

    std::map<std::string, std::string> m_map;
};

} // namespace nx::sdk
