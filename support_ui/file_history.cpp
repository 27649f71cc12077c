/*
 * Keeps two registry histories: one for the file dialog and one for list controls.
 * FileSelectPopupWithHistory wraps FileSelectPopup, appends the type list's default extension to
 * new names and passes the chosen directory to MoveDirectoryToFront, which reorders FileDir2
 * onward. The opened-files lists are addressed through FileList, a key plus an extension tag.
 * UpdateList moves a name to position 1 in the registry and mirrors each write into the list
 * control through PutItem, while create_filehistlist and the Init functions only read. Both
 * histories shift entries down one slot at a time with a carried value, so position 1 is the
 * newest and a full list of 7 loses its last entry.
 */
#include "support_ui/file_history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/dialogs/dialogs.h"
#include "platform/fs/fs.h"
#include "support/config_file.h"
#include "support/large_file.h"
#include "support/numeric.h"
#include "support/paths.h"
#include "support/qw_app.h"
#include "support/registry.h"
#include "support_ui/app_key.h"

namespace util {

// Set just before FileSelectPopup is called and reset on every return path after it, including the
// too-long exit.
int FileSelectPopup_visible = 0;

namespace {

// Upper bound for both histories (FileDir1..FileDir7 and <tag>FilePath1..7); counts read from the
// registry are clamped to it.
constexpr int kHistoryMax = 7;
constexpr unsigned int kPathBuffer = 260;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A registry string of at most 259 characters; false when unreadable.
// *size receives the stored size (NUL included).
bool ReadString(const std::string& key, const std::string& name, std::string* out, unsigned int* size,
                int* code = nullptr) {
  // Fixed 260-byte buffer; the strnlen below cuts at the first NUL or at the buffer end, so a
  // value stored without a terminator does not run past the buffer.
  char buf[kPathBuffer];
  unsigned int stored = 0;
  const int r = RegReadString(kRegKeyCurrentUser, key.c_str(), name.c_str(), reinterpret_cast<unsigned char*>(buf),
                              sizeof buf, &stored);
  // The raw result is handed back even on failure, so InitFilenameFromRegistry can report the last
  // read's code.
  if (code) *code = r;
  if (r < 0) return false;
  if (size) *size = stored;
  *out = std::string(buf, strnlen(buf, sizeof buf));
  return true;
}

void WriteString(const std::string& key, const std::string& name, const std::string& value) {
  RegWriteString(kRegKeyCurrentUser, key.c_str(), name.c_str(), value.c_str());
}

// The extension of a name's file part, from its last '.', at most four
// characters; "" without one.
std::string FileNameExtension(const std::string& path) {
  // start ends up just after the last '/' or '\\', so a dot in a directory name is ignored:
  // "dir.x/file" gives "", "a/file.qdfx" gives ".qdf".
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i])) start = i + 1;
  }
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < start) return std::string();
  return path.substr(dot, 4);
}

// The default extension a type list names: from its first '.', at most four
// characters, up to the first character that cannot belong to an extension.
std::string TypeListExtension(const char* list) {
  if (!list) return std::string();
  const char* dot = std::strchr(list, '.');
  if (!dot) return std::string();
  std::string ext(1, '.');
  // Stops at 4 characters including the dot, or at a list delimiter: "*.qdf;*.txt" gives ".qdf",
  // "(*.c)" gives ".c".
  for (const char* p = dot + 1; *p && ext.size() < 4; ++p) {
    if (std::strchr(";, )*", *p)) break;
    ext += *p;
  }
  return ext;
}

