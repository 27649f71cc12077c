// Registry access in the style of the programmer's toolbox, over the registry
// store (platform/registry), and the lookup of an application's data
// directory.
//
// Layout of an application's values (under "Software\QW\<key>"):
//   current user: "DataDir", "FilePath"; subkeys "FileDialog" ("FileDir1" ..
//   "FileDir7"), "OpenedFiles", "PanelAttr[<suffix>]", "AppSettings";
//   machine: "InstallDir", "DataDir", "FilePath".
#pragma once

#include <cstdint>

namespace util {

// Predefined root keys.
inline constexpr unsigned int kRegKeyCurrentUser = 0x80000001u;
inline constexpr unsigned int kRegKeyLocalMachine = 0x80000002u;

// Results of the registry functions.
inline constexpr int kRegOk = 0;
inline constexpr int kRegBufferTooSmall = -57;
inline constexpr int kRegArgumentMissing = -65;
inline constexpr int kRegCouldNotOpenKey = -5065;      // "Could not open Registry Key"
inline constexpr int kRegCouldNotAccessValue = -5067;  // "Could not access Registry Value"
inline constexpr int kRegValueDoesNotExist = -5068;    // "Registry Value does not exist"
inline constexpr int kRegIncorrectType = -5069;        // "Incorrect type for Registry Value"
inline constexpr int kRegKeyDoesNotExist = -5070;      // "Registry Key does not exist"

// access_type of RegReadStringExt: bit 0 the default view, bit 1 the other
// view (the 64-bit view of a 32-bit build, the 32-bit view of a 64-bit one);
// 3 tries the default view and then the other.
inline constexpr unsigned int kRegDefaultView = 1;
inline constexpr unsigned int kRegOtherView = 2;
inline constexpr unsigned int kRegEitherView = 3;

// Reads a string (or unexpanded expandable string) value. userValName NULL or
// "" names the key's default value. *prealStringSize receives the bytes the
// value needs with its terminating NUL. userString NULL: a size query. A
// buffer smaller than that: kRegBufferTooSmall and nothing copied. A stored
// string without a terminating NUL is terminated in the buffer.
int RegReadStringExt(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                     unsigned char* userString, unsigned int userStringSize, unsigned int* prealStringSize,
                     unsigned int access_type);

// The same in the default view.
int RegReadString(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                  unsigned char* userString, unsigned int userStringSize, unsigned int* prealStringSize);

// A 32-bit number value; another type or size gives kRegIncorrectType.
int RegReadULong(unsigned int userRootKey, const char* userSubKeyName, const char* userValName, uint32_t* userULong);

// A binary value: *prealDataSize receives its size; userData NULL: a size
// query; a buffer smaller than the value: kRegBufferTooSmall.
int RegReadBinary(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                  unsigned char* userData, unsigned int userDataSize, unsigned int* prealDataSize);

// Writes create the key. A store that cannot be read or parsed gives
// kRegCouldNotOpenKey; a store that cannot be written kRegCouldNotAccessValue.
int RegWriteString(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                   const char* userString);
int RegWriteULong(unsigned int userRootKey, const char* userSubKeyName, const char* userValName, uint32_t userULong);
int RegWriteBinary(unsigned int userRootKey, const char* userSubKeyName, const char* userValName,
                   const unsigned char* userData, unsigned int userDataSize);

// Results of find_data_dir.
enum DataDirResult {
  kDataDirArgumentMissing = -1,  // app_str or data_dir is NULL
  kDataDirNone = 0,              // no "DataDir" at all
  kDataDirUserOnly = 1,          // only the user's value
  kDataDirMachineNotCopied = 2,  // the machine's value, not copied to the user: the copy failed, or
                                 // the user's value exists but cannot be used
  kDataDirDiffer = 3,            // both exist and differ (force 2: the copy failed)
  kDataDirAgreed = 4,            // both equal (ignoring case), or the machine's value copied
};

// The data directory of the application "Software\QW\<app_str>", reconciling
// the user's and the machine's "DataDir". force 0 (or negative) prefers the
// user's value, 1 the machine's, 2 also copies the machine's to the user.
// data_dir (260 bytes) receives the chosen value only when it is not empty.
//
// Besides force 2 on a user's value that was read and differs, the machine's
// value is copied to the user only when the user's value or key does not
// exist. A user's value that exists but cannot be used (longer than 259
// characters, not a string, or in a store that cannot be read) is never
// overwritten, whatever force: the machine's value goes to data_dir and the
// result is kDataDirMachineNotCopied (kDataDirNone without a machine's value).
int find_data_dir(int force, const char* app_str, char* data_dir);

}  // namespace util
