/*
 * Builds the interceptor sets that connections use: a registry with one factory per always-present
 * interceptor, and a separate factory for the keyframe requester that carries its interval.
 */
#include "rtc/default_interceptors.h"

#include "rtc/nack.h"
#include "rtc/pli.h"
#include "rtc/reports.h"
#include "rtc/twcc.h"

namespace nimbrel::rtc {

InterceptorRegistry defaultInterceptors() {
  InterceptorRegistry registry;
  registry.add([](const InterceptorEnv& env) { return std::make_unique<NackGenerator>(env); });
  registry.add([](const InterceptorEnv& env) { return std::make_unique<NackResponder>(env); });
  registry.add([](const InterceptorEnv& env) { return std::make_unique<ReceiverReports>(env); });
  registry.add([](const InterceptorEnv& env) { return std::make_unique<SenderReports>(env); });
  registry.add(
      [](const InterceptorEnv& env) { return std::make_unique<TwccFeedbackGenerator>(env); });
  return registry;
}

// The interval is captured by value, so every interceptor made from this factory uses the period
// fixed when the factory was built.
InterceptorFactory pliGenerator(std::chrono::milliseconds interval) {
  return [interval](const InterceptorEnv& env) {
    return std::make_unique<PliGenerator>(env, interval);
  };
}

}  // namespace nimbrel::rtc
