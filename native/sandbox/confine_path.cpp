/*
 * Confines a path text from the page to the app data root in two stages. The text stage uses
 * components, confine_names and valid_name to reduce the text to valid names under the root, in
 * either path style. The disk stage uses resolve_deepest and within to resolve links and require
 * the result to lie within the resolved root. confine runs both stages, while confine_text and
 * confine_path are narrower entry points. Every refusal is the same outside_error.
 */
#include "sandbox/confine_path.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/system.h"

namespace velmora::sandbox {

namespace fs = std::filesystem;

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ASCII only; other bytes pass through unchanged, so the reserved-name check ignores case only for
// ASCII letters.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Splits a path whose separators are all "/" into components: a drive prefix
// ("C:", windows style only), a root separator ("/"), then the names; empty and
// "." components are dropped, ".." kept so the caller can refuse it.
std::vector<std::string> components(std::string_view s, PathStyle style) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (style == PathStyle::windows) {
    // "//srv/share/a" yields {"//srv/share", "/", "a"}: the separator after the share becomes the
    // root component.
    if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
      // A UNC root (//server/share) is one prefix component.
      std::size_t server_end = s.find('/', 2);
      std::size_t end = server_end == std::string_view::npos ? s.size() : s.find('/', server_end + 1);
      if (end == std::string_view::npos) end = s.size();
      out.emplace_back(s.substr(0, end));
      i = end;
    } else if (s.size() >= 2 && s[1] == ':' && ascii_letter(s[0])) {
      out.emplace_back(s.substr(0, 2));
      i = 2;
    }
  }
  if (i < s.size() && s[i] == '/') {
    out.emplace_back("/");
    ++i;
  }
  // The <= also processes the piece after the last slash; a trailing "/" gives an empty piece,
  // which is dropped.
  while (i <= s.size()) {
    std::size_t next = s.find('/', i);
    if (next == std::string_view::npos) next = s.size();
    std::string_view piece = s.substr(i, next - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = next + 1;
  }
  return out;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Component-wise: does `p` start with all of `prefix`? Names compare exactly.
bool within(const fs::path& p, const fs::path& prefix) {
  // Comparing whole components keeps "/a/bc" from passing as inside "/a/b", which a plain string
  // prefix check would allow.
  auto pi = p.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++pi) {
    if (pi == p.end() || *pi != *it) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

}  // namespace

CodedError outside_error() { return {code::eaccess, kOutsideMessage}; }

bool valid_name(std::string_view name) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|': return false;
      default: break;
    }
  }
  // The stem runs to the first dot, so "con.txt" and "COM1.log" are refused, "COM10" passes, and
  // ".nul" passes (empty stem).
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

Result<std::vector<std::string>> confine_names(std::string_view root, std::string_view text, PathStyle style) {
  // An embedded NUL would end the name early in C-string calls.
  if (text.empty() || text.find('\0') != std::string_view::npos) return outside_error();
  const std::string t = slashes(text);
  // After slash conversion, both "\\x" and "//x" (UNC and device forms) are refused outright; only
  // the root itself may be a share.
  if (t.starts_with("//")) return outside_error();

  std::vector<std::string> names;
  // A drive form counts as absolute in both styles; in posix style "C:" stays a plain name and so
  // fails the root match below.
  const bool absolute = t[0] == '/' || (t.size() >= 2 && t[1] == ':' && ascii_letter(t[0]));
  if (absolute) {
    const std::vector<std::string> rc = components(slashes(root), style);
    std::vector<std::string> tc = components(t, style);
    // Root components compare case-insensitively in both styles: root "C:\Data\Velmora" with text
    // "c:/data/velmora/n/a.txt" gives {"n", "a.txt"}.
    if (tc.size() < rc.size()) return outside_error();
    for (std::size_t k = 0; k < rc.size(); ++k) {
      if (platform::unicode_lower(rc[k]) != platform::unicode_lower(tc[k])) return outside_error();
    }
    // What follows the root must be names only: a second root or drive cannot
    // appear past the first component, and a drive-like name fails valid_name.
    names.assign(std::make_move_iterator(tc.begin() + static_cast<std::ptrdiff_t>(rc.size())),
                 std::make_move_iterator(tc.end()));
    // ".." is refused even where it would stay inside. A leftover "/" means the text had a root
    // separator where the root had none, e.g. root "C:" and text "C:/x".
    for (const std::string& n : names) {
      if (n == ".." || n == "/") return outside_error();
    }
  } else {
    // Relative text: "a/./b//c" gives {"a","b","c"}, and any ".." refuses the whole text.
    std::size_t i = 0;
    while (i <= t.size()) {
      std::size_t next = t.find('/', i);
      if (next == std::string::npos) next = t.size();
      std::string piece = t.substr(i, next - i);
      if (piece == "..") return outside_error();
      if (!piece.empty() && piece != ".") names.push_back(std::move(piece));
      i = next + 1;
    }
  }
  // Windows name rules apply in both styles, so "a:b" or "nul" is refused on posix too.
  for (const std::string& n : names) {
    if (!valid_name(n)) return outside_error();
  }
  return names;
}

