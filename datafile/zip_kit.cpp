#include "datafile/zip_kit.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace datafile::zipkit {

namespace {

// Bytes asked of the inflater per step of a read.
constexpr uint64_t kInflateStep = 0x10000;

// The reading commands of a source over the bytes [bytes, bytes + size) with
// its read position: true when cmd was one of them (its result in *result).
bool read_side(const uint8_t* bytes, uint64_t size, uint64_t& pos, zip_error_t& error, void* data,
               zip_uint64_t len, zip_source_cmd_t cmd, zip_int64_t* result) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      pos = 0;
      *result = 0;
      return true;
    case ZIP_SOURCE_READ: {
      const uint64_t n = std::min<uint64_t>(len, size - pos);
      if (n > 0) std::memcpy(data, bytes + pos, n);
      pos += n;
      *result = static_cast<zip_int64_t>(n);
      return true;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the state lives on the caller's stack
      *result = 0;
      return true;
    case ZIP_SOURCE_ERROR:
      *result = zip_error_to_data(&error, data, len);
      return true;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t off = zip_source_seek_compute_offset(pos, size, data, len, &error);
      if (off >= 0) pos = static_cast<uint64_t>(off);
      *result = off < 0 ? -1 : 0;
      return true;
    }
    case ZIP_SOURCE_TELL:
      *result = static_cast<zip_int64_t>(pos);
      return true;
    default:
      return false;
  }
}

// Fills a stat record of size bytes; sizeof(zip_stat_t), or -1.
zip_int64_t stat_of(uint64_t size, bool input, time_t mtime, zip_error_t& error, void* data, zip_uint64_t len) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
  if (st == nullptr) return -1;
  zip_stat_init(st);
  st->valid |= ZIP_STAT_SIZE;
  st->size = size;
  if (input) {
    st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
    st->comp_size = size;
    st->comp_method = ZIP_CM_STORE;
    st->encryption_method = ZIP_EM_NONE;
    st->mtime = mtime;
  }
  return sizeof(*st);
}

// The block's bytes as a libzip source: every read publishes the fraction of
// the input read and consults the abort check first, so a cancelled
// compression stops inside the deflater with its entry unfinished.
struct InputSource {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;
  time_t mtime;
  ZipObserver* observer;
  bool cancelled = false;
  zip_error_t error;
};

