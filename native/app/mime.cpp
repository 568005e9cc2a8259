/*
 * Picks a content type for the compiled-in assets from the ending of the file name.
 */
#include <string_view>

#include "app/assets.h"

namespace velmora::assets {

std::string_view mime_type(std::string_view name) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".ttf", "font/ttf"},                  {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const Row& r : rows) {
    // Case-sensitive suffix match where the first matching row wins; "logo.PNG", or a name with no
    // listed ending, gets application/octet-stream.
    if (name.ends_with(r.ext)) return r.mime;
  }
  return "application/octet-stream";
}

}  // namespace velmora::assets
