// Writes the seed corpora of the fuzz targets with the system's own writers:
// data files through the data file writer, initialisation files through the
// key writer, card EEPROM images through the calibration and identification
// writes, curves and path texts as callers would pass them, FPGA configuration
// file heads as the vendor's tools lay them out, registry stores through the
// store's own writes.
//
// Usage: fuzz_make_seeds FUZZ_DIR   (writes FUZZ_DIR/<target>/corpus/seed-*)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/box_eeprom_model.h"
#include "common/scratch.h"
#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/qw_zip.h"
#include "datafile/zip_kit.h"
#include "eeprom_model.h"
#include "emulator/models/mrz400.h"
#include "mrz400.h"
#include "platform/registry/store.h"
#include "scanner/control_box.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"
#include "support/config_file.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds seed inputs for the fuzz targets by running the library's own writers into scratch files
// or buffers, reading the bytes back, putting each target's leading work bytes in front, and
// storing the result under g_root, which main sets from its one argument before any generator
// runs. Each generator reaches the disk only through emit, so every seed lands at
// g_root/<target>/corpus/seed-<name>, and a later seed of the same target and name overwrites an
// earlier one. The EEPROM generators reset the library's global state before and after their
// writes, and the registry generator points the store at a scratch directory and clears that
// setting again when it ends.
fs::path g_root;

// Creates the corpus directory as needed and truncates any earlier seed of the same name; a stream
// that failed to open or to write aborts the whole run, so a seed set is never left silently
// short.
void emit(const char* target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target / "corpus";
  fs::create_directories(dir);
  std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, not an
// error.
Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts the work bytes in front of the payload, in order; with_mode({0xF8, 60}, b) gives 0xF8, 60,
// then b.
Bytes with_mode(std::initializer_list<uint8_t> work, const Bytes& b) {
  Bytes out(work);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes with_mode(uint8_t mode, const Bytes& b) { return with_mode(std::initializer_list<uint8_t>{mode}, b); }

// A multi-string: each item with its NUL, closed by an empty string.
std::string ms(std::initializer_list<std::string> items) {
  // Each std::string + '\0' appends a real NUL, so {"A = 1", "B = 2"} gives the 14 bytes "A = 1\0B
  // = 2\0\0".
  std::string s;
  for (const auto& i : items) s += i + '\0';
  return s + '\0';
}

// ---- Data files --------------------------------------------------------------

template <typename Fill>
Bytes data_file(Fill fill) {
  // Any file left by an earlier seed is removed first so that each data file is built from
  // nothing.
  const std::string path = mrz_fuzz::scratch_file("seed.qdf");
  std::remove(path.c_str());
  // The object is raw malloc'd memory that create_empty_file initialises before create_qwfile,
  // which must return 1, opens it on the scratch path.
  auto* f = static_cast<datafile::_file_class*>(std::malloc(sizeof(datafile::_file_class)));
  datafile::create_empty_file(f);
  if (datafile::create_qwfile(f, path.c_str(), nullptr) != 1) std::abort();
  fill(f);
  // The bytes are read back only after delete_file has run, so they are whatever the writers left
  // on disk by then.
  datafile::delete_file(f);
  return read_all(path);
}

void data_file_seeds() {
  using namespace datafile;
  const std::string info = ms({"TITLE : a measurement", "DATE : 14.12.2026", "USER : lab"});
  const Bytes text = data_file([&](_file_class* f) {
    if (put_info(f, kDllDataFileId, 0x105, info.c_str()) != 0) std::abort();
    if (put_body(f, ms({"GAIN = 12", "OFFSET = -3.5", "MODE = frame"}).c_str()) != 0) std::abort();
    const char meas[] = "abcdefgh";
    // put_measure_info must report 8, the length of the eight-character text passed to it.
    if (put_measure_info(f, meas, 2, 4, 512) != 8) std::abort();
  });
  emit("data_file", "text-setup", with_mode({0xF8, 60}, text));
  emit("data_file", "text-setup-set", with_mode({0x81, 10}, text));

  std::string params(14, '\0');
  for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<char>(i + 1);
  // The binary parameter block: the tag, a 4-byte little-endian length of 14, then the bytes 1 to
  // 14.
  const std::string bin = std::string(kBinParaTag, sizeof kBinParaTag) + std::string("\x0E\0\0\0", 4) + params;
  const Bytes with_bin = data_file([&](_file_class* f) {
    if (put_info(f, kDllDataFileId, 0, ms({"TITLE : binary parameters"}).c_str()) != 0) std::abort();
    const std::string body = ms({"A = 1", "B = 2"}) + bin;
    if (put_body(f, body.c_str()) != 0) std::abort();
  });
  emit("data_file", "bin-para", with_mode({0x38, 200}, with_bin));

  const Bytes bin_setup = data_file([&](_file_class* f) {
    if (put_info(f, kDllDataFileId, 0, nullptr) != 0) std::abort();
    // The binary body starts with a 4-byte little-endian count of 32, followed by the 32 bytes i *
    // 7 cast to char (0, 7, 14, ...).
    std::string body("\x20\0\0\0", 4);
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<char>(i * 7));
    if (put_bin_body(f, body.c_str()) != 0) std::abort();
  });
  emit("data_file", "binary-setup", with_mode({0x28, 0}, bin_setup));

  const Bytes empty = data_file([&](_file_class* f) {
    if (put_info(f, "\x04KIRTE Setup & Data File\x04", 0, nullptr) != 0) std::abort();
  });
  emit("data_file", "identification-only", with_mode({0x98, 1}, empty));
  // Keeps only the first 42 bytes, the span the header is decoded from, so no block follows the
  // header.
  emit("data_file", "header-only-fixed", with_mode({0x7C, 5}, Bytes(empty.begin(), empty.begin() + 42)));
  emit("data_file", "cfg", with_mode({0x42, 30}, text));
}

// A file with sections and measurement area (bin identifier 0x3000: block
// extension areas of 12 bytes) and blocks of every kind.
Bytes pattern(size_t n, unsigned seed, bool compressible) {
  // Either runs of 16 equal bytes cycling 0 to 6 (bytes 0-15 are 0, 96-111 are 6, 112 starts again
  // at 0), the same for every seed, or bits 16-23 of a linear congruential generator whose start
  // depends on the seed.
  Bytes b(n);
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = compressible ? static_cast<uint8_t>((i / 16) % 7) : static_cast<uint8_t>(x >> 16);
  }
  return b;
}

