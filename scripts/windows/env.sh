# Sourced: where the Windows flavours' dependencies and the Wine prefix live. The cache lies
# outside the repository and is keyed by the versions of what goes into it.
ostrel_version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
# Raise when the way the dependencies are built changes.
OSTREL_WINDOWS_RECIPE=1
OSTREL_WINDOWS_CACHE=${OSTREL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-windows}
ostrel_key="qt6-$(ostrel_version_of qt6-base-dev)_qt5-$(ostrel_version_of qtbase5-dev)"
ostrel_key+="_quazip-$(ostrel_version_of libquazip1-qt5-dev)"
ostrel_key+="_mingw-$(ostrel_version_of g++-mingw-w64-x86-64-posix)_r$OSTREL_WINDOWS_RECIPE"
OSTREL_WINDOWS_DEPS=$OSTREL_WINDOWS_CACHE/$(echo "$ostrel_key" | tr -c 'A-Za-z0-9._\n-' '_')
OSTREL_WINDOWS_QT6=$OSTREL_WINDOWS_DEPS/qt6
OSTREL_WINDOWS_QT5=$OSTREL_WINDOWS_DEPS/qt5
# libcurl (Schannel), keyed by its own version and the compiler's.
OSTREL_WINDOWS_CURL=$OSTREL_WINDOWS_CACHE/curl-$(ostrel_version_of libcurl4-openssl-dev | tr -c 'A-Za-z0-9._\n-' '_')_mingw-$(ostrel_version_of g++-mingw-w64-x86-64-posix | tr -c 'A-Za-z0-9._\n-' '_')_r1
# A header only, so keyed by its own version.
OSTREL_WINDOWS_HTTPLIB=$OSTREL_WINDOWS_CACHE/httplib-$(ostrel_version_of libcpp-httplib-dev | tr -c 'A-Za-z0-9._\n-' '_')
export OSTREL_WINDOWS_DEPS OSTREL_WINDOWS_QT6 OSTREL_WINDOWS_QT5 OSTREL_WINDOWS_HTTPLIB
export OSTREL_WINDOWS_CURL
unset ostrel_key
