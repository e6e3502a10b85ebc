/*
 * A PipeWire video source that publishes fixed 1280×720 frames. The constructor starts a loop
 * thread and blocks until that thread's first connection attempt. run reconnects after a retry
 * pause or a broken core, and negotiated sizes the buffers once a format is fixed. send copies a
 * frame into a dequeued buffer, queues it and signals the wake_ event, whose handler pump starts a
 * graph cycle. close sets stop_, wakes the loop and joins the thread, and only then destroys the
 * loop.
 */
#include "vcam/pipewire_sender.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/signal.h"

namespace nimbrel::vcam {

namespace {

// Only this size is announced and accepted, so a frame is always 1280 × 720 × 4 = 3,686,400 bytes.
constexpr int kWidth = 1280, kHeight = 720, kBytesPerPixel = 4;

// Nanoseconds on the monotonic clock, used as each buffer's pts; 3 s plus 250 ns gives
// 3,000,000,250.
uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Does nothing; disconnect invokes it with blocking on the data loop only to wait until that loop
// has reached it.
int noWork(spa_loop*, bool, uint32_t, const void*, size_t, void*) {
  return 0;
}

// Output counts errors of the "dropped" kind as dropped frames.
Error dropped() {
  return Error("la cámara virtual no tenía un búfer libre", "dropped");
}

// The PipeWire objects live on the sender's own thread, which runs their
// loop, makes them, and tears them down when the daemon goes away. send
// runs on the program's thread and touches only the stream's buffer
// queues, which PipeWire lets another thread use, under streamMu_; the
// loop thread takes streamMu_ whenever buffers or the stream itself change,
// and send never waits for it (it drops the frame instead).
class PipeWireSender : public Sender {
 public:
  explicit PipeWireSender(PipeWireOptions options) : o_(std::move(options)) {
    // pw_init runs once per process, however many senders are made.
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_loop_new(nullptr);
    // Without a loop no thread starts, ready and active stay false, and close returns at once
    // because loop_ is null.
    if (!loop_) {
      logf("cámara virtual: no se pudo crear el bucle de PipeWire (%s)", std::strerror(errno));
      return;
    }
    // The event source must exist before the thread starts, since both send and close signal it.
    wake_ = pw_loop_add_event(loop_, &PipeWireSender::onWake, this);
    thread_ = std::thread([this] { run(); });
    // run raises this after its first connect, whether or not it succeeded, so ready() already
    // reflects the daemon on return.
    firstTry_.wait();
  }
  ~PipeWireSender() override { close(); }

  bool ready() override { return connected_.load(); }
  bool active() override { return streaming_.load(); }
  Result<> send(int width, int height, std::span<const uint8_t> frame) override;
  void close() override {
    if (!closed_.claim() || !loop_) return;
    // stop_ is set before the wake so that the woken loop sees it and leaves.
    stop_ = true;
    pw_loop_signal_event(loop_, wake_);
    if (thread_.joinable()) thread_.join();
    // The source and loop are destroyed only after the join, because run iterates them until it
    // returns.
    pw_loop_destroy_source(loop_, wake_);
    pw_loop_destroy(loop_);
    loop_ = nullptr;
  }

 private:
  void run();
  bool connect();
  void disconnect();
  void negotiated(const spa_pod* format);
  void pump();

  static void onWake(void* data, uint64_t) { static_cast<PipeWireSender*>(data)->pump(); }
  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireSender*>(data);
    // -EPIPE on the core means the daemon connection is gone; run sees broken_ after the current
    // iteration and reconnects. Any other core error is only logged.
    if (id == PW_ID_CORE && res == -EPIPE) self->broken_ = true;
    if (id == PW_ID_CORE && res != -EPIPE) {
      logf("cámara virtual: PipeWire informó un error: %s", message ? message : "");
    }
  }
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    // Any state except STREAMING, paused included, makes send answer notInUse.
    static_cast<PipeWireSender*>(data)->streaming_ = state == PW_STREAM_STATE_STREAMING;
  }
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) static_cast<PipeWireSender*>(data)->negotiated(param);
  }
  // Buffers come and go on this thread; a send that holds one must be done
  // with it first.
  static void onBuffersChange(void* data, pw_buffer*) {
    // The empty critical section only waits until a send holding streamMu_ has queued its buffer.
    std::lock_guard lock(static_cast<PipeWireSender*>(data)->streamMu_);
  }

  PipeWireOptions o_;
  pw_loop* loop_ = nullptr;
  spa_source* wake_ = nullptr;  // a frame was queued, or close was called
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{}, streamListener_{};
  pw_core_events coreEvents_{};
  pw_stream_events streamEvents_{};

  std::mutex streamMu_;  // see above
  int stride_ = 0;       // of the negotiated format; guarded by streamMu_
  uint64_t seq_ = 0;     // guarded by streamMu_

  std::atomic<bool> connected_{false}, streaming_{false}, broken_{false}, stop_{false};
  // A frame was queued, or a send found no free buffer (they are all
  // queued or with the consumer, and only a graph cycle brings one back):
  // the loop thread should push.
  std::atomic<bool> pushWanted_{false};
  // Keeps the "not available" message to once per absence; a successful connect clears it.
  bool toldAbsent_ = false;
  Signal firstTry_;
  std::thread thread_;
  Once closed_;
};