// Directories are the same by the rules of their own style: Windows paths
// without regard to case, Linux paths ('/') exactly.
bool SameDirectory(const std::string& a, const std::string& b) {
  // Exact comparison only when both paths use '/'; any mix falls to the case-insensitive branch,
  // which also demands equal length.
  if (platform::fs::separator_for(a) == '/' && platform::fs::separator_for(b) == '/') return a == b;
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Searches FileDir1..count for directory, then shifts entries down by one from slot 2 with a
// carried value, writing directory into slot 2; slot 1 is never rewritten here. With [H,A,B,C],
// choosing B (found 3, m 2) gives [H,B,A,C], and choosing a new D (m 4) gives [H,D,A,B,C] with the
// count grown to 5.
void MoveDirectoryToFront(int app_type, const std::string& directory) {
  const std::string key = detail::app_subkey(app_type, "\\FileDialog");
  if (key.empty()) return;
  auto name = [](int n) { return "FileDir" + std::to_string(n); };
  // dir_history_count is shared state; it is clamped here so a bad value cannot address past
  // FileDir7.
  const int count = std::clamp(dir_history_count, 0, kHistoryMax);
  int found = 0;
  for (int i = 1; i <= count; ++i) {
    std::string value;
    unsigned int size = 0;
    // An entry within the count that cannot be read leaves the history alone.
    if (!ReadString(key, name(i), &value, &size) || size == 0) return;
    if (SameDirectory(value, directory)) {
      found = i;
      break;
    }
  }
  int m;
  // A new directory also goes into the platform dialog's own history, and the shared count grows
  // until it reaches 7.
  if (found == 0) {
    platform::dialogs::AddToFilePopupDirHistory(directory.c_str());
    m = count;
    if (dir_history_count < kHistoryMax) ++dir_history_count;
  } else {
    m = found - 1;
  }
  // m 0 means directory is already FileDir1 or there was nothing to search, so nothing is shifted.
  if (m == 0) return;
  std::string carried = directory;
  for (int k = 2; k <= m; ++k) {
    std::string old;
    ReadString(key, name(k), &old, nullptr);
    WriteString(key, name(k), carried);
    carried = old;
  }
  // Skipped when m is 7: the carried oldest entry falls off the end.
  if (m + 1 <= kHistoryMax) WriteString(key, name(m + 1), carried);
}

// The opened-files list of one extension tag.
struct FileList {
  std::string key;
  std::string tag;
  // Names use the tag taken from the pattern, e.g. "NoOfQDFEntries" and "QDFFilePath1".
  std::string count_name() const { return "NoOf" + tag + "Entries"; }
  std::string entry_name(int n) const { return tag + "FilePath" + std::to_string(n); }
  // The stored count (0 when unreadable); a count above 7 written by other
  // software is taken as 7.
  int count() const {
    uint32_t n = 0;
    if (RegReadULong(kRegKeyCurrentUser, key.c_str(), count_name().c_str(), &n) < 0) return 0;
    return static_cast<int>(std::min<uint32_t>(n, kHistoryMax));
  }
};

// The pattern's extension with its dot, upper-cased ("" without one).
std::string PatternExtension(const char* pattern) {
  // fnsplit fills only the extension here; a null pattern leaves it empty, which gives an empty
  // tag below.
  char ext[kSplitExtSize] = "";
  if (pattern) fnsplit(pattern, nullptr, nullptr, nullptr, ext);
  std::string e(ext);
  for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

FileList ListOf(int app_type, const char* pattern) {
  std::string tag = PatternExtension(pattern);
  // Keeps the three characters after the dot: ".qdf" becomes "QDF", and a longer extension is cut
  // to three.
  if (!tag.empty()) tag = tag.substr(1, 3);
  return FileList{detail::app_subkey(app_type, "\\OpenedFiles"), tag};
}

// Keeps in the list control only the settings files of filter_text.
void FilterList(int panel, int ctrl, const char* filter_text) {
  // rounds is fixed at the starting count. Each round either keeps the item at index and steps
  // past it, or deletes it so the next item slides into index, so every original item is tested
  // once.
  int rounds = 0;
  if (GetNumListItems(panel, ctrl, &rounds) < 0) return;
  int index = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string label;
    if (GetLabelFromIndex(panel, ctrl, index, &label) < 0) break;
    if (test_if_valid_qw_settings_file(label.c_str(), filter_text) > 0) {
      ++index;
    } else {
      DeleteListItem(panel, ctrl, index, 1);
    }
  }
}

void SelectFirst(int panel, int ctrl) {
  int n = 0;
  // Selects only when the count read succeeds and the list holds at least one item.
  if (GetNumListItems(panel, ctrl, &n) == 0 && n > 0) SetCtrlIndex(panel, ctrl, 0);
}

// Puts a path at index of the list control, replacing the item there.
void PutItem(int panel, int ctrl, int index, const std::string& path, bool replace) {
  int n = 0;
  GetNumListItems(panel, ctrl, &n);
  // With replace the old item is removed first; an index at or past the end just inserts. The
  // item's value is its index, matching create_filehistlist.
  if (replace && index < n) DeleteListItem(panel, ctrl, index, 1);
  GetNumListItems(panel, ctrl, &n);
  InsertListItem(panel, ctrl, std::min(index, n), path.c_str(), index);
}

// Moves fname to position 1 of the extension's list, searching by exact string. If it is absent, m
// is the count and the count grows (capped at 7); if it is found at n, m is n-1, so only the
// entries above it shift. For [a,b,c] and fname b: found 2, m 1; slot 1 gets b (item 0 replaced),
// then the carried a goes to slot 2 (item 1 replaced), giving [b,a,c].
void UpdateList(int app_type, int panel, int ctrl, const char* extension, const char* fname, int restrict_ext,
                const char* filter_text, bool filtered) {
  if (!fname) return;
  const std::string pattern_ext = PatternExtension(extension);
  // Both extensions are upper-cased by PatternExtension, so "x.QDF" matches "*.qdf"; a name
  // without an extension is rejected.
  if (restrict_ext) {
    const std::string fext = PatternExtension(fname);
    if (fext.empty() || fext != pattern_ext) return;
  }
  if (filtered && test_if_valid_qw_settings_file(fname, filter_text) <= 0) return;
  const FileList list = ListOf(app_type, extension);
  if (list.key.empty()) return;
  int count = list.count();
  int found = 0;
  for (int n = 1; n <= count; ++n) {
    std::string value;
    unsigned int size = 0;
    if (ReadString(list.key, list.entry_name(n), &value, &size) && size > 0 && value == fname) {
      found = n;
      break;
    }
  }
  int m;
  if (found == 0) {
    m = count;
    if (count < kHistoryMax) {
      ++count;
      RegWriteULong(kRegKeyCurrentUser, list.key.c_str(), list.count_name().c_str(), static_cast<uint32_t>(count));
    }
  } else {
    m = found - 1;
  }
  std::string carried = fname;
  // Each step writes carried into slot p and list item p-1, then carries the old value one slot
  // further.
  for (int p = 1; p <= m; ++p) {
    std::string old;
    ReadString(list.key, list.entry_name(p), &old, nullptr);
    WriteString(list.key, list.entry_name(p), carried);
    PutItem(panel, ctrl, p - 1, carried, true);
    carried = old;
  }
  // For a new name the carried value lands in slot m+1 as an inserted item (the fourth entry of a
  // three-entry list); for a found name it overwrites the slot the name was taken from. A name
  // already at position 1 (found 1, m 0) writes nothing, and a full list (m 7) drops the carried
  // oldest entry.
  if (m < kHistoryMax && (found == 0 || m > 0)) {
    WriteString(list.key, list.entry_name(m + 1), carried);
    PutItem(panel, ctrl, m, carried, found != 0);
  }
  // Filtering can remove item 0, so the first remaining item is selected rather than a fixed
  // index.
  if (filtered) {
    FilterList(panel, ctrl, filter_text);
    SelectFirst(panel, ctrl);
  } else if (count != 0) {
    SetCtrlIndex(panel, ctrl, 0);
  }
}

// Copies the label of the list's first item into a 260-byte name.
int FirstLabel(int panel, int control, char* filename) {
  int n = 0;
  if (GetNumListItems(panel, control, &n) < 0 || n == 0) return -1;
  // Fails when the list has no items; the label copy is limited to 260 bytes, which filename must
  // hold.
  return GetLabelFromIndex(panel, control, 0, filename, kPathBuffer);
}

}  // namespace

