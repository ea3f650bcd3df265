/*
 * Holds a settings model parsed from the plug-in's JSON and answers questions about it: the
 * current value of each named item, an item's type and active flag, and a text rendering. Items
 * nest through GroupBox entries, which every walk descends into. Stored values override each
 * item's defaultValue.
 */
#include "settings_page.h"

#include <QJsonDocument>

namespace host {

namespace {

QString defaultText(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? "true" : "false";
    // Numbers print in shortest form, so a default of 5.0 reads "5"; a missing default gives an
    // empty string.
    if (value.isDouble())
        return QString::number(value.toDouble());
    return value.toString();
}

} // namespace

bool SettingsPage::setModel(const QString& modelJson)
{
    const QJsonDocument document = QJsonDocument::fromJson(modelJson.toUtf8());
    // Text that is not a JSON object leaves the previous model in place.
    if (!document.isObject())
        return false;
    m_model = document.object();
    return true;
}

QString SettingsPage::valueOf(const QJsonObject& item) const
{
    const QString name = item.value("name").toString();
    return m_stored.contains(name) ? m_stored.value(name) : defaultText(item.value("defaultValue"));
}

void SettingsPage::collectValues(const QJsonArray& items, QMap<QString, QString>* values) const
{
    for (const QJsonValue& entry: items)
    {
        const QJsonObject item = entry.toObject();
        const QString type = item.value("type").toString();
        if (type == "GroupBox")
            collectValues(item.value("items").toArray(), values);
        else if (item.contains("name") && type != "Button")
            (*values)[item.value("name").toString()] = valueOf(item);
    }
}

QMap<QString, QString> SettingsPage::values() const
{
    QMap<QString, QString> result;
    collectValues(m_model.value("items").toArray(), &result);
    return result;
}

QJsonObject SettingsPage::findItem(const QJsonArray& items, const QString& name) const
{
    for (const QJsonValue& entry: items)
    {
        const QJsonObject item = entry.toObject();
        // The contains check keeps an empty name from matching items that have no name at all.
        if (item.value("name").toString() == name && item.contains("name"))
            return item;
        if (item.value("type").toString() == "GroupBox")
        {
            const QJsonObject found = findItem(item.value("items").toArray(), name);
            if (!found.isEmpty())
                return found;
        }
    }
    // The search is depth-first and the first match wins. No match gives an empty object, so
    // itemType returns an empty string and isActive returns false.
    return {};
}

QString SettingsPage::itemType(const QString& name) const
{
    return findItem(m_model.value("items").toArray(), name).value("type").toString();
}

bool SettingsPage::isActive(const QString& name) const
{
    return findItem(m_model.value("items").toArray(), name).value("isActive").toBool();
}

void SettingsPage::renderItems(const QJsonArray& items, int depth, QStringList* lines) const
{
    // Two spaces per level; render starts at depth 1, so top-level items are indented two spaces
    // and a group's contents four.
    const QString pad(depth * 2, ' ');
    for (const QJsonValue& entry: items)
    {
        const QJsonObject item = entry.toObject();
        const QString type = item.value("type").toString();
        const QString caption = item.value("caption").toString();
        const QString name = item.value("name").toString();
        if (type == "Banner")
        {
            *lines << pad + "[" + item.value("icon").toString() + "] "
                    + item.value("text").toString();
        }
        else if (type == "GroupBox")
        {
            *lines << pad + "== " + caption + " ==";
            renderItems(item.value("items").toArray(), depth + 1, lines);
        }
        else if (type == "CheckBox")
        {
            *lines << pad + (valueOf(item) == "true" ? "[x] " : "[ ] ") + caption + "  (" + name
                    + ")";
        }
        else if (type == "Button")
        {
            *lines << pad + "<" + caption + ">  (" + name + ")";
        }
        else if (type == "PasswordField")
        {
            const QString value = valueOf(item);
            *lines << pad + caption + ": " + (value.isEmpty() ? "" : QString(8, '*')) + "  ("
                    + name + ")";
        }
        else
        {
            *lines << pad + caption + ": " + valueOf(item) + "  (" + name + ")";
        }
    }
}

QString SettingsPage::render() const
{
    QStringList lines;
    renderItems(m_model.value("items").toArray(), 1, &lines);
    return lines.join('\n');
}

} // namespace host
