#pragma once

#include <optional>

#include "common/clock.h"
#include "common/config.h"
#include "common/types.h"
#include "publish/publisher.h"

// Publishes through postToHomeAssistant with the configuration's URL and token. A
// requested `stop` ends a post in flight. Borrows both; they must outlive it.
class HomeAssistantPublisher final : public Publisher {
 public:
  explicit HomeAssistantPublisher(const Config& config, const StopToken* stop = nullptr)
      : config_(config), stop_(stop) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;
  // Whether Home Assistant accepted the last attempt; absent before the first.
  std::optional<bool> LastAccepted() const { return lastAccepted_; }

 private:
  Result<void> Noted(Result<void> result);

  const Config& config_;
  const StopToken* stop_;
  std::optional<bool> lastAccepted_;
};
