// Data blocks of the measurement and setup data file: the chain of blocks
// behind the header, sections and measurement-information area, each a
// 22-byte block header, for extended blocks an extension area, and a payload
// of plain bytes or one ZIP archive (type bit 0x1000). Blocks are appended to
// a file or built in a memory image of a file, found by their number and read
// back, and listed.
//
// The file functions reopen the object and leave it closed with its path kept.
// Block chains are outside input: every walk only moves strictly forward and
// stays inside the file or image, every length is checked against the file,
// the image and the lengths the caller sized its buffers by (see Buffers
// below) before anything is read, copied or allocated.
//
// Writing. Every function that writes the format (the header, the sections,
// the measurement-information area, blocks) goes through one step first: the
// block writers below and the section writers of qw_file.h (put, put_info,
// put_body, put_bin_body, put_measure_info). The raw writers of file.h
// (write_file and the text writers) and compress_buf_and_write_to_file write
// where the caller positioned the file and take no step. The step takes an
// exclusive lock on the file (the flock of the large-file layer, taken for
// the object's own open of the file) and holds it
// until the header is committed; it works from the header as it is on disk
// under that lock, not from the object's copy, so other objects and other
// processes write to the same file in turn, each block counted and
// reachable. A writer that finds the lock held waits for it (blocks::
// kLockWaitMs at most) and then fails with error QWFILE_LOCKED, nothing
// written. The lock is held by a writer of another object or process and by
// every open handle of the large-file layer (support/large_file.h), also one
// opened only for reading. create_file and create_qwfile put a new file in
// place of an existing one only under the same lock, after the same wait
// (file.h).
//
// Under the lock the step refuses (the writer's failure result, error
// QWFILE_REOPEN, nothing written) when the object's path names another file
// than the one the object opened (renamed over, a link put in its place, a
// file started anew by create_qwfile, whatever its layout), or when the
// header on disk is neither the one the object last read or wrote nor that
// header with blocks other writers counted since. The file's identity, not
// its header, tells a file started anew: a program that writes one layout
// and numbers its blocks the same writes byte-identical headers. A file
// without a header (shorter than one, or failing its test) is taken only
// while the object's record holds none either (valid_marker not 0x5555: a
// file just created). A header that continues the record is taken into it
// for the write; a write that is refused or fails leaves the record as it
// was.
//
// Appending a block. The block goes behind the last counted block; a counted
// chain that cannot be walked to its end inside the file (a damaged chain, a
// file cut short) is refused (QWFILE_REFUSED). Every block keeps
// next_block_offset at its own end. Bytes behind the last counted block that
// no header counts are looked at first:
// - blocks of this format that no header counts, each where the one before
//   ends, the last whole or cut short (fewer bytes than a block header, or a
//   payload that runs past the end of the file): what a writer that ended
//   before counting its block leaves. No writer reported them written; they
//   are cut off.
// - anything else (an archive of compress_buf_and_write_to_file or bytes of
//   write_file put there, bytes of another program) is kept, and the block
//   writers refuse: 0, error QWFILE_TAIL, the file as it was. To go on, the
//   program takes those bytes out of the file (cut it back to the position
//   get_data_block gives behind the last counted block, the end of the chain
//   that get_data_info lists) or writes its blocks to another file.
// A file written by an earlier version of the library may lead the chain over
// such bytes (the last counted block's next_block_offset set behind them);
// every reader reads its blocks, and blocks are appended behind it.
//
// Refusals. Every writer and reader that refuses a call sets the object's
// error to a code that tells it from success and from a failed transfer
// (QWFILE_READ, QWFILE_WRITE), and writes nothing:
// - QWFILE_REFUSED: the record holds no header that passed its test (a
//   validator of qw_file.h loads one, put_info writes one), a revision-10
//   record or one with an extension area over 60 bytes (writers), a missing
//   buffer, a counted chain that cannot be walked (see above).
// - QWFILE_OVERFLOW: a length larger than the caller's buffer holds (see
//   Buffers below), offsets past what the block header's fields hold.
// - QWFILE_TAIL: bytes behind the chain that are no block (see above).
// - QWFILE_LOCKED, QWFILE_REOPEN: the step in front of every write (above),
//   and reopen_file (file.h) for every reader and writer, of a closed object
//   and of an open one.
// - QWFILE_NOTEXIST: a block reader did not find the block: its walk ended
//   without it (the count of blocks reached, the chain or the file at its
//   end, a position where no block header lies). A read or seek that failed
//   on the way gives QWFILE_READ or QWFILE_TELL instead.
// - A listing whose counted chain cannot be walked (entered or followed
//   inside the file) gives 0 with QWFILE_REFUSED (having filled what it
//   visited), unless a read or seek failed.
//
// Buffers. Every length this library uses against a caller's buffer, to fill
// it or to read from it, is the length this object last told its caller, or
// the caller gave it, never the header as it is on disk now (another writer
// may have raised data_block_length with a long block, or created the file
// anew with a longer extension area, and a listing, a validator or a writer's
// step may have loaded that header into the record since):
// - data_block_length: told by a validator of qw_file.h that loaded the
//   header (valid_qwfile, valid_qwfile_ext, valid_kep_file, a section read
//   that loads it), by get_data_info and get_extended_data_info when asked for
//   it, and given by put_info, put_measure_info and this object's own
//   put_long_data_block (which raises it to its block's length);
// - block_ext_length: told by the validators, given by put_info;
// - the count of a listing: see get_data_info.
// The block readers refuse a block longer than that (-1, QWFILE_OVERFLOW).
// The fixed-size writers, put_data_block and put_extended_data_block, write
// exactly the length they told their caller: when the header on disk asks
// for any other payload length, longer or shorter (another writer's long
// block raised it, another program's put_measure_info set another before the
// first block), or for another extension area than the told one when the
// caller gives one, they refuse (0, QWFILE_OVERFLOW, nothing written): a
// longer one would read past the caller's buffer, a shorter one would store
// the caller's block cut. The caller asks again (get_data_info with
// data_block_length, or a validator) and sizes its buffers by the answer. The
// section and area readers keep to the sizes of their last size queries
// (qw_file.h). Without a length told since the object opened or created its
// file, the record's is taken.
//
// Before taking the lock, without touching the file, every block writer
// refuses (QWFILE_REFUSED) a header record that failed its test and a
// revision-10 record (whose readers find blocks by a number the writers do
// not store), and put_extended_data_block one with block_ext_length over 60
// (which get_extended_data_block refuses).
//
// The first append of an object reads every block header of the chain once to
// find its end, one read per block (some 120 to 150 ms for 20,000 blocks);
// the object then remembers where the chain ends, and its later appends read
// only the blocks other writers counted since (well under a millisecond). A
// program that opens the file anew for every block pays the whole walk for
// every block; one that keeps its object pays it once.
//
// A failed, short or aborted block write leaves the file as it was before the
// block (it is cut back to the block's start) and the header record
// unchanged; the writer gives 0. A refused step (any refusal above) leaves
// the header record as it was too.
#pragma once

