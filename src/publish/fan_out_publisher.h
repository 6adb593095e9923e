#pragma once

#include <utility>
#include <vector>

#include "common/types.h"
#include "publish/publisher.h"

// Publishes every reading to a primary publisher and to others beside it (Home
// Assistant's REST interface, and a broker). Each one is asked whatever the others
// answer, the others first, so a primary that waits on a slow server never delays
// them. The result is the primary's: what counts as posted is what the primary
// holds. The others report their own failures; they never change the result.
// Borrows every publisher; they must outlive it.
class FanOutPublisher final : public Publisher {
 public:
  FanOutPublisher(Publisher& primary, std::vector<Publisher*> others)
      : primary_(primary), others_(std::move(others)) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;

 private:
  Publisher& primary_;
  std::vector<Publisher*> others_;
};
