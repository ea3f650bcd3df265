#include "agent_process.h"

#include <QFile>
#include <QFileInfo>

AgentProcess::AgentProcess(QObject* parent): QProcess(parent)
{
    prepareChild();
    connect(this, &QProcess::started, this, [this] { m_tree->adopt(processId()); });
    // What the agent leaves behind when it ends (a forked child holding its port, say) goes
    // with it; the restart handling, connected after this, starts from a clean slate.
    connect(this, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [this] { m_tree->forget(); });
}

void AgentProcess::setLogFile(const QString& path)
{
    if (QFileInfo(path).size() > kLogRotationBytes)
    {
        QFile::remove(path + ".1");
        QFile::rename(path, path + ".1");
    }
    setProcessChannelMode(QProcess::MergedChannels);
    setStandardOutputFile(path, QIODevice::Append);
}

void AgentProcess::killTree()
{
    m_tree->kill();
    kill();
}
