#include <dlfcn.h>

#include "launcher/tcl/tcl_library.h"

namespace brellium::tcl_library {

void* open(Which which, std::string& error) {
  // The development packages' unversioned names come first: they are the names the libraries
  // record for themselves (their sonames) on Debian and most other systems.
  static const char* const tcl_names[] = {"libtcl8.6.so", "libtcl8.6.so.0"};
  static const char* const tk_names[] = {"libtk8.6.so", "libtk8.6.so.0"};
  error.clear();
  for (const char* name : which == Which::tcl ? tcl_names : tk_names) {
    if (void* library = dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return library;
    const char* text = dlerror();
    if (error.empty() && text != nullptr) error = text;
  }
  if (error.empty()) error = which == Which::tcl ? "libtcl8.6.so not found" : "libtk8.6.so not found";
  return nullptr;
}

std::string script_library_dir(void*) { return std::string(); }

void* symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace brellium::tcl_library
