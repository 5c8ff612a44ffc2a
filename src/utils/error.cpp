/*
 * Sorts a stored exception by rethrowing it, and turns an errno into a thrown error whose kind
 * depends on the number.
 */
#include "utils/error.h"

#include "utils/log.h"

#include <cerrno>
#include <cstring>

namespace brevant {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    // error must not be null: rethrowing an empty exception_ptr is undefined.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.describe();
  } catch (const CancelledError& e) {
    return std::string(e.type_name()) + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  } catch (...) {
    return "Error: unknown failure";
  }
}

bool is_disk_full_errno(int err) noexcept { return err == ENOSPC || err == EDQUOT; }

void throw_os_error(const std::string& what, int err) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf untouched, so only the returned pointer
  // is read.
  const char* text = strerror_r(err, buf, sizeof buf);
  if (is_disk_full_errno(err)) {
    log::get("files")->warn("{}: {}", what, text);
    throw DiskFullError(kDiskFullMessage);
  }
  throw OSError(what + ": " + text);
}

}  // namespace brevant