std::string join_under(std::string_view root, const std::vector<std::string>& names, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string out(root);
  for (const std::string& n : names) {
    // Unlike join in app_root, "/" counts as a trailing separator in both styles and "\" only on
    // Windows.
    bool ends_with_sep = !out.empty() && (out.back() == '/' || (style == PathStyle::windows && out.back() == '\\'));
    if (!ends_with_sep) out.push_back(sep);
    out += n;
  }
  return out;
}

Result<std::string> confine_text(std::string_view root, std::string_view text, PathStyle style) {
  auto names = confine_names(root, text, style);
  if (!names) return names.error();
  return join_under(root, *names, style);
}

// With only /r existing, "/r/new/a.txt" collects below = {"a.txt","new"}, resolves /r, and appends
// the names in reverse: resolved-r/new/a.txt.
Result<fs::path> resolve_deepest(const fs::path& p) {
  fs::path existing = p;
  std::vector<fs::path> below;  // components under `existing`, innermost first
  for (;;) {
    if (platform::link_metadata(existing)) break;
    fs::path parent = existing.parent_path();
    // An empty parent (a lone relative name) or a parent equal to itself (the top) ends the walk.
    if (parent.empty() || parent == existing) {
      // Nothing on the way exists (a relative root in a missing folder): keep as is.
      return p;
    }
    below.push_back(existing.filename());
    existing = std::move(parent);
  }
  auto resolved = platform::resolve_existing(existing);
  // A resolve failure is reported as outside_error, not as the OS error.
  if (!resolved) return outside_error();
  fs::path out = std::move(*resolved);
  for (auto it = below.rbegin(); it != below.rend(); ++it) out /= *it;
  return out;
}

Result<ConfinedPath> confine(const fs::path& root, std::string_view text) {
  // The root goes to the text stage as UTF-8; each accepted name is then turned back into a native
  // path component.
  auto names = confine_names(platform::path_utf8(root), text, native_style);
  if (!names) return names.error();
  ConfinedPath out;
  out.path = root;
  for (const std::string& n : *names) out.path /= platform::utf8_path(n);

  // Root and candidate are resolved the same way, so a root that is itself a link still matches
  // its contents.
  auto real_root = resolve_deepest(root);
  if (!real_root) return real_root.error();
  // Empty names means the text named the root, so its resolution is reused.
  auto real_path = names->empty() ? real_root : resolve_deepest(out.path);
  if (!real_path) return real_path.error();
  // The check is on resolved forms, but the path returned is the one built from the text.
  if (!within(*real_path, *real_root)) return outside_error();
  // True also when a name resolves back to the root, such as a link inside it that points to the
  // root.
  out.is_root = same_path(*real_path, *real_root);
  return out;
}

Result<fs::path> confine_path(const fs::path& root, std::string_view text) {
  auto c = confine(root, text);
  if (!c) return c.error();
  return std::move(c->path);
}

}  // namespace velmora::sandbox
