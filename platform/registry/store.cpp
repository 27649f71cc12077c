/*
 * Stores registry-style keys and values in text files, one per root and view, and reads or
 * rewrites the whole file on every call. Readers load the file, parse it into Keys holding named
 * Entries, and search them with case-insensitive names. Writers go through modify, which holds an
 * flock on a side lock file while it reloads the store, applies the change, serializes it and
 * renames a flushed temporary file over the old one. The directory override and the read-only
 * flags are globals guarded by g_mutex.
 */
#include "platform/registry/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fs/fs.h"
#include "platform/runtime/forks.h"
#include "platform/runtime/strings.h"

namespace platform::registry {
namespace {

struct Entry {
  std::string name;
  Value value;
};

struct Key {
  std::string path;
  std::vector<Entry> values;
};

struct Store {
  std::vector<Key> keys;
};

std::mutex g_mutex;  // guards the settings below
platform::ForkGuard g_mutex_fork_guard{g_mutex};
std::string g_store_dir;
// Index 0 is the current-user root and index 1 is the local-machine root, which covers both views.
bool g_read_only[2] = {false, false};
// Together with the pid, this makes temporary file names distinct across threads and processes.
std::atomic<unsigned> g_temp_counter{0};

// Names are compared character by character through ToLowerAscii, so names of different lengths
// never match.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// For example, "\\Software\\X\\" and "Software\\X" name the same key.
std::string_view trim_key(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
}

// ---- text form ------------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
  // Backslash and quote get a backslash in front. Other bytes below 0x20 and 0x7F become \xHH, so
  // a newline is written as \x0a. Bytes from 0x80 up are copied as they are.
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    // Runs of plain characters are copied whole: a store may hold values of
    // megabytes.
    std::size_t run = 0;
    while (run < text.size() && text[run] != '\\' && text[run] != '"' &&
           static_cast<unsigned char>(text[run]) >= 0x20 && text[run] != 0x7F)
      ++run;
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    const char ch = text.front();
    text.remove_prefix(1);
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ToLowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses a quoted text at the start of `s`; advances past it.
bool parse_quoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  out.clear();
  while (!s.empty()) {
    // When neither character is found, npos is clamped to the remaining length.
    const std::size_t run = std::min(s.find_first_of("\"\\"), s.size());
    out.append(s.substr(0, run));
    s.remove_prefix(run);
    if (s.empty()) break;
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the very end of the text is an error.
    if (s.empty()) return false;
    const char e = s.front();
    s.remove_prefix(1);
    if (e == '\\' || e == '"') {
      out.push_back(e);
    } else if (e == 'x') {
      // The escape needs exactly two hex digits, the inverse of append_quoted.
      if (s.size() < 2 || hex_digit(s[0]) < 0 || hex_digit(s[1]) < 0) return false;
      out.push_back(static_cast<char>(hex_digit(s[0]) * 16 + hex_digit(s[1])));
      s.remove_prefix(2);
    } else {
      return false;
    }
  }
  // This is reached when the text ends without a closing quote.
  return false;
}

bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  // "hex:" with nothing after it means empty data. Bytes are pairs of digits separated by commas,
  // and a trailing comma fails.
  if (s.empty()) return true;
  for (;;) {
    if (s.size() < 2 || hex_digit(s[0]) < 0 || hex_digit(s[1]) < 0) return false;
    out.push_back(static_cast<uint8_t>(hex_digit(s[0]) * 16 + hex_digit(s[1])));
    s.remove_prefix(2);
    if (s.empty()) return true;
    if (s.front() != ',') return false;
    s.remove_prefix(1);
  }
}

// A value counts as a plain string only if it holds exactly one NUL, as its last byte. Any other
// string value, such as one with an embedded NUL or no terminator, is written in hex form so that
// it reads back byte for byte.
bool is_plain_string(const Value& v) {
  if (v.type != kTypeString && v.type != kTypeExpandString) return false;
  if (v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i) {
    if (v.data[i] == 0) return false;
  }
  return true;
}

