#include "datafile/blocks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "datafile/qw_zip.h"
#include "datafile/runtime_file.h"
#include "datafile/zip_kit.h"
#include "platform/runtime/forks.h"
#include "support/large_file.h"

namespace datafile {

namespace {

using blocks::refuse;

std::atomic<int64_t> g_piece{blocks::kTransferPiece};  // bytes per piece of a long transfer
constexpr int64_t kFourGiB = int64_t{1} << 32;
constexpr int64_t kMaxLongOffset = (int64_t{1} << 40) - 1;  // offsets with their stored bits 32-39
constexpr uint16_t kRevision10 = 10;

// Per header record: what its block writers learned about its file.
//  - The payload length of the file's fixed-size blocks, the length callers
//    size their put_data_block buffers by. The first block writer of a record
//    learns it from the file; put_long_data_block raising data_block_length
//    leaves it as it was, so fixed-size blocks are refused from then on, also
//    after the file is opened again.
//  - Where the counted chain ends: the count, the position and image of the
//    last counted block header and its end, so an append walks only the
//    blocks other writers counted since (the image is compared before use).
// Forgotten when the record takes another header.
struct Learned {
  bool fixed_known = false;
  uint32_t fixed = 0;
  int64_t chain_count = -1;  // -1: nothing known of the chain
  int64_t last_header_pos = 0;
  uint8_t last_header[kBlockHeaderSize] = {};
  int64_t chain_end = 0;
};
// Per header record: what was learned, and the sizes told to the caller
// (kept until the object takes another file), indexed by blocks::Told.
struct RecordState {
  Learned learned;
  int64_t told[6] = {-1, -1, -1, -1, -1, -1};
};
std::mutex g_state_mutex;
platform::ForkGuard g_state_mutex_fork_guard{g_state_mutex};
std::unordered_map<const _qwfile_header*, RecordState> g_state;

std::atomic<int> g_lock_wait_ms{blocks::kLockWaitMs};

bool is_rev10(const _qwfile_header& h) { return (h.revision & 0xF) == kRevision10; }

// The number of blocks the header counts.
int64_t counted_blocks(const _qwfile_header& h) {
  return is_rev10(h) || h.long_block_count == 0 ? int64_t{static_cast<uint16_t>(h.block_count)}
                                                : int64_t{h.long_block_count};
}

// The type as stored by put_long_data_block (long_writer) and by the other
// writers.
uint16_t map_type(uint16_t t, bool long_writer) {
  if (t == 1) return kBlockTypeMapped;
  if (t == 0x11) return long_writer ? 0x13 : 0x11;
  if (!long_writer) return t;
  if ((t & 0xF) == 0xA) return static_cast<uint16_t>((t & ~0xF) | 0xB);
  if ((t & 0xF) == 8) return static_cast<uint16_t>((t & ~0xF) | 9);
  return t;
}

// Count rule of every block writer; false when the count cannot grow.
bool count_block(_qwfile_header& h) {
  if (h.block_count == 0x7FFF) {
    if (h.long_block_count == INT32_MAX) return false;
    ++h.long_block_count;
  } else {
    if (h.block_count < 0) return false;
    ++h.block_count;
    h.long_block_count = h.block_count;
  }
  return true;
}

// Offsets of a block header: bits 32-39 come from the two bytes of
// short_block_no, only in files larger than 4 GiB and not in revision 10.
struct BlockOffsets {
  int64_t data;
  int64_t next;
};

BlockOffsets offsets_of(const _data_block_header& bh, bool high_bytes) {
  BlockOffsets o{static_cast<uint32_t>(bh.data_offset), static_cast<uint32_t>(bh.next_block_offset)};
  if (high_bytes) {
    o.data |= static_cast<int64_t>(bh.short_block_no & 0xFF) << 32;
    o.next |= static_cast<int64_t>(bh.short_block_no >> 8) << 32;
  }
  return o;
}

// One reopen of the file object for the length of a block call: the object is
// closed again at the end (state 2). A failure recorded with fail() keeps its
// error code across the closing (which would otherwise report 0).
class Session {
 public:
  // A refused reopen of an open object (its path names another file) closes
  // it at the end as every block call does, keeping the refusal's code.
  explicit Session(_file_class* f) : f_(f) {
    ok_ = f_ != nullptr && reopen_file(f_) >= 0;
    failed_ = !ok_;
  }
  ~Session() {
    if (f_ == nullptr || f_->state != kOpen) return;
    const int code = f_->error;
    if (close_file(f_) == 0 && failed_ && code != QWFILE_CLOSED) f_->error = code;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return ok_; }
  // Marks the call failed; with a code the object's error is set to it.
  template <typename T>
  T fail(T result, int code = -1) {
    failed_ = true;
    if (code >= 0) f_->error = code;
    return result;
  }