#include <cstdint>

#include "datafile/file.h"
#include "datafile/records.h"

namespace datafile {

// Types the writers map (see put_long_data_block).
inline constexpr uint16_t kBlockTypeMapped = 3;       // given 1
inline constexpr uint16_t kWarningOldType = 0x100;    // some type has low nibble 4 or 5
inline constexpr uint16_t kWarningHighType = 0x800;   // some type has low nibble 0xA to 0xF
inline constexpr uint16_t kWarningBadHeader = 0x400;  // the header failed its test
// Largest fixed-size payload put_data_block writes (128 MiB).
inline constexpr uint32_t kMaxFixedBlockLength = 0x8000000;
// Largest extension area behind an extended block header: 4 x 15 bytes.
inline constexpr uint16_t kMaxBlockExtLength = 60;

// Appends a block of the header's data_block_length bytes: the new end of the
// file, or 0. Refused (QWFILE_OVERFLOW) when that length is other than the
// caller was told (see Buffers above), once put_long_data_block raised
// data_block_length above the length of the file's fixed-size blocks (what
// the caller's buffers hold), and for ends past 2 GiB. That length is learned from the file the first time
// a block writer runs on a header record: data_block_length when every block
// of the file has it, else the shortest block's length, so a file whose blocks
// differ in length takes no further fixed-size blocks once opened again
// (put_long_data_block with the length still appends one).
int32_t put_data_block(_file_class* fileptr, int block_no, uint16_t block_type, int16_t meas_info_no,
                       const void* buffer);
// Appends a block of block_length bytes, compressed into a ZIP archive when
// the type has 0x1000 and that makes it smaller (else plain, 0x1000 cleared):
// the new end of the file, or 0 (also when save_abort stopped it).
int64_t put_long_data_block(_file_class* fileptr, int block_no, uint16_t block_type, uint32_t block_length,
                            int16_t meas_info_no, const void* buffer);
// As put_data_block with the header's block_ext_length bytes of info_buffer
// (zeros without one) between block header and payload; a raise by this
// object's own long block is taken (the caller gave that length). Refused
// (QWFILE_OVERFLOW) when the payload length, or with info_buffer the
// extension area, on disk is other than the caller was told.
int32_t put_extended_data_block(_file_class* fileptr, int block_no, uint16_t block_type, int16_t meas_info_no,
                                const void* buffer, const void* info_buffer);

// Memory images (offsets in the block headers are offsets in the image; the
// caller owns the image and places file_hdr at its offset 0). The block goes
// to file_buffer, which lies at offset bytes_cnt of the image: the offset
// behind the block, or -1 (null pointers, offsets past 2 GiB).
int32_t put_data_block_to_buffer(void* file_buffer, _qwfile_header* file_hdr, int32_t bytes_cnt, int block_no,
                                 uint16_t block_type, int16_t meas_info_no, const void* buffer);
int32_t put_long_data_block_to_buffer(void* file_buffer, _qwfile_header* file_hdr, int32_t bytes_cnt, int block_no,
                                      uint16_t block_type, uint32_t block_length, int16_t meas_info_no,
                                      const void* buffer);
// Finds block block_no in an image of buf_size bytes from position (< 1: the
// first block) and copies its payload (at most file_hdr's data_block_length
// bytes; a plain block's block_length bytes, an archive's whole span up to the
// next block header): the offset of the next block header, or -1.
int32_t get_data_block_from_buffer(const void* file_buffer, int32_t buf_size, const _qwfile_header* file_hdr,
                                   int block_no, int32_t position, uint16_t* block_type, int16_t* meas_info_no,
                                   void* buffer);

// Finds block block_no from position (< 1: the first block) and reads its
// payload into buffer (at most the data_block_length the caller was told; a
// compressed block is inflated): the position behind the block, or -1
// (QWFILE_NOTEXIST when the block is not found). Without a buffer: the offset
// of the next block header.
int64_t get_data_block(_file_class* fileptr, int block_no, int64_t position, uint16_t* block_type,
                       int16_t* meas_info_no, void* buffer);
// As get_data_block for extended blocks (position 0: the first block), also
// reading the extension area into info_buffer; no compression, no hooks.
int32_t get_extended_data_block(_file_class* fileptr, int block_no, int32_t position, uint16_t* block_type,
                                int16_t* meas_info_no, void* buffer, void* info_buffer);

// Reloads the file's header and walks its blocks: 1 when every counted block
// was visited, else 0. *data_block_length (when asked for) tells the caller
// the length to size block buffers by (see Buffers above). Ask with the arrays NULL first: *total is the count the
// header gives. With arrays the call fills at most the count this object gave
// in its last call that set *total (the header may count more by then:
// another writer appended), and *total is set to the entries filled; without
// an earlier count since the object opened or created its file, the arrays
// hold the count the header gives now. get_extended_data_info fills
// file_block and block_length only together.
int get_data_info(_file_class* fileptr, int* total, uint32_t* data_block_length, uint32_t* file_block, int* warning);
int get_extended_data_info(_file_class* fileptr, int* total, uint32_t* data_block_length, uint32_t* file_block,
                           uint32_t* block_length, int* warning, int16_t* file_bl_info_no, uint16_t* file_bl_type);

namespace blocks {
// The header record takes another header (new fields, new data_block_length):
// what was learned about its file's blocks is forgotten.
void forget_header(const _qwfile_header* header);
// The object takes another file (open_qwfile, create_qwfile) or frees its
// record: everything kept for the record goes, the sizes it told its caller
// too.
void forget_record(const _qwfile_header* header);

// Plain payloads of kTransferPiece bytes (128 MiB) and more move in pieces of
// that size, with the progress hooks and the abort flags between pieces;
// shorter ones in a single transfer. Tests shrink the piece to see the pieces
// with less data; bytes < 1 restores kTransferPiece.
inline constexpr int64_t kTransferPiece = 0x8000000;
void set_transfer_piece(int64_t bytes);
// How long a writer waits for another writer's lock (10 s); tests shorten it,
// milliseconds < 0 restores kLockWaitMs.
inline constexpr int kLockWaitMs = 10000;
void set_lock_wait(int milliseconds);
// A header read from the file goes into the record; what was learned is kept
// only when the record held that header already.
void take_header(_qwfile_header* record, const _qwfile_header& loaded);

// A refusal of a reader or writer (see Refusals above): the object's error
// set to `code`, `result` given back.
template <typename T>
T refuse(_file_class* f, T result, int code) {
  f->error = code;
  return result;
}

// The step in front of every write to a data file (see Writing above): the
// lock, the file's identity and the header on disk (which moves the file's
// position). The lock is held until the object is destroyed; so is the
// header on disk in the record, unless keep() was called (the writer has
// written its header into the record): the record then holds again what it
// held before the step.
class WriterLock {
 public:
  explicit WriterLock(_file_class* f) : f_(f) {}
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // QWFILE_CLOSED when the write may go on, with *on_disk telling whether the
  // file holds a header (then the record holds it); else the error code the
  // writer fails with: QWFILE_LOCKED, QWFILE_REOPEN or QWFILE_WRITE.
  int begin(bool* on_disk);
  void keep() { kept_ = true; }