void append_value(std::string& out, const Value& v) {
  char buf[32];
  if (is_plain_string(v)) {
    out += v.type == kTypeString ? "sz:" : "expand_sz:";
    // The terminating NUL is not written; string_value adds it back when the value is parsed.
    append_quoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    return;
  }
  if (v.type == kTypeDword && v.data.size() == 4) {
    // The bytes are little-endian, so 01 00 00 00 is written as dword:00000001.
    const uint32_t d = static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
                       (static_cast<uint32_t>(v.data[2]) << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
    return;
  }
  if (v.type == kTypeBinary) {
    out += "hex:";
  } else {
    // Any other type is written with its number, so type 7 becomes "hex(7):" followed by its
    // bytes.
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out += buf;
  }
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ",%02x", v.data[i]);
    out += buf;
  }
}

bool parse_value(std::string_view s, Value& v) {
  std::string text;
  auto take_string = [&](std::string_view prefix, uint32_t type) {
    s.remove_prefix(prefix.size());
    // Nothing may follow the closing quote.
    if (!parse_quoted(s, text) || !s.empty()) return false;
    v = string_value(text, type);
    return true;
  };
  if (s.starts_with("sz:")) return take_string("sz:", kTypeString);
  if (s.starts_with("expand_sz:")) return take_string("expand_sz:", kTypeExpandString);
  if (s.starts_with("dword:")) {
    s.remove_prefix(6);
    if (s.size() != 8) return false;
    uint32_t d = 0;
    for (const char c : s) {
      const int h = hex_digit(c);
      if (h < 0) return false;
      d = d * 16 + static_cast<uint32_t>(h);
    }
    v = dword_value(d);
    return true;
  }
  if (s.starts_with("hex:")) {
    v.type = kTypeBinary;
    return parse_hex_bytes(s.substr(4), v.data);
  }
  if (s.starts_with("hex(")) {
    s.remove_prefix(4);
    const std::size_t close = s.find("):");
    // At most eight hex digits, so the type fits in 32 bits.
    if (close == std::string_view::npos || close == 0 || close > 8) return false;
    uint32_t type = 0;
    for (const char c : s.substr(0, close)) {
      const int h = hex_digit(c);
      if (h < 0) return false;
      type = type * 16 + static_cast<uint32_t>(h);
    }
    v.type = type;
    return parse_hex_bytes(s.substr(close + 2), v.data);
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses the text form. A key or value name that appears twice (a file edited
// by hand) is merged: the later value wins.
bool parse_store(std::string_view text, Store& store) {
  store.keys.clear();
  // A UTF-8 byte-order mark at the start is skipped.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t current = std::string::npos;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      // A header naming a key already seen selects that key again, so its values are merged.
      const std::string_view path = trim_key(line.substr(1, line.size() - 2));
      current = store.keys.size();
      for (std::size_t i = 0; i < store.keys.size(); ++i) {
        if (same_name(store.keys[i].path, path)) current = i;
      }
      if (current == store.keys.size()) store.keys.push_back(Key{std::string(path), {}});
      continue;
    }
    // A value line before any key header makes the whole file unreadable.
    if (current == std::string::npos) return false;
    Entry entry;
    // "@=" sets the default value, which has an empty name. A quoted name must not be empty, so
    // this form is the only way to write it.
    if (line.starts_with("@=")) {
      line.remove_prefix(2);
    } else {
      if (!parse_quoted(line, entry.name) || entry.name.empty() || !line.starts_with("=")) return false;
      line.remove_prefix(1);
    }
    if (!parse_value(line, entry.value)) return false;
    std::vector<Entry>& values = store.keys[current].values;
    bool replaced = false;
    for (Entry& e : values) {
      if (same_name(e.name, entry.name)) {
        e.value = std::move(entry.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) values.push_back(std::move(entry));
  }
  return true;
}

std::string serialize(const Store& store) {
  // The heading line starts with ';', so parse_store skips it as a comment.
  std::string out = "; QW registry store\n";
  for (const Key& key : store.keys) {
    out += "\n[";
    out += key.path;
    out += "]\n";
    for (const Entry& e : key.values) {
      if (e.name.empty()) {
        out += "@";
      } else {
        append_quoted(out, e.name);
      }
      out += "=";
      append_value(out, e.value);
      out += "\n";
    }
  }
  return out;
}

// ---- files ------------------------------------------------------------------

std::string home_dir() {
  // HOME is used only when it holds an absolute path; otherwise the password entry of the
  // effective user decides.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return std::string();
}

// The order of choice is the directory from set_store_dir, then QW_REGISTRY_DIR, then a default
// per root. An empty result means there is no place for the store.
std::string store_dir_for(Root root) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_store_dir.empty()) return g_store_dir;
  }
  if (const char* d = std::getenv("QW_REGISTRY_DIR"); d != nullptr && *d != '\0') return d;
  if (root == Root::kLocalMachine) return "/etc/qw/registry";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    return std::string(x) + "/qw/registry";
  }
  const std::string home = home_dir();
  if (home.empty()) return std::string();
  return home + "/.config/qw/registry";
}

