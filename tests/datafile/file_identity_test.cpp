// An object stays with the file it opened. While objects hold a data file,
// its path comes to name another file: renamed over, replaced by a symbolic
// link, or started anew by create_qwfile in another process, with the same
// layout or another. Every step of an object that works on its file through
// its path refuses then (QWFILE_REOPEN), writes nothing into the file the path
// names now and leaves the object's record as it was; that file lists only
// its own blocks. The steps are checked against the library's headers: a
// function added later that takes a file object has a row here or a reason
// why it is no such step. And create_qwfile's new file itself: where it is
// made, what it keeps of the old one, and what a failure leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/runtime_file.h"
#include "tests/datafile/declared_functions.h"
#include "tests/datafile/shared_files.h"
#include "tests/datafile/test_files.h"
#include "tests/support/hang_guard.h"

using namespace datafile;
using namespace datafile_test;

namespace {

constexpr uint32_t kHeldLength = 256;  // the holder's data_block_length
constexpr int16_t kHeldRecords = 2;    // of 4 bytes
constexpr uint32_t kTheirLength = 64;  // the other layout's data_block_length
// Room for anything a reader of either file could deliver.
constexpr size_t kRoom = 0x10000;

// Samples that compress well (a ZIP block).
Bytes smooth(uint32_t length) {
  Bytes b(length);
  for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i / 128);
  return b;
}

// ---- the steps ---------------------------------------------------------------------

// One step of an object on its file, as a program makes it: the writers of
// the sections and the area on the object reopened (reopen_file), at the
// setup section's place; everything else on the object as it is.
struct Step {
  const char* function;  // as the headers declare it
  const char* variant;
  std::function<int64_t(_file_class*)> call;
  int64_t failure;
};

// A writer of the front, on the reopened object at the setup section.
std::function<int64_t(_file_class*)> front_step(const std::function<int32_t(_file_class*)>& write, int32_t failure) {
  return [write, failure](_file_class* f) -> int64_t {
    if (reopen_file(f) < 0) return failure;
    if (seek_file(f, f->header->setup_offset, rt::kFromStart) != f->header->setup_offset) return -2;
    return write(f);
  };
}