void block_seeds() {
  using namespace datafile;
  constexpr uint32_t kLen = 256;
  // Shared opening of each block file: identification with bin identifier 0x3000, a one-line body
  // and eight measurement bytes with a block length of kLen.
  const auto start = [&](_file_class* f) {
    if (put_info(f, kDllDataFileId, 0x3000, ms({"TITLE : blocks"}).c_str()) != 0) std::abort();
    if (put_body(f, ms({"GAIN = 2"}).c_str()) != 0) std::abort();
    const uint8_t meas[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (put_measure_info(f, meas, 2, 4, kLen) != 8) std::abort();
  };
  const Bytes plain = data_file([&](_file_class* f) {
    start(f);
    for (int i = 0; i < 4; ++i)
      if (put_data_block(f, i, 2, static_cast<int16_t>(i % 2), pattern(kLen, i, false).data()) <= 0) std::abort();
  });
  emit("data_blocks", "plain", with_mode(0x00, plain));
  emit("data_blocks", "plain-listed", with_mode(0x0A, plain));
  // The same file as revision 10, whose walks have no count to stop them, with
  // the first block's next offset pointing at its own header; block 1 is
  // looked for, so the walk has to hop.
  Bytes self = plain;
  _qwfile_header rev10 = decode_header(self.data());
  // Only the low four bits of the revision change, to 0xA; the upper twelve bits are kept.
  rev10.revision = static_cast<uint16_t>((rev10.revision & 0xFFF0) | 0x000A);
  encode_header(rev10, self.data());
  // The checksum step comes after the header is re-encoded and works on the same bytes, so it sees
  // the new revision.
  prepare_hdr_chksum(self.data());
  const auto first_block = static_cast<size_t>(rev10.first_block_offset);
  store_u32(self.data() + first_block + 6, static_cast<uint32_t>(first_block));
  emit("data_blocks", "rev10-self-pointing", with_mode(0x02, self));
  emit("data_blocks", "rev10-self-pointing-extended", with_mode(0x12, self));
  emit("data_file", "rev10-self-pointing", with_mode({0xFC, 60}, self));
  emit("memory_image", "rev10-self-pointing", with_mode(0x01, self));
  const Bytes mixed = data_file([&](_file_class* f) {
    start(f);
    const Bytes ext = pattern(12, 9, false);
    if (put_extended_data_block(f, 0, 0x21, 1, pattern(kLen, 1, false).data(), ext.data()) <= 0) std::abort();
    if (put_extended_data_block(f, 1, 0x21, 0, pattern(kLen, 2, true).data(), nullptr) <= 0) std::abort();
  });
  emit("data_blocks", "extended", with_mode(0x10, mixed));
  const Bytes packed = data_file([&](_file_class* f) {
    start(f);
    if (put_long_data_block(f, 0, 0x1001, kLen, 0, pattern(kLen, 3, true).data()) <= 0) std::abort();
    if (put_long_data_block(f, 1, 0x1001, kLen, 1, pattern(kLen, 4, false).data()) <= 0) std::abort();
    if (put_long_data_block(f, 2, 0x0A, 100, 0, pattern(100, 5, false).data()) <= 0) std::abort();
  });
  emit("data_blocks", "long-and-compressed", with_mode(0x00, packed));
  emit("data_blocks", "long-and-compressed-listed", with_mode(0x0C, packed));

  // Memory images: the same kinds of blocks built in memory behind the
  // sections of the plain file.
  _qwfile_header hdr = decode_header(plain.data());
  // The image keeps the plain file's bytes up to its first block and reuses that file's header;
  // the header copy goes to every buffer write and is encoded into the image only after the last
  // one.
  const int32_t first = hdr.first_block_offset;
  hdr.block_count = 0;
  hdr.long_block_count = 0;
  Bytes image(plain.begin(), plain.begin() + first);
  // Room for eight blocks of kBlockHeaderSize + kLen bytes is made before any write, because each
  // write gets a pointer into the vector, which a later growth could move.
  image.resize(static_cast<size_t>(first) + 8 * (kBlockHeaderSize + kLen));
  int32_t at = first;
  for (int i = 0; i < 3; ++i) {
    // Each write is given both the address and the file offset of the same place and returns the
    // offset just past its block; a result of zero or less aborts.
    at = put_data_block_to_buffer(image.data() + at, &hdr, at, i, 2, 0, pattern(kLen, 10 + i, false).data());
    if (at <= 0) std::abort();
  }
  at = put_long_data_block_to_buffer(image.data() + at, &hdr, at, 3, 0x11, 100, 1, pattern(100, 20, false).data());
  if (at <= 0) std::abort();
  // Shrinks the image to end exactly after the last block written.
  image.resize(static_cast<size_t>(at));
  encode_header(hdr, image.data());
  emit("memory_image", "blocks", with_mode(0x00, image));
  // Bits 0-2 ask for block 1 and bits 3-7 give the start as a count of 22-byte steps; (first + 22
  // + kLen) / 22 rounds down, so with first = 300 the count is 578 / 22 = 26 and the search starts
  // at 572, at or just before the end of a first block of 22 + kLen bytes.
  emit("memory_image", "blocks-from-second",
       with_mode(0x01 | (static_cast<uint8_t>((first + 22 + kLen) / 22) << 3), image));

  // ZIP payloads: archives of compressible blocks made by the block writer's
  // compression, with their block lengths in front.
  for (uint32_t n : {400u, 1000u, 8000u}) {
    std::vector<uint8_t> archive;
    if (qwzip::compress_block(pattern(n, n, true).data(), n, archive) != zipkit::kZipOk) std::abort();
    // The two leading bytes carry n / 2, low byte first; for n = 1000 the word is 500, giving
    // 0xF4, 0x01.
    const uint16_t word = static_cast<uint16_t>(n / 2);
    emit("zip_payload", "block-" + std::to_string(n),
         with_mode({static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)},
                   Bytes(archive.begin(), archive.end())));
  }
}