 private:
  _file_class* f_;
  bool ok_ = false;
  bool failed_ = false;
};

// ---- writing -------------------------------------------------------------

// Cuts the file back to the start of a block that could not be written whole,
// so the chain ends where it ended before.
void cut_back(_file_class* f, int64_t block_start) {
  rt::SetFileSize(f->handle, block_start);
  seek_file(f, block_start, rt::kFromStart);
}

bool write_at(_file_class* f, int64_t pos, const uint8_t* p, int64_t n) {
  return seek_file(f, pos, rt::kFromStart) == pos && write_file(f, p, n) == n;
}

// Commits a written block: counts it in a copy of the record and writes that
// at offset 0; on failure the file is cut back and the old header restored.
bool commit_block(_file_class* f, int64_t block_start, int64_t end, _qwfile_header updated) {
  if (!count_block(updated) || !blocks::store_header(f, updated, end)) {
    cut_back(f, block_start);
    _qwfile_header old = *f->header;
    blocks::store_header(f, old, block_start);
    return false;
  }
  *f->header = updated;
  return true;
}

bool write_all(_file_class* f, const void* p, int64_t n) { return n == 0 || write_file(f, p, n) == n; }

uint32_t fixed_length(_file_class* f);
struct ChainEnd {
  int64_t end = -1;       // -1: the chain cannot be walked
  int64_t last_pos = -1;  // the last counted block header; -1 without blocks
  uint8_t last[kBlockHeaderSize] = {};
};

// The lengths the object's caller sizes block buffers by: what it was last
// told or gave itself (blocks::Told), else the record's.
uint32_t seen_length(const _file_class* f) {
  const int64_t t = blocks::told(f->header, blocks::Told::kLength);
  return t >= 0 ? static_cast<uint32_t>(t) : f->header->data_block_length;
}
uint16_t seen_extension(const _file_class* f) {
  const int64_t t = blocks::told(f->header, blocks::Told::kExtension);
  return t >= 0 ? static_cast<uint16_t>(t) : f->header->block_ext_length;
}

// Records the block writers and readers of a file take: 0 (QWFILE_CLOSED),
// or QWFILE_REFUSED for a record without a header that passed its test or of
// revision 10 (the writers' only: its readers find blocks by a number these
// writers do not store).
int refused_record(const _file_class* f, bool writer) {
  if (f->header == nullptr || f->header->valid_marker != kValidMarker) return QWFILE_REFUSED;
  if (writer && is_rev10(*f->header)) return QWFILE_REFUSED;
  return QWFILE_CLOSED;
}
ChainEnd chain_end(_file_class* f, const _qwfile_header& h, int64_t size);
void remember_chain(const _qwfile_header* record, int64_t count, int64_t header_pos,
                    const uint8_t image[kBlockHeaderSize], int64_t end);

// True when the header on disk is the record, or the record with blocks that
// other writers counted since: the same file and sections, more blocks, a
// data_block_length that only a long block raised.
bool continues(const _qwfile_header& record, const _qwfile_header& disk) {
  uint8_t held[kHeaderSize], found[kHeaderSize];
  encode_header(record, held);
  encode_header(disk, found);
  if (std::memcmp(held, found, kHeaderSize) == 0) return true;
  if (counted_blocks(disk) <= counted_blocks(record) || disk.data_block_length < record.data_block_length) return false;
  _qwfile_header expected = record;
  expected.block_count = disk.block_count;
  expected.long_block_count = disk.long_block_count;
  expected.data_block_length = disk.data_block_length;
  expected.checksum = disk.checksum;
  encode_header(expected, held);
  return std::memcmp(held, found, kHeaderSize) == 0;
}

// What lies behind the counted chain.
enum class Tail { kNeverReported, kForeign, kUnreadable };

// The bytes from end to size are blocks of this format that no header counts
// (what a writer that ended before counting its block leaves: a whole block,
// one cut short inside its payload, fewer bytes than a block header) when
// each block header there lies where the previous block ends, its payload
// right behind it (or behind its extension area), and the last one ends at
// or past the end of the file. Anything else is foreign.
Tail judge_tail(_file_class* f, const _qwfile_header& h, int64_t end, int64_t size) {
  int64_t pos = end;
  while (pos < size) {
    if (size - pos < static_cast<int64_t>(kBlockHeaderSize)) return Tail::kNeverReported;
    uint8_t image[kBlockHeaderSize];
    if (seek_file(f, pos, rt::kFromStart) != pos || read_file(f, image, kBlockHeaderSize) != int64_t{kBlockHeaderSize})
      return Tail::kUnreadable;
    // The bits 32-39 a long block keeps in short_block_no; 0 in other blocks.
    const BlockOffsets off = offsets_of(decode_block_header(image), true);
    const int64_t behind = pos + static_cast<int64_t>(kBlockHeaderSize);
    const bool in_place = off.data == behind || off.data == behind + h.block_ext_length;
    if (!in_place || off.next < off.data) return Tail::kForeign;
    pos = off.next;
  }
  return Tail::kNeverReported;
}

// The start of a block write, behind the step of every writer (begin), then
// the place of the block: behind the last counted block, where the blocks no
// writer reported are cut off; bytes of any other kind behind the chain are
// kept and refuse the block (place). Nothing is changed before start().
class Append {
 public:
  explicit Append(_file_class* f) : f_(f), lock_(f) {}

  // The step: QWFILE_CLOSED with the record holding the header on disk, or
  // the code the writer fails with.
  int begin() {
    bool on_disk = false;
    if (const int code = lock_.begin(&on_disk); code != QWFILE_CLOSED) return code;
    if (!on_disk) return QWFILE_REOPEN;  // the writers need a record that passed its test
    // What the fixed-size blocks hold is learned before a long block's raise
    // can hide it.
    fixed_length(f_);
    return QWFILE_CLOSED;
  }
  // QWFILE_CLOSED with *pos the start of the new block, or the code.
  int place(int64_t* pos) {
    const _qwfile_header& disk = *f_->header;
    const int64_t size = size_file(f_);
    if (size < 0) return QWFILE_TELL;
    const ChainEnd chain = chain_end(f_, disk, size);
    if (chain.end < 0) return QWFILE_REFUSED;
    if (chain.end < size) {
      switch (judge_tail(f_, disk, chain.end, size)) {
        case Tail::kNeverReported:
          cut_ = true;
          break;
        case Tail::kForeign:
          return QWFILE_TAIL;
        case Tail::kUnreadable:
          return QWFILE_READ;
      }
    }
    at_ = chain.end;
    *pos = at_;
    return QWFILE_CLOSED;
  }
  // Cuts the blocks no writer reported and moves to the new block's start.
  bool start() {
    if (cut_ && rt::SetFileSize(f_->handle, at_) != 0) return false;
    return seek_file(f_, at_, rt::kFromStart) == at_;
  }
  // The block is committed: the record keeps the header written.
  void done() { lock_.keep(); }