enum class Load { kOk, kMissing, kUnreadable };

Load load_file(const std::string& path, Store& store) {
  store.keys.clear();
  // With no path there is no file, which reads as an empty store.
  if (path.empty()) return Load::kMissing;
  // A regular file only, read up to the bound: a FIFO or a device in the
  // store's place must neither block nor fill the memory.
  std::string text;
  if (!fs::read_regular_file(path, kMaxStoreBytes, text)) {
    // An absent file is an empty store. Any other read or parse failure is kUnreadable, and modify
    // then refuses to overwrite the file.
    return (errno == ENOENT || errno == ENOTDIR) ? Load::kMissing : Load::kUnreadable;
  }
  return parse_store(text, store) ? Load::kOk : Load::kUnreadable;
}

bool make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  std::size_t pos = 0;
  for (;;) {
    // The search starts past index 0, so a leading '/' never produces an empty part. For
    // "/etc/qw/registry" this creates "/etc", "/etc/qw" and then the full path.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST is also returned when a plain file has the name, so the final stat confirms that the
  // path is a directory.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A short write is continued from where it stopped.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the store file by the text: temporary file, flushed, renamed over.
bool replace_file(const std::string& path, const std::string& text, mode_t mode) {
  struct stat st {};
  // An existing store keeps its permission bits; mode applies only to a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1));
  // O_EXCL never reuses a file that is already there; a leftover temporary with the same name
  // makes the write fail.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The data is flushed before the rename, so the name never points at an unwritten file.
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // Syncing the directory makes the rename itself durable. Failures here are ignored because the
    // file has already been replaced.
    const int dfd = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return true;
}

Key* find_key(Store& store, std::string_view key) {
  for (Key& k : store.keys) {
    if (same_name(k.path, key)) return &k;
  }
  return nullptr;
}

// A key has children when some key path is the key followed by a backslash. For example,
// "Software\\X" gives "Software" children even without its own header. The empty root has children
// whenever any key exists.
bool key_has_children(const Store& store, std::string_view key) {
  if (key.empty()) return !store.keys.empty();
  for (const Key& k : store.keys) {
    if (k.path.size() > key.size() + 1 && k.path[key.size()] == '\\' &&
        same_name(std::string_view(k.path).substr(0, key.size()), key)) {
      return true;
    }
  }
  return false;
}

Entry* find_entry(Key& key, std::string_view name) {
  for (Entry& e : key.values) {
    if (same_name(e.name, name)) return &e;
  }
  return nullptr;
}

template <class Change>
Status modify(Root root, View view, Change change) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // Only the read-only flag is read under the mutex; it is released before any file work.
  if (g_read_only[root == Root::kCurrentUser ? 0 : 1]) return Status::kWriteFailed;
  lock.unlock();
  const std::string path = store_file(root, view);
  if (path.empty()) return Status::kWriteFailed;
  // The user's store and its directories are private to the owner.
  const mode_t file_mode = root == Root::kCurrentUser ? 0600 : 0644;
  const mode_t dir_mode = root == Root::kCurrentUser ? 0700 : 0755;
  if (!make_dirs(path.substr(0, path.rfind('/')), dir_mode)) return Status::kWriteFailed;

  // Writers take turns by the lock file alone, those of this process too:
  // each writer opens the file anew, and flock(2) locks of two open files
  // exclude each other within a process as between processes. No lock of
  // this process is held while the lock file is waited for, so a fork in
  // another thread never waits for the process that holds the file.
  const std::string lock_path = path + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode);
  if (lock_fd < 0) return Status::kWriteFailed;
  int r;
  do {
    r = ::flock(lock_fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  Status status = Status::kWriteFailed;
  if (r == 0) {
    Store store;
    // A missing file loads as an empty store, so the first write creates it.
    if (load_file(path, store) == Load::kUnreadable) {
      status = Status::kStoreUnreadable;
    } else if (change(store)) {
      // A store past the reader's bound could no longer be read: every
      // setting of the root would be lost to a single large value.
      const std::string text = serialize(store);
      status =
          text.size() <= kMaxStoreBytes && replace_file(path, text, file_mode) ? Status::kOk : Status::kWriteFailed;
    } else {
      // A change that returns false, such as deleting an absent value, leaves the file untouched
      // and still reports success.
      status = Status::kOk;  // nothing to change
    }
  }
  // Unlocked before the close: a child forked meanwhile shares the open file,
  // and the lock would live on with the child's copy of the descriptor.
  if (r == 0) ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return status;
}

bool valid_text(std::string_view s) {
  for (const char c : s) {
    // Key paths are written raw between brackets, so a control character such as a newline would
    // break the line-based format.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

Value string_value(std::string_view text, uint32_t type) {
  Value v;
  v.type = type;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

Value dword_value(uint32_t d) {
  Value v;
  v.type = kTypeDword;
  v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
            static_cast<uint8_t>(d >> 24)};
  return v;
}

std::string store_file(Root root, View view) {
  const std::string dir = store_dir_for(root);
  if (dir.empty()) return std::string();
  if (root == Root::kCurrentUser) return dir + "/user.reg";
  // The default view uses the file matching the process pointer width, and the other view uses the
  // other file. For example, a 64-bit process with kDefault gets machine64.reg.
  const bool wide = sizeof(void*) == 8;
  const bool sixty_four = view == View::kDefault ? wide : !wide;
  return dir + (sixty_four ? "/machine64.reg" : "/machine32.reg");
}

Status open_key(Root root, View view, std::string_view key) {
  key = trim_key(key);
  Store store;
  if (load_file(store_file(root, view), store) == Load::kUnreadable) return Status::kStoreUnreadable;
  // A key exists if it has its own header or any descendant.
  if (find_key(store, key) != nullptr || key_has_children(store, key)) return Status::kOk;
  return Status::kKeyNotFound;
}

Status read_value(Root root, View view, std::string_view key, std::string_view name, Value& out) {
  key = trim_key(key);
  Store store;
  if (load_file(store_file(root, view), store) == Load::kUnreadable) return Status::kStoreUnreadable;
  Key* k = find_key(store, key);
  // A key that exists only through its children has no values, so the result is "value not found"
  // rather than "key not found".
  if (k == nullptr) return key_has_children(store, key) ? Status::kValueNotFound : Status::kKeyNotFound;
  Entry* e = find_entry(*k, name);
  if (e == nullptr) return Status::kValueNotFound;
  out = e->value;
  return Status::kOk;
}

Status write_value(Root root, View view, std::string_view key, std::string_view name, const Value& value) {
  key = trim_key(key);
  if (!valid_text(key) || !valid_text(name)) return Status::kWriteFailed;
  return modify(root, view, [&](Store& store) {
    Key* k = find_key(store, key);
    if (k == nullptr) {
      store.keys.push_back(Key{std::string(key), {}});
      // This pointer stays valid because nothing else is pushed onto keys inside the lambda.
      k = &store.keys.back();
    }
    if (Entry* e = find_entry(*k, name)) {
      e->value = value;
    } else {
      k->values.push_back(Entry{std::string(name), value});
    }
    return true;
  });
}

Status delete_value(Root root, View view, std::string_view key, std::string_view name) {
  key = trim_key(key);
  return modify(root, view, [&](Store& store) {
    Key* k = find_key(store, key);
    // An absent key or value returns false, so modify writes nothing and returns kOk.
    if (k == nullptr) return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (same_name(it->name, name)) {
        k->values.erase(it);
        return true;
      }
    }
    return false;
  });
}

void set_store_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty dir clears the override and restores the environment-based choice in store_dir_for.
  g_store_dir = std::move(dir);
}

void set_read_only(Root root, bool read_only) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_read_only[root == Root::kCurrentUser ? 0 : 1] = read_only;
}

}  // namespace platform::registry
