#include "integration/nat/net_bed.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.h"

namespace nimbrel::test {

using namespace std::chrono_literals;

const char* natName(Nat n) {
  switch (n) {
    case Nat::None:
      return "ninguna";
    case Nat::FullCone:
      return "cono completo";
    case Nat::PortRestricted:
      return "cono restringido por puerto";
    case Nat::Symmetric:
      return "simétrica";
  }
  return "";
}

namespace {

std::string netnsOf(const std::string& pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec);
  return ec ? "" : target.string();
}

// One side of the bed: the router's outer and inner addresses, the host
// behind it and their prefixes.
struct Side {
  const char* wanAddress;  // the router on the public segment
  const char* pubAddress;  // the public segment's end of that link
  const char* lanRouter;
  const char* host;
  const char* lanPrefix;
};
constexpr Side kPhoneSide{"203.0.113.2", "203.0.113.1", "198.51.100.1", "198.51.100.2",
                          "198.51.100.0/25"};
constexpr Side kComputerSide{"203.0.113.66", "203.0.113.65", "198.51.100.129", "198.51.100.130",
                             "198.51.100.128/25"};

// The router's nftables rules for `nat`; its outer interface is "wan".
std::string natRules(Nat nat, const Side& side) {
  std::string rules = "flush ruleset\n";
  if (nat == Nat::None) return rules;
  rules += "table ip nat {\n  chain pre {\n    type nat hook prerouting priority dstnat;\n";
  if (nat == Nat::FullCone) {
    // One host behind the router: every datagram to a mapped port is its.
    rules += strf("    iifname \"wan\" meta l4proto udp dnat to %s\n", side.host);
  }
  rules += "  }\n  chain post {\n    type nat hook postrouting priority srcnat;\n";
  // Masquerade keeps the source port while it is free: the same public
  // port for every destination. Fully random gives each destination its own.
  rules += nat == Nat::Symmetric ? "    oifname \"wan\" masquerade fully-random\n"
                                 : "    oifname \"wan\" masquerade\n";
  rules += "  }\n}\n";
  if (nat != Nat::FullCone) {
    // Only answers to what went out, from the address and port it went to.
    // Anything else is dropped before connection tracking keeps it, as a
    // home router drops it on its outside: a kept entry for a datagram that
    // merely reached the router would take its mapped port, and the next
    // datagram out to that peer would leave from another port (a port
    // restricted NAT turned symmetric).
    rules +=
        "table ip filter {\n  chain guard {\n    type filter hook prerouting priority mangle;\n"
        "    iifname \"wan\" ct state established,related accept\n"
        "    iifname \"wan\" drop\n  }\n}\n";
  }
  return rules;
}

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::make() {
  ProcessOptions o;
  o.path = "/usr/bin/unshare";
  o.args = {"-n", "--", "/bin/sleep", "infinity"};
  auto p = Process::start(o);
  if (!p) return Error::wrap("no se pudo crear el espacio de red", p.error());
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->holder_ = std::move(*p);
  // The child leaves our namespace once unshare has run.
  auto pid = std::to_string(ns->pid());
  auto ours = netnsOf("self");
  for (int i = 0; i < 500 && (netnsOf(pid).empty() || netnsOf(pid) == ours); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  if (netnsOf(pid).empty() || netnsOf(pid) == ours) return Error("unshare -n no creó el espacio");
  if (auto r = ns->sh("ip link set lo up"); !r) return std::move(r).error();
  return ns;
}

Result<> NetNamespace::sh(const std::string& command) const {
  ProcessOptions o;
  o.path = "/usr/bin/nsenter";
  o.args = {"-t", std::to_string(pid()), "-n", "/bin/sh", "-c", command};
  o.pipeStderr = true;
  auto p = Process::start(o);
  if (!p) return p.error();
  std::string err;
  UniqueFd fd = (*p)->takeStderr();
  (void)readLines(fd.get(), 1 << 16, [&](std::string_view l) {
    err += l;
    err += '\n';
  });
  auto status = (*p)->wait();
  if (!status.success()) return Error(strf("«%s» falló: %s", command.c_str(), err.c_str()));
  return ok();
}

void NetNamespace::run(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = open(("/proc/" + std::to_string(pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();  // never in the wrong network
    close(fd);
    fn();
  });
  t.join();
}

Result<std::unique_ptr<NetBed>> NetBed::make(const std::filesystem::path& dir) {
  std::unique_ptr<NetBed> bed(new NetBed());
  bed->dir_ = dir;
  if (auto r = bed->build(); !r) return Error::wrap("no se pudo montar la red simulada", r.error());
  if (auto r = bed->startCoturn(); !r) return Error::wrap("coturn no arrancó", r.error());
  return bed;
}

NetBed::~NetBed() {
  if (coturn_) {
    coturn_->kill(SIGTERM);
    coturn_->wait();
  }
  // The holders' destructors kill them; their namespaces and links go too.
}

Result<> NetBed::build() {
  for (auto* ns : {&phone_, &phoneRouter_, &pub_, &computerRouter_, &computer_}) {
    auto made = NetNamespace::make();
    if (!made) return std::move(made).error();
    *ns = std::move(*made);
  }
  auto link = [](const NetNamespace& a, const char* aName, const NetNamespace& b,
                 const char* bName) {
    return a.sh(strf("ip link add %s type veth peer name %s netns %d", aName, bName, int(b.pid())));
  };
  auto side = [&](const NetNamespace& host, const NetNamespace& router, const char* pubName,
                  const Side& s) -> Result<> {
    if (auto r = link(host, "eth0", router, "lan"); !r) return r;
    if (auto r = link(router, "wan", *pub_, pubName); !r) return r;
    if (auto r = host.sh(strf("ip addr add %s/25 dev eth0 && ip link set eth0 up && "
                              "ip route add default via %s",
                              s.host, s.lanRouter));
        !r)
      return r;
    if (auto r = router.sh(strf("ip addr add %s/25 dev lan && ip link set lan up && "
                                "ip addr add %s/26 dev wan && ip link set wan up && "
                                "ip route add default via %s && "
                                "echo 1 > /proc/sys/net/ipv4/ip_forward",
                                s.lanRouter, s.wanAddress, s.pubAddress));
        !r)
      return r;
    return pub_->sh(
        strf("ip addr add %s/26 dev %s && ip link set %s up", s.pubAddress, pubName, pubName));
  };
  if (auto r = side(*phone_, *phoneRouter_, "p", kPhoneSide); !r) return r;
  if (auto r = side(*computer_, *computerRouter_, "c", kComputerSide); !r) return r;
  // Like the Internet, the public segment swallows datagrams to private
  // addresses without a word: coturn ends an allocation whose relayed
  // datagram fails to send, which a missing route would make happen at
  // once for every check to a host candidate behind a router. The default
  // route leads into a link whose other end is down.
  return pub_->sh(
      strf("ip addr add %s/32 dev lo && echo 1 > /proc/sys/net/ipv4/ip_forward && "
           "ip link add void type veth peer name void-end && ip link set void up && "
           "ip route add default dev void",
           kCoturnAddress));
}

Result<> NetBed::startCoturn() {
  std::ofstream(dir_ / "turnserver.conf") << "\n";
  ProcessOptions o;
  o.path = "/usr/bin/nsenter";
  o.args = {"-t",
            std::to_string(pub_->pid()),
            "-n",
            "/usr/bin/turnserver",
            "-c",
            (dir_ / "turnserver.conf").string(),
            "--listening-ip",
            kCoturnAddress,
            "--relay-ip",
            kCoturnAddress,
            "--listening-port",
            std::to_string(kCoturnPort),
            "--min-port",
            "49152",
            "--max-port",
            "49999",
            "--lt-cred-mech",
            "--realm",
            "nimbrel.test",
            "--user",
            std::string(kTurnUser) + ":" + kTurnCredential,
            "--userdb",
            (dir_ / "turndb").string(),
            "--pidfile",
            (dir_ / "turnserver.pid").string(),
            "--log-file",
            (dir_ / "turnserver.log").string(),
            "--no-tls",
            "--no-dtls",
            "--no-cli",
            "--simple-log"};
  auto p = Process::start(o);
  if (!p) return p.error();
  coturn_ = std::move(*p);
  auto listening = strf("ss -Hlun | grep -q '%s:%d ' && ss -Hltn | grep -q '%s:%d '",
                        kCoturnAddress, kCoturnPort, kCoturnAddress, kCoturnPort);
  for (int i = 0; i < 250; ++i) {
    if (pub_->sh(listening)) return ok();
    if (coturn_->exitStatus()) break;
    std::this_thread::sleep_for(20ms);
  }
  return Error("coturn no escucha en " + std::string(kCoturnAddress));
}

std::string NetBed::stunUrl() const {
  return strf("stun:%s:%d", kCoturnAddress, kCoturnPort);
}

Result<> NetBed::setNat(Nat phone, Nat computer) {
  auto apply = [&](const NetNamespace& router, Nat nat, const Side& side) -> Result<> {
    auto file = dir_ / strf("nft-%d.conf", int(router.pid()));
    std::ofstream(file) << natRules(nat, side);
    if (auto r = router.sh("nft -f " + file.string()); !r) return r;
    // A public host is reachable as itself; a host behind NAT is not.
    return pub_->sh(nat == Nat::None
                        ? strf("ip route replace %s via %s", side.lanPrefix, side.wanAddress)
                        : strf("ip route del %s 2>/dev/null; true", side.lanPrefix));
  };
  if (auto r = apply(*phoneRouter_, phone, kPhoneSide); !r) return r;
  return apply(*computerRouter_, computer, kComputerSide);
}

}  // namespace nimbrel::test
