/*
 * Tests the text parser for panel resources, along with the registries that bind resource file
 * names to texts and callback names to functions. The first test parses a well-formed text and
 * reads back panels by id and their controls by position. A parameterised suite feeds malformed
 * texts and checks only the start of the diagnostic, which gives the one-based line or "end of
 * text" followed by the reason. The remaining tests cover number parsing, shortcut syntax, and the
 * two registries, which are reached through free functions and keep what was registered first.
 */
#include <string>

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include "uir/resource.h"

namespace {

using uir::core::ParseResource;
using uir::core::Style;

// The text mixes a comment line, a blank line, a CRLF ending on the first panel line, a negative
// top and a final "end" without a newline, so each of these must be accepted.
TEST(ResourceParser, ReadsPanelsControlsAndQuotedTexts) {
  // In the resource text the C++ literal \\\" becomes \" and is read as a plain quote, while
  // "a\\nb" becomes the escape \n and is read as a real newline.
  const std::string text =
      "# comment\n"
      "\n"
      "panel id=2 title=\"Main \\\"test\\\" panel\" top=-5 left=7 width=300 height=200 close_control=3\r\n"
      "  control id=3 style=button label=\"Exit now\" shortcut=Ctrl+F12 top=1 left=2 width=3 height=4 callback=Cb\n"
      "  control id=9 style=textbox mode=indicator value=\"a\\nb\"\n"
      "  control id=4 style=numeric type=double value=-0.25 dimmed=1 visible=0\n"
      "  control id=5 style=timer interval=0.05 enabled=0 callback=Tick\n"
      "end\n"
      "panel id=1\n"
      "end";
  std::string why;
  // On failure why holds the diagnostic, and the assertion prints it.
  auto res = ParseResource(text, &why);
  ASSERT_TRUE(res) << why;
  ASSERT_EQ(res->panels.size(), 2u);
  // find looks a panel up by its id rather than its position: panel 2 comes first in the text.
  const auto* p = res->find(2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->title, "Main \"test\" panel");
  EXPECT_EQ(p->rect.top, -5);
  EXPECT_EQ(p->rect.left, 7);
  EXPECT_EQ(p->close_control, 3);
  ASSERT_EQ(p->controls.size(), 4u);
  EXPECT_EQ(p->controls[0].label, "Exit now");
  EXPECT_EQ(p->controls[0].shortcut, "Ctrl+F12");
  EXPECT_EQ(p->controls[0].callback, "Cb");
  EXPECT_EQ(p->controls[0].rect.height, 4);
  EXPECT_EQ(p->controls[1].value, "a\nb");
  EXPECT_EQ(p->controls[1].mode, uir::kModeIndicator);
  // type=double gives a numeric control whose is_double flag is set.
  EXPECT_EQ(p->controls[2].style, Style::kNumeric);
  EXPECT_TRUE(p->controls[2].is_double);
  EXPECT_TRUE(p->controls[2].dimmed);
  EXPECT_FALSE(p->controls[2].visible);
  EXPECT_DOUBLE_EQ(p->controls[3].interval, 0.05);
  EXPECT_FALSE(p->controls[3].enabled);
  EXPECT_NE(res->find(1), nullptr);
  // The id 3 belongs only to a control of panel 2 (its close_control), so no panel is found under
  // it.
  EXPECT_EQ(res->find(3), nullptr);
}

// Pairs a malformed text with the prefix its diagnostic must start with.
struct BadCase {
  const char* text;
  const char* where;  // expected start of the diagnostic
};

// gtest calls this to print a parameter, so failures show the expected diagnostic prefix instead
// of raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.where; }

class MalformedResource : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedResource, IsRefusedWithTheLine) {
  std::string why;
  EXPECT_FALSE(ParseResource(GetParam().text, &why));
  // rfind with start position 0 can only match at position 0, so the result is 0 exactly when why
  // begins with where; any other outcome is npos.
  EXPECT_EQ(why.rfind(GetParam().where, 0), 0u) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedResource,
    ::testing::Values(
        BadCase{"control id=1 style=button\n", "line 1: control outside"},
        BadCase{"panel id=1\n", "end of text: panel 1 without end"},
        BadCase{"panel id=1\npanel id=2\nend\n", "line 2: panel inside"},
        BadCase{"panel id=1\nend\npanel id=1\nend\n", "line 3: panel id 1 twice"},
        BadCase{"panel title=x\nend\n", "line 1: panel without id"},
        BadCase{"panel id=0\nend\n", "line 1: bad value of panel key id"},
        BadCase{"panel id=1 colour=3\nend\n", "line 1: unknown panel key"},
        BadCase{"panel id=1 width=-1\nend\n", "line 1: bad value of panel key width"},
        BadCase{"panel id=1 top=1x\nend\n", "line 1: bad value of panel key top"},
        BadCase{"panel id=1 title=\"open\nend\n", "line 1: unterminated"},
        BadCase{"panel id=1 title=\"a\"b\nend\n", "line 1: blank expected"},
        BadCase{"panel id=1 title=\"\\q\"\nend\n", "line 1: unknown escape"},
        BadCase{"panel id=1 title\nend\n", "line 1: expected key=value"},
        BadCase{"panel id=1\ncontrol style=button\nend\n", "line 2: control without id"},
        BadCase{"panel id=1\ncontrol id=1\nend\n", "line 2: control without style"},
        BadCase{"panel id=1\ncontrol id=1 style=slider\nend\n", "line 2: bad value of control key style"},
        BadCase{"panel id=1\ncontrol id=1 style=button\ncontrol id=1 style=timer\nend\n", "line 3: control id 1 twice"},
        BadCase{"panel id=1\ncontrol id=1 style=toggle shortcut=F1\nend\n", "line 2: a shortcut"},
        BadCase{"panel id=1\ncontrol id=1 style=button shortcut=F13\nend\n",
                "line 2: bad value of control key shortcut"},
        BadCase{"panel id=1\ncontrol id=1 style=button interval=1\nend\n", "line 2: interval and enabled"},
        BadCase{"panel id=1\ncontrol id=1 style=timer interval=0\nend\n", "line 2: timer interval"},
        BadCase{"panel id=1\ncontrol id=1 style=string type=int\nend\n", "line 2: type belongs"},
        BadCase{"panel id=1\ncontrol id=1 style=checkbox value=2\nend\n", "line 2: value of an on/off"},
        BadCase{"panel id=1\ncontrol id=1 style=numeric value=1.5\nend\n", "line 2: bad numeric value"},
        BadCase{"panel id=1\ncontrol id=1 style=button value=1\nend\n", "line 2: a button has no value"},
        BadCase{"panel id=1\ncontrol id=1 style=button mode=hot\nend\n", "line 2: bad value of control key mode"},
        BadCase{"panel id=1 close_control=2\ncontrol id=2 style=checkbox\nend\n", "line 3: close_control"},
        BadCase{"panel id=1\nend x=1\n", "line 2: end takes no keys"}, BadCase{"end\n", "line 1: end without panel"},
        BadCase{"window id=1\n", "line 1: unknown keyword"}),
    testing_support::ByRow());

