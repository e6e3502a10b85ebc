#include "rtc/network_thread.h"

#include <glib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/log.h"
#include "rtc/context_loop.h"

namespace nimbrel::rtc {

namespace {
thread_local bool onNetworkThread = false;

gboolean runTask(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void freeTask(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
// Forwarding happens on this thread as packets arrive, so how soon it runs
// after a packet lands is most of the delay the hub adds. Under load from
// other processes an ordinary thread often waits a millisecond or more for a
// core; a real-time one (low priority, and the kernel still keeps 5 % of
// every second for ordinary threads) does not. Without the permission for it
// (an ordinary desktop user, usually) the thread stays as it is.
void raisePriority() {
  sched_param p{};
  p.sched_priority = 10;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) {
    logf("[rtc] hilo de red con prioridad de tiempo real");
  }
}

}  // namespace

NetworkThread::NetworkThread() {
  std::promise<void> started;
  auto ready = started.get_future();
  std::thread([this, &started] {
    onNetworkThread = true;
    raisePriority();
    loop_ = new ContextLoop();  // for the process's life, like the thread
    ctx_ = loop_->home();
    g_main_context_push_thread_default(ctx_);
    started.set_value();
    loop_->run();  // never stopped
  }).detach();
  ready.wait();
}

GMainContext* NetworkThread::newContext() {
  return loop_->newContext();
}

void NetworkThread::releaseContext(GMainContext* ctx) {
  loop_->release(ctx);
}

NetworkThread& NetworkThread::get() {
  // Never destroyed: the thread runs until the process ends.
  static NetworkThread* t = new NetworkThread();
  return *t;
}

bool NetworkThread::isCurrent() const {
  return onNetworkThread;
}

void NetworkThread::invoke(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, runTask,
                             new std::function<void()>(std::move(fn)), freeTask);
}

void NetworkThread::invokeSync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  invoke([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

NetworkThread::TickerId NetworkThread::addTicker(std::function<void()> fn) {
  TickerId id = nextTicker_++;
  tickers_.push_back({id, std::move(fn)});
  if (!tickTimer_) {
    tickTimer_ = g_timeout_source_new(guint(kTickInterval.count()));
    g_source_set_callback(tickTimer_, &NetworkThread::onTick, this, nullptr);
    g_source_attach(tickTimer_, ctx_);
  }
  return id;
}

void NetworkThread::removeTicker(TickerId id) {
  auto it =
      std::find_if(tickers_.begin(), tickers_.end(), [id](const Ticker& t) { return t.id == id; });
  if (it == tickers_.end()) return;
  if (ticking_) {
    it->id = 0;  // erased when the tick ends
    return;
  }
  tickers_.erase(it);
  if (tickers_.empty() && tickTimer_) {
    g_source_destroy(tickTimer_);
    g_source_unref(tickTimer_);
    tickTimer_ = nullptr;
  }
}

int NetworkThread::onTick(void* data) {
  auto* self = static_cast<NetworkThread*>(data);
  self->ticking_ = true;
  // By index and through a copy: a ticker may add tickers (the vector grows)
  // or remove one (its entry is only marked).
  for (size_t i = 0; i < self->tickers_.size(); ++i) {
    if (self->tickers_[i].id == 0) continue;
    auto fn = self->tickers_[i].fn;
    fn();
  }
  self->ticking_ = false;
  std::erase_if(self->tickers_, [](const Ticker& t) { return t.id == 0; });
  if (self->tickers_.empty()) {
    g_source_unref(self->tickTimer_);
    self->tickTimer_ = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace nimbrel::rtc
