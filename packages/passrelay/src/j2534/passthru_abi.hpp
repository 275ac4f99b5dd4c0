// In-memory records, constants and entry-point types of the SAE J2534-1
// PassThru interface, API generations 04.04 and 05.00, as this bridge uses
// them. Every id, count and field is a fixed-width 32-bit integer: `long` is
// 64 bits on LP64 Linux and must not appear here.
//
// Calling convention: plain C ABI. (The Windows 32-bit form is __stdcall;
// Linux shared objects have no such variant, so libraries built for this
// bridge export ordinary C functions.)
//
// Used by the bridge and by the simulated PassThru library in tools/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace passrelay::j2534 {

inline constexpr std::uint32_t kMsgDataSize = 4128;

// API 04.04: data inline, 4152 bytes.
struct PassThruMsg0404 {
    std::uint32_t ProtocolID;
    std::uint32_t RxStatus;
    std::uint32_t TxFlags;
    std::uint32_t Timestamp;
    std::uint32_t DataSize;
    std::uint32_t ExtraDataIndex;
    std::uint8_t Data[kMsgDataSize];
};
static_assert(sizeof(PassThruMsg0404) == 4152);
static_assert(offsetof(PassThruMsg0404, Data) == 24);

// API 05.00: 9-field header, data in a caller-provided buffer.
struct PassThruMsg0500 {
    std::uint32_t ProtocolID;
    std::uint32_t MsgHandle;
    std::uint32_t RxStatus;
    std::uint32_t TxFlags;
    std::uint32_t Timestamp;
    std::uint32_t DataLength;
    std::uint32_t ExtraDataIndex;
    std::uint8_t* DataBuffer;
    std::uint32_t DataBufferSize;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PassThruMsg0500) == 36);
static_assert(offsetof(PassThruMsg0500, DataBuffer) == 28);
#else
static_assert(sizeof(PassThruMsg0500) == 48);
static_assert(offsetof(PassThruMsg0500, DataBuffer) == 32);
#endif

struct SConfig {
    std::uint32_t Parameter;
    std::uint32_t Value;
};
struct SConfigList {
    std::uint32_t NumOfParams;
    SConfig* ConfigPtr;
};
struct SByteArray {
    std::uint32_t NumOfBytes;
    std::uint8_t* BytePtr;
};
struct ResourceStruct {
    std::uint32_t Connector;
    std::uint32_t NumOfResources;
    std::uint32_t* ResourceListPtr;
};

// Protocol ids.
inline constexpr std::uint32_t ISO9141 = 3;
inline constexpr std::uint32_t ISO14230 = 4;
inline constexpr std::uint32_t CAN = 5;
inline constexpr std::uint32_t ISO15765 = 6;
inline constexpr std::uint32_t CAN_FD_RAW = 0x8011;  // raw CAN FD (FD_CAN_PS)
inline constexpr std::uint32_t CAN_FD_GMW = 0x8012;
inline constexpr std::uint32_t PROTO_0x1000C = 0x1000C;
inline constexpr std::uint32_t PROTO_0x1000D = 0x1000D;

// Flags.
inline constexpr std::uint32_t TX_MSG_TYPE = 0x01;    // RxStatus: echo of our own transmission
inline constexpr std::uint32_t CAN_29BIT_ID = 0x100;  // RxStatus / TxFlags / connect flags
inline constexpr std::uint32_t CAN_ID_BOTH = 0x800;   // connect flags

// Filter types.
inline constexpr std::uint32_t PASS_FILTER = 1;
inline constexpr std::uint32_t BLOCK_FILTER = 2;
inline constexpr std::uint32_t FLOW_CONTROL_FILTER = 3;

// Ioctl ids.
inline constexpr std::uint32_t GET_CONFIG = 1;
inline constexpr std::uint32_t SET_CONFIG = 2;
inline constexpr std::uint32_t READ_VBATT = 3;
inline constexpr std::uint32_t FIVE_BAUD_INIT = 4;
inline constexpr std::uint32_t FAST_INIT = 5;
inline constexpr std::uint32_t CLEAR_TX_BUFFER = 7;
inline constexpr std::uint32_t CLEAR_RX_BUFFER = 8;
inline constexpr std::uint32_t CLEAR_PERIODIC_MSGS = 9;
inline constexpr std::uint32_t CLEAR_MSG_FILTERS = 0x0A;
inline constexpr std::uint32_t READ_PROG_VOLTAGE = 0x0E;

// Configuration parameters.
inline constexpr std::uint32_t DATA_RATE = 1;
inline constexpr std::uint32_t LOOPBACK_0404 = 3;
inline constexpr std::uint32_t LOOPBACK_0500 = 0x31;
inline constexpr std::uint32_t J1962_PINS = 0x8001;
inline constexpr std::uint32_t FD_DATA_RATE = 0x805C;

// Status codes the bridge looks at.
inline constexpr std::int32_t STATUS_NOERROR = 0;
inline constexpr std::int32_t ERR_TIMEOUT = 9;
inline constexpr std::int32_t ERR_BUFFER_EMPTY = 16;

// Entry points (plain C ABI).
extern "C" {
using PassThruOpenFn = std::int32_t (*)(const void* name, std::uint32_t* device_id);
using PassThruCloseFn = std::int32_t (*)(std::uint32_t device_id);
using PassThruConnect0404Fn = std::int32_t (*)(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                                               std::uint32_t baud_rate, std::uint32_t* channel_id);
using PassThruConnect0500Fn = std::int32_t (*)(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                                               std::uint32_t baud_rate, ResourceStruct resources,
                                               std::uint32_t* channel_id);
using PassThruDisconnectFn = std::int32_t (*)(std::uint32_t channel_id);
using PassThruReadMsgsFn = std::int32_t (*)(std::uint32_t channel_id, void* msgs, std::uint32_t* num_msgs,
                                            std::uint32_t timeout_ms);
using PassThruWriteMsgsFn = std::int32_t (*)(std::uint32_t channel_id, void* msgs, std::uint32_t* num_msgs,
                                             std::uint32_t timeout_ms);
using PassThruQueueMsgsFn = std::int32_t (*)(std::uint32_t channel_id, void* msgs, std::uint32_t* num_msgs);
using PassThruStartPeriodicMsgFn = std::int32_t (*)(std::uint32_t channel_id, const void* msg, std::uint32_t* msg_id,
                                                    std::uint32_t interval_ms);
using PassThruStopPeriodicMsgFn = std::int32_t (*)(std::uint32_t channel_id, std::uint32_t msg_id);
using PassThruStartMsgFilter0404Fn = std::int32_t (*)(std::uint32_t channel_id, std::uint32_t filter_type,
                                                      const void* mask, const void* pattern, const void* flow_control,
                                                      std::uint32_t* filter_id);
using PassThruStartMsgFilter0500Fn = std::int32_t (*)(std::uint32_t channel_id, std::uint32_t filter_type,
                                                      const void* mask, const void* pattern, std::uint32_t* filter_id);
using PassThruStopMsgFilterFn = std::int32_t (*)(std::uint32_t channel_id, std::uint32_t filter_id);
using PassThruIoctlFn = std::int32_t (*)(std::uint32_t id, std::uint32_t ioctl_id, void* input, void* output);
using PassThruReadVersionFn = std::int32_t (*)(std::uint32_t device_id, char* firmware, char* dll, char* api);
using PassThruGetLastErrorFn = std::int32_t (*)(char* description);
}

}  // namespace passrelay::j2534
