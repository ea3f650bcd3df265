# Qt6::Core5Compat as far as QuaZip needs it: the header-only codec layer of this directory.
if(NOT TARGET Qt6::Core5Compat)
    add_library(Qt6::Core5Compat INTERFACE IMPORTED)
    set_target_properties(Qt6::Core5Compat PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
        INTERFACE_LINK_LIBRARIES Qt6::Core)
endif()
