#include "datafile/qw_file.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/runtime_file.h"
#include "support/paths.h"

namespace datafile {

_bin_para_header QWbin_hdr{};
int32_t bin_para_found = 0;

namespace {

using blocks::refuse;

constexpr int kLineSize = 128;      // one read of a text line
constexpr int kLongLineSize = 256;  // continuation of a line that did not fit
constexpr int kMaxFailedReads = 100;
// No section of the format is longer than 64 KiB, so no search needs more
// line reads than this; it bounds every line walk over a hostile file.
constexpr int kMaxLineReads = 0x10000;
constexpr int32_t kMaxInfoLength = 0x7FFF;
constexpr int32_t kMaxSetupLength = 0xFFFF;
constexpr char kEndLine[] = "*END";
constexpr uint8_t kBinParaTagBytes[16] = {'B', 'I', 'N', '_', 'P', 'A', 'R', 'A',
                                          '_', 'B', 'E', 'G', 'I', 'N', ':', '\0'};
constexpr size_t kBinParaTagSize = sizeof kBinParaTagBytes;
// Tag, length word and the binary parameter header behind it.
constexpr size_t kBinParaSpan = kBinParaTagSize + 4 + kBinParaHeaderSize;

// Reopens a closed object for the length of one call and closes it again on
// every path, so the object ends in the state it began in; an open object
// goes on only while its path still names its file (reopen_file). A refusal
// recorded with refuse() keeps its code across the closing.
class ReopenScope {
 public:
  explicit ReopenScope(_file_class* f) : f_(f) {
    if (f_ == nullptr || f_->state == kNoFile) return;
    const bool closed = f_->state == kClosed;
    if (reopen_file(f_) < 0) return;
    reopened_ = closed;
    ok_ = true;
  }
  ~ReopenScope() {
    if (reopened_ && close_file(f_) == 0 && refused_ != QWFILE_CLOSED) f_->error = refused_;
  }
  ReopenScope(const ReopenScope&) = delete;
  ReopenScope& operator=(const ReopenScope&) = delete;
  bool ok() const { return ok_; }
  // The call refuses with `code`: its failure result.
  template <typename T>
  T refuse(T failure, int code) {
    refused_ = code;
    f_->error = code;
    return failure;
  }

