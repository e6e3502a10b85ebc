#include "rtc/context_loop.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

#ifdef __linux__
#include <sys/epoll.h>
#include <unistd.h>
#else
#include <poll.h>
#endif

namespace nimbrel::rtc {

// A context and what the loop knows of it. `fds` is the array its last
// query filled: check() wants that same array back, with what was ready.
struct ContextLoop::Entry {
  GMainContext* ctx = nullptr;
  std::vector<GPollFD> fds;
  int n = 0;            // entries of `fds` in use
  gint priority = 0;    // from the last prepare
  int64_t due = -1;     // monotonic µs a source is due at; -1: none
  bool ready = false;   // a descriptor was reported this round
  bool resync = false;  // register every descriptor again
  bool released = false;
  guint lastSourceSeen = 0;         // highest source id allowed to recurse
  std::vector<GPollFD> registered;  // descriptors and events as registered
  std::vector<int> wakeFds;         // registered descriptors that are not sockets
};

namespace {

int64_t now() {
  return g_get_monotonic_time();
}

}  // namespace

ContextLoop::ContextLoop() {
#ifdef __linux__
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) logf("[rtc] epoll_create1: %s", g_strerror(errno));
#endif
  home_ = newContext();
}

ContextLoop::~ContextLoop() {
  for (auto& e : entries_) e->released = true;
  sweep();
  home_ = nullptr;
#ifdef __linux__
  if (epfd_ >= 0) close(epfd_);
#endif
}

GMainContext* ContextLoop::newContext() {
  // Owner-less polling: attaching a source wakes the context even when
  // done on this thread while another context dispatches, so a timer that
  // one connection's code starts on another's agent is seen at once.
  GMainContext* ctx = g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING);
  g_main_context_acquire(ctx);
  auto e = std::make_unique<Entry>();
  e->ctx = ctx;
  e->fds.resize(4);
  refresh(*e);
  entries_.push_back(std::move(e));
  return ctx;
}

void ContextLoop::release(GMainContext* ctx) {
  if (ctx == home_) return;  // lives as long as the loop
  for (auto& e : entries_) {
    if (e->ctx == ctx) e->released = true;
  }
}

void ContextLoop::stop() {
  if (stopped_.exchange(true)) return;
  g_main_context_wakeup(home_);
}

void ContextLoop::run() {
  while (!stopped_.load()) iterate(-1);
}

// Prepares and queries the context: its descriptors, and when it is due.
void ContextLoop::refresh(Entry& e) {
  g_main_context_prepare(e.ctx, &e.priority);
  gint timeout = -1;
  int n;
  while ((n = g_main_context_query(e.ctx, e.priority, &timeout, e.fds.data(), int(e.fds.size()))) >
         int(e.fds.size())) {
    e.fds.resize(size_t(n));
  }
  e.n = n;
  for (int i = 0; i < n; ++i) e.fds[size_t(i)].revents = 0;
  e.due = timeout < 0 ? -1 : now() + int64_t(timeout) * 1000;
  bool same = size_t(n) == e.registered.size() &&
              std::equal(e.registered.begin(), e.registered.end(), e.fds.begin(),
                         [](const GPollFD& a, const GPollFD& b) {
                           return a.fd == b.fd && a.events == b.events;
                         });
  if (!same || e.resync) sync(e, e.resync);
  e.resync = false;
}

#ifdef __linux__

// Both sets of flags carry poll(2)'s values.
static_assert(int(EPOLLIN) == int(G_IO_IN) && int(EPOLLOUT) == int(G_IO_OUT) &&
              int(EPOLLPRI) == int(G_IO_PRI) && int(EPOLLERR) == int(G_IO_ERR) &&
              int(EPOLLHUP) == int(G_IO_HUP));

