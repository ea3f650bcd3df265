#!/usr/bin/env bash
# Builds what the Windows flavours link against, from Debian's source packages, with mingw-w64:
# Qt 6 and Qt 5 (Core and Network, TLS through Schannel), QuaZip for each, libcurl (HTTP and
# HTTPS only, TLS through Schannel), and the header-only form of cpp-httplib for the stand-in
# agent. The result goes into a cache directory outside the
# repository, keyed by the versions, and is reused when complete. Prints nothing but progress;
# scripts/windows/env.sh tells where the prefixes are.
#   scripts/windows/build_deps.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/env.sh"
jobs=${OSTREL_WINDOWS_JOBS:-$(nproc)}
toolchain=$here/../../cmake/mingw-w64-x86_64.cmake

missing=0
for stamp in "$OSTREL_WINDOWS_DEPS"/{qt6,quazip6,qt5,quazip5}.done "$OSTREL_WINDOWS_HTTPLIB/include/httplib.h" \
    "$OSTREL_WINDOWS_CURL/curl.done"; do
    [ -f "$stamp" ] || missing=1
done
if [ $missing = 0 ]; then
    echo "Windows dependencies: reusing $OSTREL_WINDOWS_DEPS"
    exit 0
fi
echo "Windows dependencies: building into $OSTREL_WINDOWS_DEPS (about 15 to 30 minutes)"
work=$OSTREL_WINDOWS_DEPS/work
mkdir -p "$work"

