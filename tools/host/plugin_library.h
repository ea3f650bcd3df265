#pragma once

#include <QLibrary>
#include <QString>

#include "host_sdk.h"

namespace host {

/** A plug-in library loaded by path, with its four exports resolved by name. */
class PluginLibrary
{
public:
    ~PluginLibrary();

    /** Loads and resolves; on failure returns false with a message naming what is missing. */
    bool load(const QString& path, QString* errorMessage);
    void unload();
    bool isLoaded() const { return m_library.isLoaded(); }

    hostsdk::CreateNxPlugin createNxPlugin = nullptr;
    hostsdk::NxLibContext nxLibContext = nullptr;
    hostsdk::NxSdkVersion nxSdkVersion = nullptr;
    hostsdk::NxSetUnitTestOptions nxSetUnitTestOptions = nullptr;

private:
    QLibrary m_library;
};

} // namespace host
