// Making an offer on one of the hub's peer connections: set as local
// description, then wait, without blocking the calling coroutine's thread,
// until ICE gathering is complete, so the text holds every candidate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "rtc/peer_connection.h"

namespace nimbrel::sfu {

// Completes once `signal` is raised (at once when it already is), on the
// awaiting coroutine's executor.
boost::asio::awaitable<void> awaitSignal(const SignalPtr& signal);

// createOffer, setLocalDescription, wait for gathering; the local
// description with every candidate. No time limit of its own: closing the
// connection ends the wait (with an error).
boost::asio::awaitable<Result<std::string>> offerWithCandidates(
    std::shared_ptr<rtc::PeerConnection> pc);

}  // namespace nimbrel::sfu