// ---- Initialisation files ---------------------------------------------------

void config_seeds() {
  static const char* const kModuleKeys[] = {"ACTIVE",   "FRAME_SIZE", "LINE_TIME", "ZOOM_FACTOR",
                                            "OFFSET_X", "TQN_CTRL",   "L1_POWER",  "SCAN_TYPE"};
  // One type letter per key of kModuleKeys, in the same order; index 5, TQN_CTRL, is the only 'X'.
  const util::ParType types[] = {'I', 'I', 'F', 'F', 'F', 'X', 'D', 'I'};
  util::_ParSet set{0, "MRZ_MODULE1", nullptr};
  util::_ParSet base{0, "MRZ_BASE", nullptr};
  static const char* const kBaseKeys[] = {"SIMULATION"};
  // Both parameter sets must be created with all their keys before any line is written.
  if (util::create_parset(&set, 8, kModuleKeys) != 0 || util::create_parset(&base, 1, kBaseKeys) != 0) std::abort();

  // The same file is written twice to the same scratch path, with CR LF and then with LF line
  // ends; each pass reads its file back before the next pass overwrites it.
  for (const char* eol : {"\r\n", "\n"}) {
    const std::string path = mrz_fuzz::scratch_file("seed.ini");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    char dest[util::kParBufferSize];
    std::fprintf(out, "; settings of the scanner cards%sMRZ400 initialisation file%s%s[MRZ_BASE]%s", eol, eol, eol,
                 eol);
    util::_ParVal v{};
    v.i = 0;
    // The base section gets a single line: key 0 of MRZ_BASE with the integer value 0.
    util::WriteModifiedParToFile(nullptr, &base, -1, 0, &v, 'I', dest, out, 0);
    for (int module = 1; module <= 2; ++module) {
      std::fprintf(out, "%s[MRZ_MODULE%d]  ; module %d%s", eol, module, module - 1, eol);
      for (int pid = 0; pid < 8; ++pid) {
        util::_ParVal val{};
        switch (types[pid]) {
          case 'F':
            // Float keys get 0.0032 times their key index, so key 2 gives 0.0064 and key 4 gives
            // 0.0128.
            val.f = 0.0032f * static_cast<float>(pid);
            break;
          case 'D':
            val.d = 50.25;
            break;
          default:
            // Integer and 'X' keys take their key index, except key 5, which gets 0x8200.
            val.i = pid == 5 ? 0x8200 : pid;
            break;
        }
        util::WriteModifiedParToFile(nullptr, &set, -1, pid, &val, types[pid], dest, out, 0);
      }
    }
    std::fclose(out);
    // The two work bytes: identification check, set, key, type letter,
    // rewrite or line reader.
    const std::string name = std::string("ini-") + (eol[0] == '\r' ? "crlf" : "lf");
    const Bytes file = read_all(path);
    const uint8_t work[][2] = {{0x80 | 0x01, 1}, {0x40, 1}, {0x20 | 0x09, 2}, {0x0A, 6}, {0x13, 7}, {0x00, 100}};
    for (const auto& w : work) {
      Bytes b{w[0], w[1]};
      b.insert(b.end(), file.begin(), file.end());
      // Seed names carry both work bytes in decimal, so {0x81, 1} on the CR LF file becomes
      // ini-crlf-129-1.
      emit("config_file", name + "-" + std::to_string(w[0]) + "-" + std::to_string(w[1]), b);
    }
    // The notes' work byte: the mode key decides (bit 0), the mode in force.
    for (const uint8_t w : {0x01, 0x03, 0x00})
      emit("init_file_notes", name + "-" + std::to_string(w), with_mode(w, file));
  }
  // The entries made by create_parset are released only after both files have been written from
  // them.
  std::free(set.entries);
  std::free(base.entries);
}

