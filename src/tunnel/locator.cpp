// Finds the cloudflared client, unpacking an embedded one when there is one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include "base/process.h"
#include "base/strings.h"
#include "tunnel/tunnel.h"

namespace nimbrel::tunnel {
namespace {

namespace fs = std::filesystem;

Error systemError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// What a shell's command lookup finds: an executable file named `name` in
// one of the absolute directories of `pathVar`.
std::string lookPath(const std::string& name, const std::string& pathVar) {
  size_t start = 0;
  // The condition is <= so an entry after the last colon is still read. E.g. "/bin:/usr/bin" (size
  // 13) yields "/bin" with start 5, then "/usr/bin" with start 14, and the loop stops.
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would depend on the working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = (fs::path(dir) / name).string();
    struct stat st;
    // Accepts only a regular file with at least one execute bit set for owner, group or others;
    // whether the current user may run it is not checked.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return {};
}

Result<> mkdirAll(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Skips the root itself, e.g. "/" for "/a/b", so only "/a" and "/a/b" are made; a component
    // that already exists is passed over.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return systemError("mkdir " + partial.string(), errno);
    }
  }
  // The final stat catches a path that exists but is not a directory, which mkdir passed over as
  // EEXIST.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return systemError("mkdir " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return systemError("mkdir " + dir.string(), ENOTDIR);
  return ok();
}

// zlib's inflate over a byte string, released on every way out.
class Inflater {
 public:
  explicit Inflater(std::string_view in) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    // Window bits 16 + MAX_WBITS accept a gzip wrapper only; head_ is filled in as inflate reads
    // the header.
    inited_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;  // gzip only
    if (inited_) inflateGetHeader(&zs_, &head_);
  }
  ~Inflater() {
    if (inited_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Reads the gzip header without producing output. A problem found in the
  // compressed data right after a good header is kept for the copy.
  Result<> readHeader() {
    if (!inited_) return error();
    Bytef none = 0;
    // A zero-size output buffer lets inflate parse the header without producing any data.
    zs_.next_out = &none;
    zs_.avail_out = 0;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    // head_.done is 1 once the whole header is read; short input gives the incomplete-header
    // error, and corrupt input gives zlib's message.
    if (head_.done != 1) return rc == Z_DATA_ERROR ? error() : Error("cabecera gzip incompleta");
    if (rc == Z_DATA_ERROR) pending_ = error();
    return ok();
  }

  // Decompresses the rest into `fd`, one chunk at a time.
  Result<> copyTo(int fd) {
    if (pending_) return *pending_;
    char buf[65536];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      // Whatever this round produced is written before the return code is checked, so the last
      // chunk is not lost when the stream ends.
      size_t produced = sizeof buf - zs_.avail_out;
      if (produced > 0) {
        Result<> w = writeAll(fd, std::span<const char>(buf, produced));
        if (!w) return w;
      }
      if (rc == Z_STREAM_END) return ok();
      // No progress with room to write: the input ended inside the stream.
      if (rc == Z_BUF_ERROR) return Error("datos gzip incompletos");
      if (rc != Z_OK) return error();
    }
  }

 private:
  Error error() const { return Error(zs_.msg != nullptr ? zs_.msg : "error de zlib"); }

  z_stream zs_{};
  gz_header head_{};
  bool inited_ = false;
  std::optional<Error> pending_;
};

}  // namespace

LocatorInputs LocatorInputs::fromProcess() {
  LocatorInputs in;
  if (const char* v = std::getenv("NIMBREL_CLOUDFLARED")) in.cloudflaredVar = v;
  if (const char* v = std::getenv("PATH")) in.pathVar = v;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    in.executable = exe.is_absolute() ? exe.string() : fs::absolute(exe, ec).string();
    if (ec) in.executable.clear();
  }
  return in;
}

Result<std::string> resolve(std::string_view embedded, const std::string& unpackDir) {
  return resolve(embedded, unpackDir, LocatorInputs::fromProcess());
}

Result<std::string> resolve(std::string_view embedded, const std::string& unpackDir,
                            const LocatorInputs& in) {
  // The order is the variable, then the embedded copy, then files beside the executable, then
  // PATH; a set variable naming a missing path fails instead of falling back.
  if (!in.cloudflaredVar.empty()) {
    if (exists(in.cloudflaredVar)) return in.cloudflaredVar;
    return Error("NIMBREL_CLOUDFLARED apunta a un archivo que no existe: " + in.cloudflaredVar);
  }
  if (!embedded.empty()) return extract(embedded, unpackDir);
  if (!in.executable.empty()) {
    fs::path d = fs::path(in.executable).parent_path();
    for (const fs::path& candidate :
         {d / ".." / "Resources" / "bin" / "cloudflared",
          d / ".." / "Resources" / "bin" / "cloudflared-amd64", d / "bin" / "cloudflared"}) {
      // lexically_normal folds ".." without touching the disk, e.g.
      // "/app/MacOS/../Resources/bin/cloudflared" becomes "/app/Resources/bin/cloudflared".
      std::string path = candidate.lexically_normal().string();
      if (existsNotDir(path)) return path;
    }
  }
  std::string found = lookPath("cloudflared", in.pathVar);
  if (!found.empty()) return found;
  return Error("no se encontró cloudflared");
}

Result<std::string> extract(std::string_view compressed, const std::string& dir) {
  Inflater z(compressed);
  // The header is checked before any directory or file is made, so a damaged blob leaves nothing
  // on disk.
  if (Result<> h = z.readHeader(); !h) {
    return Error::wrap("el cloudflared embebido está dañado", std::move(h).error());
  }
  if (Result<> made = mkdirAll(dir); !made) return std::move(made).error();
  std::string path = (fs::path(dir) / "cloudflared").string();
  // O_TRUNC overwrites an earlier unpacked copy; mode 0755, subject to the umask, makes the result
  // executable.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd.valid()) return systemError("open " + path, errno);
  if (Result<> copied = z.copyTo(fd.get()); !copied) return std::move(copied).error();
  // close is checked because a write error can surface there; release hands over the descriptor so
  // UniqueFd does not close it again.
  if (::close(fd.release()) != 0) return systemError("close " + path, errno);
  return path;
}

}  // namespace nimbrel::tunnel
