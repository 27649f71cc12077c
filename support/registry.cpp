/*
 * Maps the toolbox-style registry calls onto the registry store. Each call turns a root-key handle
 * into a store root and calls the store in one view; reads can retry in the other view. The
 * store's status is translated into the toolbox's negative result codes. String reads size and
 * terminate the value for the caller's buffer, and number reads assemble four stored bytes.
 * find_data_dir uses the string calls to reconcile the user's and the machine's "DataDir" under
 * "Software\QW\<key>", copying the machine's value to the user where force or a missing user value
 * allows.
 */
#include "support/registry.h"

#include <cstring>
#include <string>

#include "platform/registry/store.h"
#include "platform/runtime/strings.h"
#include "support/paths.h"

namespace util {
namespace {

namespace reg = platform::registry;

// Only the two predefined root keys map to a store root; any other handle makes the caller return
// kRegCouldNotOpenKey.
bool root_of(unsigned int handle, reg::Root& root) {
  if (handle == kRegKeyCurrentUser) {
    root = reg::Root::kCurrentUser;
    return true;
  }
  if (handle == kRegKeyLocalMachine) {
    root = reg::Root::kLocalMachine;
    return true;
  }
  return false;
}

// A NULL value name becomes "", which names the key's default value.
const char* name_or_default(const char* name) { return name != nullptr ? name : ""; }

// kWriteFailed, and any status the cases do not return for, ends in kRegCouldNotAccessValue.
int read_code(reg::Status status) {
  switch (status) {
    case reg::Status::kOk:
      return kRegOk;
    case reg::Status::kKeyNotFound:
      return kRegKeyDoesNotExist;
    case reg::Status::kValueNotFound:
      return kRegValueDoesNotExist;
    case reg::Status::kStoreUnreadable:
      return kRegCouldNotOpenKey;
    case reg::Status::kWriteFailed:
      break;
  }
  return kRegCouldNotAccessValue;
}

// Writes tell apart only success and an unreadable store; every other status gives
// kRegCouldNotAccessValue.
int write_code(reg::Status status) {
  switch (status) {
    case reg::Status::kOk:
      return kRegOk;
    case reg::Status::kStoreUnreadable:
      return kRegCouldNotOpenKey;
    default:
      return kRegCouldNotAccessValue;
  }
}

// Reads a value in one view or, with `fallback`, in the other view when the
// first read fails.
int read_value(unsigned int root_key, const char* subkey, const char* name, reg::View first, bool fallback,
               reg::Value& value) {
  reg::Root root;
  if (!root_of(root_key, root)) return kRegCouldNotOpenKey;
  int code = read_code(reg::read_value(root, first, subkey, name_or_default(name), value));
  // Any failure in the first view retries, not only a missing value, and the second read's code is
  // then the result.
  if (code != kRegOk && fallback) {
    const reg::View other = first == reg::View::kDefault ? reg::View::kOther : reg::View::kDefault;
    code = read_code(reg::read_value(root, other, subkey, name_or_default(name), value));
  }
  return code;
}

// Writes always go to the default view. A NULL subkey is rejected before the root is checked, so
// it gives kRegArgumentMissing even for an unknown root.
int write_value(unsigned int root_key, const char* subkey, const char* name, const reg::Value& value) {
  if (subkey == nullptr) return kRegArgumentMissing;
  reg::Root root;
  if (!root_of(root_key, root)) return kRegCouldNotOpenKey;
  return write_code(reg::write_value(root, reg::View::kDefault, subkey, name_or_default(name), value));
}

// No separator is added after app_str: "ABC" gives "Software\QW\ABC".
std::string app_key(const char* app_str) { return std::string("Software\\QW\\") + app_str; }

}  // namespace

int RegReadStringExt(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                     unsigned char* userString, unsigned int userStringSize, unsigned int* prealStringSize,
                     unsigned int access_type) {
  if (userSubKeyName == nullptr || prealStringSize == nullptr) return kRegArgumentMissing;
  // Bit 0 reads the default view and bit 1 the other. Both bits read the default view first and
  // fall back on failure. Neither bit reads nothing.
  const unsigned int views = access_type & kRegEitherView;
  if (views == 0) return kRegCouldNotOpenKey;
  const reg::View first = (views & kRegDefaultView) != 0 ? reg::View::kDefault : reg::View::kOther;
  reg::Value value;
  const int code = read_value(userRootKey, userSubKeyName, userValName, first, views == kRegEitherView, value);
  if (code != kRegOk) return code;

  // needed counts the terminating NUL once. A stored "ab\0" (3 bytes) needs 3, a stored "ab" (2
  // bytes) also needs 3, and an empty value needs 1.
  const bool terminated = !value.data.empty() && value.data.back() == 0;
  const std::size_t needed = value.data.size() + (terminated ? 0 : 1);
  if (needed > 0xFFFFFFFFu) return kRegCouldNotAccessValue;
  *prealStringSize = static_cast<unsigned int>(needed);
  // For another type, *prealStringSize is overwritten with the raw size before kRegIncorrectType,
  // so the caller still learns the value's size.
  if (value.type != reg::kTypeString && value.type != reg::kTypeExpandString) {
    *prealStringSize = static_cast<unsigned int>(value.data.size());
    return kRegIncorrectType;
  }
  // A NULL buffer is a size query: the size is already stored and userStringSize is not looked at.
  if (userString == nullptr) return kRegOk;
  if (userStringSize < needed) return kRegBufferTooSmall;
  if (!value.data.empty()) std::memcpy(userString, value.data.data(), value.data.size());
  if (!terminated) userString[value.data.size()] = 0;
  return kRegOk;
}

int RegReadString(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                  unsigned char* userString, unsigned int userStringSize, unsigned int* prealStringSize) {
  return RegReadStringExt(userRootKey, userSubKeyName, userValName, userString, userStringSize, prealStringSize,
                          kRegDefaultView);
}

int RegReadULong(unsigned int userRootKey, const char* userSubKeyName, const char* userValName, uint32_t* userULong) {
  if (userSubKeyName == nullptr || userULong == nullptr) return kRegArgumentMissing;
  reg::Value value;
  const int code = read_value(userRootKey, userSubKeyName, userValName, reg::View::kDefault, false, value);
  if (code != kRegOk) return code;
  // The bytes are taken least significant first, so 01 00 00 00 gives 1 on any host.
  if (value.type != reg::kTypeDword || value.data.size() != 4) return kRegIncorrectType;
  *userULong = static_cast<uint32_t>(value.data[0]) | (static_cast<uint32_t>(value.data[1]) << 8) |
               (static_cast<uint32_t>(value.data[2]) << 16) | (static_cast<uint32_t>(value.data[3]) << 24);
  return kRegOk;
}

int RegReadBinary(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                  unsigned char* userData, unsigned int userDataSize, unsigned int* prealDataSize) {
  if (userSubKeyName == nullptr || prealDataSize == nullptr) return kRegArgumentMissing;
  reg::Value value;
  const int code = read_value(userRootKey, userSubKeyName, userValName, reg::View::kDefault, false, value);
  if (code != kRegOk) return code;
  // The size is stored before the type check, so a value of the wrong type still reports it.
  if (value.data.size() > 0xFFFFFFFFu) return kRegCouldNotAccessValue;
  *prealDataSize = static_cast<unsigned int>(value.data.size());
  if (value.type != reg::kTypeBinary) return kRegIncorrectType;
  if (userData == nullptr) return kRegOk;
  if (userDataSize < value.data.size()) return kRegBufferTooSmall;
  if (!value.data.empty()) std::memcpy(userData, value.data.data(), value.data.size());
  return kRegOk;
}

int RegWriteString(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                   const char* userString) {
  // Only a NULL string is checked here; a NULL subkey is rejected by write_value.
  if (userString == nullptr) return kRegArgumentMissing;
  return write_value(userRootKey, userSubKeyName, userValName, reg::string_value(userString));
}

int RegWriteULong(unsigned int userRootKey, const char* userSubKeyName, const char* userValName, uint32_t userULong) {
  return write_value(userRootKey, userSubKeyName, userValName, reg::dword_value(userULong));
}

int RegWriteBinary(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                   const unsigned char* userData, unsigned int userDataSize) {
  // A NULL pointer with size 0 writes a binary value with no data.
  if (userData == nullptr && userDataSize != 0) return kRegArgumentMissing;
  reg::Value value;
  value.type = reg::kTypeBinary;
  if (userDataSize != 0) value.data.assign(userData, userData + userDataSize);
  return write_value(userRootKey, userSubKeyName, userValName, value);
}

// The user's value is read in the default view only, the machine's in either view; the result
// depends on which reads succeed and whether the values agree.
int find_data_dir(int force, const char* app_str, char* data_dir) {
  if (app_str == nullptr || data_dir == nullptr) return kDataDirArgumentMissing;
  const std::string key = app_key(app_str);
  unsigned char user[kMaxPath] = "";
  unsigned char machine[kMaxPath] = "";
  unsigned int size = 0;
  int result;
  const int user_read =
      RegReadStringExt(kRegKeyCurrentUser, key.c_str(), "DataDir", user, sizeof user, &size, kRegDefaultView);
  // With no machine's value the result is kDataDirNone. With the user's value or key missing, the
  // machine's value is copied to the user. Any other failure leaves the user's value alone.
  if (user_read < 0) {
    // From here on `user` holds the machine's value, which is what data_dir receives.
    user[0] = '\0';
    if (RegReadStringExt(kRegKeyLocalMachine, key.c_str(), "DataDir", user, sizeof user, &size, kRegEitherView) < 0) {
      // Cleared again so that data_dir stays untouched when neither value could be read.
      user[0] = '\0';
      result = kDataDirNone;
    } else if (user_read == kRegValueDoesNotExist || user_read == kRegKeyDoesNotExist) {
      const bool copied =
          RegWriteString(kRegKeyCurrentUser, key.c_str(), "DataDir", reinterpret_cast<const char*>(user)) >= 0;
      result = copied ? kDataDirAgreed : kDataDirMachineNotCopied;
    } else {
      // The user's value exists but does not fit the buffer, is not a string
      // or cannot be read: it is the user's and stays; the machine's is used.
      result = kDataDirMachineNotCopied;
    }
  } else if (RegReadStringExt(kRegKeyLocalMachine, key.c_str(), "DataDir", machine, sizeof machine, &size,
                              kRegEitherView) < 0) {
    // The machine's value is unreadable, so the user's value is kept as read.
    result = kDataDirUserOnly;
  } else if (platform::StrNICmp(reinterpret_cast<const char*>(user), reinterpret_cast<const char*>(machine),
                                sizeof user) == 0) {
    result = kDataDirAgreed;
  } else {
    result = kDataDirDiffer;
    // force 1 takes the machine's value for data_dir without touching the registry. force 2 also
    // writes it to the user, and only a successful write turns the result into kDataDirAgreed.
    // force 0 or below keeps the user's value.
    if (force >= 1) {
      std::memcpy(user, machine, sizeof user);
      if (force == 2 &&
          RegWriteString(kRegKeyCurrentUser, key.c_str(), "DataDir", reinterpret_cast<const char*>(machine)) >= 0) {
        result = kDataDirAgreed;
      }
    }
  }
  // An empty chosen value leaves data_dir as the caller filled it; a value read into a kMaxPath
  // buffer fits a data_dir of that size.
  if (user[0] != '\0') std::strcpy(data_dir, reinterpret_cast<const char*>(user));
  return result;
}

}  // namespace util
