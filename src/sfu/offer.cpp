#include "sfu/offer.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::sfu {

namespace asio = boost::asio;

asio::awaitable<void> awaitSignal(const SignalPtr& signal) {
  // Not a coroutine itself, and the signal by reference: g++ 12 destroys a
  // temporary of a co_await expression twice when the awaited operation
  // suspends, so a copy of the pointer made for the call would drop the
  // signal while the connection still holds it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [signal](auto handler) {
        // The handler is move-only; the callback list wants a copyable one.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        signal->onRaise([h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<Result<std::string>> offerWithCandidates(std::shared_ptr<rtc::PeerConnection> pc) {
  auto offer = pc->createOffer();
  if (!offer) co_return std::move(offer).error();
  auto gathered = pc->gatheringComplete();
  if (auto r = pc->setLocalDescription(*offer); !r) co_return std::move(r).error();
  co_await awaitSignal(gathered);
  if (pc->state() == rtc::ConnectionState::Closed) {
    co_return Error("la conexión está cerrada", "closed");
  }
  co_return pc->localDescription();
}

}  // namespace nimbrel::sfu