 private:
  _file_class* f_;
  blocks::WriterLock lock_;
  int64_t at_ = 0;
  bool cut_ = false;
};

// Records the block just committed as the end of the record's chain.
void chain_grew(_file_class* f, int64_t block_start, const uint8_t image[kBlockHeaderSize], int64_t end) {
  remember_chain(f->header, counted_blocks(*f->header), block_start, image, end);
}

// The lengths the caller sized its block buffers by stay told after a block
// the object wrote (a long block of its own raises the length).
void keep_seen(const _file_class* f, uint32_t length, uint16_t extension) {
  blocks::tell(f->header, blocks::Told::kLength, length);
  blocks::tell(f->header, blocks::Told::kExtension, extension);
}

// Fixed-size and extended blocks: header, extension area, data_block_length
// bytes. The new end, or 0.
int32_t put_fixed_block(_file_class* f, int block_no, uint16_t block_type, int16_t meas_info_no, const void* buffer,
                        bool extended, const void* info_buffer) {
  if (f == nullptr) return 0;
  if (const int code = refused_record(f, true); code != QWFILE_CLOSED) return refuse(f, 0, code);
  // The extended reader refuses extension areas over 60 bytes.
  if (extended && f->header->block_ext_length > kMaxBlockExtLength) return refuse(f, 0, QWFILE_REFUSED);
  if (!extended && f->header->data_block_length > kMaxFixedBlockLength) return refuse(f, 0, QWFILE_OVERFLOW);
  if (buffer == nullptr && f->header->data_block_length > 0) return refuse(f, 0, QWFILE_REFUSED);
  // The caller's buffers hold what it saw of the record, which the step below
  // replaces by the header on disk.
  const uint32_t seen = seen_length(f);
  const uint16_t seen_ext = seen_extension(f);
  Session s(f);
  if (!s.ok()) return 0;
  Append append(f);
  if (const int code = append.begin(); code != QWFILE_CLOSED) return s.fail(0, code);
  int64_t pos = 0;
  if (const int code = append.place(&pos); code != QWFILE_CLOSED) return s.fail(0, code);
  const _qwfile_header& h = *f->header;  // as on disk
  const int64_t length = h.data_block_length;
  if (!extended && length > kMaxFixedBlockLength) return s.fail(0, QWFILE_OVERFLOW);
  if (buffer == nullptr && length > 0) return s.fail(0, QWFILE_REFUSED);
  // The payload is the header's length, which another writer may have set
  // to other than the length the caller's buffer holds (a long block raised
  // it, put_measure_info set another): a longer one would read past the
  // buffer, a shorter one would store the block cut. And the caller's buffer
  // holds a fixed-size block, which a long block may have outgrown. The same
  // holds for the extension area the caller gives.
  if (length != int64_t{seen} || (!extended && length > int64_t{fixed_length(f)})) return s.fail(0, QWFILE_OVERFLOW);
  const int64_t ext = extended ? h.block_ext_length : 0;
  if (info_buffer != nullptr && ext != seen_ext) return s.fail(0, QWFILE_OVERFLOW);
  const int64_t data_offset = pos + static_cast<int64_t>(kBlockHeaderSize) + ext;
  const int64_t end = data_offset + length;
  // The header's offset fields hold signed 32-bit values.
  if (end > INT32_MAX) return s.fail(0, QWFILE_OVERFLOW);
  if (!append.start()) return s.fail(0, QWFILE_WRITE);

  _data_block_header bh{};
  bh.short_block_no = 0;
  bh.data_offset = static_cast<int32_t>(data_offset);
  bh.next_block_offset = static_cast<int32_t>(end);
  bh.block_type = map_type(block_type, false);
  bh.meas_info_no = static_cast<uint16_t>(meas_info_no);
  bh.block_no = static_cast<uint32_t>(block_no);
  bh.block_length = h.data_block_length;
  uint8_t image[kBlockHeaderSize];
  encode_block_header(bh, image);

  bool ok = write_all(f, image, kBlockHeaderSize);
  if (ok && ext > 0) {
    if (info_buffer != nullptr) {
      ok = write_all(f, info_buffer, ext);
    } else {
      const uint8_t zeros[kMaxBlockExtLength + 4] = {};
      int64_t left = ext;
      while (ok && left > 0) {
        const int64_t n = std::min<int64_t>(left, sizeof zeros);
        ok = write_all(f, zeros, n);
        left -= n;
      }
    }
  }
  if (ok) ok = write_all(f, buffer, length);
  if (!ok || tell_file(f) != end) {
    cut_back(f, pos);
    return s.fail(0, QWFILE_WRITE);
  }
  if (!commit_block(f, pos, end, h)) return s.fail(0, QWFILE_WRITE);
  append.done();
  keep_seen(f, seen, seen_ext);
  chain_grew(f, pos, image, end);
  return static_cast<int32_t>(end);
}

// ---- reading -------------------------------------------------------------

bool read_block_header(_file_class* f, _data_block_header& bh) {
  uint8_t image[kBlockHeaderSize];
  if (read_file(f, image, kBlockHeaderSize) != static_cast<int64_t>(kBlockHeaderSize)) return false;
  bh = decode_block_header(image);
  return true;
}

struct Found {
  int64_t header_pos;
  _data_block_header bh;
  BlockOffsets off;
};

// Walks the chain from start to block block_no. Every hop must land strictly
// forward (behind the header it leaves) and inside the file; revisions other
// than 10 also stop after block_count headers. QWFILE_CLOSED with the block
// in out; QWFILE_NOTEXIST when the walk ends without it (the count reached,
// the chain or the file at its end, a start where no block header lies);
// QWFILE_READ or QWFILE_TELL when a read or a seek failed.
int find_block(_file_class* f, const _qwfile_header& h, int64_t size, int64_t start, int block_no, Found& out) {
  const bool rev10 = is_rev10(h);
  const bool high = size > kFourGiB && !rev10;
  if (start < 0 || start > size) return QWFILE_NOTEXIST;
  if (seek_file(f, start, rt::kFromStart) != start) return QWFILE_TELL;
  int64_t pos = start;
  int32_t headers = 0;
  for (;;) {
    _data_block_header bh;
    if (!read_block_header(f, bh)) return f->error == QWFILE_READ ? QWFILE_READ : QWFILE_NOTEXIST;
    ++headers;
    const bool match = rev10 ? int64_t{bh.short_block_no} == block_no : bh.block_no == static_cast<uint32_t>(block_no);
    const BlockOffsets off = offsets_of(bh, high);
    if (match) {
      out = Found{pos, bh, off};
      return QWFILE_CLOSED;
    }
    if (!rev10 && headers >= h.block_count) return QWFILE_NOTEXIST;
    if (off.next < pos + static_cast<int64_t>(kBlockHeaderSize) || off.next > size) return QWFILE_NOTEXIST;
    if (seek_file(f, off.next, rt::kFromStart) != off.next) return QWFILE_TELL;
    pos = off.next;
  }
}

void set_outputs(const _data_block_header& bh, uint16_t* block_type, int16_t* meas_info_no) {
  if (block_type != nullptr) *block_type = bh.block_type;
  if (meas_info_no != nullptr) *meas_info_no = static_cast<int16_t>(bh.meas_info_no);
}

// True when a target offset of a found block lies behind its header and
// inside the file.
bool target_inside(const Found& b, int64_t target, int64_t size) {
  return target >= b.header_pos + static_cast<int64_t>(kBlockHeaderSize) && target <= size;
}

// Moves length bytes in pieces (128 MiB): step(offset, count) moves one
// piece (bytes moved, <= 0 ends the pieces); after each piece the fraction
// moved / whole is published (to a hook only) and stop() may end the pieces.
template <typename Step, typename Publish, typename Stop>
int64_t in_pieces(int64_t length, double whole, Step step, Publish publish, Stop stop) {
  int64_t total = 0;
  while (total < length) {
    const int64_t n = step(total, std::min(g_piece.load(), length - total));
    if (n <= 0) break;
    total += n;
    publish(static_cast<double>(total) / whole, true);
    if (stop()) break;
  }
  return total;
}

// Plain payload of length bytes, piecewise from one piece on with progress and
// abort: the bytes read; *aborted when load_abort stopped the pieces.
int64_t read_plain(_file_class* f, uint8_t* buffer, int64_t length, bool* aborted) {
  *aborted = false;
  if (length < g_piece.load()) {
    const int64_t n = read_file(f, buffer, length);
    if (n > 0 && length > 0) qwzip::publish_load_progress(static_cast<double>(n) / length, true);
    return n;
  }
  const int64_t total = in_pieces(
      length, static_cast<double>(length), [&](int64_t at, int64_t n) { return read_file(f, buffer + at, n); },
      qwzip::publish_load_progress, qwzip::load_aborted);
  *aborted = total < length && qwzip::load_aborted();
  return total;
}

// Reads the info area of the whole header record again from offset 0; false
// on a short read.
bool reload_header(_file_class* f) {
  uint8_t image[kHeaderSize];
  if (seek_file(f, 0, rt::kFromStart) != 0 || read_file(f, image, kHeaderSize) != static_cast<int64_t>(kHeaderSize))
    return false;
  blocks::take_header(f->header, decode_header(image));
  return true;
}

// Visits the first count block headers of the chain from first_block_offset
// in order: visit(index, header). Every hop must land strictly forward and
// inside the file. -1 when the chain cannot be entered, 0 when it ended
// before count headers, 1 when all were visited.
template <typename Visit>
int walk_chain(_file_class* f, const _qwfile_header& h, int64_t count, Visit visit) {
  const int64_t size = size_file(f);
  const bool high = size > kFourGiB && !is_rev10(h);
  int64_t pos = h.first_block_offset;
  if (size < 0 || pos < 0 || pos > size || seek_file(f, pos, rt::kFromStart) != pos) return -1;
  for (int64_t i = 0; i < count; ++i) {
    _data_block_header bh;
    if (!read_block_header(f, bh)) return 0;
    visit(i, bh);
    if (i + 1 == count) break;
    const int64_t next = offsets_of(bh, high).next;
    if (next < pos + static_cast<int64_t>(kBlockHeaderSize) || next > size ||
        seek_file(f, next, rt::kFromStart) != next)
      return 0;
    pos = next;
  }
  return 1;
}

// The payload length of the file's fixed-size blocks as the file shows it:
// data_block_length while every counted block is that long (always in
// revision 10, whose payloads all are), else the shortest length found. A
// file of mixed lengths may have had data_block_length raised by a long block
// past its fixed-size blocks, and it does not say whether it had. 0 when the
// chain cannot be walked.
uint32_t fixed_length_in_file(_file_class* f, const _qwfile_header& h) {
  const int64_t count = counted_blocks(h);
  if (is_rev10(h) || count == 0) return h.data_block_length;
  uint32_t shortest = h.data_block_length;
  const int r = walk_chain(f, h, count, [&](int64_t, const _data_block_header& bh) {
    const uint32_t length = bh.block_length;  // a copy: the record is packed
    if (length < shortest) shortest = length;
  });
  return r == 1 ? shortest : 0;
}

// The fixed-size block length of an open file's record, learned from the file
// the first time.
uint32_t fixed_length(_file_class* f) {
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    const auto it = g_state.find(f->header);
    if (it != g_state.end() && it->second.learned.fixed_known) return it->second.learned.fixed;
  }
  const uint32_t n = fixed_length_in_file(f, *f->header);
  std::lock_guard<std::mutex> lock(g_state_mutex);
  Learned& learned = g_state[f->header].learned;
  if (!learned.fixed_known) {
    learned.fixed_known = true;
    learned.fixed = n;
  }
  return learned.fixed;
}

// Where the counted chain of an open file ends: first_block_offset without
// blocks, else the end of the last counted block, with that block's header.
// The walk starts behind what the record's state knows when the last block
// header it knows is still in place. Every hop must land strictly forward and
// inside the file; end -1 when the chain cannot be walked (the end cannot be
// judged).
ChainEnd chain_end(_file_class* f, const _qwfile_header& h, int64_t size) {
  const int64_t count = counted_blocks(h);
  Learned known;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    const auto it = g_state.find(f->header);
    if (it != g_state.end()) known = it->second.learned;
  }
  const bool high = size > kFourGiB && !is_rev10(h);
  ChainEnd out;
  int64_t done = 0;
  int64_t pos = h.first_block_offset;
  if (known.chain_count > 0 && known.chain_count <= count && known.chain_end <= size &&
      seek_file(f, known.last_header_pos, rt::kFromStart) == known.last_header_pos &&
      read_file(f, out.last, kBlockHeaderSize) == int64_t{kBlockHeaderSize} &&
      std::memcmp(out.last, known.last_header, kBlockHeaderSize) == 0) {
    done = known.chain_count;
    pos = known.chain_end;
    out.last_pos = known.last_header_pos;
  }
  if (pos < 0 || pos > size) return ChainEnd{};
  for (int64_t i = done; i < count; ++i) {
    if (seek_file(f, pos, rt::kFromStart) != pos ||
        read_file(f, out.last, kBlockHeaderSize) != int64_t{kBlockHeaderSize})
      return ChainEnd{};
    const int64_t next = offsets_of(decode_block_header(out.last), high).next;
    if (next < pos + static_cast<int64_t>(kBlockHeaderSize) || next > size) return ChainEnd{};
    out.last_pos = pos;
    pos = next;
  }
  if (count > done) remember_chain(f->header, count, out.last_pos, out.last, pos);
  out.end = pos;
  return out;
}