int FileSelectPopupWithHistory(int app_type, const char* Default_Directory, const char* Default_File_Spec,
                               const char* File_Type_List, const char* Title, int Button_Label, int Restrict_Directory,
                               int Restrict_Extension, int Allow_Cancel, int Allow_Make_Directory, char* Path_Name,
                               int File_Spec_with_ext) {
  if (!Path_Name) return uir::kErrInvalidArgument;
  std::string spec = Default_File_Spec ? Default_File_Spec : "";
  const std::string default_ext = TypeListExtension(File_Type_List);
  // e.g. spec "data" with list "*.qdf;*.txt" shows "data.qdf".
  if (File_Spec_with_ext == 0) spec += default_ext;
  FileSelectPopup_visible = 1;
  int result = FileSelectPopup(Default_Directory, spec.c_str(), File_Type_List, Title, Button_Label, Restrict_Directory,
                               Restrict_Extension, Allow_Cancel, Allow_Make_Directory, Path_Name);
  if (result > 0) {
    std::string path(Path_Name, strnlen(Path_Name, kPathBuffer - 1));
    // The extension is only added for a new file, when extensions are not restricted and the
    // button is OK or Save: "report" or "report.txt" becomes "report.qdf", while "report.QDF" is
    // kept.
    if (result == uir::kNewFileSelected && !default_ext.empty() && Restrict_Extension == 0 &&
        (Button_Label == uir::kButtonOk || Button_Label == uir::kButtonSave)) {
      const std::string chosen = FileNameExtension(path);
      if (chosen.empty() || strcasecmp(chosen.c_str(), default_ext.c_str()) != 0) {
        // Path_Name is still untouched here, and the directory history is not updated on this
        // exit.
        if (path.size() + default_ext.size() >= kPathBuffer) {
          FileSelectPopup_visible = 0;
          return kFileSelectPathTooLong;
        }
        path += default_ext;
        std::memcpy(Path_Name, path.c_str(), path.size() + 1);
      }
    }
    int64_t size = 0;
    // The result is worked out again after any appended extension, so "report" picked as a new
    // file becomes 1 if "report.qdf" already exists.
    result = FileExists64(path.c_str(), &size) > 0 ? uir::kExistingFileSelected : uir::kNewFileSelected;
    char full[kPathBuffer];
    char dir[kPathBuffer] = "";
    path.copy(full, path.size());
    full[path.size()] = '\0';
    get_dir(full, dir, nullptr);
    std::string directory(dir);
    while (directory.size() > 1 && IsSeparator(directory.back())) directory.pop_back();
    MoveDirectoryToFront(app_type, directory);
  }
  FileSelectPopup_visible = 0;
  return result;
}

