#pragma once
// Inputs and helpers shared by the builder tests: fixed attempts, attachment
// bytes held in memory, and a few readers of the built text.
#include <map>
#include <string>
#include <vector>

#include "outbound/mime_builder.h"
#include "utils/bytes.h"

namespace brevant::outbound::test_support {

inline constexpr const char* kKey = "3f2a9c1d7e8b4f60a5d2c9e1b7f3a8d4c6e0b2f9a1d7c3e5b8f0a2d4c6e8b1f3";

// Attachment bytes by blob key; counts reads so tests can see that a refused
// build read nothing.
class MemoryBlobs final : public AttachmentSource {
 public:
  AttachmentSnapshot add(std::string filename, std::string mime_type, Bytes content);
  Bytes read_verified(const AttachmentSnapshot& attachment) const override;
  std::map<std::string, Bytes> blobs;
  mutable int reads = 0;
};

// A minimal attempt: sender, one recipient, subject, body, Message-ID, date, key.
MessageInput base_input();
SignatureImagePart image(std::string_view seed, std::string mime_type = "image/png");

// The header block (up to the first empty line) and the body after it.
std::string headers_of(const std::string& message);
std::string body_of(const std::string& message);
// The lines of one header field (with its continuation lines), or "" when absent.
std::string header_field(const std::string& message, std::string_view name);
// The undecoded body of the first part whose headers contain `marker`.
std::string part_body(const std::string& message, std::string_view marker);

std::string read_golden(const std::string& name);
void write_golden(const std::string& name, const std::string& content);

}  // namespace brevant::outbound::test_support
