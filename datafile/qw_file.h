// The measurement and setup data file: a checksummed 42-byte header, the
// identification and setup sections, the measurement-information area, and
// (in the block functions) a chain of data blocks.
//
// Files are read as outside input: every offset, length and count taken from
// a file is checked against the file and the caller's capacity before use.
// The *_n forms take the caller's buffer capacity explicitly; the short forms
// pass the size the object's last size query gave, else the capacity the
// format implies (the section or area length). Every length used against a
// caller's buffer is one this object told its caller or the caller gave it,
// never the header as it is on disk now (blocks.h, Buffers).
//
// Readers reopen a closed object through reopen_file (file.h), and check an
// open one through it, before they read anything of the file, and refuse with
// QWFILE_REOPEN once the path names another file than the one the object
// opened (a file renamed over it, a link put in its place, a file started
// anew by create_qwfile): the validators, get and its wrappers,
// get_measure_info as well as the block and list readers.
//
// The validators that load a header that passed its test (valid_qwfile,
// valid_qwfile_ext, valid_kep_file, and get when it tests the header) tell
// the caller its data_block_length and block_ext_length, by which the block
// readers and writers then bound the caller's buffers (blocks.h).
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
// header until put_info writes one). create_qwfile on an existing file never
// empties it: a new file is made beside it and renamed over it, under the
// writers' lock and only while the path still names it (create_file, file.h).
// Every object of the old file, in this process or another, whatever the new
// file's layout and whatever it has read or listed of the old file, refuses
// its next step then (QWFILE_REOPEN): its block writers, section writers,
// readers and listings never take the new file's header or bytes for its
// own. While another writer holds the old file, create_qwfile waits as the
// writers wait and then fails (-1, error QWFILE_LOCKED, nothing changed); a
// writer inside its write finishes it first, into the old file. Where the new
// file cannot be made beside the old one (a folder without write permission)
// or moved over it, create_qwfile fails (-1, error QWFILE_CREATE) and the old
// file stays as it was. Other hard links of the old file keep its contents.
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
// -1 when the section would not fit its length field (QWFILE_OVERFLOW, nothing
// written) or a write failed (QWFILE_WRITE: what the write had added to the
// file is cut off again, the header on disk and the position are as they were
// before, so the call can be made again). The file must be open (state 1;
// else QWFILE_REFUSED, or QWFILE_EMPTY without a file).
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
// Once the file goes on behind the first block's offset (blocks, counted or
// left by a writer that ended before counting its block, or other bytes),
// nothing in front of them moves, so nothing behind is lost or left where no
// header finds it: put_info (which starts the header afresh) is refused, and a
// setup section (put_body, put_bin_body) is taken only when it is written at
// the setup section's offset with the setup section's length, over the old
// one; the measurement-information area and the blocks then stay where they
// are. Refused: -1, error QWFILE_REFUSED, nothing written, the header record
// unchanged. To change the front of such a file, write a new file. While
// nothing lies behind the front, the sections may change their sizes; when
// the front becomes shorter, the bytes of the old front behind the new first
// block's offset are cut off.
int32_t put(_file_class* fileptr, const char* keyword, const char* identifier, uint16_t bin_identifier,
            const char* buffer);
int32_t put_info(_file_class* fileptr, const char* identifier, uint16_t bin_identifier, const char* info);
int32_t put_body(_file_class* fileptr, const char* body);
int32_t put_bin_body(_file_class* fileptr, const char* body);

// The bytes of the measurement-information area, or 0. Written behind the
// same step as put (its refusals give 0). In front of blocks (as for put) the
// area is written only with the size it has (no_of_meas_blocks x
// meas_block_length its length, and meas_info given unless that is 0), and
// data_block_length may not fall below the header's; otherwise 0, error
// QWFILE_REFUSED, nothing written and the header record unchanged; a block
// that a writer left uncounted behind the area counts here too (the next
// block writer cuts it off and puts its block there). data_block_length is
// the length the caller
// gives its block buffers (blocks.h, Buffers). get_measure_info (meas_info
// NULL: a size query) fills at most the size it gave in its last call, as get
// does (QWFILE_OVERFLOW when the area has grown since).
int32_t put_measure_info(_file_class* fileptr, const void* meas_info, int16_t no_of_meas_blocks,
                         int16_t meas_block_length, uint32_t data_block_length);
int32_t get_measure_info(_file_class* fileptr, void* meas_info, int16_t* no_of_blocks, int16_t* meas_block_length);
int32_t get_measure_info_n(_file_class* fileptr, void* meas_info, size_t capacity, int16_t* no_of_blocks,
                           int16_t* meas_block_length);

}  // namespace datafile
