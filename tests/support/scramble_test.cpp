// The file scrambler: round trip, empty files, open failures and the refusal
// to scramble a file onto itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/scramble.h"

namespace fs = std::filesystem;

namespace {

class Scramble : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("scramble_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* name) const { return (dir / name).string(); }
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before any scramble_file call reads it.
  static void write(const std::string& p, const std::vector<unsigned char>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads the whole file as raw bytes; a file that cannot be opened reads as an empty vector.
  static std::vector<unsigned char> read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir;
};

TEST_F(Scramble, ScramblingTwiceGivesTheSourceBack) {
  std::vector<unsigned char> src(5000);
  // Casting i * 7 to unsigned char keeps it modulo 256, so i = 37 gives 259 - 256 = 3. Because 7
  // is odd, every 256 bytes run through all byte values, and 5000 bytes span about 19.5 such runs.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7);
  write(path("a"), src);
  ASSERT_EQ(util::scramble_file(path("a").c_str(), path("b").c_str()), 0);
  const auto scrambled = read(path("b"));
  ASSERT_EQ(scrambled.size(), src.size());
  // The output must differ from the input, otherwise a plain copy would also pass the round trip.
  EXPECT_NE(scrambled, src);
  ASSERT_EQ(util::scramble_file(path("b").c_str(), path("c").c_str()), 0);
  EXPECT_EQ(read(path("c")), src);
}

// std::srand and std::rand are process-wide, so the scrambler must neither move that sequence nor
// take its key stream from it.
TEST_F(Scramble, KeyStreamIsFixedAndPrivate) {
  write(path("a"), std::vector<unsigned char>(64, 0));
  std::srand(1);
  const int before = std::rand();
  std::srand(1);
  ASSERT_EQ(util::scramble_file(path("a").c_str(), path("b").c_str()), 0);
  // Both calls use seed 1, so the next value equals before only if scramble_file drew no numbers
  // from the shared generator in between.
  EXPECT_EQ(std::rand(), before);  // the process-wide sequence is untouched
  std::srand(99);
  ASSERT_EQ(util::scramble_file(path("a").c_str(), path("c").c_str()), 0);
  // The same input scrambled under seeds 1 and 99 must give identical files.
  EXPECT_EQ(read(path("b")), read(path("c")));  // and does not depend on it
}

TEST_F(Scramble, EmptySourceGivesEmptyDestination) {
  write(path("a"), {});
  EXPECT_EQ(util::scramble_file(path("a").c_str(), path("b").c_str()), 0);
  EXPECT_TRUE(fs::exists(path("b")));
  EXPECT_EQ(fs::file_size(path("b")), 0u);
}

// A missing source gives -1 and no destination file. A destination inside a directory that does
// not exist also gives -1.
TEST_F(Scramble, OpenFailuresGiveMinusOne) {
  EXPECT_EQ(util::scramble_file(path("missing").c_str(), path("b").c_str()), -1);
  EXPECT_FALSE(fs::exists(path("b")));
  write(path("a"), {1, 2, 3});
  EXPECT_EQ(util::scramble_file(path("a").c_str(), (dir / "no" / "dir" / "b").string().c_str()), -1);
}

// The same file is refused under three spellings: the identical path, a hard link (another name
// for the same file) and a path with a "." component. The source bytes must come through
// unchanged.
TEST_F(Scramble, SourceAndDestinationTheSameFileIsRefused) {
  const std::vector<unsigned char> src{10, 20, 30, 40};
  write(path("a"), src);
  EXPECT_EQ(util::scramble_file(path("a").c_str(), path("a").c_str()), -1);
  fs::create_hard_link(path("a"), path("link"));
  EXPECT_EQ(util::scramble_file(path("a").c_str(), path("link").c_str()), -1);
  EXPECT_EQ(util::scramble_file(path("a").c_str(), (dir / "." / "a").string().c_str()), -1);
  EXPECT_EQ(read(path("a")), src);
}

}  // namespace