void remember_chain(const _qwfile_header* record, int64_t count, int64_t header_pos,
                    const uint8_t image[kBlockHeaderSize], int64_t end) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  Learned& learned = g_state[record].learned;
  learned.chain_count = count;
  learned.last_header_pos = header_pos;
  std::memcpy(learned.last_header, image, kBlockHeaderSize);
  learned.chain_end = end;
}

struct InfoArrays {
  uint32_t* file_block;
  uint32_t* block_length;  // filled only together with file_block
  int16_t* info_no;
  uint16_t* type;
  bool extended;
};

int walk_info(_file_class* f, int* total, uint32_t* data_block_length, int* warning, const InfoArrays& a) {
  if (f == nullptr) return 0;
  if (f->header == nullptr) return refuse(f, 0, QWFILE_REFUSED);
  if (f->header->valid_marker != kValidMarker) {
    if (warning != nullptr) *warning = f->header->valid_marker == kInvalidMarker ? kWarningBadHeader : 0;
    return refuse(f, 0, QWFILE_REFUSED);
  }
  Session s(f);
  if (!s.ok()) return 0;
  if (!reload_header(f)) return s.fail(0);
  const _qwfile_header h = *f->header;
  const bool rev10 = is_rev10(h);
  const int64_t count = counted_blocks(h);
  // The caller sized its arrays by the count it was told last; the header may
  // count more blocks by now.
  int64_t filled = count;
  if (a.file_block != nullptr || a.info_no != nullptr || a.type != nullptr) {
    const int64_t told = blocks::told(f->header, blocks::Told::kBlocks);
    if (told >= 0) filled = std::min(filled, told);
  }
  if (total != nullptr) {
    *total = static_cast<int>(filled);
    blocks::tell(f->header, blocks::Told::kBlocks, filled);
  }
  if (data_block_length != nullptr) {
    *data_block_length = h.data_block_length;
    blocks::tell(f->header, blocks::Told::kLength, h.data_block_length);
  }
  int bits = 0;
  const int walked = walk_chain(f, h, count, [&](int64_t i, const _data_block_header& bh) {
    const int nibble = bh.block_type & 0xF;
    if (nibble == 4 || nibble == 5) bits |= kWarningOldType;
    if (nibble >= 0xA) bits |= kWarningHighType;
    if (i >= filled) return;
    if (a.file_block != nullptr) {
      a.file_block[i] = rev10 ? uint32_t{bh.short_block_no} : uint32_t{bh.block_no};
      if (a.extended && a.block_length != nullptr)
        a.block_length[i] = rev10 ? uint32_t{h.data_block_length} : uint32_t{bh.block_length};
    }
    if (a.info_no != nullptr) a.info_no[i] = static_cast<int16_t>(bh.meas_info_no);
    if (a.type != nullptr) a.type[i] = bh.block_type;
  });
  // A chain that cannot be walked to the count (entered, or followed inside
  // the file) is refused, unless a read or a seek failed.
  const int code = f->error == QWFILE_READ || f->error == QWFILE_TELL ? f->error : QWFILE_REFUSED;
  if (walked < 0) return s.fail(0, code);
  if (warning != nullptr) *warning = bits;
  return walked == 1 ? 1 : s.fail(0, code);
}

}  // namespace

