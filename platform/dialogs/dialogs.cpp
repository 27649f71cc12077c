/*
 * Holds the process-wide dialog handler and the file dialog's directory history, both behind one
 * mutex. The pop-up functions turn their C strings into std::string (null becomes empty) and
 * forward to the handler taken under the lock. Without a handler they fall back to the standard
 * error stream or to "nothing selected".
 */
#include "platform/dialogs/dialogs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/runtime/forks.h"

namespace platform::dialogs {
namespace {

std::mutex g_mutex;
platform::ForkGuard g_mutex_fork_guard{g_mutex};
Handler* g_handler = nullptr;
std::vector<std::string> g_dir_history;

Handler* current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The lock covers only reading the pointer; the handler is called after it is released, so an
  // installed handler must stay alive while a pop-up may still be using it.
  return g_handler;
}

std::string text_or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

Handler* set_handler(Handler* handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Handler* previous = g_handler;
  g_handler = handler;
  return previous;
}

int MessagePopup(const char* title, const char* message) {
  const std::string t = text_or_empty(title);
  const std::string m = text_or_empty(message);
  if (Handler* h = current()) {
    h->message(t, m);
  } else {
    std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
  }
  return 0;
}

int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec, const char* fileTypeList,
                    const char* title, int buttonLabel, int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char* pathName, std::size_t capacity) {
  Handler* h = current();
  if (h == nullptr) return kNoFileSelected;
  FileSelectRequest request;
  request.default_directory = text_or_empty(defaultDirectory);
  request.default_file_spec = text_or_empty(defaultFileSpec);
  request.file_type_list = text_or_empty(fileTypeList);
  request.title = text_or_empty(title);
  request.button_label = buttonLabel;
  request.restrict_directory = restrictDirectory != 0;
  request.restrict_extension = restrictExtension != 0;
  request.allow_cancel = allowCancel != 0;
  request.allow_make_directory = allowMakeDirectory != 0;
  std::string path;
  const int result = h->select_file(request, path);
  // A cancel or any other result passes through unchanged and leaves `pathName` unwritten.
  if (result != kExistingFileSelected && result != kNewFileSelected) return result;
  // `capacity` counts the terminating NUL: 260 holds a path of at most 259 characters.
  if (pathName == nullptr || path.size() + 1 > capacity) return kNoFileSelected;
  std::memcpy(pathName, path.c_str(), path.size() + 1);
  return result;
}

void AddToFilePopupDirHistory(const char* directory) {
  if (directory == nullptr || *directory == '\0') return;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string dir(directory);
  // Any equal entry is removed before the insert at the front, so each directory appears once; the
  // list is never trimmed here.
  g_dir_history.erase(std::remove(g_dir_history.begin(), g_dir_history.end(), dir), g_dir_history.end());
  g_dir_history.insert(g_dir_history.begin(), dir);
}

std::vector<std::string> file_popup_dir_history() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returns a copy, so the caller can read it without holding the lock.
  return g_dir_history;
}

void clear_file_popup_dir_history() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dir_history.clear();
}

}  // namespace platform::dialogs
