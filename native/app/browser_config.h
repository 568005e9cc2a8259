// Fixed settings of the window and its embedded browser.
#pragma once

#include <string>
#include <string_view>

namespace velmora::browser {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kTitle = "Velmora";
inline constexpr int kWidth = 1180;
inline constexpr int kHeight = 780;
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 600;

// The page's custom scheme and host ("velmora://localhost/index.html"), and the
// host names of the http forms of the app, asset and command-bridge protocols.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppSchemeHost = "localhost";
inline constexpr std::string_view kAppHttpHost = "velmora.localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
inline constexpr std::string_view kEntryPage = "index.html";

// The complete switch list for the embedded browser, replacing its defaults.
std::string browser_arguments();

// The content security policy sent with every served document.
std::string content_security_policy();

// The asset protocol may serve files under these app-data folders only.
inline constexpr std::string_view kAssetFolders[] = {"attachments", "imports", "cache"};

}  // namespace velmora::browser