// Files whose lines the reading rules take otherwise than they seem to mean,
// one of each kind of note and some that need none.
void init_file_notes_seeds() {
  struct Seed {
    const char* name;
    uint8_t work;
    const char* text;
  };
  static const Seed kSeeds[] = {
      {"tab-before-equals", 0x01, "MRZ400\n[MRZ_BASE]\nSIMULATION\t= 120\n[MRZ_MODULE1]\nACTIVE = 1\n"},
      {"tabs-in-module-keys", 0x01,
       "MRZ400\r\n[MRZ_BASE]\r\nSIMULATION = 0\r\n[MRZ_MODULE1]\r\nL1_POWER\t\t= 20\r\nSCAN_TRIGGER\t =1\r\n"},
      {"base-section-inside-another", 0x01,
       "MRZ400\n[OLD_MRZ_BASE]\nSIMULATION = 0\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n"},
      {"module-section-inside-another", 0x03,
       "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE10]\nACTIVE = 1\n[MRZ_MODULE1]\nACTIVE = 0\n"},
      {"mode-with-exponent", 0x01, "MRZ400\n[MRZ_BASE]\nSIMULATION = 1.2e2\n[MRZ_MODULE1]\nACTIVE = 1\n"},
      {"mode-quoted", 0x01, "MRZ400\n[MRZ_BASE]\nSIMULATION = \"120\"\n"},
      {"mode-on-next-line", 0x01, "MRZ400\n[MRZ_BASE]\nSIMULATION =\n120\n[MRZ_MODULE1]\nACTIVE = 1\n"},
      {"mode-hexadecimal", 0x03, "MRZ400\n[mrz_base]\n  simulation=0x78;on\n[ MRZ_MODULE2 ] ; card 2\nACTIVE =\t1\n"},
      {"mode-forced", 0x02, "MRZ400\n[MRZ_BASE]\nSIMULATION = 7\nSIMULATION\t= 0\n"},
      {"controls-and-ctrl-z", 0x05, "MRZ400\r[MRZ_BASE]\rSIMULATION = \x01\xE9\x1A[MRZ_MODULE3]\x1A"},
  };
  // Each text is stored exactly as written, after its one work byte, with no trailing NUL.
  for (const Seed& seed : kSeeds) {
    const std::string text = seed.text;
    emit("init_file_notes", seed.name, with_mode(seed.work, Bytes(text.begin(), text.end())));
  }
}