// The dot form parses to 0.125, while the comma form is refused as a bad number.
TEST(ResourceParser, NumbersIgnoreTheProcessLocale) {
  std::string why;
  auto res = ParseResource("panel id=1\ncontrol id=1 style=timer interval=0.125\nend\n", &why);
  ASSERT_TRUE(res) << why;
  EXPECT_DOUBLE_EQ(res->panels[0].controls[0].interval, 0.125);
  EXPECT_FALSE(ParseResource("panel id=1\ncontrol id=1 style=timer interval=0,125\nend\n", &why));
}

// Accepted forms are F1 to F12, optionally preceded by Ctrl+, Shift+ or Alt+ in combination. Lower
// case, leading zeros, F0, F13, a bare prefix, Meta and a trailing blank are all refused.
TEST(ResourceParser, ShortcutKeys) {
  for (const char* ok : {"F1", "F12", "Ctrl+F5", "Shift+F2", "Alt+F3", "Ctrl+Shift+F4"}) {
    EXPECT_TRUE(uir::core::ValidShortcut(ok)) << ok;
  }
  for (const char* bad : {"", "F", "F0", "F13", "F01", "f1", "Ctrl+", "A", "Meta+F1", "F1 "}) {
    EXPECT_FALSE(uir::core::ValidShortcut(bad)) << bad;
  }
}

// Registering the same name with an identical text again returns 0, a different text returns
// kErrDuplicateName and the first text stays, and an empty name is refused.
TEST(ResourceRegistry, KeepsTheFirstTextAndRefusesAnother) {
  EXPECT_EQ(uir::core::RegisterResourceText("reg_test.uir", "panel id=1\nend\n"), 0);
  EXPECT_EQ(uir::core::RegisterResourceText("reg_test.uir", "panel id=1\nend\n"), 0);
  EXPECT_EQ(uir::core::RegisterResourceText("reg_test.uir", "panel id=2\nend\n"), uir::kErrDuplicateName);
  EXPECT_EQ(*uir::core::FindResourceText("reg_test.uir"), "panel id=1\nend\n");
  EXPECT_EQ(uir::core::RegisterResourceText("", "x"), uir::kErrInvalidArgument);
}

// CbA and CbB have different bodies, so they are distinct functions for the duplicate-name check.
int CbA(int, int, int, void*, int, int) { return 0; }
int CbB(int, int, int, void*, int, int) { return 1; }

// Re-binding a name to the same function is accepted, another function is refused, and lookup is
// case-sensitive: "cba" finds nothing.
TEST(CallbackRegistry, BindsNamesOnce) {
  EXPECT_EQ(uir::core::RegisterCallbackName("CbA", CbA), 0);
  EXPECT_EQ(uir::core::RegisterCallbackName("CbA", CbA), 0);
  EXPECT_EQ(uir::core::RegisterCallbackName("CbA", CbB), uir::kErrDuplicateName);
  EXPECT_EQ(uir::core::RegisterCallbackName("CbNull", nullptr), uir::kErrInvalidArgument);
  EXPECT_EQ(uir::core::FindCallback("CbA"), &CbA);
  EXPECT_EQ(uir::core::FindCallback("cba"), nullptr);
}

}  // namespace
