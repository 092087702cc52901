# Finds the third-party libraries and presents the toolkits as the targets the modules link:
#   brellium_python      the embedded interpreter (python3-embed)
#   brellium_tcl_stubs   Tcl/Tk headers and stub libraries (the toolkit is loaded at the first window)
# libcurl, libarchive, libcrypto and libsodium are found here and wired up in CMakeLists.txt (bound at first
# use on POSIX systems, linked on Windows).
if(WIN32)
  # The cross build for Windows: the libraries of scripts/windows-deps.
  include(cmake/windows_dependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PYEMBED REQUIRED IMPORTED_TARGET python3-embed)
pkg_check_modules(TCL REQUIRED IMPORTED_TARGET tcl8.6)
pkg_check_modules(TK REQUIRED IMPORTED_TARGET tk8.6)

add_library(brellium_python INTERFACE)
target_link_libraries(brellium_python INTERFACE PkgConfig::PYEMBED)

find_library(BRELLIUM_TCL_STUB_LIBRARY NAMES tclstub8.6 tclstub86 HINTS ${TCL_LIBRARY_DIRS} REQUIRED)
find_library(BRELLIUM_TK_STUB_LIBRARY NAMES tkstub8.6 tkstub86 HINTS ${TK_LIBRARY_DIRS} REQUIRED)
add_library(brellium_tcl_stubs INTERFACE)
target_include_directories(brellium_tcl_stubs INTERFACE ${TCL_INCLUDE_DIRS} ${TK_INCLUDE_DIRS})
target_link_libraries(brellium_tcl_stubs INTERFACE
  ${BRELLIUM_TK_STUB_LIBRARY} ${BRELLIUM_TCL_STUB_LIBRARY} ${CMAKE_DL_LIBS})

# Compiles `source` with `name` defined as the soname of the first of `libraries`, the name
# brellium_lazy_link opens at the first call into that library.
function(brellium_lazy_soname source name libraries)
  list(GET libraries 0 library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump ERROR_QUIET)
  if(dump MATCHES "SONAME +([^ \n]+)")
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${source} APPEND PROPERTY
      COMPILE_DEFINITIONS ${name}="${CMAKE_MATCH_1}")
  endif()
endfunction()
