// Seeded random sequences of several processes on one or two data files: the
// processes append blocks of every kind (fixed-size, extended, long and
// compressed), change the measurement area and with it the block length,
// list the files and read blocks and areas into buffers of exactly the sizes
// they were told, rename the files over each other and away and back, start a
// path anew with create_qwfile while others hold objects of it, and are
// killed inside their calls and replaced. One rule is checked, at the end of
// each sequence: every block a writer reported written (its call succeeded)
// reads back whole and byte-exact from the file it was written to.
//
// The file a block was written to is the file the writer's object opened:
// its device and inode, and the generation its creator wrote into its
// identification section (a title "generation <step>"), which the object read
// when it opened the file. A hard link of every file made (kept/, named by
// device and inode) keeps the files that were replaced under their paths for
// the check. Every payload begins with the seed, the writer and the block
// number, so a mismatch says whose bytes were read.
//
// The processes take turns: this process (the scheduler) grants each step to
// one worker, now and then to two at once, and waits until the step is done
// or the worker is dead; a seed replays the same sequence, except for the
// order of the calls of two steps granted at once. A worker told to die kills
// itself (SIGKILL) at the n-th write of the library inside its step (before
// it, half-way through a write longer than a file header, or behind it), or at
// the end of the step; a new worker takes its place. A worker reports each
// block with one write of a fixed-size record to its pipe right after the
// writer's success, so the report outlives the worker. Nothing waits for a
// time: the steps are ordered by the pipes, and a worker ends only by its
// step's end or its own kill.
//
// CI runs a fixed set of seeds within a bound of time that the first seed is
// not held to: however slow the machine, one whole sequence is checked.
// MRZ_FILE_SEQUENCE_SEEDS (how many seeds, from 1) and
// MRZ_FILE_SEQUENCE_SECONDS run it longer, MRZ_FILE_SEQUENCE_SEED runs one
// seed alone, and MRZ_FILE_SEQUENCE_LOG prints the steps of each seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/runtime_file.h"
#include "tests/datafile/test_files.h"
#include "tests/support/hang_guard.h"

