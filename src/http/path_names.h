// Local file names made from outside texts (the segments of a URL path, the
// names a request or the business tier hands in): the check that one segment
// is a plain file name, the same on every platform, the check that a joined
// path stays below its folder, and the last element of a URL path. Plain
// functions on the caller's thread;
// a refusal is the answer, nothing is thrown.
// Hand-written on purpose: std::filesystem judges a name by the platform it
// runs on (on Linux "C:" and "a\b" are plain names, on Windows they leave the
// folder), while a URL must name the same file, or none, on both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkhttp {

// Why `segment` cannot be one element of a local path, or nothing when it
// can. Refused alike on every platform:
// - "", "." and ".." (no file of its own);
// - "/" or "\" (a separator: on Windows a leading one restarts at the root of
//   the drive);
// - ":" (a drive, "C:", or a stream, "a::$DATA");
// - any control character (a NUL cuts the name short at the operating system);
// - a Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9,
//   LPT0 to LPT9, and COM/LPT with a superscript 1, 2 or 3), in any letter
//   case, alone or before an extension ("con.txt");
// - a last character "." or " " (Windows drops those, so "a." opens "a").
std::optional<std::string_view> SegmentFault(std::string_view segment);

// True when `path` is `folder` or lies below it, both made lexically normal.
// No disk access: links are not followed.
bool StaysBelow(const std::filesystem::path& folder, const std::filesystem::path& path);

// The last element of a URL path, trailing slashes ignored ("/rs/app/" ->
// "app"); "/" for the root and "." for an empty path.
std::string_view LastPathElement(std::string_view url_path);

}  // namespace velkhttp
