// Shows the update progress window on the current X display, lets its bar run for a moment and
// saves the window as an image with ImageMagick's `import`. Used by scripts/screenshot-progress.
//
//   progress_screenshot OUT.png [STATUS_TEXT]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "launcher/base/install_paths.h"
#include "launcher/progress/update_progress.h"
#include "launcher/tcl/tcl_call.h"

// Returns 2 for a wrong argument count, 1 if the window does not open or `import` fails, and 0
// once the image is saved.
int main(int argc, char** argv) {
  using namespace brellium;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.png [STATUS_TEXT]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const std::string status = argc == 3 ? argv[2] : "正在下载安装包：3.5/12.0 MB（第 1/3 次），慢网环境会多等一会。";
  const InstallPaths paths = install_paths_at(std::filesystem::temp_directory_path() / "brellium-progress-screenshot");

  UpdateProgress progress(true, paths);
  progress.show(status);
  if (!progress.is_open()) {
    std::fprintf(stderr, "the window did not open, see %s\n", paths.log_file.c_str());
    return 1;
  }
  // Thirty rounds of 20 ms last at least 0.6 s; Tk redraws and fires timers only while its event
  // loop is serviced, so one long sleep would not do.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress.pump();
  }
  // Builds an X geometry in root coordinates, matching `-window root`: 400 by 120 at (50, 60)
  // gives "400x120+50+60".
  Tcl_Interp* interp = progress.interpreter();
  const std::string crop = tcl_call(interp, {"winfo", "width", "."}) + "x" +
                           tcl_call(interp, {"winfo", "height", "."}) + "+" +
                           tcl_call(interp, {"winfo", "rootx", "."}) + "+" + tcl_call(interp, {"winfo", "rooty", "."});
  // `font actual` reports the family Tk resolved, which exposes a substituted font.
  std::printf("families: chinese text uses %s, western text %s\n",
              tcl_call(interp, {"font", "actual", "楷体 15 bold", "-family"}).c_str(),
              tcl_call(interp, {"font", "actual", "{Times New Roman} 10", "-family"}).c_str());

  const pid_t pid = fork();
  if (pid == 0) {
    execlp("import", "import", "-window", "root", "-crop", crop.c_str(), "+repage", out.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit keeps the child from flushing its copy of the parent's
    // stdio buffers.
    _exit(127);
  }
  int wait_status = 0;
  // The window has to stay up until the capture ends, so wait before closing.
  waitpid(pid, &wait_status, 0);
  progress.close();
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }
  std::printf("saved %s (%s)\n", out.c_str(), crop.c_str());
  return 0;
}