// ---- FPGA configuration files -------------------------------------------------

// The head of a .bit file as the vendor's tools write it: a fixed preamble,
// then fields a (design), b (part), c (date), d (time), each a letter, a
// big-endian 16-bit length and a NUL-ended text, and e, the letter and the
// bitstream's length as a big-endian 32-bit word; the bitstream follows.
Bytes bit_file_head(const std::string& design) {
  // Thirteen fixed bytes make up the preamble; with the four text fields and the 5-byte e field, a
  // design name of 14 characters gives 13 + 18 + 14 + 14 + 12 + 5 = 76 bytes, and one of 11
  // characters gives 73.
  Bytes b = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
  const auto field = [&](char letter, const std::string& text) {
    b.push_back(static_cast<uint8_t>(letter));
    // The length counts the closing NUL, so "2s150pq208" is stored as 'b', 0x00, 0x0B, its 10
    // characters and a 0.
    const size_t n = text.size() + 1;
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
  };
  field('a', design);
  field('b', "2s150pq208");
  field('c', "2026/12/14");
  field('d', "12:00:00");
  constexpr uint32_t kBitstreamBytes = 130012;
  b.push_back('e');
  // The bitstream length goes out most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(kBitstreamBytes >> shift));
  return b;
}

Bytes with_words(Bytes head, size_t dummy_bytes, bool sync) {
  // Pads with 0xFF dummy bytes and can append the four sync bytes 0xAA 0x99 0x55 0x66.
  head.insert(head.end(), dummy_bytes, 0xFF);
  if (sync) head.insert(head.end(), {0xAA, 0x99, 0x55, 0x66});
  return head;
}

