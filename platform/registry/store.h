// A registry in text files, in place of the Windows registry.
//
// One store file per root and view, in a .reg-like text format:
//
//   ; QW registry store
//   [Software\QW\MRZ]
//   "DataDir"=sz:"/home/u/data/"
//   "Count"=dword:00000007
//   "Panel"=hex:01,00,00,00
//   @=expand_sz:"$HOME/qw"
//
// A value of another type or a string that is not exactly one NUL-terminated
// text is written as hex(<type>):<bytes>. Key and value names are matched
// without regard to ASCII case and keep the case they were first written in.
// A store edited by hand may carry blanks around its lines, CR LF line ends
// and a key or value twice (merged; the later value wins).
//
// Where the stores lie: the directory named by set_store_dir(), else by the
// environment variable QW_REGISTRY_DIR (both roots in it), else the current
// user's under ${XDG_CONFIG_HOME:-$HOME/.config}/qw/registry/ and the
// machine's under /etc/qw/registry/. The current user has one store for both
// views; the machine has one per view ("machine64.reg", "machine32.reg"), the
// default view being the build's own word size.
//
// Reads see a whole store as it was after some write. A write locks the store,
// reads it afresh, changes it, writes a temporary file and renames it over the
// store, so programs may write the same store at once and lose nothing. A
// store that does not parse is never rewritten: its reads and writes fail.
// The lock is a flock(2) on "<store>.lock", waited for as long as another
// writer (of this process or another) holds it; the writer holds no lock of
// the process's memory meanwhile, so a fork in another thread never waits
// for it.
//
// A store file holds at most kMaxStoreBytes: a longer one is unreadable. A
// write or delete whose store, written out, would be longer is refused with
// kWriteFailed and changes nothing, so one large value cannot lock the user
// out of every other setting.
//
// The store file is replaced, not written through: a symbolic link in its
// place becomes a regular file at the first write (the link's target keeps
// the old settings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Root { kCurrentUser, kLocalMachine };

// A store holds a few settings; anything far larger is not one.
inline constexpr std::size_t kMaxStoreBytes = std::size_t{16} << 20;
enum class View { kDefault, kOther };

// Value types, numbered as the system's registry numbers them.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeString = 1;
inline constexpr uint32_t kTypeExpandString = 2;
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;

struct Value {
  uint32_t type = kTypeNone;
  std::vector<uint8_t> data;
};

// A NUL-terminated string value and a little-endian 32-bit value.
Value string_value(std::string_view text, uint32_t type = kTypeString);
Value dword_value(uint32_t v);

enum class Status {
  kOk,
  kKeyNotFound,
  kValueNotFound,
  kStoreUnreadable,  // the store exists but cannot be read or does not parse
  kWriteFailed,      // read-only, no permission, or the file could not be replaced
};

// Whether the key exists (a key exists when it or a key below it was written).
Status open_key(Root root, View view, std::string_view key);

// Reads a value; name "" is the key's default value.
Status read_value(Root root, View view, std::string_view key, std::string_view name, Value& out);

// Writes a value, creating the key.
Status write_value(Root root, View view, std::string_view key, std::string_view name, const Value& value);

// Removes a value; kOk also when it did not exist.
Status delete_value(Root root, View view, std::string_view key, std::string_view name);

// The file that holds a root's view.
std::string store_file(Root root, View view);

// Test and sandbox seams: move every store into `dir` (empty text: back to the
// environment and the defaults), and refuse every write to a root.
void set_store_dir(std::string dir);
void set_read_only(Root root, bool read_only);

}  // namespace platform::registry