void PipeWireSender::run() {
  pw_loop_enter(loop_);
  while (!stop_) {
    // core_ is null at start and after every disconnect, which leads a missing or lost daemon back
    // here.
    if (!core_) {
      const bool up = connect();
      // Raised after each attempt; only the constructor waits on it.
      firstTry_.raise();
      if (!up) {
        // Woken early only by close.
        pw_loop_iterate(loop_, int(o_.retry.count()));
        continue;
      }
    }
    // Blocks until an event (a wake, a stream callback or a core error), then checks broken_ and
    // stop_.
    pw_loop_iterate(loop_, -1);
    if (broken_) {
      logLine("cámara virtual: se perdió la conexión con PipeWire; se reintenta");
      disconnect();
    }
  }
  // Teardown happens on this thread, which made the objects, before it leaves the loop.
  disconnect();
  pw_loop_leave(loop_);
}

bool PipeWireSender::connect() {
  // Cleared first, so an -EPIPE from the old connection cannot tear down the new one.
  broken_ = false;
  context_ = pw_context_new(loop_, nullptr, 0);
  if (context_) core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) {
    // errno is saved because disconnect and logging may change it.
    const int err = errno;
    if (!toldAbsent_) {
      toldAbsent_ = true;
      logf(
          "cámara virtual: PipeWire no está disponible (%s); sin cámara virtual hasta que aparezca",
          std::strerror(err));
    }
    // disconnect also frees a context made without a core; after any failure here core_, context_
    // and stream_ are null.
    disconnect();
    return false;
  }
  coreEvents_.version = PW_VERSION_CORE_EVENTS;
  coreEvents_.error = &PipeWireSender::onCoreError;
  pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
      "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, o_.name.c_str(),
      PW_KEY_NODE_DESCRIPTION, o_.name.c_str(), nullptr);
  pw_stream* stream = pw_stream_new(core_, o_.name.c_str(), props);
  if (!stream) {
    logf("cámara virtual: PipeWire no creó el nodo (%s)", std::strerror(errno));
    disconnect();
    return false;
  }
  streamEvents_.version = PW_VERSION_STREAM_EVENTS;
  streamEvents_.state_changed = &PipeWireSender::onStateChanged;
  streamEvents_.param_changed = &PipeWireSender::onParamChanged;
  streamEvents_.add_buffer = &PipeWireSender::onBuffersChange;
  streamEvents_.remove_buffer = &PipeWireSender::onBuffersChange;
  pw_stream_add_listener(stream, &streamListener_, &streamEvents_, this);

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
  // The announced rate is o_.fps frames per second, 30/1 by default.
  spa_fraction rate = SPA_FRACTION(uint32_t(o_.fps), 1);
  // The program's frames are BGRA with an opaque alpha: both layouts take
  // them byte for byte.
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)))};
  {
    // Published under streamMu_ because send reads stream_ from the program's thread.
    std::lock_guard lock(streamMu_);
    stream_ = stream;
  }
  // DRIVER makes this node drive the graph, so cycles start from pw_stream_trigger_process in
  // pump; MAP_BUFFERS lets send write through d.data directly.
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
  if (int r = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1); r < 0) {
    logf("cámara virtual: PipeWire no aceptó el nodo (%s)", std::strerror(-r));
    disconnect();
    return false;
  }
  // ready() turns true once the node is connected; streaming_ still waits for a consumer.
  connected_ = true;
  toldAbsent_ = false;
  logf("cámara virtual: «%s» disponible en PipeWire", o_.name.c_str());
  return true;
}

