#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace norvex {

// Go's path/filepath on Unix, purely lexical: no file system access, '/' is the only separator.

// filepath.Clean: collapses slashes, drops ".", resolves ".." lexically (a rooted ".." stays at
// the root); an empty result is ".".
std::string FilepathClean(std::string_view path);

// filepath.Join: joins the non-empty elements with '/' and cleans the result; "" when every
// element is empty.
std::string FilepathJoin(std::initializer_list<std::string_view> elems);
std::string FilepathJoin(std::span<const std::string> elems);

// filepath.Base: the last element, trailing slashes ignored; "." for "" and "/" for slashes only.
std::string FilepathBase(std::string_view path);

// filepath.Dir: everything but the last element, cleaned; "." when there is no directory.
std::string FilepathDir(std::string_view path);

// filepath.Ext: the suffix from the last '.' in the last element, or "" without one.
std::string FilepathExt(std::string_view path);

}  // namespace norvex
