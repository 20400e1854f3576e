#pragma once
// The start-up failure exit: prints "<message>: <error> \n" on standard output
// and ends the process with status 1 at once, without any clean-up. Does
// nothing when there is no error.
#include <optional>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace vantri {

void fail(const std::optional<Error>& error, std::string_view message);
// An error code counts as an error when it is set; its text is ec.message().
void fail(const std::error_code& error, std::string_view message);

// Fails with the result's error when it holds one.
template <class T>
void fail(const Result<T>& result, std::string_view message) {
  if (!result.ok()) fail(std::optional<Error>(Error{result.error()}), message);
}

}  // namespace vantri