void PipeWireSender::disconnect() {
  // Cleared before the stream goes, so a send that starts now returns notInUse.
  connected_ = false;
  streaming_ = false;
  pw_stream* stream = nullptr;
  {
    std::lock_guard lock(streamMu_);
    // Swapped out under streamMu_: a send in progress finishes first, and a later one finds
    // stream_ null.
    std::swap(stream, stream_);
    stride_ = 0;
  }
  // Its last events (the format and buffers going away) come from inside
  // the destroy and take streamMu_ themselves.
  if (stream) {
    // A push may still wait on the data thread; it must run before the
    // stream goes.
    pw_loop_invoke(pw_data_loop_get_loop(pw_context_get_data_loop(context_)), &noWork, 0, nullptr,
                   0, true, nullptr);
    pw_stream_destroy(stream);
  }
  // Torn down in reverse of creation: stream, then core, then context.
  if (core_) pw_core_disconnect(core_);
  core_ = nullptr;
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
}

void PipeWireSender::pump() {
  // Reads stream_ without streamMu_ because this runs on the loop thread, its only writer;
  // exchange clears the request, so several queued frames cause a single trigger.
  if (stream_ && pushWanted_.exchange(false)) pw_stream_trigger_process(stream_);
}

void PipeWireSender::negotiated(const spa_pod* format) {
  spa_video_info_raw info{};
  // A null or unparsable format, or any size but 1280×720, leaves stride_ at 0, which makes send
  // return notInUse.
  const bool usable = format && spa_format_video_raw_parse(format, &info) >= 0 &&
                      info.size.width == uint32_t(kWidth) && info.size.height == uint32_t(kHeight);
  // Four bytes per pixel for BGRx and BGRA alike: 1280 × 4 = 5,120 bytes a row, 5,120 × 720 =
  // 3,686,400 a buffer.
  const int stride = usable ? kWidth * kBytesPerPixel : 0;
  {
    std::lock_guard lock(streamMu_);
    stride_ = stride;
  }
  if (!usable || !stream_) return;
  const int size = stride * kHeight;

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  // Asks for 4 buffers, accepting 2 to 8, each a single block holding a whole frame in memfd or
  // plain memory, plus a header meta that send fills.
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
          SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
          SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
          SPA_POD_Int(sizeof(struct spa_meta_header))))};
  pw_stream_update_params(stream_, params, 2);
}

Result<> PipeWireSender::send(int width, int height, std::span<const uint8_t> frame) {
  // Any other size is refused before the stream is touched.
  if (width != kWidth || height != kHeight ||
      frame.size() != size_t(kWidth) * kHeight * kBytesPerPixel) {
    return wrongSize();
  }
  // Checked before the lock so a frame with no consumer costs no lock attempt, and again under it
  // because the stream may have changed meanwhile.
  if (!streaming_) return notInUse();
  std::unique_lock lock(streamMu_, std::try_to_lock);
  // If the loop thread holds the lock while changing buffers or the stream, the frame is dropped
  // instead of waiting.
  if (!lock) return dropped();
  if (!stream_ || !streaming_ || stride_ == 0) return notInUse();
  pw_buffer* pb = pw_stream_dequeue_buffer(stream_);
  if (!pb) {
    // Every buffer is queued or with the consumer; requesting a push lets a cycle return one for a
    // later frame.
    pushWanted_ = true;
    pw_loop_signal_event(loop_, wake_);
    return dropped();
  }
  spa_buffer* sb = pb->buffer;
  spa_data& d = sb->datas[0];
  const uint32_t size = uint32_t(stride_) * kHeight;
  // An unmapped or too small buffer goes back marked corrupted and empty, so it stays in the pool.
  if (!d.data || d.maxsize < size) {
    d.chunk->size = 0;
    d.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    pw_stream_queue_buffer(stream_, pb);
    return dropped();
  }
  // The frame's row length (1280 × 4) equals stride_, so one copy covers every row.
  std::memcpy(d.data, frame.data(), size);
  d.chunk->offset = 0;
  d.chunk->size = size;
  d.chunk->stride = stride_;
  d.chunk->flags = SPA_CHUNK_FLAG_NONE;
  if (auto* h = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->flags = 0;
    h->offset = 0;
    // Timestamped when queued, on the monotonic clock; seq_ counts frames sent since the sender
    // was made.
    h->pts = int64_t(monotonicNs());
    h->dts_offset = 0;
    h->seq = seq_++;
  }
  pw_stream_queue_buffer(stream_, pb);
  // Released before waking the loop, since pump needs no lock and the loop thread may want
  // streamMu_.
  lock.unlock();
  pushWanted_ = true;
  pw_loop_signal_event(loop_, wake_);
  return ok();
}

}  // namespace

// Construction blocks until the loop thread's first attempt to reach the daemon has finished.
std::unique_ptr<Sender> newPipeWireSender(PipeWireOptions options) {
  return std::make_unique<PipeWireSender>(std::move(options));
}

}  // namespace nimbrel::vcam
