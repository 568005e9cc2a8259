// app_info: the app's version, what it was built for, and the installed engine's build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

inline constexpr const char* kEngineBuildFile = "BUILD_INFO.txt";

// The engine build description from the text of BUILD_INFO.txt: the first line
// (trimmed, at most 160 characters), then " (own build)" when one of the next
// three lines is "Build: own", else " (official release zip)". nullopt when the
// text has no build line.
std::optional<std::string> engine_description(std::string_view build_info);

// The engine folder of this installation: `engine` beside the executable.
std::filesystem::path default_engine_dir();

// The app_info record; `engine` only when `engine_dir` holds a readable build file.
nlohmann::json app_info(const std::filesystem::path& engine_dir);

}  // namespace velmora
