#include "utils/error.h"

#include <cstring>

namespace brevant {

void throw_os_error(const std::string& what, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  throw OSError(what + ": " + text);
}

}  // namespace brevant
