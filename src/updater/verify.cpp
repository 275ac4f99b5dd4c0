/*
 * Checks downloaded data: whether manifest bytes are valid UTF-8, whether a file's SHA-256 equals
 * an expected digest, and whether an Ed25519 signature matches a file. The digest takes two steps,
 * since hashing a file yields hex text that the caller passes on to the comparison. The signature
 * check opens the file itself and does not depend on the digest. Both file readers share one open
 * helper that accepts regular files alone. Results carry either a value or a message, and an
 * absent digest is refused, not skipped.
 */
#include "updater/verify.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace qv::updater {

namespace {

constexpr std::string_view kDigestMismatch = "Downloaded update failed SHA256 verification.";
constexpr std::string_view kSignatureMismatch = "Downloaded update failed signature verification.";

// Gives the sequence length announced by a first byte, or 0 if none can start with it. 0xC0 and
// 0xC1 would encode ASCII in two bytes, values from 0xF5 lie past U+10FFFF, and 0x80 to 0xBF are
// continuation bytes.
int sequence_width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The error number is a parameter so that callers can save it before a cleanup call changes errno.
std::string errno_text(const std::filesystem::path& path, int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + "): " + path.string();
}

// A read-only descriptor of a regular file, never through a final symlink.
std::expected<int, std::string> open_regular(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno_text(path, errno));
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so it describes the very file
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected("not a regular file: " + path.string());
    }
    // The caller owns the descriptor and must close it on each of its paths.
    return fd;
}

}  // namespace

// Returns a message for the first bad sequence, or nothing for valid text, which includes empty
// input. Positions are byte offsets of the sequence's first byte, not of the byte that broke it.
std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const unsigned char first = p[i];
        const int width = sequence_width(first);
        auto invalid = [&](int len) {
            return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(start);
        };
        auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(start); };
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        const unsigned char second = p[i + 1];
        bool second_ok = false;
        switch (width) {
        case 2:
            second_ok = continuation(second);
            break;
        case 3:
            // The second byte has a narrower range after some first bytes. After 0xE0 it starts at
            // 0xA0, which rules out overlong forms; after 0xED it stops at 0x9F, which rules out
            // the surrogates U+D800 to U+DFFF.
            second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first >= 0xE1 && first <= 0xEC && continuation(second)) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && continuation(second));
            break;
        default:
            // After 0xF0 the range starts at 0x90 to rule out overlong forms, and after 0xF4 it
            // stops at 0x8F so that the value stays within U+10FFFF.
            second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first >= 0xF1 && first <= 0xF3 && continuation(second)) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F);
            break;
        }
        // A wrong second byte is not counted as part of the bad sequence. For 61 E2 28 the message
        // names 1 byte from index 1.
        if (!second_ok) return invalid(1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            // The length is the number of bytes that were still good. E2 82 28 gives 2 bytes from
            // index 0, while E2 82 at the end of the input is reported as incomplete.
            if (!continuation(p[i + k])) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

std::string_view strip_leading_boms(std::string_view text) {
    // Marks are removed until the text starts with something else, so two in a row both go. One
    // further inside the text stays. The result is a view into the caller's buffer.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

std::expected<std::string, std::string> manifest_text(std::string_view body) {
    // Validation runs before the marks are removed, so an index in the message counts from the
    // start of the received body.
    if (auto e = utf8_error(body)) return std::unexpected("Update manifest is not valid UTF-8: " + *e);
    return std::string(strip_leading_boms(body));
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// The context is set up for one digest here and is not set up again elsewhere, so each object
// serves a single message.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

// Finishing the digest ends the context's use: call this once, after the last update. It gives 64
// lowercase characters.
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of each byte comes first: 0xAF gives index 10, "a", and then index 15,
        // "f".
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    auto fd = open_regular(path);
    if (!fd) return std::unexpected(fd.error());
    Sha256 sha;
    // The file is hashed in pieces, so memory use does not grow with its size. An empty file gives
    // the digest of no bytes.
    char buf[64 * 1024];
    for (;;) {
        ssize_t got = ::read(*fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because closing the descriptor may overwrite errno.
            int err = errno;
            ::close(*fd);
            return std::unexpected(errno_text(path, err));
        }
        if (got == 0) break;
        sha.update(std::span<const char>(buf, static_cast<std::size_t>(got)));
    }
    ::close(*fd);
    return sha.hex();
}

// A digest made up of whitespace counts as absent, so it gets the message for a missing digest and
// not the one for a mismatch.
bool has_expected_digest(const std::optional<std::string>& expected) { return expected && !trim(*expected).empty(); }

std::expected<void, std::string> verify_update_sha256(std::string_view digest,
                                                      const std::optional<std::string>& expected) {
    if (!has_expected_digest(expected))
        return std::unexpected(std::string("Update refused: the package has no SHA-256 digest."));
    // Only the expected value is trimmed, as it may carry a line end. The computed digest must be
    // passed as plain hex.
    const std::string want = trim(*expected);
    // Equal lengths are also what keeps the index in the loop below within both strings.
    if (want.size() != digest.size()) return std::unexpected(std::string(kDigestMismatch));
    for (std::size_t i = 0; i < want.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(want[i])) != std::tolower(static_cast<unsigned char>(digest[i])))
            return std::unexpected(std::string(kDigestMismatch));
    return {};
}

std::expected<void, std::string> verify_update_signature(const std::filesystem::path& file,
                                                         std::span<const std::uint8_t> signature,
                                                         const std::array<std::uint8_t, 32>& public_key) {
    // An Ed25519 signature is 64 bytes long. Any other length is refused before the file is
    // opened.
    if (signature.size() != 64) return std::unexpected(std::string(kSignatureMismatch));
    auto fd = open_regular(file);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    ::fstat(*fd, &st);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // Ed25519 signs the message whole; map the file instead of reading it
    // into memory.
    const void* map = nullptr;
    // Mapping zero bytes is an error, so an empty file skips it and the pointer stays null.
    if (size > 0) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, *fd, 0);
        if (map == MAP_FAILED) {
            int err = errno;
            ::close(*fd);
            return std::unexpected(errno_text(file, err));
        }
    }
    ::close(*fd);
    // The mapping stays valid although its descriptor is closed. The flag starts as false, so a
    // key or context that can't be created ends in the same refusal as a wrong signature.
    bool ok = false;
    if (EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size())) {
        if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
            // Gives the verify call a real address for an empty message; with length 0 the byte is
            // not part of what is checked.
            static const unsigned char empty = 0;
            // No digest is named because Ed25519 does its own hashing, and OpenSSL accepts it only
            // through the one-shot call. Both calls must return exactly 1, as other values include
            // errors.
            ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                 EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                  size ? static_cast<const unsigned char*>(map) : &empty, size) == 1;
            EVP_MD_CTX_free(ctx);
        }
        EVP_PKEY_free(key);
    }
    // The mapping must last until verification is done, and it is released here whether the
    // signature matched or not.
    if (size > 0) ::munmap(const_cast<void*>(map), size);
    if (!ok) return std::unexpected(std::string(kSignatureMismatch));
    return {};
}

}  // namespace qv::updater
