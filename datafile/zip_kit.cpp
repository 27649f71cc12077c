#include "datafile/zip_kit.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace datafile::zipkit {

namespace {

// Bytes asked of libzip per read of a stored entry.
constexpr uint64_t kStoredStep = 0x10000;
// A deflated entry: output per inflate step (the grain of the progress and
// of the abort check), and compressed bytes taken from libzip at a time.
constexpr uint64_t kInflateStep = 0x40000;
constexpr uint64_t kCompressedChunk = 0x100000;

// The reading commands of a source over the bytes [bytes, bytes + size) with
// its read position: true when cmd was one of them (its result in *result).
bool read_side(const uint8_t* bytes, uint64_t size, uint64_t& pos, zip_error_t& error, void* data, zip_uint64_t len,
               zip_source_cmd_t cmd, zip_int64_t* result) {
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
  uint64_t expected = 0;  // the most an archive of the input can need, at most limit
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
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    // Bytes over what is there already replace it (libzip rewrites the
    // local header at the end); the rest is appended, never cleared first.
    if (s->write_pos > s->pending.size()) s->pending.resize(static_cast<size_t>(s->write_pos));
    const uint64_t over = std::min<uint64_t>(len, s->pending.size() - s->write_pos);
    if (over > 0) std::memcpy(s->pending.data() + s->write_pos, bytes, static_cast<size_t>(over));
    if (len > over) {
      if (end > s->pending.capacity())
        s->pending.reserve(
            static_cast<size_t>(std::min<uint64_t>(s->limit, std::max<uint64_t>(end, 2 * s->pending.capacity()))));
      s->pending.insert(s->pending.end(), bytes + over, bytes + len);
    }
  } catch (const std::bad_alloc&) {
    s->no_memory = true;
    zip_error_set(&s->error, ZIP_ER_MEMORY, 0);
    return false;
  }
  s->write_pos = end;
  return true;
}

// The most an archive of one entry of length bytes can take: zlib's bound
// for its deflate stream and room for the headers, the central directory and
// the end records.
uint64_t archive_bound(uint64_t length) {
  return length + length / 4096 + length / 16384 + length / 33554432 + 13 + 1024;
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
      // Taken once, at the size the archive can reach: no growing copies
      // (the pages are touched only as the archive fills them).
      try {
        s->pending.reserve(static_cast<size_t>(s->expected));
      } catch (const std::bad_alloc&) {
        s->no_memory = true;
        zip_error_set(&s->error, ZIP_ER_MEMORY, 0);
        return -1;
      }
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
    case ZIP_ER_OK:
      return kZipOk;
    case ZIP_ER_MEMORY:
      return kZipNoMemory;
    case ZIP_ER_CANCELLED:
      return kZipCancelled;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_MULTIDISK:
      return kZipUnsupported;
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_INCONS:
    case ZIP_ER_COMPRESSED_DATA:
      return kZipDataError;
    case ZIP_ER_NOZIP:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      return kZipNotArchive;
    case ZIP_ER_INVAL:
      return kZipInvalid;
    default:
      return kZipInternal;
  }
}

// The libzip status of a failed read of an open entry, as a data error
// unless it is a plainer one.
uint32_t read_failure(zip_file_t* entry) {
  const uint32_t status = from_libzip(zip_error_code_zip(zip_file_get_error(entry)));
  return status == kZipOk || status == kZipInternal ? kZipDataError : status;
}

// A stored entry through libzip, which checks its CRC and size at the end.
void read_stored_entry(zip_t* za, const zip_stat_t& st, uint8_t* dst, ExtractResult& result) {
  zip_file_t* entry = zip_fopen_index(za, 0, 0);
  if (entry == nullptr) {
    result.status = from_libzip(zip_error_code_zip(zip_get_error(za)));
    return;
  }
  while (result.produced < st.size) {
    const zip_int64_t n =
        zip_fread(entry, dst + result.produced, std::min<uint64_t>(kStoredStep, st.size - result.produced));
    if (n <= 0) {
      result.status = n < 0 ? read_failure(entry) : kZipDataError;  // shorter than its recorded size
      break;
    }
    result.produced += static_cast<uint64_t>(n);
  }
  if (result.status == kZipOk) {
    // One more read reaches the end of the entry, where the CRC and the size
    // are checked; a byte more than recorded is an error as well.
    uint8_t extra;
    if (zip_fread(entry, &extra, 1) != 0) result.status = kZipDataError;
  }
  zip_fclose(entry);
}

