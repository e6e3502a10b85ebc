/*
 * Provides the server's TLS identity. It reuses cert.pem and key.pem from a directory when both
 * load, match and name the wanted IPs. Otherwise it creates a P-256 self-signed certificate,
 * writes each file through a temporary file and a rename, and parses the pair again. Deleter binds
 * an OpenSSL free function into unique_ptr types, so each object is released on every return path.
 * OpenSSL's error queue is drained into an Error by sslError, or cleared where a failure is
 * expected.
 */
#include "server/cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/strings.h"

namespace nimbrel::server {

namespace {

// The free function is a template argument, so each pointer type has no stored deleter state.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

// The pending OpenSSL error queue as one text (and cleared).
Error sslError(std::string_view what) {
  std::string detail;
  // Draining the whole queue keeps stale entries out of the next error.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  if (detail.empty()) return Error(std::string(what), "crypto");
  return Error(std::string(what) + ": " + detail, "crypto");
}

Error sysError(const char* op, const std::string& path, int err) {
  return Error(strf("%s %s: %s", op, path.c_str(), std::strerror(err)), "io");
}

BioPtr memBio(std::string_view text) {
  // The BIO reads `text` in place, so the text must outlive it.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// An IP address as 16 bytes, IPv4 in its IPv4-in-IPv6 form.
std::optional<std::array<unsigned char, 16>> ip16(std::string_view text) {
  // Copied because inet_pton needs a NUL-terminated string.
  std::string s(text);
  std::array<unsigned char, 16> out{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<std::array<unsigned char, 16>> ip16(const ASN1_OCTET_STRING* raw) {
  const unsigned char* data = ASN1_STRING_get0_data(raw);
  int len = ASN1_STRING_length(raw);
  std::array<unsigned char, 16> out{};
  // A SAN IP entry is 4 or 16 bytes. Any other length yields nothing.
  if (len == 4) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, data, 4);
    return out;
  }
  if (len == 16) {
    std::memcpy(out.data(), data, 16);
    return out;
  }
  return std::nullopt;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a new file with mode 0600 and renames it over `path`: a file
// rewritten in place would keep a wider mode it had (and readers who opened
// it before), and a crash half way would leave neither pair whole.
Result<> writeFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // left by a crash
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Checked because close can report a write error deferred by the system.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  // rename replaces `path` atomically, so readers see the old file or the new one, never a partial
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, err);
  }
  return ok();
}

// Creates the directory and its missing parents with mode 0700.
Result<> makeDirs(const std::string& dir) {
  std::filesystem::path acc;
  // For "/a/b" the parts are "/", "a" and "b". The root is skipped, then "/a" and "/a/b" are
  // created. A trailing slash yields an empty part, which is also skipped.
  for (const auto& part : std::filesystem::path(dir)) {
    acc /= part;
    const std::string path = acc.string();
    if (part.empty() || path == "/") continue;
    // An existing directory keeps its own mode. It is only checked to be a directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
    if (!S_ISDIR(st.st_mode)) return sysError("mkdir", path, ENOTDIR);
  }
  return ok();
}

struct LoadedPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// Decodes and checks a pair: every CERTIFICATE block of the first text (at
// least one), the private key of the second, and that the key belongs to
// the first certificate.
Result<LoadedPair> parsePair(std::string_view certPem, std::string_view keyPem) {
  LoadedPair pair;
  auto certBio = memBio(certPem);
  // Reads blocks until the first failure, so the first certificate, the one the key is checked
  // against, is the first block.
  while (X509* x = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    pair.chain.emplace_back(x);
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line"
  if (pair.chain.empty()) return Error("el certificado no contiene ningún bloque CERTIFICATE");
  auto keyBio = memBio(keyPem);
  pair.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!pair.key) return sslError("no se pudo leer la clave privada");
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error("la clave privada no corresponde al certificado");
  }
  return pair;
}

Result<> addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as the certificate is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return sslError(strf("extensión %s no válida", value.c_str()));
  if (X509_add_ext(cert, ext.get(), -1) != 1) return sslError("no se pudo añadir la extensión");
  return ok();
}

// One calendar year after `now`, counted on the local calendar (29 February
// gives 1 March).
std::time_t oneYearLater(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_year += 1;
  // -1 lets mktime find daylight saving itself. mktime also normalizes the 29 February of a
  // non-leap year to 1 March.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A serial number in [0, 2^62).
Result<BnPtr> randomSerial() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return sslError("no se pudo obtener un número de serie");
  // Clearing the top two bits of the big-endian first byte keeps the serial below 2^62 and
  // positive.
  bytes[0] &= 0x3f;
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return sslError("no se pudo obtener un número de serie");
  return bn;
}

