# The installable package: headers, every static library of TESSAPHON_LIBRARY_DIRS, the ONNX
# Runtime the build uses, a CMake package (find_package(Tessaphon) gives Tessaphon::tessaphon)
# and a pkg-config file (tessaphon.pc).
#
# Libraries are collected from the folders themselves, so a library added to a folder of the
# list is installed and exported without an edit here. Include after the folders are added.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESSAPHON_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tessaphon)
set(TESSAPHON_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tessaphon)

# Every static library of the folders, dependencies first (the folder list's order), and the
# header-only (interface) libraries they may link.
set(TESSAPHON_PACKAGE_LIBRARIES)
set(TESSAPHON_PACKAGE_INTERFACES)
foreach(dir IN LISTS TESSAPHON_LIBRARY_DIRS)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    continue()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND TESSAPHON_PACKAGE_LIBRARIES ${target})
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND TESSAPHON_PACKAGE_INTERFACES ${target})
    endif()
  endforeach()
endforeach()

# Include folders inside the source or build tree hold only in the build tree; installed, the
# headers sit below include/tessaphon with the same relative paths ("speech/ASR/AsrManager.h").
function(_tessaphon_relocatable_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    set(dirs)
  endif()
  set(fixed)
  foreach(dir IN LISTS dirs)
    string(FIND "${dir}" "${CMAKE_SOURCE_DIR}" inSource)
    string(FIND "${dir}" "${CMAKE_BINARY_DIR}" inBuild)
    if(inSource EQUAL 0 OR inBuild EQUAL 0)
      list(APPEND fixed "$<BUILD_INTERFACE:${dir}>")
    else()
      list(APPEND fixed "${dir}")
    endif()
  endforeach()
  list(APPEND fixed "$<INSTALL_INTERFACE:${TESSAPHON_INSTALL_INCLUDEDIR}>")
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${fixed}")
endfunction()

# What the libraries link beyond themselves: imported targets (found again by the package's
# config file, or made again from what this build found) and plain system libraries.
set(_tessaphon_imported)
set(_tessaphon_plain)
foreach(target IN LISTS TESSAPHON_PACKAGE_LIBRARIES TESSAPHON_PACKAGE_INTERFACES)
  _tessaphon_relocatable_includes(${target})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    continue()
  endif()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(link IN_LIST TESSAPHON_PACKAGE_LIBRARIES OR link IN_LIST TESSAPHON_PACKAGE_INTERFACES OR
       link MATCHES "^\\$<")
      continue()
    elseif(link MATCHES "::")
      list(APPEND _tessaphon_imported ${link})
    elseif(TARGET ${link})
      # A header-only library of the folders: exported with them.
    elseif(IS_ABSOLUTE "${link}" OR link MATCHES "^-")
      list(APPEND _tessaphon_plain ${link})
    else()
      # A system library by name ("m", "dl").
      list(APPEND _tessaphon_plain -l${link})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _tessaphon_imported)
list(REMOVE_DUPLICATES _tessaphon_plain)