namespace blocks {
void forget_header(const _qwfile_header* header) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  const auto it = g_state.find(header);
  if (it != g_state.end()) it->second.learned = Learned{};
}

void forget_record(const _qwfile_header* header) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state.erase(header);
}

void tell(const _qwfile_header* record, Told what, int64_t n) {
  if (record == nullptr) return;
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state[record].told[static_cast<int>(what)] = n;
}

void show_header(const _qwfile_header* record) {
  if (record == nullptr) return;
  tell(record, Told::kLength, record->data_block_length);
  tell(record, Told::kExtension, record->block_ext_length);
}

int64_t told(const _qwfile_header* record, Told what) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  const auto it = g_state.find(record);
  return it != g_state.end() ? it->second.told[static_cast<int>(what)] : -1;
}

void set_lock_wait(int milliseconds) { g_lock_wait_ms = milliseconds < 0 ? kLockWaitMs : milliseconds; }

void set_transfer_piece(int64_t bytes) { g_piece = bytes < 1 ? kTransferPiece : bytes; }
void take_header(_qwfile_header* record, const _qwfile_header& loaded) {
  uint8_t held[kHeaderSize], taken[kHeaderSize];
  encode_header(*record, held);
  encode_header(loaded, taken);
  if (std::memcmp(held, taken, kHeaderSize) != 0) forget_header(record);
  *record = loaded;
}

bool store_header(_file_class* f, _qwfile_header& h, int64_t pos) {
  prepare_hdr_chksum(&h);
  uint8_t image[kHeaderSize];
  encode_header(h, image);
  return write_at(f, 0, image, kHeaderSize) && seek_file(f, pos, rt::kFromStart) == pos;
}

namespace {

// The writers' lock on an open handle, waited for up to the writers' bound:
// QWFILE_CLOSED when taken, QWFILE_LOCKED when the wait ran out, else
// QWFILE_WRITE.
int take_lock(int handle) {
  const int held = util::LockLargeFile(handle, true, g_lock_wait_ms.load());
  if (held == EWOULDBLOCK) return QWFILE_LOCKED;
  return held == 0 ? QWFILE_CLOSED : QWFILE_WRITE;
}

}  // namespace

