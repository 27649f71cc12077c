// Block compression of the data file library and the six process-wide hook
// globals through which a host watches long transfers and stops them.
//
// The globals keep their plain C types; a host may set the flags and hooks
// from another thread, so inside the library they are only read and written
// atomically (std::atomic_ref). Nothing in the library sets or clears the
// flags and hooks: a host that set an abort flag clears it before the next
// transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "datafile/file.h"

namespace datafile {

// Fraction (0 to 1) of the current read or inflation done.
extern double LoadPartDone;
// Not 0: stop the current long read or inflation at the next check.
extern int load_abort;
// Called after LoadPartDone changed, when set.
extern void (*update_load_progress)(void);
// Fraction of the current compression input or long write done.
extern double ZipPartDone;
// Not 0: stop the current long write or compression at the next check.
extern int save_abort;
// Called after ZipPartDone changed, when set.
extern void (*update_zip_progress)(void);

// Block type bit: the payload is one ZIP archive.
inline constexpr uint16_t kZipBlockBit = 0x1000;

// Compresses block_length bytes of buffer into an archive and writes it at the
// file's current position (no block header, no file header): 0, or the
// archive layer's code (zipkit::ZipStatus; kZipWriteFailed when the write
// failed). Text of a code: zipkit::ZipFormatMessage.
uint32_t compress_buf_and_write_to_file(_file_class* fileptr, void* buffer, uint32_t block_length);

namespace qwzip {

// Atomic access to the hook globals.
bool save_aborted();
bool load_aborted();
// Publishes a fraction; the hook is called when set (or only when set and
// only_with_hook is true, for the plain block transfers).
void publish_zip_progress(double fraction, bool only_with_hook);
void publish_load_progress(double fraction, bool only_with_hook);

// Compresses a block for put_long_data_block: kZipOk with the archive, or the
// code of the failure (the block then goes to the file plain).
uint32_t compress_block(const void* buffer, uint32_t block_length, std::vector<uint8_t>& archive);

// Inflates a stored archive into buffer (capacity bytes): kZipOk, or the code
// of the failure; *aborted tells that load_abort stopped the inflation.
uint32_t uncompress_block(const uint8_t* stored, uint64_t stored_length, void* buffer, uint32_t capacity,
                          bool* aborted);

// Text of the last failure of the archive layer in this thread (the
// message call after every failure).
const char* last_zip_message();

}  // namespace qwzip

}  // namespace datafile
