/*
 * Fans each connection event out to the interceptors in the order their factories were added, so
 * an earlier interceptor always sees an event before a later one. Received compound RTCP is split
 * into single messages before the hooks see it. RTCP the application writes is checked whole,
 * shown to the hooks, then sent.
 */
#include "rtc/interceptor.h"

namespace nimbrel::rtc {

// With the default empty parameter only an entry with no parameter matches, so an entry of type
// nack with parameter pli alone does not count as nack.
bool StreamInfo::hasFeedback(std::string_view type, std::string_view parameter) const {
  for (const auto& fb : feedback)
    if (fb.type == type && fb.parameter == parameter) return true;
  return false;
}

InterceptorChain::InterceptorChain(const InterceptorEnv& env,
                                   std::vector<std::unique_ptr<Interceptor>> items)
    : env_(env), items_(std::move(items)) {}

void InterceptorChain::bindRemoteStream(const StreamInfo& stream, TimePoint now) {
  for (auto& i : items_) i->bindRemoteStream(stream, now);
}

void InterceptorChain::unbindRemoteStream(uint32_t ssrc) {
  for (auto& i : items_) i->unbindRemoteStream(ssrc);
}

void InterceptorChain::bindLocalStream(const StreamInfo& stream, TimePoint now) {
  for (auto& i : items_) i->bindLocalStream(stream, now);
}

void InterceptorChain::unbindLocalStream(uint32_t ssrc) {
  for (auto& i : items_) i->unbindLocalStream(ssrc);
}

void InterceptorChain::onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) {
  for (auto& i : items_) i->onRtpReceived(packet, arrival, repaired);
}

void InterceptorChain::onRtpSent(const ConstRtpView& packet, TimePoint now) {
  for (auto& i : items_) i->onRtpSent(packet, now);
}

void InterceptorChain::onRtcpReceived(std::span<const uint8_t> compound, TimePoint now) {
  RtcpReader reader(compound);
  while (auto message = reader.next())
    for (auto& i : items_) i->onRtcpReceived(*message, now);
}

Result<> InterceptorChain::writeRtcp(std::span<const uint8_t> compound, TimePoint now) {
  // The whole compound is checked before any hook runs, so no interceptor sees part of a packet
  // that is then refused.
  if (!validRtcp(compound)) return Error("paquete RTCP inválido", "invalid-rtcp");
  RtcpReader reader(compound);
  while (auto message = reader.next())
    for (auto& i : items_) i->onRtcpWritten(*message, now);
  // Without a sink the hooks still see the packets and the call still succeeds, but nothing goes
  // out.
  if (env_.rtcp) env_.rtcp->sendRtcp(compound);
  return ok();
}

void InterceptorChain::tick(TimePoint now) {
  for (auto& i : items_) i->tick(now);
}

std::unique_ptr<InterceptorChain> InterceptorRegistry::build(const InterceptorEnv& env) const {
  std::vector<std::unique_ptr<Interceptor>> items;
  items.reserve(factories_.size());
  for (const auto& factory : factories_)
    if (auto item = factory(env)) items.push_back(std::move(item));
  return std::make_unique<InterceptorChain>(env, std::move(items));
}

}  // namespace nimbrel::rtc
