#pragma once

#include "common/types.h"
#include "publish/publisher.h"
#include "review/review_page.h"

// The chart shows what the home-automation server was given: every reading `inner`
// accepted, and a gap from every attempt to mark the sensors unavailable (accepted
// or not: no reading is trusted then either way). Borrows both.
class ChartedPublisher final : public Publisher {
 public:
  ChartedPublisher(Publisher& inner, ReviewPage& page) : inner_(inner), page_(page) {}
  Result<void> Publish(const Reading& reading) override;
  Result<void> MarkUnavailable() override;

 private:
  Publisher& inner_;
  ReviewPage& page_;
};
