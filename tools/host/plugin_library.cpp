/*
 * Loads a plug-in library from a path and resolves its four exported entry points into public
 * function pointers. A library missing any of them is unloaded again, and unloading clears every
 * pointer so none outlives its library.
 */
#include "plugin_library.h"

#include <QFileInfo>

namespace host {

PluginLibrary::~PluginLibrary()
{
    unload();
}

bool PluginLibrary::load(const QString& path, QString* errorMessage)
{
    if (!QFileInfo::exists(path))
    {
        *errorMessage = "plug-in library not found: " + path;
        return false;
    }
    m_library.setFileName(QFileInfo(path).absoluteFilePath());
    if (!m_library.load())
    {
        *errorMessage = "cannot load plug-in library: " + m_library.errorString();
        return false;
    }
    const auto resolve = [&](const char* name, auto* target) {
        *target = reinterpret_cast<std::remove_pointer_t<decltype(target)>>(
            m_library.resolve(name));
        // Missing names accumulate joined by "; ", so one message lists them all, e.g. "missing
        // export: nxSdkVersion; missing export: nxSetUnitTestOptions".
        if (!*target)
            *errorMessage += QString(errorMessage->isEmpty() ? "" : "; ")
                + "missing export: " + name;
    };
    errorMessage->clear();
    resolve("createNxPlugin", &createNxPlugin);
    resolve("nxLibContext", &nxLibContext);
    resolve("nxSdkVersion", &nxSdkVersion);
    resolve("nxSetUnitTestOptions", &nxSetUnitTestOptions);
    if (!errorMessage->isEmpty())
    {
        unload();
        return false;
    }
    return true;
}

void PluginLibrary::unload()
{
    if (m_library.isLoaded())
        m_library.unload();
    createNxPlugin = nullptr;
    nxLibContext = nullptr;
    nxSdkVersion = nullptr;
    nxSetUnitTestOptions = nullptr;
}

} // namespace host