 private:
  _file_class* f_;
  bool locked_ = false;
  bool took_ = false;  // the record took the header on disk
  bool kept_ = false;
  _qwfile_header before_{};
};
// Puts a new file in place of the file of a fresh open (create_file) of path
// (rt::ReplaceFile) under that file's writers' lock, waited for as a writer
// waits, and gives the lock back: QWFILE_CLOSED with *fresh the new file's
// handle; else *fresh -1 and the old file as it was: QWFILE_LOCKED when the
// wait ran out, QWFILE_REOPEN when the path names another file by then,
// QWFILE_CREATE when the new file could not be made or moved into place,
// QWFILE_WRITE when the lock could not be taken.
int replace_under_lock(int handle, const char* path, int* fresh);
// Writes h at offset 0 with a fresh checksum (set in h) and returns to pos.
bool store_header(_file_class* f, _qwfile_header& h, int64_t pos);

// Sizes the readers told their caller, or the caller gave, by which the caller
// sizes its buffers and arrays for the next call: the count of blocks of the
// last listing that set *total; the length of the last size query of the
// identification section, of the setup section and of the
// measurement-information area; the data_block_length and block_ext_length
// (see Buffers above).
enum class Told { kBlocks, kInfo, kSetup, kArea, kLength, kExtension };
void tell(const _qwfile_header* record, Told what, int64_t n);
// The header the record holds is shown to the caller (a validator loaded it,
// put_info wrote it): its data_block_length and block_ext_length are told.
void show_header(const _qwfile_header* record);
// The size last told, or -1 when none was told since the object took its file.
int64_t told(const _qwfile_header* record, Told what);
}  // namespace blocks

}  // namespace datafile
