// A file object of the data file library for one input, allocated as its
// callers allocate it (delete_file frees it).
#pragma once

#include <cstdlib>

#include "datafile/file.h"

namespace mrz_fuzz {

struct FileObject {
  datafile::_file_class* f = static_cast<datafile::_file_class*>(std::malloc(sizeof(datafile::_file_class)));
  FileObject() {
    if (f == nullptr) std::abort();
    datafile::create_empty_file(f);
  }
  ~FileObject() { datafile::delete_file(f); }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
};

}  // namespace mrz_fuzz
