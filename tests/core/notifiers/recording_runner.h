#pragma once
// A process runner that runs nothing: it keeps every argv and time-out it is
// given and answers with `answer`.
#include <chrono>
#include <string>
#include <vector>

#include "core/notifiers/process_runner.h"

namespace brevant::notifiers {

struct RecordingRunner : ProcessRunner {
  ProcessOutcome answer{true, false, 0, ""};
  std::vector<std::vector<std::string>> calls;
  std::chrono::milliseconds seen_timeout{0};
  ProcessOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
    calls.push_back(argv);
    seen_timeout = timeout;
    return answer;
  }
};

}  // namespace brevant::notifiers
