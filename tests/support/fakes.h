// Fakes of the frame loop's narrow seams to the outside: a recognizer that answers
// from a script, and a publisher and a notifier that record what they were asked.
#pragma once

#include <deque>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "publish/notifier.h"
#include "publish/publisher.h"
#include "reading/recognizer.h"

// Answers one scripted result per call ("no scripted answer" once the script is
// spent, unless `fallback` gives one) and records the calls.
struct ScriptedRecognizer : Recognizer {
  Result<Recognized> Recognize(const cv::Mat& crop, const std::string& label) override {
    labels.push_back(label);
    sizes.push_back(crop.size());
    if (answers.empty()) {
      if (fallback) return fallback(label);
      return Fail("no scripted answer");
    }
    Result<int64_t> a = answers.front();
    answers.pop_front();
    if (!a) return tl::make_unexpected(a.error());
    return Recognized{*a, ValueSource::Service};
  }
  void Remember(Recognized& read, const std::string& label) override {
    remembered.push_back(label + "=" + std::to_string(read.value));
  }
  void Idle() override { ++idles; }
  std::deque<Result<int64_t>> answers;
  std::function<Result<Recognized>(const std::string& label)> fallback;
  std::vector<std::string> labels;
  std::vector<cv::Size> sizes;
  std::vector<std::string> remembered;  // "SpO2=97" per Remember call
  int idles = 0;                        // Idle calls
};

struct RecordingPublisher : Publisher {
  Result<void> Publish(const Reading& reading) override {
    if (onPublish) onPublish(reading);
    published.push_back(reading);
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  Result<void> MarkUnavailable() override {
    if (onUnavailable) onUnavailable();
    ++unavailable;
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  std::vector<Reading> published;
  int unavailable = 0;
  std::string failWith;  // non-empty: the call fails with it (read after the hooks ran)
  std::function<void(const Reading&)> onPublish;
  std::function<void()> onUnavailable;
};

struct RecordingNotifier : Notifier {
  Result<void> Notify(const std::string& title, const std::string& message) override {
    sent.push_back(title + ": " + message);
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  std::vector<std::string> sent;
  std::string failWith;
};
