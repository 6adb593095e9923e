/*
 * Binds a configuration and an optional stop to the Notifier interface, so callers pass only a
 * title and a message.
 */
#pragma once

#include <string>

#include "common/clock.h"
#include "common/config.h"
#include "common/types.h"
#include "publish/notifier.h"

// Notifies through Home Assistant's notify service (home_assistant.notify_service).
class HomeAssistantNotifier final : public Notifier {
 public:
  explicit HomeAssistantNotifier(const Config& config, const StopToken* stop = nullptr)
      : config_(config), stop_(stop) {}
  Result<void> Notify(const std::string& title, const std::string& message) override;

 private:
  // Both are borrowed and must outlive this object.
  const Config& config_;
  const StopToken* stop_;
};
