#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace host {

/**
 * The "agent" commands of the host's scripts: what the stand-in agent under the plug-in
 * directory recorded (its starts and the requests it got), its behaviour, its control
 * requests, and whether any agent of that directory still runs. They keep the scripts free of
 * shell commands, so that the same scripts drive the Windows flavours under Wine.
 */
class AgentRecords
{
public:
    AgentRecords(QString pluginDir, QTextStream& out);

    static QString help();

    /** Runs "agent WORDS..."; false (after saying why) when the step fails. */
    bool execute(const QStringList& words, const QString& rest);

private:
    bool waitForStarts(int count, int seconds);
    /** Packs the installed agent folder as a package waiting to be installed: an update. */
    bool stageUpdate();
    bool control(const QString& what);
    bool sent(const QString& path, const QString& field, const QString& value);
    QList<int> starts() const;
    QList<QJsonObject> requests(const QString& path) const;
    QByteArray read(const QString& name) const;
    bool fail(const QString& message);

    const QString m_pluginDir;
    const QString m_records; //< Where the stand-in keeps its records, beside its folder.
    QTextStream& m_out;
};

} // namespace host