const std::vector<Step>& steps() {
  static std::vector<char> text(kRoom);
  static std::vector<uint8_t> block(kRoom), area(kRoom);
  static std::vector<uint32_t> numbers(kRoom), lengths(kRoom);
  static std::vector<int16_t> infos(kRoom);
  static std::vector<uint16_t> types(kRoom);
  static const Bytes data = payload_of(9, kHeldLength);
  static const Bytes squeezable = smooth(4096);
  static const std::string body = setup_of("GAIN = 2");
  static const std::string binary = std::string("\x0F\0\0\0", 4) + "binary setup...";
  static const std::vector<Step> all = {
      {"put_data_block", "", [](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, 0},
      {"put_extended_data_block", "",
       [](_file_class* f) { return int64_t{put_extended_data_block(f, 9, 2, 0, data.data(), area.data())}; }, 0},
      {"put_long_data_block", "a plain block",
       [](_file_class* f) { return put_long_data_block(f, 9, 2, kHeldLength, 0, data.data()); }, 0},
      {"put_long_data_block", "a ZIP block",
       [](_file_class* f) { return put_long_data_block(f, 9, 0x1002, 4096, 0, squeezable.data()); }, 0},
      {"put", "", front_step([](_file_class* f) { return put(f, kSetupSection, nullptr, 0, body.c_str()); }, -1), -1},
      {"put_info", "",
       front_step([](_file_class* f) { return put_info(f, kWriterId, 0x3000, setup_of("TITLE : ours").c_str()); }, -1),
       -1},
      {"put_body", "", front_step([](_file_class* f) { return put_body(f, body.c_str()); }, -1), -1},
      {"put_bin_body", "", front_step([](_file_class* f) { return put_bin_body(f, binary.c_str()); }, -1), -1},
      {"put_measure_info", "",
       front_step([](_file_class* f) { return put_measure_info(f, "ABCDEFGH", kHeldRecords, 4, kHeldLength); }, 0), 0},
      {"get", "", [](_file_class* f) { return int64_t{get(f, kInfoSection, kWriterId, text.data())}; }, 0},
      {"get_n", "", [](_file_class* f) { return int64_t{get_n(f, kSetupSection, nullptr, text.data(), kRoom)}; }, 0},
      {"get_info", "", [](_file_class* f) { return int64_t{get_info(f, text.data(), kWriterId)}; }, 0},
      {"get_body", "", [](_file_class* f) { return int64_t{get_body(f, text.data())}; }, 0},
      {"get_bin_body", "", [](_file_class* f) { return int64_t{get_bin_body(f, text.data())}; }, 0},
      {"get_measure_info", "",
       [](_file_class* f) { return int64_t{get_measure_info(f, area.data(), nullptr, nullptr)}; }, 0},
      {"get_measure_info_n", "",
       [](_file_class* f) { return int64_t{get_measure_info_n(f, area.data(), kRoom, nullptr, nullptr)}; }, 0},
      {"get_data_block", "", [](_file_class* f) { return get_data_block(f, 2, 0, nullptr, nullptr, block.data()); },
       -1},
      {"get_extended_data_block", "",
       [](_file_class* f) {
         return int64_t{get_extended_data_block(f, 2, 0, nullptr, nullptr, block.data(), area.data())};
       },
       -1},
      {"get_data_info", "",
       [](_file_class* f) {
         int total = 0;
         uint32_t length = 0;
         int warning = 0;
         return int64_t{get_data_info(f, &total, &length, numbers.data(), &warning)};
       },
       0},
      {"get_extended_data_info", "",
       [](_file_class* f) {
         int total = 0;
         return int64_t{get_extended_data_info(f, &total, nullptr, numbers.data(), lengths.data(), nullptr,
                                               infos.data(), types.data())};
       },
       0},
      {"valid_qwfile", "", [](_file_class* f) { return int64_t{valid_qwfile(f, kWriterId, 0)}; }, 0},
      {"valid_qwfile_ext", "",
       [](_file_class* f) {
         uint16_t bin = 0;
         return int64_t{valid_qwfile_ext(f, kWriterId, &bin)};
       },
       0},
      {"valid_kep_file", "", [](_file_class* f) { return int64_t{valid_kep_file(f, kWriterId)}; }, 0},
      {"dup_file", "",
       [](_file_class* f) {
         const int h = dup_file(f);
         if (h >= 0) rt::CVI_CloseFile(h);
         return int64_t{h};
       },
       -1},
      {"reopen_file", "", [](_file_class* f) { return int64_t{reopen_file(f)}; }, -1},
  };
  return all;
}

// The functions that take a file object but are no step on the file its path
// names, and why.
const std::map<std::string, const char*>& not_steps() {
  static const std::map<std::string, const char*> all = {
      {"create_empty_file", "starts an object without a file"},
      {"create_file_class", "takes the file the path names"},
      {"open_file", "takes the file the path names"},
      {"create_file", "takes the file the path names (a new one)"},
      {"open_qwfile", "takes the file the path names"},
      {"create_qwfile", "takes the file the path names (a new one)"},
      {"close_file", "gives the handle up"},
      {"close_and_free", "gives the file up"},
      {"unlink_file", "gives the file up"},
      {"unlink_qwfile", "gives the file up"},
      {"delete_file", "gives the file and the object up"},
      {"read_file", "a transfer on the object's open handle: its own file"},
      {"read_file_c", "a transfer on the object's open handle: its own file"},
      {"read_compressed", "a transfer on the object's open handle: its own file"},
      {"write_file", "a transfer on the object's open handle: its own file"},
      {"write_file_c", "a transfer on the object's open handle: its own file"},
      {"writef", "a transfer on the object's open handle: its own file"},
      {"compress_buf_and_write_to_file", "a transfer on the object's open handle: its own file"},
      {"tell_file", "the position of the object's open handle"},
      {"rewind_file", "the position of the object's open handle"},
      {"seek_file", "the position of the object's open handle"},
      {"end_file", "the position of the object's open handle"},
      {"size_file", "the size of the object's open handle's file"},
      {"get_filename", "the object's path text only"},
      {"get_filename_n", "the object's path text only"},
      {"error_file", "the object's error field only"},
      {"state_file", "the object's state field only"},
      {"refuse", "sets the object's error field only"},
      {"store_header", "inside a writer, behind its step"},
      {"WriterLock", "the check itself, in front of every writer"},
  };
  return all;
}

// The names the headers declare with a file object as their first parameter.
std::set<std::string> object_functions() {
  std::set<std::string> names;
  for (const auto& [name, params] : declared_functions(DATAFILE_HEADERS)) {
    for (std::string p : params) {
      p.erase(0, p.find_first_not_of(" \t\n"));
      if (p.rfind("struct ", 0) == 0) p.erase(0, 7);
      if (p.rfind("_file_class*", 0) == 0 || p.rfind("_file_class *", 0) == 0) names.insert(name);
    }
  }
  return names;
}

TEST(FileIdentity, EveryFunctionOfAFileObjectIsAStepOrSaysWhyNot) {
  const std::set<std::string> declared = object_functions();
  ASSERT_GT(declared.size(), 40u) << "the headers were not found or not read";
  std::set<std::string> rows;
  for (const Step& s : steps()) {
    rows.insert(s.function);
    EXPECT_EQ(declared.count(s.function), 1u) << s.function << ": a row for a function no header declares so";
    EXPECT_EQ(not_steps().count(s.function), 0u) << s.function << ": a step and no step";
  }
  for (const auto& [name, why] : not_steps())
    EXPECT_EQ(declared.count(name), 1u) << name << " (" << why << "): no header declares it so";
  for (const std::string& name : declared)
    EXPECT_TRUE(rows.count(name) == 1 || not_steps().count(name) == 1)
        << name << ": takes a file object, but has no row and no reason";
}

// ---- the ways a path comes to name another file -----------------------------------

// Applied in another process; the blocks the file the path names then lists,
// and how their payloads were made.
struct Way {
  const char* what;
  std::function<bool(const std::string& path, const std::string& other)> apply;
  std::map<uint32_t, uint32_t> blocks;
  PayloadOf payload;
};

bool replace_by_link(const std::string& path, const std::string& other) {
  if (!save_other_measurement(other)) return false;
  return in_child([&] {
    const std::string link = path + ".link";
    return ::symlink(other.c_str(), link.c_str()) == 0 && std::rename(link.c_str(), path.c_str()) == 0 ? 0 : 3;
  });
}

// Another program's file of another layout: other sections, an area of 4
// records, extension areas of 20 bytes and blocks of kTheirLength bytes.
bool start_anew_in_another_layout(const std::string& path) {
  return in_child([&] {
    Object o;
    if (create_qwfile(&o.f, path.c_str(), nullptr) != 1) return 3;
    const std::string info = std::string("TITLE : theirs, in a layout of their own") + '\0' + '\0';
    const std::string body = std::string("GAIN = 7") + '\0' + "OFFSET = 12" + '\0' + '\0';
    if (put_info(&o.f, kWriterId, 0x5000, info.c_str()) != 0 || put_body(&o.f, body.c_str()) != 0 ||
        put_measure_info(&o.f, "0123456789abcdef", 4, 4, kTheirLength) != 16)
      return 4;
    for (uint32_t no = 1; no <= 2; ++no)
      if (put_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no + 50, kTheirLength).data()) <= 0) return 5;
    return 0;
  });
}

