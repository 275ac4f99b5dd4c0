// Text and package checks: UTF-8 validation with the decoder's wording,
// SHA-256 digests, the expected-digest comparison and Ed25519 signatures.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::updater {

// None when `bytes` is valid UTF-8; otherwise the description of the first
// fault: "invalid utf-8 sequence of <n> bytes from index <i>" (n is 1 to 3:
// how many bytes form the broken sequence) or "incomplete utf-8 byte
// sequence from index <i>" (the text ends inside a sequence). i counts bytes
// from 0 and is where the faulty sequence starts.
std::optional<std::string> utf8_error(std::string_view bytes);

// Removes every U+FEFF at the very start; nothing else.
std::string_view strip_leading_boms(std::string_view text);

// The manifest step: the body checked and stripped, or
// "Update manifest is not valid UTF-8: <description>".
std::expected<std::string, std::string> manifest_text(std::string_view body);

// Incremental SHA-256 with a lower-case hexadecimal result.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const char> bytes);
    std::string hex();  // finishes the digest

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a whole file, read through a descriptor opened without
// following a final symlink.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Compares a computed digest with the expected one: trimmed of white space,
// ASCII case ignored, the length must match. Blank or none: refused with
// "Update refused: the package has no SHA-256 digest." (a package without a
// digest is never installed); a mismatch: "Downloaded update failed SHA256
// verification."
std::expected<void, std::string> verify_update_sha256(std::string_view digest,
                                                      const std::optional<std::string>& expected);
// Whether an expected digest was given at all (not none, not blank).
bool has_expected_digest(const std::optional<std::string>& expected);

// Checks a detached Ed25519 signature (64 bytes) over the file's bytes.
// Failure: "Downloaded update failed signature verification." or a file
// system text.
std::expected<void, std::string> verify_update_signature(const std::filesystem::path& file,
                                                         std::span<const std::uint8_t> signature,
                                                         const std::array<std::uint8_t, 32>& public_key);

}  // namespace qv::updater
