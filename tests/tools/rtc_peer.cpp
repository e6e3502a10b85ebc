// The hub's side of the browser interop tests, driven over standard input
// and output with one JSON object per line.
//
//   rtc_peer [--relay] [--drop SHARE]
//
// Prints {"type":"offer","target":"camera","sdp":...} (a receive-only offer
// with every candidate) and reads the page's {"type":"answer",...}. With
// --relay, once the camera's video arrives it also offers that video to a
// second page ("target":"viewer") through a fan-out track. Every 500 ms it
// prints {"type":"stats",...}; {"type":"quit"} or end of input closes
// everything and prints {"type":"closed"}.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/default_interceptors.h"
#include "rtc/keyframe.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

using namespace nimbrel;
using namespace nimbrel::rtc;
using nlohmann::json;

namespace {

// Lines come from the main thread, the stats thread and the track callback. The mutex keeps them
// from interleaving, and endl flushes each one so the reading process sees it at once.
std::mutex outMu;
void emit(const json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump() << std::endl;
}

// The counters are atomics because the track reader writes them while the stats thread reads them.
// mime is a string, so it sits behind mu.
struct Counters {
  std::atomic<uint64_t> packets{0}, keyframes{0}, forwarded{0};
  std::mutex mu;
  std::string mime;
};

}  // namespace

int main(int argc, char** argv) {
  bool relay = false;
  double drop = 0;
  // Unknown arguments are ignored, and so is a trailing --drop with no value. atof yields 0 for
  // text that is not a number.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relay") == 0)
      relay = true;
    else if (std::strcmp(argv[i], "--drop") == 0 && i + 1 < argc)
      drop = std::atof(argv[++i]);
  }
  Settings settings = defaultSettings();
  settings.dropIncomingMedia = drop;
  auto receiving = defaultInterceptors();
  // Only the camera connection gets the PLI generator. The viewer connection is built with the
  // default interceptors alone.
  receiving.add(pliGenerator());
  auto made = PeerConnection::make(settings, defaultCodecs(), receiving);
  if (!made) {
    emit({{"type", "error"}, {"message", made.error().message()}});
    return 1;
  }
  auto camera = *made;
  if (auto r = camera->addRecvOnlyVideo(); !r) {
    emit({{"type", "error"}, {"message", r.error().message()}});
    return 1;
  }
  std::shared_ptr<PeerConnection> viewer;
  std::shared_ptr<RtpSender> viewerSender;
  std::mutex viewerMu;
  Counters counters;

  camera->onStateChange([](ConnectionState s) {
    emit({{"type", "state"}, {"target", "camera"}, {"state", connectionStateName(s)}});
  });
  // The callback stays in the read loop below until track->read returns no value, so it holds its
  // thread for as long as the track delivers packets.
  camera->onTrack([&](std::shared_ptr<RemoteTrack> track) {
    {
      std::lock_guard lock(counters.mu);
      counters.mime = track->codec().capability.mimeType;
    }
    emit({{"type", "track"},
          {"mime", track->codec().capability.mimeType},
          {"payloadType", track->codec().payloadType},
          {"fmtp", track->codec().capability.sdpFmtpLine},
          {"ssrc", track->ssrc()}});
    std::shared_ptr<LocalTrack> hubTrack;
    // viewer and viewerSender are published under viewerMu because the main thread reads viewer
    // when an answer with target "viewer" arrives.
    if (relay) {
      auto t = LocalTrack::make(track->codec().capability, track->id(), track->streamId());
      auto pc = PeerConnection::make(settings, defaultCodecs(), defaultInterceptors());
      if (!t || !pc) {
        emit({{"type", "error"}, {"message", "no se pudo preparar el reenvío"}});
      } else {
        hubTrack = *t;
        auto sender = (*pc)->addTrack(hubTrack);
        auto offer = (*pc)->createOffer();
        if (sender && offer && (*pc)->setLocalDescription(*offer)) {
          (*pc)->gatheringComplete()->wait();
          {
            std::lock_guard lock(viewerMu);
            viewer = *pc;
            viewerSender = *sender;
          }
          emit({{"type", "offer"}, {"target", "viewer"}, {"sdp", viewer->localDescription()}});
        }
      }
    }
    uint8_t buf[1500];
    const std::string mime = track->codec().capability.mimeType;
    // Packets that do not parse as RTP are not counted. forwarded counts the raw buffers that
    // writeRtp accepted.
    while (auto n = track->read(buf)) {
      auto v = ConstRtpView::parse(std::span<const uint8_t>(buf, *n));
      if (!v) continue;
      ++counters.packets;
      if (rtc::startsKeyframe(mime, v->payload())) ++counters.keyframes;
      if (hubTrack && hubTrack->writeRtp(std::span<const uint8_t>(buf, *n))) ++counters.forwarded;
    }
  });

  auto offer = camera->createOffer();
  if (!offer) {
    emit({{"type", "error"}, {"message", offer.error().message()}});
    return 1;
  }
  if (auto r = camera->setLocalDescription(*offer); !r) {
    emit({{"type", "error"}, {"message", r.error().message()}});
    return 1;
  }
  // localDescription is read only after gathering finishes, so the printed SDP includes the
  // gathered candidates.
  camera->gatheringComplete()->wait();
  emit({{"type", "offer"}, {"target", "camera"}, {"sdp", camera->localDescription()}});

  std::atomic<bool> done{false};
  // The first report comes after 500 ms, and once done is set the thread exits within one sleep.
  std::thread stats([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto s = camera->stats();
      std::string mime;
      {
        std::lock_guard lock(counters.mu);
        mime = counters.mime;
      }
      emit({{"type", "stats"},
            {"mime", mime},
            {"packets", counters.packets.load()},
            {"keyframes", counters.keyframes.load()},
            {"forwarded", counters.forwarded.load()},
            {"repaired", s.rtpRepaired},
            {"dropped", s.droppedForTest},
            {"srtpFailures", s.srtpFailures}});
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    // Parsing without exceptions means a malformed line is skipped rather than ending the program.
    // Messages other than answer and quit are ignored.
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    std::string type = msg.value("type", "");
    if (type == "quit") break;
    if (type != "answer") continue;
    std::string target = msg.value("target", "camera");
    // An answer for the viewer that arrives before the relay connection exists finds pc empty and
    // is reported as an error.
    std::shared_ptr<PeerConnection> pc = camera;
    if (target == "viewer") {
      std::lock_guard lock(viewerMu);
      pc = viewer;
    }
    auto r = pc ? pc->setRemoteAnswer(msg.value("sdp", "")) : Result<>(Error("sin conexión"));
    if (!r) emit({{"type", "error"}, {"target", target}, {"message", r.error().message()}});
  }
  // The stats thread is stopped first so it no longer calls camera->stats() while the connections
  // close. viewer is copied under the lock before it is closed.
  done = true;
  stats.join();
  camera->close();
  std::shared_ptr<PeerConnection> v;
  {
    std::lock_guard lock(viewerMu);
    v = viewer;
  }
  if (v) v->close();
  emit({{"type", "closed"}});
  return 0;
}
