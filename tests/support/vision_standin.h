// A stand-in for the Gemini generateContent endpoint on 127.0.0.1 (a free port),
// speaking the service's wire format: the key in "x-goog-api-key", the JSON request
// body checked member by member, replies and error objects shaped as the service
// shapes them. Modes reproduce the replies the recognizer must survive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct mg_context;
struct mg_connection;

class VisionStandin {
 public:
  enum class Mode {
    Normal,           // 200 with the configured answer for the prompt's label
    Fail,             // 200, answer "FAIL"
    NoDigits,         // 200, answer "unclear"
    TooManyRequests,  // 429 RESOURCE_EXHAUSTED
    ServerError,      // 500 INTERNAL
    Slow,             // the normal answer after `slowDelayMs`
    Malformed,        // 200 with a body that is not JSON
    WrongShape,       // 200, JSON whose "candidates" is not an array
    EmptyCandidates,  // 200, "candidates": []
    MaxTokens,        // 200, a candidate with "finishReason":"MAX_TOKENS" and no content
    HugeNumber,       // 200, a 100-digit answer
    EmptyBody,        // 200 with an empty body
    Truncated,        // headers announce more body than is sent, then the connection closes
  };

  // What one request looked like, for the tests' checks.
  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::string apiKeyHeader;
    std::string body;
    std::string label;  // "SpO2" or "HR" taken from the prompt, "" when absent
    bool bodyValid = false;
    int pngWidth = 0, pngHeight = 0;
  };

  VisionStandin(std::string apiKey, std::string model);
  ~VisionStandin();
  VisionStandin(const VisionStandin&) = delete;
  VisionStandin& operator=(const VisionStandin&) = delete;

  // Starts listening; false when the server cannot start.
  bool Start();
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  void SetMode(Mode m);
  // The answer text for prompts about `label` in Normal and Slow mode (default "97"
  // for "SpO2" and "72" for "HR").
  void SetAnswer(const std::string& label, const std::string& text);
  // Answers Normal and Slow requests from the image sent with them instead: the
  // reader gets the prompt's label and the decoded PNG and gives the answer text,
  // as the real service reads what it is shown. Called on a server thread.
  using Reader = std::function<std::string(const std::string& label, const cv::Mat& image)>;
  void SetReader(Reader reader);
  void SetTokens(int prompt, int candidates);
  // How long Slow mode holds a reply; stopping the server cuts it short.
  void SetSlowDelayMs(int ms);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;

 private:
  static int HandleThunk(mg_connection* conn, void* self);
  int Handle(mg_connection* conn);
  void Reply(mg_connection* conn, int status, const std::string& body);
  std::string Generate(const std::string& text) const;
  void PokeListener() const;

  const std::string apiKey_;
  const std::string model_;
  mg_context* ctx_ = nullptr;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  Mode mode_ = Mode::Normal;
  std::map<std::string, std::string> answers_;
  Reader reader_;
  int promptTokens_ = 258, candidateTokens_ = 2;
  int slowDelayMs_ = 11000;
  std::vector<Request> requests_;
};
