# The third-party libraries of the Windows build (mingw-w64 cross build, the `windows` preset),
# from the prefix scripts/windows-deps cross-builds out of Debian's source packages, presented as
# the targets the modules link:
#   brellium_windows_curl      static libcurl (Schannel, the Windows certificate store)
#   brellium_windows_archive   static libarchive with zlib, bzip2 and liblzma
#   brellium_windows_crypto    the system's CNG (bcrypt.dll) for SHA-256
#   brellium_windows_sodium    static libsodium (signature checks)
#   brellium_python            python3XY.dll through its delay-load import library
#   brellium_tcl_stubs         Tcl/Tk headers and stub libraries (the DLLs are loaded at the first window)
#   nlohmann_json::nlohmann_json  the distribution's header-only copy
#
# BRELLIUM_WINDOWS_DEPS names the prefix; left empty, `scripts/windows-deps --print-prefix` tells
# where it is.
set(BRELLIUM_WINDOWS_DEPS "" CACHE PATH "Prefix of scripts/windows-deps (empty: ask the script)")
if(NOT BRELLIUM_WINDOWS_DEPS)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps --print-prefix
    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT prefix)
    message(FATAL_ERROR "scripts/windows-deps --print-prefix failed")
  endif()
  set(BRELLIUM_WINDOWS_DEPS "${prefix}" CACHE PATH "Prefix of scripts/windows-deps (empty: ask the script)" FORCE)
endif()
if(NOT EXISTS "${BRELLIUM_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "The Windows dependencies are not built at ${BRELLIUM_WINDOWS_DEPS}: run scripts/windows-deps")
endif()
message(STATUS "Windows dependencies: ${BRELLIUM_WINDOWS_DEPS}")
# Compiled and linked through a link in the build directory: the command lines stay the same when
# the prefix moves (a new key), so the compiler cache still serves them.
set(deps "${CMAKE_BINARY_DIR}/windows-deps")
file(REMOVE "${deps}")
file(CREATE_LINK "${BRELLIUM_WINDOWS_DEPS}" "${deps}" SYMBOLIC)

find_package(Threads REQUIRED)

# As a system include directory after the compiler's own, so that /usr/include does not shadow
# the mingw headers.
find_path(BRELLIUM_NLOHMANN_INCLUDE nlohmann/json.hpp
  PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_compile_options(nlohmann_json::nlohmann_json INTERFACE -idirafter ${BRELLIUM_NLOHMANN_INCLUDE})

add_library(brellium_windows_curl INTERFACE)
target_include_directories(brellium_windows_curl INTERFACE ${deps}/include)
target_compile_definitions(brellium_windows_curl INTERFACE CURL_STATICLIB)
target_link_libraries(brellium_windows_curl INTERFACE
  ${deps}/lib/libcurl.a ws2_32 crypt32 bcrypt advapi32 secur32)

add_library(brellium_windows_archive INTERFACE)
target_include_directories(brellium_windows_archive INTERFACE ${deps}/include)
target_compile_definitions(brellium_windows_archive INTERFACE LIBARCHIVE_STATIC)
target_link_libraries(brellium_windows_archive INTERFACE
  ${deps}/lib/libarchive.a ${deps}/lib/liblzma.a ${deps}/lib/libbz2.a ${deps}/lib/libz.a bcrypt)

add_library(brellium_windows_crypto INTERFACE)
target_link_libraries(brellium_windows_crypto INTERFACE bcrypt)

add_library(brellium_windows_sodium INTERFACE)
target_include_directories(brellium_windows_sodium INTERFACE ${deps}/include)
target_compile_definitions(brellium_windows_sodium INTERFACE SODIUM_STATIC)
target_link_libraries(brellium_windows_sodium INTERFACE ${deps}/lib/libsodium.a advapi32)

# The interpreter: the headers of the minor version the prefix carries, bound to python3XY.dll
# by a delay-load import library so that the launcher reaches main without the DLL and can say
# what is missing (launcher/app/python_runtime_win.cpp).
file(GLOB python_include LIST_DIRECTORIES true "${deps}/include/python3.*")
list(LENGTH python_include python_count)
if(NOT python_count EQUAL 1)
  message(FATAL_ERROR "expected one include/python3.* in ${deps}, found: ${python_include}")
endif()
string(REGEX MATCH "python3\\.([0-9]+)$" _ "${python_include}")
set(BRELLIUM_WINDOWS_PYTHON_DLL "python3${CMAKE_MATCH_1}.dll" CACHE INTERNAL "The Python DLL the launcher binds to")
set(python_delay_library "${deps}/lib/libpython3${CMAKE_MATCH_1}.delay.a")
# For extension modules built in the tests: the headers and the ordinary import library.
set(BRELLIUM_WINDOWS_PYTHON_INCLUDE "${python_include}" CACHE INTERNAL "The Python headers of the Windows build")
set(BRELLIUM_WINDOWS_PYTHON_IMPORT_LIBRARY "${deps}/lib/libpython3${CMAKE_MATCH_1}.dll.a"
  CACHE INTERNAL "The import library of the Python DLL")
if(NOT EXISTS "${python_delay_library}")
  message(FATAL_ERROR "missing ${python_delay_library}")
endif()
add_library(brellium_python INTERFACE)
target_include_directories(brellium_python INTERFACE ${python_include})
target_link_libraries(brellium_python INTERFACE ${python_delay_library} delayimp)

add_library(brellium_tcl_stubs INTERFACE)
target_include_directories(brellium_tcl_stubs INTERFACE ${deps}/include)
target_link_libraries(brellium_tcl_stubs INTERFACE ${deps}/lib/libtkstub86.a ${deps}/lib/libtclstub86.a)
