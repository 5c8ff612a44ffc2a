#pragma once
// The errors of the model gateway and the prompt layer. Type names are stored
// with failed analysis runs: never rename one.
#include <string>

#include "utils/error.h"

namespace brevant::llm {

// No HTTP answer: refused or reset connection, time-out, broken stream.
BREVANT_ERROR_KIND(LLMConnectionError, ConnectionError);

// The server answered with an HTTP error status.
class LLMStatusError : public RuntimeError {
 public:
  LLMStatusError(int status, std::string message)
      : RuntimeError(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* type_name() const noexcept override { return "LLMStatusError"; }

 private:
  int status_;
};

// HTTP 429.
class LLMRateLimitError : public LLMStatusError {
 public:
  using LLMStatusError::LLMStatusError;
  const char* type_name() const noexcept override { return "LLMRateLimitError"; }
};

// An answer the gateway cannot read (no choices, not JSON, over the size cap).
BREVANT_ERROR_KIND(LLMProtocolError, RuntimeError);

// The server's answer stayed empty after the gateway's fallbacks.
BREVANT_ERROR_KIND(LLMTruncatedResponseError, RuntimeError);

// A streamed call found no permit within its waiting time.
BREVANT_ERROR_KIND(LLMBusyError, RuntimeError);

// A call started after the gateway was closed.
BREVANT_ERROR_KIND(LLMClosedError, RuntimeError);

// The prompt layer could not turn an answer into the task's structure.
BREVANT_ERROR_KIND(LLMResponseError, RuntimeError);

}  // namespace brevant::llm