namespace {

using namespace datafile;
using datafile_test::Bytes;

constexpr char kIdentifier[] = "\x04MRZ Sequence\x04";
constexpr uint32_t kPayloadMagic = 0x51455342;  // "BSEQ"
constexpr uint32_t kUnanswered = 0xFFFFFFFFu;   // an output the call left as it was
constexpr int kGrants = 160;                    // steps of one sequence
constexpr size_t kMaxObjects = 4;               // objects a worker holds at once
constexpr uint16_t kZipType = 0x1002;

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// ---- what the files hold ------------------------------------------------------

enum class Kind : uint8_t { kFixed, kExtended, kLong, kZip };

const char* writer_name(Kind k) {
  switch (k) {
    case Kind::kFixed:
      return "put_data_block";
    case Kind::kExtended:
      return "put_extended_data_block";
    case Kind::kLong:
      return "put_long_data_block";
    case Kind::kZip:
      return "put_long_data_block(ZIP)";
  }
  return "?";
}

// The sections of a file as its creator writes them: the bin identifier (whose
// top four bits give the extension area), the setup line, the records of the
// measurement area (4 bytes each) and the block length. The first two differ
// only in the block length, the others in their sections too.
struct Layout {
  uint16_t bin_identifier;
  const char* setup;
  int16_t area_records;
  uint32_t block_length;
};
constexpr Layout kLayouts[] = {
    {0x3000, "GAIN = 2", 2, 4096},
    {0x3000, "GAIN = 2", 2, 256},
    {0x0000, "GAIN = 2", 2, 4096},
    {0xF000, "OFFSET = 17", 3, 1024},
};
constexpr uint32_t kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

std::string generation_title(uint32_t generation) {
  char title[64];
  std::snprintf(title, sizeof title, "TITLE : generation %06u", generation);
  return std::string(title) + '\0' + '\0';
}

// The payload of a block: its first 16 bytes say whose it is (magic, seed,
// worker, block number), the rest follows from them; compressed blocks get
// bytes that compress.
Bytes payload_of(uint32_t seed, uint32_t worker, uint32_t block_no, Kind kind, uint32_t length) {
  Bytes b(length);
  uint32_t x = block_no * 2654435761u ^ seed * 40503u ^ worker;
  for (uint32_t i = 0; i < length; ++i) {
    if (kind == Kind::kZip) {
      b[i] = static_cast<uint8_t>('a' + (i / 16 + block_no) % 7);
    } else {
      x = x * 1103515245u + 12345u;
      b[i] = static_cast<uint8_t>(x >> 16);
    }
  }
  uint8_t tag[16];
  store_u32(tag, kPayloadMagic);
  store_u32(tag + 4, seed);
  store_u32(tag + 8, worker);
  store_u32(tag + 12, block_no);
  std::memcpy(b.data(), tag, std::min<size_t>(sizeof tag, length));
  return b;
}

// The extension area a writer gives with an extended block.
Bytes info_of(uint32_t block_no, uint16_t length) {
  Bytes b(length);
  for (uint16_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(0xE0 ^ (block_no + i * 3));
  return b;
}

// Whose block the bytes read are, by their first 16 bytes.
std::string whose(const uint8_t* p, size_t n) {
  if (n < 16 || load_u32(p) != kPayloadMagic) return "bytes of no worker's block";
  return "the bytes of block " + std::to_string(load_u32(p + 12)) + " of worker #" + std::to_string(load_u32(p + 8)) +
         " of seed " + std::to_string(load_u32(p + 4));
}

// ---- what a worker tells the scheduler ------------------------------------------

enum class Says : uint32_t { kBlock = 1, kCreated = 2, kDone = 3 };

// One record, written with one write (atomic on a pipe) right after the call
// it reports.
struct Message {
  Says says;
  uint32_t grant;
  uint32_t worker;
  uint32_t generation;  // kBlock: the generation the object opened; kCreated: the new one
  uint64_t device;      // the file of the object
  uint64_t inode;
  uint32_t block_no;
  uint32_t length;  // the payload the writer gave
  uint16_t extension;
  uint8_t kind;
  uint8_t flag;  // kBlock: an extension area was given; kCreated: the file was kept before
  char text[200];
};
static_assert(sizeof(Message) < 512, "one atomic write");

struct Command {
  uint32_t grant;       // 0: end
  uint32_t kill_write;  // die at this write of the library in the step (0: live), or at the step's end
  uint32_t kill_mode;   // before the write, half-way through, behind it
};
enum KillMode : uint32_t { kBeforeWrite = 0, kHalfWay = 1, kBehindWrite = 2 };

bool write_whole(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Bytes read (n), 0 at the end, or -1 for a record cut short or an error.
ssize_t read_whole(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, c + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return got == 0 ? 0 : -1;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(n);
}

std::string file_key(uint64_t device, uint64_t inode) { return std::to_string(device) + "_" + std::to_string(inode); }

// ---- the death of a worker inside the library's writes --------------------------

uint32_t g_kill_write = 0;
uint32_t g_kill_mode = 0;
uint32_t g_writes = 0;

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

ssize_t dying_write(int fd, const void* b, size_t n) {
  if (g_kill_write == 0 || ++g_writes != g_kill_write) return ::write(fd, b, n);
  // A write of the size of a header or less is not torn by a signal; a
  // longer one may be.
  if (g_kill_mode == kBeforeWrite) die();
  if (g_kill_mode == kHalfWay && n > kHeaderSize) {
    (void)!::write(fd, b, n / 2);
    die();
  }
  (void)!::write(fd, b, n);
  die();
}

// ---- a file object of a worker ----------------------------------------------------

struct Held {
  Held() { create_empty_file(&f); }
  ~Held() { unlink_qwfile(&f); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  _file_class f{};
  int path = 0;             // which name it was opened by
  uint32_t generation = 0;  // of the file it opened
  uint32_t told = 0;        // data_block_length as last told (or given) to its caller
  uint16_t extension = 0;   // block_ext_length as last told
  std::vector<uint32_t> listed;
};

// The generation of an object's file, from its identification section read
// into a buffer of the size the size query told; 0 when none is found.
uint32_t generation_of(_file_class* f) {
  const int32_t size = get_info(f, nullptr, kIdentifier);
  if (size <= 0 || size > 0x7FFF) return 0;
  std::vector<char> text(static_cast<size_t>(size));
  const int32_t got = get_info(f, text.data(), kIdentifier);
  if (got <= 0) return 0;
  const std::string s(text.data(), std::min<size_t>(static_cast<size_t>(got), text.size()));
  const size_t at = s.find("generation ");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(s.c_str() + at + 11, nullptr, 10));
}

// The files of one sequence.
struct Files {
  uint32_t seed = 0;
  std::string dir;
  std::string kept;  // hard links of every file made, by device and inode
  int paths = 1;
  uint32_t layout[2] = {0, 0};  // each path's usual layout
  std::string path(int p) const { return dir + (p == 0 ? "/a.qdf" : "/b.qdf"); }
  std::string away(int p) const { return path(p) + ".away"; }
  std::string name(int p) const { return p == 0 ? "a" : "b"; }
};

// Makes a new file under path p as generation `generation` (create_qwfile,
// then the sections and the area of the layout), keeping a hard link of it
// first. *created tells which file was made (sent before the sections are
// written) and whether it was kept already (the same file as an earlier
// generation). The object ends closed, told the layout's lengths; false when
// a step was refused (what it says is in *what).
bool make_file(const Files& files, int p, uint32_t generation, const Layout& l, Held& o,
               const std::function<void(const Message&)>& created, std::string* what) {
  o.path = p;
  if (create_qwfile(&o.f, files.path(p).c_str(), nullptr) != 1) {
    *what = "create_qwfile refused, error " + std::to_string(error_file(&o.f));
    return false;
  }
  const std::string kept = files.kept + "/" + file_key(o.f.device, o.f.inode);
  const std::string open_file = "/proc/self/fd/" + std::to_string(o.f.handle);
  bool known = false;
  if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) {
      *what = "the new file could not be kept: " + std::string(std::strerror(errno));
      return false;
    }
    known = true;
  }
  Message m{};
  m.says = Says::kCreated;
  m.generation = generation;
  m.device = o.f.device;
  m.inode = o.f.inode;
  m.flag = known ? 1 : 0;
  created(m);
  const Bytes area(static_cast<size_t>(l.area_records) * 4, 0x4D);
  const std::string setup = std::string(l.setup) + '\0' + '\0';
  if (put_info(&o.f, kIdentifier, l.bin_identifier, generation_title(generation).c_str()) != 0 ||
      put_body(&o.f, setup.c_str()) != 0 ||
      put_measure_info(&o.f, area.data(), l.area_records, 4, l.block_length) != l.area_records * 4) {
    *what = "sections refused, error " + std::to_string(error_file(&o.f));
    return false;
  }
  close_file(&o.f);
  o.generation = generation;
  o.told = l.block_length;
  o.extension = static_cast<uint16_t>(4 * (l.bin_identifier >> 12));
  *what = std::string(known ? "the same file as before (" : "a new file (") + file_key(o.f.device, o.f.inode) +
          "), generation " + std::to_string(generation);
  return true;
}

// ---- a worker -----------------------------------------------------------------------

class Worker {
 public:
  Worker(const Files& files, uint32_t number, int commands, int reports)
      : files_(files), number_(number), commands_(commands), reports_(reports) {
    std::seed_seq s{files.seed, number};
    random_.seed(s);
  }