void fpga_bitstream_seeds() {
  // The mode byte: bits 0-1 what follows the head, bits 2-6 the length
  // adjustment + 16.
  const auto mode = [](uint8_t follows, int adjust) { return static_cast<uint8_t>(follows | ((adjust + 16) << 2)); };
  const Bytes even = bit_file_head("mrz400_top.ncd");
  const Bytes odd = bit_file_head("mrz_top.ncd");
  // Guards the 76- and 73-byte lengths worked out at bit_file_head, so the even and odd seeds
  // really differ in parity.
  if (even.size() % 2 != 0 || odd.size() % 2 == 0) std::abort();
  emit("fpga_bitstream", "bitstream", with_mode(mode(1, 0), with_words(even, 4, true)));
  emit("fpga_bitstream", "odd-sized", with_mode(mode(1, 0), with_words(odd, 4, true)));
  emit("fpga_bitstream", "eight-dummy-bytes", with_mode(mode(1, 0), with_words(even, 8, true)));
  emit("fpga_bitstream", "five-dummy-bytes", with_mode(mode(1, -1), with_words(even, 5, true)));
  emit("fpga_bitstream", "one-short", with_mode(mode(1, -1), with_words(even, 4, true)));
  emit("fpga_bitstream", "one-long", with_mode(mode(1, 1), with_words(even, 4, true)));
  emit("fpga_bitstream", "no-sync", with_mode(mode(0, 0), with_words(even, 4, false)));
  emit("fpga_bitstream", "head-only", with_mode(mode(0, 0), with_words(even, 4, true)));
  // The skip to the next 0xFF byte may carry the search past its limit; a
  // dummy word that ends at the limit ends it.
  Bytes far(1000, 0x00);
  far.insert(far.end(), even.begin(), even.end());
  emit("fpga_bitstream", "sync-behind-the-limit", with_mode(mode(1, 0), with_words(far, 4, true)));
  // Here the four 0xFF bytes sit at offsets 996 to 999 and so end at byte 1000, with two zeros
  // before the head; in far the head itself begins at 1000.
  Bytes stopped(996, 0x00);
  stopped.insert(stopped.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
  stopped.insert(stopped.end(), even.begin(), even.end());
  emit("fpga_bitstream", "dummy-word-at-the-limit", with_mode(mode(1, 0), with_words(stopped, 4, true)));
  emit("fpga_bitstream", "empty", with_mode(mode(0, 0), Bytes()));
  emit("fpga_bitstream", "largest", with_mode(mode(2, 0), with_words(even, 4, true)));
  emit("fpga_bitstream", "too-large", with_mode(mode(3, 0), with_words(even, 4, true)));
}

// ---- Registry stores ----------------------------------------------------------

void registry_store_seeds() {
  namespace reg = platform::registry;
  // The store's directory is switched to scratch, so store_file names a scratch file and every
  // write below lands there.
  const std::string dir = mrz_fuzz::scratch_file("registry");
  fs::create_directories(dir);
  reg::set_store_dir(dir);
  const std::string path = reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault);
  const auto write = [](const char* key, const char* name, const reg::Value& v) {
    if (reg::write_value(reg::Root::kCurrentUser, reg::View::kDefault, key, name, v) != reg::Status::kOk) std::abort();
  };
  write("Software\\QW\\MRZ", "DataDir", reg::string_value("/home/lab/data/"));
  write("Software\\QW\\MRZ", "", reg::string_value("$HOME/qw", reg::kTypeExpandString));
  write("Software\\QW\\MRZ", "Count", reg::dword_value(7));
  write("Software\\QW\\MRZ\\Panel", "Panel", reg::Value{reg::kTypeBinary, {1, 0, 0, 0, 0x80, 0x02}});
  write("Software\\QW\\MRZ\\Panel", "a \"quoted\" name", reg::Value{7, {'a', 0, 'b', 0, 0}});
  // The store file is read after the five writes, so every seed below shares their text.
  const Bytes written = read_all(path);
  // The work byte: key and name read (bits 0-3), value written (4-6), name
  // written (7).
  for (const uint8_t w : {0x00, 0x11, 0x29, 0x4E, 0x87, 0xF3}) {
    emit("registry_store", "written-" + std::to_string(w), with_mode(w, written));
  }
  // As edited by hand: a byte-order mark, CR LF, blanks, a key and a value
  // twice, a key path with backslashes around it.
  const std::string hand =
      "\xEF\xBB\xBF; QW registry store\r\n\r\n  [\\Software\\QW\\MRZ\\]  \r\n\"DataDir\"=sz:\"C:\\\\data\\x09\"\r\n"
      "\t\"datadir\"=sz:\"D:\\\\\"\r\n[software\\qw\\mrz]\r\n@=dword:0000002a\r\n\"Panel\"=hex(0):\r\n";
  // Work byte 0x04 reads key 0 with name 1, the empty name.
  emit("registry_store", "hand-edited", with_mode(0x04, Bytes(hand.begin(), hand.end())));
  const std::string broken = "[Software\\QW\\MRZ]\n\"DataDir\"=sz:\"unterminated\n";
  // Work byte 0x20 reads key 0, name 0 and writes value 2, the dword 0xDEADBEEF, against a store
  // whose last string is never closed.
  emit("registry_store", "unreadable", with_mode(0x20, Bytes(broken.begin(), broken.end())));
  // The store's directory setting is cleared once every registry seed has been emitted.
  reg::set_store_dir("");
}

