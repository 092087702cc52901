/*
 * Drives UpdateProgress through its public methods and then inspects the real Tk window by sending
 * Tcl commands to the object's own interpreter. ProgressTest cases run with the window disabled,
 * while DisplayUpdateProgress cases enable it and need a display. Tests that read widgets first
 * assert that the window is open, because interpreter() is null otherwise. The log file in the
 * temporary directory is the second witness: an empty log shows that no operation was skipped.
 */
#include "launcher/progress/update_progress.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/tcl/tcl_call.h"
#include "launcher/tcl/tk_test_interp.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using testing::slurp;
using testing::TempDir;

// GoogleTest builds a new fixture object for each test, so a log never carries lines over from
// another test.
class ProgressTest : public ::testing::Test {
 protected:
  std::string log_text() { return slurp(paths_.log_file); }
  TempDir root_;
  // Initialised from root_, so root_ has to stay declared before it.
  InstallPaths paths_ = install_paths_at(root_.path());
};

// The progress object as main() creates it: without a window (every system but Windows) its
// three ProgressSink operations leave no trace.
TEST_F(ProgressTest, SinkOperationsLeaveNoTraceWithoutWindow) {
  // A fatal check: on Windows the constructor below would enable the window, and the rest of the
  // test would no longer apply.
  ASSERT_FALSE(platform::is_windows());
  UpdateProgress window(platform::is_windows(), paths_);
  // Calling through the base reference exercises the virtual overrides that forward to show, set
  // and close.
  ProgressSink& progress = window;
  progress.show_update_progress("正在准备更新");
  progress.set_update_progress("正在下载安装包：1.5/10.0 MB");
  progress.close_update_progress();
  progress.set_update_progress("after close");
  EXPECT_FALSE(window.is_open());
  EXPECT_EQ(window.interpreter(), nullptr);
  EXPECT_EQ(log_text(), "");
}

// Passes false outright instead of asking the platform, and also covers pump(), which the sink
// interface test does not call.
TEST_F(ProgressTest, DisabledWindowIgnoresEveryMethod) {
  UpdateProgress progress(false, paths_);
  progress.show("x");
  progress.set("y");
  progress.pump();
  progress.close();
  EXPECT_FALSE(progress.is_open());
  EXPECT_EQ(progress.interpreter(), nullptr);
  EXPECT_EQ(log_text(), "");
}

class DisplayUpdateProgress : public ProgressTest {
 protected:
  void SetUp() override {
    ProgressTest::SetUp();
    // Placed in SetUp because GoogleTest does not run a test body after a skip or fatal failure
    // here.
    BRELLIUM_REQUIRE_DISPLAY();
  }
  // Needs an open window. Each vector element is one Tcl word, so a path or text with spaces needs
  // no quoting.
  static std::string call(UpdateProgress& p, const std::vector<TclWord>& words) {
    return tcl_call(p.interpreter(), words);
  }
  // A Tk text widget keeps a line feed of its own at the end; "end-1c" stops before it, so "第一" is
  // not read back as "第一\n".
  static std::string status_text(UpdateProgress& p) { return call(p, {p.status_widget(), "get", "1.0", "end-1c"}); }
};

