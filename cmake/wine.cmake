# Cross-built Windows programs run under Wine: tests and tools are started through wine-run.sh,
# which puts Qt's, QuaZip's, libcurl's, zlib's and the mingw runtime's DLLs on the program's path.
find_program(OSTREL_WINE wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(OSTREL_WINESERVER wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(OSTREL_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix in which this build's Windows programs run")
get_target_property(_ostrel_qt_core Qt${OSTREL_QT_MAJOR}::Core IMPORTED_LOCATION_RELEASE)
if(NOT _ostrel_qt_core)
    get_target_property(_ostrel_qt_core Qt${OSTREL_QT_MAJOR}::Core IMPORTED_LOCATION)
endif()
get_filename_component(_ostrel_qt_bin "${_ostrel_qt_core}" DIRECTORY)
get_target_property(_ostrel_curl CURL::libcurl IMPORTED_LOCATION_RELEASE)
if(NOT _ostrel_curl)
    get_target_property(_ostrel_curl CURL::libcurl IMPORTED_LOCATION)
endif()
get_filename_component(_ostrel_curl_bin "${_ostrel_curl}" DIRECTORY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE _ostrel_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_ostrel_gcc_bin "${_ostrel_libstdcxx}" DIRECTORY)
set(OSTREL_WINE_PATH
    "${_ostrel_qt_bin};${_ostrel_curl_bin};${_ostrel_gcc_bin};/usr/${OSTREL_MINGW_PREFIX}/lib")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