fetch() { # source package, unpacked directory name
    [ -d "$work/$2" ] && return 0
    local attempt
    for attempt in 1 2 3; do
        (cd "$work" && apt-get source --download-only "$1" >/dev/null 2>&1) && break
        [ $attempt = 3 ] && {
            echo "apt-get source $1 failed: is a deb-src entry configured (scripts/setup --windows)?"
            exit 1
        }
        sleep 5
    done
    local dsc; dsc=$(ls "$work"/"$1"_*.dsc "$work"/*"$1"*.dsc 2>/dev/null | head -n 1)
    (cd "$work" && dpkg-source -x "$(basename "$dsc")" "$2" >/dev/null 2>&1)
}

build_qt6() {
    fetch qt6-base qt6-src
    cmake -S "$work/qt6-src" -B "$work/qt6-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$OSTREL_WINDOWS_QT6" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON \
        -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_qmake=OFF -DFEATURE_androiddeployqt=OFF \
        -DFEATURE_schannel=ON -DFEATURE_openssl=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_brotli=OFF -DFEATURE_libproxy=OFF \
        -DFEATURE_glib=OFF >"$work/qt6-configure.log" 2>&1 \
        || { tail -n 30 "$work/qt6-configure.log"; exit 1; }
    cmake --build "$work/qt6-build" --parallel "$jobs" >"$work/qt6-build.log" 2>&1 \
        || { tail -n 30 "$work/qt6-build.log"; exit 1; }
    cmake --install "$work/qt6-build" >/dev/null
}

build_qt5() {
    fetch qtbase-opensource-src qt5-src
    # The import libraries of mingw-w64 are lower case; Linux file names are case-sensitive.
    sed -i 's/-lSecur32/-lsecur32/; s/-lCrypt32/-lcrypt32/' "$work/qt5-src/src/network/ssl/ssl.pri"
    mkdir -p "$work/qt5-build"
    (cd "$work/qt5-build" && "$work/qt5-src/configure" -prefix "$OSTREL_WINDOWS_QT5" \
        -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32- \
        -opensource -confirm-license -release -shared -nomake examples -nomake tests \
        -no-gui -no-widgets -no-dbus -no-opengl -no-icu -no-zstd -no-glib -no-feature-sql \
        -no-feature-xml -no-feature-testlib -no-feature-concurrent \
        -schannel -no-openssl -qt-zlib -qt-pcre -qt-doubleconversion \
        >"$work/qt5-configure.log" 2>&1) || { tail -n 30 "$work/qt5-configure.log"; exit 1; }
    make -C "$work/qt5-build" -j"$jobs" >"$work/qt5-build.log" 2>&1 \
        || { tail -n 30 "$work/qt5-build.log"; exit 1; }
    make -C "$work/qt5-build" install >/dev/null
}

build_quazip() { # Qt major version, Qt prefix
    local major=$1 qt=$2 src=$work/quazip-src
    if [ ! -d "$src" ]; then
        fetch libquazip1-qt5 quazip-src
        # Its tests' optional Qt modules are not built here, and Qt 5's config fails on them.
        sed -i '/OPTIONAL_COMPONENTS Network Test/d; s/REQUIRED COMPONENTS Core Core5Compat$/REQUIRED COMPONENTS Core Core5Compat)/; s/REQUIRED COMPONENTS Core$/REQUIRED COMPONENTS Core)/' \
            "$src/CMakeLists.txt"
    fi
    if [ "$major" = 6 ]; then
        # No Core5Compat source can be had: a small codec layer over QStringConverter stands
        # in for the part of QTextCodec that QuaZip calls.
        local codec=$here/../../compat/text_codec
        mkdir -p "$qt/include/QtCore5Compat" "$qt/lib/cmake/Qt6Core5Compat"
        cp "$codec"/include/QtCore5Compat/* "$qt/include/QtCore5Compat/"
        cp "$codec"/Qt6Core5CompatConfig*.cmake "$qt/lib/cmake/Qt6Core5Compat/"
    fi
    cmake -S "$src" -B "$work/quazip$major-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$qt" -DCMAKE_PREFIX_PATH="$qt" \
        -DOSTREL_WINDOWS_PREFIXES="$qt" -DQUAZIP_QT_MAJOR_VERSION="$major" \
        -DQUAZIP_ENABLE_TESTS=OFF -DQUAZIP_BZIP2=OFF -DQUAZIP_FETCH_LIBS=OFF \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        >"$work/quazip$major-configure.log" 2>&1 \
        || { tail -n 30 "$work/quazip$major-configure.log"; exit 1; }
    cmake --build "$work/quazip$major-build" --parallel "$jobs" >"$work/quazip$major-build.log" 2>&1 \
        || { tail -n 30 "$work/quazip$major-build.log"; exit 1; }
    cmake --install "$work/quazip$major-build" >/dev/null
}

build_curl() {
    [ -f "$OSTREL_WINDOWS_CURL/curl.done" ] && return 0
    fetch curl curl-src
    cmake -S "$work/curl-src" -B "$work/curl-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$OSTREL_WINDOWS_CURL" -DBUILD_SHARED_LIBS=ON \
        -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_DISABLE_LDAP=ON \
        >"$work/curl-configure.log" 2>&1 || { tail -n 30 "$work/curl-configure.log"; exit 1; }
    cmake --build "$work/curl-build" --parallel "$jobs" >"$work/curl-build.log" 2>&1 \
        || { tail -n 30 "$work/curl-build.log"; exit 1; }
    cmake --install "$work/curl-build" >/dev/null
    touch "$OSTREL_WINDOWS_CURL/curl.done"
    echo "  curl done after $((SECONDS - started)) s"
}

copy_httplib() {
    [ -f "$OSTREL_WINDOWS_HTTPLIB/include/httplib.h" ] && return 0
    fetch cpp-httplib httplib-src
    # Debian's own package splits the library into a header and a Linux library; the
    # source's single header needs nothing else.
    mkdir -p "$OSTREL_WINDOWS_HTTPLIB/include"
    cp "$work/httplib-src/httplib.h" "$OSTREL_WINDOWS_HTTPLIB/include/"
}

# Each step leaves a stamp, so that an interrupted build resumes where it stopped.
step() { # name, command...
    local stamp=$OSTREL_WINDOWS_DEPS/$1.done
    [ -f "$stamp" ] && return 0
    "${@:2}"
    touch "$stamp"
    echo "  $1 done after $((SECONDS - started)) s"
}
started=$SECONDS
step qt6 build_qt6
step quazip6 build_quazip 6 "$OSTREL_WINDOWS_QT6"
step qt5 build_qt5
step quazip5 build_quazip 5 "$OSTREL_WINDOWS_QT5"
build_curl
copy_httplib
rm -rf "$work"
echo "Windows dependencies: built in $((SECONDS - started)) s"