int replace_under_lock(int handle, const char* path, int* fresh) {
  *fresh = -1;
  if (const int code = take_lock(handle); code != QWFILE_CLOSED) return code;
  // The path may name another file by now (the one opened renamed away).
  rt::FileId opened{}, named{};
  int code = QWFILE_REOPEN;
  if (rt::HandleIdentity(handle, &opened) && rt::PathIdentity(path, &named) && opened.device == named.device &&
      opened.inode == named.inode) {
    *fresh = rt::ReplaceFile(handle, path);
    if (*fresh >= 0) {
      code = QWFILE_CLOSED;
    } else {
      code = rt::GetFmtIOError() == ESTALE ? QWFILE_REOPEN : QWFILE_CREATE;
    }
  }
  util::UnlockLargeFile(handle);
  return code;
}

WriterLock::~WriterLock() {
  if (took_ && !kept_) *f_->header = before_;
  if (locked_) util::UnlockLargeFile(f_->handle);
}

int WriterLock::begin(bool* on_disk) {
  if (const int code = take_lock(f_->handle); code != QWFILE_CLOSED) return code;
  locked_ = true;
  rt::FileId opened{}, named{};
  const bool known = f_->device != 0 || f_->inode != 0;
  if (!known || !rt::HandleIdentity(f_->handle, &opened) || !rt::PathIdentity(f_->fname, &named) ||
      opened.device != f_->device || opened.inode != f_->inode || named.device != f_->device ||
      named.inode != f_->inode)
    return QWFILE_REOPEN;
  uint8_t image[kHeaderSize];
  const bool present = seek_file(f_, 0, rt::kFromStart) == 0 &&
                       read_file(f_, image, kHeaderSize) == int64_t{kHeaderSize} && header_image_valid(image);
  if (present) {
    const _qwfile_header disk = decode_header(image);
    if (!continues(*f_->header, disk)) return QWFILE_REOPEN;
    before_ = *f_->header;
    took_ = true;
    *f_->header = disk;  // what was learned about the file still holds
  } else if (f_->header->valid_marker == kValidMarker) {
    return QWFILE_REOPEN;  // the header the object read or wrote is gone
  }
  *on_disk = present;
  return QWFILE_CLOSED;
}
}  // namespace blocks

int32_t put_data_block(_file_class* fileptr, int block_no, uint16_t block_type, int16_t meas_info_no,
                       const void* buffer) {
  return put_fixed_block(fileptr, block_no, block_type, meas_info_no, buffer, false, nullptr);
}

int32_t put_extended_data_block(_file_class* fileptr, int block_no, uint16_t block_type, int16_t meas_info_no,
                                const void* buffer, const void* info_buffer) {
  return put_fixed_block(fileptr, block_no, block_type, meas_info_no, buffer, true, info_buffer);
}

int64_t put_long_data_block(_file_class* fileptr, int block_no, uint16_t block_type, uint32_t block_length,
                            int16_t meas_info_no, const void* buffer) {
  if (fileptr == nullptr) return 0;
  if (const int code = refused_record(fileptr, true); code != QWFILE_CLOSED) return refuse(fileptr, int64_t{0}, code);
  if (buffer == nullptr && block_length > 0) return refuse(fileptr, int64_t{0}, QWFILE_REFUSED);
  const uint32_t seen = seen_length(fileptr);
  const uint16_t seen_ext = seen_extension(fileptr);
  Session s(fileptr);
  if (!s.ok()) return 0;
  Append append(fileptr);
  if (const int code = append.begin(); code != QWFILE_CLOSED) return s.fail(int64_t{0}, code);
  int64_t pos = 0;
  if (const int code = append.place(&pos); code != QWFILE_CLOSED) return s.fail(int64_t{0}, code);

  uint16_t type = map_type(block_type, true);
  const bool compress = (block_type & kZipBlockBit) != 0;
  const void* source = buffer;
  int64_t stored = block_length;
  std::vector<uint8_t> archive;
  if (compress) {
    if (qwzip::compress_block(buffer, block_length, archive) == zipkit::kZipOk) {
      source = archive.data();
      stored = static_cast<int64_t>(archive.size());
    } else {
      type = static_cast<uint16_t>(type & ~kZipBlockBit);
    }
  }
  const int64_t data_offset = pos + static_cast<int64_t>(kBlockHeaderSize);
  const int64_t end = data_offset + stored;
  if (end > kMaxLongOffset) return s.fail(int64_t{0}, QWFILE_OVERFLOW);

  _data_block_header bh{};
  bh.short_block_no = static_cast<uint16_t>(((data_offset >> 32) & 0xFF) | (((end >> 32) & 0xFF) << 8));
  bh.data_offset = static_cast<int32_t>(static_cast<uint32_t>(data_offset));
  bh.next_block_offset = static_cast<int32_t>(static_cast<uint32_t>(end));
  bh.block_type = type;
  bh.meas_info_no = static_cast<uint16_t>(meas_info_no);
  bh.block_no = static_cast<uint32_t>(block_no);
  bh.block_length = block_length;
  _qwfile_header updated = *fileptr->header;
  if (block_length > updated.data_block_length) updated.data_block_length = block_length;

  // An abort found now (also one that stopped the compression) writes nothing.
  if (qwzip::save_aborted()) return s.fail(int64_t{0});
  if (!append.start()) return s.fail(int64_t{0}, QWFILE_WRITE);
  uint8_t image[kBlockHeaderSize];
  encode_block_header(bh, image);
  bool complete = write_all(fileptr, image, kBlockHeaderSize);
  if (complete) {
    if (compress || stored < g_piece.load()) {
      complete = write_all(fileptr, source, stored);
    } else {
      const auto* p = static_cast<const uint8_t*>(source);
      const int64_t total = in_pieces(
          stored, static_cast<double>(block_length),
          [&](int64_t at, int64_t n) { return write_file(fileptr, p + at, n); }, qwzip::publish_zip_progress,
          qwzip::save_aborted);
      complete = total == stored;
    }
  }
  std::vector<uint8_t>().swap(archive);
  if (!complete || tell_file(fileptr) != end) {
    cut_back(fileptr, pos);
    return s.fail(int64_t{0}, qwzip::save_aborted() ? QWFILE_CLOSED : QWFILE_WRITE);
  }
  if (!commit_block(fileptr, pos, end, updated)) return s.fail(int64_t{0}, QWFILE_WRITE);
  append.done();
  keep_seen(fileptr, std::max(seen, block_length), seen_ext);
  chain_grew(fileptr, pos, image, end);
  return end;
}

