// Pure pieces of the updater: UTF-8 wording, digests, names, URL rules and
// the script texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "updater/apply.hpp"
#include "updater/http.hpp"
#include "updater/script.hpp"
#include "updater/settings.hpp"
#include "updater/unzip.hpp"
#include "updater/verify.hpp"

using namespace qv::updater;

// Checks the parts of the updater that need neither server nor process: text decoding, digest
// comparison, package names, origin rules, archive paths and the generated Windows scripts. The
// tests share no state, and most walk a table of inputs with expected results, printing the input
// on a mismatch. Error texts and scripts are compared whole, so a change of wording or line ending
// in the updater must be repeated here.
TEST(Utf8Check, DescribesTheFirstFaultLikeTheDecoder) {
    // The length counts the bytes that were still valid together: E2 82 41 breaks at 41 after two
    // good bytes, E2 41 after one. Text that ends inside a sequence is called incomplete instead.
    // In the last case o, k and the two bytes of é fill 0 to 3, so the fault is at 4.
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    } cases[] = {
        {"plain {\"version\":\"1.0\"}", std::nullopt},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xC3", "incomplete utf-8 byte sequence from index 1"},
        {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
        {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xE2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // above U+10FFFF
        {"ok\xC3\xA9\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 4"},  // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(ManifestText, StripsEveryLeadingBomAndNothingElse) {
    EXPECT_EQ(*manifest_text("\xEF\xBB\xBF\xEF\xBB\xBF{\"v\":1}"), "{\"v\":1}");
    // Spaces at either end and a BOM inside a value stay, because only BOMs at the very front are
    // removed.
    EXPECT_EQ(*manifest_text("  {\"n\":\"\xEF\xBB\xBF\"} "), "  {\"n\":\"\xEF\xBB\xBF\"} ");
    EXPECT_EQ(manifest_text("{\xFF}").error(),
              "Update manifest is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(ExpectedDigest, IsRequiredAndComparedTrimmedWithoutCase) {
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = digest;
    // toupper is undefined for negative values, hence the detour through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string mismatch = "Downloaded update failed SHA256 verification.";
    const std::string missing = "Update refused: the package has no SHA-256 digest.";
    // Blank or empty text is treated like no digest at all, so trimming has to come before the
    // test for a missing one. The 63-character prefix guards against a comparison that stops at
    // the shorter length.
    struct Case {
        std::optional<std::string> expected;
        std::optional<std::string> error;
    } cases[] = {
        {digest, std::nullopt},
        {upper, std::nullopt},
        {" \t" + digest + "\r\n", std::nullopt},
        {digest.substr(0, 63), mismatch},  // a prefix of the right one
        {digest + "0", mismatch},
        {std::string(64, '0'), mismatch},
        {std::string("  "), missing},
        {std::string(), missing},
        {std::nullopt, missing},
    };
    for (const auto& c : cases) {
        auto r = verify_update_sha256(digest, c.expected);
        if (c.error)
            EXPECT_EQ(r.error(), *c.error) << c.expected.value_or("<none>");
        else
            EXPECT_TRUE(r.has_value()) << c.expected.value_or("<none>");
    }
}

TEST(PackageNaming, TakesTheLastPathSegmentAndItsExtension) {
    // The query is cut off before the last slash is sought; otherwise token=a/b.exe would give
    // b.exe, an installer. A path ending in a slash falls back to update.zip. The name .zip is a
    // bare stem without extension, so its kind is other, and %20 stays undecoded.
    struct Case {
        std::string url;
        std::string name;
        PackageKind kind;
    } cases[] = {
        {"https://u.example/dl/Quorvane-1.4.zip", "Quorvane-1.4.zip", PackageKind::zip},
        {"https://u.example/dl/", "update.zip", PackageKind::zip},
        {"https://u.example/dl/pkg.ZIP?token=a/b.exe#frag", "pkg.ZIP", PackageKind::zip},
        {"https://u.example/dl/Setup.Exe", "Setup.Exe", PackageKind::exe},
        {"https://u.example/dl/q.MsI", "q.MsI", PackageKind::msi},
        {"https://u.example/dl/.zip", ".zip", PackageKind::other},
        {"https://u.example/dl/quorvane", "quorvane", PackageKind::other},
        {"https://u.example/dl/q%20v.zip", "q%20v.zip", PackageKind::zip},
        {"https://u.example/dl/quorvane.AppImage", "quorvane.AppImage", PackageKind::other},
    };
    for (const auto& c : cases) {
        auto name = download_name(c.url);
        // Stops here on failure, since the lines below dereference the name.
        ASSERT_TRUE(name) << c.url;
        EXPECT_EQ(*name, c.name) << c.url;
        EXPECT_EQ(package_kind(*name), c.kind) << c.url;
    }
}

TEST(UpdateOrigin, OnlyHttpsOnTheConfiguredOriginIsFetched) {
    UpdateSettings s;
    s.origin = "https://updates.example.test";
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://updates.example.test/downloads/manifest.json", true},
        {"https://UPDATES.example.test:443/x.zip", true},
        {"http://updates.example.test/x.zip", false},
        {"https://updates.example.test:8443/x.zip", false},
        {"https://evil.example.test/x.zip", false},
        {"https://updates.example.test.evil.test/x.zip", false},
        {"https://updates.example.test@evil.test/x.zip", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_update_url(s, c.url).has_value(), c.allowed) << c.url;
    EXPECT_EQ(check_update_url(s, "https://evil.example.test/x.zip").error(),
              "Update URL refused: https://evil.example.test/x.zip is not on the update origin.");
    // Text that does not parse as a URL gets its own error, distinct from one for a foreign
    // origin.
    EXPECT_EQ(check_update_url(s, "::").error(), "builder error");
    // Default settings refuse even a well-formed https address.
    EXPECT_EQ(check_update_url(UpdateSettings{}, "https://updates.example.test/m.json").error(),
              "Updates are turned off in this build.");
}

TEST(SignatureUrl, SitsBesideThePackageWithoutQuery) {
    // The suffix goes on the path, before query and fragment are dropped from the result; this
    // matches the <name>.sig files that Peer::publish writes.
    EXPECT_EQ(*signature_url("https://u.example.test/dl/pkg.zip?t=1#x"), "https://u.example.test/dl/pkg.zip.sig");
}

TEST(StatusText, UsesCanonicalReasons) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(PublicKeySetting, AcceptsExactly64HexDigits) {
    // 62 digits and 0F make 64, or 32 bytes. The odd last byte shows that the order is kept, and
    // the mixed case that both are accepted.
    auto key = parse_public_key_hex(std::string(62, 'a') + "0F");
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0xAA);
    EXPECT_EQ((*key)[31], 0x0F);
    EXPECT_FALSE(parse_public_key_hex(std::string(63, 'a')));
    // This one has the right length, so it fails on the g alone.
    EXPECT_FALSE(parse_public_key_hex(std::string(63, 'a') + "g"));
    EXPECT_FALSE(parse_public_key_hex(""));
}

TEST(EnclosedName, KeepsOnlyNamesThatStayInside) {
    // What counts is the depth along the way: a/b/../../c.txt goes 1, 2, 1, 0, 1 and is kept,
    // while a/../../x drops below 0. Backslashes and drive prefixes are judged on every platform,
    // so C:x is refused even without a slash. The explicit length 3 carries the NUL into the
    // string.
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {"quorvane.exe", true},
        {"bin/quorvane", true},
        {"a/./b/../c.txt", true},
        {"a/b/../../c.txt", true},
        {"dir/", true},
        {"../x", false},
        {"/x", false},
        {"\\x", false},
        {"C:x", false},
        {"c:\\x", false},
        {"a/../../x", false},
        {"a\\..\\..\\x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(enclosed_name(c.name).has_value(), c.kept) << c.name;
}

TEST(WindowsScript, CopyVariantIsByteExact) {
    CopyScript s{4242, "C:\\Temp\\quorvane_update_4242\\extract\\app", "C:\\Program Files\\Quorvane",
                 "C:\\Program Files\\Quorvane\\Quorvane.exe", "C:\\Users\\u\\AppData\\Local\\q\\update-failed.txt"};
    // The script loops while tasklist still lists the PID, because Windows does not let a running
    // program's file be overwritten. A failed xcopy leaves the marker file, and the program is
    // started in either case. The empty quotes after start are the window title; without them the
    // quoted path would be taken as the title. Lines end in CRLF.
    const std::string expected =
        "@echo off\r\n"
        "set \"PID=4242\"\r\n"
        "set \"SOURCE_DIR=C:\\Temp\\quorvane_update_4242\\extract\\app\"\r\n"
        "set \"TARGET_DIR=C:\\Program Files\\Quorvane\"\r\n"
        "set \"TARGET_EXE=C:\\Program Files\\Quorvane\\Quorvane.exe\"\r\n"
        "set \"FAILED_MARKER=C:\\Users\\u\\AppData\\Local\\q\\update-failed.txt\"\r\n"
        ":wait\r\n"
        "tasklist /FI \"PID eq %PID%\" | find \"%PID%\" >nul\r\n"
        "if %errorlevel%==0 (\r\n"
        "  timeout /t 1 /nobreak >nul\r\n"
        "  goto wait\r\n"
        ")\r\n"
        "xcopy /E /I /Y \"%SOURCE_DIR%\" \"%TARGET_DIR%\" >nul\r\n"
        "if errorlevel 1 echo update copy failed>\"%FAILED_MARKER%\"\r\n"
        "start \"\" \"%TARGET_EXE%\"\r\n";
    EXPECT_EQ(*windows_copy_script(s), expected);
}

TEST(WindowsScript, InstallerVariantsAreByteExact) {
    const std::string head =
        "@echo off\r\n"
        "set \"PID=7\"\r\n"
        "set \"INSTALLER=C:\\Temp\\q\\update.exe\"\r\n"
        ":wait\r\n"
        "tasklist /FI \"PID eq %PID%\" | find \"%PID%\" >nul\r\n"
        "if %errorlevel%==0 (\r\n"
        "  timeout /t 1 /nobreak >nul\r\n"
        "  goto wait\r\n"
        ")\r\n";
    // The path ends in .exe both times, so it is the flag, not the extension, that chooses between
    // running the file directly and handing it to msiexec.
    EXPECT_EQ(*windows_installer_script({7, "C:\\Temp\\q\\update.exe", false}),
              head + "start \"\" \"%INSTALLER%\"\r\n");
    EXPECT_EQ(*windows_installer_script({7, "C:\\Temp\\q\\update.exe", true}),
              head + "start \"\" msiexec.exe /i \"%INSTALLER%\"\r\n");
}

TEST(WindowsScript, RefusesValuesCmdWouldInterpret) {
    // Each value would break out of a set "NAME=value" line in its own way: a quote ends the value
    // early, percent signs expand a variable, and a line break starts a new command. Both script
    // builders must refuse them rather than try to escape them.
    for (std::string bad : {"C:\\a\"&calc", "C:\\%PATH%", "C:\\a\r\nstart x"}) {
        CopyScript s{1, bad, "C:\\t", "C:\\t\\q.exe", "C:\\m"};
        EXPECT_FALSE(windows_copy_script(s)) << bad;
        EXPECT_FALSE(windows_installer_script({1, bad, false})) << bad;
    }
}
