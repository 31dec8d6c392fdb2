#pragma once
// The interpreter check the module makes before anything else at import.

#include <cctype>
#include <cstring>

namespace tarsio {

// python_version_matches() holds when `running` (as Py_GetVersion() gives it) starts
// with `built_for` ("3.11") and goes on with something other than a digit, so that
// "3.1" never matches "3.11".
inline bool python_version_matches(const char* built_for, const char* running) {
  const std::size_t n = std::strlen(built_for);
  return std::strncmp(running, built_for, n) == 0 && !std::isdigit(static_cast<unsigned char>(running[n]));
}

}  // namespace tarsio
