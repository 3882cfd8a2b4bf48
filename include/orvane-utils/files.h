// File names and file writing shared by the tool-chain libraries.
#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// Error (naming `what` and the name) unless `name` is a single, plain path
// component: not empty, not "." or "..", no "/", "\\" or NUL, so joined to a
// folder it stays inside that folder.
void CheckFileNameComponent(const std::string& name, const char* what);

// `text` with every character outside [A-Za-z0-9._-] replaced by '_'.
std::string SanitizeFileName(const std::string& text);

// Writes `bytes` to a new file in the folder of `target` and renames it over
// `target` once complete, so no reader ever sees a partial file; on failure
// (Error naming `what` and the path) `target` is left as it was. See AtomicFile.
void WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes,
                         const char* what = "file");

}  // namespace orvane
