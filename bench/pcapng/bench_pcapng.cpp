// Reads a generated DoIP capture with parse_pcapng's analysis and, when
// installed, with tshark's DoIP dissector; prints packets and megabytes per
// second for both. Usage: qv_bench_pcapng [megabytes=100]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pcapng/analysis.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng;
using namespace qv::pcapng::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 100.0;
    const std::string path = temp_path("bench.pcapng");
    {
        // A tester talking UDS to three ECUs: requests, pending answers and
        // responses of varied size, plus alive checks between them.
        PcapngWriter w;
        w.section().interface(1, "eth0");
        const Bytes tester = ipv4({169, 254, 0, 2}), ecu = ipv4({169, 254, 0, 10});
        std::uint64_t t = 1'700'000'000'000'000ULL;
        for (std::uint32_t i = 0; w.bytes().size() < megabytes * 1e6; ++i) {
            const std::uint16_t target = std::uint16_t(0x1001 + i % 3);
            w.packet(0, t += 200, tcp_frame(tester, ecu, 50000, 13400, doip_diag(0x0E80, target, {0x22, 0xF1, std::uint8_t(i)})));
            Bytes answer = {0x62, 0xF1, std::uint8_t(i)};
            answer.resize(3 + (i % 40), 0x55);
            w.packet(0, t += 900, tcp_frame(ecu, tester, 13400, 50000, doip_diag(target, 0x0E80, answer)));
            if (i % 16 == 0) w.packet(0, t += 50, tcp_frame(tester, ecu, 50000, 13400, doip_message(0x0007, {})));
        }
        w.write_to(path);
    }
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    const double mb = double(sb.st_size) / 1e6;

    auto t0 = Clock::now();
    auto r = analyze_pcapng_file(path);
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "analysis failed: %s\n", r.error().c_str());
        return 1;
    }
    const double packets = double(r->metadata.packetCount);
    std::printf("parse_pcapng: %.1f MB, %.0f packets, %zu messages in %.3f s: %.0f packets/s, %.1f MB/s\n", mb, packets,
                r->isotpMessages.size(), ours, packets / ours, mb / ours);
    auto t1 = Clock::now();
    const std::string json = to_json(*r);
    std::printf("result JSON: %.1f MB in %.3f s\n", double(json.size()) / 1e6, std::chrono::duration<double>(Clock::now() - t1).count());

    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        auto t2 = Clock::now();
        const std::string cmd = "tshark -r " + path + " -Y doip -T fields -e doip.source_address >/dev/null 2>&1";
        const int rc = std::system(cmd.c_str());
        const double theirs = std::chrono::duration<double>(Clock::now() - t2).count();
        std::printf("tshark -Y doip: %.3f s (exit %d): %.0f packets/s; parse_pcapng is %.1fx faster\n", theirs, rc, packets / theirs,
                    theirs / ours);
    } else {
        std::printf("tshark not installed: no peer figure\n");
    }
    ::unlink(path.c_str());
    return 0;
}