// ---- Card EEPROM images -------------------------------------------------------

// The emulated card target: mode byte, box block (65 bytes) as the box leaves
// the factory, the 8 box registers, the card EEPROM.
void emulated_card_seeds(const Bytes& card) {
  const auto box = emu::build_box_image({});
  // Only the first 65 bytes of the factory box image are kept, the box block this target reads.
  Bytes body(box.begin(), box.begin() + 65);
  const uint8_t regs[] = {0x11, 0x00, 0x33, 0x3E, 0x00, 0x00, 0x00, 0x00};
  body.insert(body.end(), std::begin(regs), std::end(regs));
  body.insert(body.end(), card.begin(), card.end());
  emit("emulated_card", "card", with_mode(0x04, body));
  emit("emulated_card", "box", with_mode(0x08, body));
  emit("emulated_card", "both-rewrite", with_mode(0x1C, body));
  emit("emulated_card", "factory", with_mode(0x24, body));
  // The first 73 bytes are the 65-byte box block and the 8 registers, with no card bytes after
  // them.
  emit("emulated_card", "box-only", with_mode(0x08, Bytes(body.begin(), body.begin() + 73)));
}

void card_eeprom_seeds() {
  // The library starts from a reset state with hardware mode on and module 0 active before any
  // card write is issued.
  mrz::reset_library_state();
  mrz::LibraryState& s = mrz::state();
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.mrz[0].ACTIVE = 1;
  mrz_test::EepromModel eep;
  MRZ_EEP_Data d{};
  std::strcpy(d.module_type, "MRZ-400");
  std::strcpy(d.serial_no, "0815");
  std::strcpy(d.date, "14.12.2026");
  // Every call in this sequence must return 0, or the run aborts with no card seed written.
  if (MRZ_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d) != 0) std::abort();
  MRZ_EEP_Def def{};
  std::strcpy(def.define1, "galvo X 8 mm");
  std::strcpy(def.define2, "galvo Y 8 mm");
  if (MRZ_write_eeprom_defines(0, &def) != 0) std::abort();
  MRZadjust a{};
  if (MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_DEFAULTS) != 0) std::abort();
  a.flags = 1;
  a.max_zoom = 40;
  // The adjustment is stored twice, first with flags and maximum zoom set and then, with 3 as the
  // last argument, after the delay exponent has also changed.
  if (MRZ_set_adjust_parameters(0, &a, 1) != 0) std::abort();
  a.delay_exponent = 1.5;
  if (MRZ_set_adjust_parameters(0, &a, 3) != 0) std::abort();
  // The image is taken from the first cell array of the model after the writes above have run.
  const Bytes image(eep.cells[0].begin(), eep.cells[0].end());
  emit("card_eeprom", "written", with_mode(0, image));
  emit("card_eeprom", "written-factory", with_mode(2, image));
  emit("card_eeprom", "written-rewrite", with_mode(2 | 4, image));
  // 512 bytes of 0xFF stand for a never-written card.
  emit("card_eeprom", "blank-sealed", with_mode(1, Bytes(512, 0xFF)));
  // State is reset again before the emulated card seeds are built from the copied image.
  mrz::reset_library_state();
  emulated_card_seeds(image);
}

