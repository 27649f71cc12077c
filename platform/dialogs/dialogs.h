// The few standard pop-ups that the support library raises, behind one seam.
//
// The support library is linked into the shared library and never into a
// user-interface toolkit, so it reaches the user only through the handler
// installed here. A desktop program installs a handler that shows real
// dialogs; tests install one with scripted answers. Without a handler a
// message goes to the standard error stream and a file selection is answered
// with "nothing selected".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform::dialogs {

// Results of FileSelectPopup.
inline constexpr int kNoFileSelected = 0;
inline constexpr int kExistingFileSelected = 1;
inline constexpr int kNewFileSelected = 2;

// Button labels of FileSelectPopup.
inline constexpr int kOkButton = 0;
inline constexpr int kSaveButton = 1;
inline constexpr int kSelectButton = 2;
inline constexpr int kLoadButton = 3;

struct FileSelectRequest {
  std::string default_directory;
  std::string default_file_spec;
  std::string file_type_list;
  std::string title;
  int button_label = kOkButton;
  bool restrict_directory = false;
  bool restrict_extension = false;
  bool allow_cancel = true;
  bool allow_make_directory = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void message(const std::string& title, const std::string& text) = 0;
  // Returns one of the FileSelectPopup results and, on a selection, the path.
  virtual int select_file(const FileSelectRequest& request, std::string& path) = 0;
};

// Installs the handler (NULL: back to the default); returns the previous one.
// The caller keeps ownership.
Handler* set_handler(Handler* handler);

// Shows a message; returns 0.
int MessagePopup(const char* title, const char* message);

// Asks for a file. pathName receives the chosen path (it must hold `capacity`
// bytes, the platform's 260 by default); a path that does not fit counts as
// nothing selected and leaves the buffer unchanged.
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec, const char* fileTypeList,
                    const char* title, int buttonLabel, int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char* pathName, std::size_t capacity = 260);

// The process-wide directory history that the file dialog offers. A directory
// already in the list moves to its front (compared as stored).
void AddToFilePopupDirHistory(const char* directory);
std::vector<std::string> file_popup_dir_history();  // newest first
void clear_file_popup_dir_history();

}  // namespace platform::dialogs
