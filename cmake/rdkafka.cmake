# Finds librdkafka 2.10 or newer and defines the interface target qavrel_rdkafka that links it.
#
# In order: the prefix named by QAVREL_RDKAFKA_PREFIX (a CMake or environment variable); a system
# librdkafka that pkg-config finds, when it is new enough (linked as a shared library); the build
# that scripts/librdkafka.sh leaves in ${XDG_CACHE_HOME:-$HOME/.cache}/qavrel (linked statically,
# so that the add-on needs no library path at run time).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

set(QAVREL_RDKAFKA_MINIMUM 2.10.0)
set(QAVREL_RDKAFKA_HOWTO
  "Get one with `bash scripts/librdkafka.sh` (in a checkout, or node_modules/qavrel/scripts/librdkafka.sh in a project), which builds it from Debian's source package into ~/.cache/qavrel, or install librdkafka ${QAVREL_RDKAFKA_MINIMUM} or newer with its development files so that `pkg-config rdkafka` finds it, or set QAVREL_RDKAFKA_PREFIX to the prefix of one.")

# A build in a prefix is linked statically: the archive itself, then what its pkg-config file
# requires (OpenSSL, SASL, compression libraries), all shared system libraries.
function(_qavrel_rdkafka_from_prefix prefix)
  set(pc "${prefix}/lib/pkgconfig/rdkafka-static.pc")
  if(NOT EXISTS "${pc}" OR NOT EXISTS "${prefix}/lib/librdkafka.a")
    message(FATAL_ERROR "${prefix} holds no librdkafka build (lib/librdkafka.a, lib/pkgconfig/rdkafka-static.pc). ${QAVREL_RDKAFKA_HOWTO}")
  endif()
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --modversion "${pc}"
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --print-requires "${pc}"
                  OUTPUT_VARIABLE requires OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT version)
    message(FATAL_ERROR "pkg-config cannot read ${pc}")
  endif()
  string(REGEX REPLACE "[ \t]*[<>=]+[ \t]*[^ \t\n]+" "" requires "${requires}")
  string(REGEX REPLACE "[ \t\n]+" ";" requires "${requires}")
  add_library(qavrel_rdkafka_static STATIC IMPORTED GLOBAL)
  set_target_properties(qavrel_rdkafka_static PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/librdkafka.a"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
  if(requires)
    pkg_check_modules(RDKAFKA_STATIC_DEPS REQUIRED IMPORTED_TARGET GLOBAL ${requires})
    target_link_libraries(qavrel_rdkafka_static INTERFACE PkgConfig::RDKAFKA_STATIC_DEPS)
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(qavrel_rdkafka_static INTERFACE m dl rt Threads::Threads)
  set(RDKAFKA_VERSION "${version}" PARENT_SCOPE)
  set(RDKAFKA_TARGET qavrel_rdkafka_static PARENT_SCOPE)
  set(RDKAFKA_FOUND_IN "${prefix} (static)" PARENT_SCOPE)
endfunction()

if(NOT QAVREL_RDKAFKA_PREFIX AND DEFINED ENV{QAVREL_RDKAFKA_PREFIX})
  set(QAVREL_RDKAFKA_PREFIX "$ENV{QAVREL_RDKAFKA_PREFIX}")
endif()

if(QAVREL_RDKAFKA_PREFIX)
  _qavrel_rdkafka_from_prefix("${QAVREL_RDKAFKA_PREFIX}")
else()
  pkg_check_modules(RDKAFKA_SYSTEM QUIET IMPORTED_TARGET GLOBAL rdkafka)
  set(_qavrel_system_version "${RDKAFKA_SYSTEM_VERSION}")
  if(RDKAFKA_SYSTEM_FOUND AND RDKAFKA_SYSTEM_VERSION VERSION_GREATER_EQUAL QAVREL_RDKAFKA_MINIMUM)
    set(RDKAFKA_VERSION "${RDKAFKA_SYSTEM_VERSION}")
    set(RDKAFKA_TARGET PkgConfig::RDKAFKA_SYSTEM)
    set(RDKAFKA_FOUND_IN "the system (pkg-config)")
  else()
    if(DEFINED ENV{QAVREL_RDKAFKA_CACHE})
      set(_qavrel_cache "$ENV{QAVREL_RDKAFKA_CACHE}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(_qavrel_cache "$ENV{XDG_CACHE_HOME}/qavrel")
    else()
      set(_qavrel_cache "$ENV{HOME}/.cache/qavrel")
    endif()
    file(GLOB _qavrel_cached LIST_DIRECTORIES true "${_qavrel_cache}/librdkafka-*")
    set(_qavrel_best "")
    set(_qavrel_best_version "0")
    foreach(dir IN LISTS _qavrel_cached)
      string(REGEX MATCH "librdkafka-([0-9][0-9.]*)$" _ "${dir}")
      set(version "${CMAKE_MATCH_1}")
      if(version AND EXISTS "${dir}/.complete" AND version VERSION_GREATER_EQUAL QAVREL_RDKAFKA_MINIMUM
         AND version VERSION_GREATER _qavrel_best_version)
        set(_qavrel_best "${dir}")
        set(_qavrel_best_version "${version}")
      endif()
    endforeach()
    if(NOT _qavrel_best)
      if(_qavrel_system_version)
        set(_qavrel_found "found ${_qavrel_system_version} through pkg-config")
      else()
        set(_qavrel_found "none found through pkg-config or in ${_qavrel_cache}")
      endif()
      message(FATAL_ERROR "qavrel needs librdkafka ${QAVREL_RDKAFKA_MINIMUM} or newer (${_qavrel_found}). ${QAVREL_RDKAFKA_HOWTO}")
    endif()
    _qavrel_rdkafka_from_prefix("${_qavrel_best}")
  endif()
endif()

if(RDKAFKA_VERSION VERSION_LESS QAVREL_RDKAFKA_MINIMUM)
  message(FATAL_ERROR "qavrel needs librdkafka ${QAVREL_RDKAFKA_MINIMUM} or newer; ${RDKAFKA_FOUND_IN} has ${RDKAFKA_VERSION}. ${QAVREL_RDKAFKA_HOWTO}")
endif()
message(STATUS "librdkafka ${RDKAFKA_VERSION} from ${RDKAFKA_FOUND_IN}")
if(NOT TARGET qavrel_rdkafka)
  add_library(qavrel_rdkafka INTERFACE)
  target_link_libraries(qavrel_rdkafka INTERFACE ${RDKAFKA_TARGET})
endif()
