// The pcapng analysis as the user waits for it, in two steps so that each
// timing starts in a fresh process:
//
//   qv_bench_pcapng write <path> [megabytes=100]   writes a DoIP capture
//   qv_bench_pcapng parse <path> [out]             reads it as parse_pcapng does
//
// "parse" times reading the file from disk, the analysis and the result text
// that parse_pcapng returns to the page, and prints one line:
//   packets=<n> messages=<n> file_bytes=<n> result_bytes=<n> seconds=<s>
// and, given `out`, writes the result text there after the clock has stopped
// (to compare two builds' results byte for byte). bench/run puts tshark beside
// it on the same file.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pcapng/analysis.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng;
using namespace qv::pcapng::testing;
using Clock = std::chrono::steady_clock;

namespace {

// A tester talking UDS to three ECUs over one TCP connection: requests,
// responses of varied size, and alive checks between them. Sequence and
// acknowledgement numbers advance with the bytes sent, as on a real stream.
int write_capture(const std::string& path, double megabytes) {
    PcapngWriter w;
    w.section().interface(1, "eth0");
    const Bytes tester = ipv4({169, 254, 0, 2}), ecu = ipv4({169, 254, 0, 10});
    std::uint64_t t = 1'700'000'000'000'000ULL;
    std::uint32_t tester_seq = 1000, ecu_seq = 50000;
    auto from_tester = [&](const Bytes& doip, std::uint64_t dt) {
        w.packet(0, t += dt, tcp_frame(tester, ecu, 50000, 13400, doip, tester_seq, ecu_seq));
        tester_seq += std::uint32_t(doip.size());
    };
    auto from_ecu = [&](const Bytes& doip, std::uint64_t dt) {
        w.packet(0, t += dt, tcp_frame(ecu, tester, 13400, 50000, doip, ecu_seq, tester_seq));
        ecu_seq += std::uint32_t(doip.size());
    };
    for (std::uint32_t i = 0; w.bytes().size() < megabytes * 1e6; ++i) {
        const std::uint16_t target = std::uint16_t(0x1001 + i % 3);
        from_tester(doip_diag(0x0E80, target, {0x22, 0xF1, std::uint8_t(i)}), 200);
        Bytes answer = {0x62, 0xF1, std::uint8_t(i)};
        answer.resize(3 + (i % 40), 0x55);
        from_ecu(doip_diag(target, 0x0E80, answer), 900);
        if (i % 16 == 0) from_tester(doip_message(0x0007, {}), 50);
    }
    w.write_to(path);
    return 0;
}

int parse_capture(const std::string& path, const char* out) {
    const auto t0 = Clock::now();
    auto r = analyze_pcapng_file_to_json(path);
    if (!r) {
        std::fprintf(stderr, "analysis failed: %s\n", r.error().c_str());
        return 1;
    }
    const std::string& json = *r;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    // The counts from the text's metadata, which follows every message.
    const auto count = [&](const char* key) {
        const std::size_t at = json.rfind(key);
        return at == std::string::npos ? 0ULL : std::strtoull(json.c_str() + at + std::strlen(key), nullptr, 10);
    };
    std::printf("packets=%llu messages=%llu file_bytes=%lld result_bytes=%zu seconds=%.6f\n", count("\"packetCount\":"),
                count("\"messageCount\":"), static_cast<long long>(sb.st_size), json.size(), secs);
    if (out) {
        std::FILE* f = std::fopen(out, "wb");
        if (!f || std::fwrite(json.data(), 1, json.size(), f) != json.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", out);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0)
        return write_capture(argv[2], argc > 3 ? std::atof(argv[3]) : 100.0);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "parse") == 0)
        return parse_capture(argv[2], argc == 4 ? argv[3] : nullptr);
    std::fprintf(stderr, "usage: qv_bench_pcapng write <path> [megabytes] | parse <path> [out]\n");
    return 2;
}
