/*
 * Turns panel resource text into a ResourceDef and keeps the process-wide registries of resource
 * texts and callback functions by name. ParseResource reads the text one line at a time. Tokenize
 * splits each line into a keyword and key=value pairs, the Parse helpers convert the values, and
 * CheckControl tests how a finished control's keys fit together. A single open-panel pointer
 * tracks which `panel` line the next `control` lines belong to until `end`. The registries are
 * plain maps behind accessor functions and do no locking.
 */
#include "uir/resource.h"

#include <charconv>
#include <cmath>
#include <set>
#include <utility>

namespace uir::core {
namespace {

// One tokenized line: the leading word, then its pairs in the order written, duplicates included.
struct Line {
  std::string keyword;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Splits one line into its keyword and key=value pairs.
bool Tokenize(const std::string& s, Line* out, std::string* why) {
  // Reads left to right with one cursor `i` shared by the lambda and every loop, so each step
  // resumes where the previous one stopped.
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  // The keyword is the first run of non-blanks. It may be empty only if the line is blank, and the
  // caller skips blank lines beforehand.
  skip_blanks();
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') out->keyword += s[i++];
  for (;;) {
    skip_blanks();
    if (i >= s.size()) return true;
    std::string key;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t') key += s[i++];
    // A key stops at '=' or a blank, so "id 3" or a bare "id" at line end fails here with the
    // partial key in the message.
    if (key.empty() || i >= s.size() || s[i] != '=') {
      *why = "expected key=value near \"" + key + "\"";
      return false;
    }
    ++i;  // '='
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves `closed` false, so it is reported as an
          // unterminated value.
          if (i >= s.size()) break;
          const char e = s[i++];
          if (e == 'n')
            value += '\n';
          else if (e == '"' || e == '\\')
            value += e;
          else {
            *why = std::string("unknown escape \\") + e;
            return false;
          }
        } else {
          value += c;
        }
      }
      if (!closed) {
        *why = "unterminated quoted value of " + key;
        return false;
      }
      // Rejects text glued to the closing quote, such as label="x"y, instead of starting a new key
      // there.
      if (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') {
        *why = "blank expected after the quoted value of " + key;
        return false;
      }
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') value += s[i++];
    }
    // A repeated key is kept as a second pair. The callers assign in order, so the last one wins.
    out->pairs.emplace_back(std::move(key), std::move(value));
  }
}

bool ParseInt(const std::string& v, int* out) {
  const char* b = v.data();
  const char* e = b + v.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  // Accepts only the whole string as an int. "12x" stops early (p != e), and the empty check
  // rejects "" explicitly.
  return ec == std::errc() && p == e && !v.empty();
}

bool ParseDouble(const std::string& v, double* out) {
  const char* b = v.data();
  const char* e = b + v.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  // from_chars accepts "inf" and "nan", and isfinite rejects them.
  return ec == std::errc() && p == e && !v.empty() && std::isfinite(*out);
}

// Besides "1" and "0", also accepts "yes" and "no". Anything else leaves *out untouched and
// returns false.
bool ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "yes")
    *out = true;
  else if (v == "0" || v == "no")
    *out = false;
  else
    return false;
  return true;
}

bool ParseStyle(const std::string& v, Style* out) {
  static const std::pair<const char*, Style> kStyles[] = {
      {"button", Style::kButton},   {"toggle", Style::kToggle}, {"checkbox", Style::kCheckBox},
      {"radio", Style::kRadio},     {"string", Style::kString}, {"textbox", Style::kTextBox},
      {"numeric", Style::kNumeric}, {"timer", Style::kTimer},   {"textmsg", Style::kTextMsg},
      {"listbox", Style::kListBox}, {"ring", Style::kRing},     {"picture", Style::kPicture},
  };
  for (const auto& [name, style] : kStyles) {
    if (v == name) {
      *out = style;
      return true;
    }
  }
  return false;
}

bool ParseRectKey(const std::string& k, const std::string& v, Rect* r, bool* bad) {
  // Maps the key to the Rect member it fills, or nullptr when it is not one of the four geometry
  // keys.
  int* field = k == "top"      ? &r->top
               : k == "left"   ? &r->left
               : k == "width"  ? &r->width
               : k == "height" ? &r->height
                               : nullptr;
  // Returning false means the key is unknown. Returning true means the key was handled, and *bad
  // reports its value.
  if (!field) return false;
  *bad = !ParseInt(v, field) || ((k == "width" || k == "height") && *field < 0);
  return true;
}