namespace {
bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

// Brings the epoll set in line with the context's descriptors. GLib changes
// them only when a source comes or goes, and wakes the context each time;
// so `force`, set when its wake-up descriptor fired, also catches a socket
// closed and another opened on the same number in between, which leaves the
// array unchanged but the epoll set without the new socket.
void ContextLoop::sync(Entry& e, bool force) {
  std::vector<GPollFD> cur(e.fds.begin(), e.fds.begin() + e.n);
  for (const auto& old : e.registered) {
    bool kept =
        std::any_of(cur.begin(), cur.end(), [&](const GPollFD& p) { return p.fd == old.fd; });
    if (!kept) unwatch(e, old.fd);
  }
  e.wakeFds.clear();
  bool added = false;
  for (const auto& p : cur) {
    if (p.fd < 0) continue;
    auto was = std::find_if(e.registered.begin(), e.registered.end(),
                            [&](const GPollFD& r) { return r.fd == p.fd; });
    bool mine = size_t(p.fd) < owner_.size() && owner_[size_t(p.fd)] == &e;
    added = added || was == e.registered.end();
    if (force || !mine || was == e.registered.end() || was->events != p.events) {
      watch(e, p.fd, p.events);
    }
    if (!isSocket(p.fd)) e.wakeFds.push_back(p.fd);
  }
  e.registered = std::move(cur);
  if (added) letSourcesRecurse(e);
}

void ContextLoop::watch(Entry& e, int fd, uint32_t events) {
  if (size_t(fd) >= owner_.size()) owner_.resize(size_t(fd) + 1, nullptr);
  epoll_event ev{};
  ev.events = events & (EPOLLIN | EPOLLOUT | EPOLLPRI);
  ev.data.fd = fd;
  // Another context may still hold a registration for a number that was
  // closed and reused: modify whatever is there, add when nothing is.
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
      (errno != ENOENT || epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    logf("[rtc] no se puede vigilar el descriptor %d: %s", fd, g_strerror(errno));
  }
  owner_[size_t(fd)] = &e;
}

void ContextLoop::unwatch(Entry& e, int fd) {
  if (fd < 0 || size_t(fd) >= owner_.size() || owner_[size_t(fd)] != &e) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
  owner_[size_t(fd)] = nullptr;
}

void ContextLoop::waitReady(int wait) {
  epoll_event events[64];
  int got = epoll_wait(epfd_, events, 64, wait);
  for (int k = 0; k < got; ++k) {
    int fd = events[k].data.fd;
    Entry* e = size_t(fd) < owner_.size() ? owner_[size_t(fd)] : nullptr;
    if (!e) continue;
    gushort r = gushort(events[k].events & (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLERR | EPOLLHUP));
    for (int i = 0; i < e->n; ++i) {
      if (e->fds[size_t(i)].fd == fd) e->fds[size_t(i)].revents = r;
    }
    e->ready = true;
    if (std::find(e->wakeFds.begin(), e->wakeFds.end(), fd) != e->wakeFds.end()) e->resync = true;
  }
}

#else  // portable fallback: poll over every context's descriptors

void ContextLoop::sync(Entry& e, bool) {
  e.registered.assign(e.fds.begin(), e.fds.begin() + e.n);
}

void ContextLoop::waitReady(int wait) {
  std::vector<GPollFD> all;
  for (auto& e : entries_) {
    if (!e->released) all.insert(all.end(), e->fds.begin(), e->fds.begin() + e->n);
  }
  g_poll(all.data(), guint(all.size()), wait);
  size_t k = 0;
  for (auto& e : entries_) {
    if (e->released) continue;
    for (int i = 0; i < e->n; ++i, ++k) {
      e->fds[size_t(i)].revents = all[k].revents;
      if (all[k].revents) e->ready = true;
    }
  }
}

#endif

void ContextLoop::iterate(int maxWaitMs) {
  int64_t t = now();
  int wait = maxWaitMs;
  for (auto& e : entries_) {
    if (e->released || e->due < 0) continue;
    int ms = e->due <= t ? 0 : int((e->due - t + 999) / 1000);
    wait = wait < 0 ? ms : std::min(wait, ms);
  }
  waitReady(wait);
  t = now();
  // By index: a dispatch may create contexts.
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = *entries_[i];
    if (e.released) continue;
    if (e.ready || (e.due >= 0 && e.due <= t)) dispatch(e);
  }
  sweep();
}

// GLib takes a source's descriptors out while it is dispatched and puts them
// back after, waking the context both times: one more round per packet. The
// loop never runs a context recursively, so the sources attached since the
// last pass (a new descriptor means a new source) may all recurse, which
// skips that. Source ids are handed out in order per context.
void ContextLoop::letSourcesRecurse(Entry& e) {
  GSource* probe = g_idle_source_new();
  guint top = g_source_attach(probe, e.ctx);
  g_source_destroy(probe);
  g_source_unref(probe);
  for (guint id = e.lastSourceSeen + 1; id < top; ++id) {
    GSource* s = g_main_context_find_source_by_id(e.ctx, id);
    if (s && !g_source_get_can_recurse(s)) g_source_set_can_recurse(s, TRUE);
  }
  e.lastSourceSeen = top;
}

void ContextLoop::dispatch(Entry& e) {
  e.ready = false;
  if (g_main_context_check(e.ctx, e.priority, e.fds.data(), e.n)) g_main_context_dispatch(e.ctx);
  if (!e.released) refresh(e);
}

void ContextLoop::sweep() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = **it;
    if (!e.released) {
      ++it;
      continue;
    }
#ifdef __linux__
    for (const auto& r : e.registered) unwatch(e, r.fd);
#endif
    g_main_context_release(e.ctx);
    g_main_context_unref(e.ctx);
    it = entries_.erase(it);
  }
}

}  // namespace nimbrel::rtc
