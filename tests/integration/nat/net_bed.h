// A simulated Internet made of network namespaces that this test creates
// and removes: a phone behind its router, this computer behind its router,
// and between the routers a public segment holding coturn (STUN and TURN).
//
//   phone 198.51.100.2 ─ router 203.0.113.2 ─┐
//                                             public: coturn 192.0.2.1
//   computer 198.51.100.130 ─ router 203.0.113.66 ─┘
//
// Every address is in a documentation range; every namespace is held by a
// child process of the test and goes away with it. The routers' NAT kind
// can be changed between connections.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace nimbrel::test {

enum class Nat {
  None,            // a public address: the router only routes
  FullCone,        // endpoint-independent mapping and filtering
  PortRestricted,  // endpoint-independent mapping, address-and-port filtering
  Symmetric,       // a new random port for every destination
};
const char* natName(Nat n);

// A network namespace held by a sleeping child.
class NetNamespace {
 public:
  static Result<std::unique_ptr<NetNamespace>> make();
  pid_t pid() const { return holder_->pid(); }
  // Runs a shell command inside; its error output in the error.
  Result<> sh(const std::string& command) const;
  // Runs `fn` on a thread that lives in this namespace: sockets it opens
  // (and threads it starts) stay there.
  void run(const std::function<void()>& fn) const;

 private:
  std::unique_ptr<Process> holder_;
};

class NetBed {
 public:
  static constexpr const char* kCoturnAddress = "192.0.2.1";
  static constexpr int kCoturnPort = 3478;
  static constexpr const char* kTurnUser = "camara";
  static constexpr const char* kTurnCredential = "s3creto-de-prueba";

  // Builds the namespaces, links and routes, and starts coturn; the error
  // says which step failed.
  static Result<std::unique_ptr<NetBed>> make(const std::filesystem::path& dir);
  ~NetBed();

  // Sets both routers' NAT kinds (conntrack entries of earlier flows stay,
  // but new connections use new ports).
  Result<> setNat(Nat phone, Nat computer);

  const NetNamespace& phone() const { return *phone_; }
  const NetNamespace& computer() const { return *computer_; }
  std::string stunUrl() const;

 private:
  NetBed() = default;
  Result<> build();
  Result<> startCoturn();

  std::filesystem::path dir_;
  std::unique_ptr<NetNamespace> phone_, phoneRouter_, pub_, computerRouter_, computer_;
  std::unique_ptr<Process> coturn_;
};

}  // namespace nimbrel::test