// Checks a control after all of its keys are read, so "value=2.5 type=double" and "type=double
// value=2.5" are judged alike. Returns "" when the control is acceptable.
std::string CheckControl(const ControlDef& c) {
  const bool timer = c.style == Style::kTimer;
  if (!c.shortcut.empty() && c.style != Style::kButton) return "a shortcut is allowed on buttons only";
  if (!c.value.empty()) {
    switch (c.style) {
      case Style::kToggle:
      case Style::kCheckBox:
      case Style::kRadio: {
        bool b;
        if (!ParseBool(c.value, &b)) return "value of an on/off control must be 0 or 1";
        break;
      }
      case Style::kNumeric: {
        int i;
        double d;
        if (c.is_double ? !ParseDouble(c.value, &d) : !ParseInt(c.value, &i)) return "bad numeric value";
        break;
      }
      case Style::kString:
      case Style::kTextBox:
      case Style::kTextMsg:
        break;
      default:
        // Any other style, such as listbox or picture, may not carry an initial value at all.
        return std::string("a ") + StyleName(c.style) + " has no value";
    }
  }
  // Accepts a timer interval in (0, 1e6] seconds. Zero, negatives and larger values fail.
  if (timer && !(c.interval > 0.0 && c.interval <= 1e6)) return "timer interval must be above 0";
  return "";
}

}  // namespace

