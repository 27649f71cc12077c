// In-memory ZIP archives of one data block, over libzip.
//
// Writing: the block becomes the single entry "data_block", deflated at level
// 3, in an archive area of a given size; every write that would reach the end
// of the area is refused, so an archive is only ever produced when it is
// shorter than its area. Reading: the first entry of an archive from any
// conforming writer (stored or deflated, unencrypted) is inflated into a
// buffer of bounded size; nothing larger than the buffer is ever produced.
//
// Archives come from files, i.e. from outside: every size is checked before
// memory is taken, and an archive's bytes reach only libzip's reading of
// stored data and zlib's inflater (over a buffer of the recorded size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace datafile::zipkit {

// Result codes of the layer (0 success).
enum ZipStatus : uint32_t {
  kZipOk = 0,
  kZipNoMemory = 1,
  kZipNotSmaller = 2,   // the archive would not be shorter than its area
  kZipCancelled = 3,    // stopped by the caller's abort check
  kZipWriteFailed = 4,  // the archive could not be written to its file
  kZipNotArchive = 5,   // the bytes are no readable archive
  kZipNoEntry = 6,
  kZipUnsupported = 7,    // compression method other than stored/deflate, or encrypted
  kZipEntryTooLarge = 8,  // the entry is larger than the buffer
  kZipDataError = 9,      // corrupt compressed data, CRC or size mismatch
  kZipInvalid = 10,       // invalid argument
  kZipInternal = 11,
};

// Progress and abort seam of a transfer; both are called on the thread that
// runs it.
class ZipObserver {
 public:
  virtual ~ZipObserver() = default;
  // Fraction (0 to 1) of the transfer done.
  virtual void progress(double fraction) = 0;
  // True: stop the transfer at this check.
  virtual bool cancelled() = 0;
};

inline constexpr char kEntryName[] = "data_block";
inline constexpr int kDeflateLevel = 3;

// Compresses length bytes into a new archive that must be shorter than area
// bytes. archive receives the bytes (capacity never above area - 1). The
// observer sees the fraction of the input read and may cancel.
uint32_t create_archive(const void* data, uint64_t length, uint64_t area, std::vector<uint8_t>& archive,
                        ZipObserver* observer);

struct ExtractResult {
  uint32_t status = kZipOk;
  uint64_t produced = 0;   // bytes written into the buffer
  bool cancelled = false;  // the observer stopped the inflation (status stays kZipOk)
};

// Inflates the first entry of the archive into out (capacity bytes). The entry
// must be stored or deflated, unencrypted, and no larger than capacity; its
// CRC and size are checked. For deflated entries the observer sees the
// fraction produced after every step and may stop it.
ExtractResult extract_first_entry(const uint8_t* archive, uint64_t size, void* out, uint64_t capacity,
                                  ZipObserver* observer);

// The text of a result code, cut to fit size bytes (always NUL-terminated
// when size > 0): the number of characters stored.
size_t ZipFormatMessage(uint32_t code, char* text, size_t size);

}  // namespace datafile::zipkit
