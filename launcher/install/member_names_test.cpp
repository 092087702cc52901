#include "launcher/install/member_names.h"

#include <gtest/gtest.h>

namespace brellium {
namespace {

struct InsideCase {
  const char* name;
  bool inside;
};

TEST(MemberNames, PosixSafetyTestJoinsResolvesAndCompares) {
  const char* root = "/srv/state/staging";
  const InsideCase cases[] = {
      {"a.txt", true},
      {"client/brellium_app/x.py", true},
      {"", true},
      {"./", true},
      {"../evil.txt", false},
      {"a/../../evil.txt", false},
      {"/etc/evil.txt", false},
      {"/srv/state/staging/x", true},    // an absolute name that lands inside is allowed
      {"/srv/state/stagingx/x", false},  // a sibling sharing the prefix text is not inside
      {"a/../../staging/x", true},       // leaves and comes back: resolved inside
      {"..\\evil.txt", true},            // a backslash is an ordinary character here
      {"C:/evil.txt", true},             // no drives here
      {"/srv/state/STAGING/x", false},   // exact comparison
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_name_stays_inside(root, c.name, NameStyle::posix), c.inside) << c.name;
  }
}

TEST(MemberNames, WindowsSafetyTestKnowsBothSeparatorsDrivesAndCase) {
  const char* root = "C:\\Users\\u\\AppData\\Local\\BrelliumCalc\\.launcher\\staging";
  const InsideCase cases[] = {
      {"client\\run_app.py", true},
      {"client/brellium_app\\x.py", true},
      {"..\\evil.txt", false},
      {"../evil.txt", false},
      {"a\\..\\..\\evil.txt", false},
      {"\\evil.txt", false},  // rooted on the same drive
      {"C:\\evil.txt", false},
      {"D:evil.txt", false},  // another drive's current directory
      {"D:\\Users\\u\\AppData\\Local\\BrelliumCalc\\.launcher\\staging\\x", false},
      {"C:x.txt", true},  // drive-relative on the root's own drive
      {"c:\\users\\U\\appdata\\local\\brelliumcalc\\.launcher\\STAGING\\x", true},
      {"\\\\server\\share\\evil.txt", false},
      {"a\\...\\b", false},  // Windows reinterprets components made only of dots and spaces
      {"a\\.. \\b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_name_stays_inside(root, c.name, NameStyle::windows), c.inside) << c.name;
  }
}

TEST(MemberNames, CleaningDropsDrivesSeparatorsDotsAndReplacesWindowsCharacters) {
  struct Case {
    const char* name;
    NameStyle style;
    const char* cleaned;
  };
  const Case cases[] = {
      {"/a//b/./c", NameStyle::posix, "a/b/c"},
      {"../x/../y", NameStyle::posix, "x/y"},
      {"a\\b", NameStyle::posix, "a\\b"},
      {"C:/x:y?.txt", NameStyle::posix, "C:/x:y?.txt"},
      {"./", NameStyle::posix, ""},
      {"C:\\a\\b", NameStyle::windows, "a/b"},
      {"c:a/b", NameStyle::windows, "a/b"},
      {"\\\\server\\share\\x", NameStyle::windows, "x"},
      {"..\\dir/./a:b*?.txt", NameStyle::windows, "dir/a_b__.txt"},
      {"q<>|\".txt", NameStyle::windows, "q____.txt"},
      {"资料/说明.txt", NameStyle::windows, "资料/说明.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_member_name(c.name, c.style), c.cleaned) << c.name;
  }
}

}  // namespace
}  // namespace brellium
