// The one rule that turns a system file error into a CodedError.
#pragma once

#include "bus/coded_error.h"
#include "platform/os_error.h"

namespace velmora {

const char* os_error_code(const platform::OsError& e);
inline CodedError from_os_error(const platform::OsError& e) { return {os_error_code(e), e.text}; }

}  // namespace velmora