void create_filehistlist(int app_type, int panel, int ctrl, const char* extension) {
  const FileList list = ListOf(app_type, extension);
  // Clears all items first, so the control is empty even when the key cannot be formed.
  DeleteListItem(panel, ctrl, 0, -1);
  if (list.key.empty()) return;
  const int count = list.count();
  int index = 0;
  for (int n = 1; n <= count; ++n) {
    std::string value;
    unsigned int size = 0;
    if (!ReadString(list.key, list.entry_name(n), &value, &size) || size == 0) continue;
    // index counts only inserted items, so unreadable or empty entries leave no gap in the item
    // values.
    if (InsertListItem(panel, ctrl, -1, value.c_str(), index) == 0) ++index;
  }
}

void update_filehistlist(int app_type, int panel, int ctrl, const char* extension, const char* fname,
                         int restrict_ext) {
  UpdateList(app_type, panel, ctrl, extension, fname, restrict_ext, nullptr, false);
}

void update_filehistlist_filtered(int app_type, int panel, int ctrl, const char* extension, const char* fname,
                                  int restrict_ext, const char* filter_text) {
  UpdateList(app_type, panel, ctrl, extension, fname, restrict_ext, filter_text, true);
}

// Reads lines of at most 300 characters and skips blank or space-only lines; the first other line
// decides through strIstr. A read result of 0 or below ends the loop and is returned as it stands.
int test_if_valid_qw_settings_file(const char* path, const char* title_text) {
  if (!path || !title_text) return 0;
  int64_t size = 0;
  if (FileExists64(path, &size) <= 0) return 0;
  std::FILE* f = std::fopen(platform::fs::native_path(path).c_str(), "r");
  if (!f) return 0;
  constexpr int kLine = 300;
  char line[kLine + 1];
  int result = 0;
  for (;;) {
    const int r = read_string(f, line, kLine);
    if (r <= 0) {
      result = r;  // end of file (0) or a line too long
      break;
    }
    const char* text = remove_leading_spaces(line);
    if (*text == '\0') continue;
    result = strIstr(text, title_text) ? 1 : 0;
    break;
  }
  std::fclose(f);
  return result;
}

int InitFilenameFromList(int app_type, int panel, int control, char* filename, const char* extension) {
  // Without a '*' the name counts as already chosen, and neither the list nor filename is touched.
  if (!filename || !std::strchr(filename, '*')) return -1;
  create_filehistlist(app_type, panel, control, extension);
  return FirstLabel(panel, control, filename);
}

int InitFilenameFromListFiltered(int app_type, int panel, int control, char* filename, const char* extension,
                                 const char* filter_text) {
  const int r = InitFilenameFromList(app_type, panel, control, filename, extension);
  // The filter applies only to patterns containing ".txt". It works on whatever the control now
  // holds, so it also runs when the call above returned -1 for a name without '*'.
  if (!extension || !std::strstr(extension, ".txt") || !filename) return r;
  FilterList(panel, control, filter_text);
  return FirstLabel(panel, control, filename);
}

int InitFilenameFromRegistry(int app_type, char* filename, const char* extension) {
  // A name without '*' is left as it is and counts as success.
  if (!filename || !std::strchr(filename, '*')) return 0;
  const FileList list = ListOf(app_type, extension);
  if (list.key.empty()) return -1;
  const int count = list.count();
  if (count == 0) return -1;
  int last = 0;
  for (int n = 1; n <= count; ++n) {
    std::string value;
    unsigned int size = 0;
    // The first readable, non-empty entry wins, and later entries are not read; the stored value
    // is copied with its NUL into filename.
    if (ReadString(list.key, list.entry_name(n), &value, &size, &last) && size > 0) {
      std::memcpy(filename, value.c_str(), value.size() + 1);
      return 0;
    }
  }
  // Reached only when no entry was usable; the code of the last read (negative on failure) is
  // returned.
  return last;
}

}  // namespace util
