// The registry store file over arbitrary bytes (a store may be edited by
// hand): a value is read from it, another value is written beside it, and
// both are read again. The first input byte chooses the key and name read
// and the value written; the rest is the store file.
//
// Whatever the file holds: a store that does not parse is refused for the
// write too and left as it is; a store that parses takes the write, and the
// store written out reads back the value written and every value as it was
// read before.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/scratch.h"
#include "platform/fs/fs.h"
#include "platform/registry/store.h"

namespace {

namespace reg = platform::registry;

constexpr const char* kKeys[] = {"Software\\QW\\MRZ", "software\\qw\\mrz\\", "Software\\QW\\MRZ\\Panel",
                                 "\\Software\\"};
constexpr const char* kNames[] = {"DataDir", "", "Panel", "count"};
// Where the value is written: a key neither at nor below nor above those
// read.
constexpr const char* kWrittenKey = "Written\\by the store";
// (Names with control characters are refused for writing.)
constexpr const char* kWrittenNames[] = {"Value", "a \"quoted\" name\\\x7F\xFF"};

reg::Value written_value(int which) {
  switch (which) {
    case 0:
      return reg::string_value(std::string_view("C:\\data\\\"x\"\t\x7F\xE9\n", 15));
    case 1:
      return reg::string_value("$HOME/qw", reg::kTypeExpandString);
    case 2:
      return reg::dword_value(0xDEADBEEF);
    case 3:
      return reg::Value{reg::kTypeBinary, {}};
    case 4:
      return reg::Value{reg::kTypeString, {'n', 'o', ' ', 'n', 'u', 'l'}};  // not a plain string
    case 5:
      return reg::Value{7, {'a', 0, 'b', 0, 0}};  // a multi-string
    case 6:
      return reg::Value{reg::kTypeDword, {1, 2, 3}};  // a dword of the wrong size
    default:
      return reg::Value{0xFFFFFFFF, {0, 0xFF}};
  }
}

struct Read {
  reg::Status key;
  reg::Status status;
  reg::Value value;
  bool operator==(const Read& o) const {
    return key == o.key && status == o.status && value.type == o.value.type && value.data == o.value.data;
  }
};

Read read(std::string_view key, std::string_view name) {
  Read r{reg::open_key(reg::Root::kCurrentUser, reg::View::kDefault, key), reg::Status::kOk, {}};
  r.status = reg::read_value(reg::Root::kCurrentUser, reg::View::kDefault, key, name, r.value);
  return r;
}

std::string file_bytes(const std::string& path) {
  std::string text;
  if (!platform::fs::read_regular_file(path, reg::kMaxStoreBytes, text)) std::abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return -1;
  static const std::string path = [] {
    reg::set_store_dir(mrz_fuzz::scratch_dir());
    return reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault);
  }();
  const uint8_t work = data[0];
  const char* key = kKeys[work & 3];
  const char* name = kNames[(work >> 2) & 3];
  const reg::Value value = written_value((work >> 4) & 7);
  const char* written_name = kWrittenNames[work >> 7];
  mrz_fuzz::write_whole_file(path, data + 1, size - 1);

  const Read before = read(key, name);
  const reg::Status wrote =
      reg::write_value(reg::Root::kCurrentUser, reg::View::kDefault, kWrittenKey, written_name, value);
  if (before.status == reg::Status::kStoreUnreadable) {
    if (wrote != reg::Status::kStoreUnreadable ||
        file_bytes(path) != std::string_view(reinterpret_cast<const char*>(data + 1), size - 1))
      std::abort();
    return 0;
  }
  if (wrote != reg::Status::kOk || !(read(key, name) == before)) std::abort();
  const Read after = read(kWrittenKey, written_name);
  if (!(after == Read{reg::Status::kOk, reg::Status::kOk, value})) std::abort();
  return 0;
}
