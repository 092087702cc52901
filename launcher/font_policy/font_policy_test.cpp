/*
 * Checks the splitting of text into Chinese and Western runs without a toolkit, then the Tk side
 * against a live interpreter on the test display. The run tests compare complete run lists and
 * join them again, so a wrong split and a lost byte both show. Each Tk test gets a fresh
 * interpreter from its fixture, drives it with Tcl commands and reads back options, tags and text.
 * The case of an installed Kai face needs its own fontconfig set-up, so one test writes a
 * configuration and starts this same executable again to run a test that ordinary runs leave out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/font_policy/font_policy_tk.h"
#include "launcher/font_policy/font_runs.h"
#include "launcher/tcl/tcl_call.h"
#include "launcher/tcl/tk_test_interp.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

// Encodes one code point by hand: the lead byte carries the top bits and each byte after it six
// more. U+FF0C gives 0xE0 | 0xF = EF, then 0x80 | 0x3C = BC, then 0x80 | 0x0C = 8C. Surrogates and
// values above U+10FFFF are not rejected, so callers pass neither.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Joins the texts in order and ignores the families, so equality with the input shows that no byte
// was lost, added or moved.
std::string concatenated(const std::vector<FontRun>& runs) {
  std::string text;
  for (const FontRun& run : runs) text += run.text;
  return text;
}

// Expected runs in short form, Chinese here and Western below. The families come from the policy's
// constants, so a renamed family needs no change in the tables.
FontRun C(std::string text) { return {std::string(FONT_FAMILY), std::move(text)}; }
FontRun W(std::string text) { return {std::string(LATIN_FONT), std::move(text)}; }

TEST(FontRuns, SplitsTextIntoChineseAndWesternRuns) {
  struct Case {
    std::string text;
    std::vector<FontRun> runs;
  };
  // Blanks, line feeds and ASCII punctuation count as Western: in "（第 1/3 次）" the blanks on both
  // sides join the digits, which gives three runs with " 1/3 " in the middle.
  const std::vector<Case> cases = {
      {"正在下载安装包：1.5/10.0 MB，慢网环境会多等一会。",
       {C("正在下载安装包："), W("1.5/10.0 MB"), C("，慢网环境会多等一会。")}},
      {"（第 1/3 次）", {C("（第"), W(" 1/3 "), C("次）")}},
      {"“1.5”", {W("“1.5”")}},
      {"", {}},
      {"abc", {W("abc")}},
      {"　、。", {C("　、。")}},          // ideographic space, comma, full stop
      {"—…·“”", {W("—…·“”")}},            // em dash, ellipsis, middle dot, curly quotes
      {"１２３％Ａ", {W("１２３％Ａ")}},  // other full-width forms are Western
      {"，．：；！？（）［］｛｝", {C("，．：；！？（）［］｛｝")}},
      {"a𠀀b", {W("a"), C("𠀀"), W("b")}},  // supplementary-plane ideograph
      {"下载\n完成", {C("下载"), W("\n"), C("完成")}},
      // U+20000 as a surrogate pair in three-byte form, as Tcl 8.6 keeps it internally.
      {"x\xED\xA1\x80\xED\xB0\x80y", {W("x"), C("\xED\xA1\x80\xED\xB0\x80"), W("y")}},
      // Bytes that are not UTF-8 stay in place as Western characters.
      {"中\xFF\xC3文", {C("中"), W("\xFF\xC3"), C("文")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<FontRun> runs = font_runs(c.text);
    // Compares family and text of each run, so two neighbouring runs of one family that were not
    // merged fail as well.
    EXPECT_EQ(runs, c.runs);
    // Guards the table too: a row whose expected runs dropped the same byte as the splitter would
    // pass the comparison above but not this one.
    EXPECT_EQ(concatenated(runs), c.text);
  }
}

// The values lie on both sides of the range edges, such as U+9FFF (last inside) and U+A000 (first
// outside), so a bound that is off by one fails. The full-width marks count singly: U+FF0C is
// Chinese, its neighbour U+FF0B is not.
TEST(FontRuns, ClassifiesRangeBoundaries) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x2E7F, false},  {0x2E80, true},  {0x9FFF, true},  {0xA000, false},  {0xF8FF, false}, {0xF900, true},
      {0xFAFF, true},   {0xFB00, false}, {0xFE2F, false}, {0xFE30, true},   {0xFE4F, true},  {0xFE50, false},
      {0x1FFFF, false}, {0x20000, true}, {0x323AF, true}, {0x323B0, false}, {0xFF0B, false}, {0xFF0C, true},
      {0xFF5D, true},   {0xFF5E, false}, {0xFF10, false}, {0x00B7, false},  {0x3000, true},  {0x3002, true},
  };
  for (const auto& [code_point, chinese] : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(code_point));
    // A Western letter on each side makes both outcomes visible: a Chinese character must break
    // the text into three runs, a Western one must melt into a single run of three characters.
    const std::string text = "a" + utf8(code_point) + "a";
    const std::vector<FontRun> runs = font_runs(text);
    if (chinese) {
      EXPECT_EQ(runs, (std::vector<FontRun>{W("a"), C(utf8(code_point)), W("a")}));
    } else {
      EXPECT_EQ(runs, (std::vector<FontRun>{W(text)}));
    }
    // The predicate is asked directly as well, so it cannot drift apart from what the splitter
    // does.
    EXPECT_EQ(is_chinese_code_point(code_point), chinese);
  }
}

// Pins the order along with the names. Renderers try the families from left to right for each
// character, so the Latin face has to come first, or digits and letters would be drawn from the
// Chinese one.
TEST(FontPolicy, FamilyListsNameBothFaces) {
  EXPECT_EQ(FONT_CSS, "\"Times New Roman\", \"KaiTi\", \"楷体\", serif");
  EXPECT_EQ(FONT_SVG, "Times New Roman, KaiTi, 楷体, serif");
}

// Tk-level tests: one interpreter with Tk on the test display per test.
class DisplayFontPolicy : public ::testing::Test {
 protected:
  // A fatal failure or a skip here keeps GoogleTest from running the test body, which is why the
  // tests use interp_ without checking it.
  void SetUp() override {
    BRELLIUM_REQUIRE_DISPLAY();
    interp_ = testing::new_tk_interp();
    ASSERT_NE(interp_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and interp_ may then still be null. Deleting the
    // interpreter deletes its commands too, which frees the records of labels a test left alive.
    if (interp_ != nullptr) Tcl_DeleteInterp(interp_);
  }
  std::string call(const std::vector<TclWord>& words) { return tcl_call(interp_, words); }
  // A write trace that reports an error makes Tcl_SetVar2Ex return null, so a failed label refresh
  // surfaces here with its message. The assertion leaves only this helper; the calling test goes
  // on.
  void set_var(const std::string& name, const std::string& value) {
    ASSERT_NE(Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, Tcl_NewStringObj(value.data(), value.size()),
                            TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG),
              nullptr)
        << Tcl_GetStringResult(interp_);
  }
  // The widget's content as (tag, text) pairs, without the text widget's final line feed.
  std::vector<std::pair<std::string, std::string>> tagged_content(const std::string& widget) {
    // Tk lists the ranges of one tag at a time, so the order across both tags has to be rebuilt.
    // Each entry first carries its start index before the tag name, as in "1.0 chinese" and "1.8
    // western", which serves as the sort key.
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& tag : {std::string("chinese"), std::string("western")}) {
      Tcl_Obj* ranges = Tcl_NewStringObj(call({widget, "tag", "ranges", tag}).c_str(), -1);
      // The items array belongs to the list object, so a reference is held until the loop has read
      // the last element.
      Tcl_IncrRefCount(ranges);
      int count = 0;
      Tcl_Obj** items = nullptr;
      Tcl_ListObjGetElements(nullptr, ranges, &count, &items);
      // Ranges come as a flat list of start and end indices, hence the steps of two.
      for (int i = 0; i + 1 < count; i += 2) {
        const std::string from = tcl_text(items[i]);
        out.push_back({call({widget, "index", from}) + " " + tag, call({widget, "get", from, items[i + 1]})});
      }
      Tcl_DecrRefCount(ranges);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return std::stod(a.first) < std::stod(b.first); });
    // Drops the sort key up to the first blank, leaving the bare tag name.
    for (auto& entry : out) entry.first = entry.first.substr(entry.first.find(' ') + 1);
    return out;
  }
  Tcl_Interp* interp_ = nullptr;
};

TEST_F(DisplayFontPolicy, ConfigureFallsBackToChineseNameWhenNoKaiFaceIsInstalled) {
  // The expectations below hold only where neither name of the face is known to Tk, so the test is
  // skipped elsewhere.
  const std::string families = call({"font", "families"});
  if (families.find("KaiTi") != std::string::npos || families.find("楷体") != std::string::npos) {
    GTEST_SKIP() << "a KaiTi face is installed on this display";
  }
  // Read before the call, because the configuration may change the family of a named font but must
  // keep its size and weight.
  const std::string heading_size = call({"font", "configure", "TkHeadingFont", "-size"});
  const std::string heading_weight = call({"font", "configure", "TkHeadingFont", "-weight"});

  // False because the selection stays at the Chinese name although no installed family bears it.
  EXPECT_FALSE(configure_tk_fonts(interp_, "."));

  Tcl_Obj* names = Tcl_NewStringObj(call({"font", "names"}).c_str(), -1);
  Tcl_IncrRefCount(names);
  int count = 0;
  Tcl_Obj** items = nullptr;
  Tcl_ListObjGetElements(nullptr, names, &count, &items);
  // Keeps the loop below from passing on an empty list; Tk defines its standard named fonts
  // itself.
  EXPECT_GT(count, 5);
  for (int i = 0; i < count; ++i) {
    const std::string name = tcl_text(items[i]);
    EXPECT_EQ(call({"font", "configure", name, "-family"}), name == "TkFixedFont" ? "Times New Roman" : "楷体") << name;
  }
  Tcl_DecrRefCount(names);
  EXPECT_EQ(call({"font", "configure", "TkHeadingFont", "-size"}), heading_size);
  EXPECT_EQ(call({"font", "configure", "TkHeadingFont", "-weight"}), heading_weight);
  EXPECT_EQ(call({"option", "get", ".", "font", "Font"}), "楷体 11");
  // Tk reads the option database when a widget is created, so only a label made after the
  // configuration can show the new default.
  call({"label", ".later"});
  EXPECT_EQ(call({".later", "cget", "-font"}), "楷体 11");
  EXPECT_EQ(call({"ttk::style", "configure", ".", "-font"}), "楷体 11");
}

TEST_F(DisplayFontPolicy, MixedLabelShowsRunsReadOnlyAndFollowsTheVariable) {
  set_var("status", "正在下载安装包：1.5/10.0 MB");
  call({"frame", ".f"});
  const std::string w = mixed_tk_label(interp_, ".f", "status", 12, "#f5f7fb", "#486581", 2);
  EXPECT_EQ(call({"winfo", "class", w}), "Text");
  EXPECT_EQ(call({"winfo", "parent", w}), ".f");
  // An empty manager means that no geometry manager such as pack or grid has taken the widget yet.
  EXPECT_EQ(call({"winfo", "manager", w}), "") << "the caller places the widget";

  const std::vector<std::pair<const char*, const char*>> options = {{"-height", "2"},
                                                                    {"-width", "1"},
                                                                    {"-wrap", "word"},
                                                                    {"-borderwidth", "0"},
                                                                    {"-highlightthickness", "0"},
                                                                    {"-background", "#f5f7fb"},
                                                                    {"-foreground", "#486581"},
                                                                    {"-cursor", "arrow"},
                                                                    {"-takefocus", "0"},
                                                                    {"-font", "楷体 12"},
                                                                    {"-state", "disabled"}};
  for (const auto& [option, value] : options) EXPECT_EQ(call({w, "cget", option}), value) << option;
  EXPECT_EQ(call({w, "tag", "cget", "chinese", "-font"}), "楷体 12");
  // The font is a two-element Tcl list, so a family with blanks comes back in braces while "楷体 12"
  // needs none.
  EXPECT_EQ(call({w, "tag", "cget", "western", "-font"}), "{Times New Roman} 12");

  using Content = std::vector<std::pair<std::string, std::string>>;
  // The full-width colon stays with the Chinese run, and the blank before "MB" stays with the
  // Western one.
  EXPECT_EQ(tagged_content(w), (Content{{"chinese", "正在下载安装包："}, {"western", "1.5/10.0 MB"}}));

  // A new value replaces the whole content; texts that look like Tcl stay plain text.
  for (const std::string text : {"（第 1/3 次）", "1.0[exit 3]", "$x {", "[destroy .]\\", "", "下载完成"}) {
    SCOPED_TRACE(text);
    // The write trace runs inside this call, so the widget already shows the new text when it
    // returns and no event loop has to turn.
    set_var("status", text);
    EXPECT_EQ(call({w, "get", "1.0", "end-1c"}), text);
    EXPECT_EQ(call({w, "cget", "-state"}), "disabled");
  }
  // The last value is one run, so a second entry here would be a leftover of an earlier text.
  EXPECT_EQ(tagged_content(w), (Content{{"chinese", "下载完成"}}));
  // The main window would be gone if "[destroy .]\\" had been evaluated, and "[exit 3]" would have
  // ended the process.
  EXPECT_EQ(call({"winfo", "exists", "."}), "1");

  // The user cannot type into it: inserts are ignored while it is disabled.
  call({w, "insert", "end", "typed"});
  EXPECT_EQ(call({w, "get", "1.0", "end-1c"}), "下载完成");
}

TEST_F(DisplayFontPolicy, MixedLabelStopsFollowingOnlyWhenItselfIsDestroyed) {
  set_var("status", "一");
  const std::string first = mixed_tk_label(interp_, ".", "status");
  const std::string second = mixed_tk_label(interp_, ".", "status");
  EXPECT_EQ(call({first, "cget", "-background"}), "white");
  EXPECT_EQ(call({first, "cget", "-foreground"}), "black");
  EXPECT_EQ(call({first, "cget", "-font"}), "楷体 10");
  // Both labels have the same parent and variable, so only the generated name tells them apart.
  EXPECT_NE(first, second);
  // Another handler of the first label's destruction, added after it, runs as well.
  call({"bind", first, "<Destroy>", "+set ::other_handler_ran 1"});

  // A child window whose destruction reaches the label's binding (through its binding tags) must
  // not stop the refresh.
  call({"frame", first + ".child"});
  // With the label's path among the child's tags, the child's Destroy event runs the label's
  // binding with %W naming the child. The handler has to tell the two apart by that path.
  call({"bindtags", first + ".child", tcl_list({first + ".child", first, "Frame", ".", "all"})});
  call({"destroy", first + ".child"});
  // Shows that the trace outlived the child: without it the label would still read "一".
  set_var("status", "二");
  EXPECT_EQ(call({first, "get", "1.0", "end-1c"}), "二");

  call({"destroy", first});
  EXPECT_EQ(call({"set", "::other_handler_ran"}), "1");
  set_var("status", "三 after");  // would fail if the destroyed label were still refreshed
  EXPECT_EQ(call({second, "get", "1.0", "end-1c"}), "三 after");
  EXPECT_EQ(call({"llength", Tcl_NewStringObj(call({"trace", "info", "variable", "status"}).c_str(), -1)}), "0")
      << "C traces are not listed by Tcl; the variable must carry no script trace either";

  call({"destroy", second});
  // With both labels gone, a trace left behind would refresh a missing widget and make this write
  // fail.
  set_var("status", "四");
}

// Run in a child process whose fontconfig reports the Kai face as "KaiTi" and Liberation Serif as
// "Times New Roman" (fontconfig settles its configuration once per process).
TEST_F(DisplayFontPolicy, DISABLED_ChildWithKaiTiInstalled) {
  // True needs both faces. "楷体" is looked for first and missed, then "KaiTi" is found, so the
  // second alias is what the named fonts get.
  EXPECT_TRUE(configure_tk_fonts(interp_, "."));
  EXPECT_EQ(call({"font", "configure", "TkDefaultFont", "-family"}), "KaiTi");
  EXPECT_EQ(call({"font", "configure", "TkFixedFont", "-family"}), "Times New Roman");
  EXPECT_EQ(call({"option", "get", ".", "font", "Font"}), "KaiTi 11");
  EXPECT_EQ(call({"ttk::style", "configure", ".", "-font"}), "KaiTi 11");
  // The mixed label still names the Chinese family itself.
  set_var("status", "一");
  const std::string w = mixed_tk_label(interp_, ".", "status");
  EXPECT_EQ(call({w, "tag", "cget", "chinese", "-font"}), "楷体 10");
}

TEST_F(DisplayFontPolicy, ConfigureSelectsKaiTiWhenInstalledUnderThatName) {
  testing::TempDir dir;
  // The scan rules put the wanted name before a face's own family names, as if it had been
  // installed under that name. The cache lies in the temporary directory too, so the renamed
  // families stay out of the user's font cache.
  testing::write_file(dir.path() / "fonts.conf", R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/arphic</dir>
  <dir>/usr/share/fonts/truetype/liberation</dir>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>)" + (dir.path() / "cache").string() + R"(</cachedir>
  <match target="scan">
    <test name="family"><string>AR PL UKai CN</string></test>
    <edit name="family" mode="prepend"><string>KaiTi</string></edit>
  </match>
  <match target="scan">
    <test name="family"><string>Liberation Serif</string></test>
    <edit name="family" mode="prepend"><string>Times New Roman</string></edit>
  </match>
</fontconfig>
)");
  if (!std::filesystem::exists("/usr/share/fonts/truetype/arphic") ||
      !std::filesystem::exists("/usr/share/fonts/truetype/liberation")) {
    GTEST_SKIP() << "needs fonts-arphic-ukai and fonts-liberation";
  }
  testing::ProcessOptions options;
  // Set for the child alone; this process keeps the fontconfig set-up it started with.
  options.env["FONTCONFIG_FILE"] = (dir.path() / "fonts.conf").string();
  options.timeout = std::chrono::seconds(60);
  // Both flags are needed: GoogleTest leaves out a DISABLED_ test even when the filter names it,
  // and without the filter the child would run the other tests too.
  const testing::ProcessOutcome outcome =
      testing::run_process({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=DisplayFontPolicy.DISABLED_ChildWithKaiTiInstalled"},
                           options);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.output;
  // Exit status 0 is not enough, since a filter that matches nothing and a skipped test also end
  // with 0. Only the count of one passed test proves that the child's checks ran.
  EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace brellium
