/*
 * Works on the text of paths alone. Joining non-empty elements and taking the directory both end
 * in FilepathClean, so their results share its normal form. The base and the extension are cut
 * straight from the input.
 */
#include "norvex/base/path.h"

namespace norvex {
namespace {

template <class Range>
std::string joinElems(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e.data(), e.size());
    any = true;
  }
  // Returns early because FilepathClean would turn the empty string into ".".
  if (!any) return "";
  return FilepathClean(joined);
}

}  // namespace

std::string FilepathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot marks how far ".." may back up: past the root or past leading ".." elements it
  // cannot, so those stay.
  std::size_t r = 0;
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test of path[r + 1] stays in range, because the branch before has already taken a '.'
      // that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drops the separator along with the element: "a/c/b" shrinks to "a/c/", then to "a/c".
        // For "/a" the loop stops at size 1 and the root slash stays.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A later ".." must not remove this one: "../.." goes from ".." with dotdot 2 to "../.."
        // with dotdot 5.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string FilepathJoin(std::initializer_list<std::string_view> elems) { return joinElems(elems); }

std::string FilepathJoin(std::span<const std::string> elems) { return joinElems(elems); }

std::string FilepathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Only a path of slashes alone is empty here, since "" returned above.
  if (path.empty()) return "/";
  return std::string(path);
}

std::string FilepathDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Keeping the slash lets "/foo" give "/"; without it the empty rest would clean to ".".
  return FilepathClean(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash + 1));
}

std::string FilepathExt(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    // Dots in directory names do not count: "a.dir/b" has no extension.
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace norvex