const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"renamed over",
       [](const std::string& path, const std::string& other) { return save_other_measurement(other, path); },
       numbered(101, 104, 128), payload_of},
      {"replaced by a symbolic link", replace_by_link, numbered(101, 104, 128), payload_of},
      {"started anew by create_qwfile, the same layout",
       [](const std::string& path, const std::string&) {
         return in_child([&] {
           Object o;
           make_data_file(o, path, kHeldLength, "ours", 5, kHeldRecords);
           return ::testing::Test::HasFatalFailure() ? 3 : 0;
         });
       },
       numbered(1, 5, kHeldLength), payload_of},
      {"started anew by create_qwfile, another layout",
       [](const std::string& path, const std::string&) { return start_anew_in_another_layout(path); },
       numbered(1, 2, kTheirLength), [](uint32_t no, uint32_t length) { return payload_of(no + 50, length); }},
  };
  return all;
}

// The object that holds the file, and what it did last.
struct Holding {
  const char* what;
  bool reader;       // opened the file (open_qwfile, valid_qwfile); else the writer that made it
  bool held_open;    // holds the file open while its path changes
  bool lists_after;  // lists the file (get_data_info, the count only) after the path changed
};
const Holding kHoldings[] = {
    {"the writer that made the file", false, false, false},
    {"the writer that made the file, after its listing", false, false, true},
    {"the writer that made the file, holding it open", false, true, false},
    {"a reader", true, false, false},
    {"a reader, after its listing", true, false, true},
};