Result<std::string> encodeKey(EVP_PKEY* key) {
  EncoderPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
      OSSL_ENCODER_to_bio(enc.get(), out.get()) != 1) {
    return Error::wrap("no se pudo codificar la clave", sslError("codificación SEC 1"));
  }
  return bioText(out.get());
}

}  // namespace

bool covers(const std::vector<std::string>& wantedIPs, const web::TlsIdentity& pair) {
  auto bio = memBio(pair.certPem);
  // Only the first certificate is read. A parse failure clears the queue and returns false.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return false;
  std::vector<std::array<unsigned char, 16>> have;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Only IP entries count. A "localhost" DNS entry matches no wanted address.
    if (name->type != GEN_IPADD) continue;
    if (auto ip = ip16(name->d.iPAddress)) have.push_back(*ip);
  }
  GENERAL_NAMES_free(names);
  for (const auto& wanted : wantedIPs) {
    auto ip = ip16(wanted);
    // A wanted address that does not parse counts as not covered. An empty list is covered by any
    // certificate that parses.
    if (!ip) return false;
    if (std::find(have.begin(), have.end(), *ip) == have.end()) return false;
  }
  return true;
}

Result<web::TlsIdentity> newSelfSigned(const std::vector<std::string>& extraIPs) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("no se pudo generar la clave P-256");
  auto serial = randomSerial();
  if (!serial) return std::move(serial).error();

  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& ip : extraIPs) {
    // Every extra address is checked before any certificate work starts.
    if (!ip16(ip)) return Error(strf("dirección IP no válida: \"%s\"", ip.c_str()));
    san += ",IP:" + ip;
  }

  X509Ptr cert(X509_new());
  if (!cert) return sslError("no se pudo crear el certificado");
  X509_set_version(cert.get(), X509_VERSION_3);
  if (!BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get()))) {
    return sslError("no se pudo fijar el número de serie");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Nimbrel WebRTC"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  std::time_t now = std::time(nullptr);
  // notBefore is set an hour back, so a peer whose clock runs up to an hour behind still sees the
  // certificate as valid.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), oneYearLater(now))) {
    return sslError("no se pudo fijar la validez");
  }
  X509_set_pubkey(cert.get(), key.get());
  for (auto [nid, value] : {std::pair<int, std::string>{NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, san}}) {
    if (auto r = addExtension(cert.get(), nid, value); !r) return std::move(r).error();
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return sslError("no se pudo firmar el certificado");
  }

  BioPtr certOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
    return sslError("no se pudo escribir el certificado");
  }
  auto keyPem = encodeKey(key.get());
  if (!keyPem) return std::move(keyPem).error();
  return web::TlsIdentity{bioText(certOut.get()), std::move(keyPem).value()};
}

Result<web::TlsIdentity> loadOrCreateCert(const std::string& dir,
                                          const std::vector<std::string>& wantedIPs) {
  const std::string certPath = (std::filesystem::path(dir) / "cert.pem").string();
  const std::string keyPath = (std::filesystem::path(dir) / "key.pem").string();

  auto certText = readFile(certPath);
  // The key is read only after the certificate file loads.
  auto keyText = certText ? readFile(keyPath) : Result<std::string>(certText.error());
  if (certText && keyText) {
    web::TlsIdentity stored{*certText, *keyText};
    // Any read, parse, mismatch or coverage failure falls through to making a new pair.
    if (parsePair(stored.certPem, stored.keyPem) && covers(wantedIPs, stored)) return stored;
  }

  if (auto r = makeDirs(dir); !r) return std::move(r).error();
  auto made = newSelfSigned(wantedIPs);
  if (!made) return std::move(made).error();
  if (auto r = writeFile(certPath, made->certPem); !r) return std::move(r).error();
  // The certificate is written first. If this write fails, the new certificate sits beside the old
  // key, parsePair fails on the next run, and a new pair is made again.
  if (auto r = writeFile(keyPath, made->keyPem); !r) return std::move(r).error();
  // Checks the pair just generated with the same rules used when loading it.
  if (auto r = parsePair(made->certPem, made->keyPem); !r) return std::move(r).error();
  return made;
}

}  // namespace nimbrel::server