namespace {

// A block of length bytes at offset bytes_cnt of an image; the long writer
// (raise) lifts data_block_length to a longer block.
int32_t put_image_block(void* file_buffer, _qwfile_header* file_hdr, int32_t bytes_cnt, int block_no,
                        uint16_t stored_type, uint32_t length, bool raise, int16_t meas_info_no, const void* buffer) {
  if (file_buffer == nullptr || file_hdr == nullptr || bytes_cnt < 0) return -1;
  if (buffer == nullptr && length > 0) return -1;
  const int64_t data_offset = int64_t{bytes_cnt} + static_cast<int64_t>(kBlockHeaderSize);
  const int64_t end = data_offset + length;
  if (end > INT32_MAX) return -1;
  _qwfile_header updated = *file_hdr;
  if (!count_block(updated)) return -1;
  if (raise && length > updated.data_block_length) updated.data_block_length = length;
  _data_block_header bh{};
  bh.data_offset = static_cast<int32_t>(data_offset);
  bh.next_block_offset = static_cast<int32_t>(end);
  bh.block_type = stored_type;
  bh.meas_info_no = static_cast<uint16_t>(meas_info_no);
  bh.block_no = static_cast<uint32_t>(block_no);
  bh.block_length = length;
  auto* out = static_cast<uint8_t*>(file_buffer);
  encode_block_header(bh, out);
  if (length > 0) std::memcpy(out + kBlockHeaderSize, buffer, length);
  prepare_hdr_chksum(&updated);
  *file_hdr = updated;
  return static_cast<int32_t>(end);
}

}  // namespace

int32_t put_data_block_to_buffer(void* file_buffer, _qwfile_header* file_hdr, int32_t bytes_cnt, int block_no,
                                 uint16_t block_type, int16_t meas_info_no, const void* buffer) {
  if (file_hdr == nullptr) return -1;
  return put_image_block(file_buffer, file_hdr, bytes_cnt, block_no, map_type(block_type, false),
                         file_hdr->data_block_length, false, meas_info_no, buffer);
}

int32_t put_long_data_block_to_buffer(void* file_buffer, _qwfile_header* file_hdr, int32_t bytes_cnt, int block_no,
                                      uint16_t block_type, uint32_t block_length, int16_t meas_info_no,
                                      const void* buffer) {
  const uint16_t stored = block_type == 0x11 ? uint16_t{0x13} : map_type(block_type, false);
  return put_image_block(file_buffer, file_hdr, bytes_cnt, block_no, stored, block_length, true, meas_info_no, buffer);
}

int32_t get_data_block_from_buffer(const void* file_buffer, int32_t buf_size, const _qwfile_header* file_hdr,
                                   int block_no, int32_t position, uint16_t* block_type, int16_t* meas_info_no,
                                   void* buffer) {
  if (file_buffer == nullptr || file_hdr == nullptr || buf_size < static_cast<int32_t>(kBlockHeaderSize)) return -1;
  const auto* image = static_cast<const uint8_t*>(file_buffer);
  const bool rev10 = is_rev10(*file_hdr);
  const int64_t size = buf_size;
  int64_t pos = position < 1 ? int64_t{file_hdr->first_block_offset} : int64_t{position};
  while (pos >= 0 && pos <= size - static_cast<int64_t>(kBlockHeaderSize)) {
    const _data_block_header bh = decode_block_header(image + pos);
    const bool match = rev10 ? int64_t{bh.short_block_no} == block_no : bh.block_no == static_cast<uint32_t>(block_no);
    const BlockOffsets off = offsets_of(bh, false);
    const int64_t header_end = pos + static_cast<int64_t>(kBlockHeaderSize);
    if (!match) {
      if (off.next < header_end || off.next >= size) return -1;
      pos = off.next;
      continue;
    }
    // The next header may lie at the end of the image; the payload must lie
    // behind the header and inside the image, and fit the header's block
    // length (the size of the caller's buffer). A plain block is its
    // block_length bytes, within the span up to the next header (which passes
    // over bytes behind it in files that linked a block over them); an
    // archive is the whole span.
    if (off.next < header_end || off.next > size) return -1;
    set_outputs(bh, block_type, meas_info_no);
    if (buffer == nullptr) return static_cast<int32_t>(off.next);
    if (off.data < header_end || off.data > size) return -1;
    const int64_t span = off.next - off.data;
    int64_t length = span;
    if (rev10) {
      length = file_hdr->data_block_length;
    } else if ((bh.block_type & kZipBlockBit) == 0) {
      length = bh.block_length;
      if (length > span) return -1;
    }
    if (length < 0 || length > int64_t{file_hdr->data_block_length} || length > size - off.data) return -1;
    if (length > 0) std::memcpy(buffer, image + off.data, static_cast<size_t>(length));
    return static_cast<int32_t>(off.next);
  }
  return -1;
}

