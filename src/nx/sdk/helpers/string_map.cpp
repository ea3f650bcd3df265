/*
 * Backs IStringMap with a std::map, so indexed keys and values follow ascending key order. An
 * out-of-range index or a null key gives null.
 */
#include "string_map.h"

#include <iterator>

#include <nx/kit/debug.h>

namespace nx::sdk {

void StringMap::setItem(const std::string& key, const std::string& value)
{
    NX_KIT_CHECK(nx::kit::debug::filePrefix(__FILE__), !key.empty(), "");
    m_map[key] = value;
}

int StringMap::count() const
{
    return static_cast<int>(m_map.size());
}

const std::pair<const std::string, std::string>* StringMap::entryAt(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    // std::next steps through the map, so indexed access costs time linear in the index. For
    // example, index 2 of keys "a", "b", "c" yields the "c" entry.
    return &*std::next(m_map.begin(), index);
}

const char* StringMap::key(int index) const
{
    const auto* entry = entryAt(index);
    return entry ? entry->first.c_str() : nullptr;
}

const char* StringMap::value(const char* key) const
{
    if (!key)
        return nullptr;
    const auto it = m_map.find(key);
    return it == m_map.end() ? nullptr : it->second.c_str();
}

const char* StringMap::value(int index) const
{
    const auto* entry = entryAt(index);
    return entry ? entry->second.c_str() : nullptr;
}

} // namespace nx::sdk