  // Steps until told to end; the exit status.
  int run() {
    rt::IoHooks hooks{};
    hooks.write = dying_write;
    rt::set_io_hooks(&hooks);
    for (;;) {
      Command c{};
      if (read_whole(commands_, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) return 3;
      if (c.grant == 0) return 0;
      grant_ = c.grant;
      g_writes = 0;
      g_kill_write = c.kill_write;
      g_kill_mode = c.kill_mode;
      const std::string text = act();
      if (c.kill_write != 0) die();  // no write of the step met the kill
      Message m{};
      m.says = Says::kDone;
      std::snprintf(m.text, sizeof m.text, "%s", text.c_str());
      if (!send(m)) return 4;
    }
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  bool send(Message m) {
    m.grant = grant_;
    m.worker = number_;
    return write_whole(reports_, &m, sizeof m);
  }

  std::string act() {
    const uint32_t r = pick(100);
    if (held_.empty() || r < 8) return open_object();
    if (r < 11) return create();
    Held& o = *held_[pick(static_cast<uint32_t>(held_.size()))];
    // Before its first block a program may still set the block length.
    if (o.f.header->long_block_count == 0 && pick(3) == 0) return change_area(o);
    if (r < 35) return append(o, Kind::kFixed);
    if (r < 43) return append(o, Kind::kExtended);
    if (r < 51) return append(o, Kind::kLong);
    if (r < 56) return append(o, Kind::kZip);
    if (r < 62) return change_area(o);
    if (r < 76) return list(o);
    if (r < 86) return read_block(o);
    if (r < 89) return read_area(o);
    if (r < 94) return validate_again(o);
    if (r < 97) return close_object();
    return rename_file();
  }

  std::string on(const Held& o) const {
    return files_.name(o.path) + " (generation " + std::to_string(o.generation) + ")";
  }
  static std::string outcome(int64_t r, _file_class* f) {
    return " -> " + std::to_string(r) + ", error " + std::to_string(error_file(f));
  }
  void make_room() {
    if (held_.size() >= kMaxObjects) held_.erase(held_.begin() + pick(static_cast<uint32_t>(held_.size())));
  }

  // A program opens a file as a reader that did not write it; a path that
  // names no file gets one.
  std::string open_object() {
    const int p = static_cast<int>(pick(static_cast<uint32_t>(files_.paths)));
    if (::access(files_.path(p).c_str(), F_OK) != 0) return create_at(p);
    make_room();
    auto o = std::make_unique<Held>();
    o->path = p;
    if (open_qwfile(&o->f, files_.path(p).c_str(), nullptr) != 1) return "open " + files_.name(p) + ": refused";
    const int valid = valid_qwfile(&o->f, kIdentifier, 0);
    if (valid <= 0) return "open " + files_.name(p) + ": valid_qwfile" + outcome(valid, &o->f);
    o->told = o->f.header->data_block_length;
    o->extension = o->f.header->block_ext_length;
    o->generation = generation_of(&o->f);
    if (o->generation == 0) return "open " + files_.name(p) + ": no generation";
    const std::string text = "open " + on(*o) + ", told " + std::to_string(o->told);
    held_.push_back(std::move(o));
    return text;
  }

  std::string create() { return create_at(static_cast<int>(pick(static_cast<uint32_t>(files_.paths)))); }

  // The path is started anew, mostly as its program always writes it.
  std::string create_at(int p) {
    make_room();
    const uint32_t layout = pick(10) < 7 ? files_.layout[p] : pick(kLayoutCount);
    auto o = std::make_unique<Held>();
    std::string what;
    const bool made = make_file(
        files_, p, grant_, kLayouts[layout], *o, [&](const Message& m) { send(m); }, &what);
    const std::string text = "create " + files_.name(p) + " in layout " + std::to_string(layout) + ": " + what;
    if (made) held_.push_back(std::move(o));
    return text;
  }

  std::string append(Held& o, Kind kind) {
    const uint32_t block_no = grant_;
    uint32_t length = o.told;
    if (kind == Kind::kLong) length = 16 + pick(6000);
    if (kind == Kind::kZip) length = 64 + pick(20000);
    if (length == 0) return std::string(writer_name(kind)) + " on " + on(o) + ": told no length";
    // A writer may count the blocks first (the header is loaded again, the
    // lengths told stay).
    std::string counted;
    if (pick(3) == 0) {
      int total = -1;
      const int r = get_data_info(&o.f, &total, nullptr, nullptr, nullptr);
      counted = "get_data_info" + outcome(r, &o.f) + ", " + std::to_string(total) + " blocks; ";
    }
    // The buffers are of the lengths the caller was told.
    const Bytes data = payload_of(files_.seed, number_, block_no, kind, length);
    Bytes info;
    const bool with_info = kind == Kind::kExtended && o.extension > 0 && pick(2) == 0;
    if (with_info) info = info_of(block_no, o.extension);
    int64_t r = 0;
    switch (kind) {
      case Kind::kFixed:
        r = put_data_block(&o.f, static_cast<int>(block_no), 2, 0, data.data());
        break;
      case Kind::kExtended:
        r = put_extended_data_block(&o.f, static_cast<int>(block_no), 2, 0, data.data(),
                                    with_info ? info.data() : nullptr);
        break;
      case Kind::kLong:
        r = put_long_data_block(&o.f, static_cast<int>(block_no), 2, length, 0, data.data());
        break;
      case Kind::kZip:
        r = put_long_data_block(&o.f, static_cast<int>(block_no), kZipType, length, 0, data.data());
        break;
    }
    if (r > 0) {
      Message m{};
      m.says = Says::kBlock;
      m.generation = o.generation;
      m.device = o.f.device;
      m.inode = o.f.inode;
      m.block_no = block_no;
      m.length = length;
      m.extension = o.extension;
      m.kind = static_cast<uint8_t>(kind);
      m.flag = with_info ? 1 : 0;
      send(m);
      // The caller gave that length: its buffers hold it.
      if (kind == Kind::kLong || kind == Kind::kZip) o.told = std::max(o.told, length);
    }
    return counted + writer_name(kind) + " on " + on(o) + ", block " + std::to_string(block_no) + ", " +
           std::to_string(length) + " bytes" + outcome(r, &o.f);
  }

  // Another block length for the file (the area written as the object
  // knows it).
  std::string change_area(Held& o) {
    static constexpr uint32_t kLengths[] = {256, 1024, 4096};
    const uint32_t length = pick(4) == 0 ? o.told : kLengths[pick(3)];
    int16_t records = o.f.header->no_of_meas_blocks;
    int16_t record_length = o.f.header->meas_block_length;
    if (records <= 0 || record_length <= 0) records = 2, record_length = 4;
    const Bytes area(static_cast<size_t>(records) * static_cast<size_t>(record_length), 0x41);
    if (reopen_file(&o.f) < 0) return "put_measure_info on " + on(o) + outcome(-1, &o.f);
    const int32_t r = put_measure_info(&o.f, area.data(), records, record_length, length);
    const std::string text =
        "put_measure_info on " + on(o) + ", block length " + std::to_string(length) + outcome(r, &o.f);
    close_file(&o.f);
    if (r > 0) o.told = length;
    return text;
  }

  // A listing, for the count only or with the block length too, then the
  // block numbers into arrays of the count told.
  std::string list(Held& o) {
    const bool with_length = pick(2) == 0;
    int total = -1;
    int warning = 0;
    uint32_t length = kUnanswered;
    const int r = get_data_info(&o.f, &total, with_length ? &length : nullptr, nullptr, &warning);
    if (with_length && length != kUnanswered) o.told = length;
    std::string text = "get_data_info on " + on(o) + (with_length ? " with the length" : "") + outcome(r, &o.f) + ", " +
                       std::to_string(total) + " blocks";
    if (with_length) text += ", told " + std::to_string(o.told);
    if (r != 1 || total <= 0 || total > 100000) return text;
    std::vector<uint32_t> numbers(static_cast<size_t>(total)), lengths(static_cast<size_t>(total));
    int filled = total;
    if (get_extended_data_info(&o.f, &filled, nullptr, numbers.data(), lengths.data(), &warning, nullptr, nullptr) ==
            1 &&
        filled >= 0 && filled <= total)
      o.listed.assign(numbers.begin(), numbers.begin() + filled);
    return text;
  }

  std::string read_block(Held& o) {
    if (o.listed.empty() || o.told == 0) return list(o);
    const uint32_t no = o.listed[pick(static_cast<uint32_t>(o.listed.size()))];
    Bytes data(o.told);
    uint16_t type = 0;
    int16_t info_no = 0;
    if (pick(2) == 0 || o.extension == 0) {
      const int64_t r = get_data_block(&o.f, static_cast<int>(no), 0, &type, &info_no, data.data());
      return "get_data_block on " + on(o) + ", block " + std::to_string(no) + outcome(r, &o.f);
    }
    Bytes info(o.extension);
    const int32_t r = get_extended_data_block(&o.f, static_cast<int>(no), 0, &type, &info_no, data.data(), info.data());
    return "get_extended_data_block on " + on(o) + ", block " + std::to_string(no) + outcome(r, &o.f);
  }

  std::string read_area(Held& o) {
    int16_t records = 0, record_length = 0;
    const int32_t size = get_measure_info(&o.f, nullptr, &records, &record_length);
    std::string text = "get_measure_info on " + on(o) + outcome(size, &o.f);
    if (size <= 0) return text;
    Bytes area(static_cast<size_t>(size));
    return text + "; read" + outcome(get_measure_info(&o.f, area.data(), &records, &record_length), &o.f);
  }

  // The object loads the header again; it stays with the file it opened.
  std::string validate_again(Held& o) {
    const int r = valid_qwfile(&o.f, kIdentifier, 0);
    if (o.f.header != nullptr && o.f.header->valid_marker == kValidMarker) {
      o.told = o.f.header->data_block_length;
      o.extension = o.f.header->block_ext_length;
    }
    return "valid_qwfile on " + on(o) + outcome(r, &o.f) + ", told " + std::to_string(o.told);
  }

  std::string close_object() {
    const size_t i = pick(static_cast<uint32_t>(held_.size()));
    const std::string text = "unlink_qwfile on " + on(*held_[i]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    return text;
  }

  // One file renamed over the other, or away, or back.
  std::string rename_file() {
    const int p = static_cast<int>(pick(static_cast<uint32_t>(files_.paths)));
    std::string from = files_.path(p), to = files_.away(p), what = files_.name(p) + " away";
    const uint32_t how = pick(3);
    if (how == 0 && files_.paths == 2) {
      to = files_.path(1 - p);
      what = files_.name(p) + " over " + files_.name(1 - p);
    } else if (how == 1 || ::access(from.c_str(), F_OK) != 0) {
      std::swap(from, to);
      what = files_.name(p) + " back";
    }
    const int r = std::rename(from.c_str(), to.c_str());
    return "rename " + what + (r == 0 ? "" : std::string(": ") + std::strerror(errno));
  }

  const Files& files_;
  uint32_t number_;
  int commands_;
  int reports_;
  std::mt19937 random_;
  uint32_t grant_ = 0;
  std::vector<std::unique_ptr<Held>> held_;
};

// ---- the scheduler ------------------------------------------------------------------

struct Slot {
  pid_t pid = -1;
  int commands = -1;  // this process's ends
  int reports = -1;
  uint32_t worker = 0;
};

class Sequence {
 public:
  explicit Sequence(uint32_t seed) : random_(seed) {
    files_.seed = seed;
    files_.dir = scratch_.path();
    files_.kept = scratch_ / "kept";
    ::mkdir(files_.kept.c_str(), 0700);
    files_.paths = 1 + static_cast<int>(pick(2));
    for (uint32_t& l : files_.layout) l = pick(kLayoutCount);
    slots_.resize(2 + pick(3));
  }
  ~Sequence() {
    for (Slot& s : slots_) end(s, Ending::kKill);
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  void run(int grants) {
    for (int p = 0; p < files_.paths; ++p) {
      Held o;
      std::string what;
      const uint32_t generation = next_grant_++;
      const bool made = make_file(
          files_, p, generation, kLayouts[files_.layout[p]], o,
          [&](Message m) {
            m.grant = generation;
            take(m);
          },
          &what);
      ASSERT_TRUE(made) << what;
      log(generation, "setup: create " + files_.name(p) + ": " + what);
    }
    for (Slot& s : slots_) start(s);
    const uint32_t last = next_grant_ + static_cast<uint32_t>(grants);
    while (next_grant_ < last && failures_.empty()) {
      std::vector<size_t> granted{pick(static_cast<uint32_t>(slots_.size()))};
      if (pick(5) == 0) {
        const size_t other = pick(static_cast<uint32_t>(slots_.size()));
        if (other != granted[0]) granted.push_back(other);
      }
      for (size_t i : granted) {
        Command c{};
        c.grant = next_grant_++;
        if (pick(16) == 0) {
          c.kill_write = 1 + pick(10);
          c.kill_mode = pick(3);
          ++kills_;
        }
        dying_[i] = c.kill_write != 0;
        granted_[i] = c.grant;
        if (!write_whole(slots_[i].commands, &c, sizeof c))
          failures_.push_back("worker of slot " + std::to_string(i) + " took no command");
      }
      await(granted);
    }
    for (Slot& s : slots_) end(s, Ending::kQuit);
  }

  // Every block reported written, read back from the file it was written to:
  // what differs.
  std::vector<std::string> check() const;

  const std::vector<std::string>& failures() const { return failures_; }
  const std::vector<std::string>& steps() const { return log_; }
  size_t blocks() const { return blocks_.size(); }
  uint32_t kills() const { return kills_; }
  uint32_t grants() const { return next_grant_; }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  void log(uint32_t grant, const std::string& text) { log_.push_back(std::to_string(grant) + ": " + text); }

  void take(const Message& m) {
    if (m.says == Says::kBlock) blocks_.push_back(m);
    if (m.says == Says::kCreated) {
      created_.push_back(m);
      log(m.grant, "worker #" + std::to_string(m.worker) + " made " + file_key(m.device, m.inode) +
                       (m.flag != 0 ? ", a file kept before" : ""));
    }
    if (m.says == Says::kDone) log(m.grant, "worker #" + std::to_string(m.worker) + ": " + m.text);
  }

  void start(Slot& s) {
    int commands[2], reports[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return;
    if (::pipe2(reports, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return;
    }
    s.worker = ++workers_;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The pipes of the other workers stay with this process only, so that
      // a worker's death ends its pipe.
      for (const Slot& other : slots_) {
        if (other.commands >= 0) ::close(other.commands);
        if (other.reports >= 0) ::close(other.reports);
      }
      ::close(commands[1]);
      ::close(reports[0]);
      Worker w(files_, s.worker, commands[0], reports[1]);
      ::_exit(w.run());
    }
    ::close(commands[0]);
    ::close(reports[1]);
    s.pid = pid;
    s.commands = commands[1];
    s.reports = reports[0];
    if (pid < 0) failures_.push_back("no worker could be started");
  }

  // Takes the messages of the granted workers until each says its step is
  // done or is dead (then a new worker takes its place).
  void await(std::vector<size_t> pending) {
    while (!pending.empty()) {
      std::vector<pollfd> fds;
      for (size_t i : pending) fds.push_back(pollfd{slots_[i].reports, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        failures_.push_back("poll failed");
        return;
      }
      for (size_t k = fds.size(); k-- > 0;) {
        if (fds[k].revents == 0) continue;
        const size_t i = pending[k];
        Message m{};
        const ssize_t n = read_whole(slots_[i].reports, &m, sizeof m);
        if (n == static_cast<ssize_t>(sizeof m)) {
          take(m);
          if (m.says == Says::kDone) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        const int status = end(slots_[i], Ending::kDead);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (n != 0 || !killed || !dying_[i]) {
          failures_.push_back("step " + std::to_string(granted_[i]) + ": worker ended with status " +
                              std::to_string(status) + (n != 0 ? " inside a report" : ""));
        } else {
          log(granted_[i], "killed");
        }
        start(slots_[i]);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }

  enum class Ending { kDead, kQuit, kKill };

  // Ends a worker: one that died (its pipe ended), one told to end (its last
  // messages are taken) or one killed. Its wait status.
  int end(Slot& s, Ending how) {
    int status = -1;
    if (s.pid > 0) {
      if (how == Ending::kKill) ::kill(s.pid, SIGKILL);
      if (how == Ending::kQuit) {
        const Command quit{};
        write_whole(s.commands, &quit, sizeof quit);
        Message m{};
        while (read_whole(s.reports, &m, sizeof m) == static_cast<ssize_t>(sizeof m)) take(m);
      }
      while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (how == Ending::kQuit && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        failures_.push_back("worker #" + std::to_string(s.worker) + " ended with status " + std::to_string(status));
    }
    if (s.commands >= 0) ::close(s.commands);
    if (s.reports >= 0) ::close(s.reports);
    s = Slot{};
    return status;
  }

  datafile_test::ScratchDir scratch_;
  Files files_;
  std::mt19937 random_;
  std::vector<Slot> slots_;
  std::map<size_t, bool> dying_;        // slot -> its step ends in its death
  std::map<size_t, uint32_t> granted_;  // slot -> its step
  uint32_t workers_ = 0;
  uint32_t next_grant_ = 1;
  uint32_t kills_ = 0;
  std::vector<Message> blocks_;
  std::vector<Message> created_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
};

// ---- the check ------------------------------------------------------------------------

// A file kept of the sequence as a reader that did not write it finds it:
// its generation, the lengths it tells, and its listing (block number ->
// the lengths listed for it).
struct KeptFile {
  explicit KeptFile(const std::string& path) {
    if (open_qwfile(&o.f, path.c_str(), nullptr) != 1 || valid_qwfile(&o.f, kIdentifier, 0) <= 0) {
      trouble = "its file does not open as a data file (error " + std::to_string(error_file(&o.f)) + ")";
      return;
    }
    told = o.f.header->data_block_length;
    extension = o.f.header->block_ext_length;
    generation = generation_of(&o.f);
    int total = 0;
    if (get_data_info(&o.f, &total, nullptr, nullptr, nullptr) != 1 || total < 0) {
      trouble = "its blocks cannot be listed (error " + std::to_string(error_file(&o.f)) + ")";
      return;
    }
    std::vector<uint32_t> numbers(static_cast<size_t>(total)), lengths(static_cast<size_t>(total));
    int filled = total;
    if (total > 0 && get_extended_data_info(&o.f, &filled, nullptr, numbers.data(), lengths.data(), nullptr, nullptr,
                                            nullptr) != 1) {
      trouble = "its blocks cannot be listed (error " + std::to_string(error_file(&o.f)) + ")";
      return;
    }
    for (int i = 0; i < filled; ++i) listed[numbers[static_cast<size_t>(i)]].push_back(lengths[static_cast<size_t>(i)]);
  }

  // What differs of block m; empty when it reads back as written.
  std::string read_back(uint32_t seed, const Message& m) {
    const auto at = listed.find(m.block_no);
    if (at == listed.end()) return "it is not in the file";
    if (at->second.size() != 1) return "it is listed " + std::to_string(at->second.size()) + " times";
    if (at->second[0] != m.length)
      return "it is stored with " + std::to_string(at->second[0]) + " of its " + std::to_string(m.length) + " bytes";
    const Kind kind = static_cast<Kind>(m.kind);
    const Bytes want = payload_of(seed, m.worker, m.block_no, kind, m.length);
    // Buffers of the sizes this reader was told.
    Bytes got(std::max<uint32_t>(told, 1));
    const auto differs = [&](const char* reader) -> std::string {
      const auto mismatch = std::mismatch(want.begin(), want.end(), got.begin());
      if (mismatch.first == want.end()) return "";
      return std::string(reader) + " gives other bytes from offset " + std::to_string(mismatch.first - want.begin()) +
             ": " + whose(got.data(), m.length);
    };
    if (get_data_block(&o.f, static_cast<int>(m.block_no), 0, nullptr, nullptr, got.data()) <= 0)
      return "get_data_block refuses it (error " + std::to_string(error_file(&o.f)) + ")";
    if (std::string d = differs("get_data_block"); !d.empty()) return d;
    if (kind != Kind::kExtended) return "";
    if (extension != m.extension)
      return "the file's extension area is " + std::to_string(extension) + " bytes, the writer's " +
             std::to_string(m.extension);
    Bytes info(std::max<uint16_t>(extension, 1));
    std::fill(got.begin(), got.end(), 0);
    if (get_extended_data_block(&o.f, static_cast<int>(m.block_no), 0, nullptr, nullptr, got.data(), info.data()) <= 0)
      return "get_extended_data_block refuses it (error " + std::to_string(error_file(&o.f)) + ")";
    if (std::string d = differs("get_extended_data_block"); !d.empty()) return d;
    const Bytes want_info = m.flag != 0 ? info_of(m.block_no, m.extension) : Bytes(m.extension, 0);
    if (!std::equal(want_info.begin(), want_info.end(), info.begin())) return "its extension area differs";
    return "";
  }

  Held o;
  std::string trouble;
  uint32_t generation = 0;
  uint32_t told = 0;
  uint16_t extension = 0;
  std::map<uint32_t, std::vector<uint32_t>> listed;
};

std::vector<std::string> Sequence::check() const {
  std::vector<std::string> found;
  std::map<std::string, std::vector<const Message*>> by_file;
  for (const Message& m : blocks_) by_file[file_key(m.device, m.inode)].push_back(&m);
  for (const auto& [key, written] : by_file) {
    KeptFile file(files_.kept + "/" + key);
    for (const Message* m : written) {
      // A file started anew in place holds another generation: the block
      // is gone with the old one, or was written into the new one.
      std::string problem = file.trouble;
      if (problem.empty() && file.generation != m->generation) {
        const std::string block = file.read_back(files_.seed, *m);
        problem = "the file holds generation " + std::to_string(file.generation) + " now; " +
                  (block.empty() ? "the block reads back from it" : block);
      } else if (problem.empty()) {
        problem = file.read_back(files_.seed, *m);
      }
      if (problem.empty()) continue;
      // The creations since the writer's that got this file again.
      std::string again;
      for (const Message& c : created_)
        if (c.device == m->device && c.inode == m->inode && c.generation > m->generation)
          again +=
              (again.empty() ? "" : ", ") + std::to_string(c.grant) + " (worker #" + std::to_string(c.worker) + ")";
      if (!again.empty()) problem += "; create_qwfile started its path anew on this same file at step " + again;
      found.push_back("seed " + std::to_string(files_.seed) + ", step " + std::to_string(m->grant) + ": block " +
                      std::to_string(m->block_no) + " of " + std::to_string(m->length) + " bytes that worker #" +
                      std::to_string(m->worker) + " reported written by " + writer_name(static_cast<Kind>(m->kind)) +
                      " to generation " + std::to_string(m->generation) + " (file " + key + "): " + problem);
    }
  }
  return found;
}

TEST(FileSequences, EveryBlockReportedWrittenReadsBackWholeFromItsFile) {
  const int alone = env_number("MRZ_FILE_SEQUENCE_SEED", 0);
  const int seeds = alone > 0 ? 1 : env_number("MRZ_FILE_SEQUENCE_SEEDS", 40);
  const int seconds = env_number("MRZ_FILE_SEQUENCE_SECONDS", 20);
  const bool show = std::getenv("MRZ_FILE_SEQUENCE_LOG") != nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A worker's pipe may end while a command is on its way.
  const sighandler_t pipe_handler = ::signal(SIGPIPE, SIG_IGN);
  int ran = 0;
  uint64_t steps = 0, blocks = 0, kills = 0, failed_seeds = 0;
  for (int i = 1; i <= seeds && (i == 1 || std::chrono::steady_clock::now() < deadline); ++i) {
    const uint32_t seed = static_cast<uint32_t>(alone > 0 ? alone : i);
    // A bound for a hang only: a seed takes seconds under qemu.
    testing_support::HangGuard guard(900);
    Sequence sequence(seed);
    sequence.run(kGrants);
    if (HasFatalFailure()) break;
    std::vector<std::string> wrong = sequence.failures();
    if (wrong.empty()) wrong = sequence.check();
    ++ran;
    steps += sequence.grants() - 1;
    blocks += sequence.blocks();
    kills += sequence.kills();
    if (show)
      for (const std::string& step : sequence.steps()) std::printf("%u: %s\n", seed, step.c_str());
    if (wrong.empty()) continue;
    ++failed_seeds;
    std::string text =
        std::to_string(wrong.size()) + " of " + std::to_string(sequence.blocks()) +
        " blocks reported written do not read back (replayed alone with its steps by MRZ_FILE_SEQUENCE_SEED=" +
        std::to_string(seed) + " MRZ_FILE_SEQUENCE_LOG=1):\n";
    for (size_t k = 0; k < wrong.size() && k < 12; ++k) text += "  " + wrong[k] + "\n";
    ADD_FAILURE() << text;
  }
  ::signal(SIGPIPE, pipe_handler);
  std::printf("%d seeds (%llu failed), %llu steps, %llu blocks reported written and checked, %llu kills\n", ran,
              static_cast<unsigned long long>(failed_seeds), static_cast<unsigned long long>(steps),
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(kills));
}

}  // namespace