// Box EEPROM images written by the box identification write, so that their
// checksums are the system's own; the last one with its checksum broken.
void box_eeprom_seeds() {
  mrz::reset_library_state();
  mrz::LibraryState& s = mrz::state();
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.mrz[0].ACTIVE = 1;
  // Unlike the card generator, this also marks the box of module 0 as initialised before the
  // write.
  s.mrz_priv[0].box_init_status = TQN_INIT_OK;
  fuzz_support::BoxEepromModel eep;
  TQN_EEP_Data d{};
  std::strcpy(d.box_type, "TQN-UNIT-77");
  std::strcpy(d.serial_no, "B30001");
  std::strcpy(d.date, "18.03.2010");
  d.setup[0] = 0x00;
  d.setup[1] = 0x82;
  if (TQN_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d) != 0) std::abort();
  // This copy is taken after the first write only; the second write changes the model but not this
  // vector.
  Bytes image(eep.cells[0].begin(), eep.cells[0].end());
  emit("box_eeprom", "written", with_mode(0, image));
  emit("box_eeprom", "written-rewrite", with_mode(2, image));
  // memcpy fills all 16 bytes, so box_type has no NUL inside its own field.
  std::memcpy(d.box_type, "0123456789ABCDEF", 16);  // a text of the full length
  std::strcpy(d.spare, "spare text");
  d.setup[0] = 0x33;
  d.setup[1] = 0xBE;
  if (TQN_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d) != 0) std::abort();
  const Bytes full(eep.cells[0].begin(), eep.cells[0].end());
  emit("box_eeprom", "full-texts", with_mode(2, full));
  // The flipped bit lands in the copy from the first write, not in full.
  image[20] ^= 0x01;
  emit("box_eeprom", "checksum-broken", with_mode(0, image));
  // 65 bytes of 0xFF, the same length as the box block, stand for a blank box EEPROM.
  emit("box_eeprom", "blank", with_mode(0, Bytes(65, 0xFF)));
  mrz::reset_library_state();
}

// ---- Curves and paths --------------------------------------------------------

Bytes samples(const std::vector<uint16_t>& c) {
  Bytes b;
  // Each sample is stored low byte first, two bytes per sample.
  for (uint16_t v : c) b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8));
  return b;
}

void curve_seeds() {
  std::vector<uint16_t> c(600, 0x8000);
  emit("compress_curve", "constant", samples(c));
  // Rises by 40 per sample from 0x4000; the last of 600 samples is 16384 + 23960 = 40344, still
  // within 16 bits.
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint16_t>(0x4000 + 40 * k);
  emit("compress_curve", "ramp", samples(c));
  for (size_t k = 0; k < c.size(); ++k) {
    const size_t t = k % 200;
    // Each 200-sample period climbs 200 per sample for 150 samples, from 16384 to 46184 at t =
    // 149, then falls 600 per sample, from 46384 at t = 150 down to 16984 at t = 199.
    c[k] = static_cast<uint16_t>(t < 150 ? 0x4000 + 200 * t : 0x4000 + 200 * 150 - 600 * (t - 150));
  }
  emit("compress_curve", "sawtooth", samples(c));
  std::vector<uint16_t> steps;
  // Thirty runs with lengths 1 + (k * 37) % 140 and value k * 97: k = 1 gives 38 samples of 97,
  // and k = 4 gives 148 % 140 + 1 = 9 samples of 388.
  for (int k = 0; k < 30; ++k) steps.insert(steps.end(), 1 + (k * 37) % 140, static_cast<uint16_t>(k * 97));
  emit("compress_curve", "steps", samples(steps));
  Bytes odd = samples(std::vector<uint16_t>(100, 7));
  // One extra byte makes the length 201, an odd number of bytes.
  odd.push_back(0x55);
  emit("compress_curve", "odd", odd);
}

void path_seeds() {
  const char* const texts[] = {
      "C:\\QW\\data\\measure.qdf",
      "/home/lab/mrz400.ini",
      "\\\\server\\share\\setups\\a.set",
      "rel\\dir\\..\\file.tar.gz",
      "D:name.txt",
      "sub/dir/./x.y",
      "*.qdf",
      "  leading spaces\\f",
      "..\\..\\up",
      "file_only.ini",
      "/",
      "C:",
  };
  int n = 0;
  for (const char* t : texts) {
    std::string s = t;
    // The 13 bytes are a NUL, the 11-character default path and a NUL, so the path target sees the
    // text, the default path and then a capacity byte.
    s += std::string("\0C:\\default\\\0", 13);
    // The paths target turns this byte into a capacity of byte * 2 + 1: n = 0 gives 1, n = 5 gives
    // 115 and 231, and n = 11 gives 253 and 507.
    s.push_back(static_cast<char>(n * 23));
    emit("paths", std::to_string(n++), Bytes(s.begin(), s.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Anything other than exactly one argument prints the usage line and exits with status 2 before
  // any directory is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  data_file_seeds();
  block_seeds();
  config_seeds();
  init_file_notes_seeds();
  card_eeprom_seeds();
  box_eeprom_seeds();
  curve_seeds();
  path_seeds();
  fpga_bitstream_seeds();
  registry_store_seeds();
  return 0;
}
