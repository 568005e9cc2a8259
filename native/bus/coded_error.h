// The host's one error record and the result type every command returns.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/expected.h"

namespace velmora {

namespace code {
inline constexpr const char* eio = "eio";
inline constexpr const char* enoent = "enoent";
inline constexpr const char* eaccess = "eaccess";
inline constexpr const char* enospc = "enospc";
inline constexpr const char* ebadarg = "ebadarg";
inline constexpr const char* edb = "edb";
inline constexpr const char* invalid_request = "invalid_request";
inline constexpr const char* estart = "estart";
inline constexpr const char* egone = "egone";
inline constexpr const char* offline = "offline";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* dropped = "dropped";
}  // namespace code

struct CodedError {
  const char* code;  // one of code::*, always a static string
  std::string message;

  // "code: message", the rejection value the page receives.
  std::string wire() const { return std::string(code) + ": " + message; }
  bool operator==(const CodedError& o) const {
    return std::string_view(code) == o.code && message == o.message;
  }
};

// A value or a CodedError. Small on purpose: commands never throw across the bus.
template <class T>
class Result : public platform::Expected<T, CodedError> {
 public:
  using platform::Expected<T, CodedError>::Expected;
};

struct Unit {};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(CodedError error) : err_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const CodedError& error() const { return err_; }

 private:
  CodedError err_{code::eio, {}};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace velmora