TEST_F(DisplayUpdateProgress, ShowBuildsTheWindow) {
  UpdateProgress p(true, paths_);
  p.show("正在下载安装包：1.5/10.0 MB");
  ASSERT_TRUE(p.is_open()) << log_text();
  EXPECT_EQ(call(p, {"wm", "title", "."}), "澈岚计算软件正在更新");
  // Tk answers WIDTHxHEIGHT+X+Y. The first eight characters, "430x160+", fix the size and leave
  // the position on the screen open.
  EXPECT_EQ(call(p, {"wm", "geometry", "."}).substr(0, 8), "430x160+");
  // Tk reports a width of 1 for a window that has not been laid out yet, so 430 also shows that
  // show() finished the layout before returning.
  EXPECT_EQ(call(p, {"winfo", "width", "."}), "430");
  EXPECT_EQ(call(p, {"winfo", "height", "."}), "160");
  EXPECT_EQ(call(p, {"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(call(p, {"wm", "attributes", ".", "-topmost"}), "1");
  EXPECT_EQ(call(p, {".", "cget", "-background"}), "#f5f7fb");
  EXPECT_EQ(call(p, {"winfo", "ismapped", "."}), "1");

  // Frame, then heading, status text and bar in this order.
  EXPECT_EQ(call(p, {"pack", "slaves", "."}), ".frame");
  EXPECT_EQ(call(p, {".frame", "cget", "-background"}), "#f5f7fb");
  EXPECT_EQ(call(p, {".frame", "cget", "-padx"}) + " " + call(p, {".frame", "cget", "-pady"}), "26 22");
  // The answer is one flat list of all pack options, so only the options that matter are searched
  // for in it.
  const std::string frame_pack = call(p, {"pack", "info", ".frame"});
  EXPECT_NE(frame_pack.find("-expand 1"), std::string::npos) << frame_pack;
  EXPECT_NE(frame_pack.find("-fill both"), std::string::npos) << frame_pack;
  // Tk lists the children in packing order, which is their order from top to bottom. The status
  // path comes from the object; the other two names are fixed here.
  EXPECT_EQ(call(p, {"pack", "slaves", ".frame"}), ".frame.heading " + p.status_widget() + " .frame.progress");

  EXPECT_EQ(call(p, {".frame.heading", "cget", "-text"}), "正在更新澈岚计算软件");
  EXPECT_EQ(call(p, {".frame.heading", "cget", "-font"}), "楷体 15 bold");
  EXPECT_EQ(call(p, {".frame.heading", "cget", "-foreground"}), "#102a43");
  EXPECT_EQ(call(p, {".frame.heading", "cget", "-background"}), "#f5f7fb");
  EXPECT_NE(call(p, {"pack", "info", ".frame.heading"}).find("-anchor w"), std::string::npos);

  const std::string status = p.status_widget();
  EXPECT_EQ(status_text(p), "正在下载安装包：1.5/10.0 MB");
  EXPECT_EQ(call(p, {status, "cget", "-foreground"}), "#486581");
  EXPECT_EQ(call(p, {status, "cget", "-background"}), "#f5f7fb");
  EXPECT_EQ(call(p, {status, "cget", "-height"}), "2");
  EXPECT_EQ(call(p, {status, "cget", "-font"}), "楷体 10");
  const std::string status_pack = call(p, {"pack", "info", status});
  EXPECT_NE(status_pack.find("-fill x"), std::string::npos) << status_pack;
  EXPECT_NE(status_pack.find("-pady 8"), std::string::npos) << status_pack;

  EXPECT_EQ(call(p, {"winfo", "class", ".frame.progress"}), "TProgressbar");
  EXPECT_EQ(call(p, {".frame.progress", "cget", "-mode"}), "indeterminate");
  EXPECT_NE(call(p, {"pack", "info", ".frame.progress"}).find("-fill x"), std::string::npos);
  // The bar moves while the window is serviced: pumped until its timer has moved it (bounded),
  // rather than after a pause that decides whether the timer came first.
  const std::string before = call(p, {".frame.progress", "cget", "-value"});
  std::string after = before;
  // At least 400 times 5 ms, or two seconds, before giving up; if the value is still the same
  // then, the check after the loop fails.
  for (int i = 0; i < 400 && after == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.pump();
    after = call(p, {".frame.progress", "cget", "-value"});
  }
  EXPECT_NE(after, before);

  // The close request runs a handler that does nothing.
  const std::string handler = call(p, {"wm", "protocol", ".", "WM_DELETE_WINDOW"});
  // An empty handler would mean Tk's default, which destroys the window on a close request.
  ASSERT_NE(handler, "");
  // Runs the handler as a script at global level, since it may consist of more than one word.
  call(p, {"uplevel", "#0", handler});
  p.pump();
  ASSERT_TRUE(p.is_open());
  EXPECT_EQ(call(p, {"winfo", "exists", "."}), "1");
  EXPECT_EQ(log_text(), "");
}

TEST_F(DisplayUpdateProgress, SetShowsTextsLiterallyAndSecondShowChangesNothing) {
  UpdateProgress p(true, paths_);
  p.show("第一");
  ASSERT_TRUE(p.is_open()) << log_text();
  // An unchanged interpreter pointer after the second show() means that no second window was
  // built.
  Tcl_Interp* first = p.interpreter();
  p.show("第二");
  EXPECT_EQ(p.interpreter(), first);
  EXPECT_EQ(status_text(p), "第一");

  // Each text would do harm or fail if Tcl evaluated it: "[exit 3]" would end the test process,
  // "$x {" names an unset variable and leaves a brace open, and "[destroy .]" would remove the
  // window.
  for (const std::string text : {"1.0[exit 3]", "$x {", "}]\\[destroy .]", "（第 1/3 次）"}) {
    p.set(text);
    ASSERT_TRUE(p.is_open()) << log_text();
    EXPECT_EQ(status_text(p), text);
  }

  // A text longer than two lines wraps and only its first two lines are in view.
  std::string longer;
  // The 12 copies contain no line feed, so every further display line comes from wrapping.
  for (int i = 0; i < 12; ++i) longer += "正在下载安装包，慢网环境会多等一会。";
  p.set(longer);
  call(p, {p.status_widget(), "sync"});  // line heights are otherwise computed in the background
  EXPECT_EQ(call(p, {"lindex", call(p, {p.status_widget(), "yview"}), "0"}), "0.0");
  // yview gives the visible part as two fractions, top and bottom. A bottom below 1.0 means that
  // some text lies out of view.
  EXPECT_LT(std::stod(call(p, {"lindex", call(p, {p.status_widget(), "yview"}), "1"})), 1.0);
  EXPECT_GT(std::stoi(call(p, {p.status_widget(), "count", "-displaylines", "1.0", "end"})), 2);
  EXPECT_EQ(log_text(), "");
}

TEST_F(DisplayUpdateProgress, CloseDestroysTheWindowAndShowBuildsANewOne) {
  UpdateProgress p(true, paths_);
  p.show("一");
  ASSERT_TRUE(p.is_open()) << log_text();
  p.close();
  EXPECT_FALSE(p.is_open());
  EXPECT_EQ(p.interpreter(), nullptr);
  // After close() both set() and another close() have to do nothing; the empty log at the end
  // covers them too.
  p.set("ignored");
  p.close();
  p.show("二");
  ASSERT_TRUE(p.is_open()) << log_text();
  EXPECT_EQ(status_text(p), "二");
  EXPECT_EQ(call(p, {"winfo", "ismapped", "."}), "1");
  p.close();
  EXPECT_EQ(log_text(), "");
}

TEST_F(DisplayUpdateProgress, FailedPumpAbandonsTheWindow) {
  UpdateProgress p(true, paths_);
  p.show("一");
  ASSERT_TRUE(p.is_open()) << log_text();
  Tcl_Interp* abandoned = p.interpreter();
  // Destroying "." takes Tk's commands away but leaves the interpreter in place, so the object
  // still believes that its window is open.
  tcl_call(abandoned, {"destroy", "."});  // behind the object's back
  p.set("二");
  EXPECT_FALSE(p.is_open());
  const std::string log = log_text();
  EXPECT_NE(
      log.find("] Update progress pump skipped: can't invoke \"winfo\" command: application has been destroyed\n"),
      std::string::npos)
      << log;
  // The lost window is reported as a failed pump only, not also as a failed text update.
  EXPECT_EQ(log.find("update skipped"), std::string::npos) << log;
  // Later calls return at once and log nothing more.
  p.set("三");
  p.pump();
  p.close();
  EXPECT_EQ(log_text(), log);
  // The next show builds a new window.
  p.show("四");
  ASSERT_TRUE(p.is_open()) << log_text();
  EXPECT_NE(p.interpreter(), abandoned);
  EXPECT_EQ(status_text(p), "四");
}

TEST_F(DisplayUpdateProgress, ShowWithoutDisplayLogsAndStaysClosed) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", "127.0.0.1:59999", 1);  // nothing listens there
  UpdateProgress p(true, paths_);
  p.show("一");
  // Restored at once, both for the last show() below and for later tests in the same process.
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(p.is_open());
  const std::string log = log_text();
  EXPECT_NE(log.find("] Update progress window skipped: couldn't connect to display"), std::string::npos) << log;
  p.set("二");
  p.close();
  EXPECT_EQ(log_text(), log);
  // A failed show() must leave the object usable: the same one opens its window once the display
  // is back.
  p.show("三");
  EXPECT_TRUE(p.is_open()) << log_text();
}

}  // namespace
}  // namespace brellium
