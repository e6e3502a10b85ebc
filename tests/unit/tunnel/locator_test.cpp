/*
 * Tests how the tunnel client executable is found or unpacked. resolve takes embedded gzip bytes,
 * an unpack directory and LocatorInputs, given here in the order variable path, PATH string and
 * application executable. It unpacks when bytes are given and otherwise searches in a fixed order.
 * extract gunzips bytes into <dir>/cloudflared. The fixture lays out each search case side by side
 * under one temporary root, and tests check the chosen path or error text and what was written to
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "tunnel/tunnel.h"
#include "unit/tunnel/fake_client.h"

namespace nimbrel::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::makeTempDir;

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper,
  // which is the format the code under test must read.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus some slack is large enough for the whole output, so the single Z_FINISH call
  // must reach Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default owner_all gives mode 0700, an executable file; passing only read and write makes a
// file that PATH search must skip.
void touch(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

// Executable layouts side by side under one temporary root:
//   dirbundle: Resources/bin/cloudflared is a directory, -amd64 a file
//   bundle:    Resources/bin/cloudflared
//   portable:  bin/cloudflared beside the executable
//   bare:      nothing
// and PATH directories: good (an executable cloudflared), noexec (a file
// without execute bits), isdir (a directory named cloudflared).
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("resolve");
    fs::create_directories(root_ + "/dirbundle/Resources/bin/cloudflared");
    touch(root_ + "/dirbundle/Resources/bin/cloudflared-amd64");
    touch(root_ + "/bundle/Resources/bin/cloudflared");
    touch(root_ + "/portable/MacOS/bin/cloudflared");
    fs::create_directories(root_ + "/bare/MacOS");
    touch(root_ + "/path/good/cloudflared");
    touch(root_ + "/path/noexec/cloudflared", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ + "/path/isdir/cloudflared");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The application sits at <layout>/MacOS/nimbrel, so a bundle's Resources/bin lies one level up
  // and the portable layout's bin lies beside it.
  std::string exeIn(const std::string& layout) const {
    return root_ + "/" + layout + "/MacOS/nimbrel";
  }
  std::string pathDir(const std::string& name) const { return root_ + "/path/" + name; }

  std::string root_;
};

TEST_F(ResolveTest, FirstMatchWins) {
  // No entry in bad qualifies: a non-executable file, a relative entry and a directory named
  // cloudflared. good appends the usable directory last, so it is found only after all three are
  // skipped.
  const std::string bad = pathDir("noexec") + ":relative:" + pathDir("isdir");
  const std::string good = bad + ":" + pathDir("good");
  struct Case {
    std::string name;
    LocatorInputs in;
    std::string want;  // a path, or "error: " and the message
  };
  // The cases follow the search order. The variable path wins outright, even when it is missing or
  // names a directory; then the bundle's Resources/bin, taking the -amd64 file when the plain name
  // is a directory; then bin beside the executable; and PATH last.
  const std::vector<Case> cases = {
      {"missing variable path fails even with a client on PATH",
       {root_ + "/nada/cloudflared", good, exeIn("bundle")},
       "error: NIMBREL_CLOUDFLARED apunta a un archivo que no existe: " + root_ +
           "/nada/cloudflared"},
      {"variable naming a directory is returned unchanged",
       {pathDir("isdir"), good, exeIn("bundle")},
       pathDir("isdir")},
      {"variable naming a file",
       {pathDir("noexec") + "/cloudflared", good, ""},
       pathDir("noexec") + "/cloudflared"},
      {"bundle directory entry skipped for the amd64 build",
       {"", good, exeIn("dirbundle")},
       root_ + "/dirbundle/Resources/bin/cloudflared-amd64"},
      {"bundle beats PATH",
       {"", good, exeIn("bundle")},
       root_ + "/bundle/Resources/bin/cloudflared"},
      {"bin beside the executable",
       {"", good, exeIn("portable")},
       root_ + "/portable/MacOS/bin/cloudflared"},
      {"PATH when nothing is beside the executable",
       {"", good, exeIn("bare")},
       pathDir("good") + "/cloudflared"},
      {"PATH when the executable is unknown", {"", good, ""}, pathDir("good") + "/cloudflared"},
      {"PATH entries that are not executable files do not count",
       {"", bad, exeIn("bare")},
       "error: no se encontró cloudflared"},
      {"nothing anywhere", {"", "", exeIn("bare")}, "error: no se encontró cloudflared"},
  };
  for (const Case& c : cases) {
    // Empty embedded bytes mean there is nothing to unpack, so the search runs and the unpack
    // directory is never created.
    Result<std::string> got = resolve("", root_ + "/unpack", c.in);
    std::string text = got ? *got : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/unpack"));
}

TEST_F(ResolveTest, EmbeddedClientIsUnpackedBeforeAnySearch) {
  const std::string program = "#!/bin/sh\necho embebido\n";
  // Embedded bytes take priority even though both a bundle and a PATH client exist; the result is
  // <dir>/cloudflared holding exactly the decompressed program.
  Result<std::string> got =
      resolve(gzip(program), root_ + "/data/bin", {"", pathDir("good"), exeIn("bundle")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, root_ + "/data/bin/cloudflared");
  EXPECT_EQ(slurp(*got), program);
}

TEST_F(ResolveTest, EmbeddedClientThatIsNotGzipWritesNothing) {
  // Plain text and a gzip cut to 5 bytes, shorter than the 10-byte gzip header, both fail. Each
  // error has the "damaged" prefix and a cause, and not even the data directory is created.
  for (const std::string& bytes : {std::string("no es gzip"), gzip("x").substr(0, 5)}) {
    Result<std::string> got =
        resolve(bytes, root_ + "/data/bin", {"", pathDir("good"), exeIn("bundle")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("el cloudflared embebido está dañado: ", 0), 0u)
        << got.error().message();
    EXPECT_NE(got.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(root_ + "/data"));
  }
}

TEST_F(ResolveTest, ExtractOverwritesAndSetsMode) {
  const std::string dir = root_ + "/a/b/bin";
  fs::create_directories(dir);
  // The existing 100000-byte file must be fully replaced, so the exact-content check would catch
  // any truncation or leftover bytes.
  std::ofstream(dir + "/cloudflared") << std::string(100000, 'v');
  std::string program(300000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) % 251);
  Result<std::string> got = extract(gzip(program), dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(slurp(*got), program);

  // A fresh directory gets its parents and an executable client.
  mode_t old = umask(022);
  // umask is set to 022 so the expected 0755 is predictable, and it is restored right after; both
  // the new file and the bin directory made for it must be 0755.
  got = extract(gzip("hola"), root_ + "/x/y/bin");
  umask(old);
  ASSERT_TRUE(got) << got.error().message();
  struct stat st;
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root_ + "/x/y/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ResolveTest, DamagedDataAfterAGoodHeaderLeavesThePartialFile) {
  std::string program(200000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 31) % 256 ^ i);
  const std::string good = gzip(program);
  std::string flipped = good;
  // Flips 64 bytes in the middle of the deflate data, well past the header.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) flipped[i] ^= 0x5a;
  std::string badTrailer = good;
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size-6 falls inside the
  // CRC.
  badTrailer[badTrailer.size() - 6] ^= 0x01;  // the CRC-32
  struct Case {
    std::string name, bytes;
  };
  for (const Case& c : {Case{"truncated", good.substr(0, good.size() - 100)},
                        Case{"corrupt", flipped}, Case{"bad checksum", badTrailer}}) {
    const std::string dir = root_ + "/" + c.name;
    Result<std::string> got = extract(c.bytes, dir);
    ASSERT_FALSE(got) << c.name;
    // Failures after a valid header must not use the "damaged" wording reserved for bad headers,
    // and the partly written file stays on disk.
    EXPECT_EQ(got.error().message().find("dañado"), std::string::npos) << c.name;
    EXPECT_TRUE(fs::exists(dir + "/cloudflared")) << c.name;
  }
}

// A regular file standing where a parent directory is needed makes directory creation fail.
TEST_F(ResolveTest, DirectoryThatCannotBeMadeIsTheSystemError) {
  touch(root_ + "/file");
  Result<std::string> got = extract(gzip("x"), root_ + "/file/bin");
  ASSERT_FALSE(got);
  // The message is the system error, prefixed with "mkdir ".
  EXPECT_EQ(got.error().message().rfind("mkdir ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace nimbrel::tunnel
