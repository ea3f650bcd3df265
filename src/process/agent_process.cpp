#include "agent_process.h"


AgentProcess::AgentProcess(QObject* parent): QProcess(parent)
{
    prepareChild();
    connect(this, &QProcess::started, this, [this] { m_tree->adopt(processId()); });
    // What the agent leaves behind when it ends (a forked child holding its port, say) goes
    // with it; the restart handling, connected after this, starts from a clean slate.
    connect(this, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [this] { m_tree->forget(); });
}

void AgentProcess::setOutputChannel(qintptr writeEnd)
{
    m_output = writeEnd;
    // No pipes of Qt's own: the child's ends are set up by the platform part.
    setStandardInputFile(QProcess::nullDevice());
    setStandardOutputFile(QProcess::nullDevice());
    setStandardErrorFile(QProcess::nullDevice());
}

void AgentProcess::killTree()
{
    m_tree->kill();
    kill();
}