TEST(FileIdentity, EveryStepRefusesAFileThePathNamesNow) {
  testing_support::HangGuard guard(600);
  ScratchDir dir;
  int n = 0;
  for (const Way& way : ways()) {
    for (const Holding& holder : kHoldings) {
      for (const Step& step : steps()) {
        const std::string what = std::string(way.what) + ", " + holder.what + ": " + step.function +
                                 (*step.variant != '\0' ? std::string(", ") + step.variant : "");
        const std::string path = dir / ("held" + std::to_string(n) + ".qdf");
        const std::string other = dir / ("other" + std::to_string(n++) + ".qdf");
        Object w;
        make_data_file(w, path, kHeldLength, "ours", 3, kHeldRecords);
        Object r;
        if (holder.reader) {
          ASSERT_TRUE(r.open(path)) << what;
        }
        _file_class* f = holder.reader ? &r.f : &w.f;
        if (holder.held_open) {
          ASSERT_GE(reopen_file(f), 0) << what;
        }
        const _qwfile_header record = *f->header;

        ASSERT_TRUE(way.apply(path, other)) << what;
        const Bytes theirs = read_bytes(path);
        if (holder.lists_after) {
          int total = 0;
          get_data_info(f, &total, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(step.call(f), step.failure) << what;
        EXPECT_EQ(error_file(f), QWFILE_REOPEN) << what << ": " << file_error_strings[error_file(f)];
        EXPECT_EQ(std::memcmp(f->header, &record, sizeof record), 0) << what << ": the record changed";
        if (f->state == kOpen) close_file(f);
        // Byte for byte what the other program left: it lists its own blocks
        // only, as the first step of each holder shows.
        EXPECT_EQ(read_bytes(path), theirs) << what << ": the file the path names changed";
        if (&step == &steps().front()) expect_blocks(path, way.blocks, what, way.payload);
      }
    }
  }
}

// ---- the new file --------------------------------------------------------------------

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// create_qwfile on an existing file makes a new file at the path, beside the
// old one, with its permission bits, owner and group (where the process may
// set them); the old file's other hard links keep the old contents, and
// objects that opened it under such a link go on with it. Through a symbolic
// link the file it leads to is replaced and the link stays. Nothing else is
// left in the folders.
TEST(StartedAnew, TheNewFileTakesThePlaceOfTheOldOne) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  struct Case {
    const char* what;
    bool through_link;  // create_qwfile is given a symbolic link to the file
  };
  const Case cases[] = {{"the path itself", false}, {"a symbolic link to the file", true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = dir / ("folder" + std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/run.qdf";
    const std::string kept = folder + "/kept.qdf";  // another hard link of the file
    const std::string link = dir / ("link" + std::to_string(n) + ".qdf");
    {
      Object o;
      make_data_file(o, path, kHeldLength, "old", 3, kHeldRecords);
    }
    ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
      ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    const struct stat old = stat_of(path);
    const Bytes old_bytes = read_bytes(path);
    Object on_link;
    ASSERT_TRUE(on_link.open(kept)) << c.what;

    const std::string given = c.through_link ? link : path;
    ASSERT_TRUE(in_child([&] {
      Object o;
      make_data_file(o, given, kTheirLength, "new", 2, 1);
      return ::testing::Test::HasFatalFailure() ? 3 : 0;
    })) << c.what;

    const struct stat now = stat_of(path);
    EXPECT_NE(now.st_ino, old.st_ino) << c.what << ": the old file was emptied in place";
    EXPECT_EQ(now.st_mode & 07777, 0640u) << c.what;
    EXPECT_EQ(now.st_uid, privileged ? 1234u : old.st_uid) << c.what;
    EXPECT_EQ(now.st_gid, privileged ? 5678u : old.st_gid) << c.what;
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"run.qdf", "kept.qdf"})) << c.what;
    struct stat link_st {};
    ASSERT_EQ(::lstat(link.c_str(), &link_st), 0) << c.what;
    EXPECT_TRUE(S_ISLNK(link_st.st_mode)) << c.what << ": the link was replaced";
    expect_blocks(path, numbered(1, 2, kTheirLength), c.what);

    // The other link: the old file, as it was, and an object of it goes on.
    EXPECT_EQ(read_bytes(kept), old_bytes) << c.what;
    EXPECT_GT(put_data_block(&on_link.f, 4, 2, 0, payload_of(4, kHeldLength).data()), 0)
        << c.what << ": " << file_error_strings[error_file(&on_link.f)];
    expect_blocks(kept, numbered(1, 4, kHeldLength), std::string(c.what) + ", the other link");
  }

  // A path that names nothing gets the new file itself.
  const std::string fresh = dir / "fresh.qdf";
  const std::set<std::string> before = names_in(dir.path());
  Object o;
  ASSERT_EQ(create_qwfile(&o.f, fresh.c_str(), nullptr), 1);
  std::set<std::string> expected = before;
  expected.insert("fresh.qdf");
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Opens that make a file under another name than the path (the new file
// beside the old one) are refused as by a folder that takes no new file.
std::string g_refused_beside;
int refuse_new_names(const char* path, int flags) {
  if ((flags & O_CREAT) != 0 && g_refused_beside != path) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, 0666);
}
int refuse_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// Where the new file cannot be made beside the old one or moved over it,
// create_qwfile fails (QWFILE_CREATE) rather than empty the old file in place
// (which every object of the old file would take for its own): the old file
// is as it was, its objects go on with it, and no other name is left.
TEST(StartedAnew, AFailureLeavesTheOldFileAsItWas) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct Failure {
    const char* what;
    // Runs create_qwfile on the path where the new file cannot be made or
    // moved: its result and error, in *result and *error.
    std::function<void(const std::string& folder, const std::string& path, int* result, int* error)> create;
  };
  const auto with_hooks = [](const rt::IoHooks& hooks) {
    return [hooks](const std::string&, const std::string& path, int* result, int* error) {
      g_refused_beside = path;
      rt::set_io_hooks(&hooks);
      Object o;
      *result = create_qwfile(&o.f, path.c_str(), nullptr);
      *error = error_file(&o.f);
      rt::set_io_hooks(nullptr);
    };
  };
  rt::IoHooks no_new_names{};
  no_new_names.open = refuse_new_names;
  rt::IoHooks no_rename{};
  no_rename.rename = refuse_rename;
  const Failure failures[] = {
      {"the folder takes no new file", with_hooks(no_new_names)},
      {"the new file cannot be moved over the old one", with_hooks(no_rename)},
      {"a folder without write permission, for a process without privileges",
       [](const std::string& folder, const std::string& path, int* result, int* error) {
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
         int report[2];
         ASSERT_EQ(::pipe(report), 0);
         const bool done = in_child([&] {
           if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
           Object o;
           const int outcome[2] = {create_qwfile(&o.f, path.c_str(), nullptr), error_file(&o.f)};
           return ::write(report[1], outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome) ? 0 : 4;
         });
         int outcome[2] = {0, 0};
         EXPECT_TRUE(done);
         EXPECT_EQ(::read(report[0], outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
         ::close(report[0]);
         ::close(report[1]);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         *result = outcome[0];
         *error = outcome[1];
       }},
  };
  int n = 0;
  for (const Failure& failure : failures) {
    const std::string folder = dir / ("folder" + std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/run.qdf";
    Object holder;
    make_data_file(holder, path, kHeldLength, "old", 3, kHeldRecords);
    const Bytes before = read_bytes(path);
    const struct stat old = stat_of(path);

    int result = 0, error = 0;
    failure.create(folder, path, &result, &error);
    EXPECT_EQ(result, -1) << failure.what;
    EXPECT_EQ(error, QWFILE_CREATE) << failure.what << ": " << file_error_strings[error];
    EXPECT_EQ(read_bytes(path), before) << failure.what;
    EXPECT_EQ(stat_of(path).st_ino, old.st_ino) << failure.what;
    EXPECT_EQ(names_in(folder), std::set<std::string>{"run.qdf"}) << failure.what;
    EXPECT_GT(put_data_block(&holder.f, 4, 2, 0, payload_of(4, kHeldLength).data()), 0)
        << failure.what << ": " << file_error_strings[error_file(&holder.f)];
    expect_blocks(path, numbered(1, 4, kHeldLength), failure.what);
  }
}

}  // namespace
