#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

namespace host {

/** A settings model as the admin client shows it, with the values the host stores for it. */
class SettingsPage
{
public:
    /** Replaces the model; returns false when the text is not a JSON object. */
    bool setModel(const QString& modelJson);
    bool hasModel() const { return !m_model.isEmpty(); }

    /** The value of every named input item: stored, else its default. Buttons send nothing. */
    QMap<QString, QString> values() const;
    void setStoredValue(const QString& name, const QString& value) { m_stored[name] = value; }
    const QMap<QString, QString>& storedValues() const { return m_stored; }

    /** The item's type ("CheckBox", "Button", ...) or empty when the model has no such name. */
    QString itemType(const QString& name) const;
    bool isActive(const QString& name) const;

    /** Banners, groups, fields with values (passwords masked), boxes and buttons. */
    QString render() const;

private:
    void collectValues(const QJsonArray& items, QMap<QString, QString>* values) const;
    QJsonObject findItem(const QJsonArray& items, const QString& name) const;
    void renderItems(const QJsonArray& items, int depth, QStringList* lines) const;
    QString valueOf(const QJsonObject& item) const;

    QJsonObject m_model;
    QMap<QString, QString> m_stored;
};

} // namespace host
