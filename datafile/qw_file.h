// The measurement and setup data file: a checksummed 42-byte header, the
// identification and setup sections, the measurement-information area, and
// (in the block functions) a chain of data blocks.
//
// Files are read as outside input: every offset, length and count taken from
// a file is checked against the file and the caller's capacity before use.
// The *_n forms take the caller's buffer capacity explicitly; the short forms
// pass the size the object's last size query gave, else the capacity the
// format implies (the section or area length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "datafile/file.h"
#include "datafile/records.h"

namespace datafile {

// Binary parameter header of the last setup section read, and its first value
// (0 when that section had no binary part).
extern _bin_para_header QWbin_hdr;
extern int32_t bin_para_found;

// Tags of the format.
inline constexpr char kInfoSection[] = "*IDENTIFICATION";
inline constexpr char kSetupSection[] = "*SETUP";
inline constexpr char kBodySection[] = "*BODY";
inline constexpr char kBinSetupSection[] = "*SETUP_";
inline constexpr char kBinParaTag[] = "BIN_PARA_BEGIN:";  // 16 bytes with its NUL
inline constexpr char kDllDataFileId[] = "\x04HKT DLL Data File\x04";

// The buffer value that asks get() to search the section only (result 0).
inline char* search_only() { return reinterpret_cast<char*>(static_cast<intptr_t>(-1)); }

// Unbounded capacity: the buffer holds what the format says it must.
inline constexpr size_t kFormatCapacity = SIZE_MAX;

// Path: fname, or with ext given its drive, directory and name followed by ext.
// 1, or -1 (error 6 when the path cannot be formed or is too long). Both start
// a new file on the object: the sizes its readers told the caller are
// forgotten, and create_qwfile clears the header record (the new file holds no
// header until put_info writes one). create_qwfile empties an existing file
// only under the writers' lock (create_file, file.h): while another writer
// holds it, create_qwfile waits as the writers wait and then fails (-1, error
// QWFILE_LOCKED, nothing emptied); a writer of another object or process
// inside its write finishes it first and refuses its next one (QWFILE_REOPEN).
int open_qwfile(_file_class* fileptr, const char* fname, const char* ext);
int create_qwfile(_file_class* fileptr, const char* fname, const char* ext);
int unlink_qwfile(_file_class* fileptr);

// The revision (1..15), 1, or 0.
int valid_qwfile(_file_class* fileptr, const char* identifier, uint16_t bin_identifier);
int valid_qwfile_ext(_file_class* fileptr, const char* identifier, uint16_t* bin_identifier);
int valid_kep_file(_file_class* fileptr, const char* identifier);

// Cuts a ';' comment, turns TAB, LF, FF and CR into blanks, trims and
// collapses blanks, in place; the new length.
int qw_strcompress(char* str);
// Splits a multi-string (NUL-terminated strings closed by an empty one) into
// a NULL-terminated array of malloc'ed strings; NULL when memory is short or
// (the _n form) the run is not closed within size bytes. offs receives the
// bytes of the strings with their NULs, without the closing NUL.
char** qw_strconvert(const char* p);
char** qw_strconvert_ext(const char* p, int* offs);
char** qw_strconvert_n(const char* p, size_t size, int* offs);
void qw_strfree(char** list);

// Reads a section ("*IDENTIFICATION", "*SETUP" or "*BODY", "*SETUP_"): buffer
// NULL asks for its length, search_only() searches; otherwise the bytes
// delivered + 1, or 0. The short forms fill at most the length the last size
// query of this object gave for that section ("*SETUP_" then delivers nothing
// when the section has grown since), also when the record has since taken a
// header with a longer section (another writer rewrote it, a listing or a
// validator loaded it); without a query since the object opened or created
// its file, the buffer holds what the header says.
int32_t get(_file_class* fileptr, const char* keyword, const char* identifier, char* buffer);
int32_t get_n(_file_class* fileptr, const char* keyword, const char* identifier, char* buffer, size_t capacity);
int32_t get_info(_file_class* fileptr, char* buffer, const char* identifier);
int32_t get_body(_file_class* fileptr, char* buffer);
int32_t get_bin_body(_file_class* fileptr, char* buffer);

// Writes a section at the current position and the header at offset 0: 0, or
// -1 when the section would not fit its length field (nothing written) or a
// write failed. The file must be open (state 1).
//
// Every writer of the sections and the area (put and its wrappers,
// put_measure_info) takes the step of every data file writer first
// (blocks.h): the writers' lock, held until the header is written (a held
// lock: its failure result after the wait, error QWFILE_LOCKED), and the
// file's identity and its header on disk (a file replaced under the path, or
// a header that is neither the one the object left nor that with blocks other
// writers counted since: its failure result, error QWFILE_REOPEN). Nothing is
// written then. The writer works from the header on disk: its block count,
// offsets and lengths, including blocks other objects and processes appended
// since this object last looked; a file just created holds no header yet.
// The header record takes the new header only once it is written.
//
// Once the header on disk counts blocks and the file goes on behind the first
// block's offset, nothing in front of the blocks moves, so no block is lost:
// put_info (which starts the header afresh) is refused, and a setup section
// (put_body, put_bin_body) is taken only when it is written at the setup
// section's offset with the setup section's length, over the old one; the
// measurement-information area and the blocks then stay where they are.
// Refused: -1, nothing written, the header record unchanged.
int32_t put(_file_class* fileptr, const char* keyword, const char* identifier, uint16_t bin_identifier,
            const char* buffer);
int32_t put_info(_file_class* fileptr, const char* identifier, uint16_t bin_identifier, const char* info);
int32_t put_body(_file_class* fileptr, const char* body);
int32_t put_bin_body(_file_class* fileptr, const char* body);

// The bytes of the measurement-information area, or 0. Written behind the
// same step as put (its refusals give 0). In front of blocks (as for put) the
// area is written only with the size it has (no_of_meas_blocks x
// meas_block_length its length, and meas_info given unless that is 0), and
// data_block_length may not fall below the header's; otherwise 0, nothing
// written and the header record unchanged. get_measure_info (meas_info NULL:
// a size query) fills at most the size it gave in its last call, as get
// does.
int32_t put_measure_info(_file_class* fileptr, const void* meas_info, int16_t no_of_meas_blocks,
                         int16_t meas_block_length, uint32_t data_block_length);
int32_t get_measure_info(_file_class* fileptr, void* meas_info, int16_t* no_of_blocks, int16_t* meas_block_length);
int32_t get_measure_info_n(_file_class* fileptr, void* meas_info, size_t capacity, int16_t* no_of_blocks,
                           int16_t* meas_block_length);

}  // namespace datafile
