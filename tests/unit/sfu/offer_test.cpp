// Waiting for a signal from a coroutine: the wait holds its own reference
// and gives back exactly that one, however long it waits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sfu/offer.h"

namespace nimbrel::sfu {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> waitThenMark(SignalPtr signal, bool* done) {
  co_await awaitSignal(signal);
  *done = true;
}

TEST(AwaitSignalTest, AWaitThatSuspendsLeavesTheSignalToItsOwners) {
  for (bool raisedBefore : {true, false}) {
    asio::io_context io;
    auto signal = makeSignal();
    if (raisedBefore) signal->raise();
    bool done = false;
    asio::co_spawn(io, waitThenMark(signal, &done), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done, raisedBefore);
    signal->raise();
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    // A copy of the pointer released twice across the suspension would
    // have freed the signal under its owner here.
    EXPECT_EQ(signal.use_count(), 1);
  }
}

}  // namespace
}  // namespace nimbrel::sfu
