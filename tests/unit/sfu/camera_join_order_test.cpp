// The order in which a camera join reaches the connections: the slot list
// showing the slot held is queued to the panels before the phone's
// "welcome", and "welcome" before the offer.
#include <gtest/gtest.h>

#include "unit/sfu/hub_fixture.h"

namespace nimbrel::test {
namespace {

// Records every write of every connection in one shared order.
class OrderedWebSocket : public FakeWebSocket {
 public:
  OrderedWebSocket(boost::asio::io_context& io, std::string name,
                   std::shared_ptr<std::vector<std::string>> order)
      : FakeWebSocket(io), name_(std::move(name)), order_(std::move(order)) {}
  boost::asio::awaitable<Result<>> writeText(std::string_view text) override {
    order_->push_back(name_ + " " + sfu::decode(std::string(text))->type);
    co_return co_await FakeWebSocket::writeText(text);
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> order_;
};

class OfferOnly : public sfu::UpstreamMedia {
 public:
  boost::asio::awaitable<Result<std::string>> offer() override { co_return "v=0"; }
  Result<> acceptAnswer(const std::string&) override { return ok(); }
  bool live() override { return false; }
  Result<std::unique_ptr<sfu::DownstreamMedia>> subscribe() override {
    return Error("la cámara todavía no tiene video");
  }
  void close() override {}
};

class CameraJoinOrderTest : public HubFixture {
 protected:
  CameraJoinOrderTest() {
    options.media = [](const std::string&, sfu::UpstreamEvents) {
      return Result<std::shared_ptr<sfu::UpstreamMedia>>(std::make_shared<OfferOnly>());
    };
  }
  std::shared_ptr<Conn> open(const std::string& name) {
    auto c = std::make_shared<Conn>();
    c->ws = std::make_shared<OrderedWebSocket>(io, name, order);
    c->client = std::make_shared<sfu::Client>(room, options, c->ws,
                                              "c" + std::to_string(++ids) + "00000", true);
    boost::asio::co_spawn(c->ws->executor(), c->client->writePump(), boost::asio::detached);
    boost::asio::co_spawn(c->ws->executor(), c->client->readPump(), boost::asio::detached);
    conns.push_back(c);
    drain();
    return c;
  }
  std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
};

TEST_F(CameraJoinOrderTest, SlotsBeforeWelcomeBeforeOffer) {
  auto panel = open("panel");
  say(*panel, R"({"type":"join","role":"downstream"})");
  say(*panel, R"({"type":"set-slots","count":1})");
  auto phone = open("phone");
  order->clear();
  say(*phone, R"({"type":"join","role":"upstream","slot":"cam1","token":")" + token(1) + "\"}");
  EXPECT_EQ(*order, (std::vector<std::string>{"panel slots", "phone welcome", "phone offer"}));
}

}  // namespace
}  // namespace nimbrel::test
