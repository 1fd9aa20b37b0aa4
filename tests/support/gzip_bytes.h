#pragma once
// gzip in and out for tests that build or read compressed fixtures (zlib;
// window bits 31, so a gzip wrapper and nothing else).

#include <optional>
#include <string>

namespace rz::test {

// gzip (level 5) of `bytes`, as history files and archive batches are made.
std::string gzipBytes(const std::string& bytes);
// The bytes of one whole gzip member with nothing after it; nothing when
// they do not inflate.
std::optional<std::string> gunzipBytes(const std::string& gzip);

}  // namespace rz::test
