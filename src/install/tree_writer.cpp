// What both platforms' tree writers share: how a failure is told.

#include "tree_writer.h"

namespace ostrel::install {

bool TreeWriter::fail(const QStringList& path, int systemError)
{
    m_error = path.join('/') + ": " + qt_error_string(systemError);
    m_refused = false;
    return false;
}

bool TreeWriter::refuse(const QStringList& path, const char* what)
{
    m_error = path.join('/') + ": " + what;
    m_refused = true;
    return false;
}

} // namespace ostrel::install