const char* StyleName(Style s) {
  switch (s) {
    case Style::kButton:
      return "button";
    case Style::kToggle:
      return "toggle";
    case Style::kCheckBox:
      return "checkbox";
    case Style::kRadio:
      return "radio";
    case Style::kString:
      return "string";
    case Style::kTextBox:
      return "textbox";
    case Style::kNumeric:
      return "numeric";
    case Style::kTimer:
      return "timer";
    case Style::kTextMsg:
      return "textmsg";
    case Style::kListBox:
      return "listbox";
    case Style::kRing:
      return "ring";
    case Style::kPicture:
      return "picture";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool ValidShortcut(const std::string& key) {
  std::string rest = key;
  // Strips the modifiers in this fixed order, each at most once. "Ctrl+Shift+F3" reduces to "F3",
  // but in "Shift+Ctrl+F3" the Ctrl+ stays and the key is rejected.
  for (const char* mod : {"Ctrl+", "Shift+", "Alt+"}) {
    const std::string m = mod;
    if (rest.compare(0, m.size(), m) == 0) rest.erase(0, m.size());
  }
  if (rest.size() < 2 || rest[0] != 'F') return false;
  int n = 0;
  if (!ParseInt(rest.substr(1), &n)) return false;
  // The round-trip to_string comparison rejects leading zeros: "F05" parses to 5, but "05" != "5".
  return n >= 1 && n <= 12 && rest.substr(1) == std::to_string(n);
}

// Linear search returning the first match. The parser keeps panel ids unique.
const PanelDef* ResourceDef::find(int id) const {
  for (const auto& p : panels) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<ResourceDef> ParseResource(const std::string& text, std::string* error) {
  ResourceDef res;
  PanelDef* panel = nullptr;
  std::set<int> panel_ids;
  std::set<int> ctrl_ids;
  int line_no = 0;
  size_t pos = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return std::nullopt;
  };
  // Using <= also processes a last line without a trailing '\n'. When the text ends in '\n', the
  // extra empty line is skipped as blank.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    Line line;
    std::string why;
    const size_t first = raw.find_first_not_of(" \t\r");
    // Blank lines and comment lines still count in line_no, so error messages match the text's
    // real lines.
    if (first == std::string::npos || raw[first] == '#') continue;
    if (!Tokenize(raw, &line, &why)) return fail(why);

    if (line.keyword == "panel") {
      // Rejecting a nested panel before emplace_back keeps `panel` valid. res.panels grows only
      // when no panel is open, so no pointer into it is invalidated.
      if (panel) return fail("panel inside a panel (missing end)");
      res.panels.emplace_back();
      panel = &res.panels.back();
      // Control ids must be unique within one panel only. The same id may repeat in other panels.
      ctrl_ids.clear();
      for (const auto& [k, v] : line.pairs) {
        bool bad = false;
        if (k == "id")
          bad = !ParseInt(v, &panel->id) || panel->id <= 0;
        else if (k == "title")
          panel->title = v;
        else if (k == "close_control")
          bad = !ParseInt(v, &panel->close_control) || panel->close_control <= 0;
        else if (!ParseRectKey(k, v, &panel->rect, &bad))
          return fail("unknown panel key " + k);
        if (bad) return fail("bad value of panel key " + k);
      }
      // A parsed id is always above 0, so 0 here means the line had no id key.
      if (panel->id == 0) return fail("panel without id");
      if (!panel_ids.insert(panel->id).second) return fail("panel id " + std::to_string(panel->id) + " twice");
    } else if (line.keyword == "control") {
      if (!panel) return fail("control outside a panel");
      ControlDef c;
      bool has_style = false;
      bool has_interval = false;
      bool has_enabled = false;
      bool has_type = false;
      // Keys may come in any order, and a repeated key overwrites the earlier value.
      for (const auto& [k, v] : line.pairs) {
        bool bad = false;
        if (k == "id")
          bad = !ParseInt(v, &c.id) || c.id <= 0;
        else if (k == "style")
          bad = !(has_style = ParseStyle(v, &c.style));
        else if (k == "label")
          c.label = v;
        else if (k == "callback")
          c.callback = v;
        else if (k == "mode") {
          if (v == "operable")
            c.mode = kModeOperable;
          else if (v == "indicator")
            c.mode = kModeIndicator;
          else
            bad = true;
        } else if (k == "dimmed")
          bad = !ParseBool(v, &c.dimmed);
        else if (k == "visible")
          bad = !ParseBool(v, &c.visible);
        else if (k == "shortcut") {
          c.shortcut = v;
          bad = !ValidShortcut(v);
        } else if (k == "type") {
          has_type = true;
          if (v == "int")
            c.is_double = false;
          else if (v == "double")
            c.is_double = true;
          else
            bad = true;
        } else if (k == "value")
          c.value = v;
        else if (k == "interval")
          bad = !(has_interval = ParseDouble(v, &c.interval));
        else if (k == "enabled")
          bad = !(has_enabled = ParseBool(v, &c.enabled));
        else if (!ParseRectKey(k, v, &c.rect, &bad))
          return fail("unknown control key " + k);
        if (bad) return fail("bad value of control key " + k);
      }
      if (c.id == 0) return fail("control without id");
      if (!has_style) return fail("control without style");
      // Uniqueness is checked only after the id is final, so "id=3 id=4" registers 4.
      if (!ctrl_ids.insert(c.id).second) return fail("control id " + std::to_string(c.id) + " twice");
      // has_type, has_interval and has_enabled record whether a key was written at all, because
      // the defaults alone cannot tell that.
      if ((has_interval || has_enabled) && c.style != Style::kTimer)
        return fail("interval and enabled belong to timers");
      if (has_type && c.style != Style::kNumeric) return fail("type belongs to numeric controls");
      const std::string wrong = CheckControl(c);
      if (!wrong.empty()) return fail(wrong);
      panel->controls.push_back(std::move(c));
    } else if (line.keyword == "end") {
      if (!panel) return fail("end without panel");
      if (!line.pairs.empty()) return fail("end takes no keys");
      // The close control can be checked only at end, since its control line may follow the panel
      // line. For close_control=13, the panel needs a control with id=13 and style=button.
      if (panel->close_control != 0) {
        bool found = false;
        for (const auto& c : panel->controls) {
          found = found || (c.id == panel->close_control && c.style == Style::kButton);
        }
        if (!found) return fail("close_control is not a button of the panel");
      }
      panel = nullptr;
    } else {
      return fail("unknown keyword " + line.keyword);
    }
  }
  // Text that ends inside a panel fails without a line number, naming the panel instead.
  if (panel) {
    *error = "end of text: panel " + std::to_string(panel->id) + " without end";
    return std::nullopt;
  }
  return res;
}

namespace {
std::map<std::string, std::string>& Resources() {
  // Allocated and never deleted, so the map stays usable even from code that runs during static
  // destruction.
  static auto* m = new std::map<std::string, std::string>;
  return *m;
}
std::map<std::string, CtrlCallback>& Callbacks() {
  static auto* m = new std::map<std::string, CtrlCallback>;
  return *m;
}
}  // namespace

int RegisterResourceText(const std::string& name, const std::string& text) {
  if (name.empty()) return kErrInvalidArgument;
  auto [it, inserted] = Resources().emplace(name, text);
  // Registering the same name with identical text again returns 0. Different text returns
  // kErrDuplicateName and keeps the first text.
  if (!inserted && it->second != text) return kErrDuplicateName;
  return 0;
}

const std::string* FindResourceText(const std::string& name) {
  auto it = Resources().find(name);
  return it == Resources().end() ? nullptr : &it->second;
}

void UnregisterResourceText(const std::string& name) { Resources().erase(name); }

std::vector<std::string> RegisteredResourceNames() {
  std::vector<std::string> out;
  // std::map order, so the names come out sorted.
  for (const auto& [name, text] : Resources()) out.push_back(name);
  return out;
}

int RegisterCallbackName(const std::string& name, CtrlCallback fn) {
  if (name.empty() || !fn) return kErrInvalidArgument;
  auto [it, inserted] = Callbacks().emplace(name, fn);
  // Registration is idempotent only for the same function. A second function under the same name
  // is refused, and the first is kept.
  if (!inserted && it->second != fn) return kErrDuplicateName;
  return 0;
}

CtrlCallback FindCallback(const std::string& name) {
  auto it = Callbacks().find(name);
  return it == Callbacks().end() ? nullptr : it->second;
}

}  // namespace uir::core
