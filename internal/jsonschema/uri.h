// URI references as schemas use them: resolution against a base, fragments, and file locations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zskill::jsonschema::uri {

// The reference resolved against base (which may itself carry a fragment); nullopt when either is malformed
// or the reference is relative to a base that cannot have relative references (such as a URN).
std::optional<std::string> resolve(std::string_view base, std::string_view ref);

// The URI without its fragment (and without a trailing "#").
std::string_view withoutFragment(std::string_view u);
// The text after '#', or empty; has tells whether a '#' was present.
std::string_view fragment(std::string_view u, bool* has = nullptr);

// Percent-decoding of a fragment (a JSON pointer may carry %xx escapes).
std::string percentDecode(std::string_view s);

// "file:" URI of a path, absolute or relative to a directory given as a "file:" URI with a trailing slash.
std::string fromPath(std::string_view path, const std::string& directory);
// The path of a "file:" URI; nullopt for any other URI.
std::optional<std::string> toPath(std::string_view u);

// The "file:" URI of the current directory with a trailing slash.
std::string currentDirectory();

// Syntax checks used by the uri formats: absolute URI / any reference; iri forms allow non-ASCII text.
bool isURI(std::string_view s);
bool isURIReference(std::string_view s);
bool isIRI(std::string_view s);
bool isIRIReference(std::string_view s);

}  // namespace zskill::jsonschema::uri