int64_t get_data_block(_file_class* fileptr, int block_no, int64_t position, uint16_t* block_type,
                       int16_t* meas_info_no, void* buffer) {
  if (fileptr == nullptr) return -1;
  if (const int code = refused_record(fileptr, false); code != QWFILE_CLOSED) return refuse(fileptr, int64_t{-1}, code);
  // The caller's buffer holds the length it was told last.
  const int64_t seen = seen_length(fileptr);
  Session s(fileptr);
  if (!s.ok()) return -1;
  const _qwfile_header h = *fileptr->header;
  const int64_t size = size_file(fileptr);
  if (size < 0) return s.fail(int64_t{-1});
  const int64_t start = position < 1 ? int64_t{h.first_block_offset} : position;
  Found b;
  if (const int code = find_block(fileptr, h, size, start, block_no, b); code != QWFILE_CLOSED)
    return s.fail(int64_t{-1}, code);
  set_outputs(b.bh, block_type, meas_info_no);
  if (buffer == nullptr) {
    if (!target_inside(b, b.off.next, size)) return s.fail(int64_t{-1}, QWFILE_READ);
    return b.off.next;
  }
  if (!target_inside(b, b.off.data, size)) return s.fail(int64_t{-1}, QWFILE_READ);
  if (seek_file(fileptr, b.off.data, rt::kFromStart) != b.off.data) return s.fail(int64_t{-1});
  auto* out = static_cast<uint8_t*>(buffer);

  if (is_rev10(h)) {
    if (int64_t{h.data_block_length} > seen) return s.fail(int64_t{-1}, QWFILE_OVERFLOW);
    const int64_t n = read_file(fileptr, out, h.data_block_length);
    if (n != int64_t{h.data_block_length} || n <= 0) return s.fail(int64_t{-1}, QWFILE_READ);
    return tell_file(fileptr);
  }
  // No block of the file is longer than the header's data_block_length; the
  // caller's buffer holds the length it was told.
  if (b.bh.block_length > h.data_block_length) return s.fail(int64_t{-1}, QWFILE_READ);
  if (int64_t{b.bh.block_length} > seen) return s.fail(int64_t{-1}, QWFILE_OVERFLOW);

  if ((b.bh.block_type & kZipBlockBit) == 0) {
    bool aborted = false;
    const int64_t n = read_plain(fileptr, out, b.bh.block_length, &aborted);
    if (aborted) return tell_file(fileptr);
    if (n != int64_t{b.bh.block_length} || n <= 0) return s.fail(int64_t{-1}, QWFILE_READ);
    return tell_file(fileptr);
  }

  // A compressed block: its archive must be shorter than the block and lie
  // inside the file before any memory is taken for it.
  const int64_t stored = b.off.next - b.off.data;
  if (stored < 1 || stored > int64_t{b.bh.block_length} - 1 || stored > size - b.off.data)
    return s.fail(int64_t{-1}, QWFILE_READ);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(stored));
  } catch (const std::bad_alloc&) {
    return s.fail(int64_t{-1}, QWFILE_READ);
  }
  if (read_file(fileptr, bytes.data(), stored) != stored) return s.fail(int64_t{-1}, QWFILE_READ);
  const int64_t behind = tell_file(fileptr);
  bool aborted = false;
  const uint32_t r = qwzip::uncompress_block(bytes.data(), bytes.size(), out, b.bh.block_length, &aborted);
  if (r != zipkit::kZipOk) return s.fail(int64_t{-1}, QWFILE_READ);
  return behind;
}

int32_t get_extended_data_block(_file_class* fileptr, int block_no, int32_t position, uint16_t* block_type,
                                int16_t* meas_info_no, void* buffer, void* info_buffer) {
  if (fileptr == nullptr) return -1;
  if (const int code = refused_record(fileptr, false); code != QWFILE_CLOSED) return refuse(fileptr, -1, code);
  // The caller's buffers hold the lengths it was told last.
  const int64_t seen = seen_length(fileptr);
  const int64_t seen_ext = seen_extension(fileptr);
  Session s(fileptr);
  if (!s.ok()) return -1;
  const _qwfile_header h = *fileptr->header;
  if (h.block_ext_length > kMaxBlockExtLength) return s.fail(-1, QWFILE_READ);
  const int64_t size = size_file(fileptr);
  if (size < 0) return s.fail(-1);
  const int64_t start = position == 0 ? int64_t{h.first_block_offset} : int64_t{position};
  Found b;
  if (const int code = find_block(fileptr, h, size, start, block_no, b); code != QWFILE_CLOSED) return s.fail(-1, code);
  const int64_t header_end = b.header_pos + static_cast<int64_t>(kBlockHeaderSize);
  const int64_t length = is_rev10(h) ? int64_t{h.data_block_length} : int64_t{b.bh.block_length};
  if (buffer != nullptr && length > int64_t{h.data_block_length}) return s.fail(-1, QWFILE_READ);
  if ((info_buffer != nullptr && h.block_ext_length > seen_ext) || (buffer != nullptr && length > seen))
    return s.fail(-1, QWFILE_OVERFLOW);
  if (info_buffer != nullptr && h.block_ext_length != 0) {
    if (header_end + h.block_ext_length > size ||
        read_file(fileptr, info_buffer, h.block_ext_length) != int64_t{h.block_ext_length})
      return s.fail(-1, QWFILE_READ);
  }
  const int64_t target = buffer != nullptr ? b.off.data : b.off.next;
  if (!target_inside(b, target, size)) return s.fail(-1, QWFILE_READ);
  if (seek_file(fileptr, target, rt::kFromStart) != target) return s.fail(-1);
  set_outputs(b.bh, block_type, meas_info_no);
  if (buffer != nullptr && length > 0 && read_file(fileptr, buffer, length) != length) return s.fail(-1, QWFILE_READ);
  const int64_t behind = tell_file(fileptr);
  if (behind < 0) return s.fail(-1);
  if (behind > INT32_MAX) return s.fail(-1, QWFILE_OVERFLOW);
  return static_cast<int32_t>(behind);
}

int get_data_info(_file_class* fileptr, int* total, uint32_t* data_block_length, uint32_t* file_block, int* warning) {
  return walk_info(fileptr, total, data_block_length, warning,
                   InfoArrays{file_block, nullptr, nullptr, nullptr, false});
}

int get_extended_data_info(_file_class* fileptr, int* total, uint32_t* data_block_length, uint32_t* file_block,
                           uint32_t* block_length, int* warning, int16_t* file_bl_info_no, uint16_t* file_bl_type) {
  // file_block and block_length are filled only together.
  const bool both = file_block != nullptr && block_length != nullptr;
  return walk_info(
      fileptr, total, data_block_length, warning,
      InfoArrays{both ? file_block : nullptr, both ? block_length : nullptr, file_bl_info_no, file_bl_type, true});
}

}  // namespace datafile
