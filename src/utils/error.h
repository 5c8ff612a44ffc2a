#pragma once
// The one error hierarchy. Durable rows store "type_name(): message", so type
// names are a file format: never rename one.
#include <exception>
#include <string>

namespace brevant {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* type_name() const noexcept { return "Error"; }
  // "TypeName: message", the form durable rows keep.
  std::string describe() const { return std::string(type_name()) + ": " + message_; }

 private:
  std::string message_;
};

#define BREVANT_ERROR_KIND(Name, Base)                                    \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* type_name() const noexcept override { return #Name; }     \
  }

BREVANT_ERROR_KIND(ValueError, Error);       // bad input
BREVANT_ERROR_KIND(RuntimeError, Error);     // refused or inconsistent state
BREVANT_ERROR_KIND(OSError, Error);          // I/O
BREVANT_ERROR_KIND(NotFoundError, Error);
BREVANT_ERROR_KIND(ConnectionError, OSError);
BREVANT_ERROR_KIND(TimeoutError, OSError);
// The file system has no room left (ENOSPC, EDQUOT, SQLite's "database or
// disk is full"). Its message always begins with kDiskFullMessage and names
// no path, statement or system text (files::disk_full_text).
BREVANT_ERROR_KIND(DiskFullError, OSError);

inline constexpr const char* kDiskFullMessage = "磁盘空间不足";

// A cancellation stands outside Error so that `catch (const Error&)` blocks
// that record failures never swallow it.
class CancelledError : public std::exception {
 public:
  explicit CancelledError(std::string message = "cancelled") : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* type_name() const noexcept { return "CancelledError"; }

 private:
  std::string message_;
};

// The stored form of a caught failure: "TypeName: message" for our errors and
// cancellations, "Error: what()" for anything else.
std::string describe_exception(const std::exception_ptr& error);

// OSError from errno with the operation and path named; DiskFullError
// with kDiskFullMessage alone when the errno says the disk is full (the
// operation and path go to the log: answers show the text as it is).
[[noreturn]] void throw_os_error(const std::string& what, int err);
bool is_disk_full_errno(int err) noexcept;

}  // namespace brevant
