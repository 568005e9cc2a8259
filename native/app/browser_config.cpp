/*
 * Produces the fixed browser switch string and the content security policy that main.cpp hands to
 * the shell.
 */
#include "app/browser_config.h"

namespace velmora::browser {

std::string browser_arguments() {
  static constexpr std::string_view switches[] = {
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-domain-reliability",
      "--no-pings",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-variations-seed-fetch",
      "--disable-default-apps",
      "--metrics-recording-only",
      "--no-first-run",
      "--no-default-browser-check",
  };
  static constexpr std::string_view disabled_features[] = {
      "msWebOOUI",
      "msPdfOOUI",
      "msSmartScreenProtection",
      "OptimizationHints",
      "Translate",
      "MediaRouter",
      "DialMediaRouteProvider",
      "CertificateTransparencyComponentUpdater",
      "AutofillServerCommunication",
  };
  // Each switch is followed by a space, then one --disable-features= switch carries every feature
  // name joined by commas with no trailing separator, as in "...--no-default-browser-check
  // --disable-features=msWebOOUI,msPdfOOUI,...".
  std::string out;
  for (auto s : switches) {
    out += s;
    out += ' ';
  }
  out += "--disable-features=";
  bool first = true;
  for (auto f : disabled_features) {
    if (!first) out += ',';
    out += f;
    first = false;
  }
  return out;
}

std::string content_security_policy() {
  std::string csp;
  csp += "default-src 'self'; ";
  csp += "script-src 'self'; ";
  csp += "style-src 'self' 'unsafe-inline'; ";
  // Images may also come from the asset protocol, in both its scheme and http forms, which
  // main.cpp serves through resolve_asset_path.
  csp += "img-src 'self' data: blob: asset: " + std::string(kAssetHttpOrigin) + "; ";
  csp += "font-src 'self'; ";
  // The command bridge is reached over the ipc scheme or its http origin.
  csp += "connect-src 'self' ipc: " + std::string(kIpcHttpOrigin) + "; ";
  csp += "object-src 'none'; ";
  csp += "base-uri 'none'; ";
  csp += "frame-src 'none'; ";
  csp += "form-action 'none'";
  return csp;
}

}  // namespace velmora::browser
