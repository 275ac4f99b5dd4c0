// The manifest fetch against a loopback HTTPS server behind a test CA.
#include <gtest/gtest.h>

#include "peer.hpp"
#include "updater/apply.hpp"
#include "updater/http.hpp"

using namespace qv::updater;
using namespace qv::updater::testing;

// Fetches manifests from the loopback server that Peer runs and compares the returned text or the
// exact error wording. A test publishes an unsigned file, takes the settings from the peer,
// sometimes alters its own copy, and calls fetch_update_manifest. The server and its request log
// are shared by the whole test program, so file names must not clash between tests.
TEST(FetchUpdateManifest, ReturnsTheTextWithoutLeadingBoms) {
    Peer& peer = Peer::get();
    peer.publish("manifest.json",
                 "\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"1.4.0\",\"notes\":\"Gr\xC3\xBC\xC3\x9F\xEF\xBB\xBF\"}", false);
    auto text = fetch_update_manifest(peer.settings(), peer.url("/files/manifest.json"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "{\"version\":\"1.4.0\",\"notes\":\"Gr\xC3\xBC\xC3\x9F\xEF\xBB\xBF\"}");
}

TEST(FetchUpdateManifest, RefusesABodyThatIsNotUtf8) {
    Peer& peer = Peer::get();
    // In {"notes":"Gr the letter r sits at index 11, so the Latin-1 byte FC is at 12. FC cannot
    // start a UTF-8 sequence, hence a fault of 1 byte.
    peer.publish("latin1.json", "{\"notes\":\"Gr\xFC\xDF\"}", false);
    EXPECT_EQ(fetch_update_manifest(peer.settings(), peer.url("/files/latin1.json")).error(),
              "Update manifest is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 12");
}

TEST(FetchUpdateManifest, WordsEveryFailureLikeTheHttpClient) {
    Peer& peer = Peer::get();
    peer.publish("m.json", "{}", false);
    // The origin goes into the expected texts at run time because the port differs between runs.
    // Redirect errors name the address redirected to, not the one first asked for. The stall cases
    // rely on the short time-outs in Peer::settings().
    const std::string p = peer.origin();
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/status/404", "HTTP status client error (404 Not Found) for url (" + p + "/status/404)"},
        {"/status/500", "HTTP status server error (500 Internal Server Error) for url (" + p + "/status/500)"},
        {"/status/503", "HTTP status server error (503 Service Unavailable) for url (" + p + "/status/503)"},
        {"/redirect/10/m.json", "error following redirect for url (" + p + "/files/m.json)"},
        {"/elsewhere/m.json", "error following redirect for url (https://localhost:" + p.substr(p.rfind(':') + 1) +
                                  "/files/m.json): the redirect leaves the update origin"},
        {"/stall-headers", "error sending request for url (" + p + "/stall-headers)"},
        {"/stall-body", "error decoding response body for url (" + p + "/stall-body)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fetch_update_manifest(peer.settings(), peer.url(c.path)).error(), c.error) << c.path;
}

TEST(FetchUpdateManifest, FollowsUpToTenRedirectsOnTheOrigin) {
    Peer& peer = Peer::get();
    peer.publish("r.json", "{\"r\":10}", false);
    // The count of 9 here passes and 10 in the table above fails, which pins the redirect limit
    // from both sides.
    auto text = fetch_update_manifest(peer.settings(), peer.url("/redirect/9/r.json"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "{\"r\":10}");
}

TEST(FetchUpdateManifest, TrustsOnlyTheConfiguredCertificates) {
    Peer& peer = Peer::get();
    peer.publish("ca.json", "{}", false);
    UpdateSettings system_store = peer.settings();
    system_store.ca_bundle.clear();  // the test CA is not in the system store
    // A certificate failure has no wording of its own; it reads like other failures to send the
    // request.
    EXPECT_EQ(fetch_update_manifest(system_store, peer.url("/files/ca.json")).error(),
              "error sending request for url (" + peer.url("/files/ca.json") + ")");
}

TEST(FetchUpdateManifest, NeverAsksAnotherOrigin) {
    Peer& peer = Peer::get();
    peer.publish("never.json", "{}", false);
    UpdateSettings other = peer.settings();
    // Only the configured origin differs; the server is up and has the file, so the refusal comes
    // from comparing origins.
    other.origin = "https://updates.example.test";
    const std::string url = peer.url("/files/never.json");
    EXPECT_EQ(fetch_update_manifest(other, url).error(),
              "Update URL refused: " + url + " is not on the update origin.");
    EXPECT_EQ(fetch_update_manifest(UpdateSettings{}, url).error(), "Updates are turned off in this build.");
    // The same server under its other name is another origin.
    const std::string by_name = "https://localhost:" + url.substr(url.rfind(':') + 1);
    EXPECT_FALSE(fetch_update_manifest(peer.settings(), by_name));
    // Must follow the fetches above, since it proves that none of them reached the server. It
    // would fail if another test requested a path starting with this one.
    EXPECT_FALSE(peer.saw("/files/never.json"));
}
