// The hub's side of media: what it asks of the media layer and what it
// tells the pages, with a media layer made of recorders.
#include <gtest/gtest.h>

#include <map>

#include "unit/sfu/hub_fixture.h"

namespace nimbrel::test {
namespace {

struct Recorder {
  std::vector<std::string> answers;
  int closed = 0;
};

class FakeDown : public sfu::DownstreamMedia {
 public:
  FakeDown(std::shared_ptr<Recorder> r, int n) : r_(std::move(r)), n_(n) {}
  boost::asio::awaitable<Result<std::string>> offer() override {
    co_return "v=0 down" + std::to_string(n_);
  }
  Result<> acceptAnswer(const std::string& sdp) override {
    r_->answers.push_back("down" + std::to_string(n_) + ":" + sdp);
    return ok();
  }
  void close() override { ++r_->closed; }

 private:
  std::shared_ptr<Recorder> r_;
  int n_;
};

class FakeUp : public sfu::UpstreamMedia {
 public:
  FakeUp(std::shared_ptr<Recorder> r, std::shared_ptr<Recorder> downs, const bool* liveFlag)
      : r_(std::move(r)), downs_(std::move(downs)), live_(liveFlag) {}
  boost::asio::awaitable<Result<std::string>> offer() override { co_return "v=0 up"; }
  Result<> acceptAnswer(const std::string& sdp) override {
    r_->answers.push_back(sdp);
    return ok();
  }
  bool live() override { return *live_; }
  Result<std::unique_ptr<sfu::DownstreamMedia>> subscribe() override {
    return std::unique_ptr<sfu::DownstreamMedia>(std::make_unique<FakeDown>(downs_, ++made_));
  }
  void close() override { ++r_->closed; }

 private:
  std::shared_ptr<Recorder> r_, downs_;
  const bool* live_;
  int made_ = 0;
};

class MediaTest : public HubFixture {
 protected:
  MediaTest() {
    options.media = [this](const std::string& label, sfu::UpstreamEvents ev) {
      labels.push_back(label);
      ready = ev.videoReady;
      readyBy[label] = ev.videoReady;
      if (failFactory) return Result<std::shared_ptr<sfu::UpstreamMedia>>(Error("sin cámara"));
      return Result<std::shared_ptr<sfu::UpstreamMedia>>(
          std::make_shared<FakeUp>(up, down, &liveBy[label]));
    };
  }
  std::string join(int slot) {
    return R"({"type":"join","role":"upstream","slot":"cam)" + std::to_string(slot) +
           R"(","token":")" + token(slot) + "\"}";
  }

  std::shared_ptr<Recorder> up = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> down = std::make_shared<Recorder>();
  std::map<std::string, bool> liveBy;  // by the label given to the factory
  std::map<std::string, std::function<void()>> readyBy;
  bool failFactory = false;
  std::vector<std::string> labels;
  std::function<void()> ready;
};

TEST_F(MediaTest, CameraGetsWelcomeThenOfferAndGoesLive) {
  LogCapture log;
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":2})");
  p->next();
  auto cam = connect(false);
  auto other = connect(false);
  say(*other, join(2));
  p->next();
  EXPECT_EQ(say(*cam, join(1)),
            (std::vector<std::string>{R"({"type":"welcome","name":"Cámara 1","id":"c200000"})",
                                      R"({"type":"offer","sdp":"v=0 up"})"}));
  EXPECT_EQ(labels.back(), "c200000");
  EXPECT_EQ(p->next().size(), 1u);  // the slot list showing cam1 taken
  EXPECT_TRUE(say(*cam, R"({"type":"answer","sdp":"v=0 answer","id":"ignored"})").empty());
  EXPECT_EQ(up->answers, std::vector<std::string>{"v=0 answer"});

  // Before the video arrives: no peer, no subscription.
  EXPECT_EQ(say(*p, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{errorJson("la cámara todavía no tiene video")});
  p->next();
  other->next();

  liveBy["c200000"] = true;
  readyBy["c200000"]();
  drain();
  std::string readyJson =
      R"({"type":"upstream-ready","peer":{"id":"c200000","name":"Cámara 1","role":"upstream","slot":"cam1"}})";
  EXPECT_EQ(p->next(), std::vector<std::string>{readyJson});
  EXPECT_EQ(other->next(), std::vector<std::string>{readyJson});
  EXPECT_TRUE(cam->next().empty());
  EXPECT_TRUE(log.has("[Cámara 1 (c200000)] video recibido, listo para repartir"));

  // A panel joining now sees the live camera among its peers.
  auto late = connect();
  auto got = say(*late, R"({"type":"join","role":"downstream","name":"programa"})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      got[2],
      R"({"type":"peers","peers":[{"id":"c200000","name":"Cámara 1","role":"upstream","slot":"cam1"}]})");
}

TEST_F(MediaTest, SubscriptionsAreOfferedReplacedAndAnswered) {
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":1})");
  auto cam = connect(false);
  say(*cam, join(1));
  liveBy["c200000"] = true;
  ready();
  drain();
  p->next();

  EXPECT_EQ(say(*p, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{R"({"type":"offer","sdp":"v=0 down1","id":"c200000"})"});
  EXPECT_EQ(say(*p, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{R"({"type":"offer","sdp":"v=0 down2","id":"c200000"})"});
  EXPECT_EQ(down->closed, 1) << "the first subscription is closed by the second";
  EXPECT_TRUE(say(*p, R"({"type":"answer","id":"c200000","sdp":"a"})").empty());
  EXPECT_EQ(down->answers, std::vector<std::string>{"down2:a"});
  EXPECT_EQ(say(*p, R"({"type":"answer","id":"otra","sdp":"a"})"),
            std::vector<std::string>{errorJson("esa cámara no existe o todavía no tiene video")});

  // The camera leaving closes its connection; its subscriptions end at the
  // latest when the subscriber leaves.
  cam->ws->closeNow();
  drain();
  EXPECT_EQ(up->closed, 1);
  auto left = p->next();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], R"({"type":"peer-left","id":"c200000"})");
  EXPECT_NE(left[1].find(R"("connected":false)"), std::string::npos);
  EXPECT_EQ(say(*p, R"({"type":"subscribe","id":"c200000"})"),
            std::vector<std::string>{errorJson("esa cámara no existe o todavía no tiene video")});
  p->ws->closeNow();
  drain();
  EXPECT_EQ(down->closed, 2);
}

TEST_F(MediaTest, RefusedOrFailedJoinLeavesNoConnection) {
  auto p = panel();
  say(*p, R"({"type":"set-slots","count":1})");
  auto cam = connect(false);
  EXPECT_EQ(say(*cam, R"({"type":"join","role":"upstream","slot":"cam1","token":"x"})"),
            std::vector<std::string>{
                errorJson("este enlace ya no es válido; escanea el QR que muestra el panel")});
  EXPECT_TRUE(labels.empty()) << "nothing is made for a refused link";
  failFactory = true;
  EXPECT_EQ(say(*cam, join(1)), std::vector<std::string>{errorJson("sin cámara")});
  EXPECT_EQ(cam->client->role(), "downstream");
  failFactory = false;
  // The failed join let the slot go: another phone may take it.
  auto other = connect(false);
  EXPECT_EQ(say(*other, join(1)).size(), 2u);
  EXPECT_EQ(say(*cam, join(1)),
            std::vector<std::string>{errorJson("esa cámara ya está conectada desde otro celular")})
      << "the connection stays open and may try again";
}

}  // namespace
}  // namespace nimbrel::test