zip_int64_t input_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<InputSource*>(state);
  if (cmd == ZIP_SOURCE_READ && s->observer != nullptr && s->observer->cancelled()) {
    s->cancelled = true;
    zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
    return -1;
  }
  zip_int64_t result = -1;
  if (read_side(s->data, s->size, s->pos, s->error, data, len, cmd, &result)) {
    if (cmd == ZIP_SOURCE_READ && s->observer != nullptr && s->size > 0)
      s->observer->progress(static_cast<double>(s->pos) / s->size);
    return result;
  }
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      return stat_of(s->size, true, s->mtime, s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The archive area: a libzip source that accepts writes only below its limit
// (area - 1 bytes), so the archive is refused as soon as it would reach the
// end of its area and never takes more memory than that.
struct AreaSink {
  std::vector<uint8_t> committed;
  std::vector<uint8_t> pending;
  uint64_t limit;
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
  bool full = false;
  bool no_memory = false;
  zip_error_t error;
};

bool sink_write(AreaSink* s, const void* data, uint64_t len) {
  if (len > s->limit || s->write_pos > s->limit - len) {
    s->full = true;
    zip_error_set(&s->error, ZIP_ER_WRITE, 0);
    return false;
  }
  const uint64_t end = s->write_pos + len;
  try {
    if (end > s->pending.size()) {
      if (end > s->pending.capacity())
        s->pending.reserve(static_cast<size_t>(std::min<uint64_t>(s->limit, std::max<uint64_t>(end, 2 * s->pending.capacity()))));
      s->pending.resize(static_cast<size_t>(end));
    }
  } catch (const std::bad_alloc&) {
    s->no_memory = true;
    zip_error_set(&s->error, ZIP_ER_MEMORY, 0);
    return false;
  }
  if (len > 0) std::memcpy(s->pending.data() + s->write_pos, data, len);
  s->write_pos = end;
  return true;
}

zip_int64_t sink_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<AreaSink*>(state);
  zip_int64_t result = -1;
  if (read_side(s->committed.data(), s->committed.size(), s->read_pos, s->error, data, len, cmd, &result))
    return result;
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      return stat_of(s->committed.size(), false, 0, s->error, data, len);
    case ZIP_SOURCE_BEGIN_WRITE:
      s->pending.clear();
      s->write_pos = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      return sink_write(s, data, len) ? static_cast<zip_int64_t>(len) : -1;
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t off = zip_source_seek_compute_offset(s->write_pos, s->pending.size(), data, len, &s->error);
      if (off < 0) return -1;
      s->write_pos = static_cast<uint64_t>(off);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s->write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      s->committed.swap(s->pending);
      s->pending.clear();
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      s->pending.clear();
      return 0;
    case ZIP_SOURCE_REMOVE:
      s->committed.clear();
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

int cancel_callback(zip_t*, void* state) {
  auto* observer = static_cast<ZipObserver*>(state);
  return observer != nullptr && observer->cancelled() ? 1 : 0;
}

uint32_t from_libzip(int code) {
  switch (code) {
    case ZIP_ER_OK: return kZipOk;
    case ZIP_ER_MEMORY: return kZipNoMemory;
    case ZIP_ER_CANCELLED: return kZipCancelled;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_MULTIDISK: return kZipUnsupported;
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_INCONS:
    case ZIP_ER_COMPRESSED_DATA: return kZipDataError;
    case ZIP_ER_NOZIP:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK: return kZipNotArchive;
    case ZIP_ER_INVAL: return kZipInvalid;
    default: return kZipInternal;
  }
}

}  // namespace

uint32_t create_archive(const void* data, uint64_t length, uint64_t area, std::vector<uint8_t>& archive,
                        ZipObserver* observer) {
  archive.clear();
  if ((data == nullptr && length > 0) || area < 1) return kZipInvalid;
  if (observer != nullptr && observer->cancelled()) return kZipCancelled;

  AreaSink sink;
  sink.limit = area - 1;
  zip_error_init(&sink.error);
  InputSource input{static_cast<const uint8_t*>(data), length, 0, std::time(nullptr), observer, false, {}};
  zip_error_init(&input.error);

  zip_error_t error;
  zip_error_init(&error);
  uint32_t status = kZipOk;
  zip_source_t* sink_source = zip_source_function_create(sink_callback, &sink, &error);
  zip_t* za = nullptr;
  if (sink_source == nullptr) {
    status = from_libzip(zip_error_code_zip(&error));
  } else if ((za = zip_open_from_source(sink_source, ZIP_CREATE | ZIP_TRUNCATE, &error)) == nullptr) {
    status = from_libzip(zip_error_code_zip(&error));
    zip_source_free(sink_source);
  } else {
    zip_register_cancel_callback_with_state(za, cancel_callback, nullptr, observer);
    zip_source_t* input_source = zip_source_function(za, input_callback, &input);
    zip_int64_t index = -1;
    if (input_source != nullptr) {
      index = zip_file_add(za, kEntryName, input_source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(input_source);
    }
    if (index < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                              kDeflateLevel) < 0) {
      status = from_libzip(zip_error_code_zip(zip_get_error(za)));
      zip_discard(za);
    } else if (zip_close(za) < 0) {
      status = from_libzip(zip_error_code_zip(zip_get_error(za)));
      zip_discard(za);
    }
  }
  zip_error_fini(&error);
  // The sink's own account of a failed write is the precise one.
  if (sink.full) status = kZipNotSmaller;
  else if (sink.no_memory) status = kZipNoMemory;
  else if (input.cancelled) status = kZipCancelled;
  else if (status == kZipOk && (sink.committed.empty() || sink.committed.size() > sink.limit)) status = kZipInternal;
  zip_error_fini(&sink.error);
  zip_error_fini(&input.error);
  if (status == kZipOk) archive.swap(sink.committed);
  return status;
}

