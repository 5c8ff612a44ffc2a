/*
 * Loads message files as raw bytes and can rewrite LF as CR LF, so one stored message tests both
 * line ends.
 */
#pragma once
// Loads the hand-made messages of tests/data/mime.
#include <fstream>
#include <sstream>
#include <string>

#include "utils/bytes.h"

namespace brevant::archive::test {

inline Bytes load_message(const std::string& name) {
  std::ifstream in(std::string(BREVANT_SOURCE_DIR) + "/tests/data/mime/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in) throw std::runtime_error("missing test message " + name);
  return Bytes(out.str());
}

// Input must have bare LF only: a CR LF already there becomes CR CR LF.
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace brevant::archive::test
