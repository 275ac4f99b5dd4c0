// Internal: message records the driver builds and the reusable read space.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "j2534/passthru_abi.hpp"
#include "protocol/response.hpp"

namespace passrelay::j2534 {

// A zeroed 04.04 message with the given fields and bytes (at most 4128).
std::unique_ptr<PassThruMsg0404> make_msg_0404(std::uint32_t protocol_id, std::uint32_t tx_flags,
                                               std::span<const std::uint8_t> data, std::uint32_t extra_index);
// A 05.00 header over `buffer`: DataLength = DataBufferSize = buffer size.
PassThruMsg0500 make_msg_0500(std::uint32_t protocol_id, std::uint32_t tx_flags, std::vector<std::uint8_t>& buffer,
                              std::uint32_t extra_index);

// Receive space for `batch` messages of one API generation, kept by the
// connection and reused by every read: 04.04 an array of messages; 05.00 one
// 4128-byte buffer per slot with a fresh header array built before each read
// (ProtocolID preset to the channel's protocol).
class ReadSpace {
public:
    ReadSpace(bool api_0500, std::uint32_t batch, std::uint32_t protocol_id);
    std::uint32_t batch() const { return batch_; }
    bool api_0500() const { return api_0500_; }
    // One PassThruReadMsgs call for up to `count` (<= batch) messages; `got`
    // is the count as the library reported it (may exceed what was asked).
    std::int32_t read(PassThruReadMsgsFn fn, std::uint32_t channel_id, std::uint32_t count, std::uint32_t timeout_ms,
                      std::uint32_t& got);
    // Converts slot i of the last read; `rx_status` receives its RxStatus.
    std::optional<CanMessage> convert(std::uint32_t i, bool can_flag, std::uint32_t* rx_status = nullptr) const;

private:
    void* prepare();
    bool api_0500_;
    std::uint32_t batch_;
    std::uint32_t protocol_id_;
    std::unique_ptr<PassThruMsg0404[]> msgs_0404_;
    std::vector<std::uint8_t> buffers_;
    std::vector<PassThruMsg0500> headers_;
};

}  // namespace passrelay::j2534
