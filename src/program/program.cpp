/*
 * Runs the switcher. run() calls reconcile() every period; reconcile compares the live slots and
 * the sink's activity with the running decoders, stops unwanted ones on detached threads and
 * starts missing ones. Decoders call onFrame from their own threads, and only the selected slot's
 * current decoder reaches the sink, feeding OutputStats, which run() turns into fps and max gap
 * about once a second. mu_ guards selection, maps and state, while calls into the source, the sink
 * and startDecoder happen outside it.
 */
#include "program/program.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace nimbrel::program {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Skips leading a–z and an optional '+', then needs the rest to be one whole integer: "cam10"
// gives 10 and "cam-3" gives -3, while "cam", "cam2b", "Cam1" and out-of-range numbers give
// nothing.
std::optional<long long> slotNum(const std::string& slot) {
  size_t i = 0;
  while (i < slot.size() && slot[i] >= 'a' && slot[i] <= 'z') ++i;
  std::string_view rest = std::string_view(slot).substr(i);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::vector<std::string> sortSlots(std::vector<std::string> slots) {
  // Numbered names first: comparing numbered and unnumbered names by bytes
  // alone would make the order cyclic (cam2 < cam10 < cam1x < cam2), which
  // std::sort must never be given.
  std::sort(slots.begin(), slots.end(), [](const std::string& a, const std::string& b) {
    auto na = slotNum(a), nb = slotNum(b);
    // Numbered names sort before unnumbered ones; equal numbers, as in "cam01" and "cam1", fall
    // back to byte order.
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    return a < b;
  });
  return slots;
}

// The first frame only sets lastOut. Gaps of 5 s or more are left out of maxGap and stalls, so a
// pause is not counted; a 200 ms gap counts as a stall, a 100 ms gap does not.
void OutputStats::frameOut(Clock::time_point t) {
  if (lastOut) {
    const auto gap = t - *lastOut;
    if (gap < kIgnoreGap) {
      maxGap = std::max(maxGap, gap);
      if (gap > kStall) ++stalls;
    }
  }
  ++written;
  lastOut = t;
}

std::shared_ptr<Program> Program::make(std::shared_ptr<Source> src, std::shared_ptr<Sink> sink,
                                       std::string ffmpeg, ProgramOptions options) {
  std::shared_ptr<Program> p(new Program());
  p->src_ = std::move(src);
  p->sink_ = std::move(sink);
  p->ffmpeg_ = std::move(ffmpeg);
  p->options_ = std::move(options);
  return p;
}

Program::~Program() = default;

void Program::run() {
  auto window = options_.now();
  for (;;) {
    reconcile();
    const auto t = options_.now();
    if (t - window >= std::chrono::seconds(1)) {
      std::lock_guard lock(mu_);
      // Divides by the real window length, which the wait stretches past 1 s: 30 frames in 1.25 s
      // give 24 fps.
      state_.fps = double(stats_.written) / std::chrono::duration<double>(t - window).count();
      state_.maxGapMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(stats_.maxGap).count();
      stats_.written = 0;
      stats_.maxGap = {};
      window = t;
    }
    if (quit_->waitFor(options_.period)) break;
  }
  // Decoders are taken out under mu_ and stopped only after it is released, since their frame
  // callbacks take mu_ in onFrame.
  std::map<std::string, std::shared_ptr<Decoder>> running;
  std::vector<std::shared_ptr<Decoder>> stopping;
  {
    std::lock_guard lock(mu_);
    running.swap(decoders_);
    stopping.swap(stopping_);
  }
  for (auto& [slot, d] : running) d->stop();
  for (auto& d : stopping) d->stop();  // already killed by their stopping threads
  done_->raise();
}

void Program::close() {
  // Only the first close raises quit_; every call waits for done_, which run() raises after
  // stopping every decoder.
  if (stopOnce_.claim()) quit_->raise();
  done_->wait();
}

void Program::select(const std::string& slot) {
  {
    std::lock_guard lock(mu_);
    selected_ = slot;
    chosen_ = true;
    state_.selected = slot;
  }
  if (!slot.empty()) src_->requestKeyframe(slot);
}

program::State Program::state() const {
  std::lock_guard lock(mu_);
  program::State s = state_;
  s.stalls = stats_.stalls;
  s.onAir = !s.selected.empty() && stats_.lastOut &&
            options_.now() - *stats_.lastOut < std::chrono::seconds(1);
  return s;
}

void Program::reconcile() {
  const auto live = sortSlots(src_->liveSlots());
  const bool active = sink_->active();

  std::vector<std::shared_ptr<Decoder>> toStop;
  std::vector<std::string> toStart;
  std::string ffmpeg;
  {
    std::lock_guard lock(mu_);
    const auto now = options_.now();
    // Automatic choice is the first slot in sortSlots order, so with cam10 and cam2 live, cam2
    // goes on air.
    if (!chosen_) selected_ = live.empty() ? "" : live.front();
    state_.selected = selected_;
    state_.live = live;
    state_.receiver = active;
    if (ffmpeg_.empty()) state_.error = "no se encontró ffmpeg; reinstala Nimbrel WebRTC";

    std::vector<std::string> wanted;
    // Without a consumer or ffmpeg nothing is wanted and every decoder stops. Otherwise the
    // selected live slot comes first, then the rest in slot order up to kMaxDecoders: with
    // cam1–cam8 live and cam7 selected, that is cam7 and cam1–cam5.
    if (active && !ffmpeg_.empty()) {
      if (contains(live, selected_)) wanted.push_back(selected_);
      for (const auto& s : live) {
        if (wanted.size() >= kMaxDecoders) break;
        if (!contains(wanted, s)) wanted.push_back(s);
      }
    }
    for (auto it = decoders_.begin(); it != decoders_.end();) {
      const auto& [slot, d] = *it;
      const bool ended = d->finished();
      if (contains(wanted, slot) && !ended) {
        ++it;
        continue;
      }
      // A decoder that ended while its slot is still live counts as a failure: it sets the error
      // and blocks restarts of that slot for kRetryAfter.
      if (ended && contains(live, slot)) {
        const std::string last = d->lastError();
        state_.error = last.empty() ? "el decodificador se detuvo" : "ffmpeg: " + last;
        failed_[slot] = now;
      }
      toStop.push_back(d);
      it = decoders_.erase(it);
    }
    for (const auto& s : wanted) {
      if (decoders_.contains(s)) continue;
      auto f = failed_.find(s);
      if (f != failed_.end() && now - f->second <= kRetryAfter) continue;
      toStart.push_back(s);
    }
    std::erase_if(stopping_, [](const auto& d) { return d->finished(); });
    stopping_.insert(stopping_.end(), toStop.begin(), toStop.end());
    ffmpeg = ffmpeg_;
  }

  // The loop never waits for a process.
  for (auto& d : toStop) std::thread([d] { d->stop(); }).detach();

  // The callback holds only a weak pointer, so a decoder never keeps the Program alive, and frames
  // arriving after the Program ends are dropped.
  std::weak_ptr<Program> self = weak_from_this();
  for (const auto& slot : toStart) {
    auto d = startDecoder(ffmpeg, slot, src_, [self](Decoder& dec, std::span<const uint8_t> f) {
      if (auto p = self.lock()) p->onFrame(dec, f);
    });
    {
      std::lock_guard lock(mu_);
      if (!d) {
        failed_[slot] = options_.now();
        state_.error = d.error().message();
        continue;
      }
      decoders_[slot] = *d;
    }
    // A second request in case the first one reached the camera before it
    // could send (the decoder made the first).
    std::thread([src = src_, quit = quit_, slot] {
      // Captures shared pointers rather than the Program, so the thread may outlive it; the
      // request is skipped when quit_ is raised first.
      if (!quit->waitFor(kKeyAfterStart)) src->requestKeyframe(slot);
    }).detach();
  }
}

bool Program::wantsFrame(const Decoder& d) const {
  std::lock_guard lock(mu_);
  // Both checks are needed: a replaced decoder for the same slot can still call back while it
  // stops, and its frames must not reach the sink.
  if (d.slot() != selected_) return false;
  auto it = decoders_.find(d.slot());
  return it != decoders_.end() && it->second.get() == &d;
}

void Program::onFrame(Decoder& d, std::span<const uint8_t> frame) {
  if (!wantsFrame(d)) return;
  // A failed write drops the frame without touching the figures or the error.
  if (!sink_->writeBGRA(kFrameWidth, kFrameHeight, frame)) return;
  const auto t = options_.now();
  std::lock_guard lock(mu_);
  stats_.frameOut(t);
  state_.error.clear();
}

}  // namespace nimbrel::program
