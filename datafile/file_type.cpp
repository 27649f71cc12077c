/*
 * Decides which application of the family owns a .set or .qdf file by opening it once and testing
 * it against each application's identification text in index order. The extension picks the test:
 * setup files go through matches_setup_file, data files through matches_data_file. Most indices
 * are checked with valid_qwfile on the open object. Index 7 uses valid_kep_file, and indices 13
 * and 19 check the file by name with check_if_valid. After the open, the object is released with
 * unlink_qwfile on both the failure and the success path.
 */
#include "datafile/file_type.h"

#include <string>

#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "support/config_file.h"
#include "support/paths.h"
#include "support/qw_app.h"

namespace util {

namespace {

std::string framed(const std::string& text) { return "\x04" + text + "\x04"; }

// The application indices never reported.
bool skipped(int i) { return i == 1 || i == 8 || i == 9 || i == 10; }

bool matches_setup_file(datafile::_file_class* f, const char* filename, int i) {
  const std::string key = qw_app_str[i];
  switch (i) {
    case 0:
      return datafile::valid_qwfile(f, framed("HKT Setup Script File").c_str(), 0) != 0;
    case 2:
      return datafile::valid_qwfile(f, framed("KIRTE Setup Script File").c_str(), 0) != 0;
    case 7:
      return datafile::valid_kep_file(f, framed(key + " Setup File").c_str()) != 0;
    case 13:
      // check_if_valid reports a match with 0, while the datafile checks report one with nonzero.
      return check_if_valid(filename, key.c_str()) == 0;
    case 19:
      return check_if_valid(filename, (key + kQwApp19SetupSuffix).c_str()) == 0;
    default:
      return datafile::valid_qwfile(f, framed(key + " Setup File").c_str(), 0) != 0;
  }
}

bool matches_data_file(datafile::_file_class* f, const char* filename, int i) {
  const std::string id = framed(std::string(qw_app_str[i]) + " Setup & Data File");
  switch (i) {
    case 0:
      for (const char* text : {"", "HKT Flow Data File", "HKT FCS Data File", "HKT DLL Data File"}) {
        // The empty entry stands for the application's own data-file id, so that id is tried
        // before the three HKT texts.
        const std::string candidate = *text == '\0' ? id : framed(text);
        if (datafile::valid_qwfile(f, candidate.c_str(), 0) != 0) return true;
      }
      return false;
    case 2:
      return datafile::valid_qwfile(f, framed("KIRTE Setup & Data File").c_str(), 0) != 0;
    case 7:
      return datafile::valid_kep_file(f, id.c_str()) != 0;
    case 13:
    case 19:
      return check_if_valid(filename, id.c_str()) == 0;
    default:
      return datafile::valid_qwfile(f, id.c_str(), 0) != 0;
  }
}

}  // namespace

int check_qw_file_type(const char* filename) {
  if (filename == nullptr) return -1;
  char ext[kSplitExtSize];
  fnsplit(filename, nullptr, nullptr, nullptr, ext);
  for (char* c = ext; *c != '\0'; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  const std::string extension = ext;
  const bool setup_file = extension == ".set";
  if (!setup_file && extension != ".qdf") return -1;

  datafile::_file_class f;
  datafile::create_empty_file(&f);
  if (datafile::open_qwfile(&f, filename, nullptr) < 0) {
    // The error is read before unlink_qwfile releases the object, and is then returned negated.
    const int error = f.error;
    datafile::unlink_qwfile(&f);
    return -error;
  }
  int result = -1;
  // The loop ends at the first match, so the lowest matching index wins.
  for (int i = 0; i < kQwAppCount && result < 0; ++i) {
    if (skipped(i)) continue;
    if (setup_file ? matches_setup_file(&f, filename, i) : matches_data_file(&f, filename, i)) result = i;
  }
  datafile::unlink_qwfile(&f);
  return result;
}

}  // namespace util
