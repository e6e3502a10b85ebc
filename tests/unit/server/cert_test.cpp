#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/cert.h"

namespace nimbrel::server {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

std::string serialOf(const std::string& pem) {
  X509Ptr x = parseCert(pem);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// "DNS:localhost" and "IP:127.0.0.1" entries, in order.
std::vector<std::string> namesOf(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      if (ASN1_STRING_length(n->d.iPAddress) == 4) {
        std::ostringstream s;
        s << "IP:" << int(ip[0]) << "." << int(ip[1]) << "." << int(ip[2]) << "." << int(ip[3]);
        out.push_back(s.str());
      } else {
        out.push_back("IP:v6");
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-cert-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "data" / "certs";
  }
  void TearDown() override { fs::remove_all(root_); }

  web::TlsIdentity load(const std::vector<std::string>& wanted = {}) {
    auto r = loadOrCreateCert(dir_.string(), wanted);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : web::TlsIdentity{};
  }
  // Files' modification times pushed into the past, to see later writes.
  void ageFiles() {
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes((dir_ / "cert.pem").c_str(), old);
    utimes((dir_ / "key.pem").c_str(), old);
  }
  bool rewritten(const char* name) {
    struct stat st {};
    stat((dir_ / name).c_str(), &st);
    return st.st_mtime != 1000000000;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(CertStoreTest, FirstRunMakesThePairWithTheRightModesAndContents) {
  ::umask(022);
  web::TlsIdentity id = load();
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(root_ / "data"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600u);
  EXPECT_EQ(readText(dir_ / "cert.pem"), id.certPem);
  EXPECT_EQ(readText(dir_ / "key.pem"), id.keyPem);
  EXPECT_EQ(id.keyPem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(id.certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  X509Ptr x = parseCert(id.certPem);
  ASSERT_TRUE(x);
  EXPECT_EQ(namesOf(x.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Nimbrel WebRTC");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

  // Key usage: digital signature only, critical; server authentication
  // only; no basic constraints.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  int loc = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
  ASSERT_GE(loc, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), loc)), 1);
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 3);

  // Signed by its own P-256 key with ECDSA and SHA-256.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(pub, group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");

  // Serial below 2^62; validity from an hour ago to a year from now.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x.get()));
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, -3600, 5);
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x.get()));
  EXPECT_GE(days, 364);
  EXPECT_LE(days, 366);
}

TEST_F(CertStoreTest, SecondRunReusesThePairWithoutWriting) {
  web::TlsIdentity first = load();
  ageFiles();
  web::TlsIdentity second = load();
  EXPECT_EQ(serialOf(first.certPem), serialOf(second.certPem));
  EXPECT_EQ(first.certPem, second.certPem);
  EXPECT_EQ(first.keyPem, second.keyPem);
  EXPECT_FALSE(rewritten("cert.pem"));
  EXPECT_FALSE(rewritten("key.pem"));
}

TEST_F(CertStoreTest, BrokenPairsAreReplaced) {
  auto otherKey = [] { return newSelfSigned({})->keyPem; };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"key deleted", [](const fs::path& d) { fs::remove(d / "key.pem"); }},
      {"cert deleted", [](const fs::path& d) { fs::remove(d / "cert.pem"); }},
      {"key of another pair", [&](const fs::path& d) { writeText(d / "key.pem", otherKey()); }},
      {"corrupt cert", [](const fs::path& d) { writeText(d / "cert.pem", "garbage\n"); }},
      {"corrupt key", [](const fs::path& d) { writeText(d / "key.pem", "-----BEGIN EC"); }},
      {"corrupt key that others may read",
       [](const fs::path& d) {
         writeText(d / "key.pem", "-----BEGIN EC");
         fs::permissions(d / "key.pem", fs::perms(0644));
       }},
      {"a crash left both temporary files and a corrupt cert",
       [](const fs::path& d) {
         writeText(d / "cert.pem.tmp", "half");
         writeText(d / "key.pem.tmp", "half");
         writeText(d / "cert.pem", "garbage\n");
       }},
      {"truncated cert",
       [](const fs::path& d) {
         std::string pem = readText(d / "cert.pem");
         writeText(d / "cert.pem", pem.substr(0, pem.size() / 2));
       }},
  };
  for (const auto& c : cases) {
    web::TlsIdentity before = load();
    c.damage(dir_);
    ageFiles();
    web::TlsIdentity after = load();
    EXPECT_NE(serialOf(before.certPem), serialOf(after.certPem)) << c.what;
    EXPECT_TRUE(rewritten("cert.pem")) << c.what;
    EXPECT_TRUE(rewritten("key.pem")) << c.what;
    EXPECT_EQ(readText(dir_ / "cert.pem"), after.certPem) << c.what;
    EXPECT_EQ(readText(dir_ / "key.pem"), after.keyPem) << c.what;
    EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600u) << c.what;
    EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0600u) << c.what;
  }
}

TEST_F(CertStoreTest, AnExtraAddressNotNamedMakesANewPair) {
  web::TlsIdentity first = load();
  web::TlsIdentity second = load({"192.168.1.20"});
  EXPECT_NE(serialOf(first.certPem), serialOf(second.certPem));
  X509Ptr x = parseCert(second.certPem);
  EXPECT_EQ(namesOf(x.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20"}));
  // Asked again, it is reused; an address already named needs nothing new.
  EXPECT_EQ(serialOf(load({"192.168.1.20"}).certPem), serialOf(second.certPem));
  EXPECT_EQ(serialOf(load({"127.0.0.1"}).certPem), serialOf(second.certPem));
}

TEST_F(CertStoreTest, AnExpiredPairIsStillReused) {
  web::TlsIdentity id = load();
  // Re-sign the stored certificate with a validity that ended yesterday.
  X509Ptr x = parseCert(id.certPem);
  BIO* kb = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), now - 86400);
  ASSERT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
  EVP_PKEY_free(key);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string expired(data, static_cast<size_t>(n));
  BIO_free(out);
  writeText(dir_ / "cert.pem", expired);
  ageFiles();

  EXPECT_EQ(load().certPem, expired);
  EXPECT_FALSE(rewritten("cert.pem"));
}

TEST_F(CertStoreTest, ADirectoryThatCannotBeMadeIsAnError) {
  fs::create_directories(root_);
  writeText(root_ / "file", "x");
  auto r = loadOrCreateCert((root_ / "file" / "certs").string(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("mkdir"), std::string::npos) << r.error().message();
}

TEST(Covers, AddressFormsAndFailures) {
  auto made = newSelfSigned({"10.0.0.7", "::1"});
  ASSERT_TRUE(made.ok());
  struct Case {
    std::vector<std::string> wanted;
    bool want;
  } cases[] = {
      {{}, true},
      {{"127.0.0.1"}, true},
      {{"::ffff:127.0.0.1"}, true},
      {{"10.0.0.7", "127.0.0.1"}, true},
      {{"::1"}, true},
      {{"10.0.0.8"}, false},
      {{"127.0.0.1", "10.0.0.9"}, false},
      {{"not an ip"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covers(c.wanted, *made), c.want) << (c.wanted.empty() ? "" : c.wanted.back());
  }
  EXPECT_FALSE(covers({}, web::TlsIdentity{"", made->keyPem}));
  EXPECT_FALSE(covers({}, web::TlsIdentity{"junk", made->keyPem}));
}

TEST(NewSelfSigned, RefusesAnInvalidExtraAddress) {
  EXPECT_FALSE(newSelfSigned({"300.1.1.1"}).ok());
}

}  // namespace
}  // namespace nimbrel::server