 private:
  _file_class* f_;
  bool reopened_ = false;
  bool ok_ = false;
  int refused_ = QWFILE_CLOSED;
};

bool ensure_header(_file_class* f) {
  if (f->header == nullptr) f->header = static_cast<_qwfile_header*>(std::calloc(1, sizeof(_qwfile_header)));
  return f->header != nullptr;
}

// Seeks to 0, reads the header image and seeks to 0 again; true when all 42
// bytes were there and their words sum to 0x55AA.
bool header_test(_file_class* f, uint8_t image[kHeaderSize]) {
  if (seek_file(f, 0, rt::kFromStart) < 0) return false;
  const int64_t n = read_file(f, image, kHeaderSize);
  seek_file(f, 0, rt::kFromStart);
  return n == static_cast<int64_t>(kHeaderSize) && header_image_valid(image);
}

// Seeks to an offset taken from a file: only offsets from 1 up to the end of
// the file are followed. The new position, or -1.
int64_t seek_inside(_file_class* f, int64_t offset) {
  const int64_t size = size_file(f);
  if (size < 0 || offset < 1 || offset > size) return -1;
  return seek_file(f, offset, rt::kFromStart);
}

// True when [offset, offset + length) lies inside the file.
bool range_inside(_file_class* f, int64_t offset, int64_t length) {
  const int64_t size = size_file(f);
  return size >= 0 && offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Reads lines (normalised) from the current position; visit() returns true to
// stop. Ends at the end of the file or an error, after kMaxFailedReads failed
// reads, or after kMaxLineReads reads.
template <typename Visit>
void walk_lines(_file_class* f, Visit visit) {
  char line[kLineSize];
  int failed = 0;
  for (int reads = 0; reads < kMaxLineReads && f->error == QWFILE_CLOSED; ++reads) {
    if (read_file_c(f, line, kLineSize) < 0) {
      if (++failed >= kMaxFailedReads) return;
      continue;
    }
    qw_strcompress(line);
    if (visit(line)) return;
  }
}

struct Validation {
  int result;
  uint16_t bin_identifier;
};

// The checks of valid_qwfile and valid_qwfile_ext; any_bin_identifier is the
// _ext form (its fallback has no bin identifier condition).
Validation validate(_file_class* f, const char* identifier, uint16_t bin_identifier, bool any_bin_identifier) {
  ReopenScope scope(f);
  if (!scope.ok() || !ensure_header(f)) return {0, 0};
  _qwfile_header& h = *f->header;
  uint8_t image[kHeaderSize];
  int rev = 0;
  if (header_test(f, image)) {
    blocks::take_header(&h, decode_header(image));
    blocks::show_header(&h);
    rev = h.revision & 0xF;
    if (h.info_length > 0 && seek_inside(f, h.info_offset) < 1) {
      h.valid_marker = kInvalidMarker;
      return {0, 0};
    }
  } else {
    h.valid_marker = kInvalidMarker;
  }
  const uint16_t bin_out = rev > 11 ? static_cast<uint16_t>(h.revision >> 4) : 0;
  if (h.info_length < 1) {
    if (h.valid_marker == kValidMarker) return {rev, bin_out};
    return {0, 0};
  }
  if (identifier == nullptr) return {0, 0};
  bool seen = false;
  bool found = false;
  if (f->error == QWFILE_CLOSED) {
    bool inside = false;
    walk_lines(f, [&](const char* line) {
      if (!inside) {
        inside = std::strcmp(line, kInfoSection) == 0;
        return false;
      }
      if (std::strcmp(line, kEndLine) == 0) return true;
      if (contains(line, "HKT")) seen = true;
      if (contains(line, identifier)) found = true;
      return found;
    });
  }
  if (!found && seen && rev != 0 && (any_bin_identifier || bin_identifier == 1) &&
      std::strcmp(identifier, kDllDataFileId) == 0)
    found = true;
  if (found && rev != 0) return {rev, bin_out};
  return {found ? 1 : 0, 0};
}

// Builds the path of open_qwfile and create_qwfile into out (kPathCapacity
// bytes): false when a part of fname would be cut or the path does not fit.
bool qw_path(const char* fname, const char* ext, char* out) {
  if (fname == nullptr) return false;
  if (ext == nullptr) {
    const size_t n = std::strlen(fname);
    if (n >= kPathCapacity) return false;
    std::memcpy(out, fname, n + 1);
    return true;
  }
  const char* given = fname;
  while (*given == ' ') ++given;
  if (std::strlen(given) >= kPathCapacity) return false;
  char drive[3], dir[256], name[256], old_ext[32];
  util::fnsplit(given, drive, dir, name, old_ext);
  // Every part must have come back whole: together they are the path given.
  const std::string whole = std::string(drive) + dir + name + old_ext;
  if (whole != given) return false;
  const std::string path = std::string(drive) + dir + name + ext;
  if (path.size() >= kPathCapacity) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

int refuse_path(_file_class* f) {
  if (f != nullptr) f->error = QWFILE_OPEN;
  return -1;
}

// Length of a text as write_file_c writes it (a CR before every LF).
size_t written_length(const char* s) {
  size_t n = 0;
  for (; *s != '\0'; ++s) n += *s == '\n' ? 2 : 1;
  return n;
}

// A write of the sections or the area behind the writers' step: whether the
// front keeps its places and sizes, and whether the writer committed its
// header.
struct Front {
  // The file goes on behind the first block's offset (blocks, counted or left
  // by a writer that ended before counting its block, or other bytes): every
  // section and the area keep their places and sizes, so that what lies
  // behind them stays where the header says the blocks start. A header left
  // from a file since cut or created anew has nothing behind it to keep.
  bool fixed = false;
  bool committed = false;
};

// The record `updated`, for which the section bytes are written, goes to
// offset 0 and into the object's record: 0, or -1 (the record unchanged).
int32_t commit_header(_file_class* f, Front& front, _qwfile_header updated, int64_t pos) {
  if (!blocks::store_header(f, updated, pos)) return -1;
  blocks::take_header(f->header, updated);
  front.committed = true;
  return 0;
}

// In front of bytes behind the sections a setup section of `length` bytes is
// written only over the one there, at its place and of its size.
bool setup_fits_in_place(_file_class* f, const Front& front, uint64_t length) {
  const _qwfile_header& h = *f->header;
  return !front.fixed || (length == h.setup_length && tell_file(f) == int64_t{h.setup_offset});
}

bool writable(_file_class* f) {
  if (f == nullptr) return false;
  if (f->state != kOpen) {
    f->error = f->state == kNoFile ? QWFILE_EMPTY : QWFILE_REFUSED;
    return false;
  }
  if (f->header == nullptr) f->error = QWFILE_REFUSED;
  return f->header != nullptr;
}

// The file as it was before a failed write of the sections or the area: what
// the write appended is cut off, the header on disk (when there was one) is
// the one found, and the position is where the write started.
void undo_front_write(_file_class* f, int64_t size, const _qwfile_header* disk, int64_t at) {
  const int code = f->error;
  const int64_t now = size_file(f);
  if (now > size) rt::SetFileSize(f->handle, size);
  if (disk != nullptr) {
    uint8_t held[kHeaderSize], found[kHeaderSize];
    _qwfile_header h = *disk;
    prepare_hdr_chksum(&h);
    encode_header(h, held);
    if (seek_file(f, 0, rt::kFromStart) != 0 || read_file(f, found, kHeaderSize) != int64_t{kHeaderSize} ||
        std::memcmp(held, found, kHeaderSize) != 0)
      blocks::store_header(f, h, at);
  }
  seek_file(f, at, rt::kFromStart);
  f->error = code;
}

// Runs a writer of the sections or the area behind the step every data file
// writer takes (blocks::WriterLock): write(front) runs under the file's
// writer lock, at the position the caller chose, with the record holding the
// header on disk when there is one. A refusal of the step gives `failure`
// with its error code, nothing written. A write that does not commit its
// header leaves the file and the record as they were (what it appended is cut
// off). One that moves the front where nothing lay behind it cuts the bytes
// of the old sections behind the new first block's offset, which no header
// describes any more.
template <typename Write>
int32_t under_writer_lock(_file_class* f, int32_t failure, Write write) {
  const int64_t at = tell_file(f);
  if (at < 0) return failure;
  blocks::WriterLock lock(f);
  bool on_disk = false;
  int code = lock.begin(&on_disk);
  const int64_t size = code == QWFILE_CLOSED ? size_file(f) : -1;
  if (code == QWFILE_CLOSED && (size < 0 || seek_file(f, at, rt::kFromStart) != at)) code = QWFILE_TELL;
  if (code != QWFILE_CLOSED) return refuse(f, failure, code);
  const _qwfile_header disk = *f->header;
  Front front;
  front.fixed = on_disk && size > int64_t{disk.first_block_offset};
  const int32_t result = write(front);
  if (!front.committed) {
    undo_front_write(f, size, on_disk ? &disk : nullptr, at);
    return result;
  }
  lock.keep();
  const int64_t first = f->header->first_block_offset;
  if (on_disk && !front.fixed && size_file(f) > first) {
    const int64_t pos = tell_file(f);
    rt::SetFileSize(f->handle, first);
    if (pos >= 0) seek_file(f, std::min(pos, first), rt::kFromStart);
  }
  return result;
}

// The line written for one identification item; continuation switches on
// behind the CONTENTS item.
std::string info_line(const char* item, bool& continuation) {
  static const struct {
    const char* key;
    const char* label;
  } kLabels[] = {
      {"TITLE : ", "  Title     : "},   {"VERSION : ", "  Version   : "},  {"REVISION : ", "  Revision  : "},
      {"DATE : ", "  Date      : "},    {"TIME : ", "  Time      : "},     {"AUTHOR : ", "  Author    : "},
      {"COMPANY : ", "  Company   : "}, {"CONTENTS : ", "  Contents  : "},
  };
  constexpr size_t kMaxKey = 11;
  if (continuation) return std::string(14, ' ') + item + "\n";
  const char* colon = std::strchr(item, ':');
  if (colon != nullptr) {
    size_t key_len = static_cast<size_t>(colon - item) + 1;
    if (colon[1] != '\0') ++key_len;
    if (key_len <= kMaxKey) {
      for (const auto& l : kLabels) {
        if (std::strlen(l.key) == key_len && std::strncmp(item, l.key, key_len) == 0) {
          if (std::strcmp(l.key, "CONTENTS : ") == 0) continuation = true;
          return std::string(l.label) + (item + key_len) + "\n";
        }
      }
    }
  }
  return std::string("  ") + item + "\n";
}

int32_t put_identification(_file_class* f, Front& front, const char* identifier, uint16_t bin_identifier,
                           const char* info) {
  std::vector<std::string> lines;
  lines.push_back(std::string("*IDENTIFICATION\n  ID        : ") + (identifier != nullptr ? identifier : "") + "\n");
  if (info != nullptr) {
    char** items = qw_strconvert(info);
    if (items == nullptr) return -1;
    bool continuation = false;
    for (char** it = items; *it != nullptr; ++it) lines.push_back(info_line(*it, continuation));
    qw_strfree(items);
  }
  lines.emplace_back("*END\n\n");
  size_t total = 0;
  for (const auto& l : lines) total += written_length(l.c_str());
  if (total > static_cast<size_t>(kMaxInfoLength)) return refuse(f, -1, QWFILE_OVERFLOW);

  _qwfile_header h = *f->header;
  h.revision = static_cast<uint16_t>(bin_identifier | 0x000F);
  h.info_offset = static_cast<int32_t>(kHeaderSize);
  if (seek_file(f, h.info_offset, rt::kFromStart) != h.info_offset) return -1;
  int32_t written = 0;
  for (const auto& l : lines) {
    const int r = write_file_c(f, l.c_str());
    if (r < 0) return -1;
    written += r;
  }
  h.info_length = static_cast<int16_t>(written);
  const int64_t pos = tell_file(f);
  if (pos < 0 || pos > INT32_MAX) return -1;
  h.setup_offset = h.first_block_offset = h.meas_info_offset = static_cast<int32_t>(pos);
  h.setup_length = 0;
  h.block_count = 0;
  h.data_block_length = 0;
  h.no_of_meas_blocks = 0;
  h.meas_block_length = 0;
  h.long_block_count = 0;
  h.valid_marker = kValidMarker;
  h.block_ext_length = static_cast<uint16_t>(4 * (bin_identifier >> 12));
  if (commit_header(f, front, h, pos) != 0) return -1;
  blocks::show_header(f->header);
  return 0;
}

// Header update behind a setup section of setup_length bytes.
int32_t finish_setup(_file_class* f, Front& front, int32_t setup_length) {
  const int64_t pos = tell_file(f);
  if (pos < 0 || pos > INT32_MAX) return refuse(f, -1, QWFILE_OVERFLOW);
  _qwfile_header h = *f->header;
  h.setup_length = static_cast<uint16_t>(setup_length);
  // A section rewritten in place in front of blocks leaves the area and the
  // blocks behind it where they are.
  if (!front.fixed) h.first_block_offset = h.meas_info_offset = static_cast<int32_t>(pos);
  return commit_header(f, front, h, pos);
}

int32_t put_binary_setup(_file_class* f, Front& front, const char* body) {
  if (body == nullptr) return refuse(f, -1, QWFILE_REFUSED);
  const uint32_t length = load_u32(reinterpret_cast<const uint8_t*>(body));
  static const char kHead[] = "*SETUP_";  // written with its NUL
  static const char kTail[] = "*END";
  if (length > static_cast<uint32_t>(kMaxSetupLength) - sizeof kHead - sizeof kTail)
    return refuse(f, -1, QWFILE_OVERFLOW);
  if (!setup_fits_in_place(f, front, uint64_t{length} + sizeof kHead + sizeof kTail))
    return refuse(f, -1, QWFILE_REFUSED);
  if (write_file(f, kHead, sizeof kHead) < 0 || write_file(f, body + 4, length) < 0 ||
      write_file(f, kTail, sizeof kTail) < 0)
    return -1;
  return finish_setup(f, front, static_cast<int32_t>(sizeof kHead + length + sizeof kTail));
}

int32_t put_text_setup(_file_class* f, Front& front, const char* body) {
  if (body == nullptr) return refuse(f, -1, QWFILE_REFUSED);
  int offs = 0;
  char** items = qw_strconvert_ext(body, &offs);
  if (items == nullptr) return -1;
  const char* bin = body + offs + 1;
  // The binary part starts with the tag and its NUL; strncmp stops at the
  // caller's NUL when there is none.
  const bool has_bin = std::strncmp(bin, kBinParaTag, kBinParaTagSize) == 0;
  const uint32_t bin_length = has_bin ? load_u32(reinterpret_cast<const uint8_t*>(bin + kBinParaTagSize)) : 0;
  uint64_t total = written_length("*SETUP\n") + written_length("*END\n\n");
  for (char** it = items; *it != nullptr; ++it) total += 2 + written_length(*it) + written_length("\n");
  if (has_bin) total += written_length("*END\n\n") + kBinParaTagSize + 4 + uint64_t{bin_length} + written_length("\n");
  if (total > static_cast<uint64_t>(kMaxSetupLength) || !setup_fits_in_place(f, front, total)) {
    qw_strfree(items);
    return refuse(f, -1, total > static_cast<uint64_t>(kMaxSetupLength) ? QWFILE_OVERFLOW : QWFILE_REFUSED);
  }
  bool ok = write_file_c(f, "*SETUP\n") >= 0;
  for (char** it = items; ok && *it != nullptr; ++it)
    ok = write_file_c(f, "  ") >= 0 && write_file_c(f, *it) >= 0 && write_file_c(f, "\n") >= 0;
  qw_strfree(items);
  if (ok && has_bin)
    ok = write_file_c(f, "*END\n\n") >= 0 && write_file(f, bin, kBinParaTagSize) >= 0 &&
         write_file(f, bin + kBinParaTagSize, 4 + int64_t{bin_length}) >= 0 && write_file_c(f, "\n") >= 0;
  if (!ok || write_file_c(f, "*END\n\n") < 0) return -1;
  return finish_setup(f, front, static_cast<int32_t>(total));
}

}  // namespace

int open_qwfile(_file_class* fileptr, const char* fname, const char* ext) {
  if (fileptr == nullptr) return -1;
  char path[kPathCapacity];
  if (!qw_path(fname, ext, path)) return refuse_path(fileptr);
  if (open_file(fileptr, path) < 0) return -1;
  close_file(fileptr);
  blocks::forget_record(fileptr->header);
  return ensure_header(fileptr) ? 1 : -1;
}

int create_qwfile(_file_class* fileptr, const char* fname, const char* ext) {
  if (fileptr == nullptr) return -1;
  char path[kPathCapacity];
  if (!qw_path(fname, ext, path)) return refuse_path(fileptr);
  if (create_file(fileptr, path) < 0) return -1;
  // The new file holds no header yet, and the record says so (a record kept
  // from an earlier file would describe that file).
  blocks::forget_record(fileptr->header);
  if (fileptr->header != nullptr) *fileptr->header = _qwfile_header{};
  return ensure_header(fileptr) ? 1 : -1;
}

int unlink_qwfile(_file_class* fileptr) {
  if (fileptr == nullptr || fileptr->state == kNoFile) return 0;
  const int r = close_and_free(fileptr);
  blocks::forget_record(fileptr->header);
  std::free(fileptr->header);
  fileptr->header = nullptr;
  return r;
}

int valid_qwfile(_file_class* fileptr, const char* identifier, uint16_t bin_identifier) {
  return validate(fileptr, identifier, bin_identifier, false).result;
}

int valid_qwfile_ext(_file_class* fileptr, const char* identifier, uint16_t* bin_identifier) {
  if (bin_identifier != nullptr) *bin_identifier = 0;
  const Validation v = validate(fileptr, identifier, 0, true);
  if (bin_identifier != nullptr) *bin_identifier = v.bin_identifier;
  return v.result;
}

int valid_kep_file(_file_class* fileptr, const char* identifier) {
  ReopenScope scope(fileptr);
  if (!scope.ok() || !ensure_header(fileptr)) return 0;
  // The older header: its first 26 bytes, read over the record without a test.
  uint8_t image[kHeaderSize];
  encode_header(*fileptr->header, image);
  uint8_t head[kKepHeaderSize];
  if (seek_file(fileptr, 0, rt::kFromStart) < 0) return 0;
  const int64_t n = read_file(fileptr, head, kKepHeaderSize);
  if (n > 0) std::memcpy(image, head, static_cast<size_t>(n));
  blocks::take_header(fileptr->header, decode_header(image));
  blocks::show_header(fileptr->header);
  if (identifier == nullptr || identifier[0] == '\0' || fileptr->error != QWFILE_CLOSED) return 0;
  const size_t id_len = std::strlen(identifier);
  bool inside = false;
  bool found = false;
  walk_lines(fileptr, [&](const char* line) {
    if (!inside) {
      inside = std::strcmp(line, kInfoSection) == 0;
      return false;
    }
    const char* at = std::strstr(line, identifier);
    found = at != nullptr && at[id_len] == '\0';
    return found;
  });
  return found ? 1 : 0;
}

int qw_strcompress(char* str) {
  if (str == nullptr) return 0;
  if (char* semi = std::strchr(str, ';')) *semi = '\0';
  if (str[0] == '\0') return 0;
  for (char* p = str; *p != '\0'; ++p)
    if (*p == '\t' || *p == '\n' || *p == '\f' || *p == '\r') *p = ' ';
  const char* src = str;
  while (*src == ' ') ++src;
  size_t out = 0;
  bool blank = false;
  for (; *src != '\0'; ++src) {
    if (*src == ' ') {
      blank = true;
      continue;
    }
    if (blank && out > 0) str[out++] = ' ';
    blank = false;
    str[out++] = *src;
  }
  str[out] = '\0';
  return static_cast<int>(out);
}

char** qw_strconvert_n(const char* p, size_t size, int* offs) {
  if (p == nullptr) return nullptr;
  const bool bounded = size != kFormatCapacity;
  // Count the strings up to the first NUL that another NUL follows.
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    const size_t len = bounded ? strnlen(p + i, size - i) : std::strlen(p + i);
    if (bounded && i + len >= size) return nullptr;
    ++count;
    i += len + 1;
    if (bounded && i >= size) return nullptr;
    if (p[i] == '\0') break;
  }
  if (i > static_cast<size_t>(INT_MAX)) return nullptr;
  auto** list = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  const char* s = p;
  for (size_t k = 0; k < count; ++k) {
    const size_t len = std::strlen(s);
    list[k] = static_cast<char*>(std::malloc(len + 1));
    if (list[k] == nullptr) {
      qw_strfree(list);
      return nullptr;
    }
    std::memcpy(list[k], s, len + 1);
    s += len + 1;
  }
  if (offs != nullptr) *offs = static_cast<int>(i);
  return list;
}

char** qw_strconvert(const char* p) { return qw_strconvert_n(p, kFormatCapacity, nullptr); }

char** qw_strconvert_ext(const char* p, int* offs) { return qw_strconvert_n(p, kFormatCapacity, offs); }

void qw_strfree(char** list) {
  if (list == nullptr) return;
  for (char** it = list; *it != nullptr; ++it) std::free(*it);
  std::free(list);
}

int32_t get_n(_file_class* fileptr, const char* keyword, const char* identifier, char* buffer, size_t capacity) {
  if (fileptr == nullptr || keyword == nullptr) return 0;
  ReopenScope scope(fileptr);
  if (!scope.ok()) return 0;
  const bool is_info = std::strcmp(keyword, kInfoSection) == 0;
  const bool is_setup = std::strcmp(keyword, kSetupSection) == 0 || std::strcmp(keyword, kBodySection) == 0;
  const bool is_bin_setup = std::strcmp(keyword, kBinSetupSection) == 0;
  if (is_setup) {
    bin_para_found = 0;
    QWbin_hdr = _bin_para_header{};
  }
  if (fileptr->header == nullptr) return 0;
  _qwfile_header& h = *fileptr->header;
  bool valid = h.valid_marker == kValidMarker;
  if (h.valid_marker != kValidMarker && h.valid_marker != kInvalidMarker) {
    uint8_t image[kHeaderSize];
    if (header_test(fileptr, image)) {
      blocks::take_header(&h, decode_header(image));
      blocks::show_header(&h);
      valid = h.info_length < 1 || seek_inside(fileptr, h.info_offset) > 0;
    }
    if (!valid) h.valid_marker = kInvalidMarker;
  }
  // Without a valid header nothing bounds a section: nothing is delivered.
  if (!valid || !(is_info || is_setup || is_bin_setup)) return 0;
  const int64_t start = is_info ? h.info_offset : h.setup_offset;
  const int32_t bound = is_info ? std::max<int32_t>(h.info_length, 0) : h.setup_length;
  // A section the file cannot hold is not read (the header does not describe
  // this file).
  if (!range_inside(fileptr, start, bound) || seek_file(fileptr, start, rt::kFromStart) != start) return 0;

  const char* name = is_info ? kInfoSection : kSetupSection;
  bool found = is_bin_setup;
  if (!found && bound > 0) {
    walk_lines(fileptr, [&](const char* line) { return found = std::strcmp(line, name) == 0; });
  }
  if (buffer == search_only()) return 0;
  if (buffer == nullptr) {
    const int32_t size = found ? bound : 0;
    blocks::tell(fileptr->header, is_info ? blocks::Told::kInfo : blocks::Told::kSetup, size);
    return size;
  }

  const size_t room = std::min(capacity, static_cast<size_t>(bound));
  if (is_bin_setup) {
    if (bound == 0) return 0;
    if (room < static_cast<size_t>(bound)) return scope.refuse(0, QWFILE_OVERFLOW);
    return read_file(fileptr, buffer, bound) == bound ? bound : 0;
  }
  if (!found) return 0;

  const std::string skip = std::string("ID : ") + (identifier != nullptr ? identifier : "");
  char line[kLineSize - 1 + kLongLineSize];
  size_t stored = 0;
  int64_t count = 0;
  bool at_end = false;
  int failed = 0;
  for (int reads = 0; reads < kMaxLineReads && fileptr->error == QWFILE_CLOSED; ++reads) {
    const int r = read_file_c(fileptr, line, kLineSize);
    if (r == -1) {
      if (++failed >= kMaxFailedReads) break;
      continue;
    }
    if (r == -3 && read_file_c(fileptr, line + kLineSize - 1, kLongLineSize) == -1) line[kLineSize - 1] = '\0';
    const size_t len = static_cast<size_t>(qw_strcompress(line));
    if (len == 0) continue;
    if (is_info && contains(line, skip.c_str())) continue;
    if (std::strcmp(line, kEndLine) == 0) {
      at_end = true;
      break;
    }
    count += static_cast<int64_t>(len) + 1;
    if (count >= static_cast<int64_t>(room)) {
      count = static_cast<int64_t>(room);
      break;
    }
    std::memcpy(buffer + stored, line, len + 1);
    stored += len + 1;
  }

  if (at_end && is_setup) {
    // The empty line behind "*END", then the binary part up to the end of the
    // section, delivered behind the last string.
    const int64_t pos = tell_file(fileptr);
    const int64_t end = int64_t{h.setup_offset} + h.setup_length;
    if (pos >= 0 && pos + 2 < end) {
      const int64_t raw = end - (pos + 2);
      if (stored + static_cast<size_t>(raw) + 1 > room) return scope.refuse(0, QWFILE_OVERFLOW);
      if (seek_file(fileptr, pos + 2, rt::kFromStart) < 0) return 0;
      const int64_t got = std::max<int64_t>(read_file(fileptr, buffer + stored, raw), 0);
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer + stored);
      const auto* tag =
          static_cast<const uint8_t*>(memmem(bytes, static_cast<size_t>(got), kBinParaTagBytes, kBinParaTagSize));
      if (tag != nullptr && static_cast<int64_t>(tag - bytes) + static_cast<int64_t>(kBinParaSpan) <= got) {
        QWbin_hdr = decode_bin_para_header(tag + kBinParaTagSize + 4);
        bin_para_found = QWbin_hdr.value1;
      }
      stored += static_cast<size_t>(got);
      count += got;
    }
  }
  if (stored < room) buffer[stored] = '\0';
  return count == 0 ? 0 : static_cast<int32_t>(count + 1);
}

namespace {

// The capacity of a buffer the caller sized by an earlier size query of this
// object: what that query gave, also when the record has taken a header with
// a longer section since (another writer changed it, a reader loaded it).
// Without a query the buffer holds what the format says.
size_t told_capacity(_file_class* f, blocks::Told what) {
  const int64_t told = f != nullptr && f->header != nullptr ? blocks::told(f->header, what) : -1;
  return told >= 0 ? static_cast<size_t>(told) : kFormatCapacity;
}

}  // namespace

int32_t get(_file_class* fileptr, const char* keyword, const char* identifier, char* buffer) {
  const bool info = keyword != nullptr && std::strcmp(keyword, kInfoSection) == 0;
  return get_n(fileptr, keyword, identifier, buffer,
               told_capacity(fileptr, info ? blocks::Told::kInfo : blocks::Told::kSetup));
}

int32_t get_info(_file_class* fileptr, char* buffer, const char* identifier) {
  return get(fileptr, kInfoSection, identifier, buffer);
}

int32_t get_body(_file_class* fileptr, char* buffer) { return get(fileptr, kSetupSection, nullptr, buffer); }

int32_t get_bin_body(_file_class* fileptr, char* buffer) { return get(fileptr, kBinSetupSection, nullptr, buffer); }

int32_t put(_file_class* fileptr, const char* keyword, const char* identifier, uint16_t bin_identifier,
            const char* buffer) {
  if (!writable(fileptr)) return -1;
  if (keyword == nullptr) return refuse(fileptr, -1, QWFILE_REFUSED);
  return under_writer_lock(fileptr, -1, [&](Front& front) {
    if (std::strcmp(keyword, kInfoSection) == 0) {
      // A new identification starts the header afresh: it would drop what
      // lies behind the sections.
      if (front.fixed) return refuse(fileptr, -1, QWFILE_REFUSED);
      return put_identification(fileptr, front, identifier, bin_identifier, buffer);
    }
    if (std::strcmp(keyword, kBinSetupSection) == 0) return put_binary_setup(fileptr, front, buffer);
    return put_text_setup(fileptr, front, buffer);
  });
}

int32_t put_info(_file_class* fileptr, const char* identifier, uint16_t bin_identifier, const char* info) {
  return put(fileptr, kInfoSection, identifier, bin_identifier, info);
}

int32_t put_body(_file_class* fileptr, const char* body) { return put(fileptr, kSetupSection, nullptr, 0, body); }

int32_t put_bin_body(_file_class* fileptr, const char* body) {
  return put(fileptr, kBinSetupSection, nullptr, 0, body);
}

int32_t put_measure_info(_file_class* fileptr, const void* meas_info, int16_t no_of_meas_blocks,
                         int16_t meas_block_length, uint32_t data_block_length) {
  if (!writable(fileptr)) return 0;
  if (fileptr->header->valid_marker != kValidMarker || no_of_meas_blocks < 0 || meas_block_length < 0)
    return refuse(fileptr, 0, QWFILE_REFUSED);
  return under_writer_lock(fileptr, 0, [&](Front& front) {
    _qwfile_header h = *fileptr->header;  // as on disk
    const int32_t n = int32_t{no_of_meas_blocks} * meas_block_length;
    const int64_t written = n != 0 && meas_info != nullptr ? n : 0;
    // In front of bytes behind it the area keeps its size (the first block
    // stays where it is), and data_block_length, the size the readers'
    // buffers hold, does not fall below a length the blocks may have.
    if (front.fixed && (int64_t{h.meas_info_offset} + n != int64_t{h.first_block_offset} || written != n ||
                        data_block_length < h.data_block_length))
      return refuse(fileptr, 0, QWFILE_REFUSED);
    h.no_of_meas_blocks = no_of_meas_blocks;
    h.meas_block_length = meas_block_length;
    h.data_block_length = data_block_length;
    if (seek_file(fileptr, h.meas_info_offset, rt::kFromStart) != h.meas_info_offset) return 0;
    if (written != 0 && write_file(fileptr, meas_info, n) != n) return 0;
    const int64_t pos = tell_file(fileptr);
    if (pos < 0 || pos > INT32_MAX) return refuse(fileptr, 0, QWFILE_OVERFLOW);
    h.first_block_offset = static_cast<int32_t>(pos);
    if (commit_header(fileptr, front, h, pos) != 0) return 0;
    // The caller gave the length its block buffers hold.
    blocks::tell(fileptr->header, blocks::Told::kLength, data_block_length);
    return h.first_block_offset - h.meas_info_offset;
  });
}

int32_t get_measure_info_n(_file_class* fileptr, void* meas_info, size_t capacity, int16_t* no_of_blocks,
                           int16_t* meas_block_length) {
  ReopenScope scope(fileptr);
  if (!scope.ok()) return 0;
  if (fileptr->header == nullptr || fileptr->header->valid_marker != kValidMarker)
    return scope.refuse(0, QWFILE_REFUSED);
  const _qwfile_header& h = *fileptr->header;
  if (h.no_of_meas_blocks < 0 || h.meas_block_length < 0) return 0;
  const int32_t n = int32_t{h.no_of_meas_blocks} * h.meas_block_length;
  // The area must lie inside the file, so no caller sizes a buffer by a count
  // the file cannot back.
  if (!range_inside(fileptr, h.meas_info_offset, n) ||
      seek_file(fileptr, h.meas_info_offset, rt::kFromStart) != h.meas_info_offset)
    return 0;
  if (n != 0 && meas_info != nullptr) {
    if (capacity < static_cast<size_t>(n)) return scope.refuse(0, QWFILE_OVERFLOW);
    if (read_file(fileptr, meas_info, n) != n) return scope.refuse(0, QWFILE_READ);
  }
  if (no_of_blocks != nullptr) *no_of_blocks = h.no_of_meas_blocks;
  if (meas_block_length != nullptr) *meas_block_length = h.meas_block_length;
  blocks::tell(fileptr->header, blocks::Told::kArea, n);
  return n;
}

int32_t get_measure_info(_file_class* fileptr, void* meas_info, int16_t* no_of_blocks, int16_t* meas_block_length) {
  return get_measure_info_n(fileptr, meas_info, told_capacity(fileptr, blocks::Told::kArea), no_of_blocks,
                            meas_block_length);
}

}  // namespace datafile