// A deflated entry: libzip hands out its compressed bytes, which zlib
// inflates in a few large steps straight into the caller's buffer (libzip's
// own inflater is fed 8 KiB at a time). The stream must end exactly at the
// recorded size, and the output must have the recorded CRC. The observer
// sees the fraction produced after every step and may stop the inflation.
void inflate_entry(zip_t* za, const zip_stat_t& st, uint8_t* dst, ZipObserver* observer, ExtractResult& result) {
  zip_file_t* entry = zip_fopen_index(za, 0, ZIP_FL_COMPRESSED);
  if (entry == nullptr) {
    result.status = from_libzip(zip_error_code_zip(zip_get_error(za)));
    return;
  }
  const uint64_t chunk_size = std::max<uint64_t>(1, std::min(st.comp_size, kCompressedChunk));
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[chunk_size]);
  z_stream z{};
  if (chunk == nullptr || inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    result.status = kZipNoMemory;
    zip_fclose(entry);
    return;
  }
  uint64_t fed = 0;  // compressed bytes taken from libzip
  for (;;) {
    if (z.avail_in == 0 && fed < st.comp_size) {
      const zip_int64_t n = zip_fread(entry, chunk.get(), std::min(chunk_size, st.comp_size - fed));
      if (n <= 0) {
        result.status = n < 0 ? read_failure(entry) : kZipDataError;
        break;
      }
      fed += static_cast<uint64_t>(n);
      z.next_in = chunk.get();
      z.avail_in = static_cast<uInt>(n);
    }
    const uint64_t room = std::min(kInflateStep, st.size - result.produced);
    z.next_out = dst + result.produced;
    z.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&z, Z_NO_FLUSH);
    const uint64_t made = room - z.avail_out;
    result.produced += made;
    if (made > 0 && observer != nullptr)
      observer->progress(static_cast<double>(result.produced) / static_cast<double>(st.size));
    if (ret == Z_STREAM_END) {
      if (result.produced != st.size) result.status = kZipDataError;  // shorter than recorded
      break;
    }
    if (ret == Z_MEM_ERROR) {
      result.status = kZipNoMemory;
      break;
    }
    // No way on: the input is used up before the end of the stream, or the
    // recorded size is reached and the stream has more (a forged size).
    if ((ret != Z_OK && ret != Z_BUF_ERROR) || (ret == Z_BUF_ERROR && (room == 0 || fed == st.comp_size))) {
      result.status = kZipDataError;
      break;
    }
    if (made > 0 && observer != nullptr && result.produced < st.size && observer->cancelled()) {
      result.cancelled = true;
      break;
    }
  }
  inflateEnd(&z);
  if (result.status == kZipOk && !result.cancelled) {
    // The CRC of zlib's own computation, once over the whole entry.
    uLong crc = crc32(0, Z_NULL, 0);
    for (uint64_t at = 0; at < st.size;) {
      const auto n = static_cast<uInt>(std::min<uint64_t>(st.size - at, UINT_MAX));
      crc = crc32(crc, dst + at, n);
      at += n;
    }
    if (crc != st.crc) result.status = kZipDataError;
  }
  zip_fclose(entry);
}

}  // namespace

uint32_t create_archive(const void* data, uint64_t length, uint64_t area, std::vector<uint8_t>& archive,
                        ZipObserver* observer) {
  archive.clear();
  if ((data == nullptr && length > 0) || area < 1) return kZipInvalid;
  if (observer != nullptr && observer->cancelled()) return kZipCancelled;

  AreaSink sink;
  sink.limit = area - 1;
  sink.expected = std::min(sink.limit, archive_bound(length));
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
    if (index < 0 ||
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) < 0) {
      status = from_libzip(zip_error_code_zip(zip_get_error(za)));
      zip_discard(za);
    } else if (zip_close(za) < 0) {
      status = from_libzip(zip_error_code_zip(zip_get_error(za)));
      zip_discard(za);
    }
  }
  zip_error_fini(&error);
  // The sink's own account of a failed write is the precise one.
  if (sink.full)
    status = kZipNotSmaller;
  else if (sink.no_memory)
    status = kZipNoMemory;
  else if (input.cancelled)
    status = kZipCancelled;
  else if (status == kZipOk && (sink.committed.empty() || sink.committed.size() > sink.limit))
    status = kZipInternal;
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
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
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
  } else if (st.comp_size > size) {
    result.status = kZipDataError;  // more compressed bytes than the archive holds
  } else if (st.comp_method == ZIP_CM_DEFLATE) {
    inflate_entry(za, st, static_cast<uint8_t*>(out), observer, result);
  } else {
    read_stored_entry(za, st, static_cast<uint8_t*>(out), result);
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
