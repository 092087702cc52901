// Thin entry point; the run mode is fixed for each executable when it is built.
#include "launcher/shell/install_paths.h"

int main() {
  brellium::set_run_mode(BRELLIUM_PACKAGED ? brellium::RunMode::packaged : brellium::RunMode::development);
  brellium::set_install_root(brellium::install_root_from_executable());
  return 0;
}
