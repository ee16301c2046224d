#pragma once

// Small helpers of the downloader: content hashes, extensions of names and URLs,
// and the document types the sync leaves alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::sync {

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 64 KiB blocks.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// The same of an open file, read from where it stands to its end.
Result<std::string> sha256_hex_of(fs::FileSystem& files, fs::File& file);
// False when no regular file is there; else whether its hash differs from `hash`
// (compared as text, so the hash must be lower-case to match).
Result<bool> file_differs_from_hash(const std::filesystem::path& path, std::string_view hash);

// The extension of a file name or URL: after the last "." of the last "/"
// segment (query and fragment cut first), lower-cased, [a-z0-9] only, at most 8.
std::optional<std::string> name_extension(std::string_view text);

// svg, pdf, doc, docx, ppt, pptx, xls, xlsx, txt, csv, rtf (any ASCII case).
bool is_unsupported_document_extension(std::string_view extension);

}  // namespace tessaran::sync