# The lines of the config file that find the dependencies, and the pkg-config modules.
set(TESSAPHON_CONFIG_DEPENDENCIES "")
set(TESSAPHON_PC_REQUIRES)
set(TESSAPHON_PC_EXTRA_LIBS)
foreach(link IN LISTS _tessaphon_imported)
  if(link STREQUAL "Threads::Threads")
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(Threads)\n")
    list(APPEND TESSAPHON_PC_EXTRA_LIBS -pthread)
  elseif(link STREQUAL "nlohmann_json::nlohmann_json")
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(nlohmann_json 3)\n")
    list(APPEND TESSAPHON_PC_REQUIRES nlohmann_json)
  elseif(link STREQUAL "Eigen3::Eigen")
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(Eigen3 3.4 NO_MODULE)\n")
    list(APPEND TESSAPHON_PC_REQUIRES eigen3)
  elseif(link STREQUAL "ICU::uc")
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(ICU COMPONENTS uc)\n")
    list(APPEND TESSAPHON_PC_REQUIRES icu-uc)
  elseif(link STREQUAL "fmt::fmt")
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(fmt)\n")
    list(APPEND TESSAPHON_PC_REQUIRES fmt)
  elseif(link STREQUAL "onnxruntime::onnxruntime")
    # Installed with the package; the config file makes the target.
  elseif(link MATCHES "^PkgConfig::(.+)$")
    set(prefix ${CMAKE_MATCH_1})
    set(modules ${${prefix}_MODULE_NAME})
    if(NOT modules)
      get_cmake_property(cached CACHE_VARIABLES)
      foreach(variable IN LISTS cached)
        if(variable MATCHES "^${prefix}_(.+)_MODULE_NAME$")
          list(APPEND modules ${${variable}})
        endif()
      endforeach()
    endif()
    if(NOT modules)
      message(FATAL_ERROR "Package: no pkg-config module known for ${link}")
    endif()
    list(JOIN modules " " moduleList)
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES
      "if(NOT TARGET ${link})\n"
      "  pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET ${moduleList})\n"
      "endif()\n")
    list(APPEND TESSAPHON_PC_REQUIRES ${modules})
  elseif(TARGET ${link})
    # Any other imported target is made again from what this build found.
    get_target_property(kind ${link} TYPE)
    set(location "")
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      get_target_property(location ${link} IMPORTED_LOCATION)
      get_target_property(configs ${link} IMPORTED_CONFIGURATIONS)
      if(NOT location AND configs)
        list(GET configs 0 config)
        get_target_property(location ${link} IMPORTED_LOCATION_${config})
      endif()
    endif()
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "if(NOT TARGET ${link})\n")
    if(location)
      string(APPEND TESSAPHON_CONFIG_DEPENDENCIES
        "  add_library(${link} UNKNOWN IMPORTED)\n"
        "  set_target_properties(${link} PROPERTIES IMPORTED_LOCATION \"${location}\")\n")
      list(APPEND TESSAPHON_PC_EXTRA_LIBS ${location})
    else()
      string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "  add_library(${link} INTERFACE IMPORTED)\n")
    endif()
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES
                     INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS INTERFACE_LINK_OPTIONS)
      get_target_property(value ${link} ${property})
      if(value)
        string(APPEND TESSAPHON_CONFIG_DEPENDENCIES
          "  set_target_properties(${link} PROPERTIES ${property} \"${value}\")\n")
        if(property STREQUAL "INTERFACE_LINK_LIBRARIES")
          foreach(item IN LISTS value)
            if(NOT item MATCHES "::" AND NOT item MATCHES "^\\$<")
              list(APPEND TESSAPHON_PC_EXTRA_LIBS ${item})
            endif()
          endforeach()
        endif()
      endif()
    endforeach()
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "endif()\n")
  elseif(link MATCHES "^([A-Za-z0-9_]+)::")
    # Not visible from here (an imported target of one folder, as find modules make them): the
    # package that names it, found again by its namespace (BLAS::BLAS from find_package(BLAS)).
    string(APPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(${CMAKE_MATCH_1})\n")
    message(WARNING "Package: the pkg-config file cannot name the libraries of ${link}; "
                    "list them in cmake/TessaphonPackage.cmake")
  endif()
endforeach()
if(TESSAPHON_CONFIG_DEPENDENCIES MATCHES "pkg_check_modules")
  string(PREPEND TESSAPHON_CONFIG_DEPENDENCIES "find_dependency(PkgConfig)\n")
endif()

# One target that brings everything; CMake orders the static libraries by their links.
add_library(tessaphon INTERFACE)
target_link_libraries(tessaphon INTERFACE ${TESSAPHON_PACKAGE_LIBRARIES})
add_library(Tessaphon::tessaphon ALIAS tessaphon)

install(TARGETS ${TESSAPHON_PACKAGE_LIBRARIES} ${TESSAPHON_PACKAGE_INTERFACES} tessaphon
  EXPORT TessaphonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT TessaphonTargets NAMESPACE Tessaphon:: DESTINATION ${TESSAPHON_INSTALL_CMAKEDIR})

foreach(dir platform speech FastClusterWrapper MachTaskSelfWrapper)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/
    DESTINATION ${TESSAPHON_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()

# The runtime the libraries were built against, with its headers (platform/ml uses them).
get_filename_component(_tessaphon_ort_real ${ONNXRUNTIME_LIBRARY} REALPATH)
get_filename_component(TESSAPHON_ORT_LIBRARY_NAME ${_tessaphon_ort_real} NAME)
file(GLOB _tessaphon_ort_files ${ONNXRUNTIME_LIBRARY_DIR}/libonnxruntime*.so*)
install(FILES ${_tessaphon_ort_files} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${ONNXRUNTIME_INCLUDE_DIR}/
  DESTINATION ${TESSAPHON_INSTALL_INCLUDEDIR}/onnxruntime FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TessaphonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TessaphonConfig.cmake
  INSTALL_DESTINATION ${TESSAPHON_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TessaphonConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TessaphonConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/TessaphonConfigVersion.cmake
  DESTINATION ${TESSAPHON_INSTALL_CMAKEDIR})

# pkg-config: static libraries, so every one is named, dependents before their dependencies.
set(TESSAPHON_PC_LIBS)
set(_tessaphon_reversed ${TESSAPHON_PACKAGE_LIBRARIES})
list(REVERSE _tessaphon_reversed)
foreach(target IN LISTS _tessaphon_reversed)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  list(APPEND TESSAPHON_PC_LIBS -l${name})
endforeach()
list(APPEND TESSAPHON_PC_LIBS -lonnxruntime ${_tessaphon_plain} ${TESSAPHON_PC_EXTRA_LIBS})
list(REMOVE_DUPLICATES TESSAPHON_PC_REQUIRES)
list(JOIN TESSAPHON_PC_LIBS " " TESSAPHON_PC_LIBS)
list(JOIN TESSAPHON_PC_REQUIRES " " TESSAPHON_PC_REQUIRES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessaphon.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tessaphon.pc
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tessaphon.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
