// Application identification of the QW product family: the application table
// behind "Software\QW\<key>", the registration and lookup of an application's
// executable, installation and data directories, and the numbering of module
// kinds (the bin identifier that data files carry).
#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

inline constexpr int kQwAppCount = 20;

// Application keys by application index (upper case, 3 to 8 letters).
extern const char* const qw_app_str[kQwAppCount];

// The executable's file name of each application, found below its
// installation directory.
extern const char* const qw_app_exe[kQwAppCount];

// Suffix of the first-line identification of application 19's setup files.
extern const char* const kQwApp19SetupSuffix;

// Entries of the file dialog's directory history as last seeded by
// register_qw_app (and advanced by the file dialog with history).
extern int dir_history_count;

struct app_module_entry {
  int16_t module_type;
  char module_name[20];
  char short_name[10];
  int32_t bin_ident;
};

// The module table of an application index, or NULL (count 0).
const app_module_entry* app_module_table(int app_type, std::size_t* count);

// Records the application in the registry: machine "InstallDir", user
// "FilePath" and "DataDir", and seeds the file dialog's directory history
// ("FileDialog\FileDir1" .. 7) with the home directory.
//  filename: executable name or path; NULL only seeds the history.
//  force < 0: filename is the executable's path and its directory the home
//  directory; nothing is seeded. force >= 0: filename is resolved in the
//  program's directory, which is the home directory; force > 0 rewrites the
//  values that force 0 keeps.
//  data_dir (260 bytes, may be NULL): in: the wanted data directory or "";
//  out: the user's data directory with a trailing separator (when it fits).
// 0, or the negative result of the failing step (kRegArgumentMissing for an
// application index outside 0 .. 19).
int register_qw_app(int app_type, const char* filename, int force, char* data_dir);

// Finds the application's executable: the user's or the machine's "FilePath",
// else the executable below "InstallDir". filename (260 bytes): in a default
// path, out the path found. select non-zero lets the user confirm the path in
// the file dialog. 0 or the result of writing the user's "FilePath"; -1 when
// nothing was found or the dialog was cancelled. Application 10 never asks:
// it gives the failed read's code or -1.
int find_qw_app(int app_type, char* filename, int select);

// The bin identifier of a module type of an application.
int32_t get_app_ident(int app_type, int module_type);

// srv_name (20 bytes, may be NULL) := the model name with this bin identifier,
// or empty.
void get_srv_name(int32_t bin_ident, char* srv_name);

}  // namespace util