ExtractResult extract_first_entry(const uint8_t* archive, uint64_t size, void* out, uint64_t capacity,
                                  ZipObserver* observer) {
  ExtractResult result;
  if (archive == nullptr || size == 0 || (out == nullptr && capacity > 0)) {
    result.status = kZipInvalid;
    return result;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive, size, 0, &error);
  if (source == nullptr) {
    result.status = from_libzip(zip_error_code_zip(&error));
    zip_error_fini(&error);
    return result;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    const int code = zip_error_code_zip(&error);
    result.status = code == ZIP_ER_MEMORY ? kZipNoMemory : kZipNotArchive;
    zip_source_free(source);
    zip_error_fini(&error);
    return result;
  }
  zip_error_fini(&error);

  zip_stat_t st;
  zip_stat_init(&st);
  constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  zip_file_t* entry = nullptr;
  if (zip_get_num_entries(za, 0) < 1) {
    result.status = kZipNoEntry;
  } else if (zip_stat_index(za, 0, 0, &st) < 0 || (st.valid & kNeeded) != kNeeded) {
    result.status = kZipNotArchive;
  } else if ((st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) ||
             st.encryption_method != ZIP_EM_NONE) {
    // No other code path of the library is ever reached by a file's bytes.
    result.status = kZipUnsupported;
  } else if (st.size > capacity) {
    result.status = kZipEntryTooLarge;
  } else if ((entry = zip_fopen_index(za, 0, 0)) == nullptr) {
    result.status = from_libzip(zip_error_code_zip(zip_get_error(za)));
  } else {
    const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
    auto* dst = static_cast<uint8_t*>(out);
    while (result.produced < st.size) {
      const uint64_t ask = std::min<uint64_t>(kInflateStep, st.size - result.produced);
      const zip_int64_t n = zip_fread(entry, dst + result.produced, ask);
      if (n < 0) {
        result.status = from_libzip(zip_error_code_zip(zip_file_get_error(entry)));
        if (result.status == kZipOk || result.status == kZipInternal) result.status = kZipDataError;
        break;
      }
      if (n == 0) {
        result.status = kZipDataError;  // shorter than its recorded size
        break;
      }
      result.produced += static_cast<uint64_t>(n);
      if (deflated && observer != nullptr) {
        observer->progress(static_cast<double>(result.produced) / st.size);
        if (result.produced < st.size && observer->cancelled()) {
          result.cancelled = true;
          break;
        }
      }
    }
    if (result.status == kZipOk && !result.cancelled) {
      // One more read reaches the end of the entry, where the CRC and the
      // size are checked; a byte more than recorded is an error as well.
      uint8_t extra;
      const zip_int64_t n = zip_fread(entry, &extra, 1);
      if (n != 0) result.status = kZipDataError;
    }
    zip_fclose(entry);
  }
  zip_discard(za);
  return result;
}

size_t ZipFormatMessage(uint32_t code, char* text, size_t size) {
  static const char* const kTexts[] = {
      "No error",
      "Out of memory",
      "Archive would not be smaller than its data",
      "Operation cancelled",
      "Archive could not be written",
      "Not a readable ZIP archive",
      "Archive has no entry",
      "Compression or encryption method not supported",
      "Entry larger than its buffer",
      "Compressed data corrupt (CRC or size mismatch)",
      "Invalid argument",
      "Internal error of the archive layer",
  };
  if (text == nullptr || size == 0) return 0;
  const char* t = code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "Unknown archive error";
  const int n = std::snprintf(text, size, "%s", t);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

}  // namespace datafile::zipkit
